"""Scratch folders of the package: what a run made it knows by the mark it
wrote, and a live run by the lock it holds, never by a name.  A sweep
removes only a folder of its prefix that bears the mark and whose lock is
free: a killed run's; a user's folder of any name stays, and so does a live
run's whatever its name says."""
import os
import signal
import subprocess
import sys
import time

import pytest

from ferrix import _ferrixnet
from ferrix._ferrixnet import ScratchFolder, deadFolders, removeDeadFolders

from child_support import hold_scratch_folder, killed_scratch_folder

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX file locks")

# The prefixes the package's runs make scratch folders with.
PREFIXES = ["$PyExt", "ferrix-build-", ".korvel-training-", "korvel-predict-"]


def gone_pid():
    p = subprocess.Popen([sys.executable, "-c", "pass"])
    p.wait()
    return p.pid


def users_things(parent, prefix, live_pid):
    """Folders and files of the user's at names a run of `prefix` could
    make: {path: content of the file inside it, or of itself}."""
    things = {}
    for name in ["%s999999-abc" % prefix, "%s%d-abc" % (prefix, gone_pid()), "%s999997-q" % prefix,
                 "%s%d-abc" % (prefix, live_pid), "%sabc" % prefix]:
        (parent / name).mkdir()
        (parent / name / "notes.txt").write_text("mine: " + name)
        things[parent / name / "notes.txt"] = "mine: " + name
    # an hour old, named after a live process started since
    old = parent / ("%s%d-old" % (prefix, live_pid))
    old.mkdir()
    (old / "results.txt").write_text("kept")
    hour_ago = time.time() - 3600
    os.utime(str(old), (hour_ago, hour_ago))
    things[old / "results.txt"] = "kept"
    # a file, and a mark of the user's own (not the package's text)
    (parent / ("%s999999-file" % prefix)).write_text("x")
    things[parent / ("%s999999-file" % prefix)] = "x"
    faked = parent / ("%s999999-mark" % prefix)
    faked.mkdir()
    (faked / ".korvel-scratch").write_text("")
    things[faked / ".korvel-scratch"] = ""
    return things


@pytest.mark.parametrize("prefix", PREFIXES)
def test_a_sweep_keeps_every_folder_without_the_mark_and_removes_a_killed_runs(tmp_path, prefix, live_pid):
    """A user's `.korvel-training-999999-abc/notes.txt` (a process id that
    runs no more in its name) was removed by the next training."""
    parent = tmp_path / "parent"
    parent.mkdir()
    things = users_things(parent, prefix, live_pid)
    killed = killed_scratch_folder(tmp_path, parent, prefix)
    assert killed.name.startswith(prefix) and (killed / "work.txt").exists()
    assert deadFolders(str(parent), prefix) == [str(killed)]
    removeDeadFolders(str(parent), prefix)
    assert not killed.exists()
    assert {p: p.read_text() for p in things} == things
    assert sorted(parent.iterdir()) == sorted({p if p.parent == parent else p.parent for p in things})
    # another prefix's sweep takes nothing, not even a marked folder
    other = killed_scratch_folder(tmp_path, parent, prefix)
    removeDeadFolders(str(parent), "korvel-other-")
    assert other.exists()


def test_a_live_runs_folder_stays_whatever_its_name_says(tmp_path):
    """A live run's folder is known by the lock it holds: renamed after a
    process that is gone, and an hour old, another process's sweep still
    leaves it; once the run is killed the next sweep removes it."""
    holder, path = hold_scratch_folder(tmp_path, tmp_path, "$PyExt")
    try:
        assert path.name.startswith("$PyExt%d-" % holder.pid)
        faked = tmp_path / ("$PyExt%d-abcdefgh" % gone_pid())
        os.rename(str(path), str(faked))
        hour_ago = time.time() - 3600
        os.utime(str(faked), (hour_ago, hour_ago))
        sweep = "from ferrix._ferrixnet import removeDeadFolders as r; import sys; r(sys.argv[1], '$PyExt')"
        subprocess.run([sys.executable, "-c", sweep, str(tmp_path)], check=True, env=child_env_())
        removeDeadFolders(str(tmp_path), "$PyExt")
        assert deadFolders(str(tmp_path), "$PyExt") == []
        assert (faked / "work.txt").read_text() == "in use"
        holder.send_signal(signal.SIGKILL)
        holder.wait()
        assert deadFolders(str(tmp_path), "$PyExt") == [str(faked)]
        removeDeadFolders(str(tmp_path), "$PyExt")
        assert not faked.exists()
    finally:
        holder.kill()
        holder.wait()
        for stream in (holder.stdin, holder.stdout, holder.stderr):
            stream.close()


def child_env_():
    from child_support import child_env
    return child_env()


def test_a_folder_this_process_holds_is_not_swept_until_it_lets_go(tmp_path):
    folder = ScratchFolder(str(tmp_path), "korvel-predict-")
    path = folder.path
    assert isinstance(path, str) and os.path.dirname(path) == str(tmp_path)
    assert os.path.basename(path).startswith("korvel-predict-%d-" % os.getpid())
    assert os.stat(path).st_mode & 0o777 == 0o700
    with open(os.path.join(path, "results.txt"), "w") as f:
        f.write("staged")
    removeDeadFolders(str(tmp_path), "korvel-predict-")
    assert deadFolders(str(tmp_path), "korvel-predict-") == []
    # let go, the folder stays for a later run to read, then the sweep takes it
    folder.release()
    folder.release()
    assert deadFolders(str(tmp_path), "korvel-predict-") == [path]
    with open(os.path.join(path, "results.txt")) as f:
        assert f.read() == "staged"
    folder.close()
    assert os.path.isdir(path) and folder.path == path
    removeDeadFolders(str(tmp_path), "korvel-predict-")
    assert not os.path.exists(path)


def test_closing_removes_the_folder(tmp_path):
    with ScratchFolder(tmp_path, "ferrix-build-") as folder:
        path = folder.path
        os.makedirs(os.path.join(path, "sub"))
        target = tmp_path / "linked"
        target.mkdir()
        (target / "keep").write_text("x")
        os.symlink(str(target), os.path.join(path, "sub", "link"))
    assert not os.path.exists(path) and (target / "keep").exists()
    folder.close()
    dropped = ScratchFolder(str(tmp_path), "ferrix-build-").path
    assert not os.path.exists(dropped)  # dropped unclosed: removed too
    assert sorted(os.listdir(str(tmp_path))) == ["linked"]


def test_a_folder_that_cannot_be_removed_keeps_its_mark_for_a_later_sweep(tmp_path):
    """Closed in a folder that could not be written, a scratch folder was
    emptied of its mark too and stayed for good; swept there, the same."""
    from programs_support import unwritable
    parent = tmp_path / "parent"
    parent.mkdir()
    folder = ScratchFolder(str(parent), ".korvel-training-")
    killed = killed_scratch_folder(tmp_path, parent, ".korvel-training-")
    path = folder.path
    os.makedirs(os.path.join(path, "sub"))
    with open(os.path.join(path, "sub", "weights.nml"), "w") as f:
        f.write("staged")
    if not unwritable(parent):
        pytest.skip("no folder can be made unwritable here")
    try:
        folder.close()
        removeDeadFolders(str(parent), ".korvel-training-")
        # what could go went; each keeps its mark, and so stays the sweep's
        assert os.listdir(path) == os.listdir(str(killed)) == [".korvel-scratch"]
    finally:
        unwritable(parent, on=False)
    assert sorted(deadFolders(str(parent), ".korvel-training-")) == sorted([path, str(killed)])
    removeDeadFolders(str(parent), ".korvel-training-")
    assert os.listdir(str(parent)) == []


@pytest.mark.parametrize("prefix, error", [
    ("a/b-", ValueError), ("", ValueError), ("x\0y", ValueError),
])
def test_a_prefix_that_is_not_a_name_is_refused(tmp_path, prefix, error):
    with pytest.raises(error):
        ScratchFolder(str(tmp_path), prefix)
    with pytest.raises(error):
        removeDeadFolders(str(tmp_path), prefix)
    assert os.listdir(str(tmp_path)) == []


def test_a_missing_parent_is_named(tmp_path):
    with pytest.raises(FileNotFoundError) as e:
        ScratchFolder(str(tmp_path / "missing"), "korvel-predict-")
    assert e.value.filename == str(tmp_path / "missing")
    assert deadFolders(str(tmp_path / "missing"), "korvel-predict-") == []
    removeDeadFolders(str(tmp_path / "missing"), "korvel-predict-")


def test_a_forked_worker_dropping_its_copy_leaves_the_folder(tmp_path):
    """A worker forked by the run holds a copy of the folder: only the
    maker removes it or lets its lock go."""
    folder = ScratchFolder(str(tmp_path), "$PyExt")
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            folder.release()
            folder.close()
            del folder
            import gc
            gc.collect()
        except BaseException:
            code = 1
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert os.path.isdir(folder.path) and deadFolders(str(tmp_path), "$PyExt") == []
    folder.close()
    assert os.listdir(str(tmp_path)) == []


def test_a_creation_into_a_source_folder_keeps_the_users_build_folders(tmp_path):
    """`createmodeltrainingbase(..., tempdir=td)` removed
    `td/ferrix-build-999999-abc/mine.txt`."""
    import io
    from korvel.core import qxprograms
    td = tmp_path / "td"
    td.mkdir()
    mine = td / "ferrix-build-999999-abc"
    mine.mkdir()
    (mine / "mine.txt").write_text("mine")
    killed = killed_scratch_folder(tmp_path, td, "ferrix-build-")
    rows = [["Name", "SMILES", "logS"], ["m1", "CCO", "0.5"], ["m2", "CCCN", "0.1"]]
    lib, _ = qxprograms.createmodeltrainingbase(rows, outputdir=str(tmp_path / "out"), tempdir=str(td),
                                                modulename="data", atoms=["C", "N", "O"], hidden=1,
                                                fanprogress=False, writer=io.StringIO())
    assert os.path.exists(lib)
    assert (mine / "mine.txt").read_text() == "mine" and not killed.exists()
    assert not [p for p in td.iterdir() if p.name.startswith("ferrix-build-") and p != mine]


def test_a_scratch_folder_is_known_by_a_mark_that_names_it(tmp_path):
    """A folder copied with its mark (cp -a of the folder around it), and
    one an earlier version marked without naming the folder, are not the
    package's to remove: only the folder the mark was written for is."""
    parent = tmp_path / "parent"
    parent.mkdir()
    killed = killed_scratch_folder(tmp_path, parent, ".korvel-training-")
    (killed / "weights.nml").write_text("half")
    copy = parent / (killed.name[:-8] + "copyabcd")
    subprocess.run(["cp", "-a", str(killed), str(copy)], check=True)
    earlier = parent / (killed.name[:-8] + "earlierx")
    earlier.mkdir()
    (earlier / "weights.nml").write_text("kept")
    text = (killed / ".korvel-scratch").read_text()
    (earlier / ".korvel-scratch").write_text(text[:text.index("folder ")])
    assert deadFolders(str(parent), ".korvel-training-") == [str(killed)]
    removeDeadFolders(str(parent), ".korvel-training-")
    assert sorted(os.listdir(str(parent))) == sorted([copy.name, earlier.name])
    assert (copy / "weights.nml").read_text() == "half" and (earlier / "weights.nml").read_text() == "kept"
