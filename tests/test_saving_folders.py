"""Saves that write many files into one folder: a private source folder
takes its model sources written plainly (made anew, no temporary), a folder a
user keeps is looked at once for the temporaries killed writers left (a
user's file named like one stays) and each file in it is still replaced
whole; every other save replaces its file whole."""
import os
import subprocess
import sys

import pytest

from ferrix import ferrixconst as C
from ferrix import model as fm
from ferrix._ferrixnet import SavingFolder

import modelset_support as support
from temporaries_support import leftover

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
def umask():
    old = os.umask(0o022)
    yield
    os.umask(old)


def how_saved(drv, folder, gone_pid, name="m1"):
    """Saves the model's source over an earlier file of `folder` that has
    its own permission bits, beside a temporary that a killed writer of that
    file left and a file of the user's named like one.  "whole": replaced
    (the bits kept) after a look for such temporaries; "swept": replaced
    without that look; "plain": written anew (the bits of a new file),
    without a look either.  The user's file stays in every case."""
    target = os.path.join(str(folder), name + ".c")
    with open(target, "w") as f:
        f.write("earlier")
    os.chmod(target, 0o640)
    stale = leftover(target)
    users = ".%s.c.%d.1.tmp" % (name, gone_pid)
    with open(os.path.join(str(folder), users), "w") as f:
        f.write("half")
    drv.saveModel(os.path.join(str(folder), name), C.SF_CCODEMULTI, 1)
    with open(target) as f:
        assert "double" in f.read()
    left = sorted(n for n in os.listdir(str(folder)) if n.startswith("." + name + ".c."))
    with open(os.path.join(str(folder), users)) as f:
        assert f.read() == "half"
    os.unlink(os.path.join(str(folder), users))
    kept_bits = os.stat(target).st_mode & 0o777 == 0o640
    if stale in left:
        assert left == sorted([stale, users])
        os.unlink(os.path.join(str(folder), stale))
        return "swept" if kept_bits else "plain"
    assert left == [users]
    assert kept_bits
    return "whole"


@pytest.mark.parametrize("spelling", ["same", "trailing slash", "link"])
def test_a_scratch_folder_takes_its_sources_plainly_while_its_save_runs(drv, tmp_path, gone_pid, umask,
                                                                        spelling):
    src, kept = tmp_path / "src", tmp_path / "kept"
    src.mkdir()
    kept.mkdir()
    name = {"same": str(src), "trailing slash": str(src) + os.sep, "link": str(tmp_path / "alias")}[spelling]
    if spelling == "link":
        os.symlink(str(src), name)
    assert how_saved(drv, src, gone_pid) == "whole"
    with SavingFolder(name, scratch=True):
        assert how_saved(drv, src, gone_pid) == "plain"
        # any other folder is still written whole
        assert how_saved(drv, kept, gone_pid) == "whole"
        with SavingFolder(name, scratch=True):
            assert how_saved(drv, src, gone_pid, "m2") == "plain"
        assert how_saved(drv, src, gone_pid, "m3") == "plain"
    assert how_saved(drv, src, gone_pid) == "whole"


def test_a_swept_folder_is_looked_at_once_and_its_files_replaced_whole(drv, tmp_path, gone_pid, live_pid):
    folder = tmp_path / "models"
    folder.mkdir()
    stale = [leftover(folder / "m1.nml"), leftover(folder / "other file", "compiled")]
    # files of the user's, whatever their names tell
    kept = [".m2.nml.%d.1.tmp" % live_pid, ".m1.nml.x%d.1.tmp" % gone_pid, "m1.nml.%d.1.tmp" % gone_pid,
            "..%d.1.tmp" % gone_pid, ".m1.nml.%d.2.tmp" % gone_pid, ".other file.%d.7.tmp" % gone_pid]
    for name in kept:
        (folder / name).write_text("half")
    assert all(name in os.listdir(str(folder)) for name in stale)
    with SavingFolder(str(folder)):
        assert sorted(os.listdir(str(folder))) == sorted(kept)
        # the files saved in the block are replaced whole without a look each
        assert how_saved(drv, folder, gone_pid, "m4") == "swept"
    assert how_saved(drv, folder, gone_pid, "m5") == "whole"
    assert sorted(os.listdir(str(folder))) == sorted(kept + ["m4.c", "m5.c"])


def test_a_set_saved_model_by_model_sweeps_its_folder(drv, tmp_path, gone_pid):
    folder = tmp_path / "models"
    folder.mkdir()
    leftover(folder / "m1.nml")
    leftover(folder / "notes")
    users = [".m1.nml.%d.3.tmp" % gone_pid, ".notes.%d.3.tmp" % gone_pid]
    for name in users:
        (folder / name).write_text("half")
    container = fm.Multimodel(None, None, "nml")
    container.appendModel(drv.mainModel)
    container.appendModel(drv.mainModel)
    container.saveModel(str(folder), savingformat=C.SF_NML, modeltemplate="m%d")
    assert sorted(os.listdir(str(folder))) == sorted(["m1.nml", "m2.nml"] + users)


@pytest.mark.parametrize("folder", ["missing", "file"])
def test_a_folder_that_is_none_leaves_every_save_whole(drv, tmp_path, gone_pid, folder):
    (tmp_path / "file").write_text("x")
    with SavingFolder(str(tmp_path / folder), scratch=True):
        assert how_saved(drv, tmp_path, gone_pid) == "whole"
