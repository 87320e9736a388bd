"""Lexer and parser tables shared by every molecule construction: written
safely, read back instead of rebuilt, checked against the rules in force,
private to the user, and usable by several processes at once."""
import io
import os
import pickle
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import ply.yacc

from korvel.components import _tables, lex, yacc
from korvel.core import smiparserspec

import smiles_support as S

LEXTAB = "vindraketab.py"
PARSETAB = "smiparsetab.pyl"


@pytest.fixture(autouse=True)
def fresh_memory():
    # each test starts as a new process would: nothing kept in memory
    lex.clearcache()
    yacc.clearcache()
    yield
    lex.clearcache()
    yacc.clearcache()


def atoms_of(smiles, folder):
    return [t.richsymbol for t in S.parse(smiles, str(folder))]


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_grammar_builds_without_conflicts_or_warnings(tmp_path):
    log = io.StringIO()
    parser = ply.yacc.yacc(module=smiparserspec, debug=True, write_tables=False,
                           outputdir=str(tmp_path), errorlog=ply.yacc.PlyLogger(log))
    # only the note of the table generation, no warning or error
    assert log.getvalue() == "Generating LALR tables\n"
    assert "conflict" not in (tmp_path / "parser.out").read_text()
    assert parser.productions


def test_tables_are_written_once_into_a_private_folder(tmp_path):
    folder = tmp_path / "parser"
    assert atoms_of("CCO", folder) == ["C", "C", "O"]
    assert mode(folder) == 0o700
    assert mode(folder / LEXTAB) == 0o600 and mode(folder / PARSETAB) == 0o600
    # no table module lands in the package, none is left half-written
    assert sorted(os.listdir(folder)) == [PARSETAB, LEXTAB]
    def stamps():
        # inode, size and modification time: reading may touch the access time
        return [(s.st_ino, s.st_size, s.st_mtime_ns)
                for s in (os.stat(folder / n) for n in (LEXTAB, PARSETAB))]
    before = stamps()
    for _ in range(3):
        atoms_of("c1ccccc1", folder)
        lex.clearcache()
        yacc.clearcache()
    assert stamps() == before


def test_an_open_folder_is_made_private(tmp_path):
    folder = tmp_path / "parser"
    folder.mkdir(mode=0o755)
    os.chmod(folder, 0o755)
    atoms_of("C", folder)
    assert mode(folder) == 0o700


def test_tables_on_disk_are_read_instead_of_rebuilt(tmp_path, monkeypatch):
    folder = tmp_path / "parser"
    atoms_of("CCO", folder)
    lex.clearcache()
    yacc.clearcache()

    def no_generation(*args, **kwargs):
        raise AssertionError("tables generated again")

    monkeypatch.setattr(lex, "_plylex", no_generation)
    monkeypatch.setattr(yacc, "_plyyacc", no_generation)
    assert atoms_of("OC(=O)C", folder) == ["O", "C", "O", "C"]
    # and kept in memory afterwards: the files are not even needed again
    for name in (LEXTAB, PARSETAB):
        (folder / name).unlink()
    monkeypatch.undo()
    assert atoms_of("N", folder) == ["N"]


@pytest.mark.parametrize("name", [LEXTAB, PARSETAB])
@pytest.mark.parametrize("damage", ["cut", "empty", "garbage"])
def test_a_damaged_table_is_made_again(tmp_path, name, damage):
    folder = tmp_path / "parser"
    atoms_of("CCO", folder)
    path = folder / name
    data = path.read_bytes()
    path.write_bytes({"cut": data[: len(data) // 2], "empty": b"",
                      "garbage": b"\x80\x04not a table at all("}[damage])
    lex.clearcache()
    yacc.clearcache()
    assert atoms_of("C1CC1", folder) == ["C", "C", "C"]
    assert path.read_bytes() == data
    assert sorted(os.listdir(folder)) == [PARSETAB, LEXTAB]


def describe(smiles, folder):
    """What the lexer and grammar made of a text: atoms with their marks and
    neighbours, or the error raised."""
    try:
        tokens = S.parse(smiles, str(folder))
    except Exception as exc:
        return type(exc).__name__
    return [(t.richsymbol, t.charge, t.totalH, t.isotope, t.chiral,
             sorted(o.numero for b in t.cbonds for o in b.atoms() if o is not t)) for t in tokens]


def _rename_rule(data):
    # the rule's name in the productions, right after its own text
    at = data.index(b"branched_atom", data.index(b"branched_atom -> ") + 1)
    return data[:at] + b"branchedOatom" + data[at + 13:]


REPORTED_DAMAGES = [
    # one byte of the grammar table: a state number one off
    ("grammar, one changed byte", PARSETAB,
     lambda d: d[:2278] + bytes([(d[2278] + 1) % 256]) + d[2279:], "C1=CCCCC2SC(=CC=C2)C=CCC1"),
    ("grammar, renamed rule", PARSETAB, _rename_rule, "CC(=O)Oc1ccccc1C(=O)O"),
    # the hydrogen count of a bracket atom swallows the charge after it
    ("lexer, one changed byte", LEXTAB, lambda d: d.replace(b"H\\\\d?", b"H\\\\d."), "[NH4+]"),
]


@pytest.mark.parametrize("name,damage,smiles", [d[1:] for d in REPORTED_DAMAGES],
                         ids=[d[0] for d in REPORTED_DAMAGES])
def test_a_table_changed_by_one_byte_or_one_name_is_made_again(tmp_path, name, damage, smiles):
    folder = tmp_path / "parser"
    expected = describe(smiles, folder)
    path = folder / name
    good = path.read_bytes()
    bad = damage(good)
    assert len(bad) == len(good) and bad != good
    path.write_bytes(bad)
    lex.clearcache()
    yacc.clearcache()
    assert describe(smiles, folder) == expected
    # made again on disk too, so later processes read the right table
    assert path.read_bytes() == good


PANEL = ["CC(=O)Oc1ccccc1C(=O)O", "C1=CCCCC2SC(=CC=C2)C=CCC1", "[NH4+]", "[13CH4]",
         "C[C@H](N)C(=O)[O-]", "Cl/C=C/Br", "c1ccc2c(c1)[nH]cc2", "N#CC%12CC%12.[Na+]", "SiC"]


@pytest.mark.parametrize("name", [LEXTAB, PARSETAB])
def test_no_table_with_a_changed_byte_is_kept(tmp_path, name):
    import random
    folder = tmp_path / "parser"
    expected = [describe(s, folder) for s in PANEL]
    path = folder / name
    good = path.read_bytes()
    rng = random.Random(150)
    # the digest line itself included
    for offset in sorted(rng.sample(range(len(good)), 40)) + [len(good) - 2, len(good) - 40]:
        bad = bytearray(good)
        bad[offset] = (bad[offset] + rng.randrange(1, 256)) % 256
        path.write_bytes(bytes(bad))
        lex.clearcache()
        yacc.clearcache()
        assert [describe(s, folder) for s in PANEL] == expected, offset
        assert path.read_bytes() == good, offset


def test_tables_that_others_could_write_are_neither_run_nor_unpickled(tmp_path):
    folder = tmp_path / "parser"
    atoms_of("C", folder)
    marker = tmp_path / "ran"
    (folder / LEXTAB).write_text("open(%r, 'w').close()\n" % str(marker))
    os.chmod(folder / LEXTAB, 0o666)

    class Payload:
        def __reduce__(self):
            return (open, (str(marker), "w"))

    with open(folder / PARSETAB, "wb") as f:
        pickle.dump(ply.yacc.__tabversion__, f)
        pickle.dump("LALR", f)
        pickle.dump(Payload(), f)
    lex.clearcache()
    yacc.clearcache()
    assert atoms_of("CO", folder) == ["C", "O"]
    assert not marker.exists()
    assert mode(folder / LEXTAB) == 0o600


def test_a_table_of_the_other_strictness_is_not_used(tmp_path):
    folder = tmp_path / "parser"
    with pytest.raises(SyntaxError):
        atoms_of("SiC", folder)
    strict_table = (folder / LEXTAB).read_bytes()
    try:
        S.vindrake.set_strict_opensmiles(0)
        assert atoms_of("SiC", folder) == ["Si", "C"]
        assert (folder / LEXTAB).read_bytes() != strict_table
        lex.clearcache()
        assert atoms_of("SiC", folder) == ["Si", "C"]
    finally:
        S.vindrake.set_strict_opensmiles(1)
    # the table on disk was made for the other setting: it is not taken
    with pytest.raises(SyntaxError):
        atoms_of("SiC", folder)
    assert (folder / LEXTAB).read_bytes() == strict_table


WORKER = textwrap.dedent("""
    import os, shutil, sys
    sys.path.insert(0, sys.argv[2])
    from korvel.components import _tables, lex, yacc
    import smiles_support as S
    folder = sys.argv[1]
    for i in range(60):
        lex.clearcache(); yacc.clearcache()
        if i % 5 == 3:
            for name in ("vindraketab.py", "smiparsetab.pyl"):
                try:
                    os.unlink(os.path.join(folder, name))
                except OSError:
                    pass
        toks = S.parse("CC(=O)Oc1ccccc1C(=O)O", folder)
        assert len(toks) == 13, toks
    print("done")
""")


def test_two_processes_share_the_table_folder(tmp_path):
    import korvel
    folder = tmp_path / "nalvex" / "parser"
    folder.parent.mkdir()
    script = tmp_path / "worker.py"
    script.write_text(WORKER)
    env = dict(os.environ)
    root = str(Path(korvel.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    here = str(Path(__file__).resolve().parent)
    runs = [subprocess.Popen([sys.executable, str(script), str(folder), here], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            for _ in range(2)]
    results = [run.communicate() + (run.returncode,) for run in runs]
    assert results == [("done\n", "", 0)] * 2
    lex.clearcache()
    yacc.clearcache()
    assert atoms_of("CO", folder) == ["C", "O"]
    assert sorted(os.listdir(folder)) == [PARSETAB, LEXTAB]


def _grammar_module(tmp_path, monkeypatch):
    """A small grammar and lexer in one module of its own."""
    import importlib.util
    source = tmp_path / "tinygrammar.py"
    source.write_text(textwrap.dedent('''
        tokens = ("A", "B")
        t_A = r"a"
        t_B = r"b"
        t_ignore = " "
        def t_error(t):
            raise SyntaxError(t.value)
        def p_s(p):
            "s : A"
            p[0] = "first"
        def p_s_b(p):
            "s : B"
            p[0] = "b"
        def p_error(p):
            raise SyntaxError(p)
    '''))
    spec = importlib.util.spec_from_file_location("tinygrammar", source)
    mod = importlib.util.module_from_spec(spec)
    monkeypatch.setitem(sys.modules, "tinygrammar", mod)
    spec.loader.exec_module(mod)
    return mod


def _build(mod, folder):
    lexer = lex.lex(module=mod, outputdir=str(folder), lextab="tinytab", optimize=1)
    parser = yacc.yacc(module=mod, debug=0, picklefile=str(folder / "tiny.pyl"))
    return lexer, parser


def _replace_action(mod):
    def p_s(p):
        "s : A"
        p[0] = "second"
    mod.p_s = p_s


def _new_rule(mod):
    def p_s_ab(p):
        "s : A B"
        p[0] = "ab"
    mod.p_s_ab = p_s_ab


def _new_expression(mod):
    mod.t_A = r"a|c"


@pytest.mark.parametrize("change, text, expected", [
    (None, "a", "first"),
    (_replace_action, "a", "second"),
    (_new_rule, "a b", "ab"),
    (_new_expression, "c", "first"),
])
def test_rules_changed_after_a_first_build_are_followed(tmp_path, monkeypatch, change, text,
                                                       expected):
    mod = _grammar_module(tmp_path, monkeypatch)
    lexer, parser = _build(mod, tmp_path)
    assert parser.parse("a", lexer=lexer) == "first"
    if change is not None:
        change(mod)
    lexer2, parser2 = _build(mod, tmp_path)
    # each call gives objects of its own
    assert lexer2 is not lexer and parser2 is not parser
    assert parser2.parse(text, lexer=lexer2) == expected


def test_tables_checked_when_loaded_are_not_looked_at_again(tmp_path, monkeypatch):
    folder = tmp_path / "parser"
    atoms_of("CCO", folder)
    good = (folder / PARSETAB).read_bytes()
    # garbled or removed on disk afterwards: this process keeps the tables it
    # checked when it read them, without looking at the files again
    (folder / PARSETAB).write_bytes(b"\x80\x04garbage")
    (folder / LEXTAB).unlink()

    def no_look(*args, **kwargs):
        raise AssertionError("table file looked at again")

    with monkeypatch.context() as m:
        for name in ("filestamp", "readsealed", "trusted", "privatefolder"):
            m.setattr(_tables, name, no_look)
        assert atoms_of("CN", folder) == ["C", "N"]
    # a process that loads them afresh finds the damage: both made again
    lex.clearcache()
    yacc.clearcache()
    assert atoms_of("CN", folder) == ["C", "N"]
    assert sorted(os.listdir(folder)) == [PARSETAB, LEXTAB]
    assert (folder / PARSETAB).read_bytes() == good


@pytest.mark.parametrize("line", [
    "_korvel_ran = open(%r, 'w')",
    "import os; os.mkdir(%r)",
    "_lexreflags = __import__('os').mkdir(%r) or 64",
])
def test_a_lexer_table_is_read_as_data_and_never_run(tmp_path, line):
    """A table file whose seal holds (a hand that could write it could seal
    it too) but which carries code is never run: it counts as absent and is
    made again."""
    folder = tmp_path / "parser"
    atoms_of("CCO", folder)
    marker = tmp_path / "ran"
    payload = _tables.unseal((folder / LEXTAB).read_bytes())
    _tables.writesealed(str(folder / LEXTAB), payload + (line % str(marker)).encode() + b"\n")
    lex.clearcache()
    yacc.clearcache()
    assert atoms_of("CN", folder) == ["C", "N"]
    assert not marker.exists()
    assert _tables.unseal((folder / LEXTAB).read_bytes()) == payload
