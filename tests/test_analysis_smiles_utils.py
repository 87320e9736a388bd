"""Module-level SMILES functions and the equivalent-atom queries."""

import pytest

from korvel.core import kestrane
Kestrane = kestrane.Kestrane


# ----------------------------------------------------------------------
# SmilesToCanonic


def test_canonic_forms():
    text = kestrane.SmilesToCanonic("OCC")
    assert isinstance(text, str)
    pair = kestrane.SmilesToCanonic("OCC", indexlist=True)
    assert pair == Kestrane("OCC").getSmiles(withIndList=True)
    assert kestrane.SmilesToCanonic("OCC", withname=True) == text
    assert kestrane.SmilesToCanonic([]) == []
    assert kestrane.SmilesToCanonic(("OCC", "CC")) is None
    assert kestrane.SmilesToCanonic(["OCC", "CCO"]) == [text, text]
    assert kestrane.SmilesToCanonic([("a", "OCC"), ("b", "CCO")], withname=True) == [
        ("a", text), ("b", text)]
    assert kestrane.SmilesToCanonic([("a", "OCC")], indexlist=True, withname=True) == [
        ("a",) + pair]
    with pytest.raises(ValueError):
        kestrane.SmilesToCanonic([("a", "OCC", 1)])


@pytest.mark.parametrize(
    "item, error",
    [
        # a text among the pairs is refused, never split into characters
        ("CC", ValueError),
        ("C", ValueError),
        ("CCO", ValueError),
        (("b",), ValueError),
        (("b", "CO", 1), ValueError),
        (5, TypeError),
    ],
)
def test_canonic_pair_form_refuses_other_items(item, error):
    with pytest.raises(error):
        kestrane.SmilesToCanonic([("a", "OCC"), item])


@pytest.mark.parametrize(
    "kekulize, expected",
    [(1, "c1ccccc1"), (True, "c1ccccc1"), (-1, "c1ccccc1"), (3, "c1ccccc1"),
     (0, "C=1C=CC=CC1"), (2, "C=1C=CC=CC1")],
)
def test_canonic_aromatic_form_from_alternating_bonds(kekulize, expected):
    assert kestrane.SmilesToCanonic("C1=CC=CC=C1", kekulize=kekulize) == expected


@pytest.mark.parametrize("kekulize", [2, -2, 4])
def test_canonic_kekule_form(kekulize):
    text = kestrane.SmilesToCanonic("c1ccccc1", kekulize=kekulize)
    assert "=" in text and "c" not in text


@pytest.mark.parametrize("kekulize", [0, 1, True, 3])
def test_canonic_aromatic_form_kept(kekulize):
    assert kestrane.SmilesToCanonic("c1ccccc1", kekulize=kekulize) == "c1ccccc1"


def test_canonic_kekulize_ignored_for_lists():
    assert kestrane.SmilesToCanonic(["c1ccccc1"], kekulize=2) == ["c1ccccc1"]


@pytest.mark.parametrize("level, printed", [(0, False), (1, False), (2, True)])
def test_canonic_verbose_prints(monkeypatch, capsys, level, printed):
    monkeypatch.setattr(kestrane, "verbose", level)
    kestrane.SmilesToCanonic("CCO")
    kestrane.SmilesToCanonic(["CCO"])
    out = capsys.readouterr().out
    assert bool(out) == printed
    if printed:
        assert out.count("CCO") == 1


# ----------------------------------------------------------------------
# stabilizeSmiles


def test_stabilize():
    text = kestrane.stabilizeSmiles("C(O)C1=CC=CC=C1")
    assert kestrane.stabilizeSmiles(text) == text
    assert kestrane.stabilizeSmiles(text, indexlist=True) == \
        Kestrane(text).getSmiles(withIndList=True)
    assert kestrane.stabilizeSmiles(text, False, False, True) == text
    assert kestrane.stabilizeSmiles(text, itermax=0) == text


# ----------------------------------------------------------------------
# addClassToSmiles


def test_add_class_marks_each_selected_atom():
    texts = kestrane.addClassToSmiles("OCC")
    assert len(texts) == 2
    assert all(t.count(":1]") == 1 for t in texts)
    assert len(set(texts)) == 2


def test_add_class_options():
    assert kestrane.addClassToSmiles("O") == []
    assert len(kestrane.addClassToSmiles("NCCN", "N")) == 2
    assert len(kestrane.addClassToSmiles("NCCN", "N", reduced=True)) == 1
    pairs = kestrane.addClassToSmiles("NCCO", ["C", "O"], data=7, withindex=True)
    mol = Kestrane(kestrane.stabilizeSmiles("NCCO", False))
    assert [n for n, _ in pairs] == [t.numero for t in mol if t.symbol in ("C", "O")]
    assert all(":7]" in t for _, t in pairs)
    texts = kestrane.addClassToSmiles("CO", prefix=13)
    assert len(texts) == 1 and "[13CH3:1]" in texts[0]


def test_add_class_with_hydrogens():
    texts = kestrane.addClassToSmiles("CO", ["C", "H"])
    # one carbon and four hydrogens, every hydrogen as an atom of its own
    assert len(texts) == 5


def test_add_class_leaves_atoms_as_parsed():
    mol_text = kestrane.stabilizeSmiles("OCC", False)
    texts = kestrane.addClassToSmiles(mol_text)
    assert len(texts) == 2
    markatom = ["C"]
    kestrane.addClassToSmiles("CC", markatom)
    assert markatom == ["C"]
    # a later plain writing carries no mark
    assert ":" not in kestrane.SmilesToCanonic(mol_text)


# ----------------------------------------------------------------------
# isSmiles, isInt


def test_is_smiles():
    assert kestrane.isSmiles("CCO") is True
    with pytest.raises(SyntaxError):
        kestrane.isSmiles("C!C")


@pytest.mark.parametrize(
    "value, expected",
    [(3, True), ("12", True), (" 12 ", True), (2.7, True), (True, True),
     ("2.5", False), (None, False), ([1], False), ("x", False)],
)
def test_is_int(value, expected):
    assert kestrane.isInt(value) is expected


# ----------------------------------------------------------------------
# equivalent atoms


def test_equivalents():
    mol = Kestrane("OCCO")
    assert mol.getEquivalents(0) == [3]
    assert mol.getEquivalents(mol[0]) == [mol[3]]
    assert mol.getEquivalents(-1) == [0]
    assert mol.getEquivalents(True) == [2]
    assert Kestrane("CCO").getEquivalents(2) == []
    with pytest.raises(IndexError):
        mol.getEquivalents(4)


def test_equivalence_classes():
    mol = Kestrane("OCCO")
    assert mol.equivalentList() == [[0, 3], [1, 2]]
    assert mol.equivalentList(False) == [[mol[0], mol[3]], [mol[1], mol[2]]]
    assert mol.getReducedList() == [mol[0], mol[1]]
    plain = Kestrane("NCO")
    assert plain.equivalentList() == [[0], [1], [2]]
    assert plain.getReducedList() == list(plain)
    empty = Kestrane("C")
    empty.pop()
    assert empty.equivalentList() == [] and empty.getReducedList() == []


class AskedMolecule(Kestrane):
    """A subclass: its classes are gathered through getEquivalents and each
    token's `equivalent`, one pair at a time."""


SPECIAL_CLASS_CASES = ["OCCO.OCCO", "[NH4+].[Cl-].[Cl-]", "c1ccccc1.C1CCCCC1", "CC(C)(C)C", "OC(=O)c1ccccc1"]


def equivalence_cases():
    from smiles_graph import read_esol
    # corpus molecules as they are; parts alike in two-part texts, charges,
    # rings and explicit hydrogens among the special ones
    return ([(t, 0) for t in read_esol()[:24]]
            + [(t, fullH) for t in SPECIAL_CLASS_CASES for fullH in (0, 1)])


@pytest.mark.parametrize("text,fullH", equivalence_cases())
def test_classes_agree_with_the_pairwise_test(text, fullH):
    own, asked = Kestrane(text, fullH=fullH), AskedMolecule(text, fullH=fullH)
    assert own.equivalentList() == asked.equivalentList()
    assert [[t.numero for t in c] for c in own.equivalentList(False)] == asked.equivalentList()
    assert [t.numero for t in own.getReducedList()] == [t.numero for t in asked.getReducedList()]
    for cls in own.equivalentList(False):
        assert own.getEquivalents(cls[0]) == cls[1:]


def test_classes_follow_a_replaced_token_rule(monkeypatch):
    from korvel.core import smitokens
    mol = Kestrane("OCCO")
    monkeypatch.setattr(smitokens.SmiToken, "equivalent", lambda self, token: token is self)
    assert mol.equivalentList() == [[0], [1], [2], [3]]
    assert mol.getReducedList() == list(mol)


def test_classes_of_a_molecule_with_a_token_bonded_outside_it():
    own, asked = Kestrane("OCCO"), AskedMolecule("OCCO")
    own.pop()  # the last oxygen leaves the list; its carbon still holds the bond
    asked.pop()
    assert own.equivalentList() == asked.equivalentList() == [[0], [1, 2]]
    assert [t.numero for t in own.getReducedList()] == [0, 1]
