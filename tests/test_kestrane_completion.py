"""Completion of a parsed molecule: hydrogens folded or made explicit with
the chirality of their holders kept, token removal and renumbering, the
cis/trans isomer values (pairwise and by groups), and the small walks over
bonds, atoms and charges."""
import pytest

from korvel.core import kestrane
from korvel import qxconstants as QC

Kestrane = kestrane.Kestrane


def chiral_values(mol):
    return [(t.symbol, t.chiral) for t in mol if t.chiral]


# Each pair writes the same molecule, once with an implicit and once with a
# written hydrogen on the stereocentre.
SAME_CHIRALITY = [
    ("N[C@@H](C)C(=O)O", "N[C@@]([H])(C)C(=O)O"),
    ("N[C@@H](C)C(=O)O", "[H][C@](N)(C)C(=O)O"),
    ("N[C@H](C)C(=O)O", "N[C@]([H])(C)C(=O)O"),
    ("F[C@H](Cl)Br", "F[C@@](Cl)([H])Br"),
    ("F[C@@H](Cl)Br", "F[C@@](Cl)(Br)[H]"),
    ("C[C@H]1CCCC[C@@H]1O", "C[C@@]1([H])CCCC[C@]1([H])O"),
]


@pytest.mark.parametrize("implicit, written", SAME_CHIRALITY)
@pytest.mark.parametrize("fullH", [0, 1])
def test_hydrogen_forms_keep_chirality(implicit, written, fullH):
    ref = chiral_values(Kestrane(implicit))
    assert ref
    assert chiral_values(Kestrane(written, fullH=fullH)) == ref
    assert chiral_values(Kestrane(implicit, fullH=fullH)) == ref


def test_opposite_marks_differ():
    assert chiral_values(Kestrane("F[C@H](Cl)Br")) != chiral_values(Kestrane("F[C@@H](Cl)Br"))


@pytest.mark.parametrize("smiles, left", [
    ("[H][H]", 0), ("[H+]", 0), ("[H]O[H]", 1), ("[H]C(Cl)([H])Cl", 3),
])
def test_folding_removes_every_hydrogen_token(smiles, left):
    mol = Kestrane(smiles)
    assert len(mol) == left
    assert [t.numero for t in mol] == list(range(left))
    for tok in mol:
        for bond in tok.cbonds:
            assert bond.linkedto(tok) in mol


def test_folded_hydrogen_counted_on_holder():
    mol = Kestrane("[H]OC")
    assert [t.symbol for t in mol] == ["O", "C"]
    assert mol[0]._hcount == 1 and mol[0].grade == 1 and len(mol[0].cbonds) == 1


def test_full_hydrogens_again_adds_nothing():
    mol = Kestrane("CCO", fullH=1)
    before = list(mol)
    mol.postprocess(QC.ISOALGO_PAIR, 1)
    assert list(mol) == before


def test_remove_and_renumber():
    mol = Kestrane("CCO")
    c0, c1, o2 = list(mol)
    bond = c1.getBondTo(o2)
    assert mol.remove(c1) is None
    assert list(mol) == [c0, o2]
    assert c0.cbonds == [] and o2.cbonds == []
    assert bond in c1.cbonds
    assert [t.numero for t in mol] == [0, 2]
    assert mol.normalizeNumeros() is None
    assert [t.numero for t in mol] == [0, 1]
    with pytest.raises(ValueError):
        mol.remove(c1)


def test_remove_of_a_foreign_token_changes_nothing():
    """A token outside the molecule fails before its neighbours lose bonds."""
    mol = Kestrane("CCO")
    stranger = kestrane.SmiToken(mol, -1, "N")
    bond = stranger.setcbondto(mol[0])
    before = [list(t.cbonds) for t in mol]
    with pytest.raises(ValueError, match="not in list"):
        mol.remove(stranger)
    assert [list(t.cbonds) for t in mol] == before and bond in mol[0].cbonds
    assert len(mol) == 3


def test_hydrogens_made_explicit_stand_after_holder_last_made_first(monkeypatch):
    made = []
    real = kestrane.SmiToken

    def recording(*args):
        tok = real(*args)
        made.append(tok)
        return tok

    monkeypatch.setattr(kestrane, "SmiToken", recording)
    mol = Kestrane("CO", fullH=1)
    assert [t.symbol for t in mol] == ["C", "H", "H", "H", "O", "H"]
    assert list(mol)[1:4] == made[2::-1] and mol[5] is made[3]


@pytest.mark.parametrize("smiles, fullH", [
    ("N[C@@H](C)C(=O)O", 1), ("F[C@H](Cl)Br", 1), ("C[C@H]1CCCC[C@@H]1O", 1),
    ("N[C@@]([H])(C)C(=O)O", 0), ("F[C@@](Cl)(Br)[H]", 0), ("[H][C@](N)(C)C(=O)O", 0),
])
def test_chirality_parity_follows_the_hydrogen_bond_position(monkeypatch, smiles, fullH):
    """Made explicit: parity of the new bond's position plus one; folded:
    parity of the removed bond's position, read while it is still listed."""
    seen = []
    real = kestrane._12absolute

    def bond_position():
        # the hydrogen being added is not in the list yet; the one being
        # folded is the first hydrogen still in it
        hyd = None if fullH else next(t for t in tokens if t.symbol == "H")
        for tok in tokens:
            for i, b in enumerate(tok.cbonds):
                other = b.linkedto(tok)
                if tok.chiral and other.symbol == "H" and (
                        other is hyd if hyd else other not in tokens):
                    return i

    def recording(value, parity):
        seen.append((parity, (bond_position() + (1 if fullH else 0)) % 2))
        return real(value, parity)

    pp = Kestrane.__dict__["postprocess"]
    monkeypatch.setattr(Kestrane, "postprocess", lambda self, a, f: None)
    mol = Kestrane(smiles)
    tokens = mol._Kestrane__smitokens
    monkeypatch.setattr(Kestrane, "postprocess", pp)
    monkeypatch.setattr(kestrane, "_12absolute", recording)
    mol.postprocess(QC.ISOALGO_PAIR, fullH)
    assert len(seen) == sum(1 for t in mol if t.chiral)
    assert all(got == want for got, want in seen)


# ------------------------------------------------------------ isomer values

@pytest.mark.parametrize("smiles, algo, iso", [
    ("F/C=C/F", QC.ISOALGO_PAIR, [1, 1, 1, 1]),
    ("F/C=C\\F", QC.ISOALGO_PAIR, [1, 1, 2, 2]),
    ("F/C=C/F", QC.ISOALGO_0, [1, 0, 0, 1]),
    ("F/C=C\\F", QC.ISOALGO_0, [2, 0, 0, 2]),
    ("C/C=C/C=C/C", QC.ISOALGO_0, [1, 0, 1, 1, 0, 1]),
    ("CC=CC", QC.ISOALGO_0, [0, 0, 0, 0]),
    ("CC=CC", QC.ISOALGO_PAIR, [0, 0, 0, 0]),
])
def test_isomer_values_of_molecules(smiles, algo, iso):
    assert [t.iso for t in Kestrane(smiles, isoalgo=algo)] == iso


class Atom(object):
    """A token stand-in with just what the isomer rules read."""

    def __init__(self, name, raw=0, flagged=False, weight=1.0):
        self.name = name
        self._rawiso = raw
        self._iso = 7  # "not set"
        self.isolatediso = flagged
        self.weight = weight
        self.nb = []
        self.orders = {}
        self.symbol = "C"
        self.chiral = False

    @property
    def rawiso(self):
        return self._rawiso

    @property
    def _bonds(self):
        return list(self.nb)

    def hasbondto(self, other, order=None):
        return other in self.nb and (order is None or self.orders[other] == order)

    def fragmentweight(self, excluded):
        return self.weight

    def __repr__(self):
        return self.name


def chain(marks, doubles=(), flagged=()):
    atoms = [Atom("a%d" % i, raw) for i, raw in enumerate(marks)]
    for i in range(len(atoms) - 1):
        link(atoms[i], atoms[i + 1], 2 if i in doubles else 1)
    for i in flagged:
        atoms[i].isolatediso = True
    return atoms


def link(a, b, order=1):
    a.nb.append(b)
    b.nb.append(a)
    a.orders[b] = b.orders[a] = order


def run_groups(atoms, algo=QC.ISOALGO_0):
    mol = Kestrane.__new__(Kestrane)
    mol._Kestrane__smitokens = list(atoms)
    assert Kestrane.postprocess(mol, algo, False) is None
    assert mol.invalid is True
    return [a._iso for a in atoms]


def test_pairwise_marks():
    atoms = [Atom("p", 1), Atom("m", -1), Atom("n", 0), Atom("t", 2)]
    assert run_groups(atoms, QC.ISOALGO_PAIR) == [1, 2, 7, 7]


@pytest.mark.parametrize("marks, doubles, expected", [
    ([1], (), [7]),                                      # one marked atom
    ([1, 1], (), [7, 7]),                                # two, single bond
    ([1, 1, -1, 1], (1,), [1, 7, 7, 1]),                 # four: ends agree
    ([1, 1, -1, -1], (1,), [2, 7, 7, 2]),                # four: ends differ
    ([1, 1, 1, 1, 1, -1], (1, 3), [1, 7, 2, 1, 7, 2]),   # conjugated: two groups
    ([1, 1, 1, -1, 1, 1, 1, 1], (1, 3, 5), [2, 7, 1, 2, 1, 1, 7, 1]),
    ([1, 1, 1, -1, 1, 1], (1, 4), [2, 7, 7, 2, 7, 7]),    # no split point: one group
])
def test_group_rule_on_chains(marks, doubles, expected):
    assert run_groups(chain(marks, doubles)) == expected


def test_three_conjugated_double_bonds():
    """Values go to (a0, a3), (a2, a5) and (a4, a7)."""
    atoms = chain([1, 1, -1, 1, -1, 1, 1, -1], (1, 3, 5))
    assert run_groups(atoms) == [1, 7, 2, 1, 1, 2, 7, 1]


def test_isolated_mark_after_its_partner():
    a, b, x = Atom("a", 1), Atom("b", 1, flagged=True), Atom("x")
    link(a, b)
    link(b, x)
    assert run_groups([a, b, x]) == [2, 7, 2]
    assert b._rawiso == -1 and x._rawiso == -1


def test_isolated_mark_neighbour_already_in_group():
    a, b, x = Atom("a", 1), Atom("b", 1, flagged=True), Atom("x")
    link(b, x)
    link(a, b)  # b's neighbours are (x, a)
    assert run_groups([a, b, x]) == [1, 7, 7]


def test_isolated_mark_at_front():
    a, b, y = Atom("a", 1, flagged=True), Atom("b", 1), Atom("y")
    link(a, b)
    link(a, y)
    assert run_groups([a, b, y]) == [7, 2, 2]
    assert a._rawiso == -1 and y._rawiso == -1


def test_flagged_atom_with_two_outside_neighbours():
    a, f, n1, n2 = Atom("a", 1), Atom("f", 1, flagged=True), Atom("n1"), Atom("n2")
    link(a, f)
    link(f, n1)
    link(f, n2)
    run_groups([a, f, n1, n2])
    assert f._rawiso == 1 and n1._rawiso == -1 and n2._rawiso == 1


@pytest.mark.parametrize("partner, expected", [("head", [7, 1, 7, 7, 1]), ("tail", [7] * 5)])
def test_marked_atom_joins_later_group_only_by_its_head(partner, expected):
    g1, head, mid, tail, t = [Atom(n, 1) for n in ("g1", "head", "mid", "tail", "t")]
    link(head, mid)
    link(mid, tail)
    link(t, g1)
    link(t, head if partner == "head" else tail)
    assert run_groups([g1, head, mid, tail, t]) == expected


@pytest.mark.parametrize("doubles, keep, part", [
    ((1, 3), [0, 1, 2, 3], [2, 3, 4, 5]),
    ((1, 4), [0, 1, 2, 3, 4, 5], []),   # two single bonds between them
    ((1, 2), [0, 1, 2, 3, 4, 5], []),   # sharing an atom
])
def test_split_iso_group(doubles, keep, part):
    atoms = chain([1] * 6, doubles)
    lst = list(atoms)
    out = Kestrane("C").splitIsoGroup(lst=lst)
    assert lst == [atoms[i] for i in keep]
    assert out == [atoms[i] for i in part]


def test_isomer_group_methods_document_themselves():
    assert Kestrane.splitIsoGroup.__doc__ == (
        "Splitting of concatenated iso groups.\n\nC/C(=N\\OC(=O)NC)/SC")
    assert Kestrane.ReduceIsoGroup.__doc__ == (
        "Recherche et elimination des marquage iso excedentaires")


def test_split_of_short_group_is_empty():
    atoms = chain([1] * 4, (1,))
    lst = list(atoms)
    assert Kestrane("C").splitIsoGroup(lst) == [] and lst == atoms


@pytest.mark.parametrize("weights, bonded, removed", [
    ((1, 1, 1, 1, 1), (False, True, True, True), [0]),          # equal weights: outer leaves
    ((1, 5, 1, 1, 1), (False, True, True, True), [0]),
    ((5, 1, 1, 1, 1), (False, True, True, True), [1]),
    ((1, 1, 1, 1, 1), (True, True, True, False), [4]),
    ((1, 1, 1, 1, 9), (True, True, True, False), [3]),
    ((1, 1, 1, 1, 1), (False, True, True, False), [0, 4]),
    ((1, 1, 1, 1, 1), (True, True, True, True), []),
])
def test_reduce_iso_group(weights, bonded, removed):
    atoms = [Atom("r%d" % i, 1, weight=w) for i, w in enumerate(weights)]
    for i, b in enumerate(bonded):
        if b:
            link(atoms[i], atoms[i + 1])
    lst = list(atoms)
    assert Kestrane("C").ReduceIsoGroup(lst) is None
    assert lst == [a for i, a in enumerate(atoms) if i not in removed]


# ------------------------------------------------------------ walks

def test_bonds_each_once_in_token_order():
    mol = Kestrane("C1CC1O")
    bonds = list(mol.bonds())
    assert len(bonds) == 4 == len(set(bonds))
    assert bonds[:2] == mol[0].cbonds


def test_generators_are_lazy():
    mol = Kestrane("CC")
    mol._Kestrane__smitokens.append(object())
    gen, sym = mol.bonds(), mol.atomgen()
    with pytest.raises(AttributeError):
        list(gen)
    with pytest.raises(AttributeError):
        list(sym)


@pytest.mark.parametrize("smiles, single, every", [
    ("CCO", ["C", "O"], ["C", "C", "O"]),
    ("C", ["C"], ["C"]),
    ("OCCl", ["O", "C", "Cl"], ["O", "C", "Cl"]),
])
def test_atomgen(smiles, single, every):
    mol = Kestrane(smiles)
    assert list(mol.atomgen()) == single
    assert list(mol.atomgen(False)) == every
    assert list(mol.atomgen(singleton=0)) == every


@pytest.mark.parametrize("smiles, charges", [
    ("CCO", []), ("[NH4+].[NH4+].[Cl-]", ["1", "-1"]), ("[O-][N+](=O)C", ["-1", "1"]),
    ("[Ca+2].[O-]C(=O)C", ["2", "-1"]),
])
def test_charge_list(smiles, charges):
    assert Kestrane(smiles).getChargeList() == charges


def test_clear_model_brokens_keeps_ring_closures():
    mol = Kestrane("C1CCCCC1")
    bonds = list(mol.bonds())
    mol._ringmodel = 2
    bonds[0].modelbroken = 1
    bonds[3]._modelbroken = 2
    closures = [b.broken for b in bonds]
    assert mol.clearModelBrokens() is None
    assert mol._ringmodel == 0 and all(b.modelbroken == 0 for b in bonds)
    assert [b.broken for b in bonds] == closures and mol.ringClosureMax() == 1


def test_single_atom_walks():
    mol = Kestrane("C")
    assert list(mol.bonds()) == [] and mol.ringClosureMax() == 0
    mol._ringsmiles = 4
    mol.clearbrokens()
    assert mol._ringsmiles == 0


@pytest.mark.parametrize("member", ["chiral", "rawiso"])
def test_completion_reads_token_members_put_in_place(member, monkeypatch):
    from korvel.core.smitokens import SmiToken
    normalized = []
    monkeypatch.setattr(SmiToken, "normalizeChiral", lambda self: normalized.append(self.symbol))
    if member == "chiral":
        # every atom claims a chirality: each is normalised
        monkeypatch.setattr(SmiToken, "chiral", property(lambda self: 2))
        assert Kestrane("CCO") and normalized == ["C", "C", "O"]
    else:
        # the raw marks read the other way round: the values swap
        monkeypatch.setattr(SmiToken, "rawiso", property(lambda self: -self._rawiso))
        plain = [t.iso for t in Kestrane("F/C=C/F")]
        monkeypatch.undo()
        assert plain == [3 - t.iso if t.iso else 0 for t in Kestrane("F/C=C/F")]
