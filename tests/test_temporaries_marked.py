"""The temporary files of the package's replacements are known by the mark
their writer put on them and a live writer by the lock it holds, never by a
name: a user's file named like a temporary (whatever process id or age its
name or its times tell) stays beside every file the package replaces; what
a killed writer leaves is nothing, or a temporary that the next replacement
of its target removes, in either language; a writer at work keeps its own."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from ferrix import ferrixconst as C
from ferrix import model as fm
from ferrix.util.filereplace import replace_file
from korvel.core import qxtoolbox

import modelset_support as support
from temporaries_support import kill_writer, leftover, stepping_in

DAY = 24 * 3600


@pytest.fixture(scope="module")
def drv():
    return support.molecule_driver("CCO", support.unit_model(["C", "N", "O"], 1))


@pytest.fixture
def gone_pid():
    p = subprocess.Popen([sys.executable, "-c", "pass"])
    p.wait()
    return p.pid


def save_python(folder, drv):
    replace_file(str(folder / "out.csv"), b"a;b\n1;2\n")
    return ["out.csv"]


def save_workbook(folder, drv):
    qxtoolbox.saveNpToXl(str(folder / "out.xlsx"), np.eye(3))
    return ["out.xlsx"]


def save_configuration(folder, drv):
    default = folder.parent / ("default-%s.cfg" % folder.name)
    default.write_text("[connectivity]\nc = -1\n")
    qxtoolbox.QXEngine(str(folder.parent), str(default)).saveDefaultConf(str(folder / "out.cfg"))
    return ["out.cfg"]


def save_model(folder, drv):
    drv.saveModel(str(folder / "m1"), C.SF_CCODEMULTI, 1)
    return ["m1.c"]


def save_model_set(folder, drv):
    # a save of many files: its folder is looked at once, for every target
    container = fm.Multimodel(None, None, "nml")
    container.appendModel(drv.mainModel)
    container.appendModel(drv.mainModel)
    container.saveModel(str(folder), savingformat=C.SF_NML, modeltemplate="m%d")
    return ["m1.nml", "m2.nml"]


SAVES = {"python": save_python, "workbook": save_workbook, "configuration": save_configuration,
         "model": save_model, "model set": save_model_set}


def users_files(folder, targets, gone, alive):
    """Files of the user named as the temporaries of `targets` (and of a
    file the save does not write) would be, with what their names and times
    would have told the package."""
    names = []
    for target in targets + ["notes.txt"]:
        names += [".%s.%d.3.tmp" % (target, gone),             # a process id that is gone
                  ".%s.%d.4.tmp" % (target, alive),            # one that runs
                  ".%s.%d.5.tmp" % (target, os.getpid()),      # the saving process's own
                  ".%s.9.tmp" % target]                         # no process id
    old = [".%s.%d.6.tmp" % (targets[0], gone), ".%s.%d.7.tmp" % (targets[0], alive)]
    for name in names + old:
        (folder / name).write_bytes(b"the user's " + name.encode())
    for name in old:                                            # more than a day old
        os.utime(folder / name, (time.time() - 2 * DAY, time.time() - 2 * DAY))
    return names + old


@pytest.mark.parametrize("save", sorted(SAVES))
def test_files_of_the_user_named_like_temporaries_are_kept(tmp_path, drv, gone_pid, live_pid, save):
    folder = tmp_path / "kept"
    folder.mkdir()
    targets = {"python": ["out.csv"], "workbook": ["out.xlsx"], "configuration": ["out.cfg"],
               "model": ["m1.c"], "model set": ["m1.nml", "m2.nml"]}[save]
    users = users_files(folder, targets, gone_pid, live_pid)
    for _ in range(2):                                          # made, then replaced
        assert SAVES[save](folder, drv) == targets
        assert sorted(os.listdir(folder)) == sorted(users + targets)
        for name in users:
            assert (folder / name).read_bytes() == b"the user's " + name.encode(), name
    for target in targets:
        assert (folder / target).stat().st_size > 0


def replace_by(writer, target, tmp_path):
    """The next replacement of `target`, by the Python writer or by the
    compiled one; what it wrote."""
    if writer == "python":
        replace_file(str(target), b"replaced " * 100)
        return b"replaced " * 100
    qxtoolbox.saveNpToXl(str(target), np.eye(4))
    return target.read_bytes()


@pytest.mark.parametrize("nextone", ["python", "compiled"])
@pytest.mark.parametrize("at", ["write", "rename"])
@pytest.mark.parametrize("writer", ["python", "compiled"])
def test_a_writer_killed_holding_its_temporary_leaves_nothing_for_good(tmp_path, writer, at, nextone):
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / "target.xlsx"
    target.write_bytes(b"earlier")
    pid = kill_writer(target, writer, at)
    assert target.read_bytes() == b"earlier"
    left = sorted(set(os.listdir(folder)) - {"target.xlsx"})
    if at == "write":
        assert left == []                           # unnamed while it was written
    else:
        assert len(left) == 1 and left[0].startswith(".target.xlsx.%d." % pid), left
        # a copy of it at another name (say by a backup) is the user's
        with open(folder / left[0], "rb") as f:
            copy = folder / (".target.xlsx.%d.99.tmp" % pid)
            copy.write_bytes(f.read())
        for attr in os.listxattr(folder / left[0]):
            os.setxattr(copy, attr, os.getxattr(folder / left[0], attr))
    # the user's file at the very name a writer of that process would give
    users = folder / (".target.xlsx.%d.1.tmp" % pid)
    users.write_bytes(b"the user's")
    written = replace_by(nextone, target, tmp_path)
    assert target.read_bytes() == written
    kept = {"target.xlsx", users.name} | ({".target.xlsx.%d.99.tmp" % pid} if at == "rename" else set())
    assert set(os.listdir(folder)) == kept
    assert users.read_bytes() == b"the user's"


def test_a_killed_writers_temporary_goes_with_the_folders_one_look(tmp_path, drv):
    folder = tmp_path / "models"
    folder.mkdir()
    (folder / "m1.nml").write_text("earlier")
    stale = [leftover(folder / "m1.nml", "python"), leftover(folder / "notes.txt", "compiled")]
    assert all(name.endswith(".tmp") for name in stale)
    assert save_model_set(folder, drv) == ["m1.nml", "m2.nml"]
    assert sorted(os.listdir(folder)) == ["m1.nml", "m2.nml"]


# A writer that stops as it renames its temporary (the name printed), until
# a line of input comes.
HOLDER = """
import sys
from ferrix.util import filereplace
filereplace.replace_file(sys.argv[1], b"the writer's " * 1000)
print("done", flush=True)
"""


@pytest.mark.parametrize("other", ["python", "compiled"])
def test_a_writer_at_work_keeps_its_temporary(tmp_path, other):
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / "target.xlsx"
    target.write_bytes(b"earlier")
    writer = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLDER), str(target)],
                              env=stepping_in(folder, at="rename", do="pause"), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        held = writer.stdout.readline().strip()
        assert held.startswith(".target.xlsx.%d." % writer.pid)
        # another replacement meanwhile: the one at work keeps its temporary
        replace_by(other, target, tmp_path)
        assert held in os.listdir(folder)
        writer.stdin.write("\n")
        writer.stdin.flush()
        assert writer.stdout.readline() == "done\n"
    finally:
        writer.kill()
        writer.wait()
    assert target.read_bytes() == b"the writer's " * 1000
    assert os.listdir(folder) == ["target.xlsx"]


NO_MARKS_WRITER = """
import sys
from ferrix.util.filereplace import replace_file
replace_file(sys.argv[1], sys.argv[2].encode())
print("written")
"""


def test_where_no_marks_are_kept_files_are_still_replaced_whole_and_none_swept(tmp_path):
    # A file system that keeps no extended attributes (tmpfs before Linux
    # 6.6, some FUSE mounts): a temporary cannot be marked, and what a
    # killed writer leaves unmarked is never taken for a stale temporary.
    target = tmp_path / "target.csv"
    target.write_bytes(b"earlier")
    killed = subprocess.run([sys.executable, "-c", NO_MARKS_WRITER, str(target), "first"], capture_output=True,
                            env=stepping_in(tmp_path, no_marks=1, at="rename"), timeout=120)
    assert killed.returncode == -signal.SIGKILL, killed.stderr
    (left,) = set(os.listdir(tmp_path)) - {"target.csv"}
    assert target.read_bytes() == b"earlier" and os.listxattr(tmp_path / left) == []
    done = subprocess.run([sys.executable, "-c", NO_MARKS_WRITER, str(target), "second"], capture_output=True,
                          text=True, env=stepping_in(tmp_path, no_marks=1), timeout=120)
    assert done.stdout == "written\n", done.stderr
    assert target.read_bytes() == b"second"
    assert sorted(os.listdir(tmp_path)) == sorted(["target.csv", left])
