"""The commonest first mistakes with a base or a configuration: each is
refused with an error that names what the user wrote, before anything is
made, never a silent success or a puzzle."""
import io
import os
import subprocess
import sys
from pathlib import Path

import pytest

from ferrix.datareader.excelsource import dataiterator
from korvel.core import QXmodel, qxprograms
from surdel.configparsertoolbox import defaultedConfigParser

ROOT = Path(__file__).resolve().parents[1]


def files_under(folder):
    return sorted(str(p.relative_to(folder)) for p in Path(folder).rglob("*") if p.is_file())


def create(tmp_path, rows):
    (tmp_path / "src").mkdir(exist_ok=True)
    return qxprograms.createmodeltrainingbase(
        rows, "base", str(tmp_path / "out"), modulename="base", writer=io.StringIO(), fanprogress=False,
        tempdir=str(tmp_path / "src"), atoms=["C", "O", "N"], maxgrade=4)


# ---- a base without molecules --------------------------------------------------------------------

@pytest.mark.parametrize("text, why", [
    ("", "it has no row"),
    ("Name;SMILES;logS\n", "it has only its first row, which is taken as the title row"),
    ("Name;SMILES;logS\n\n;;\n", "it has only its first row, which is taken as the title row"),
])
def test_a_base_without_molecules_is_refused_before_any_file_is_made(tmp_path, text, why):
    path = tmp_path / "base.csv"
    path.write_text(text)
    with pytest.raises(qxprograms.QXProgramError) as e:
        create(tmp_path, dataiterator(str(path), "csv", "", 0, ";", titles=True))
    assert str(e.value) == "the base holds no molecule: " + why
    assert files_under(tmp_path) == ["base.csv"]


# ---- rows that are not what the reader expects ----------------------------------------------------

@pytest.mark.parametrize("sep", [",", "\t"])
def test_a_base_with_another_delimiter_names_both(tmp_path, sep, capsys):
    path = tmp_path / "base.csv"
    path.write_text(sep.join(["Name", "SMILES", "logS"]) + "\n" +
                    "".join(sep.join(["m%d" % i, "C" * i + "O", "%d.5" % i]) + "\n" for i in range(1, 4)))
    line = sep.join(["m1", "CO", "1.5"])
    said = "the line %r is read with the delimiter ';' but looks separated by %r" % (line, sep)
    res = qxprograms.analysebase(filename=str(path), titlesfirst=True)
    # every row is refused as unread, none parsed as an empty SMILES
    assert len(res[16]) == 3 and res[12] == [] and res[9] == []
    # the row counted as the analysis counts molecules, and the file's line
    assert res[16][0] == "Unreadable row 0 (line 2 of the file): 1 cell where a name and a SMILES are needed; " + said
    assert "Unexpected end" not in capsys.readouterr().err
    with pytest.raises(qxprograms.QXProgramError) as e:
        create(tmp_path, dataiterator(str(path), "csv", "", 0, ";", titles=True))
    assert str(e.value) == "line 2 of the base has 1 cells: a name, a SMILES and a target are needed; " + said
    assert files_under(tmp_path) == ["base.csv"]


def test_a_row_of_a_file_is_named_by_the_line_an_editor_shows(tmp_path):
    """Empty lines count, as in an editor: they used to shift every number."""
    path = tmp_path / "base.csv"
    path.write_text("Name;SMILES;logS\n\nm1;CCO;1.5\n\n\nm2;CCC\nm3,CCN,2\n")
    res = qxprograms.analysebase(filename=str(path), titlesfirst=True)
    assert res[16][0].startswith("Unreadable row 2 (line 7 of the file): 1 cell where")
    with pytest.raises(qxprograms.QXProgramError) as e:
        create(tmp_path, dataiterator(str(path), "csv", "", 0, ";", titles=True))
    assert str(e.value) == "line 6 of the base has 2 cells: a name, a SMILES and a target are needed"
    assert files_under(tmp_path) == ["base.csv"]


def test_lines_of_white_space_alone_are_empty_lines_to_analysis_and_creation(tmp_path):
    path = tmp_path / "base.csv"
    path.write_text("Name;SMILES;logS\n   \nm1;CCO;1.5\n\t\nm2;CCC\n")
    res = qxprograms.analysebase(filename=str(path), titlesfirst=True)
    assert res[8] == 2 and res[16] == []
    # the row at fault is the short one, on its own line
    with pytest.raises(qxprograms.QXProgramError) as e:
        create(tmp_path, dataiterator(str(path), "csv", "", 0, ";", titles=True))
    assert str(e.value) == "line 5 of the base has 2 cells: a name, a SMILES and a target are needed"


def test_rows_handed_in_name_the_delimiter_they_look_split_by(tmp_path):
    res = qxprograms.analysebase([["Name,SMILES,logS"], ["m1,CCO,1.5"]], titlesfirst=True)
    assert res[16] == ["Unreadable row 0: IndexError: list index out of range; "
                       "the line 'm1,CCO,1.5' looks separated by ','"]


def test_a_short_row_counts_the_cells_the_user_wrote(tmp_path):
    # The sample run reads the columns 1, 2 and 4 (name, SMILES, mass).
    path = tmp_path / "base.csv"
    path.write_text("Name;SMILES;M\nm1;CCO;46.07\n")
    with pytest.raises(qxprograms.QXProgramError) as e:
        create(tmp_path, dataiterator(str(path), "csv", "", 0, ";", [1, 2, 4], titles=True))
    assert str(e.value) == ("line 2 of the base has 3 cells: a name, a SMILES and a target are needed; "
                            "the columns 1, 2, 4 are read, and the line has no column 4")


# ---- files that do not exist, values that are not numbers --------------------------------------------

def test_a_missing_base_file_is_named(tmp_path):
    missing = str(tmp_path / "mybase.csv")
    with pytest.raises(FileNotFoundError) as e:
        qxprograms.analysebase(filename=missing)
    assert e.value.filename == missing and missing in str(e.value)
    # still the error this source check has always raised
    assert isinstance(e.value, AssertionError)


def test_a_missing_configuration_file_is_named(tmp_path):
    missing = str(tmp_path / "model.cfg")
    with pytest.raises(FileNotFoundError) as e:
        defaultedConfigParser(missing)
    assert e.value.filename == missing
    # the empty name is still an empty configuration
    assert defaultedConfigParser("").sections() == []


@pytest.mark.parametrize("section, option, value, read, kind", [
    ("model", "hidden", "two", lambda c: QXmodel.AdjustFromConfig(c), "an integer"),
    ("model", "hidden", "2.5", lambda c: c.getint("model", "hidden"), "an integer"),
    ("model", "rate", "fast", lambda c: c.getfloat("model", "rate"), "a number"),
    ("model", "classif", "maybe", lambda c: c.getboolean("model", "classif"), "a truth value"),
    ("model", "hidden", "two", lambda c: c.getintdefault("model", "hidden", 0), "an integer"),
    ("model", "ratio", "half", lambda c: c.getfloatdefault("model", "ratio", 0.0), "a number"),
])
def test_a_value_that_is_no_number_names_option_section_and_file(tmp_path, section, option, value, read, kind):
    path = tmp_path / "model.cfg"
    path.write_text("[general]\natoms = C,O\n[%s]\n%s = %s\n" % (section, option, value))
    with pytest.raises(ValueError) as e:
        read(defaultedConfigParser(str(path)))
    assert str(e.value) == "option %r of section [%s] of the configuration file %s is not %s: %r" % (
        option, section, path, kind, value)
    # a value that is one still reads
    path.write_text("[model]\nhidden = 3\n")
    assert defaultedConfigParser(str(path)).getint("model", "hidden") == 3


# ---- the sample run on a base the user edited ------------------------------------------------------

def sample_run(folder):
    """`python -m korvel qxprograms` on the sample base in `folder`."""
    import korvel
    env = dict(os.environ, KORVEL_TEST_FILES=str(folder), FERRIX_APPDATA_DIR=str(folder / "appdata"),
               MPLBACKEND="Agg")
    pkg_root = str(Path(korvel.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [pkg_root, env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-m", "korvel", "qxprograms"], cwd=str(folder), env=env,
                          capture_output=True, text=True, check=False)


def told_in_one_line(run, said):
    """A refusal ends the run with its own line alone: it came under a
    traceback."""
    assert run.returncode == 1, run.stderr
    last = run.stderr.splitlines()[-1]
    assert last.startswith("python -m korvel qxprograms: ") and said in last, run.stderr
    assert "Traceback" not in run.stderr


@pytest.mark.parametrize("text, said", [
    ("Name;SMILES;logS;M\n", "the base holds no molecule"),
    ("Name;SMILES;M\nm1;CCO;46.07\n", "line 2 of the base has 3 cells"),
    ("Name,SMILES,logS,M\nm1,CCO,-0.5,46.07\n", "looks separated by ','"),
])
def test_the_sample_run_refuses_a_base_it_cannot_train(tmp_path, text, said):
    (tmp_path / "Base321logP+M.csv").write_text(text)
    run = sample_run(tmp_path)
    told_in_one_line(run, said)
    assert "done" not in run.stdout.split() and "nan" not in run.stdout
    result = tmp_path / "Base321logP+M"
    assert not (result / "plot.png").exists() and not list(result.glob("*.so"))


def test_a_sample_run_while_another_writes_its_set_is_one_line(tmp_path):
    """Two sample runs at once in one data folder: the second ended in a
    traceback over the lock's refusal."""
    lines = (ROOT / "tests" / "data" / "Base321logP+M.csv").read_text().splitlines(True)
    (tmp_path / "Base321logP+M.csv").write_text("".join(lines[:11]))
    result = tmp_path / "Base321logP+M"
    result.mkdir()
    # the set's lock, as the first run holds it while it creates the set
    with qxprograms.SetLock(str(result), "Base321logP+M"):
        run = sample_run(tmp_path)
    told_in_one_line(run, "is being written by another creation or training (process %d)" % os.getpid())
    assert not (result / "plot.png").exists()


# ---- a refused creation leaves no folder of its own ----------------------------------------------

BAD_ROWS = [["Name", "SMILES", "logS"], ["ethanol", "CCO", "-0.77"], ["hello", "hello world", "1.0"],
            ["propanol", "CCCO", "-0.5"]]


@pytest.mark.parametrize("parallel", [0, 1])
@pytest.mark.parametrize("rows", [BAD_ROWS, BAD_ROWS[:2] + [["propanol", "CCCO", "high"]], BAD_ROWS[:2] + [["x", "CO"]]],
                         ids=["unreadable SMILES", "target no number", "row of two cells"])
def test_a_refused_creation_removes_the_folders_it_made_and_only_those(tmp_path, monkeypatch, rows, parallel):
    """As the README's road runs it: it used to leave the output folder and
    an empty model folder behind."""
    monkeypatch.setattr(qxprograms, "USE_PARALLEL_MODEL", parallel)

    def run(outputdir):
        with pytest.raises(Exception):
            qxprograms.createmodeltrainingbase([list(r) for r in rows], "mybase", str(outputdir), modulename="mybase",
                                               hidden=1, writer=io.StringIO(), fanprogress=False,
                                               atoms=["C", "O"], maxgrade=4)

    # made by the run, parents included: all gone
    run(tmp_path / "a" / "b" / "out")
    assert os.listdir(str(tmp_path)) == []
    # a folder that was there stays, with what it held
    (tmp_path / "kept").mkdir()
    (tmp_path / "kept" / "notes.txt").write_text("mine")
    run(tmp_path / "kept")
    assert files_under(tmp_path) == ["kept/notes.txt"] and os.listdir(str(tmp_path / "kept")) == ["notes.txt"]
    (tmp_path / "kept" / "mybase").mkdir()
    run(tmp_path / "kept")
    assert sorted(os.listdir(str(tmp_path / "kept"))) == ["mybase", "notes.txt"]
