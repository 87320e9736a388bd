"""The project configuration file (read, switch, save with missing folders,
single edits, model file lookup), the working folder, and bulk option
maintenance with the removal of compiled model modules."""
import configparser
import os

import pytest

from qxtoolbox_engine_support import engine, project, qx, read_ini, write  # noqa: F401

PROJECT_CFG = """\
[general]
workingdir = /data/projA

[projects]
m1 = /x/y.cfg
m2 =
"""


@pytest.fixture
def projfile(tmp_path):
    return write(tmp_path / "p" / "proj.cfg", PROJECT_CFG)


def test_read_config_fills_the_same_object(engine, projfile):
    conf = engine.projectConf
    conf.add_section("old")
    assert engine.readConfig() is None and conf.sections() == ["old"]  # no name yet: nothing happens
    engine.readConfig(projfile)
    assert engine.projectConf is conf and engine.configFile == projfile
    assert read_ini(projfile) == {s: dict(conf.items(s)) for s in conf.sections()}
    # Reading again discards the edits.
    engine.setProjectConf("general", "workingdir", "/elsewhere")
    engine.readConfig()
    assert conf.get("general", "workingdir") == "/data/projA"
    assert conf.ismodif is True  # reading does not touch the flag


def test_read_config_of_a_missing_file_gives_an_empty_project(engine, tmp_path):
    engine.setProjectConf("a", "b", 1)
    name = str(tmp_path / "none" / "new.cfg")
    engine.readConfig(name)
    assert engine.configFile == name and engine.projectConf.sections() == []


def test_unparsable_project_file_changes_nothing(engine, projfile, tmp_path):
    engine.readConfig(projfile)
    engine.setProjectConf("general", "extra", "kept")
    bad = write(tmp_path / "bad.cfg", "no section header\n")
    with pytest.raises(configparser.Error):
        engine.readConfig(bad)
    with pytest.raises(configparser.Error):
        engine.sconfigFile = bad
    assert engine.configFile == projfile
    assert engine.projectConf.get("general", "extra") == "kept"
    # The next save still goes to the right file, whole.
    engine.save()
    assert read_ini(projfile)["general"] == {"workingdir": "/data/projA", "extra": "kept"}
    assert open(bad).read() == "no section header\n"


@pytest.mark.parametrize("case", ["same", "new", "missing", "empty", "folder"])
def test_switching_the_project_file(engine, projfile, tmp_path, case):
    engine.sconfigFile = projfile
    conf = engine.projectConf
    engine.setProjectConf("general", "note", "edited")
    other = write(tmp_path / "other.cfg", "[projects]\nm9 = /m9.cfg\n")
    target = {"same": projfile, "new": other, "missing": str(tmp_path / "nope.cfg"), "empty": "",
              "folder": other}[case]
    if case == "folder":
        # The stored name is a folder: nothing can be written there.
        engine._configFile = str(tmp_path)
    engine.sconfigFile = target
    on_disk = read_ini(projfile)
    assert engine.projectConf is conf
    if case == "same":
        assert conf.get("general", "note") == "edited" and "note" not in on_disk["general"]
        return
    if case == "folder":
        assert "note" not in on_disk["general"]
    else:
        assert on_disk["general"]["note"] == "edited"  # the old file is written first
    sections = {s: dict(conf.items(s)) for s in conf.sections()}
    if case in ("new", "folder"):
        assert (engine.configFile, sections) == (other, {"projects": {"m9": "/m9.cfg"}})
    elif case == "missing":
        assert (engine.configFile, sections) == (target, {})
    else:  # the empty text: project emptied, the name stays
        assert (engine.configFile, sections) == (projfile, {})


def test_first_name_discards_unsaved_options(engine, projfile):
    engine.sworkingDir = "/lost"
    engine.sconfigFile = projfile
    assert engine.workingDir == "/data/projA"


@pytest.mark.parametrize("index, writes", [(None, True), (3, True), (2, True), (6, True), (1, False), (0, False)])
def test_save_follows_bit_two(engine, tmp_path, index, writes):
    name = str(tmp_path / "a" / "b" / "proj.cfg")
    engine.sconfigFile = name
    engine.setProjectConf("general", "workingdir", "/w")
    engine.save() if index is None else engine.save(index)
    assert os.path.exists(name) is writes
    assert engine.projectConf.ismodif is True
    if writes:
        assert read_ini(name) == {"general": {"workingdir": "/w"}}


def test_save_makes_missing_folders_outermost_first(qx, engine, tmp_path, monkeypatch):
    made = []
    real = qx.make_dir

    def spy(folder, verbose=0, writer=None):
        made.append((folder, verbose, writer))
        return real(folder)

    monkeypatch.setattr(qx, "make_dir", spy)
    name = str(tmp_path / "a" / "b" / "proj.cfg")
    engine.sconfigFile = name
    engine.save()
    assert made == [(str(tmp_path / "a"), True, engine.writer), (str(tmp_path / "a" / "b"), True, engine.writer)]
    made.clear()
    engine.save()
    assert made == []


@pytest.mark.parametrize("name, folders", [
    ("proj.cfg", []),                       # a bare new name
    (os.path.join("x", "y", "proj.cfg"), ["x", os.path.join("x", "y")]),  # relative, first folder missing
])
def test_save_walk_ends_at_an_empty_folder_part(engine, tmp_path, monkeypatch, name, folders):
    monkeypatch.chdir(tmp_path)
    engine.sconfigFile = name
    engine.setProjectConf("s", "o", "v")
    engine.save()
    assert all(os.path.isdir(tmp_path / f) for f in folders)
    assert read_ini(tmp_path / name) == {"s": {"o": "v"}}


def test_save_errors(engine, tmp_path):
    # No name: the empty path cannot be opened.
    with pytest.raises(FileNotFoundError):
        engine.save()
    # A folder named as the project file.
    engine._configFile = str(tmp_path)
    with pytest.raises(IsADirectoryError):
        engine.save()


def test_set_project_conf_stores_text(engine):
    engine.setProjectConf("general", "workingdir", 5)
    assert engine.projectConf.get("general", "workingdir") == "5" and engine.projectConf.ismodif is True
    engine.setProjectConf(section="general", option="flag", value=True)
    assert engine.projectConf.get("general", "flag") == "True"


@pytest.mark.parametrize("projects, expected", [
    (None, os.path.join("{root}", "m1", "m1.cfg")),
    ({"m2": "/z.cfg"}, os.path.join("{root}", "m1", "m1.cfg")),
    ({"m1": ""}, os.path.join("{root}", "m1", "m1.cfg")),
    ({"m1": "/x/y.cfg"}, "/x/y.cfg"),
])
def test_full_project_ini_file(engine, projects, expected):
    if projects is not None:
        engine.updateConfig("projects", projects.items())
    assert engine.fullProjectIniFile("m1") == expected.format(root=engine.projectDir)
    assert engine.projectConf.has_option("projects", "m1") == bool(projects and "m1" in projects)
    with pytest.raises(TypeError):
        engine.fullProjectIniFile(3)


# --- working folder ----------------------------------------------------------------

@pytest.mark.parametrize("stored, working, root", [
    ("/data/projA", "/data/projA", "projA"),
    ("/data/projA/", "/data/projA/", ""),
    ("projA", "projA", "projA"),
    ("", "", ""),
])
def test_working_dir_and_data_root(engine, stored, working, root):
    engine.sworkingDir = stored
    assert (engine.workingDir, engine.dataRoot, engine.sworkingDir) == (working, root, working)


def test_working_dir_fallbacks(engine, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert (engine.workingDir, engine.dataRoot) == (os.getcwd(), "")
    engine.projectConf.add_section("general")
    for prop in ("workingDir", "dataRoot"):
        with pytest.raises(configparser.NoOptionError):
            getattr(engine, prop)


# --- option maintenance ---------------------------------------------------------------

def test_update_config(engine):
    engine.updateConfig("new", [])
    assert engine.projectConf.items("new") == []
    engine.updateConfig("new", {"a": "1", "b": "2"}.items())
    engine.updateConfig(section="new", items=[("a", "9")])
    assert engine.projectConf.items("new") == [("a", "9"), ("b", "2")]
    assert engine.projectConf.ismodif is False
    with pytest.raises(ValueError, match="too many values to unpack"):
        engine.updateConfig("new", [("c", "1"), ("d", "2", "3")])
    # a refused call leaves the configuration as it was
    assert engine.projectConf.items("new") == [("a", "9"), ("b", "2")]


def test_clear_options_without_modules(qx, engine, monkeypatch):
    monkeypatch.setattr(qx, "removemodule", lambda *a: pytest.fail("nothing to remove"))
    engine.updateConfig("projects", [("m1", "/nowhere/m1.cfg"), ("m2", "/nowhere/m2.cfg")])
    engine.clearProjectConfOptions("missing")  # default list of a missing section: nothing
    engine.clearProjectConfOptions("projects", [])
    assert engine.getProjectConfOptions("projects") == ["m1", "m2"]
    engine.clearProjectConfOptions("projects", ["m2", "other"])
    assert engine.getProjectConfOptions("projects") == ["m1"]
    engine.clearProjectConfOptions("projects")
    assert engine.projectConf.has_section("projects") and engine.getProjectConfOptions("projects") == []
    with pytest.raises(configparser.NoSectionError):
        engine.clearProjectConfOptions("missing", ["m1"])


def test_clear_options_removes_each_models_module(qx, engine, tmp_path, monkeypatch):
    calls = []

    def spy(name, folder):
        assert not engine.projectConf.has_option("projects", "abclib")  # options go first
        calls.append((name, folder))

    monkeypatch.setattr(qx, "removemodule", spy)
    first = write(tmp_path / "a.cfg", "[general]\nworkingdir = /w\nproperty = logP\n")
    second = write(tmp_path / "b.cfg", "[general]\nworkingdir = /v\nproperty = logS\n")
    engine.updateConfig("projects", [("abclib", first), ("lib", second), ("library", second), ("abc", first)])
    engine.clearProjectConfOptions("projects", ["abclib", "lib", "library", "abc", "absent"], doremovemodule=1)
    assert calls == [("abc.pyd", "/w/logP"), (".pyd", "/v/logS"), ("library.pyd", "/v/logS"),
                     ("abc.pyd", "/w/logP")]


def test_clear_options_reads_each_model_file_alone(qx, engine, tmp_path, monkeypatch):
    # A file without its own folder must not borrow the previous model's;
    # it is refused before any option or module is removed.
    calls = []
    monkeypatch.setattr(qx, "removemodule", lambda name, folder: calls.append((name, folder)))
    first = write(tmp_path / "a.cfg", "[general]\nworkingdir = /w\nproperty = logP\n")
    second = write(tmp_path / "b.cfg", "[general]\nproperty = logS\n")
    engine.updateConfig("projects", [("m1", first), ("m2", second)])
    with pytest.raises(configparser.NoOptionError):
        engine.clearProjectConfOptions("projects", doremovemodule=True)
    assert calls == []
    assert engine.getProjectConfOptions("projects") == ["m1", "m2"]


def test_clear_options_removes_the_real_module_files(engine, tmp_path):
    from ferrix import _ferrixtrain
    folder = tmp_path / "w" / "logP"
    folder.mkdir(parents=True)
    for name in ("esol.so", "esol.cpython-311-x86_64-linux-gnu.so", "other.so"):
        _ferrixtrain.publishLibrary(_ferrixtrain.__file__, str(folder / name))
    model = write(tmp_path / "m.cfg", "[general]\nworkingdir = %s\nproperty = logP\n" % (tmp_path / "w"))
    engine.updateConfig("projects", [("esollib", model)])
    engine.clearProjectConfOptions("projects", doremovemodule=True)
    assert sorted(os.listdir(folder)) == ["other.so"]


@pytest.mark.parametrize("refusal", ["a model file without its folder", "a file of the user's at a module name"])
def test_clear_options_refused_for_one_model_removes_no_module(engine, tmp_path, refusal):
    # The first model's module was removed by the time the second was
    # refused ("nothing was removed", said the refusal).
    from ferrix import _ferrixtrain
    folder = tmp_path / "w" / "logP"
    folder.mkdir(parents=True)
    _ferrixtrain.publishLibrary(_ferrixtrain.__file__, str(folder / "esol.so"))
    first = write(tmp_path / "a.cfg", "[general]\nworkingdir = %s\nproperty = logP\n" % (tmp_path / "w"))
    if refusal == "a model file without its folder":
        second, error = write(tmp_path / "b.cfg", "[general]\nproperty = logS\n"), configparser.NoOptionError
    else:
        (tmp_path / "v" / "logS").mkdir(parents=True)
        (tmp_path / "v" / "logS" / "other.so").write_text("notes")
        second = write(tmp_path / "b.cfg", "[general]\nworkingdir = %s\nproperty = logS\n" % (tmp_path / "v"))
        error = ValueError
    engine.updateConfig("projects", [("esollib", first), ("otherlib", second)])
    with pytest.raises(error):
        engine.clearProjectConfOptions("projects", doremovemodule=True)
    assert os.listdir(folder) == ["esol.so"]
    assert engine.getProjectConfOptions("projects") == ["esollib", "otherlib"]
    if refusal != "a model file without its folder":
        assert (tmp_path / "v" / "logS" / "other.so").read_text() == "notes"


def test_clear_options_leaves_a_file_of_the_users_at_a_module_name(engine, tmp_path):
    folder = tmp_path / "w" / "logP"
    folder.mkdir(parents=True)
    (folder / "esol.so").write_text("precious notes")
    model = write(tmp_path / "m.cfg", "[general]\nworkingdir = %s\nproperty = logP\n" % (tmp_path / "w"))
    engine.updateConfig("projects", [("esollib", model)])
    with pytest.raises(ValueError, match="esol.so is a file, not a model-set library"):
        engine.clearProjectConfOptions("projects", doremovemodule=True)
    assert (folder / "esol.so").read_text() == "precious notes"
