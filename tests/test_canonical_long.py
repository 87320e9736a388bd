"""Canonical texts of molecules the usual writing order cannot carry: long
chains of rings (each written inside the branch of the one before), deep
branches, and symmetric molecules told apart by an atom class only."""
import re
import sys

import pytest

from korvel.core import kestrane
Kestrane = kestrane.Kestrane
canon = kestrane.SmilesToCanonic


def most_open_rings(text):
    """Largest number of ring closures open at once in a SMILES text."""
    text = re.sub(r"\[[^\]]*\]", "A", text)
    open_, most = set(), 0
    for digit in re.findall(r"%\d\d|\d", text):
        open_ ^= {digit}
        most = max(most, len(open_))
    return most


@pytest.mark.parametrize("smiles", [
    "C1CC1" * 100, "c1ccccc1" * 100, "C1(CC1)" * 100, "C1CC1" * 40 + "." + "C1CC1" * 40,
    "C1CCC2(CC1)" * 60 + "C", "c1ccc2ccccc2c1" * 30,
])
def test_long_chains_of_rings_reuse_ring_numbers(smiles):
    text = Kestrane(smiles).getSmiles()
    assert most_open_rings(text) <= 2
    assert canon(text) == text
    assert Kestrane(text).getSmiles() == text and len(Kestrane(text)) == len(Kestrane(smiles))


@pytest.mark.parametrize("smiles, atoms", [
    ("C(CCC)" * 300, 1200), ("C(C(C)C)" * 250, 1000), ("C(=O)(N)" * 300, 900),
])
def test_deep_branches_are_written_without_recursion(smiles, atoms):
    mol = Kestrane(smiles)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(200)
    try:
        text = mol.getSmiles()
    finally:
        sys.setrecursionlimit(limit)
    assert len(Kestrane(text)) == atoms
    assert Kestrane(text).getSmiles() == text


@pytest.mark.parametrize("smiles", [
    "O1P(=O)([O-])OP(=O)([O-:3])OP1(=O)[O-]",
    "O1P(=O)([O-:3])OP(=O)([O-])OP1(=O)[O-]",
    "[CH3:1]c1ccccc1C",
    "C1CC[CH2:2]CC1",
    "OC(=O)CC(O)(C[CH2:7]O)C(=O)O",
    "[NH3+:1]CC[NH3+]",
])
def test_an_atom_class_settles_the_text(smiles):
    text = kestrane.stabilizeSmiles(smiles)
    assert Kestrane(text).getSmiles() == text
    assert Kestrane(text).getSmiles(True) == kestrane.stabilizeSmiles(smiles, True)
    assert re.search(r":\d+\]", text)


def test_the_class_tells_symmetric_atoms_apart_in_any_order():
    texts = {kestrane.stabilizeSmiles(s) for s in (
        "O1P(=O)([O-])OP(=O)([O-:3])OP1(=O)[O-]",
        "[O-:3]P1(=O)OP(=O)([O-])OP(=O)([O-])O1",
        "P1(=O)([O-])OP(=O)([O-])OP(=O)([O-:3])O1",
    )}
    assert len(texts) == 1


CAGES = [
    "C1C[C@]2(N1)[C@H]1C[C@@H]3C[C@H](C1)C[C@H]2C3",
    "C[C@@]1(N)[C@H]2C[C@@H]3C[C@H](C2)C[C@H]1C3",
    "Cl[C@H]1[C@H](Cl)[C@@H](Cl)[C@H](Cl)[C@@H](Cl)[C@H]1Cl",
    "OC[C@@H](O)[C@@H](O)[C@@H](O)[C@@H](O)CO",
    "C[C@H]1CC[C@@H](C)CC1",
    "C/C=C/C1CC(/C=C/C)C1",
]
# The 2-position of an adamantane with two substituents is no centre (a
# mirror plane through it holds the cage): its mark names nothing and goes.
NO_CENTRE = {CAGES[0]: 1, CAGES[1]: 1}


@pytest.mark.parametrize("smiles", CAGES)
def test_isomeric_texts_of_symmetric_molecules_do_not_follow_the_atom_order(smiles):
    from smiles_support import parse, same_molecule, write
    toks = parse(smiles)
    # the molecule written from every atom: as many atom orders
    spellings = {write(toks, start)[0] for start in range(len(toks))}
    assert len(spellings) > 1
    texts = set()
    for text in spellings:
        assert same_molecule(toks, parse(text)), text
        texts.add(canon(text, True))
    assert len(texts) == 1, texts
    (text,) = texts
    # every stereo centre survives writing
    assert same_molecule(list(Kestrane(smiles)), parse(text))
    assert len(re.findall("@+", text)) == len(re.findall("@+", smiles)) - NO_CENTRE.get(smiles, 0)


@pytest.mark.parametrize("smiles", CAGES + ["C[C@H]1CC[C@H](C)CC1", "CC(C)(C)[C@H](C(C)(C)C)[C@@H](C(C)(C)C)C(C)(C)C",
                                            "C[C@H]1C[C@@H](C)C[C@H](C)C[C@@H](C)C[C@H](C)C[C@@H](C)C1"])
def test_isomeric_texts_with_written_hydrogens_do_not_follow_the_atom_order(smiles):
    # every hydrogen an atom: hydrogens alike on one atom must not use up
    # the orders tried among the other atoms
    from smiles_support import parse, write
    toks = parse(smiles)
    spellings = {write(toks, start)[0] for start in range(len(toks))}
    texts = {Kestrane(text, fullH=1).getSmiles(isomeric=True, fullH=1) for text in spellings}
    assert len(texts) == 1, texts
    (text,) = texts
    assert len(re.findall("@+", text)) == len(re.findall("@+", smiles)) - NO_CENTRE.get(smiles, 0)
    assert Kestrane(text, fullH=1).getSmiles(isomeric=True, fullH=1) == text
