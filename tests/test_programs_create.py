"""Model-set creation around the building: the source and model folders,
the set-up of a call, reading the base, and the end phase that stores the
run on the container and saves it.  The container and the unit model are
recording fakes here; real builds are in test_programs_create_build.py."""
import io
import os
import sys

import pytest

from korvel.core import qxprograms
from ferrix import ferrixconst as C


def appdata_temp():
    return os.path.join(qxprograms.appdatadir("", "nalvex"), "temp")


# ---- source and model folders ------------------------------------------------

@pytest.mark.parametrize("keeptemp", [0, None, False, "", 1, 1.0, True])
def test_fresh_source_folders(keeptemp):
    a = qxprograms.getSourceSaveDir(keeptemp)
    b = qxprograms.getSourceSaveDir(keeptemp=keeptemp)
    assert a != b
    for p in (a, b):
        assert os.path.isdir(p) and os.path.basename(p).startswith("$PyExt")
        os.rmdir(p)


@pytest.mark.parametrize("keeptemp, name", [(2, "2"), ("1", "1"), (-1, "-1"), ("007", "007")])
def test_numbered_source_folders_are_kept(keeptemp, name):
    path = qxprograms.getSourceSaveDir(keeptemp)
    assert path == os.path.join(appdata_temp(), name)
    with open(os.path.join(path, "kept"), "w") as f:
        f.write("x")
    assert qxprograms.getSourceSaveDir(keeptemp) == path
    assert os.path.exists(os.path.join(path, "kept"))


@pytest.mark.parametrize("keeptemp", ["..", "../..", "/tmp", "a/b", "2x", " 2", 2.5, b"2", [2]])
def test_source_folder_outside_the_temp_folder_is_refused(tmp_path, keeptemp):
    before = sorted(os.listdir(os.path.dirname(appdata_temp()))) if os.path.isdir(appdata_temp()) else None
    with pytest.raises(ValueError):
        qxprograms.getSourceSaveDir(keeptemp)
    if before is not None:
        assert sorted(os.listdir(os.path.dirname(appdata_temp()))) == before


@pytest.mark.parametrize("outputdir, create, expected", [
    ("OUT", True, ("mybase", os.path.join("OUT", "mybase"))),
    ("OUT", False, ("mybase", os.path.join("OUT", "mybase"))),
    ("", False, ("mybase", "mybase")),
])
def test_prepare_model_folder(tmp_path, outputdir, create, expected):
    out = str(tmp_path / outputdir) if outputdir else ""
    got = qxprograms.prepareCreatemodeltrainingbase("MyBase", out, 7, io.StringIO(), 0, create)
    folder = os.path.join(out, "mybase") if out else "mybase"
    assert got == (expected[0], folder)
    assert os.path.isdir(folder) == create


def test_prepare_and_stub_assertions():
    with pytest.raises(AssertionError):
        qxprograms.prepareCreatemodeltrainingbase()
    with pytest.raises(AssertionError):
        qxprograms.createmodelset(None)
    assert qxprograms.createmodelset([1], "x", "y") is None


@pytest.mark.parametrize("flags", [[], ["-O"]])
def test_empty_module_name_is_refused_when_optimised_too(tmp_path, flags):
    # An empty name would make the model folder the output folder itself.
    import subprocess
    import textwrap
    from pathlib import Path
    import korvel
    env = dict(os.environ)
    pkg_root = str(Path(korvel.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [pkg_root, env.get("PYTHONPATH")]))
    code = textwrap.dedent("""
        import sys
        from korvel.core import qxprograms as q
        try:
            q.prepareCreatemodeltrainingbase("", sys.argv[1])
        except AssertionError as e:
            print("refused", e)
    """)
    run = subprocess.run([sys.executable, *flags, "-c", code, str(tmp_path)], env=env,
                         capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "refused empty module name"


# ---- a call with recording fakes ---------------------------------------------

class FakeContainer(object):
    made = []

    def __init__(self, owner, model, modulename, verbose=0):
        self.__dict__.update(log=[], models=[], modulename=modulename, targetfile=None)
        FakeContainer.made.append(self)

    def appendModel(self, m):
        self.models.append(m)

    def insertModel(self, index, m, forceplace=False):
        while len(self.models) <= index:
            self.models.append(None)
        self.models[index] = m

    def saveModel(self, *args, **kw):
        self.log.append(("saveModel", args, kw))
        self.targetfile = "x.so"

    def __del__(self):
        self.__dict__.setdefault("log", []).append(("del",))


class Proxy(object):
    def __init__(self, name, smiles, doubt=False):
        self.name, self.smiles, self.doubt = name, smiles, doubt


def fake_worker(item):
    index, ll, smiles, name, value = item[:5]
    return index, Proxy("m%d" % (index + 1), smiles, doubt=smiles.startswith("D")), value, name, smiles


@pytest.fixture
def fakes(monkeypatch):
    FakeContainer.made = []
    monkeypatch.setattr(qxprograms.fm, "Multimodel", FakeContainer)
    monkeypatch.setattr(qxprograms, "Config2UnitModel", lambda **kw: (b"unit", ["i1"], ["w1", "w2"]))
    monkeypatch.setattr(qxprograms, "smiles2CCode", fake_worker)
    monkeypatch.setattr(qxprograms, "USE_PARALLEL_MODEL", 0)
    return FakeContainer.made


def base(*rows):
    return [["Name", "SMILES", "logS"]] + [list(r) for r in rows]


def create(tmp_path, rows, **kw):
    kw.setdefault("outputdir", str(tmp_path / "out"))
    kw.setdefault("modulename", "My Base")
    kw.setdefault("writer", io.StringIO())
    kw.setdefault("fanprogress", False)
    if "tempdir" not in kw:
        # the caller's source folder, which must exist
        (tmp_path / "src").mkdir(exist_ok=True)
        kw["tempdir"] = str(tmp_path / "src")
    return qxprograms.createmodeltrainingbase(rows, **kw)


def test_reading_and_end_phase(tmp_path, fakes):
    # a cell per title: the last one is the target
    rows = [["Name", "SMILES", "note", "logS"], ["  m1 ", " CCO", "7", "1.5"], ["m2", "DCC", "y", "2"],
            ["m3", "CCC", "x", "3"]]
    called = []
    mf, douteux = create(tmp_path, rows, callback=called.append, originbase="orig", hidden=3, donorm=True)
    (c,) = fakes
    assert mf == os.path.join(str(tmp_path / "out"), "x.so")
    assert douteux == [(1, "m2", "DCC")]
    assert called == [1]
    assert c.modulename == "my_base"
    assert [m.name for m in c.models] == ["m1", "m2", "m3"]
    assert c.targets == [1.5, 2.0, 3.0] and c.hidden == 3 and c.originbase == "orig"
    assert c.inputParameters == ["i1"] and c.originalWeightNames == ["w1", "w2"]
    assert c.doubtlist == [1] and c.donorm is True and c._modelType == 2
    assert c.mark.startswith("Model created with Korvel ")
    # the rows were converted in place, name and SMILES kept unstripped
    assert rows[1] == ["  m1 ", " CCO", 7.0, 1.5] and rows[3][2:] == ["x", 3.0]
    name, args, kw = c.log[0]
    assert args == (os.path.join(str(tmp_path / "out"), "my_base.dll"),)
    assert list(kw) == ["savingformat", "modeltemplate", "package", "progress", "keeptemp", "callback",
                        "compiler", "moduletype", "tempdir", "writer", "forcelib"]
    assert kw["package"] == "" and kw["tempdir"] == str(tmp_path / "src") and kw["keeptemp"] == 0
    assert c.log[-1] == ("del",)


@pytest.mark.parametrize("stickerlist", [["logS"], ["a", "b"]])
@pytest.mark.parametrize("savingformat", [C.SF_CCODEMULTI, C.SF_CPYTHON])
def test_extra_labels_are_refused_on_the_c_road(tmp_path, fakes, stickerlist, savingformat):
    with pytest.raises(qxprograms.QXProgramError) as e:
        create(tmp_path, base(("m1", "CCO", "1")), stickerlist=stickerlist, savingformat=savingformat)
    assert e.value.message == "the C saving formats take no extra labels: %s" % (stickerlist,)
    assert fakes == [] and os.listdir(str(tmp_path / "src")) == [] and not (tmp_path / "out").exists()


@pytest.mark.parametrize("rows, text", [
    (base(("m1", "CCO", "1"), ("m2", "CCC")), "line 3 of the base has 2 cells"),
    (base(("m1",)), "line 2 of the base has 1 cells"),
    (base(()), "line 2 of the base has 0 cells"),
])
def test_short_rows_are_refused(tmp_path, fakes, rows, text):
    with pytest.raises(qxprograms.QXProgramError) as e:
        create(tmp_path, rows)
    assert text in str(e.value)
    assert fakes == []


@pytest.mark.parametrize("target", ["abc", "", "  ", "nan", "inf", "-inf", "1e999", None, [1]])
def test_targets_that_are_no_finite_number_are_refused_while_reading(tmp_path, fakes, monkeypatch, target):
    made = []
    monkeypatch.setattr(qxprograms, "Config2UnitModel", lambda **kw: made.append(kw))
    with pytest.raises(qxprograms.QXProgramError) as e:
        create(tmp_path, base(("m1", "CCO", "1"), ("  m2 ", "CCC", target), ("m3", "CCN", "2")))
    assert "line 3 of the base, model m2: the target %r is not a finite number" % (target,) in str(e.value)
    assert fakes == [] and made == []  # no container, no unit model, no source


def test_a_short_row_of_a_column_format_reader_is_refused_as_short(tmp_path, fakes):
    from ferrix.datareader.excelsource import dataiterator
    path = tmp_path / "base.csv"
    path.write_text("Name;SMILES;logS\nm1;CCO;1\nm2;CCC\nm3;CCN;2\n")
    for fmt in ([1, 2, 3], [0, 1, 2]):
        with pytest.raises(qxprograms.QXProgramError) as e:
            create(tmp_path, dataiterator(str(path), "csv", "", 0, ";", fmt))
        assert "line 3 of the base has 2 cells" in str(e.value)
    assert fakes == []


def test_parse_error_report_on_the_first_row(tmp_path, fakes, monkeypatch, capsys):
    def floatex(x):
        raise qxprograms.SmileParserError("bad value")
    monkeypatch.setattr(qxprograms, "floatex", floatex)
    with pytest.raises(qxprograms.SmileParserError):
        create(tmp_path, base(("m1", "CCO", "1")))
    err = capsys.readouterr().err
    assert err.endswith("\nhappen in line 1. modelname = m1, smiles = CCO\n")


def test_missing_atoms_touch_nothing(tmp_path, fakes):
    # the model folder of an earlier creation, which a creation empties
    create(tmp_path, base(("m1", "CCO", "1")))
    out = tmp_path / "out" / "my_base"
    (out / "keep.txt").write_text("x")
    with pytest.raises(qxprograms.QXProgramError) as e:
        create(tmp_path, base(("m1", "CCO", "1")), atoms=["C", "Xq"])
    assert "You must integrate the atoms" in str(e.value) and "Xq" in str(e.value)
    assert sorted(os.listdir(str(out))) == [".korvel-model-folder", "keep.txt"] and len(fakes) == 1


def test_model_folder_is_emptied_but_dot_files(tmp_path, fakes):
    create(tmp_path, base(("m1", "CCO", "1")))
    out = tmp_path / "out" / "my_base"
    # what an earlier creation of the XML format wrote there
    (out / "m1.xml").write_text('<?xml version="1.0" encoding="UTF-8"?>\n<network name="m1"/>\n')
    (out / "data.csv").write_text("Model;SMILES\n")
    (out / ".hidden").write_text("x")
    create(tmp_path, base(("m1", "CCO", "1")))
    assert sorted(os.listdir(str(out))) == [".hidden", ".korvel-model-folder"]


class Display(object):
    log = []

    def __init__(self, total, desc="", nobar=False, outfile=None):
        Display.log.append(("made", total, desc))
        self.answers = 0

    def __call__(self, count):
        Display.log.append(("count", count))
        return True

    def __del__(self):
        Display.log.append(("released",))


@pytest.mark.parametrize("fan", [False, True])
def test_own_display_is_released_after_saving(tmp_path, fakes, monkeypatch, fan):
    Display.log = []
    monkeypatch.setattr(qxprograms, "Progress_tqdm", Display)

    def save(self, *args, **kw):
        Display.log.append(("saving", kw["progress"].__class__.__name__))
    monkeypatch.setattr(FakeContainer, "saveModel", save)
    create(tmp_path, base(("m1", "CCO", "1"), ("m2", "CCC", "2")), progress=(2, "Models", False, None),
           fanprogress=fan)
    assert Display.log[:4] == [("made", 2, "Models"), ("count", 1), ("count", 2), ("saving", "Display")]
    assert Display.log[4] == ("released",)


def test_stopped_creation_saves_nothing(tmp_path, fakes, monkeypatch):
    Display.log = []
    monkeypatch.setattr(Display, "__call__", lambda self, count: (False, count))
    monkeypatch.setattr(qxprograms, "Progress_tqdm", Display)
    called = []
    got = create(tmp_path, base(("m1", "CCO", "1"), ("m2", "CCC", "2")), progress=(2, "M", False, None),
                 callback=called.append)
    assert got == ("", None) and called == [1]
    (c,) = fakes
    assert c.targets == [1.0, None] and c.log == []
    assert ("released",) in Display.log
