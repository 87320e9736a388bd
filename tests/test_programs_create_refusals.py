"""A refused, failed or stopped model-set creation leaves every file as it
was: its checks come before its first change to disk, and the model folder
of an earlier set is emptied only once the new set is made.  Each refusal is
tried against a folder holding an earlier set of each saving format."""
import csv
import errno
import io
import os
import shutil
import sys
from pathlib import Path

import pytest

from ferrix import ferrixconst as C
from ferrix.datareader.excelsource import DataSource, dataiterator
from korvel.core import qxprograms
from programs_support import tree

DATA = Path(__file__).resolve().parent / "data"
ATOMS = ["C", "N", "O"]

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX file kinds")


def small_rows(count=3):
    """The first short molecules of C, N and O of a base of tests/data."""
    with open(str(DATA / "Base321logP+M.csv"), newline="") as f:
        rows = list(csv.reader(f, delimiter=";"))
    kept = [r[:3] for r in rows[1:] if len(r[1]) <= 24 and not set(r[1].upper()) - set("CNO()=#123456789")]
    return [rows[0][:3]] + kept[:count]


ROWS = small_rows()


def create(out, rows=None, **kw):
    kw.setdefault("writer", io.StringIO())
    kw.setdefault("hidden", 1)
    kw.setdefault("atoms", ATOMS)
    kw.setdefault("modulename", "Data")
    rows = ROWS if rows is None else rows
    if not isinstance(rows, DataSource):  # the library's reader is handed in as it is
        rows = [list(r) for r in rows]
    return qxprograms.createmodeltrainingbase(rows, outputdir=str(out), fanprogress=False, **kw)


@pytest.fixture(scope="module")
def earlier_sets(tmp_path_factory):
    """A folder holding a set made by a creation, one per saving format."""
    made = {}
    for fmt in (C.SF_CCODEMULTI, C.SF_XML, C.SF_NML):
        out = tmp_path_factory.mktemp("fmt%d" % fmt) / "out"
        create(out, savingformat=fmt)
        made[fmt] = out
    return made


def test_the_reproduction_keeps_the_earlier_xml_set(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    create("out", savingformat=C.SF_XML)
    os.mkdir("td")
    Path("td", "m2.c").write_text("my own C file\n")
    before = tree(tmp_path)
    with pytest.raises(qxprograms.QXProgramError, match="m2.c is a file, not the source of model 2 a creation wrote"):
        create("out", savingformat=C.SF_CCODEMULTI, tempdir="td")
    assert tree(tmp_path) == before
    assert sorted(os.listdir("out/data")) == [".korvel-model-folder", "data.csv", "m1.xml", "m2.xml", "m3.xml"]


# Each refusal: (what it sets up in the test's folder, the creation's
# arguments, the error expected and words of its text).

def _users_source(tmp, out):
    (tmp / "td").mkdir()
    (tmp / "td" / "m2.c").write_text("my own C file\n")
    return dict(savingformat=C.SF_CCODEMULTI, tempdir=str(tmp / "td")), qxprograms.QXProgramError, "not the source"


def _missing_source_folder(tmp, out):
    return dict(savingformat=C.SF_CCODEMULTI, tempdir=str(tmp / "none")), FileNotFoundError, "source folder"


def _unknown_atoms(tmp, out):
    return dict(atoms=["C", "Xq"]), qxprograms.QXProgramError, "You must integrate the atoms"


def _short_row(tmp, out):
    return dict(rows=ROWS + [["m9", "CC"]]), qxprograms.QXProgramError, "a name, a SMILES and a target"


def _row_with_a_cell_more(tmp, out):
    # Its last cell lies past the titles: it was trained on as the target.
    return (dict(rows=ROWS + [["m9", "CC", "1", "99"]]), qxprograms.QXProgramError,
            "line 5 of the base, model m9: the row has 4 cells and the title row 3, so its last cell '99' is not the "
            "target under the last title %r" % ROWS[0][-1])


def _row_missing_its_target(tmp, out):
    # Its last cell is the column before the target's: it was trained on.
    rows = [ROWS[0] + ["t"]] + [r + ["1"] for r in ROWS[1:]] + [["m9", "CC", "2"]]
    return (dict(rows=rows), qxprograms.QXProgramError,
            "line 5 of the base, model m9: the row has 3 cells and the title row 4, so its last cell '2' is not the "
            "target under the last title 't'")


def _file_row_with_a_cell_more(tmp, out):
    (tmp / "long.csv").write_text("\n".join(";".join(r) for r in ROWS) + "\n\nm9;CC;3;99\n")
    return (dict(rows=dataiterator(str(tmp / "long.csv")), savingformat=C.SF_XML), qxprograms.QXProgramError,
            "line 6 of the base, model m9: the row has 4 cells and the title row 3")


def _name_that_took_rows_in(tmp, out):
    # its quote took the next row into the name, up to the quote of "m"x"
    lines = [";".join(r) for r in ROWS]
    lines[1], lines[3] = '"' + lines[1], 'm"' + lines[3]
    (tmp / "quoted.csv").write_text("\n".join(lines) + "\n")
    return (dict(rows=dataiterator(str(tmp / "quoted.csv")), savingformat=C.SF_XML), qxprograms.QXProgramError,
            "line 2 of the base: the name holds 2 line ends")


def _ragged_line_under_a_column_format(tmp, out):
    # a cell more in the line: the column chosen for the target reads "3"
    lines = [";".join(r[:2] + ["note"] + r[2:]) for r in ROWS] + ["m9;CC;see 2;3;1.5"]
    (tmp / "ragged.csv").write_text("\n".join(lines) + "\n")
    return (dict(rows=dataiterator(str(tmp / "ragged.csv"), datafmt=[1, 2, 4]), savingformat=C.SF_CCODEMULTI),
            qxprograms.QXProgramError, "line 5 of the base, model m9: the line has 5 cells and the title line 4")


def _target_not_finite(tmp, out):
    return (dict(rows=ROWS + [["m9", "CC", "nan"]], savingformat=C.SF_CCODEMULTI), qxprograms.QXProgramError,
            "not a finite number")


def _no_rows(tmp, out):
    return dict(rows=[]), AssertionError, ""


def _cell_not_a_number(tmp, out):
    return dict(rows=ROWS + [["m9", "CC", "high"]]), Exception, ""


def _empty_base(tmp, out):
    return dict(rows=ROWS[:1]), qxprograms.QXProgramError, "holds no molecule"


def _bad_hidden(tmp, out):
    return dict(hidden=-3), ValueError, "hidden must be"


def _unknown_format(tmp, out):
    return dict(savingformat=7), ValueError, "not a saving format"


def _labels_in_c(tmp, out):
    return dict(stickerlist=["tag"], savingformat=C.SF_CCODEMULTI), qxprograms.QXProgramError, "no extra labels"


def _bad_keeptemp(tmp, out):
    return dict(keeptemp="../x"), ValueError, "keeptemp must be"


def _users_library(tmp, out):
    (out / "data.so").unlink() if (out / "data.so").exists() else None
    (out / "data.so").write_text("mine\n")
    return dict(savingformat=C.SF_CCODEMULTI), qxprograms.QXProgramError, "not a model-set library"


def _config_as_a_path(tmp, out):
    return dict(config=str(tmp / "m.cfg")), TypeError, "config must be a configuration object"


def _no_name(tmp, out):
    # The model folder would be the output folder.
    return dict(modulename=""), AssertionError, "empty module name"


def _users_lock_file(tmp, out):
    (out / "data.lock").write_text("my notes\n")
    return {}, qxprograms.QXProgramError, "not a lock a creation left"


def _set_held(tmp, out):
    holder = qxprograms.SetLock(str(out), "Data")
    _set_held.holders.append(holder)
    return {}, qxprograms.QXProgramError, "is being written by another creation or training"


_set_held.holders = []


def _metadata_the_loader_refuses(tmp, out):
    return dict(originbase="base\x00old", savingformat=C.SF_CCODEMULTI, maxworkers=0), Exception, "NUL"


def _unit_file_in_missing_folder(tmp, out):
    return dict(unitfilename=str(tmp / "none" / "unit.xml")), FileNotFoundError, ""


def _molecule_that_fails_c(tmp, out):
    return dict(rows=ROWS + [["m9", "C(C", "1"]], savingformat=C.SF_CCODEMULTI), Exception, ""


def _molecule_that_fails_xml(tmp, out):
    return dict(rows=ROWS + [["m9", "C(C", "1"]], savingformat=C.SF_XML), Exception, ""


def _no_compiler(tmp, out):
    return dict(savingformat=C.SF_CCODEMULTI, compiler=str(tmp / "no-such-cc")), Exception, ""


def _data_file_in_a_folder(tmp, out):
    return dict(csvfile="sub/d.csv", savingformat=C.SF_XML), ValueError, "csvfile must be the name of a file"


def _no_data_file_name(tmp, out):
    return dict(csvfile="", savingformat=C.SF_NML), ValueError, "csvfile must be the name of a file"


def _models_in_a_folder(tmp, out):
    return dict(modeltemplate="x/m%d", savingformat=C.SF_XML), ValueError, "'x/m%d' gives 'x/m1' for model 1"


def _sources_in_a_folder(tmp, out):
    # They failed at the first source, once the molecules were built.
    return dict(modeltemplate="x/m%d", savingformat=C.SF_CCODEMULTI), ValueError, "'x/m%d' gives 'x/m1' for model 1"


# A name longer than its folder takes failed as the entry was made, after
# the folders were made (and left) and the molecules built.

def _set_name_too_long(tmp, out):
    return dict(modulename="C" * 300), OSError, "nothing was made: shorten modulename"


def _lock_name_too_long(tmp, out):
    # the model folder's name fits, the lock's does not
    return dict(modulename="C" * 252), OSError, "a name of 257 bytes, where its folder takes at most 255"


def _library_name_too_long(tmp, out):
    return (dict(moduletype="x" * 260, savingformat=C.SF_CCODEMULTI), OSError,
            "nothing was made: shorten modulename or moduletype")


def _model_names_too_long(tmp, out):
    return dict(modeltemplate="m" * 254 + "%d", savingformat=C.SF_NML), OSError, "shorten modeltemplate"


def _source_names_too_long(tmp, out):
    return dict(modeltemplate="m" * 254 + "%d", savingformat=C.SF_CCODEMULTI), OSError, "shorten modeltemplate"


def _data_file_name_too_long(tmp, out):
    return dict(csvfile="d" * 256, savingformat=C.SF_XML), OSError, "shorten csvfile"


def _unit_file_name_too_long(tmp, out):
    return dict(unitfilename=str(out / "data" / ("u" * 256))), OSError, "shorten unitfilename"


def _sources_in_the_model_folder_that_fail(tmp, out):
    # The sources of the new set go into the new model folder, which a
    # failing molecule drops.
    return (dict(rows=ROWS + [["m9", "C(C", "1"]], savingformat=C.SF_CCODEMULTI, tempdir=str(out / "data"),
                 maxworkers=0), Exception, "")


def _sources_inside_the_model_folder(tmp, out):
    (out / "data" / ".src").mkdir()
    return (dict(savingformat=C.SF_CCODEMULTI, tempdir=str(out / "data" / ".src")), qxprograms.QXProgramError,
            "is inside its model folder")


# The base read by the library's reader from a file the creation would
# write, or from one among what it takes away, by one name or another: the
# set would take the place of what it is made from.

def _base_file(path):
    """The rows of ROWS written at `path`, their title row beginning as a
    creation's data file begins, read by the library's reader."""
    lines = [";".join(["Model"] + ROWS[0][1:])] + [";".join(r) for r in ROWS[1:]]
    Path(path).write_bytes(("\r\n".join(lines) + "\r\n").encode())
    return dataiterator(str(path))


def _base_as_the_unit_file_c(tmp, out):
    rows = _base_file(tmp / "base.csv")
    (tmp / "unit.xml").symlink_to(tmp / "base.csv")
    return (dict(rows=rows, unitfilename=str(tmp / "unit.xml")), ValueError,
            "unitfilename %r is the base file %r itself: the unit file would take the place of the base; nothing "
            "was made" % (str(tmp / "unit.xml"), str(tmp / "base.csv")))


def _base_as_the_unit_file_xml(tmp, out):
    rows = _base_file(tmp / "base.csv")
    return (dict(rows=rows, unitfilename=os.path.relpath(str(tmp / "base.csv")), savingformat=C.SF_XML), ValueError,
            "is the base file %r itself: the unit file would take" % str(tmp / "base.csv"))


def _base_as_the_data_file(tmp, out):
    # A creation's data file as the base: its title row begins "Model"
    base = out / "data" / ".." / "data" / "data.csv"
    rows = _base_file(base)
    return (dict(rows=rows, savingformat=C.SF_XML), ValueError,
            "the data file (csvfile) %r is the base file %r itself: the new set's data file would take the place "
            "of the base; nothing was made" % (os.path.join(str(out), "data", "data.csv"), str(base)))


def _base_in_the_model_folder(tmp, out):
    # The earlier folder, with the creation's data file, goes with the
    # earlier set; a hard link of it is the same file.
    _base_file(out / "data" / "data.csv")
    os.link(str(out / "data" / "data.csv"), str(tmp / "mine.csv"))
    return (dict(rows=dataiterator(str(tmp / "mine.csv")), savingformat=C.SF_CCODEMULTI), ValueError,
            "the model folder %r holds the base file %r (as data.csv, which a creation made)"
            % (os.path.join(str(out), "data"), str(tmp / "mine.csv")))


def _base_in_a_dead_build_folder_of_the_model_folder(tmp, out):
    # The build folder of a compilation killed midway when the model folder
    # was its source folder: taken away with the earlier set.
    from child_support import killed_scratch_folder
    build = Path(killed_scratch_folder(tmp, out / "data", "ferrix-build-"))
    (build / "in").mkdir()
    rows = _base_file(build / "in" / "base.csv")
    return (dict(rows=rows, savingformat=C.SF_XML), ValueError,
            "holds the base file %r (as %s, which a creation made)" % (str(build / "in" / "base.csv"), build.name))


def _base_in_a_dead_build_folder_of_the_source_folder(tmp, out):
    # Removed by the compilation into the caller's source folder.
    from child_support import killed_scratch_folder
    (tmp / "td").mkdir()
    build = Path(killed_scratch_folder(tmp, tmp / "td", "ferrix-build-"))
    rows = _base_file(build / "base.csv")
    return (dict(rows=rows, savingformat=C.SF_CCODEMULTI, tempdir=str(tmp / "td")), ValueError,
            "the source folder %r holds the base file %r in %s, the build folder of a compilation killed midway"
            % (str(tmp / "td"), str(build / "base.csv"), build.name))


def _base_as_the_model_folder(tmp, out):
    shutil.rmtree(str(out / "data"))
    rows = _base_file(out / "data")
    return (dict(rows=rows, savingformat=C.SF_NML), ValueError, "the model folder %r is the base file %r itself: the "
            "new set's folder would take the place of the base" % (os.path.join(str(out), "data"), str(out / "data")))


def _base_as_the_lock_file(tmp, out):
    rows = _base_file(out / "data.lock")
    return (dict(rows=rows), ValueError, "the lock file %r is the base file %r itself: the set's lock would take "
            "the place of the base" % (os.path.join(str(out), "data.lock"), str(out / "data.lock")))


def _base_as_the_library(tmp, out):
    if (out / "data.so").exists():
        (out / "data.so").unlink()
    rows = _base_file(out / "data.so")
    return (dict(rows=rows, savingformat=C.SF_CCODEMULTI), ValueError,
            "the library %r is the base file %r itself: the compiled set would take the place of the base"
            % (os.path.join(str(out), "data.so"), str(out / "data.so")))


def _base_as_a_source(tmp, out):
    (tmp / "td").mkdir()
    _base_file(tmp / "td" / "m2.c")
    (tmp / "alias").symlink_to(tmp / "td")
    return (dict(rows=dataiterator(str(tmp / "alias" / "m2.c")), savingformat=C.SF_CCODEMULTI, tempdir=str(tmp / "td")),
            ValueError, "the source %r of model 2 is the base file %r itself"
            % (os.path.join(str(tmp / "td"), "m2.c"), str(tmp / "alias" / "m2.c")))


def _base_as_a_model_written_in_place(tmp, out):
    # No folder made anew: the models are written into the folder there.
    rows = _base_file(out / "data" / "m2.xml")
    return (dict(rows=rows, savingformat=C.SF_XML, docreatefolder=False), ValueError,
            "the file %r of model 2 is the base file %r itself"
            % (os.path.join(str(out), "data", "m2.xml"), str(out / "data" / "m2.xml")))


def _users_models_where_the_set_is_written_in_place(tmp, out):
    # No folder made anew: the models were written over the caller's files.
    (out / "data").mkdir(exist_ok=True)
    for name in ("m2.xml", "m3.xml"):
        if (out / "data" / name).exists():
            (out / "data" / name).unlink()
    (out / "data" / "m2.xml").write_text("mine\n")
    (tmp / "notes.xml").write_text("mine too\n")
    (out / "data" / "m3.xml").symlink_to(tmp / "notes.xml")
    return (dict(savingformat=C.SF_XML, docreatefolder=False), qxprograms.QXProgramError,
            "its model folder %s holds what no creation made (m2.xml, m3.xml)" % (out / "data"))


def _users_data_file_where_the_set_is_written_in_place(tmp, out):
    (out / "data").mkdir(exist_ok=True)
    (out / "data" / "data.csv").unlink() if (out / "data" / "data.csv").exists() else None
    (out / "data" / "data.csv").write_text("mine\n")
    return (dict(savingformat=C.SF_NML, docreatefolder=False), qxprograms.QXProgramError,
            "its model folder %s holds what no creation made (data.csv)" % (out / "data"))


def _file_where_the_set_is_written_in_place(tmp, out):
    shutil.rmtree(str(out / "data"))
    (out / "data").write_text("mine\n")
    return (dict(savingformat=C.SF_XML, docreatefolder=False), qxprograms.QXProgramError,
            "its model folder %s is a file, not a folder" % (out / "data"))


def _stopped(tmp, out):
    return dict(progress=lambda count: False, savingformat=C.SF_XML), None, ""


def _stopped_c(tmp, out):
    return dict(progress=lambda count: False, savingformat=C.SF_CCODEMULTI, maxworkers=0), None, ""


REFUSALS = [_users_source, _missing_source_folder, _unknown_atoms, _short_row, _row_with_a_cell_more,
            _row_missing_its_target, _file_row_with_a_cell_more, _name_that_took_rows_in,
            _ragged_line_under_a_column_format, _target_not_finite, _empty_base,
            _no_rows, _cell_not_a_number,
            _bad_hidden, _unknown_format, _labels_in_c, _bad_keeptemp, _users_library, _config_as_a_path, _no_name,
            _users_lock_file, _set_held, _metadata_the_loader_refuses, _unit_file_in_missing_folder, _molecule_that_fails_c, _molecule_that_fails_xml, _no_compiler, _stopped,
            _stopped_c, _data_file_in_a_folder, _no_data_file_name, _models_in_a_folder, _sources_in_a_folder,
            _set_name_too_long, _lock_name_too_long, _library_name_too_long, _model_names_too_long,
            _source_names_too_long, _data_file_name_too_long, _unit_file_name_too_long,
            _sources_in_the_model_folder_that_fail, _sources_inside_the_model_folder, _base_as_the_unit_file_c,
            _base_as_the_unit_file_xml, _base_as_the_data_file, _base_in_the_model_folder,
            _base_in_a_dead_build_folder_of_the_model_folder, _base_in_a_dead_build_folder_of_the_source_folder,
            _base_as_the_library, _base_as_a_source, _base_as_a_model_written_in_place, _base_as_the_lock_file,
            _base_as_the_model_folder, _users_models_where_the_set_is_written_in_place,
            _users_data_file_where_the_set_is_written_in_place, _file_where_the_set_is_written_in_place]


@pytest.mark.parametrize("earlier", [C.SF_CCODEMULTI, C.SF_XML, C.SF_NML], ids=["C", "XML", "NML"])
@pytest.mark.parametrize("refusal", REFUSALS, ids=lambda f: f.__name__.strip("_"))
def test_a_refused_creation_leaves_the_earlier_set_as_it_was(tmp_path, earlier_sets, earlier, refusal, systemp):
    out = tmp_path / "out"
    shutil.copytree(str(earlier_sets[earlier]), str(out), symlinks=True)
    kw, error, words = refusal(tmp_path, out)
    before = tree(tmp_path)
    if error is None:
        assert create(out, **kw) == ("", None)
    else:
        with pytest.raises(error) as e:
            create(out, **kw)
        assert words in str(e.value)
    while _set_held.holders:
        _set_held.holders.pop().release()
        del before["out/data.lock"]  # the holder's, gone with it
    assert tree(tmp_path) == before


@pytest.mark.parametrize("kw, words", [
    (dict(originbase="base\x00old"), "the set's originbase 'base\\x00old' holds a NUL character"),
    (dict(outputname="lo\x00gS"), "the output name 'lo\\x00gS' holds a NUL character"),
])
def test_texts_the_library_could_not_keep_are_refused_before_any_molecule_is_built(tmp_path, kw, words):
    built = []
    with pytest.raises(ValueError) as e:
        create(tmp_path / "out", savingformat=C.SF_CCODEMULTI, maxworkers=0, progress=built.append, **kw)
    assert words in str(e.value)
    assert built == [] and os.listdir(str(tmp_path)) == []


@pytest.mark.parametrize("outputdir", ["out", "deep/er/out"])
@pytest.mark.parametrize("fmt", [C.SF_CCODEMULTI, C.SF_XML], ids=["C", "XML"])
@pytest.mark.parametrize("kw", [dict(modulename="C" * 300), dict(modulename="C" * 252),
                                dict(rows=ROWS + [["m9", "C(C", "1"]], maxworkers=0)],
                         ids=["set name too long", "lock name too long", "a molecule that fails"])
def test_a_refused_or_failed_creation_leaves_no_folder_it_made(tmp_path, monkeypatch, outputdir, fmt, kw):
    """The output folder and those above it that the call made stayed
    behind a name too long for its folder."""
    monkeypatch.chdir(tmp_path)
    with pytest.raises(Exception) as e:
        create(outputdir, savingformat=fmt, **kw)
    if "modulename" in kw:
        assert e.value.errno == errno.ENAMETOOLONG and "nothing was made: shorten modulename" in str(e.value)
    assert os.listdir(str(tmp_path)) == []


@pytest.mark.parametrize("fmt", [C.SF_CCODEMULTI, C.SF_NML], ids=["C", "NML"])
@pytest.mark.parametrize("where", ["out/unit.xml", "out/data/unit.xml"], ids=["output folder", "model folder"])
def test_the_unit_file_may_go_into_the_folders_the_run_makes(tmp_path, monkeypatch, fmt, where):
    """Checked before anything is made, written once the set is."""
    monkeypatch.chdir(tmp_path)
    create("out", savingformat=fmt, unitfilename=where, maxworkers=0)
    assert Path(where).read_bytes().startswith(b'<?xml version="1.0" encoding="UTF-8"?>\n<network ')


def test_a_base_in_the_numbered_source_folder_is_refused(tmp_path, monkeypatch):
    """The numbered source folder (keeptemp) is emptied before the sources
    are written: a base read from it went with it."""
    monkeypatch.setenv("FERRIX_APPDATA_DIR", str(tmp_path / "appdata"))
    sources = Path(qxprograms.getSourceSaveDir(7))
    rows = _base_file(sources / "base.csv")
    before = tree(tmp_path)
    with pytest.raises(ValueError) as e:
        create(tmp_path / "out", rows=rows, keeptemp=7)
    assert str(e.value) == ("the source folder %r (keeptemp 7) holds the base file %r: a creation empties it "
                            "first; nothing was made: read the base from a copy elsewhere, or keep the sources in "
                            "another folder" % (str(sources), str(sources / "base.csv")))
    assert tree(tmp_path) == before


@pytest.mark.parametrize("fmt", [C.SF_CCODEMULTI, C.SF_XML], ids=["C", "XML"])
def test_a_base_the_creation_neither_writes_nor_takes_away_is_read(tmp_path, earlier_sets, fmt):
    """A base kept in the model folder under a name no creation takes (one
    beginning with "."), or beside it: the set is made from it, and it stays
    as it was."""
    out = tmp_path / "out"
    shutil.copytree(str(earlier_sets[fmt]), str(out), symlinks=True)
    for base in (out / "data" / ".base.csv", out / "base.csv"):
        rows = _base_file(base)
        content = base.read_bytes()
        made = create(out, rows=rows, savingformat=fmt, maxworkers=0)
        assert made[0] == str(out / ("data.so" if fmt == C.SF_CCODEMULTI else "data"))
        assert base.read_bytes() == content
