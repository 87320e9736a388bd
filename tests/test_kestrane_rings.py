"""The molecule's graph, its rings (atoms, bonds, shared bonds, ordered),
ring-closure candidates, kekulisation and aromatisation, and the ring
listing of `write`."""
import io

import networkx as nx
import pytest

from korvel.core import kestrane
from korvel.core.bonds import AROMATIC_BOND, DOUBLE_BOND, SINGLE_BOND, keyForClosure

Kestrane = kestrane.Kestrane

# smiles, number of rings, number of shared-bond entries possible (None: any)
RING_SYSTEMS = [
    ("CCO", 0),
    ("C", 0),
    ("C1CC1", 1),
    ("c1ccccc1", 1),
    ("c1ccc2ccccc2c1", 2),                # fused
    ("c1ccc2cc3ccccc3cc2c1", 3),          # anthracene
    ("C1CC2CCC1C2", 2),                   # bridged bicycle
    ("C1CC2CC1C2", 2),                    # norbornane, written the other way
    ("C12C3C4C1C5C2C3C45", 5),            # cubane
    ("C1C2CC3CC1CC(C2)C3", 3),            # adamantane
    ("C1CCC2(CC1)CCCC2", 2),              # spiro
    ("c1ccccc1-c2ccccc2", 2),             # two rings joined by a bond
    ("C1CC1.C1CCC1", 2),                  # two parts
    ("C12CC(CC1)CC2", 2),                 # bridgehead first
]


def ring_bonds_follow_atoms(bonds, walk_start):
    """The bonds form one closed walk; return its atom sequence."""
    seq = [walk_start]
    for b in bonds:
        nxt = b.linkedto(seq[-1])
        seq.append(nxt)
    assert seq[-1] is seq[0]
    return seq[:-1]


@pytest.mark.parametrize("smiles, nrings", RING_SYSTEMS)
def test_ring_lists(smiles, nrings):
    mol = Kestrane(smiles)
    g = mol.graph
    assert len(mol.cycles()) == nrings == g.number_of_edges() - g.number_of_nodes() + \
        nx.number_connected_components(g)
    atoms = mol.cycles(ordered=True)
    bonds = mol.cycles(ordered=True, asBond=True)
    plain = mol.cycles(asBond=True)
    assert len(atoms) == len(bonds) == len(plain) == nrings
    keys = [tuple(t.numero for t in ring[:3]) for ring in atoms]
    assert keys == sorted(keys)
    for ring_atoms, ring_bonds in zip(atoms, bonds):
        numbers = [t.numero for t in ring_atoms]
        assert numbers == sorted(numbers)
        assert len(ring_bonds) == len(ring_atoms) == len(set(ring_bonds))
        seq = ring_bonds_follow_atoms(ring_bonds, ring_atoms[0])
        assert set(seq) == set(ring_atoms)
        # walked from the lowest atom towards its lower-numbered neighbour
        assert seq[1].numero < seq[-1].numero
    for ring, ring_bonds in zip(mol.cycles(), plain):
        assert ring_bonds_follow_atoms(ring_bonds, ring[0]) == ring


@pytest.mark.parametrize("basis, expected", [
    ([[3, 2, 1, 0], [5, 4, 3, 0]], [[0, 1, 2, 3], [0, 3, 4, 5]]),
    ([[5, 4, 3, 0], [3, 2, 1, 0]], [[0, 1, 2, 3], [0, 3, 4, 5]]),
])
def test_ordered_rings_whatever_the_basis_order(monkeypatch, basis, expected):
    mol = Kestrane("C12CCC1CC2")
    fake = type("nx", (), {"cycle_basis": staticmethod(lambda g: [[mol[i] for i in r] for r in basis]),
                           "get_edge_attributes": staticmethod(nx.get_edge_attributes),
                           "Graph": nx.Graph})
    monkeypatch.setattr(kestrane, "nx", fake)
    assert [[t.numero for t in r] for r in mol.cycles(ordered=True)] == expected
    for ring, ring_bonds in zip(mol.cycles(ordered=True), mol.cycles(ordered=True, asBond=True)):
        assert set(ring_bonds_follow_atoms(ring_bonds, ring[0])) == set(ring)


@pytest.mark.parametrize("basis", [[[0, 1, 2, 3], [2, 1, 0, 4]], [[2, 1, 0, 4], [0, 1, 2, 3]]])
def test_ordered_rings_with_equal_keys_keep_the_basis_order(monkeypatch, basis):
    mol = Kestrane("CCCCC")
    fake = type("nx", (), {"cycle_basis": staticmethod(lambda g: [[mol[i] for i in r] for r in basis]),
                           "Graph": nx.Graph})
    monkeypatch.setattr(kestrane, "nx", fake)
    assert [[t.numero for t in r] for r in mol.cycles(ordered=True)] == [sorted(r) for r in basis]


@pytest.mark.parametrize("smiles", ["c1ccccc1", "c1ccc2ccccc2c1", "C1CCC2CCCCC2C1",
                                    "c1ccc2cc3ccccc3cc2c1"])
def test_walk_equals_sorted_pairs_when_they_follow_the_ring(smiles):
    """Rings whose sorted atoms follow the ring keep the bond list made by
    pairing the sorted atoms."""
    mol = Kestrane(smiles)
    for ring_atoms, ring_bonds in zip(mol.cycles(ordered=True),
                                      mol.cycles(ordered=True, asBond=True)):
        pairs = zip(ring_atoms, ring_atoms[1:] + ring_atoms[:1])
        assert ring_bonds == [a.getBondTo(b) for a, b in pairs]


def test_benzene_rings():
    mol = Kestrane("c1ccccc1")
    (ring,) = mol.cycles(ordered=True)
    assert [t.numero for t in ring] == [0, 1, 2, 3, 4, 5]
    (bonds,) = mol.cycles(ordered=True, asBond=True)
    ends = [sorted(t.numero for t in b.atoms()) for b in bonds]
    assert ends == [[0, 1], [1, 2], [2, 3], [3, 4], [4, 5], [0, 5]]
    assert mol.cycles(commonBonds=True) == []
    assert mol.closureCandidates() == [sorted(bonds, key=keyForClosure)]


@pytest.mark.parametrize("smiles, shared", [
    ("c1ccc2ccccc2c1", [(3, 8)]),
    ("C1CCC2(CC1)CCCC2", []),
    ("c1ccccc1-c2ccccc2", []),
])
def test_shared_bonds(smiles, shared):
    mol = Kestrane(smiles)
    for ordered in (False, True):
        for asBond in (False, True):
            common = mol.cycles(ordered=ordered, asBond=asBond, commonBonds=True)
            assert [tuple(sorted(t.numero for t in b.atoms())) for b in common] == shared


def test_closure_candidates_of_fused_rings():
    mol = Kestrane("c1ccc2ccccc2c1")
    fusion = mol[3].getBondTo(mol[8])
    cands = mol.closureCandidates()
    rings = mol.cycles(ordered=True, asBond=True)
    assert len(cands) == 2
    for cand, ring in zip(cands, rings):
        assert fusion not in cand
        assert cand == sorted([b for b in ring if b is not fusion], key=keyForClosure)


def test_ring_with_every_bond_shared_gets_its_first_bond():
    mol = Kestrane("C12C3C4C1C5C2C3C45")  # cubane: every face shares all its bonds
    rings = mol.cycles(ordered=True, asBond=True)
    shared = mol.cycles(commonBonds=True)
    for cand, ring in zip(mol.closureCandidates(), rings):
        own = [b for b in ring if b not in shared]
        assert cand == (sorted(own, key=keyForClosure) if own else [ring[0]])


@pytest.mark.parametrize("smiles", ["C1CC2CCC1C2", "C12C3C4C1C5C2C3C45", "C1C2CC3CC1CC(C2)C3",
                                    "c1cc2cc1CC2", "C12CC(CC1)CC2"])
def test_bridged_systems_do_not_fail(smiles):
    mol = Kestrane(smiles)
    # the molecule has a ring whose atoms, sorted by number, do not follow it
    assert any(not all(a.hasbondto(b) for a, b in zip(r, r[1:] + r[:1]))
               for r in mol.cycles(ordered=True))
    mol.kekulize(True)
    mol.kekulize(False)
    mol.closureCandidates()
    out = io.StringIO()
    mol.write(out, cycles=True)
    assert "Cycles :" in out.getvalue()


# ------------------------------------------------------------ graph

def test_graph_is_cached_until_the_molecule_changes():
    mol = Kestrane("CCO", "ethanol")
    g = mol.graph
    assert g is mol.graph and mol.invalid is False
    assert g.name == "ethanol"
    assert list(g.nodes) == list(mol)
    assert [d["bond"] for _, _, d in g.edges(data=True)] == list(mol.bonds())
    assert all(d["weight"] == d["bond"].bondOrder for _, _, d in g.edges(data=True))
    mol.remove(mol[2])
    assert mol.invalid is True
    g2 = mol.graph
    assert g2 is not g and g2.number_of_nodes() == 2
    assert mol.setGraph() is mol.graph


def test_graph_weights_stay_those_of_the_build():
    mol = Kestrane("c1ccccc1")
    g = mol.graph
    weights = [d["weight"] for _, _, d in g.edges(data=True)]
    mol.kekulize(True)
    assert mol.graph is g and mol.invalid is False
    assert [d["weight"] for _, _, d in g.edges(data=True)] == weights
    assert sorted(types(d["bond"] for _, _, d in g.edges(data=True))) == ["-"] * 3 + ["="] * 3


def test_failed_graph_build_is_retried():
    mol = Kestrane("CCO")

    class Bond(object):
        broken = 0

        def atoms(self):
            raise RuntimeError("half-made bond")

    class Token(object):
        cbonds = [Bond()]

    mol._Kestrane__smitokens.append(Token())
    with pytest.raises(RuntimeError, match="half-made"):
        mol.graph
    assert mol.invalid is True and mol._graph.number_of_edges() == 2
    mol._Kestrane__smitokens.pop()
    assert mol.graph.number_of_edges() == 2 and mol.invalid is False


@pytest.mark.parametrize("smiles, nodes, parts", [
    ("C", 0, 0), ("[Na+].[Cl-]", 0, 0), ("CC.O.CCC", 5, 2), ("c1ccccc1.[Na+]", 6, 1),
])
def test_graph_nodes_are_bonded_atoms(smiles, nodes, parts):
    g = Kestrane(smiles).graph
    assert g.number_of_nodes() == nodes
    assert nx.number_connected_components(g) == parts
    assert g.name == ""


def test_broken_bonds_once_each():
    mol = Kestrane("C1CC2CCC1C2")
    broken = mol.getBrokenBonds()
    assert len(broken) == 2 == len(set(broken))
    assert sorted(b.broken for b in broken) == [1, 2]
    assert mol.ringClosureMax() == 2
    mol.clearbrokens()
    assert mol.getBrokenBonds() == [] and mol.ringClosureMax() == 0


# ------------------------------------------------------------ kekulisation

def types(bonds):
    return [{SINGLE_BOND: "-", DOUBLE_BOND: "=", AROMATIC_BOND: ":"}[b.bondType] for b in bonds]


def test_benzene_kekulised_and_back():
    mol = Kestrane("c1ccccc1")
    (ring,) = mol.cycles(ordered=True, asBond=True)
    assert mol.kekulize(True) is None
    assert types(ring) == ["=", "-", "=", "-", "=", "-"]
    assert not any(t.aromatic for t in mol)
    mol.kekulize(True)
    assert types(ring) == ["=", "-", "=", "-", "=", "-"]
    mol.kekulize(False)
    assert types(ring) == [":"] * 6 and all(t.aromatic for t in mol)


@pytest.mark.parametrize("smiles, action, expected", [
    ("c1ccoc1", True, [":"] * 5),                 # odd ring stays aromatic
    ("C1CCCCC1", False, ["-"] * 6),               # first two bonds equal
    ("C1=CCCCC1", False, [":"] * 6),              # only the first two bonds count
    ("C1=CC=CC1", False, ["=", "-", "=", "-", "-"]),  # odd ring
    ("C1=CC=CC=C1", False, [":"] * 6),
])
def test_kekulize_single_rings(smiles, action, expected):
    mol = Kestrane(smiles)
    mol.kekulize(action)
    (ring,) = mol.cycles(ordered=True, asBond=True)
    assert types(ring) == expected


def test_kekulize_fused_rings_changes_the_first_ring_only():
    mol = Kestrane("c1ccc2ccccc2c1")
    first, second = mol.cycles(ordered=True, asBond=True)
    mol.kekulize(True)
    assert types(first) == ["=", "-", "=", "-", "=", "-"]
    assert types([b for b in second if b not in first]) == [":"] * 5


def test_kekulize_without_rings():
    mol = Kestrane("CC=O")
    before = types(mol.bonds())
    assert mol.kekulize(True) is None and mol.kekulize(False) is None
    assert types(mol.bonds()) == before


def test_kekulize_of_bridged_aromatic_ring_uses_ring_bonds():
    """The ring through the bridge is walked along its own bonds."""
    mol = Kestrane("c1cc2cc1CC2")
    mol.kekulize(True)
    for ring in mol.cycles(ordered=True, asBond=True):
        for bond in ring:
            assert bond in list(mol.bonds())


def test_ring_users_ask_the_molecule_for_its_rings():
    """Kekulisation, closure candidates and the listing take the rings from
    the molecule's own `cycles`, so a subclass's rings are honoured."""
    asked = []

    class Chosen(Kestrane):
        def cycles(self, ordered=False, asBond=False, commonBonds=False):
            asked.append((ordered, asBond, commonBonds))
            return []

    mol = Chosen("c1ccccc1")
    mol.kekulize(True)
    assert all(b.bondType == AROMATIC_BOND for b in mol.bonds())
    assert mol.closureCandidates() == []
    out, plain = io.StringIO(), io.StringIO()
    mol.write(out, cycles=True)
    mol.write(plain)
    assert out.getvalue() == plain.getvalue()
    assert asked == [(True, True, False), (True, False, False)] + \
        [(True, True, False), (False, False, True)] + [(True, True, False), (True, False, False)]


# ------------------------------------------------------------ listing

def test_write_lists_rings():
    mol = Kestrane("c1ccccc1", "benzene")
    out = io.StringIO()
    assert mol.write(out, cycles=True, writer="ignored") is None
    (atoms,) = mol.cycles(ordered=True)
    (bonds,) = mol.cycles(ordered=True, asBond=True)
    expected = "benzene\nc1ccccc1\n" + "".join(str(t) for t in mol)
    expected += "\nCycles :\n\t(%s)\n\t(%s)\n\n" % (",".join(repr(a) for a in atoms),
                                                   ",".join(repr(b) for b in bonds))
    assert out.getvalue() == expected


@pytest.mark.parametrize("args, picked", [
    ((), [0, 1, 2, 3, 4, 5]), ((0,), []), ((None,), [0, 1, 2, 3, 4, 5]), ((1, None), [1, 2, 3, 4, 5]),
    ((0, None, 2), [0, 2, 4]), ((100,), [0, 1, 2, 3, 4, 5]),
])
def test_write_slices_tokens(args, picked):
    mol = Kestrane("CCCCCC")
    out = io.StringIO()
    mol.write(out, *args)
    assert out.getvalue() == "CCCCCC\n" + "".join(str(mol[i]) for i in picked)


def test_write_without_rings_ignores_cycles():
    mol = Kestrane("CCO")
    a, b = io.StringIO(), io.StringIO()
    mol.write(a, cycles=True)
    mol.write(b)
    assert a.getvalue() == b.getvalue()


def test_write_bad_slice_after_header():
    mol = Kestrane("CC", "x")
    out = io.StringIO()
    with pytest.raises(ValueError):
        mol.write(out, -1)
    assert out.getvalue() == "x\nCC\n"


@pytest.mark.parametrize("other, length, positions", [
    ("CCO", None, []), ("CNO", None, [1]), ("NCN", None, [0, 2]),
    ("NCN", 2, [0]),  # a shorter target is compared over its own length
    ("NCN", 0, []),
])
def test_getdiff(other, length, positions):
    mol = Kestrane("CCO")
    theirs = Kestrane(other)
    diff = mol.getdiff(theirs if length is None else list(theirs)[:length])
    lines = diff.split("\n") if diff else []
    assert [int(line[1:line.index(")")]) for line in lines] == positions
    for line, pos in zip(lines, positions):
        assert line == "(%d) %s" % (pos, mol[pos].getdiff(theirs[pos]))
    if length is None:
        assert mol.getdiff(list(theirs)) == diff
