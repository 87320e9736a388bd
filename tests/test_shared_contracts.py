"""What the compiled reader and writer share with the Python modules: the
bond types (core/kestrane/bondtypes.hpp against korvel.core.bonds) and the
grammar's largest charge (core/kestrane/fastparse.hpp `max_charge` against
smiparserspec.MAX_CHARGE) are checked when the module is imported; the
writer's tables (valences, symbols written without brackets, stereo
orders tried) are the token module's own, read by the compiled writer;
hydrogen folding is written twice (core/kestrane/writer.cpp
`Plan::foldable` and smitokens `_WritePlan._foldable`) and compared here;
and both start-atom paths take an atom of class 9 by its number."""
import subprocess
import sys
import types

import pytest

from korvel.core import bonds, kestrane, smiparserspec, smitokens
from korvel.core.smitokens import SmiToken

Kestrane = kestrane.Kestrane


def fake(module, **changes):
    space = {name: getattr(module, name) for name in dir(module) if not name.startswith("__")}
    space.update(changes)
    return types.SimpleNamespace(**space)


def test_the_stock_modules_agree_with_the_compiled_side():
    assert kestrane._sharedcontractproblem(bonds, smiparserspec) == ""


@pytest.mark.parametrize("bond_changes, grammar_changes, named", [
    ({"SINGLE_BOND": 7}, {}, "SINGLE_BOND is 7"),
    ({"AROMATIC_BOND": 1.5}, {}, "AROMATIC_BOND is 1.5"),
    ({"QUADRUPLE_BOND": True}, {}, "QUADRUPLE_BOND"),
    ({"_VALENCE_USE": {**bonds._VALENCE_USE, bonds.AROMATIC_BOND: 2}}, {}, "valence of AROMATIC_BOND is 2"),
    ({"_VALENCE_USE": {}}, {}, "valence of SINGLE_BOND is missing"),
    ({}, {"MAX_CHARGE": 15}, "MAX_CHARGE is 15"),
])
def test_a_drift_is_named(bond_changes, grammar_changes, named):
    problem = kestrane._sharedcontractproblem(fake(bonds, **bond_changes), fake(smiparserspec, **grammar_changes))
    assert named in problem


def test_a_drift_fails_the_import():
    code = ("import korvel.core.bonds as b\n"
            "b.DOUBLE_BOND = 6\n"
            "try:\n"
            "    import korvel.core.kestrane\n"
            "except ImportError as e:\n"
            "    print('refused:', e.__cause__ or e)\n")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert "refused: kestrane: the bond module's DOUBLE_BOND is 6" in run.stdout, run.stderr


class TokenList(list):
    _ringsmiles = 0


def both_writers(mol, isomeric=False, fullH=False, start=None):
    """(compiled text, token module's text) of a molecule from its start."""
    tokens = list(mol)
    if start is None:
        mol.computedistances(True)
        start = tokens[mol.getSmilesStart()]
    done = kestrane._writesmiles(TokenList(tokens), start, isomeric, fullH)
    assert done is not None, "the compiled writer declined"
    python = start._getsmiles_python(TokenList(tokens), tokens, isomeric, fullH)[0]
    return done[0], python


@pytest.mark.parametrize("table, value, text, before, after", [
    ("_VALENCES", {**smitokens._VALENCES, "C": (3,)}, "CC", "CC", "[CH3][CH3]"),
    ("_VALENCES", {**smitokens._VALENCES, "N": (5,)}, "CN", "CN", "C[NH2]"),
    ("ORGANIC_SUBSET", smitokens.ORGANIC_SUBSET - {"O"}, "CCO", "CCO", "CC[OH]"),
    ("AROMATIC_ORGANIC", smitokens.AROMATIC_ORGANIC - {"N"}, "c1ccncc1", "c1ccncc1", "c1cc[n]cc1"),
    ("_STEREO_ORDERS", 1, "CC1(C)O[C@]2(C)CC[C@H]1CC2", "[C@@H]12C(C)(C)O[C@@](CC1)(CC2)C",
     "[C@H]12C(C)(C)O[C@](CC1)(CC2)C"),
])
def test_the_writer_reads_the_token_module_tables(monkeypatch, table, value, text, before, after):
    isomeric = table == "_STEREO_ORDERS"
    mol = Kestrane(text)  # read with the stock tables
    assert both_writers(mol, isomeric) == (before, before)
    monkeypatch.setattr(smitokens, table, value)
    assert both_writers(mol, isomeric) == (after, after)
    assert mol.getSmiles(isomeric) == after
    monkeypatch.undo()
    assert mol.getSmiles(isomeric) == before


def valences_changed_in_place(monkeypatch):
    monkeypatch.setitem(smitokens._VALENCES, "C", (3,))


def subset_changed_in_place(monkeypatch):
    monkeypatch.setattr(smitokens, "ORGANIC_SUBSET", set(smitokens.ORGANIC_SUBSET))
    Kestrane("CO").getSmiles()  # the writer has read the set as it was
    smitokens.ORGANIC_SUBSET.discard("O")


@pytest.mark.parametrize("change, text, before, after", [
    (valences_changed_in_place, "CC", "CC", "[CH3][CH3]"),
    (subset_changed_in_place, "CCO", "CCO", "CC[OH]"),
])
def test_the_writer_follows_tables_changed_in_place(monkeypatch, change, text, before, after):
    mol = Kestrane(text)
    assert both_writers(mol) == (before, before)
    change(monkeypatch)
    assert both_writers(mol) == (after, after)
    assert mol.getSmiles() == after
    monkeypatch.undo()  # the dictionary's entry put back in place
    assert both_writers(mol) == (before, before)
    assert mol.getSmiles() == before


@pytest.mark.parametrize("table, value", [
    ("_VALENCES", {"C": [4]}), ("ORGANIC_SUBSET", ["C"]), ("_STEREO_ORDERS", 0),
])
def test_tables_the_compiled_writer_cannot_follow_leave_it_to_the_token_module(monkeypatch, table, value):
    monkeypatch.setattr(smitokens, table, value)
    mol = Kestrane("CCO")
    assert kestrane._writesmiles(TokenList(mol), mol[0], False, False) is None


def hydrogen_case(build):
    mol = Kestrane("C", fullH=1)
    holder = mol[0]
    hyd = mol[1]
    build(holder, hyd, mol)
    return mol


FOLDS = {
    "plain": (lambda c, h, m: None, True),
    "charge": (lambda c, h, m: setattr(h, "charge", 1), False),
    "isotope": (lambda c, h, m: setattr(h, "_atomicMass", 2), False),
    "class": (lambda c, h, m: setattr(h, "applidata", 3), False),
    "chirality": (lambda c, h, m: setattr(h, "_chiralclass", "TH"), False),
    "double bond": (lambda c, h, m: setattr(h.cbonds[0], "bondType", bonds.DOUBLE_BOND), False),
    "marked bond": (lambda c, h, m: setattr(h.cbonds[0], "direction", 1), None),
    "two bonds": (lambda c, h, m: h.setcbondto(m[2]), False),
}


@pytest.mark.parametrize("isomeric", [False, True])
@pytest.mark.parametrize("case", list(FOLDS))
def test_both_writers_fold_the_same_hydrogens(case, isomeric):
    build, folds = FOLDS[case]
    mol = hydrogen_case(build)
    compiled, python = both_writers(mol, isomeric, start=mol[0])
    assert compiled == python
    if folds is None:  # a marked bond keeps its hydrogen only in a text with marks
        folds = not isomeric
    assert ("[H" in compiled or "[2H" in compiled) == (not folds), compiled


def test_a_hydrogen_on_a_hydrogen_stays_an_atom():
    mol = Kestrane("[H][H]", fullH=1)
    assert both_writers(mol, start=mol[0]) == ("[H][H]", "[H][H]")


class Sub(Kestrane):
    pass


@pytest.mark.parametrize("text, marked", [("OCCN", 0), ("OCCN", 2), ("CC(=O)O.N", 4)])
def test_an_atom_of_class_nine_starts_the_text_by_its_number_on_both_paths(text, marked):
    texts = []
    for cls in (Kestrane, Sub):
        mol = cls(text)
        toks = list(mol)
        toks[marked].applidata = 9
        # numbers that are not the places: the start is the token at the
        # place the marked atom's number names
        for t, n in zip(toks, reversed(range(len(toks)))):
            t._numero = n
        texts.append(mol.getSmiles())
    assert texts[0] == texts[1]
    assert texts[0].startswith(list(Kestrane(text))[len(toks) - 1 - marked].symbol)
