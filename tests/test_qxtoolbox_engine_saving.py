"""Every way the engine writes a configuration file (project save, project
switch, model configuration, default configuration): the file is replaced
whole or not at all, keeps its permission bits and its link, and the saved
mark of the default configuration follows what reached the disk."""
import os
import stat

import pytest

from qxtoolbox_engine_support import MODEL_CFG, engine, project, qx, read_ini, write  # noqa: F401

OLD = "[old]\nkept = yes\n"


def setup_project_save(engine, tmp_path):
    target = write(tmp_path / "p" / "proj.cfg", OLD)
    engine._configFile = target
    conf = engine.projectConf
    return target, conf, lambda: engine.save()


def setup_switch(engine, tmp_path):
    target = write(tmp_path / "p" / "proj.cfg", OLD)
    engine._configFile = target
    conf = engine.projectConf
    return target, conf, lambda: setattr(engine, "sconfigFile", str(tmp_path / "next.cfg"))


def setup_model(engine, tmp_path):
    target = write(tmp_path / "proj" / "m1" / "m1.cfg", OLD)
    conf = engine.modelconf("m1")
    return target, conf, lambda: engine.saveModelConf("m1")


def setup_default(engine, tmp_path):
    target = engine.defaultConfigFile
    write(tmp_path / "default.cfg", OLD)
    return target, engine.defaultConf, lambda: engine.saveDefaultConf()


SAVERS = [setup_project_save, setup_switch, setup_model, setup_default]


@pytest.mark.parametrize("setup", SAVERS)
def test_a_writer_that_fails_midway_leaves_the_file_whole(engine, tmp_path, setup):
    target, conf, run = setup(engine, tmp_path)

    def failing(fileobject, *args, **kwargs):
        fileobject.write("[half")
        raise OSError("disk full")

    conf.write = failing
    with pytest.raises(OSError, match="disk full"):
        run()
    assert open(target).read() == OLD
    assert [n for n in os.listdir(os.path.dirname(target)) if n != "proj"] == [os.path.basename(target)]
    del conf.write


@pytest.mark.parametrize("setup", SAVERS)
def test_a_replaced_file_keeps_its_mode_and_link(engine, tmp_path, setup):
    target, conf, run = setup(engine, tmp_path)
    if not conf.has_section("s"):
        conf.add_section("s")
    conf.set("s", "o", "new")
    os.chmod(target, 0o640)
    real = tmp_path / "real.cfg"
    os.replace(target, real)
    os.symlink(real, target)
    run()
    assert os.path.islink(target) and os.readlink(target) == str(real)
    assert stat.S_IMODE(os.stat(real).st_mode) == 0o640
    assert read_ini(real)["s"] == {"o": "new"}


@pytest.mark.skipif(os.geteuid() == 0, reason="the superuser writes read-only files anyway")
@pytest.mark.parametrize("setup", SAVERS)
def test_a_read_only_file_is_refused_and_kept(engine, tmp_path, setup):
    target, conf, run = setup(engine, tmp_path)
    if not conf.has_section("s"):
        conf.add_section("s")
    conf.set("s", "o", "new")
    os.chmod(target, 0o444)
    with pytest.raises(PermissionError):
        run()
    assert open(target).read() == OLD
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o444


def test_a_new_file_gets_the_umask_mode(engine, tmp_path):
    engine.sconfigFile = str(tmp_path / "fresh" / "proj.cfg")
    engine.setProjectConf("s", "o", "v")
    old = os.umask(0o027)
    try:
        engine.save()
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "fresh" / "proj.cfg").st_mode) == 0o640


# --- the saved mark of the default configuration ---------------------------------------

@pytest.mark.parametrize("filename", [None, "", "other"])
def test_save_default_conf_targets_and_clears_the_mark(engine, tmp_path, filename):
    own = engine.defaultConfigFile
    engine.getDefault("display", "title", "T", True)
    assert engine.defaultModified is True
    if filename is None:
        engine.saveDefaultConf(None)
        written = own
    elif filename == "":
        engine.saveDefaultConf()
        written = own
    else:
        written = str(tmp_path / "other.cfg")
        engine.saveDefaultConf(filename=written)
    assert engine.defaultModified is False and engine.defaultConfigFile == own
    saved = read_ini(written)
    assert saved["display"]["title"] == "T" and saved["connectivity"]["chargem4"] == "0"
    # Written again when nothing changed.
    os.remove(written)
    engine.saveDefaultConf(written)
    assert os.path.exists(written)


@pytest.mark.parametrize("target", ["missing-folder", "folder", "no-default-file", "writer"])
def test_failed_default_save_keeps_the_mark(engine, tmp_path, target):
    own = open(engine.defaultConfigFile).read()
    engine.getDefault("display", "title", "T", True)
    if target == "missing-folder":
        call = lambda: engine.saveDefaultConf(str(tmp_path / "none" / "d.cfg"))  # noqa: E731
        error = FileNotFoundError
    elif target == "folder":
        call = lambda: engine.saveDefaultConf(str(tmp_path))  # noqa: E731
        error = IsADirectoryError
    elif target == "no-default-file":
        engine.defaultConfigFile = ""
        call = engine.saveDefaultConf
        error = FileNotFoundError
    else:
        def failing(fileobject):
            raise UnicodeEncodeError("ascii", "é", 0, 1, "no")
        engine.defaultConf.write = failing
        call = engine.saveDefaultConf
        error = UnicodeEncodeError
    with pytest.raises(error):
        call()
    assert engine.defaultModified is True
    assert open(tmp_path / "default.cfg").read() == own


def test_a_file_name_holding_a_nul_is_refused(engine, tmp_path):
    # The C library would stop at the NUL and write "d.cfg" instead.
    engine.getDefault("display", "title", "T", True)
    with pytest.raises(ValueError, match="embedded null byte"):
        engine.saveDefaultConf(str(tmp_path / "d.cfg\0.bak"))
    assert not (tmp_path / "d.cfg").exists()
    assert engine.defaultModified is True


# --- every check before the first change to disk ---------------------------------------

def test_a_project_save_that_cannot_write_its_text_makes_no_folder(engine, tmp_path):
    engine._configFile = str(tmp_path / "new" / "deeper" / "proj.cfg")
    engine.setProjectConf("s", "o", "v")

    def failing(fileobject, *args, **kwargs):
        raise UnicodeEncodeError("ascii", "é", 0, 1, "no")

    engine.projectConf.write = failing
    with pytest.raises(UnicodeEncodeError):
        engine.save()
    assert not (tmp_path / "new").exists()
    del engine.projectConf.write
    engine.save()
    assert read_ini(tmp_path / "new" / "deeper" / "proj.cfg")["s"] == {"o": "v"}


@pytest.mark.parametrize("subclassed", [False, True])
def test_a_switch_to_a_file_that_fails_to_parse_leaves_the_current_file(qx, project, tmp_path, subclassed):
    root, default = project
    engine = (type("Engine", (qx.QXEngine,), {}) if subclassed else qx.QXEngine)(str(root), default)
    current = write(tmp_path / "p" / "proj.cfg", OLD)
    engine.sconfigFile = current
    engine.setProjectConf("s", "o", "changed")
    broken = write(tmp_path / "broken.cfg", "no section = 1\n")
    with pytest.raises(Exception, match="section"):
        engine.sconfigFile = broken
    assert open(current).read() == OLD
    assert engine.configFile == current and engine.projectConf.get("s", "o") == "changed"
    # the current file saved on a switch is read back as saved under another name
    engine.sconfigFile = os.path.join(os.path.dirname(current), ".", "proj.cfg")
    assert engine.projectConf.get("s", "o") == "changed"
