"""Atom tokens and bonds: the members the molecule code relies on, the
hydrogen bookkeeping of the completion, chirality kept through hydrogens
made explicit or folded, and the order-free sort keys."""
import pytest

from korvel.core import bonds as B
from korvel.core.kestrane import Kestrane
from korvel.core.smitokens import (SmiToken, tokenKeyValue, keyForChiral, _12absolute,
                                   atomInvariant)

import smiles_support as S

# ------------------------------------------------------------ bonds

def test_bond_members():
    a, b, c = SmiToken(None, 0, "C"), SmiToken(None, 1, "O"), SmiToken(None, 2, "N")
    bond = a.setcbondto(b)
    assert bond.atoms() == (a, b)
    assert bond.linkedto(a) is b and bond.linkedto(b) is a
    with pytest.raises(ValueError):
        bond.linkedto(c)
    assert a.cbonds == [bond] and b.cbonds == [bond]
    # identity, not value, decides equality
    other = B.SmiBond(a, b)
    assert bond != other and bond in a.cbonds and other not in a.cbonds


@pytest.mark.parametrize("first,second", [("broken", "_broken"), ("_broken", "broken"),
                                          ("modelbroken", "_modelbroken"),
                                          ("_modelbroken", "modelbroken")])
def test_ring_marks_are_one_value_under_two_names(first, second):
    bond = B.SmiBond(SmiToken(None, 0, "C"), SmiToken(None, 1, "C"))
    assert getattr(bond, second) == 0
    setattr(bond, first, 3)
    assert getattr(bond, second) == 3
    setattr(bond, second, 0)
    assert getattr(bond, first) == 0


@pytest.mark.parametrize("bondtype,order", [(B.SINGLE_BOND, 1), (B.DOUBLE_BOND, 2),
                                            (B.TRIPLE_BOND, 3), (B.QUADRUPLE_BOND, 4),
                                            (B.AROMATIC_BOND, 1.5)])
def test_bond_order_follows_the_bond_type(bondtype, order):
    bond = B.SmiBond(SmiToken(None, 0, "c"), SmiToken(None, 1, "c"), B.AROMATIC_BOND)
    bond.bondType = bondtype
    assert bond.bondOrder == order


def test_bond_type_constants_are_distinct():
    values = [B.SINGLE_BOND, B.DOUBLE_BOND, B.TRIPLE_BOND, B.QUADRUPLE_BOND, B.AROMATIC_BOND]
    assert len(set(values)) == len(values)


# ------------------------------------------------------------ token members

def test_new_hydrogen_token_of_a_molecule():
    mol = []
    h = SmiToken(mol, -1, "H")
    assert (h.symbol, h.numero, h.cbonds, h.grade, h.valence) == ("H", -1, [], 0, 0)
    assert not h.aromatic and h not in mol


def test_setcbondto_appends_to_both_lists_and_hasbondto_checks_the_order():
    a, b, c = SmiToken(None, 0, "C"), SmiToken(None, 1, "C"), SmiToken(None, 2, "O")
    first = a.setcbondto(b)
    second = c.setcbondto(a, B.DOUBLE_BOND)
    assert a.cbonds == [first, second] and a._bonds == [b, c]
    assert a.hasbondto(c) and a.hasbondto(c, 2) and not a.hasbondto(b, 2)
    assert a.getBondTo(c) is second and b.getBondTo(c) is None
    assert not b.hasbondto(c)


def test_aromatic_is_one_flag_under_two_names():
    t = SmiToken(None, 0, "c")
    assert t.aromatic and t._aromatic and t.symbol == "C" and t.richsymbol == "c"
    t._aromatic = False
    assert not t.aromatic and t.richsymbol == "C"
    t.aromatic = True
    assert t._aromatic


def test_distance_row_gives_the_raw_class():
    t = SmiToken(None, 0, "C")
    t._distances = [0, 1, 3, 2]
    assert list(t.distances) == [0, 1, 3, 2] and t.distanceIndex == 3
    t._distanceIndex -= 1
    assert t.distanceIndex == 2


# ------------------------------------------------------------ hydrogens

def complete_fullH(tokens):
    """The full-hydrogen completion as the molecule class runs it."""
    for t in [t for t in tokens if t.symbol != "H"]:
        h = sum(1 for b in t.cbonds if b.linkedto(t).symbol == "H")
        missing = t.valence - t.grade - h
        for _ in range(missing):
            hyd = SmiToken(tokens, -1, "H")
            bond = hyd.setcbondto(t)
            if t.chiral:
                i = t.cbonds.index(bond)
                t._absolutechiral = _12absolute(t._absolutechiral, (i + 1) % 2)
            tokens.insert(t.numero + 1, hyd)
            if t.hcount:
                t._hcount -= 1
            for n, tok in enumerate(tokens):
                tok._numero = n
    return tokens


def fold(tokens):
    """The folding of hydrogen tokens as the molecule class runs it."""
    for h in [t for t in tokens if t.symbol == "H"]:
        if h.hcount and h.cbonds:
            bond = h.cbonds[0]
            holder = bond.linkedto(h)
            holder._hcount += 1
            i = holder.cbonds.index(bond)
            if holder.chiral:
                holder._absolutechiral = _12absolute(holder._absolutechiral, i % 2)
        for bond in h.cbonds:
            bond.linkedto(h).cbonds.remove(bond)
        tokens.remove(h)
    for n, tok in enumerate(tokens):
        tok._numero = n
    return tokens


# (SMILES, hydrogens each atom lacks, atoms holding to the rest by one link)
HYDROGENS = [
    ("CC", [3, 3], []),
    ("C=O", [2, 0], [1]),
    ("C#N", [1, 0], [1]),
    ("OC=O", [1, 1, 0], [2]),
    ("FC(F)(F)Cl", [0, 0, 0, 0, 0], [0, 2, 3, 4]),
    ("C[N+](C)(C)C", [3, 0, 3, 3, 3], []),
    ("C[O-]", [3, 0], [1]),
    ("[NH4+]", [4], []),
    ("[NH3+]CC([O-])=O", [3, 2, 0, 0, 0], [3, 4]),
    ("[O-][n+]1ccccc1", [0, 0, 1, 1, 1, 1, 1], [0]),
    ("c1ccccc1", [1] * 6, []),
    ("c1cc[nH]c1", [1, 1, 1, 1, 1], []),
    ("O=c1cc[nH]cc1", [0, 0, 1, 1, 1, 1, 1], [0]),
    ("CS(=O)(=O)O", [3, 0, 0, 0, 1], [2, 3]),
    ("[Na+].[Cl-]", [0, 0], []),
    ("[CH2]C", [2, 3], []),
]


@pytest.mark.parametrize("smiles,missing,monovalent", HYDROGENS)
def test_missing_hydrogens_and_monovalent_atoms(smiles, missing, monovalent):
    toks = S.parse(smiles)
    assert [t.valence - t.grade - t.hydrogenNeighbours for t in toks] == missing
    assert [i for i, t in enumerate(toks) if t.valence == 1] == monovalent
    assert [t.grade for t in toks] == [len(t.cbonds) for t in toks]


@pytest.mark.parametrize("smiles,missing,monovalent", HYDROGENS)
def test_full_hydrogen_form_then_folded_gives_the_molecule_back(smiles, missing, monovalent):
    original = S.parse(smiles)
    full = complete_fullH(S.parse(smiles))
    heavy = [t for t in full if t.symbol != "H"]
    assert [t.hydrogenNeighbours for t in heavy] == missing
    assert [t.grade for t in heavy] == [t.grade for t in original]
    assert all(t._hcount == 0 for t in full)
    assert all(t.valence == 1 and t.grade == 1 for t in full if t.symbol == "H")
    # nothing is missing any more, and the degree keys do not change
    assert all(t.valence - t.grade - t.hydrogenNeighbours == 0 for t in full)
    assert S.same_molecule(fold(full), original)


@pytest.mark.parametrize("implicit,explicit", [
    ("F[C@H](Cl)Br", "F[C@]([H])(Cl)Br"),
    ("[C@@H](F)(Cl)Br", "[H][C@@](F)(Cl)Br"),
    ("F[C@@H](Cl)Br", "F[C@@]([H])(Cl)Br"),
    # a ring digit written before the hydrogen comes before it in the order
    ("C[C@@H]1CCCO1", "C[C@]1([H])CCCO1"),
    ("O[C@H]1CCCC[C@@H]1O", "O[C@@]1([H])CCCC[C@]1([H])O"),
])
def test_chirality_survives_hydrogens_made_explicit_or_folded(implicit, explicit):
    full = complete_fullH(S.parse(implicit))
    assert S.same_molecule(full, complete_fullH(S.parse(explicit)))
    assert S.same_molecule(fold(S.parse(explicit)), S.parse(implicit))
    # and the other way round in one molecule
    assert S.same_molecule(fold(complete_fullH(S.parse(implicit))), S.parse(implicit))
    text, _ = S.write(full, 0)
    assert S.same_molecule(S.parse(text), S.parse(implicit))


def test_12absolute_keeps_the_named_order():
    n1, n2, n3 = (SmiToken(None, i, "C") for i in range(3))
    value = (1, (n1, None, n2, n3))
    for parity in (0, 1):
        assert _12absolute(value, parity) == value
    assert _12absolute(None, 1) is None


# ------------------------------------------------------------ sort keys

SPELLINGS = [
    ("OCC(=O)N", "NC(=O)CO"),
    ("CC(C)CO", "OCC(C)C"),
    ("c1ccc(cc1)CCl", "ClCc1ccccc1"),
    ("C1CC1C(=O)[O-].[Na+]", "[Na+].[O-]C(=O)C1CC1"),
    ("CC(=O)Oc1ccccc1C(=O)O", "OC(=O)c1ccccc1OC(C)=O"),
]


@pytest.mark.parametrize("first,second", SPELLINGS)
def test_sort_keys_do_not_depend_on_the_spelling(first, second):
    a, b = S.parse(first), S.parse(second)
    for key in (tokenKeyValue, keyForChiral, atomInvariant):
        assert sorted(map(key, a)) == sorted(map(key, b))
    closures = lambda toks: sorted(B.keyForClosure(bond) for t in toks for bond in t.cbonds)
    assert closures(a) == closures(b)
    # every atom lists its bonds in an order of types and atom keys
    bondlists = lambda toks: sorted(
        [(atomInvariant(t), [(bond.bondType, atomInvariant(bond.linkedto(t))) for bond in t.cbonds])
         for t in toks])
    assert bondlists(a) == bondlists(b)
    for t in a:
        listed = [(bond.bondType, atomInvariant(bond.linkedto(t))) for bond in t.cbonds]
        assert listed == sorted(listed)
    # the first atom by each key is the same atom of the molecule
    for key in (tokenKeyValue, keyForChiral):
        ta, tb = min(a, key=key), min(b, key=key)
        assert S.write(a, a.index(ta))[0] == S.write(b, b.index(tb))[0]


def test_sort_keys_follow_the_atom_invariants():
    toks = S.parse("CC(C)(C)CCO")
    # carbon first, then the most connected atom
    assert min(toks, key=tokenKeyValue) is toks[1]
    assert tokenKeyValue(toks[0]) == tokenKeyValue(toks[2]) == tokenKeyValue(toks[3])
    assert tokenKeyValue(toks[0]) != tokenKeyValue(toks[5])
    # a changed molecule gets new keys
    diol = S.parse("OCCO")
    assert atomInvariant(diol[1]) == atomInvariant(diol[2])
    diol[3].charge = -1
    assert atomInvariant(diol[1]) != atomInvariant(diol[2])


def test_equivalent_bestof_and_differences():
    toks = S.parse("OC(C)(C)CC")
    o, c1, m1, m2, c4, c5 = toks
    assert m1.equivalent(m2) and not m1.equivalent(c5) and not c5.equivalent(m1)
    assert m1.bestof(m2) in (m1, m2) and c5.bestof(m1) is m1.bestof(c5)
    assert m1.getdiff(m2) == "" and o.getdiff(c1)
    assert "symbol" in o.getdiff(c1)


def test_neighbour_walks_and_fragment_weight():
    toks = S.parse("OCC(Cl)C")
    o, c1, c2, cl, c3 = toks
    c2.getBondTo(cl)._modelbroken = 1
    assert list(c2.alphagen(True, modelbrkexcluded=True)) == [b.linkedto(c2) for b in c2.cbonds
                                                              if b.linkedto(c2) is not cl]
    assert set(c2.alphagen(True)) == {c1, cl, c3}
    assert c2.modelbrokencount == 1 and cl.modelbrokencount == 1
    whole = o.fragmentweight([], True, True)
    assert whole == pytest.approx(12.011 * 3 + 15.999 + 35.45 + 1.008 * 7)
    assert o.fragmentweight([c2], True, True) == pytest.approx(15.999 + 12.011 + 1.008 * 3)
    assert o.fragmentweight([], False, False) == 5


def test_token_texts():
    toks = S.parse("[13CH3:2]O")
    assert repr(toks[0]) == "C0" and repr(toks[1]) == "O1"
    assert str(toks[0]).endswith("\n")
    assert "C0-O1" in repr(toks[0].cbonds[0])


class _Molecule(list):
    """Token list with the molecule's ring-closure counter."""
    _ringsmiles = 0


def test_ring_closures_are_numbered_for_the_writing():
    mol = _Molecule(S.parse("C1CC2CCC1C2.c1ccccc1"))
    for t in mol:
        for b in t.cbonds:
            b._broken = 0
    assert mol[0].populatebrokenbonds(mol) == 3
    numbers = sorted({b._broken for t in mol for b in t.cbonds if b._broken})
    assert numbers == [1, 2, 3] and mol._ringsmiles == 3
    text, unused, order = mol[3].getSmiles(mol, isomeric=False, fullH=False)
    assert unused is None and order[0] == 3 and sorted(order) == list(range(len(mol)))
    # the marks are those of the text just written: one per ring digit pair
    closing = [b for t in mol for b in t.cbonds if b._broken]
    assert len({id(b) for b in closing}) == 3 and mol._ringsmiles == 3
    assert all(t.written for t in mol)


# ------------------------------------------------------------ on built molecules

@pytest.mark.parametrize("first,second,same", [
    # true stereocentres: the value follows the molecule, not the spelling
    ("N[C@@H](C)C(=O)O", "OC(=O)[C@H](C)N", True),
    ("N[C@@H](C)C(=O)O", "N[C@H](C)C(=O)O", False),
    ("F[C@](Cl)(Br)I", "I[C@@](Cl)(Br)F", True),
])
@pytest.mark.parametrize("fullH", [False, True])
def test_chirality_values_of_built_molecules(first, second, same, fullH):
    a, b = Kestrane(first, fullH=fullH), Kestrane(second, fullH=fullH)
    values = lambda mol: sorted(t.chiral for t in mol if t.chiral)
    assert values(a) and all(v in (1, 2) for v in values(a) + values(b))
    assert (a.getSmiles(True) == b.getSmiles(True)) is same
    if same:
        assert values(a) == values(b)


@pytest.mark.parametrize("marked,mirror,plain", [
    # a mark on a centre with two alike neighbours names nothing: every
    # spelling, marked either way or not, is the one molecule
    ("C[C@H](C)O", "C[C@@H](C)O", "CC(C)O"),
    ("F[C@]1(Cl)CCCC1", "F[C@@]1(Cl)CCCC1", "FC1(Cl)CCCC1"),
    ("C[C@H](C)O.F[C@H](Cl)Br", "C[C@@H](C)O.F[C@H](Cl)Br", "CC(C)O.F[C@H](Cl)Br"),
])
@pytest.mark.parametrize("fullH", [False, True])
def test_a_mark_on_a_centre_of_alike_neighbours_is_taken_away(marked, mirror, plain, fullH):
    mols = [Kestrane(t, fullH=fullH) for t in (marked, mirror, plain)]
    values = lambda mol: sorted(t.chiral for t in mol if t.chiral)
    assert len({m.getSmiles(True) for m in mols}) == 1
    assert len({tuple(values(m)) for m in mols}) == 1
    assert len(values(mols[2])) == plain.count("@")


def _esol_smiles(step):
    import csv
    from pathlib import Path
    path = Path(__file__).resolve().parent / "data" / "esol_subset500.csv"
    with open(path, newline="") as f:
        return [row["smiles"] for row in csv.DictReader(f)][::step]


@pytest.mark.parametrize("fullH", [False, True])
def test_model_assembly_reads_a_spanning_tree_through_the_tokens(fullH):
    """The token side of one molecule's network: forced openings between
    atoms marked 2 or 3, the skeleton's cuts, then the workshop's view of
    the bonds (neighbours without cut bonds, cut counts, node labels)."""
    from korvel.core.qxutils import symbolFromNodeName
    # ring bonds opened by hand: bonded atoms marked 2 or 3 (3 is central too)
    texts = _esol_smiles(10) + ["O[CH:2]1CCCC[CH2:3]1", "c1cc[c:2]2cccc[c:2]2c1"]
    for smiles in texts:
        mol = Kestrane(smiles, fullH=fullH)
        mol.clearModelBrokens()
        last, start = None, True
        for tok in mol:
            if tok.applidata in (2, 3):
                if start:
                    last = tok
                elif last is not None:
                    mol._ringmodel += 1
                    bond = tok.getBondTo(last)
                    if bond:
                        bond.modelbroken = mol._ringmodel
                    last = None
                start = not start
        mol.computedistances(maxiter=2 * len(mol))
        mol.tallyDistanceIndexes()
        central = mol.getCentralAtom(centraux=[])
        layers = mol.getskeleton(central)
        assert sorted(t.numero for layer in layers for t in layer) == list(range(len(mol)))
        cut = [b for b in mol.bonds() if b.modelbroken]
        # one number per cut (a bond cut twice keeps the later one)
        numbers = [b._modelbroken for b in cut]
        assert len(set(numbers)) == len(numbers) and max(numbers or [0]) <= mol._ringmodel
        placed = []
        for layer in layers:
            for tok in layer:
                inner = [t for t in tok.alphagen(True, modelbrkexcluded=True) if t in placed]
                # every atom but the centre hangs on exactly one placed atom
                assert len(inner) == (0 if not placed else 1), (smiles, tok.numero)
                assert tok.modelbrokencount == sum(1 for b in tok.cbonds if b in cut)
                label = "%s%s, %s" % (tok.richsymbol, "*" * tok.modelbrokencount, tok.numero)
                assert symbolFromNodeName("[%s]H0_1" % label) == tok.richsymbol
                tok.firstlayer, tok.lastlayer, tok.firstnode = 1, 2, 0
                placed.append(tok)
        assert all(isinstance(t.iso + t.chiral, int) for t in mol)


@pytest.mark.parametrize("first,second,same", [
    ("CC(C)=CCC/C(C)=C\\CO", "OC/C=C(/C)CCC=C(C)C", True),
    ("CC(C)=CCC/C(C)=C/CO", "OC/C=C(/C)CCC=C(C)C", False),
    ("F/C(Cl)=C/F", "Cl/C(F)=C\\F", True),
    # a mark written on a hydrogen atom outlives its folding
    ("[H]/C(F)=C/F", "F/C=C\\F", True),
    ("[H]/C(F)=C/F", "F/C=C/F", False),
])
@pytest.mark.parametrize("fullH", [False, True])
def test_isomer_values_of_built_molecules(first, second, same, fullH):
    import korvel.qxconstants as QC
    # the pairwise rule marks the same atoms; the group rule gives its value
    # to the group's first and fourth members, which follow the token order
    for algo, values in ((QC.ISOALGO_PAIR, lambda mol: sorted((t.symbol, t.grade, t.iso)
                                                              for t in mol if t.iso)),
                         (QC.ISOALGO_0, lambda mol: sorted(t.iso for t in mol if t.iso))):
        a = Kestrane(first, isoalgo=algo, fullH=fullH)
        b = Kestrane(second, isoalgo=algo, fullH=fullH)
        assert values(a) and values(b)
        assert (values(a) == values(b)) is same
        assert (a.getSmiles(True) == b.getSmiles(True)) is same
