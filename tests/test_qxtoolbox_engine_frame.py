"""The module frame of qxtoolbox and the engine's construction: imports,
the class with its members in order and its property pairs, construction
state, connectivity completion, rereading the default configuration,
temporary folders, and calls that go through the instance."""
import collections
import configparser
import ctypes
import io
import itertools
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
import pytest

import ferrix
from ferrix import ferrixconst
import ferrix.datareader._excel as excel
import korvel.core.atoms as atoms
import korvel.core.qxutils as qxutils
from ferrix.Property import Property
from ferrix.util import toolbox, utils
from surdel import configparsertoolbox
from surdel import utils as surdel_utils

from qxtoolbox_engine_support import COMPLETION_KEYS, engine, project, qx, read_ini, write  # noqa: F401

MEMBERS = [
    "__init__", "checkconnect", "setDefaultConf", "dataiterator", "onDestroy", "baselen", "sbaselen",
    "getTempDir", "setmodelconf", "modelconf", "saveModelConf", "saveDefaultConf", "modelSelected",
    "getTargetsFromFile", "ModelCfgItems", "save", "getDefault", "getProjectConf", "_getFromConf",
    "setProjectConf", "getDefaultOptions", "getDefaultItems", "getProjectConfOptions",
    "getProjectConfItems", "_getOptionsFromConf", "_getItemsFromConf", "clearProjectConfOptions",
    "getModelDict", "getModel", "setModel", "workingDir", "sworkingDir", "dataRoot", "projectConf",
    "configFile", "sconfigFile", "readConfig", "fullProjectIniFile", "updateConfig", "connect",
    "extras", "getResults",
]
PROPERTIES = {"dataiterator", "baselen", "sbaselen", "workingDir", "sworkingDir", "dataRoot",
              "projectConf", "configFile", "sconfigFile"}

SRC = str(Path(ferrix.__file__).resolve().parents[1])


def run_child(code):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [SRC, env.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)


# --- module frame -------------------------------------------------------------

def test_class_members_in_order_and_docstring(qx):
    cls = qx.QXEngine
    own = [k for k in cls.__dict__ if k not in ("__module__", "__doc__", "__dict__", "__weakref__",
                                                 "__qualname__")]
    assert own == MEMBERS
    assert cls.__bases__ == (object,)
    assert cls.__module__ == "korvel.core.qxtoolbox"
    assert cls.__doc__ == ("class QXEngine\n"
                           "    Gestionnaire commun a toutes pages de \"Nalvex\" du moteur de \n"
                           "    configuration de Nalvex.\n"
                           "    ")
    for name in MEMBERS:
        member = cls.__dict__[name]
        if name in PROPERTIES:
            assert isinstance(member, Property)
        else:
            assert member.__qualname__ == "QXEngine." + name
    assert qx.__doc__ is None


@pytest.mark.parametrize("name, expected", [
    ("os", os), ("sys", sys), ("defaultdict", collections.defaultdict),
    ("NoSectionError", configparser.NoSectionError), ("isint", surdel_utils.isint),
    ("defaultedConfigParser", configparsertoolbox.defaultedConfigParser),
    ("getConfigHash", qxutils.getConfigHash), ("key2long", qxutils.key2long),
    ("key2short", qxutils.key2short), ("nonASCIICharsConvert", qxutils.nonASCIICharsConvert),
    ("gradekey", qxutils.gradekey), ("mkdtemp", tempfile.mkdtemp), ("isokey", qxutils.isokey),
    ("chikey", qxutils.chikey), ("cyclekey", qxutils.cyclekey), ("chargekey", qxutils.chargekey),
    ("Atomes", atoms.Atomes), ("AtomsLower", atoms.AtomsLower), ("connectivity", atoms.connectivity),
    ("Atomes1", atoms.Atomes1), ("Atomes2", atoms.Atomes2), ("Hydrogenes", atoms.Hydrogenes),
    ("C", ferrixconst), ("Property", Property), ("removemodule", utils.removemodule),
    ("CCharOnlys", utils.CCharOnlys), ("make_dir", toolbox.make_dir), ("np", np), ("ma", np.ma),
    ("shutil", shutil), ("Excel", excel.Excel), ("ExcelCsv", excel.ExcelCsv), ("ExcelXP", excel.ExcelXP),
    ("chain", itertools.chain), ("repeat", itertools.repeat), ("OrderedDict", collections.OrderedDict),
    ("ctypes", ctypes),
])
def test_imports_bind_the_outside_objects(qx, name, expected):
    assert getattr(qx, name) is expected


def test_import_is_silent_and_default_conf_starts_none():
    done = run_child("import korvel.core.qxtoolbox as q; print(q.defaultConf is None)")
    assert (done.returncode, done.stdout, done.stderr) == (0, "True\n", "")


@pytest.mark.parametrize("module, name", [
    ("korvel.core.atoms", "Atomes2"),
    ("korvel.core.atoms", "connectivity"),
    ("ferrix.datareader._excel", "ExcelXP"),
    ("korvel.core.qxutils", "nonASCIICharsConvert"),
])
def test_import_fails_when_an_unused_outside_name_is_missing(module, name):
    done = run_child("import %s as m; del m.%s\n"
                     "try:\n    import korvel.core.qxtoolbox\n"
                     "except ImportError as e:\n"
                     "    e = e.__cause__ or e\n"
                     "    print(type(e).__name__, e)\n" % (module, name))
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("ImportError cannot import name '%s' from '%s'" % (name, module))


def test_sample_block_prints_the_table_of_the_sample_string(qx, monkeypatch, capsys):
    calls = []

    def fake(configstr):
        calls.append(configstr)
        return {"Br": 5, "Si": 3}

    monkeypatch.setattr(qx, "fromConfigstr2Dict", fake, raising=False)
    qx._main()
    assert calls == ["VRTN_H_Si3_Br5_mol0_Class_5N"]
    assert capsys.readouterr().out == "('Br', ':', 5)\n('Si', ':', 3)\n"
    assert (qx.key, qx.val) == ("Si", 3)
    for name in ("dict", "key", "val"):
        monkeypatch.delattr(qx, name)


# --- construction --------------------------------------------------------------

def test_construction_state(qx, project, monkeypatch):
    root, default = project
    e = qx.QXEngine(str(root), default)
    assert (e.root, e.projectDir, e.defaultConfigFile) == (str(root), str(root), default)
    assert e.debug is False and e.defaultModified is False
    assert (e.tempDirs, e.lastQXM, e._baselen, e.curproperty, e.curalgo, e.datasource) == ([], "", 0, "", "LM", None)
    assert e._configFile == "" and e.configFile == "" and e.sconfigFile == ""
    assert e.projectConf.sections() == []
    assert e.writer is sys.stdout
    # The writer is the standard output of construction time.
    monkeypatch.setattr(sys, "stdout", io.StringIO())
    assert e.writer is not sys.stdout
    # Maps with a default: a read stores the key.
    assert (e._modeldict["x"], e._modelconfdict["k"], e._modelConfFile["k"]) == (None, None, "")
    assert "x" in e._modeldict and e._modelConfFile == {"k": ""}
    assert qx.QXEngine(str(root), default, debug="yes").debug == "yes"


def test_relative_default_file_is_made_absolute(qx, project, monkeypatch):
    root, default = project
    monkeypatch.chdir(os.path.dirname(default))
    e = qx.QXEngine(str(root), "default.cfg")
    assert e.defaultConfigFile == default
    e.setDefaultConf("default.cfg")
    assert e.defaultConfigFile == "default.cfg"


def test_construction_without_default_file_fails_in_the_completion(qx, tmp_path):
    e = qx.QXEngine.__new__(qx.QXEngine)
    previous = qx.defaultConf
    with pytest.raises(configparser.NoSectionError):
        e.__init__(str(tmp_path))
    assert (e.root, e.defaultConfigFile) == (str(tmp_path), "")
    assert not hasattr(e, "_projectConf")
    assert qx.defaultConf is previous


def test_last_engine_built_owns_the_module_global(qx, project):
    root, default = project
    first = qx.QXEngine(str(root), default)
    assert qx.defaultConf is first.defaultConf
    second = qx.QXEngine(str(root), default)
    assert qx.defaultConf is second.defaultConf and second.defaultConf is not first.defaultConf


# --- connectivity completion ----------------------------------------------------

@pytest.mark.parametrize("section, islong, expected", [
    # Empty section: every key, in the completion order, with "0".
    ("", True, [(k, "0") for k in COMPLETION_KEYS]),
    # Present keys keep their value and place; membership is by exact name.
    ("isomer1 = -1\ncycle12 = 4\nchargem4 = 7\n", True,
     [("isomer1", "-1"), ("cycle12", "4"), ("chargem4", "7")]
     + [(k, "0") for k in COMPLETION_KEYS if k not in ("isomer1", "cycle12", "chargem4")]),
    # The short form is asked for: long keys present do not count.
    ("isomer1 = 3\n", False,
     [("isomer1", "3"), ("iso1", "0"), ("chi1", "0"), ("iso2", "0"), ("chi2", "0")]
     + [("ccl%d" % n, "0") for n in range(1, 13)]
     + [(k, "0") for k in ("qp1", "qm1", "qp2", "qm2", "qp3", "qm3", "qp4", "pm4")]),
])
def test_checkconnect_adds_missing_keys(engine, section, islong, expected):
    conf = configparsertoolbox.defaultedConfigParser()
    conf.read_string("[connectivity]\n" + section)
    conf.ismodif = False
    modified = engine.defaultModified
    assert engine.checkconnect(conf, islong) is None
    assert conf.items("connectivity") == expected
    assert conf.ismodif is False and engine.defaultModified is modified


def test_checkconnect_leaves_a_complete_section_unchanged(engine):
    before = engine.defaultConf.items("connectivity")
    engine.checkconnect(conf=engine.defaultConf, islong=True)
    assert engine.defaultConf.items("connectivity") == before
    assert [k for k, _ in before][:3] == ["c", "n", "cycle3"] and dict(before)["cycle3"] == "-1"


def test_checkconnect_without_section_adds_nothing(engine):
    conf = configparsertoolbox.defaultedConfigParser()
    conf.read_string("[general]\n")
    with pytest.raises(configparser.NoSectionError):
        engine.checkconnect(conf, True)
    assert conf.sections() == ["general"]


def test_set_default_conf_reads_into_the_same_object(qx, engine, tmp_path):
    conf = engine.defaultConf
    other = write(tmp_path / "other.cfg", "[connectivity]\nc = 7\n[new]\nx = 1\n")
    engine.getDefault("display", "height", 480, True)
    assert engine.defaultModified is True
    engine.setDefaultConf(other)
    assert engine.defaultConf is conf and qx.defaultConf is conf
    assert engine.defaultConfigFile == other and engine.defaultModified is False
    assert conf.get("connectivity", "c") == "7" and conf.get("new", "x") == "1"
    # Options only memory holds stay; the completion is not run again.
    assert conf.get("display", "height") == "480" and conf.has_option("connectivity", "chargem4")
    conf.remove_option("connectivity", "chargem4")
    engine.setDefaultConf()
    assert not conf.has_option("connectivity", "chargem4")


@pytest.mark.parametrize("name, exc", [
    ("a\x00b.cfg", ValueError),            # no such path can be opened
    (5, TypeError),
    ("unparsable", configparser.Error),
])
def test_a_refused_default_file_leaves_the_engine_bound_to_its_own(engine, tmp_path, name, exc):
    if name == "unparsable":
        name = write(tmp_path / "bad.cfg", "no section header\n")
    kept = engine.defaultConfigFile
    with pytest.raises(exc):
        engine.setDefaultConf(name)
    assert engine.defaultConfigFile == kept
    engine.setDefaultConf()                 # reads its own file again
    assert engine.defaultConfigFile == kept


# --- properties ---------------------------------------------------------------

def test_property_pairs(engine):
    assert engine.projectConf is engine.projectConf is engine._projectConf
    engine.projectConf.add_section("s")
    engine.projectConf.set("s", "o", "v")
    assert engine._projectConf.get("s", "o") == "v"
    assert engine.baselen == engine.sbaselen == 0
    engine.sbaselen = 250
    assert engine.baselen == engine.sbaselen == 250 == engine._baselen
    engine.sbaselen = "many"
    assert engine.baselen == "many"
    for plain in ("baselen", "workingDir", "configFile", "projectConf", "dataRoot", "dataiterator"):
        with pytest.raises(AttributeError):
            setattr(engine, plain, 1)


def test_properties_compute_on_every_read(engine):
    class Source:
        calls = 0

        def iterData(self, flag):
            Source.calls += 1
            return iter([flag, Source.calls])

    assert engine.dataiterator is None
    engine.datasource = Source()
    first, second = engine.dataiterator, engine.dataiterator
    assert Source.calls == 2 and list(first) == [True, 1] and list(second) == [True, 2]

    class Falsy(Source):
        def __bool__(self):
            return False

    engine.datasource = Falsy()
    assert engine.dataiterator is None and Source.calls == 2


# --- temporary folders ----------------------------------------------------------

def test_temporary_folders(engine):
    with pytest.raises(IndexError):
        engine.getTempDir(0)
    with pytest.raises(TypeError):
        engine.getTempDir("0")
    first, second = engine.getTempDir(), engine.getTempDir(index=-5)
    try:
        assert first != second and engine.tempDirs == [first, second]
        for folder in (first, second):
            assert os.path.isdir(folder) and os.listdir(folder) == []
            assert os.stat(folder).st_mode & 0o777 == 0o700
        assert engine.getTempDir(0) == first and engine.getTempDir(1) == second
        assert engine.onDestroy() is None
        assert os.path.isdir(first) and engine.tempDirs == [first, second]
        assert engine.getTempDir(0) == first
    finally:
        for folder in (first, second):
            os.rmdir(folder)


# --- calls through the instance ---------------------------------------------------

@pytest.mark.parametrize("override, trigger", [
    ("checkconnect", lambda cls, root, default: cls(root, default)),
    ("_getFromConf", lambda cls, root, default: cls(root, default).getDefault("a", "b", 1)),
    ("getProjectConf", lambda cls, root, default: cls(root, default).fullProjectIniFile("m1")),
    ("_getOptionsFromConf", lambda cls, root, default: cls(root, default).getDefaultOptions("display")),
    ("setProjectConf", lambda cls, root, default: setattr(cls(root, default), "sworkingDir", "/w")),
    ("fullProjectIniFile", lambda cls, root, default: cls(root, default).modelconf("m1")),
    ("modelconf", lambda cls, root, default: cls(root, default).modelSelected("m1", "")),
    ("extras", lambda cls, root, default: cls(root, default).connect(_model_conf())),
    ("readConfig", lambda cls, root, default: setattr(cls(root, default), "sconfigFile", "x.cfg")),
    ("getProjectConfOptions", lambda cls, root, default: cls(root, default).ModelCfgItems()),
])
def test_subclass_overrides_are_honoured(qx, project, override, trigger):
    seen = []
    base = getattr(qx.QXEngine, override)

    def spy(self, *args, **kwargs):
        seen.append(override)
        return base(self, *args, **kwargs)

    sub = type("Sub", (qx.QXEngine,), {override: spy})
    root, default = project
    trigger(sub, str(root), default)
    assert seen and set(seen) == {override}


def _model_conf():
    conf = configparsertoolbox.defaultedConfigParser()
    conf.read_string("[connectivity]\nc = 1\n[occurence]\nc = 1\n[general]\nextras = a\n")
    return conf
