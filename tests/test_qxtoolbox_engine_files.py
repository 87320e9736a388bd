"""The engine's configuration files read back as saved: what the text cannot
hold is refused when set, a stray byte survives reading and saving, killed
saves leave no temporary file for good, and a model's file with some of
the sections loads, its readers naming a section they need and lack."""
import configparser
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from surdel.configparsertoolbox import defaultedConfigParser

from qxtoolbox_engine_support import MODEL_CFG, engine, project, qx, read_ini, write  # noqa: F401
from temporaries_support import leftover


def temporaries(folder, target):
    return sorted(n for n in os.listdir(folder) if n.startswith("." + target + ".") and n.endswith(".tmp"))


def test_a_carriage_return_is_refused_and_the_application_starts_again(qx, engine, project):
    root, default = project
    with pytest.raises(ValueError, match=r"'title'.*'display'.*carriage return"):
        engine.getDefault("display", "title", "a\rb", True)
    engine.saveDefaultConf()
    again = qx.QXEngine(str(root), default)
    assert again.getDefault("display", "width", 0) == 640
    assert not again.defaultConf.has_option("display", "title")


def test_a_model_key_with_a_colon_is_refused_in_the_projects_section(qx, engine, tmp_path):
    model = defaultedConfigParser()
    model.read_string(MODEL_CFG.format(workdir=tmp_path).replace("root = esol", "root = Run: 1"))
    key = qx.getModelKeyFromConf(model, 2)
    assert key.startswith("Run: 1-")
    engine.sconfigFile = str(tmp_path / "proj.cfg")
    with pytest.raises(ValueError, match="delimiter ':'"):
        engine.setProjectConf("projects", key, str(tmp_path / "run.cfg"))
    with pytest.raises(ValueError, match="delimiter ':'"):
        engine.updateConfig("projects", [(key, str(tmp_path / "run.cfg"))])
    engine.updateConfig("projects", [("esol-12", "/m/esol.cfg")])
    engine.save()
    assert read_ini(tmp_path / "proj.cfg") == {"projects": {"esol-12": "/m/esol.cfg"}}


def test_a_stray_byte_survives_reading_and_saving(engine, tmp_path):
    raw = "[general]\nworkingdir = /données/caf".encode("utf-8") + b"\xe9" + b"\n\n"
    path = tmp_path / "proj.cfg"
    path.write_bytes(raw)
    engine.sconfigFile = str(path)
    assert engine.workingDir == "/données/caf\udce9"
    engine.save()
    assert path.read_bytes() == raw


def project_state(engine):
    conf = engine.projectConf
    return [(s, conf.items(s, raw=True)) for s in conf.sections()], conf.ismodif


@pytest.mark.parametrize("refused", [
    lambda e: e.setProjectConf("fresh", "a", "x\ry"),
    lambda e: e.setProjectConf("general", "a=b", "1"),
    lambda e: e.updateConfig("fresh", [("a", "1"), ("b", " x")]),
    lambda e: e.updateConfig("general", [("workingdir", "/w2"), ("b", "1", "2")]),
    lambda e: e.getProjectConf("fresh", "a", "x\ry", True),
    lambda e: e.clearProjectConfOptions("general", ["workingdir", 5]),
], ids=["setProjectConf new section", "setProjectConf", "updateConfig new section", "updateConfig",
        "getProjectConf docreate", "clearProjectConfOptions"])
def test_a_refused_engine_call_leaves_the_project_configuration_as_it_was(engine, tmp_path, refused):
    engine.sconfigFile = str(tmp_path / "proj.cfg")
    engine.setProjectConf("general", "workingdir", "/w")
    engine.projectConf.ismodif = False
    engine.save()
    saved = (tmp_path / "proj.cfg").read_bytes()
    before = project_state(engine)
    with pytest.raises(Exception):
        refused(engine)
    assert project_state(engine) == before
    engine.save()
    assert (tmp_path / "proj.cfg").read_bytes() == saved


def test_a_refused_connectivity_table_leaves_the_model_configuration_as_it_was(qx):
    model = defaultedConfigParser()
    model.read_string("[general]\nroot = r\n")
    with pytest.raises(ValueError):
        qx.writeconnect(model, {"C": 2, "N": "x\ry"})
    assert model.sections() == ["general"]


STRAY = b"[connectivity]\nbr = 5\nh = -1\nsi = 3\n\n[model]\nhidden = 5\n\n[general]\nroot = caf\xe9\n"


def test_a_stray_byte_names_and_hashes_the_model_as_before_and_is_saved_back(qx, engine, tmp_path):
    path = tmp_path / "proj" / "m1" / "m1.cfg"
    path.parent.mkdir(parents=True)
    path.write_bytes(STRAY)
    stray = engine.modelconf("m1")
    assert stray.get("general", "root") == "caf\udce9"
    before = defaultedConfigParser()          # as the file read before stray bytes were kept
    before.read_string(STRAY.decode("cp1252"))
    assert qx.getConfigHash(stray) == qx.getConfigHash(before)
    for form in (0, 1, 2):
        assert qx.getModelKeyFromConf(stray, form) == qx.getModelKeyFromConf(before, form)
    assert qx.getModelKeyFromConf(stray, 2).startswith("café-")
    engine.saveModelConf("m1")
    assert b"root = caf\xe9\n" in path.read_bytes()


def dead_pid():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def setup_default(engine, tmp_path):
    return tmp_path, "default.cfg", engine.saveDefaultConf


def setup_project(engine, tmp_path):
    engine.sconfigFile = str(tmp_path / "proj.cfg")
    return tmp_path, "proj.cfg", engine.save


def setup_model(engine, tmp_path):
    write(tmp_path / "proj" / "m1" / "m1.cfg", MODEL_CFG.format(workdir=tmp_path))
    engine.modelconf("m1")
    return tmp_path / "proj" / "m1", "m1.cfg", lambda: engine.saveModelConf("m1")


@pytest.mark.parametrize("setup", [setup_default, setup_project, setup_model])
def test_a_killed_writers_temporary_alone_is_removed_at_the_next_save(engine, tmp_path, setup):
    folder, target, save = setup(engine, tmp_path)
    gone, alive = dead_pid(), os.getppid()
    stale = leftover(folder / target, "compiled")       # its writer was killed
    names = [
        ".%s.%d.17.tmp" % (target, gone),               # files of the user's, whatever their names tell
        ".%s.%d.18.tmp" % (target, alive),
        ".other.cfg.%d.19.tmp" % gone,
        ".%s.x.20.tmp" % target,
        ".%s.5.%d.21.tmp" % (target, gone),
    ]
    for name in names:
        (folder / name).write_text("[half")
    old = folder / (".%s.%d.22.tmp" % (target, gone))
    old.write_text("[half")
    day_ago = time.time() - 2 * 24 * 3600
    os.utime(old, (day_ago, day_ago))
    assert stale in os.listdir(folder)
    save()
    left = set(os.listdir(folder))
    for name in names + [old.name]:
        assert name in left and (folder / name).read_text() == "[half", name
    assert stale not in left
    assert configparser.ConfigParser(interpolation=None).read(folder / target)


KILLED_SAVER = """
import sys
from korvel.core.qxtoolbox import QXEngine
engine = QXEngine(sys.argv[1], sys.argv[2])
engine.saveDefaultConf()
print("ready", flush=True)
while True:
    engine.saveDefaultConf()
"""


def test_saves_killed_midway_leave_the_file_whole_and_no_temporary_for_good(qx, tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    options = 4000
    default = write(tmp_path / "default.cfg", "[connectivity]\nc = -1\n\n[big]\n"
                    + "".join("option%d = value %d\n" % (i, i) for i in range(options)))
    env = dict(os.environ)
    package_root = str(Path(qx.__file__).resolve().parents[2])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    for delay in (0.0, 0.01, 0.02, 0.03, 0.05, 0.08):
        child = subprocess.Popen([sys.executable, "-c", KILLED_SAVER, str(root), default], env=env,
                                 stdout=subprocess.PIPE)
        assert child.stdout.readline() == b"ready\n"
        time.sleep(delay)
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        assert len(read_ini(default)["big"]) == options        # never cut
    qx.QXEngine(str(root), default).saveDefaultConf()
    assert temporaries(tmp_path, "default.cfg") == []
    assert len(read_ini(default)["big"]) == options


CUT = {
    "after [occurence]": MODEL_CFG.split("[exoccurence]")[0],
    "after [general]": MODEL_CFG.split("[model]")[0],
    "inside [general]": MODEL_CFG.split("isomax")[0],
    "without [exoccurence]": MODEL_CFG.replace("[exoccurence]\ndegree2 = 1,3\n", ""),
}


@pytest.mark.parametrize("cut", sorted(CUT))
def test_a_model_file_with_some_sections_loads_and_its_readers_name_what_is_missing(qx, engine, tmp_path, cut):
    path = write(tmp_path / "proj" / "m1" / "m1.cfg", CUT[cut].format(workdir=tmp_path))
    whole = defaultedConfigParser(path).sections()
    conf = engine.modelconf("m1")
    assert conf.sections() == whole and engine._modelConfFile["m1"] == path
    assert engine.modelSelected("m1", "") == ([0, 2, 5] if "training" in whole else [])
    assert engine.modelconf("m2", origin=path).sections() == whole
    # The readers that need a section refuse its absence, naming it.
    if "occurence" not in whole:
        with pytest.raises(configparser.NoSectionError, match="occurence"):
            engine.connect(conf)
    if "exoccurence" not in whole:
        from korvel.core import QXmodel
        with pytest.raises(configparser.NoSectionError, match="exoccurence"):
            QXmodel.readmoleculesandstruct(conf)


def test_a_model_file_saved_with_connectivity_and_model_alone_reads_back(qx, engine, tmp_path):
    conf = engine.modelconf("m1")
    conf.read_string("[connectivity]\nbr = 5\nh = -1\nsi = 3\n\n[model]\nhidden = 5\n")
    key = qx.getModelKeyFromConf(conf, 1)
    (tmp_path / "proj" / "m1").mkdir(parents=True)
    engine.saveModelConf("m1")
    engine.setmodelconf("m1", None)
    again = engine.modelconf("m1")
    assert again is not conf and again.sections() == ["connectivity", "model"]
    assert qx.getModelKeyFromConf(again, 1) == key
    engine.setmodelconf("m1", None)
    assert engine.modelSelected("m1", None) == []


@pytest.mark.parametrize("text", [
    MODEL_CFG,                                      # a whole model configuration
    "[connectivity]\nc = -1\n\n[display]\nwidth = 3\n",   # connectivity alone, as the default file
    "[general]\nroot = tmpl\n",                     # a template
    "[training]\nselected = 1\n",
    "",
])
def test_other_files_load_as_model_configurations(engine, tmp_path, text):
    path = write(tmp_path / "proj" / "m1" / "m1.cfg", text.format(workdir=tmp_path))
    assert engine.modelconf("m1").sections() == defaultedConfigParser(path).sections()
    assert engine.getModelDict(path) == {k: int(v) for k, v in read_ini(path).get("connectivity", {}).items()}
