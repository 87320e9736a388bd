"""Canonical SMILES: stable under re-parsing and independent of the input
atom order, with the atom-order list that goes with the text."""

import pytest

from smiles_graph import Graph, random_smiles, read_esol

from korvel.core import kestrane
Kestrane = kestrane.Kestrane
canon = kestrane.SmilesToCanonic

def esol_cases():
    return read_esol()


@pytest.mark.parametrize("smiles", esol_cases())
def test_canonical_text_is_stable_and_order_free(smiles):
    text = canon(smiles)
    assert canon(text) == text
    for seed in range(4):
        assert canon(random_smiles(smiles, seed)) == text


def elements(text):
    return [a.element for a in Graph(text).atoms]


def test_atom_order_list_names_the_written_atoms():
    for smiles in read_esol()[::5]:
        mol = Kestrane(random_smiles(smiles, 1))
        text, order = mol.getSmiles(withIndList=True)
        assert sorted(order) == list(range(len(mol))), smiles
        assert elements(text) == [mol[i].symbol for i in order], smiles


@pytest.mark.parametrize(
    "smiles",
    ["C", "CCO", "OC(=O)c1ccccc1", "C1CC2CCC1C2", "[Na+].[Cl-]", "[Cl-].[Na+]",
     "CC.O", "c1ccccc1.c1ccncc1", "[nH]1cccc1"],
)
def test_small_molecules_round_trip(smiles):
    text = canon(smiles)
    assert canon(text) == text
    assert sorted(elements(text)) == sorted(elements(smiles))


def test_separate_ions_get_a_start_atom():
    # candidates without any bond pass neither bond filter; the key decides
    assert canon("[Na+].[Cl-]") == canon("[Cl-].[Na+]")
    assert canon("C.C.O") == canon("O.C.C")


def test_marked_atom_starts_the_text():
    mol = Kestrane("CCC[CH2:9]CCO")
    text, order = mol.getSmiles(withIndList=True)
    assert order[0] == 3 and text.startswith("[CH2:9]")


@pytest.mark.parametrize(
    "kwargs, shape",
    [
        ({}, "text"),
        ({"withname": True}, ("name", "text")),
        ({"withIndList": True}, ("text", "list")),
        ({"withIndList": True, "withname": True}, ("name", "text", "list")),
    ],
)
@pytest.mark.parametrize("name", ["", "ethanol"])
def test_result_shapes(kwargs, shape, name):
    mol = Kestrane("OCC", name)
    text, order = Kestrane("OCC").getSmiles(withIndList=True)
    values = {"name": name, "text": text, "list": order}
    expected = values[shape] if isinstance(shape, str) else tuple(values[s] for s in shape)
    assert mol.getSmiles(**kwargs) == expected
    assert mol.toSmiles(**kwargs) == expected


def test_tosmiles_is_getsmiles():
    assert Kestrane.toSmiles is Kestrane.getSmiles


@pytest.mark.parametrize("make", [
    lambda: Kestrane("H"), lambda: Kestrane("[H+]"), lambda: Kestrane("[H][H]"),
    lambda: Kestrane("[2H]"), lambda: Kestrane("CC"),
], ids=["H", "proton", "H2", "deuterium", "emptied"])
def test_molecule_without_atoms_has_no_text(make):
    # no text reads back as a molecule without atoms: a clear error, not ""
    mol = make()
    while len(mol):
        mol.pop()
    for kwargs in ({}, {"isomeric": True}, {"withIndList": True, "itermax": 3}):
        with pytest.raises(ValueError, match="molecule without atoms"):
            mol.getSmiles(**kwargs)
    assert mol.recreatebrokenbonds() is None


@pytest.mark.parametrize("text", ["H", "[H][H]", "[H]/[H]", "[2H][H]", "[H+]"])
def test_hydrogen_only_molecule_has_no_start_atom(text):
    mol = Kestrane(text, fullH=1)
    assert len(mol) and all(t.symbol == "H" for t in mol)
    for kwargs in ({}, {"fullH": True}, {"isomeric": True, "fullH": True}):
        with pytest.raises(ValueError, match="hydrogen atoms only"):
            mol.getSmiles(**kwargs)
    with pytest.raises(ValueError, match="hydrogen atoms only"):
        mol.getSmilesStart()


def test_hydrogen_of_class_nine_starts_the_text():
    mol = Kestrane("[H:9][H]", fullH=1)
    text = mol.getSmiles(fullH=True)
    assert text == "[H:9][H]"
    assert Kestrane(text, fullH=1).getSmiles(fullH=True) == text


def test_distances_count_model_cuts_after_writing():
    mol = Kestrane("C1CCCCC1")
    mol[0].getBondTo(mol[5])._modelbroken = 1
    mol.computedistances()
    assert mol.computedistancesindex == 5
    mol.getSmiles()
    assert mol.computedistancesindex == 3 and max(mol[0].distances) == 3


def test_ring_closures_renumbered_for_each_writing():
    mol = Kestrane("C1CC2CCC1C2")
    before = mol.getSmiles()
    mol.clearbrokens()
    assert mol.ringClosureMax() == 0
    assert mol.getSmiles() == before
    assert mol.ringClosureMax() > 0


def test_stabilisation_keeps_a_stable_text():
    mol = Kestrane("OCC(C)CC1CCCCC1")
    plain = mol.getSmiles(withIndList=True)
    assert mol.getSmiles(withIndList=True, itermax=5) == plain
    assert mol.getSmiles(itermax=-1) == plain[0]


def test_stabilisation_adopts_texts_and_composes_orders(monkeypatch):
    # every re-parsed text "Xn" is written as "X(n+1)" with its atoms reversed
    written = []

    class Fake(object):
        def __init__(self, text, fullH=False):
            self.text = text

        def getSmiles(self, isomeric=False, withIndList=False, fullH=False):
            n = int(self.text[1:])
            written.append(n)
            return ("X%d" % (n + 1), [2, 1, 0])

    mol = Kestrane("CCO")
    text, order = mol.getSmiles(withIndList=True)
    monkeypatch.setattr(kestrane, "Kestrane", Fake)
    # the writer's own text first, then two adopted passes
    tok_writer = type(mol[0]).getSmiles

    def first_writer(self, m, isomeric=False, fullH=False):
        res = tok_writer(self, m, isomeric=isomeric, fullH=fullH)
        return ("X0", res[1], res[2])

    monkeypatch.setattr(type(mol[0]), "getSmiles", first_writer)
    got_text, got_order = mol.getSmiles(withIndList=True, itermax=2)
    assert got_text == "X2"
    # each pass reverses the order: two passes give it back
    assert got_order == order
    assert written == [0, 1, 2]


# ----------------------------------------------------------------------
# start atom


def start_of(smiles, **kwargs):
    mol = Kestrane(smiles, **kwargs)
    mol.computedistances(True)
    return mol, mol.getSmilesStart()


@pytest.mark.parametrize(
    "smiles, start",
    [
        ("C", 0),
        # methyl and para carbon share the eccentricity; the sums differ
        ("Cc1ccccc1", 0),
        ("OCCCCCC", 6),
        ("CC(C)(C)CCO", 6),
        # the squared sums decide among all candidates, also one whose
        # distance sum was not the largest
        ("CC(C)c1ccccc1", 6),
        # a single first bond is preferred before the key decides
        ("C=CCC", 3),
        ("OC=O", 0),
    ],
)
def test_start_atom_by_distances(smiles, start):
    assert start_of(smiles)[1] == start


@pytest.mark.parametrize("smiles", [
    "CCO", "C=C", "C1CCCCC1", "[Na+].[Cl-]", "C.C",
    # ties decided by the texts of the key: isotopes and classes compare as
    # texts ("10" before "8"), charges as well
    "[CH3:10]C[CH3:8]", "[CH3:8]C[CH3:10]", "[13CH3]C[12CH3]", "[12CH3]C[13CH3]", "[NH3+]CC[O-]", "[2H]C([3H])",
])
def test_start_atom_ties_go_to_the_key(smiles):
    mol, start = start_of(smiles)
    top = max(max(t.distances) for t in mol)
    tied = [t for t in mol if max(t.distances) == top]
    assert start == sorted(tied, key=kestrane.keyForChiral)[0].numero


def test_marked_start_wins_even_on_hydrogen():
    mol = Kestrane("CCO", fullH=True)
    mol.computedistances(True)
    hydrogen = [t for t in mol if t.symbol == "H"][2]
    hydrogen.applidata = 9
    assert mol.getSmilesStart() == hydrogen.numero
    mol[1].applidata = 9
    assert mol.getSmilesStart() == 1


def test_start_atom_needs_an_atom_other_than_hydrogen():
    mol = Kestrane("C")
    mol.pop()
    with pytest.raises(ValueError):
        mol.getSmilesStart()


# With every hydrogen as an atom, the hydrogens that completion adds come
# last in their holder's bond list on the first parse but not when the
# written text is parsed again, so the start atom's first-bond filter sees
# another bond type.
@pytest.mark.parametrize(
    "smiles",
    [
        "CCO",
        "c1ccccc1",
        "Oc1ccccc1O",
        "c1ccnnc1",
        "Oc1cccc(O)c1",
        "Clc1cccc(c1Cl)c2cccc(Cl)c2Cl",
        "CC2Nc1cc(Cl)c(cc1C(=O)N2c3ccccc3C)S(N)(=O)=O",
    ],
)
def test_full_hydrogen_text_is_stable(smiles):
    text = canon(smiles, fullH=True)
    assert canon(text, fullH=True) == text
    assert canon(random_smiles(smiles, 3), fullH=True) == text


# ----------------------------------------------------------------------
# centres with three neighbours and a lone pair

LONE_PAIR_CENTRES = [
    "CN1CCC[S@+]1[O-]", "CN1CCC[S@@+]1[O-]", "C[S@+]([O-])CC", "[S@@+](C)([O-])CC",
    "O=[S@]1CCN(C)C1", "C[C@H]1CCC[S@@+]1C", "C[C@@H]1CCC[P@]1C", "C[C@H]1CCC[S@+]1[O-]",
    "C[P@](CC)c1ccccc1", "C[S@](=O)C[C@@H](N)C(=O)O", "C[S@@+]1CC[S@+]([O-])C1",
]


def _mirror(smiles):
    return smiles.replace("@@", "!").replace("@", "@@").replace("!", "@")


@pytest.mark.parametrize("smiles", LONE_PAIR_CENTRES)
def test_lone_pair_centres_keep_their_configuration(smiles):
    import smiles_support as S

    text = Kestrane(smiles).getSmiles(True)
    assert S.same_molecule(S.parse(smiles), S.parse(text)), text
    assert Kestrane(_mirror(smiles)).getSmiles(True) != text
    # the full-hydrogen text names the same molecule
    full = Kestrane(smiles, fullH=1).getSmiles(True, fullH=True)
    assert Kestrane(full).getSmiles(True) == text


@pytest.mark.parametrize("name, smiles, call", [
    ("keyForChiral", "CC(C)(C)C", lambda mol: mol.getSmilesStart()),
    ("tokenKeyValue", "CCCC", lambda mol: mol.getCentralAtom(0, ["C"])),
])
def test_a_replaced_key_function_is_called_per_token(monkeypatch, name, smiles, call):
    # the module's own key functions key a whole list at once; one put in
    # their place is still called for every candidate, as a sort key is
    seen = []
    stock = getattr(kestrane, name)

    def key(token):
        seen.append(token)
        return stock(token)

    mol = Kestrane(smiles)
    mol.computedistances()
    expected = call(mol)
    monkeypatch.setattr(kestrane, name, key)
    assert call(mol) is expected or call(mol) == expected
    assert seen
