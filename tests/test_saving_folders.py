"""Saves that write many files into one folder: a private source folder
takes its model sources written plainly (in place, no temporary), a folder a
user keeps is looked at once for stale temporaries and each file in it is
still replaced whole; every other save replaces its file whole."""
import os
import subprocess
import sys

import pytest

from ferrix import ferrixconst as C
from ferrix import model as fm
from ferrix._ferrixnet import SavingFolder

import modelset_support as support

ATOMS = ["C", "N", "O"]


@pytest.fixture(scope="module")
def drv():
    return support.molecule_driver("CCO", support.unit_model(ATOMS, 1))


@pytest.fixture
def gone_pid():
    """The process id of a process that has ended."""
    p = subprocess.Popen([sys.executable, "-c", "pass"])
    p.wait()
    return p.pid


@pytest.fixture
def live_pid():
    p = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    yield p.pid
    p.kill()
    p.wait()


def saved_in_place(drv, folder, name="m1"):
    """Saves the model's source over an existing file in `folder`: True when
    the file was written in place, False when it was replaced (a new file
    renamed over it)."""
    target = os.path.join(str(folder), name + ".c")
    with open(target, "w") as f:
        f.write("earlier")
    before = os.stat(target).st_ino
    drv.saveModel(os.path.join(str(folder), name), C.SF_CCODEMULTI, 1)
    with open(target) as f:
        assert "double" in f.read()
    assert [n for n in os.listdir(str(folder)) if n.startswith("." + name + ".c.")] == []
    return os.stat(target).st_ino == before


@pytest.mark.parametrize("spelling", ["same", "trailing slash", "link"])
def test_a_scratch_folder_takes_its_sources_in_place_while_its_save_runs(drv, tmp_path, spelling):
    src, kept = tmp_path / "src", tmp_path / "kept"
    src.mkdir()
    kept.mkdir()
    name = {"same": str(src), "trailing slash": str(src) + os.sep, "link": str(tmp_path / "alias")}[spelling]
    if spelling == "link":
        os.symlink(str(src), name)
    assert not saved_in_place(drv, src)
    with SavingFolder(name, scratch=True):
        assert saved_in_place(drv, src)
        # any other folder is still written whole
        assert not saved_in_place(drv, kept)
        with SavingFolder(name, scratch=True):
            assert saved_in_place(drv, src, "m2")
        assert saved_in_place(drv, src, "m3")
    assert not saved_in_place(drv, src)


def test_a_swept_folder_is_looked_at_once_and_its_files_replaced_whole(drv, tmp_path, gone_pid, live_pid):
    folder = tmp_path / "models"
    folder.mkdir()
    stale = [".m1.nml.%d.1.tmp" % gone_pid, ".other file.%d.7.tmp" % gone_pid]
    kept = [".m2.nml.%d.1.tmp" % live_pid, ".m1.nml.x%d.1.tmp" % gone_pid, "m1.nml.%d.1.tmp" % gone_pid,
            "..%d.1.tmp" % gone_pid]
    for name in stale + kept:
        (folder / name).write_text("half")
    with SavingFolder(str(folder)):
        assert sorted(os.listdir(str(folder))) == sorted(kept)
        # a stale temporary that appears now waits for the next save
        (folder / stale[0]).write_text("half")
        assert not saved_in_place(drv, folder, "m4")
        assert stale[0] in os.listdir(str(folder))
    # a save of one file looks for the temporaries of that file only
    assert not saved_in_place(drv, folder, "m5")
    assert sorted(os.listdir(str(folder))) == sorted(kept + [stale[0], "m4.c", "m5.c"])


def test_a_set_saved_model_by_model_sweeps_its_folder(drv, tmp_path, gone_pid):
    folder = tmp_path / "models"
    folder.mkdir()
    (folder / (".m1.nml.%d.3.tmp" % gone_pid)).write_text("half")
    (folder / (".notes.%d.3.tmp" % gone_pid)).write_text("half")
    container = fm.Multimodel(None, None, "nml")
    container.appendModel(drv.mainModel)
    container.appendModel(drv.mainModel)
    container.saveModel(str(folder), savingformat=C.SF_NML, modeltemplate="m%d")
    assert sorted(os.listdir(str(folder))) == ["m1.nml", "m2.nml"]


@pytest.mark.parametrize("folder", ["missing", "file"])
def test_a_folder_that_is_none_leaves_every_save_whole(drv, tmp_path, folder):
    (tmp_path / "file").write_text("x")
    with SavingFolder(str(tmp_path / folder), scratch=True):
        assert not saved_in_place(drv, tmp_path)
