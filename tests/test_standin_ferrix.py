"""Small services of the modelling library: constants, records, folders, names."""
import io
import os
import pickle
import re

import pytest

import ferrix.ferrixconst as C
from ferrix.Property import Property, delegate
from ferrix.ferrixrecords import LayerData
from ferrix.util import toolbox
from ferrix.util.toolbox import cleanDir, dupescape, make_dir, maxWorkers, raw
from ferrix.util.utils import CCharOnlys, appdatadir, removemodule, safemakedirs


# --- constants --------------------------------------------------------------

def test_added_styles_are_distinct_bits():
    styles = [C.LS_TELQUEL, C.LS_FIXE, C.PS_KEEP_LINKS, C.PS_END]
    assert all(s and s & (s - 1) == 0 for s in styles)
    assert len(set(styles)) == len(styles)
    assert C.PS_KEEP_LINKS + C.PS_END == C.PS_KEEP_LINKS | C.PS_END


def test_saving_formats():
    assert C.SF_CCODEMULTI == 0          # the default format builds a library
    formats = [C.SF_CCODEMULTI, C.SF_CPYTHON, C.SF_XML, C.SF_NML]
    assert len(set(formats)) == len(formats)
    assert set(C.C_FORMATS) == {C.SF_CCODEMULTI, C.SF_CPYTHON}
    for fmt in formats:
        assert C.extfmt[fmt].startswith(".")


def test_callback_codes_and_tables():
    codes = [C.CBK_ERROR, C.CBK_TRAIN_PROGRESS, C.CBK_TRAIN_END, C.CBK_INIT_PARAM,
             C.CBK_START_CYCLE, C.CBK_END_CYCLE, C.CBK_RESAMPLING,
             C.CBK_LOAD_PROGRESS, C.CBK_LOAD_END]
    assert len(set(codes)) == len(codes)
    assert C.EN_COURS != -1
    for code in (C.EN_COURS, C.KOHONEN_END, C.END_EPOCHS, C.END_CONVERGED,
                 C.END_STOPPED, C.END_ERROR):
        assert isinstance(C.END_TRAINING_DICT[code], str)
    for crit in (C.TCR_CORREL_MAX_ADDR, C.TCR_HIDDEN):
        assert crit != 0 and crit in C.CRITERION_NAME
    assert len({C.TCR_PRESS, C.TCR_STDDEV, C.TCR_CORREL_MAX_ADDR, C.TCR_HIDDEN}) == 4


def test_info_keys_and_parallel_settings():
    keys = [C.INPUT_COUNT, C.OUTPUT_COUNT, C.LAYER_COUNT, C.MODEL_COUNT, C.EPOCHS,
            C.RESAMPLING_EPOCHS, C.RESAMPLING, C.RESAMPLING_TYPE, C.CRITERION,
            C.BEST_INDEX, C.DEBUGDLL, C.II_P_LAYER_LENGTH, C.II_P_SYN_CHILDREN,
            C.II_P_SYN_PARENTS]
    assert len(set(keys)) == len(keys)
    assert isinstance(C.MAX_JOB, int) and C.MAX_JOB > 0
    assert C.MA_INIT_PARAMS != C.MA_LOAD_BEST_TRAIN
    assert len({C.VE_OUTPUTS, C.VE_COMPUTED_OUTPUTS, C.VE_TRAINING_DATA_LONG, C.VE_JACOBIAN}) == 4
    assert len({C.RP_COST, C.RP_INI_DEV, C.RP_LOW_PASS}) == 3
    assert len({C.TR_S_INIT_PARAM, C.TR_S_RE_SAMPLING, C.TR_S_LEVERAGE, C.TR_S_STD}) == 4


@pytest.mark.parametrize("name", [
    "LS_FIXE", "LS_TELQUEL", "PS_KEEP_LINKS", "PS_END", "CM_PARAMETERS", "INPUT_COUNT",
    "OUTPUT_COUNT", "LAYER_COUNT", "MODEL_COUNT", "II_P_LAYER_LENGTH", "II_P_SYN_CHILDREN",
    "II_P_SYN_PARENTS", "MA_INIT_PARAMS", "MA_LOAD_BEST_TRAIN", "DEBUGDLL", "EPOCHS",
    "RESAMPLING_EPOCHS", "RESAMPLING", "RESAMPLING_TYPE", "CRITERION", "BEST_INDEX",
    "VERB_ALL_TRAIN", "RP_COST", "RP_INI_DEV", "RP_LOW_PASS", "VE_OUTPUTS",
    "VE_COMPUTED_OUTPUTS", "VE_TRAINING_DATA_LONG", "VE_JACOBIAN", "SF_XML", "SF_CPYTHON",
    "SF_CCODEMULTI", "MAX_JOB", "EN_COURS",
])
def test_integer_constants_exist(name):
    assert isinstance(getattr(C, name), int)


# --- records ------------------------------------------------------------------

def test_layerdata_record():
    rec = LayerData(name="H0", index=1, length=3, activfunc="")
    assert (rec.name, rec.index, rec.length, rec.activfunc) == ("H0", 1, 3, "")
    back = pickle.loads(pickle.dumps(rec))
    assert back == rec and back is not rec
    assert LayerData(name="H1", index=2, length=3, activfunc="TANH") != rec
    assert "H0" in repr(rec)


# --- Property and delegate ----------------------------------------------------

def test_property_pair_reads_one_getter_and_writes_through_the_s_name():
    class Engine(object):
        def __init__(self):
            self._baselen = 0

        @Property
        def baselen(self):
            return self._baselen

        @baselen.setter
        def sbaselen(self, value):
            self._baselen = value

    e = Engine()
    e.sbaselen = 12
    assert e.baselen == 12 and e.sbaselen == 12
    with pytest.raises(AttributeError):
        e.baselen = 3


OPS = ["__smitokens", "__delitem__", "__getitem__", "__setitem__", "__iter__",
       "__reversed__", "__len__", "__str__", "pop", "append", "insert"]


def _molecule_class():
    # Built at run time, as a compiled module makes its classes.
    def __init__(self, items):
        self._Mol__smitokens = list(items)

    def extra(self):
        return "kept"

    return delegate(OPS)(type("Mol", (object,), {"__init__": __init__, "extra": extra}))


def test_delegate_on_a_class_built_at_run_time():
    Mol = _molecule_class()
    m = Mol([1, 2, 3])
    target = m._Mol__smitokens
    assert len(m) == 3 and m[0] == 1 and m[-1] == 3
    assert list(m) == [1, 2, 3] and list(reversed(m)) == [3, 2, 1]
    assert str(m) == str(target)
    m[1] = 20
    m.append(4)
    m.insert(0, 0)
    assert m.pop() == 4
    del m[0]
    assert target == [1, 20, 3]
    assert m.extra() == "kept"
    with pytest.raises(IndexError):
        m[10]
    with pytest.raises(IndexError):
        Mol([]).pop()


def test_delegate_needs_a_target_name():
    with pytest.raises(ValueError):
        delegate([])


# --- folders and names ------------------------------------------------------------

def test_appdatadir_is_stable_and_created(tmp_path, monkeypatch):
    monkeypatch.setenv("FERRIX_APPDATA_DIR", str(tmp_path))
    first = appdatadir("parser", APPNAME="nalvex", docreate=True)
    assert os.path.isdir(first)
    assert appdatadir("parser", APPNAME="nalvex", docreate=True) == first
    assert first == os.path.join(str(tmp_path), "nalvex", "parser")
    assert appdatadir("", "nalvex") == os.path.join(str(tmp_path), "nalvex")


def test_appdatadir_follows_the_environment_and_removed_folders(tmp_path, monkeypatch):
    for root in ("one", "two", "one"):
        monkeypatch.setenv("FERRIX_APPDATA_DIR", str(tmp_path / root))
        path = appdatadir("parser", APPNAME="nalvex", docreate=True)
        assert path == os.path.join(str(tmp_path / root), "nalvex", "parser") and os.path.isdir(path)
        os.rmdir(path)  # asked again, made again


def test_safemakedirs_and_make_dir(tmp_path):
    target = tmp_path / "a" / "b"
    assert safemakedirs(str(target)) == str(target)
    assert safemakedirs(str(target)) == str(target)          # exists already: fine
    out = io.StringIO()
    made = make_dir(str(tmp_path / "c" / "d"), 1, out)
    assert os.path.isdir(made) and "c" in out.getvalue()
    out2 = io.StringIO()
    make_dir(made, 1, out2)
    assert out2.getvalue() == ""


@pytest.mark.parametrize("text,extended,expected", [
    ("MyBase", True, "MyBase"),
    ("My Base-1", False, "MyBase1"),
    ("My Base-1", True, "My_Base_1"),
    ("../../etc/passwd", True, "______etc_passwd"),
    ("a/../b", False, "ab"),
    ("Données é", True, "Donnees_e"),
    ("", True, ""),
    (42, False, "42"),
])
def test_CCharOnlys(text, extended, expected):
    out = CCharOnlys(text, extended=extended)
    assert out == expected
    assert "/" not in out and "." not in out and os.sep not in out


@pytest.mark.parametrize("value,expected", [
    ("CC(=O)O", "CC(=O)O"),
    ("  C/C=C\\C ", "  C/C=C\\C "),
    (b"CCO", "CCO"),
    (12, "12"),
])
def test_raw(value, expected):
    assert raw(value) == expected


@pytest.mark.parametrize("text,expected", [
    ("CCO", "CCO"),
    ("F/C=C\\F", "F/C=C\\\\F"),
    ('a"b', 'a\\"b'),
])
def test_dupescape(text, expected):
    assert dupescape(text) == expected


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "work"
    (root / "sub").mkdir(parents=True)
    (root / "f.c").write_text("x")
    (root / "sub" / "g.c").write_text("y")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_text("keep")
    os.symlink(str(outside), str(root / "link"))
    return root, outside


def test_cleanDir_empties_only_inside(tree):
    root, outside = tree
    out = io.StringIO()
    assert cleanDir(str(root), doprint=True, stoponerror=False, writer=out) == []
    assert os.listdir(str(root)) == []
    assert (outside / "keep.txt").read_text() == "keep"     # link removed, not followed
    assert str(root) in out.getvalue()


def test_cleanDir_remove_takes_the_path_itself(tree):
    root, outside = tree
    cleanDir(str(root), remove=True, writer=io.StringIO())
    assert not os.path.exists(str(root))
    assert (outside / "keep.txt").exists()
    cleanDir(str(root), remove=True)                          # absent: nothing to do


def test_cleanDir_refuses_a_file(tmp_path):
    f = tmp_path / "f.txt"
    f.write_text("x")
    with pytest.raises(NotADirectoryError):
        cleanDir(str(f))
    assert f.exists()
    out = io.StringIO()
    failures = cleanDir(str(f), doprint=True, stoponerror=False, writer=out)
    assert [(p, type(e)) for p, e in failures] == [(str(f), NotADirectoryError)]
    assert f.exists() and str(f) in out.getvalue()


def _set_library(path):
    """A model-set library as the container publishes it (any shared
    object of this machine, sealed with its record)."""
    from ferrix import _ferrixtrain
    _ferrixtrain.publishLibrary(_ferrixtrain.__file__, str(path))


def test_removemodule_acts_only_in_the_folder(tmp_path):
    folder = tmp_path / "w" / "logP"
    folder.mkdir(parents=True)
    for name in ("abc.so", "abc.cpython-311-x86_64-linux-gnu.so", "abc.pyd", "abcd.so", "abc.c"):
        _set_library(folder / name)
    _set_library(tmp_path / "w" / "abc.so")
    removed = removemodule("abc.pyd", str(folder))
    assert sorted(os.path.basename(p) for p in removed) == \
        ["abc.cpython-311-x86_64-linux-gnu.so", "abc.pyd", "abc.so"]
    assert sorted(os.listdir(str(folder))) == ["abc.c", "abcd.so"]
    assert (tmp_path / "w" / "abc.so").exists()
    assert removemodule("abc.pyd", str(tmp_path / "missing")) == []


@pytest.mark.parametrize("make, kind", [
    (lambda p: p.write_text("precious notes"), "a file"),
    (lambda p: p.write_bytes(b"\x7fELF" + b"\0" * 60), "a file"),
    (lambda p: p.symlink_to(p.parent / "elsewhere.so"), "a symbolic link"),
])
def test_removemodule_leaves_what_no_container_made(tmp_path, make, kind):
    # The model key of a project names the files to remove: a file of the
    # user's at one of those names was deleted along with the library.
    folder = tmp_path / "logP"
    folder.mkdir()
    _set_library(folder / "abc.so")
    _set_library(folder / "elsewhere.so")
    make(folder / "abc.cpython-311-x86_64-linux-gnu.so")
    before = {p.name: p.read_bytes() for p in folder.iterdir()}
    with pytest.raises(ValueError, match=re.escape("abc.cpython-311-x86_64-linux-gnu.so is %s, not a model-set "
                                                   "library; nothing was removed" % kind)):
        removemodule("abc.pyd", str(folder))
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == before


def test_removemodule_of_a_bare_extension_removes_nothing(tmp_path):
    # A model key "lib" gives the module name ".pyd": no module, no error.
    for name in (".pyd", ".pyd.so", ".so", "x.so"):
        (tmp_path / name).write_text("x")
    assert removemodule(".pyd", str(tmp_path)) == []
    assert len(os.listdir(str(tmp_path))) == 4


@pytest.mark.parametrize("name", ["../abc.pyd", "sub/abc.pyd", "..", ""])
def test_removemodule_refuses_names_with_folders(tmp_path, name):
    with pytest.raises(ValueError):
        removemodule(name, str(tmp_path))


@pytest.mark.parametrize("requested,cpus,expected", [
    (-2, 8, 6), (-2, 2, 0), (-1, 4, 3), (0, 8, 0), (3, 8, 3), (16, 4, 4),
])
def test_maxWorkers(monkeypatch, requested, cpus, expected):
    monkeypatch.setattr(toolbox, "_cpu_count", lambda: cpus)
    assert maxWorkers(requested) == expected


def test_maxWorkers_without_parallel(monkeypatch):
    monkeypatch.setattr(C, "USE_PARALLEL", False)
    assert maxWorkers(4) == 0
