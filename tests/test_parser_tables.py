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

from korvel.components import lex, yacc
from korvel.core import smiparserspec

import smiles_support as S

pytestmark = pytest.mark.skipif(S.vindrake is None, reason="compiled lexer rules not built")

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
    stamps = [os.stat(folder / n) for n in (LEXTAB, PARSETAB)]
    for _ in range(3):
        atoms_of("c1ccccc1", folder)
        lex.clearcache()
        yacc.clearcache()
    assert [os.stat(folder / n) for n in (LEXTAB, PARSETAB)] == stamps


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
    from korvel.components import lex, yacc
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
