"""One molecule, one model: however a molecule is spelled, its canonical
texts, its network inputs and its network's structure are the same; the
ties that the text used to break (alike neighbours of a stereo centre,
alike atoms at a ring cut, the lone pair of a centre that starts the text)
are broken by the molecule."""
import csv
import random
import re
import warnings
from collections import OrderedDict
from pathlib import Path

import pytest

import networkx as nx

from spelling_support import ATOMS, CENTRAL, inputs_but_the_centre, network_forms, network_shape, unit

from korvel.core import QXmodel as Q
from korvel.core import kestrane
from korvel.core import smiparserspec as S

DATA = Path(__file__).resolve().parent / "data"


def _groups():
    groups = OrderedDict()
    with open(DATA / "spellings.tsv", newline="") as f:
        for group, text in csv.reader(f, delimiter="\t"):
            groups.setdefault(group, []).append(text)
    return groups


GROUPS = _groups()
# the networks are built for a seeded sample; the texts for every group
NETWORK_SAMPLE = sorted(random.Random(35).sample(sorted(GROUPS), 160))

@pytest.fixture
def through_ply(monkeypatch):
    kestrane.Kestrane("C")  # the direct reader is set up

    def build(text, **kw):
        with monkeypatch.context() as m:
            m.setitem(S._DIRECT, "read", None)
            return kestrane.Kestrane(text, **kw)
    return build


def _atom_inputs(mol):
    return tuple(sorted((t.richsymbol, t.grade, t.charge, t.iso, t.chiral) for t in mol))


def _one_answer(values, group, what):
    """One value for every spelling of `group`."""
    assert len(set(values)) == 1, (what, GROUPS[group])


@pytest.mark.parametrize("group", sorted(GROUPS))
def test_every_spelling_gives_one_canonical_text_and_one_set_of_atom_inputs(group):
    mols = [kestrane.Kestrane(t) for t in GROUPS[group]]
    _one_answer([m.getSmiles() for m in mols], group, "plain")
    texts = [m.getSmiles(True) for m in mols]
    _one_answer(texts, group, "isomeric")
    _one_answer([_atom_inputs(m) for m in mols], group, "inputs")


@pytest.mark.parametrize("group", NETWORK_SAMPLE)
def test_every_spelling_gives_one_network(group):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # networkx's note on hashes of directed graphs
        made = [network_forms(t, fullH=0) for t in GROUPS[group]]
    _one_answer(made, group, "network")


# A molecule whose atoms all lie in one distance class (a bare ring) takes
# the first atom of its text as its central atom: its spellings give one set
# of inputs, and the networks differ only where the texts start from atoms
# not alike in the graph.
@pytest.mark.parametrize("texts, networks", [
    (["c1ccncc1", "n1ccccc1", "c1cnccc1"], 3),
    (["c1ccoc1", "o1cccc1", "c1cocc1"], 2),  # the first and last start from alike carbons
    (["O1CCOCC1", "C1COCCO1", "C1OCCOC1"], 2),
    (["c1ccccc1", "c1ccccc1", "c1ccccc1"], 1),
])
def test_bare_rings_are_centred_on_the_first_atom_written(texts, networks):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        forms = [network_forms(t, fullH=0) for t in texts]
    assert len({inputs_but_the_centre(inputs) for inputs, _ in forms}) == 1, texts
    assert len(set(forms)) == networks, texts
    for t in texts:
        m = kestrane.Kestrane(t)
        m.computedistances()
        m.tallyDistanceIndexes()
        assert m.getCentralAtom(0, []) is m[0]


# ---- three-neighbour centres ----------------------------------------------------------------

# Spellings of one molecule each, and of its mirror image: the lone pair of
# a three-neighbour centre stands where a hydrogen would, first when the
# centre starts the text (as OpenSMILES reads it; RDKit takes it second).
THREE_NEIGHBOURS = [
    (["[S@@](=O)(C)N", "C[S@@](=O)N", "C[S@](N)=O", "N[S@@](C)=O"],
     ["[S@](=O)(C)N", "C[S@](=O)N", "C[S@@](N)=O", "O=[S@@](C)N"]),
    (["[P@@](C)(CC)c1ccccc1", "CC[P@@](C)c1ccccc1", "c1ccccc1[P@](C)CC"],
     ["[P@](C)(CC)c1ccccc1", "CC[P@](C)c1ccccc1"]),
    # the lone pair of the first atom comes before its ring bond
    (["[S@]1(=O)CCCC1C", "O=[S@]1CCCC1C"],
     ["[S@@]1(=O)CCCC1C", "O=[S@@]1CCCC1C", "C1CC[S@@](=O)C1C"]),
    # a hydrogen written in the brackets of the first atom comes first
    (["[C@@H](F)(Cl)Br", "F[C@H](Cl)Br", "Cl[C@@H](F)Br"],
     ["[C@H](F)(Cl)Br", "F[C@@H](Cl)Br"]),
]


@pytest.mark.parametrize("one,mirror", THREE_NEIGHBOURS)
@pytest.mark.parametrize("path", ["direct", "grammar"])
def test_the_lone_pair_of_a_centre_that_starts_the_text_stands_first(one, mirror, path, through_ply):
    build = kestrane.Kestrane if path == "direct" else through_ply
    texts = {build(t).getSmiles(True) for t in one}
    assert len(texts) == 1, one
    mirrors = {build(t).getSmiles(True) for t in mirror}
    assert len(mirrors) == 1 and mirrors != texts


# Three-neighbour ring-fusion atoms and bridgeheads carrying ring-closure
# digits, the centre first or after an atom: spellings of one stereoisomer
# each (checked against its 3D coordinates under OpenSMILES), and the atom
# whose marks are turned to give another (the P or S+ alone: the other ring
# fusion; every centre of the cage: its mirror image).
RING_CLOSURE_CENTRES = [
    (["[C@H]12CC[N@@](CC2)C[C@H]1N", "C1C[C@H]2CC[N@@]1C[C@H]2N", "C1C[N@]2C[C@H]([C@@H]1CC2)N",
      "C1[N@@]2CC[C@H](C1)[C@@H](C2)N", "[C@H]1(N)[C@H]2CC[N@@](C1)CC2", "C1C[N@@]2CC[C@H]1[C@H](N)C2",
      "[N@@]12C[C@H]([C@@H](CC1)CC2)N"], "@"),
    (["C1C[P@]2[C@H](C1)CCC2", "C1CC[C@H]2CCC[P@]12", "C1CC[P@]2CCC[C@@H]21", "[P@]12[C@H](CCC2)CCC1",
      "[P@]12CCC[C@@H]1CCC2", "C1C[C@@H]2CCC[P@]2C1"], "P"),
    (["[C@@H]1(C)C[S@@+](CC1)C", "C[S@+]1C[C@H](CC1)C", "[S@@+]1(C[C@@H](C)CC1)C", "C[S@@+]1CC[C@H](C)C1",
      "C1C[S@+](C[C@H]1C)C"], "S+"),
]


def _turned(text, which):
    """`text` with the marks of the atoms `which` ("@": all) turned."""
    def turn(m):
        atom = m.group(0)
        if which != "@" and not atom[1:].startswith(which.rstrip("+")):
            return atom
        return atom.replace("@@", "\0").replace("@", "@@").replace("\0", "@")
    return re.sub(r"\[[^\]]*@[^\]]*\]", turn, text)


@pytest.mark.parametrize("one,which", RING_CLOSURE_CENTRES)
@pytest.mark.parametrize("path", ["direct", "grammar"])
@pytest.mark.parametrize("fullH", [0, 1])
def test_ring_closure_digits_on_a_three_neighbour_centre_read_as_written(one, which, path, fullH, through_ply):
    build = kestrane.Kestrane if path == "direct" else through_ply
    texts = {build(t, fullH=fullH).getSmiles(True) for t in one}
    assert len(texts) == 1, texts
    assert len({_atom_inputs(build(t, fullH=fullH)) for t in one}) == 1
    others = {build(_turned(t, which), fullH=fullH).getSmiles(True) for t in one}
    assert len(others) == 1 and others != texts, others
    for text in texts | others:  # each written text reads back as itself, by both readers
        assert kestrane.Kestrane(text, fullH=fullH).getSmiles(True) == text
        assert through_ply(text, fullH=fullH).getSmiles(True) == text


@pytest.mark.parametrize("text", ["C[S@@:9](=O)N", "C[S@:9](=O)N", "CC[P@@:9](C)c1ccccc1",
                                  "C[C@@H:9](F)Cl", "O=[S@:9]1CCCC1C"])
def test_a_text_written_from_a_three_neighbour_centre_reads_back(text, through_ply):
    # the atom class 9 makes the written text start at the centre
    mol = kestrane.Kestrane(text)
    written = mol.getSmiles(True)
    assert written.startswith("[")
    assert kestrane.Kestrane(written).getSmiles(True) == written
    assert through_ply(written).getSmiles(True) == written
    start = mol[mol.getSmilesStart()]
    python = start._getsmiles_python(mol, list(mol), True, False)[0]
    assert python == written
    assert kestrane.Kestrane(text.replace(":9", "")).getSmiles(True) == \
        kestrane.Kestrane(written.replace(":9", "")).getSmiles(True)


# ---- ties broken by the molecule ----------------------------------------------------------------

@pytest.mark.parametrize("spellings", [
    # centres whose ring neighbours are alike: the other centre tells them
    # apart (cis and trans 1,4-dimethylcyclohexane)
    ["C[C@H]1CC[C@@H](C)CC1", "C1[C@H](C)CC[C@@H](C1)C", "C[C@@H]1CC[C@H](C)CC1", "C1C[C@@H](C)CC[C@H]1C"],
    ["C[C@H]1CC[C@H](C)CC1", "C1[C@H](C)CC[C@H](C1)C", "C1C[C@H](C)CC[C@H]1C"],
    ["C[C@H]1C[C@@H](C)C[C@@H](C)C1", "[C@H]1(C[C@@H](C[C@@H](C1)C)C)C",
     "C1[C@H](C[C@H](C[C@H]1C)C)C", "[C@H]1(C[C@@H](C[C@H](C)C1)C)C"],
    # bridgeheads of a bicycle
    ["O[C@H]1C[C@@H]2CC[C@H]1C2", "C1[C@@H]2CC[C@H]1C[C@@H]2O", "C1[C@H]2C[C@H](C[C@@H]2O)C1"],
])
@pytest.mark.parametrize("path", ["direct", "grammar"])
def test_chirality_values_of_centres_with_alike_neighbours_follow_the_molecule(spellings, path, through_ply):
    build = kestrane.Kestrane if path == "direct" else through_ply
    mols = [build(t) for t in spellings]
    assert len({m.getSmiles(True) for m in mols}) == 1
    assert len({tuple(sorted((t.richsymbol, t.grade, t.chiral) for t in m)) for m in mols}) == 1


def test_cis_and_trans_ring_centres_keep_apart():
    cis = sorted(t.chiral for t in kestrane.Kestrane("C[C@H]1CC[C@@H](C)CC1") if t.chiral)
    trans = sorted(t.chiral for t in kestrane.Kestrane("C[C@H]1CC[C@H](C)CC1") if t.chiral)
    assert cis != trans


@pytest.mark.parametrize("spellings", [
    ["CC1C2CCCC1C2", "C1(C)C2CC1CCC2", "C12CCCC(C2C)C1", "C12CC(CCC2)C1C", "C1CCC2CC1C2C"],
    ["CC12CCC(CC1)CC2", "C1CC2CCC1(C)CC2", "C12(C)CCC(CC2)CC1", "C1CC2CCC1(CC2)C"],
    ["OC1C2CCC1CC2", "C1C2C(O)C(C1)CC2", "C1CC2C(O)C1CC2", "C12CCC(CC1)C2O"],
])
def test_ring_cuts_between_alike_atoms_follow_the_molecule(spellings):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        forms = {network_forms(t, fullH=0) for t in spellings}
    assert len(forms) == 1


@pytest.mark.parametrize("spellings", [
    # two CH alike in the graph, one @ and one @@: the central atom is the
    # same one of them whichever comes first in the text
    ["C12(CCCCCC1)[C@@H](C#N)C(=O)N(CC)C(=O)[C@H]2C#N", "C1CCCCC2([C@@H](C#N)C(N(C(=O)[C@H]2C#N)CC)=O)C1",
     "N#C[C@@H]1C2(CCCCCC2)[C@H](C#N)C(N(CC)C1=O)=O", "O=C1[C@H](C#N)C2([C@H](C#N)C(=O)N1CC)CCCCCC2",
     "N#C[C@H]1C(=O)N(C([C@H](C21CCCCCC2)C#N)=O)CC", "C1CCCC2(CC1)[C@H](C#N)C(N(CC)C([C@@H]2C#N)=O)=O"],
    ["[C@H]1(CC[C@H](C)CC1)C", "C[C@H]1CC[C@H](CC1)C", "C1[C@H](CC[C@@H](C)C1)C", "C1[C@H](C)CC[C@@H](C1)C"],
])
def test_the_central_atom_among_atoms_alike_but_for_stereo_follows_the_molecule(spellings):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        forms = {network_forms(t, fullH=0) for t in spellings}
    assert len(forms) == 1


# Fused ring systems whose central atom is one of several atoms alike in the
# graph: the spelling picks which of them, and every spelling gets one
# network only when the ring cuts follow that atom rather than the text.
ALIKE_CENTRES = [
    "c1ccc2c(c1)-c1ccccc1-2",  # biphenylene
    "Cc1ccc2-c3cc(C)ccc3-c2c1",
    "c1ccc2c(c1)c1ccccc1c1ccccc21",  # triphenylene
    "O=C1c2ccccc2-c2c1c1-c3ccccc3C(=O)c1c1-c3ccccc3C(=O)c21",  # truxenone
    "O=C1NC(=O)c2ccc3c4ccc5C(=O)NC(=O)c6ccc(c7ccc1c2c37)c4c56",  # perylene bis-imide
    "CCCCCCN1C(=O)c2ccc3c4ccc5C(=O)N(CCCCCC)C(=O)c6ccc(c7ccc(C1=O)c2c37)c4c56",
    "c12[nH]nnc1c1[nH]nnc1c1[nH]nnc21",  # benzotristriazole
]


def _one_network(texts, fullH):
    shapes = [network_shape(t, fullH=fullH) for t in texts]
    for text, shape in zip(texts[1:], shapes[1:]):
        assert shape == shapes[0], (texts[0], text)


@pytest.mark.parametrize("fullH", [0, 1])
@pytest.mark.parametrize("pair", [
    ("c1cccc2c1-c1ccccc-21", "c12-c3ccccc3-c1cccc2"),
    ("c12ccccc1c1ccccc1c1c2cccc1", "c12c3ccccc3c3ccccc3c1cccc2"),
    ("Cc1cc2-c3ccc(cc3-c2cc1)C", "Cc1cc2c(-c3c-2ccc(c3)C)cc1"),
    ("N1C(=O)c2ccc3c4ccc5c6c4c(ccc6C(NC5=O)=O)c4ccc(C1=O)c2c43",
     "O=C1NC(=O)c2ccc3c4c2c1ccc4c1c2c4c(C(=O)NC(=O)c4cc1)ccc23"),
    ("[nH]1c2c(c3c(nn[nH]3)c3[nH]nnc32)nn1", "[nH]1c2c3nn[nH]c3c3c(c2nn1)[nH]nn3"),
])
def test_ring_cuts_follow_the_central_atom_among_alike_atoms(pair, fullH):
    assert len({kestrane.Kestrane(t).getSmiles(True) for t in pair}) == 1
    _one_network(list(pair), fullH)


@pytest.mark.parametrize("fullH", [0, 1])
@pytest.mark.parametrize("smiles", ALIKE_CENTRES)
def test_random_spellings_of_symmetric_fused_rings_get_one_network(smiles, fullH):
    chem = pytest.importorskip("rdkit.Chem")
    mol = chem.MolFromSmiles(smiles)
    chem.rdBase.SeedRandomNumberGenerator(5)
    texts = sorted({chem.MolToSmiles(mol, canonical=False, doRandom=True) for _ in range(16)})
    _one_network(texts, fullH)


def _atoms_feeding_the_output(text):
    """Numbers of the atoms whose blocks reach the network's output."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        net = Q.smiles2model_(text, unit(), modelname="m", centraux=CENTRAL, atoms=ATOMS, fullH=0).mainModel
    graph = nx.DiGraph()
    output = None
    for source, target, _, _ in net.links():
        graph.add_edge(source, target)
        if net.node(*target).name == "Property":
            output = target
    numbers = set()
    for key in nx.ancestors(graph, output):
        m = re.match(r"^\[[^,\]]+, *(\d+)\]", net.node(*key).name) if key[0] >= 0 else None
        if m:
            numbers.add(int(m.group(1)))
    return numbers


# The atoms of every other part of a salt stand beside the central atom in
# the first layer; the central atom's block is the one that keeps the
# output, whichever part the text writes first.
@pytest.mark.parametrize("spellings", [
    (("Cl.CC(=O)NC", {1, 2, 3, 4, 5}), ("CC(=O)NC.Cl", {0, 1, 2, 3, 4})),
    (("OS(O)(=O)=O.Nc1ccccc1", {0, 1, 2, 3, 4}), ("Nc1ccccc1.OS(O)(=O)=O", {7, 8, 9, 10, 11})),
    (("Br.Br.NCCN", {2, 3, 4, 5}), ("NCCN.Br.Br", {0, 1, 2, 3}), ("Br.NCCN.Br", {1, 2, 3, 4})),
])
def test_a_salt_is_modelled_from_its_central_atom_whichever_part_comes_first(spellings):
    for text, central_part in spellings:
        assert _atoms_feeding_the_output(text) == central_part, text
    for fullH in (0, 1):
        _one_network([text for text, _ in spellings], fullH)


def test_a_hydrogen_with_its_hydrogen_in_brackets_is_the_hydrogen_molecule():
    def form(mol):
        return sorted((t.symbol, len(t.cbonds), t.totalH) for t in mol)
    bracket, two = kestrane.Kestrane("[HH]", fullH=1), kestrane.Kestrane("[H][H]", fullH=1)
    assert form(bracket) == form(two) == [("H", 1, 1), ("H", 1, 1)]
    # folded, both leave no atom; a lone hydrogen atom gains none
    assert len(kestrane.Kestrane("[HH]")) == len(kestrane.Kestrane("[H][H]")) == 0
    assert form(kestrane.Kestrane("[H]", fullH=1)) == [("H", 0, 0)]


@pytest.mark.parametrize("group", [
    ("c1ccccc1-c1ccccc1", "c1ccc(cc1)c1ccccc1", "c1ccccc1c1ccccc1"),
    ("Cc1ccc(cc1)-n1ccnc1", "Cc1ccc(cc1)n1ccnc1", "n1(ccnc1)-c1ccc(C)cc1"),
    ("Oc1ccc(cc1)-c1oc2ccccc2c(=O)c1O", "Oc1ccc(cc1)c1oc2ccccc2c(=O)c1O"),
])
@pytest.mark.parametrize("reader", ["direct", "grammar"])
def test_a_biaryl_bond_is_single_written_or_not(group, reader, monkeypatch):
    # the bond joining two aromatic rings lies on no ring: one molecule
    # whether a text writes it `-` or leaves it implicit
    kestrane.Kestrane("C")
    if reader == "grammar":
        monkeypatch.setitem(S._DIRECT, "read", None)
    mols = [kestrane.Kestrane(s) for s in group]
    assert len({m.getSmiles(True) for m in mols}) == 1
    assert len({kestrane.Kestrane(s, fullH=1).getSmiles(True, fullH=True) for s in group}) == 1
    assert "-" in mols[0].getSmiles()
