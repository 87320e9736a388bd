"""Building a molecule from SMILES: token order and numbering, hydrogens in
both forms, charges, mass, construction state, errors of the lexer and the
grammar, the module frame and the list operations of a molecule."""
import csv
import io
from pathlib import Path

import pytest

from korvel.core import kestrane
from korvel import qxconstants as QC
from korvel.core.atoms import SmiError

Kestrane = kestrane.Kestrane
DATA = Path(__file__).resolve().parent / "data"

# smiles, symbols in token order, folded hydrogen counts, charges
MOLECULES = [
    ("CCO", "C C O", [3, 2, 1], None),
    ("C(=O)O", "C O O", [1, 0, 1], None),
    ("CC(C)(C)Cl", "C C C C Cl", [3, 0, 3, 3, 0], None),
    ("C1CCCCC1", "C C C C C C", [2] * 6, None),
    ("c1ccccc1O", "C C C C C C O", [1, 1, 1, 1, 1, 0, 1], None),
    ("c1ccc2ccccc2c1", "C " * 9 + "C", [1, 1, 1, 0, 1, 1, 1, 1, 0, 1], None),
    ("C1CC2CCC1C2", "C " * 6 + "C", [2, 2, 1, 2, 2, 1, 2], None),
    ("[NH4+].[Cl-]", "N Cl", [4, 0], [1, -1]),
    ("C[N+](C)(C)C", "C N C C C", [3, 0, 3, 3, 3], [0, 1, 0, 0, 0]),
    ("[O-]C(=O)C", "O C O C", [0, 0, 0, 3], [-1, 0, 0, 0]),
    ("[H]C([H])([H])[H]", "C", [4], None),
    ("[2H]C", "C", [4], None),
    ("N[C@@H](C)C(=O)O", "N C C C O O", [2, 1, 3, 0, 0, 1], None),
    ("F/C=C/F", "F C C F", [0, 1, 1, 0], None),
    ("CC.O.[Na+]", "C C O Na", [3, 3, 2, 0], [0, 0, 0, 1]),
]


def symbols(mol):
    return " ".join(t.symbol for t in mol)


@pytest.mark.parametrize("smiles, syms, hcounts, charges", MOLECULES)
def test_folded_form(smiles, syms, hcounts, charges):
    mol = Kestrane(smiles)
    assert symbols(mol) == syms
    assert [t.numero for t in mol] == list(range(len(mol)))
    assert [t._hcount for t in mol] == hcounts
    assert [t.charge for t in mol] == (charges or [0] * len(mol))
    assert all(t.symbol != "H" for t in mol)


@pytest.mark.parametrize("smiles, syms, hcounts, charges", MOLECULES)
def test_full_hydrogen_form(smiles, syms, hcounts, charges):
    """Every missing hydrogen is a token placed right after its holder, and
    the heavy atoms keep their order."""
    mol = Kestrane(smiles, fullH=QC.FULLH)
    toks = list(mol)
    assert [t.numero for t in toks] == list(range(len(toks)))
    heavy = [t for t in toks if t.symbol != "H"]
    assert " ".join(t.symbol for t in heavy) == syms
    total = 0
    for pos, tok in enumerate(toks):
        if tok.symbol == "H":
            continue
        run = 0
        while pos + 1 + run < len(toks) and toks[pos + 1 + run].symbol == "H":
            run += 1
        hs = [b.linkedto(tok) for b in tok.cbonds if b.linkedto(tok).symbol == "H"]
        # Hydrogens written in the SMILES keep their place; the others follow.
        assert len(hs) >= run
        assert tok._hcount == 0
        total += len(hs)
    assert total == sum(hcounts)
    if "2H" not in smiles:  # folding drops an isotope mark; the explicit form keeps it
        assert mol.mass() == pytest.approx(Kestrane(smiles).mass())


def test_full_hydrogen_order_after_holder():
    mol = Kestrane("CO", fullH=1)
    assert symbols(mol) == "C H H H O H"
    for h in (mol[1], mol[2], mol[3]):
        assert h.cbonds[0].linkedto(h) is mol[0]
    assert mol[5].cbonds[0].linkedto(mol[5]) is mol[4]


@pytest.mark.parametrize("smiles, expected", [
    ("C", 16.043), ("CCO", 46.069), ("c1ccccc1", 78.114), ("[Na+].[Cl-]", 22.99),
    ("O=C=O", 44.009),
])
def test_mass(smiles, expected):
    assert Kestrane(smiles).mass() == pytest.approx(expected, abs=0.02)


def test_mass_of_empty_molecule_is_zero():
    mol = Kestrane("[H+]")
    assert len(mol) == 0
    assert mol.mass() == 0
    broken = Kestrane("CC")
    broken._Kestrane__smitokens[0] = object()  # no fragmentweight
    assert broken.mass() == 0


def test_state_after_construction():
    mol = Kestrane("  CCO\n", "ethanol")
    assert mol.smiles == "CCO"
    assert mol.name == "ethanol"
    assert mol._graph is None and mol.invalid is True
    assert mol._ringsmiles == 0 and mol._ringmodel == 0
    assert mol.isoalgo == QC.ISOALGO_PAIR
    assert mol.lexer.Kestrane is mol._Kestrane__smitokens
    assert isinstance(mol._Kestrane__smitokens, list)
    assert mol.lexer.tokringlist == [] or isinstance(mol.lexer.tokringlist, list)
    assert isinstance(mol.lexer.tokringdict, dict)
    assert hasattr(mol, "par")
    other = Kestrane("CCO")
    assert other.lexer is not mol.lexer and other.parser is not mol.parser
    assert other._Kestrane__smitokens is not mol._Kestrane__smitokens


def test_title_after_blank_is_kept_in_smiles_only():
    mol = Kestrane("CCO ethanol")
    assert mol.smiles == "CCO ethanol"
    assert symbols(mol) == "C C O"


def test_table_folder_is_created(tmp_path, monkeypatch):
    root = tmp_path / "appdata"
    monkeypatch.setenv("FERRIX_APPDATA_DIR", str(root))
    Kestrane("CC")
    assert (root / "nalvex" / "parser").is_dir()


def test_missing_table_folder_is_made_and_used(tmp_path, monkeypatch):
    folder = tmp_path / "fresh"
    asked = []

    def appdatadir(*args, **kwargs):
        asked.append((args, kwargs))
        return str(folder)  # not created: the constructor makes it

    monkeypatch.setattr(kestrane, "appdatadir", appdatadir)
    mol = Kestrane("C1CC1")
    assert asked == [(("parser",), {"APPNAME": "nalvex", "docreate": True})]
    assert folder.is_dir() and (folder / "smiparsetab.pyl").exists()
    assert len(mol) == 3


def test_defaults_are_fixed_at_import(monkeypatch):
    monkeypatch.setattr(kestrane, "isoalgodefault", QC.ISOALGO_0)
    monkeypatch.setattr(kestrane, "setH", 1)
    mol = Kestrane("F/C=C/F")
    assert mol.isoalgo == QC.ISOALGO_PAIR
    assert all(t.symbol != "H" for t in mol)
    # pairwise values: the inner atoms get values too
    assert [t.iso for t in mol] == [1, 1, 1, 1]


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (("C", "", QC.ISOALGO_0, 0, 5), {}),
    (("C",), {"colour": 1}),
])
def test_bad_calls_raise_type_error(args, kwargs):
    with pytest.raises(TypeError):
        Kestrane(*args, **kwargs)


@pytest.mark.parametrize("smiles, rest, pos", [("C%%C", "%%C", 1), ("C[C@@X]", "X]", 5)])
def test_lexer_error_reaches_caller(smiles, rest, pos):
    with pytest.raises(SyntaxError) as info:
        Kestrane(smiles)
    assert str(info.value) == "Lexer error: %s; %s; %d; 1" % (smiles, rest, pos)


@pytest.mark.parametrize("smiles", ["C1CC", "CC[C", "C(C"])
def test_grammar_error_passes_unchanged(smiles):
    with pytest.raises(SyntaxError) as info:
        Kestrane(smiles)
    assert not str(info.value).startswith("Lexer error")


def test_key_error_while_parsing_is_printed(monkeypatch, capsys):
    class Parser:
        def parse(self, text, lexer):
            lexer.Kestrane.append(kestrane.SmiToken(None, 0, "C"))
            raise KeyError("ring 7")

    class FakeYacc:
        @staticmethod
        def yacc(**kwargs):
            return Parser()

    monkeypatch.setattr(kestrane, "yacc", FakeYacc)
    mol = Kestrane("CC")
    assert capsys.readouterr().out == "'ring 7'\n"
    assert not hasattr(mol, "par")
    assert len(mol) == 1 and mol._ringmodel == 0 and mol.invalid is True


def test_every_esol_molecule_builds():
    path = DATA / "esol_subset500.csv"
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == 500
    for row in rows:
        mol = Kestrane(row["smiles"])
        assert len(mol) > 0
        assert [t.numero for t in mol] == list(range(len(mol)))
        assert mol.mass() > 0
        rings = mol.cycles(ordered=True, asBond=True)
        assert len(rings) == len(mol.cycles())


# ---------------------------------------------------------------- module

def test_module_globals_and_names():
    assert kestrane.OKDraw is False
    assert kestrane.setH == 0 and kestrane.verbose == 0
    assert kestrane.isoalgodefault == QC.ISOALGO_PAIR
    assert "OpenSMILES" in kestrane.__doc__
    names = [n for n in vars(kestrane) if n in (
        "OKDraw", "isoalgodefault", "setH", "verbose", "SmiCycleError", "SmileParserError",
        "Kestrane")]
    assert names == ["OKDraw", "isoalgodefault", "setH", "verbose", "SmiCycleError",
                     "SmileParserError", "Kestrane"]
    for name in ("SmiError", "keyAtoms", "SmiToken", "tokenKeyValue", "findinlist", "gradekey",
                 "isokey", "chikey", "chargekey", "keyForChiral", "_12absolute", "SINGLE_BOND",
                 "AROMATIC_BOND", "DOUBLE_BOND", "keyForClosure", "np", "vindrake", "lex", "yacc",
                 "defaultdict", "appdatadir", "raw", "islice", "nx", "allchar", "delegate",
                 "Property", "QC", "smiparserspec"):
        assert hasattr(kestrane, name), name
    assert kestrane._main() is None


def test_class_body_order():
    body = [n for n in vars(Kestrane) if not n.startswith("__") or n == "__init__"]
    mine = ["__init__", "setGraph", "graph", "cycles", "closureCandidates", "kekulize",
            "remove", "normalizeNumeros", "getBrokenBonds", "postprocess", "splitIsoGroup",
            "ReduceIsoGroup", "mass", "printAll", "write", "getdiff"]
    assert body[:len(mine)] == mine
    assert [n for n in body if n in ("getChargeList", "atomgen", "clearModelBrokens",
                                     "clearbrokens", "bonds", "ringClosureMax")] == [
        "getChargeList", "atomgen", "clearModelBrokens", "clearbrokens", "bonds",
        "ringClosureMax"]


def test_smicycleerror_is_a_plain_smierror():
    assert issubclass(kestrane.SmiCycleError, SmiError)
    with pytest.raises(SmiError) as info:
        raise kestrane.SmiCycleError("loop")
    assert info.value.message == "loop"
    assert kestrane.SmiCycleError.__doc__ is None


def test_list_operations_are_forwarded():
    mol = Kestrane("CCO")
    toks = mol._Kestrane__smitokens
    first, second, last = toks
    assert len(mol) == 3 and mol[0] is first and mol[-1] is last
    assert list(reversed(mol)) == [last, second, first]
    assert str(mol) == str(toks)
    assert mol[0:2] == [first, second] and type(mol[0:2]) is list
    assert first in mol
    extra = kestrane.SmiToken(mol, -1, "N")
    assert extra not in mol
    mol.append(extra)
    assert mol[-1] is extra
    mol.insert(0, extra)
    assert mol[0] is extra
    assert mol.pop() is extra
    del mol[0]
    mol[1] = extra
    assert toks == [first, extra, last]
    with pytest.raises(IndexError):
        mol[10]
    assert bool(mol)
    mol._Kestrane__smitokens[:] = []
    assert not mol


def test_print_all_writes_to_the_writer():
    mol = Kestrane("CC", "ethane")
    out = io.StringIO()
    assert mol.printAll(writer=out) is None
    assert out.getvalue() == "ethane\nCC\n" + "".join(str(t) for t in mol)


@pytest.mark.parametrize("args, kwargs, picked, rings", [
    ((), {}, [0, 1, 2], False),
    ((2,), {}, [0, 1], False),
    ((1, None), {"cycles": True}, [1, 2], True),
    ((), {"colour": "red"}, [0, 1, 2], False),
])
def test_print_all_defaults_to_the_standard_output_of_the_moment(capsys, args, kwargs, picked,
                                                                 rings):
    mol = Kestrane("C1CC1")
    assert mol.printAll(*args, **kwargs) is None
    expected = io.StringIO()
    mol.write(expected, *args, **kwargs)
    text = capsys.readouterr().out
    assert text == expected.getvalue()
    assert text.startswith("C1CC1\n" + "".join(str(mol[i]) for i in picked))
    assert ("\nCycles :\n" in text) == rings


def test_loaded_outside_its_package_binds_the_sibling_names(monkeypatch):
    import importlib.util
    spec = importlib.util.spec_from_file_location("kestrane", kestrane.__file__)
    top = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(top)
    assert top.tokenKeyValue is kestrane.tokenKeyValue
    assert top.keyForClosure is kestrane.keyForClosure
    mol = top.Kestrane("C1CC1")
    assert len(mol) == 3 and len(list(mol.bonds())) == 3
    # the package's module still reads its own globals at call time
    monkeypatch.setattr(kestrane, "raw", lambda text: " CCO ")
    assert Kestrane("N").smiles == "CCO"


@pytest.mark.parametrize("made_meanwhile", [True, False])
def test_table_folder_made_by_another_process_meanwhile(tmp_path, monkeypatch, made_meanwhile):
    import os
    import types
    folder = tmp_path / "parser"
    folder.mkdir() if made_meanwhile else folder.write_text("not a folder")

    def mkdir(path):
        raise FileExistsError(17, "File exists", path)

    fake = types.SimpleNamespace(mkdir=mkdir, path=types.SimpleNamespace(
        exists=lambda path: False, isdir=os.path.isdir, join=os.path.join))
    monkeypatch.setattr(kestrane, "appdatadir", lambda *a, **k: str(folder))
    monkeypatch.setattr(kestrane, "os", fake)
    if made_meanwhile:
        assert len(Kestrane("CC")) == 2
    else:
        with pytest.raises(FileExistsError):
            Kestrane("CC")


def test_to_smiles_is_get_smiles():
    assert Kestrane.toSmiles is Kestrane.getSmiles
