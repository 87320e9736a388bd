"""Distance classes, central atom and the layered skeleton with its ring cuts,
in the order the model assembly uses them."""

import pytest

from smiles_graph import read_esol

from korvel.core import kestrane, smitokens
Kestrane = kestrane.Kestrane


def prepare(smiles, centraux=None):
    """clearModelBrokens, distances, classes and central atom, as the model
    assembly calls them."""
    mol = Kestrane(smiles)
    mol.clearModelBrokens()
    mol.computedistances(maxiter=2 * len(mol))
    mol.tallyDistanceIndexes()
    central = mol.getCentralAtom(centraux=[] if centraux is None else centraux)
    return mol, central


def numeros(layers):
    return [[t.numero for t in layer] for layer in layers]


def cuts(mol):
    """{(i, j): cut number} of the cut bonds, i < j."""
    out = {}
    for tok in mol:
        for b in tok.cbonds:
            if b.modelbroken:
                i, j = sorted((tok.numero, b.linkedto(tok).numero))
                out[(i, j)] = b.modelbroken
    return out


# ----------------------------------------------------------------------
# distance classes


@pytest.mark.parametrize(
    "smiles, classes, top",
    [
        ("CCCCC", [2, 1, 0, 1, 2], 3),
        ("CC(C)C", [1, 0, 1, 1], 2),
        # monovalent atoms (=O, Cl) go to the class above the largest
        ("CC(=O)Cl", [1, 0, 2, 2], 2),
        # the smallest raw class held only by a monovalent atom
        ("C=O", [0, 1], 1),
        # two monovalent atoms: class 0 stays empty
        ("FF", [1, 1], 1),
        # other fragments read distance 0, so their raw class is small
        ("CCC.CC", [1, 0, 1, 0, 0], 2),
    ],
)
def test_tally(smiles, classes, top):
    mol = Kestrane(smiles)
    mol.computedistances(maxiter=2 * len(mol))
    result = mol.tallyDistanceIndexes(1)
    assert result[0] is mol and result[1] == top
    assert [t.distanceIndex for t in mol] == classes


def test_tally_results_and_second_call():
    mol = Kestrane("CC(=O)Cl")
    mol.computedistances()
    assert mol.tallyDistanceIndexes() is mol
    assert mol.tallyDistanceIndexes(0) is mol
    # not idempotent: the monovalent atoms move one class further out
    assert [t.distanceIndex for t in mol] == [1, 0, 3, 3]
    assert mol.tallyDistanceIndexes(-1) is None
    assert mol.tallyDistanceIndexes(0.5) is None


def test_tally_of_empty_molecule():
    mol = Kestrane("C")
    mol.pop()
    assert mol.tallyDistanceIndexes(1)[1] == -36863


# ----------------------------------------------------------------------
# central atom


@pytest.mark.parametrize(
    "smiles, centraux, central",
    [
        ("CCCCC", [], 2),
        ("CC(C)C", [], 1),
        # tie in class 0: the more connected carbon first
        ("CC(C)(C)CC", [], 1),
        # every atom in class 0: the first token
        ("C1CCCCC1", [], 0),
        ("c1ccc2ccccc2c1", [], 3),
        ("CCC.CC", [], 1),
        ("ONN", [], 1),
        # equal keys in the lowest class: the earlier token
        ("CCCC", [], 1),
        ("OCCCO", ["O"], 0),
        ("OCCCO", ["N"], None),
        # one atom in class 0: returned whatever the list allows
        ("S", ["N"], 0),
        # marked atoms win, the first marked one in token order
        ("CC[CH2:1]CCCC", ["N"], 2),
        ("[CH3:3]CC[CH3:1]", None, 0),
    ],
)
def test_central_atom(smiles, centraux, central):
    mol = Kestrane(smiles)
    mol.computedistances(maxiter=2 * len(mol))
    mol.tallyDistanceIndexes()
    got = mol.getCentralAtom(centraux=centraux)
    assert (None if got is None else got.numero) == central


@pytest.mark.parametrize("data", [1, 3])
def test_central_atom_from_marked_texts(data):
    # every text that marks one atom makes that atom central, whatever the
    # allowed symbols
    texts = kestrane.addClassToSmiles("NCC(O)C", ["C", "N", "O"], data=data)
    assert len(texts) == 5
    for text in texts:
        mol = Kestrane(text)
        marked = [t for t in mol if t.applidata == data]
        assert len(marked) == 1
        assert mol.getCentralAtom() is marked[0]
        assert mol.getCentralAtom(centraux=["S"]) is marked[0]


def test_central_atom_fills_empty_list_in_place():
    mol = Kestrane("ONN")
    mol.computedistances()
    mol.tallyDistanceIndexes()
    allowed = []
    assert mol.getCentralAtom(0, allowed).numero == 1
    assert allowed == ["O", "N"]


def test_central_atom_cmax_and_none():
    mol = Kestrane("OCCCO")
    mol.computedistances()
    mol.tallyDistanceIndexes()
    assert mol.getCentralAtom(1, ["O"]) is None
    assert mol.getCentralAtom(0, ["O"]).numero == 0
    assert mol.getCentralAtom() is None
    empty = Kestrane("C")
    empty.pop()
    with pytest.raises(ValueError):
        empty.getCentralAtom(centraux=[])


# ----------------------------------------------------------------------
# skeleton


@pytest.mark.parametrize(
    "smiles, layers, cut",
    [
        ("C", [[0]], {}),
        ("CCCCC", [[2], [1, 3], [0, 4]], {}),
        ("CC(C)(C)CC", [[1], [0, 2, 3, 4], [5]], {}),
        ("C1CC1", [[0], [1, 2]], {(1, 2): 1}),
        ("C1CCCC1", [[0], [1, 4], [2, 3]], {(2, 3): 1}),
        # equal atoms: the first one is preferred, so bond 3-2 is cut
        ("C1CCCCC1", [[0], [1, 5], [2, 4], [3]], {(2, 3): 1}),
        # the other fragment stands in layer 0 and its bond is cut
        ("CCC.CC", [[1, 3, 4], [0, 2]], {(3, 4): 1}),
    ],
)
def test_skeleton_layers_and_cuts(smiles, layers, cut):
    mol, central = prepare(smiles)
    skeleton = mol.getskeleton(central)
    assert numeros(skeleton) == layers
    assert cuts(mol) == cut
    assert mol._ringmodel == len(cut)


def test_fused_rings_follow_bestof():
    mol, central = prepare("c1ccc2ccccc2c1")
    assert numeros(mol.getskeleton(central)) == [[3], [2, 4, 8], [1, 5, 7, 9], [0, 6]]
    first = (0, 1) if mol[1].bestof(mol[9]) is mol[1] else (0, 9)
    second = (5, 6) if mol[5].bestof(mol[7]) is mol[5] else (6, 7)
    assert cuts(mol) == {first: 1, second: 2}
    assert mol._ringmodel == 2


def converging_cuts(skeleton):
    """(w, u, v, bond cut): every atom w bonded to exactly two atoms u, v of
    the layer before it, and which of its two bonds to them is cut."""
    out, prev = [], []
    for layer in skeleton:
        for w in layer:
            parents = [u for u in prev if w.getBondTo(u)]
            if len(parents) == 2:
                u, v = parents
                cut = [p for p in parents if w.getBondTo(p).modelbroken]
                out.append((w, u, v, cut))
        prev = layer
    return out


def test_a_central_atom_alone_with_its_key_keeps_the_cuts_bestof_chooses():
    """Only a central atom with alike atoms, one of which the spelling could
    have made central, has its cuts between alike atoms taken from the order
    seen from it; every other network keeps the cuts it always had."""
    checked = 0
    for smiles in read_esol()[::3]:
        mol, central = prepare(smiles)
        keys = smitokens.atomInvariants(list(mol))
        if sum(1 for k in keys.values() if k == keys[id(central)]) > 1:
            continue
        for w, u, v, cut in converging_cuts(mol.getskeleton(central)):
            assert cut == [u.bestof(v)], (smiles, w.numero)
            checked += 1
    assert checked > 100


def test_cut_numbers_follow_earlier_cuts():
    mol, central = prepare("C1CCCC1")
    mol._ringmodel = 1
    mol.getskeleton(central)
    assert cuts(mol) == {(2, 3): 2}
    # a second call cuts the same ring end again under a new number
    mol.getskeleton(central)
    assert cuts(mol) == {(2, 3): 3} and mol._ringmodel == 3


@pytest.mark.parametrize("smiles", ["C1CCCC1", "C1CCCCC1", "c1ccc2ccccc2c1", "C1C2CC1C2"])
def test_second_call_cuts_the_same_bonds_under_new_numbers(smiles):
    mol, central = prepare(smiles)
    mol.getskeleton(central)
    first = cuts(mol)
    count = mol._ringmodel
    mol.getskeleton(central)
    assert set(cuts(mol)) == set(first)
    assert mol._ringmodel == 2 * count
    assert max(cuts(mol).values()) == 2 * count


def uncut_part(start):
    """Atoms reached from `start` over bonds without a model cut, and the
    number of such bonds met (each counted from both ends)."""
    seen = {start.numero}
    todo = [start]
    uncut = 0
    while todo:
        tok = todo.pop()
        for b in tok.cbonds:
            if b.modelbroken:
                continue
            uncut += 1
            other = b.linkedto(tok)
            if other.numero not in seen:
                seen.add(other.numero)
                todo.append(other)
    return seen, uncut


def uncut_tree_spans(mol):
    """The bonds without a model cut join every atom, with none to spare."""
    seen, uncut = uncut_part(mol[0])
    return len(seen) == len(mol) and uncut // 2 == len(mol) - 1


def prepare_with_forced_opening(smiles, pair):
    """The model assembly's order: clear, one forced ring opening, distances
    without the cut bond, classes, central atom."""
    mol = Kestrane(smiles)
    mol.clearModelBrokens()
    mol._ringmodel += 1
    mol[pair[0]].getBondTo(mol[pair[1]]).modelbroken = mol._ringmodel
    mol.computedistances(maxiter=2 * len(mol))
    mol.tallyDistanceIndexes()
    return mol, mol.getCentralAtom(centraux=[])


# A ring already opened before the skeleton shows up again as a ring end
# through its cut bond; that end is numbered on the cut bond, so the ring is
# not cut a second time and no atom is cut off from the centre.
@pytest.mark.parametrize(
    "smiles, pair, layers, cut",
    [
        ("C1CCC1", (2, 3), [[0], [1, 3], [2]], {(2, 3): 2}),
        ("C1CCCCC1", (3, 4), [[0], [1, 5], [2, 4], [3]], {(3, 4): 2}),
        ("C1CCCCC1", (1, 2), [[4], [3, 5], [0, 2], [1]], {(1, 2): 2}),
        ("C1CCOCC1", (3, 4), [[0], [1, 5], [2, 4], [3]], {(3, 4): 2}),
        ("OC1CCCCC1", (4, 5), [[1], [0, 2, 6], [3, 5], [4]], {(4, 5): 2}),
        # same-layer end through the cut bond, and the other ring's own end
        ("C1CC2CCC1C2", (0, 1), [[6], [2, 5], [0, 1, 3, 4]], {(0, 1): 2, (3, 4): 3}),
    ],
)
def test_forced_opening_is_not_cut_twice(smiles, pair, layers, cut):
    mol, central = prepare_with_forced_opening(smiles, pair)
    assert numeros(mol.getskeleton(central)) == layers
    assert cuts(mol) == cut
    assert mol._ringmodel == 1 + len(cut)
    assert uncut_tree_spans(mol)


def test_forced_openings_keep_real_molecules_whole():
    for smiles in read_esol()[::10]:
        plain = Kestrane(smiles)
        ring_pairs = sorted({tuple(sorted((a.numero, b.numero)))
                             for ring in plain.cycles() for a in ring for b in ring
                             if a is not b and a.getBondTo(b)})
        for pair in ring_pairs:
            mol, central = prepare_with_forced_opening(smiles, pair)
            mol.getskeleton(central)
            assert uncut_tree_spans(mol), (smiles, pair)


def test_three_parents_use_three_numbers():
    # bicyclo[1.1.1]pentane from a bridgehead: the other bridgehead (3) is
    # bonded to the three atoms of the layer before it
    mol = Kestrane("C1C2CC1C2")
    mol.computedistances()
    skeleton = mol.getskeleton(mol[1])
    assert numeros(skeleton) == [[1], [0, 2, 4], [3]]
    expected = {}
    for number, (u, v) in enumerate([(0, 2), (0, 4), (2, 4)], start=1):
        chosen = u if mol[u].bestof(mol[v]) is mol[u] else v
        expected[(min(chosen, 3), max(chosen, 3))] = number
    assert mol._ringmodel == 3
    assert cuts(mol) == expected


def test_moving_variant():
    mol, central = prepare("C1CCCC1")
    skeleton = mol.getskeleton(central, 0)
    t = mol[2].bestof(mol[3])
    other = mol[3] if t is mol[2] else mol[2]
    assert numeros(skeleton) == [[0], [1, 4], [t.numero], [other.numero]]
    assert cuts(mol) == {} and mol._ringmodel == 0
    mol, central = prepare("C1CCCCC1")
    assert numeros(mol.getskeleton(central, 0)) == [[0], [1, 5], [2, 4], [3]]


def test_moving_variant_when_one_atom_closes_two_ends():
    # three mutually bonded atoms in one layer: a ring end whose atom has
    # already left the layer is passed over
    mol = Kestrane("C12C3C1C23")
    mol.computedistances()
    skeleton = mol.getskeleton(mol[0], 0)
    assert sorted(t.numero for layer in skeleton for t in layer) == [0, 1, 2, 3]
    assert all(len(layer) == 1 for layer in skeleton)
    assert mol._ringmodel == 0


def test_central_none_fails():
    mol = Kestrane("CC")
    mol.computedistances()
    with pytest.raises(AttributeError):
        mol.getskeleton(None)


def ring_ends(skeleton):
    """Same-layer bonded pairs plus, for every atom, the pairs of its
    neighbours in the layer before."""
    count = 0
    prev = []
    for layer in skeleton:
        for i, a in enumerate(layer):
            count += sum(1 for b in layer[i + 1:] if a.getBondTo(b))
            parents = [u for u in prev if a.getBondTo(u)]
            count += len(parents) * (len(parents) - 1) // 2
        prev = layer
    return count


def test_skeleton_opens_every_ring_of_real_molecules():
    for smiles in read_esol():
        mol, central = prepare(smiles)
        skeleton = mol.getskeleton(central)
        placed = [t for layer in skeleton for t in layer]
        assert sorted(t.numero for t in placed) == list(range(len(mol))), smiles
        row = central.distances
        for k, layer in enumerate(skeleton):
            assert all(row[t.numero] == k for t in layer), smiles
        assert mol._ringmodel == ring_ends(skeleton), smiles
        # the uncut bonds form a tree over the central atom's part
        seen, uncut = uncut_part(central)
        assert uncut // 2 == len(seen) - 1, smiles
        assert len(seen) == sum(1 for t in mol if t is central or row[t.numero] > 0), smiles
