"""Two model-set creations of one set into one folder: the second is refused
while the first writes, naming the first's process, before it makes
anything; a lock left by a creation that is gone (its mark there, its flock
free) is taken over, any other file at the lock's name is the user's; the
lock goes with the creation however it ends."""
import io
import os
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from korvel.core import qxprograms

DATA = Path(__file__).resolve().parent / "data"
ATOMS = ["C", "N", "O", "S", "F", "Cl", "Br", "I"]
ROWS = [["Name", "SMILES", "logS"], ["m1", "CCO", "0.5"], ["m2", "CCCN", "0.1"], ["m3", "CC(=O)O", "1.2"]]
# The first line of every lock a creation writes; its process id follows.
MARK = "korvel model-set lock: held by the creation or training that writes this set\n"

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX file locks")


def create(out, rows=ROWS, **kw):
    kw.setdefault("writer", io.StringIO())
    return qxprograms.createmodeltrainingbase([list(r) for r in rows], outputdir=str(out), modulename="Contested",
                                              atoms=ATOMS, hidden=1, fanprogress=False, **kw)


# A first creation that stops in its progress report until the test lets it
# go on; it says when it is there, then prints what it made.
FIRST = """
    import io, os, sys, time
    from korvel.core import qxprograms
    qxprograms.USE_PARALLEL_MODEL = 0

    def progress(count):
        if count == 1:
            open(READY, "w").close()
            while not os.path.exists(GO):
                time.sleep(0.05)
        return True

    lib, _ = qxprograms.createmodeltrainingbase(ROWS, outputdir=OUT, modulename="Contested", atoms=ATOMS, hidden=1,
                                                writer=io.StringIO(), fanprogress=False, progress=progress)
    print(lib)
"""


def child_env():
    import korvel
    env = dict(os.environ)
    pkg_root = str(Path(korvel.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [pkg_root, env.get("PYTHONPATH")]))
    return env


def wait_for(path, child):
    deadline = time.time() + 120
    while not path.exists():
        if child.poll() is not None:
            pytest.fail("the first creation ended early: %s" % child.stderr.read())
        if time.time() > deadline:
            child.kill()
            pytest.fail("the first creation never reached its progress report")
        time.sleep(0.05)


def test_a_second_creation_of_the_set_is_refused_while_the_first_writes(tmp_path):
    out = tmp_path / "out"
    names = dict(READY=str(tmp_path / "ready"), GO=str(tmp_path / "go"), OUT=str(out), ROWS=ROWS, ATOMS=ATOMS)
    code = "".join("%s = %r\n" % kv for kv in names.items()) + textwrap.dedent(FIRST)
    first = subprocess.Popen([sys.executable, "-c", code], env=child_env(), cwd=str(tmp_path),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for(tmp_path / "ready", first)
        made = sorted(os.listdir(str(out)))
        model_folder = sorted(os.listdir(str(out / "contested")))
        with pytest.raises(qxprograms.QXProgramError) as e:
            create(out, rows=ROWS[:2])
        text = str(e.value)
        assert "process %d" % first.pid in text and "'contested'" in text and repr(str(out)) in text
        assert str(out / "contested.lock") in text
        # the refused creation touched neither the model folder nor the lock
        assert sorted(os.listdir(str(out))) == made and sorted(os.listdir(str(out / "contested"))) == model_folder
        assert (out / "contested.lock").read_text() == MARK + "%d\n" % first.pid
    finally:
        (tmp_path / "go").touch()
        stdout, stderr = first.communicate(timeout=300)
    assert first.returncode == 0, stderr
    lib = stdout.splitlines()[-1]
    assert os.path.exists(lib)
    # the lock went with the first creation; the set is the first one's, and
    # a creation now goes on
    assert not (out / "contested.lock").exists()
    lib2, _ = create(out)
    assert lib2 == lib and not (out / "contested.lock").exists()


def test_a_creation_in_this_process_refuses_a_nested_one(tmp_path):
    out = tmp_path / "out"
    refused = []

    def progress(count):
        if count == 1:
            with pytest.raises(qxprograms.QXProgramError) as e:
                create(out)
            refused.append(str(e.value))
        return True

    lib, _ = create(out, progress=progress)
    assert os.path.exists(lib) and len(refused) == 1 and "in this process" in refused[0]
    assert sorted(os.listdir(str(out))) == sorted(["contested", os.path.basename(lib)])


# Takes the set's lock as a training does, says so, and waits to be killed.
HOLDER = """
    import sys
    from korvel.core import qxprograms
    lock = qxprograms.SetLock(sys.argv[1], "Contested")
    print("held", flush=True)
    sys.stdin.read()
"""


def killed_holder(out):
    """The lock file a run killed midway (SIGKILL) left in `out`."""
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLDER), str(out)], env=child_env(),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "held\n"
    holder.kill()
    holder.wait()
    holder.stdin.close()
    holder.stdout.close()
    return holder.pid


def test_a_lock_left_by_a_creation_that_is_gone_is_taken_over(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    pid = killed_holder(out)
    assert (out / "contested.lock").read_text() == MARK + "%d\n" % pid
    lib, _ = create(out)
    assert os.path.exists(lib) and not (out / "contested.lock").exists()


def dead_pid():
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()
    return gone.pid


@pytest.mark.parametrize("left", ["mark", "dead"], ids=["only the mark", "a gone creation's id"])
def test_a_lock_held_by_a_live_process_that_wrote_no_id_is_refused(tmp_path, left):
    """Taken, but its holder's id not yet written over what was there."""
    out = tmp_path / "out"
    out.mkdir()
    lock = out / "contested.lock"
    lock.write_text(MARK + "%d\n" % dead_pid() if left == "dead" else MARK)
    holder = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import fcntl, sys
        f = open(%r, "a")
        fcntl.flock(f, fcntl.LOCK_EX)
        print("held", flush=True)
        sys.stdin.read()
    """ % str(lock))], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        with pytest.raises(qxprograms.QXProgramError, match="a process that has not yet written its id"):
            create(out)
        assert os.listdir(str(out)) == ["contested.lock"]
    finally:
        holder.stdin.close()
        holder.wait()
    create(out)
    assert not lock.exists()


@pytest.mark.parametrize("how", ["stopped", "failed", "bad row"])
def test_the_lock_goes_however_the_creation_ends(tmp_path, how):
    out = tmp_path / "out"
    rows = [list(r) for r in ROWS]
    kw = {}
    if how == "stopped":
        kw["progress"] = lambda count: False
        assert create(out, rows, **kw) == ("", None)
    else:
        if how == "failed":
            rows[2][1] = "C(C"
        else:
            rows[2][2] = "high"
        with pytest.raises(Exception):
            create(out, rows, **kw)
        # a failed run also takes away the output folder it made
        assert not out.exists()
    assert not (out / "contested.lock").exists()


def _symlink(out, victim):
    os.symlink(str(victim), str(out / "contested.lock"))


def _hard_link(out, victim):
    os.link(str(victim), str(out / "contested.lock"))


def _hard_link_holding_an_id(out, victim):
    victim.write_text("%d\n" % dead_pid())
    os.link(str(victim), str(out / "contested.lock"))


def _own_file(out, victim):
    (out / "contested.lock").write_text("my notes on the contested set\n")


def _folder(out, victim):
    (out / "contested.lock").mkdir()
    (out / "contested.lock" / "inside.txt").write_text("keep")


def _fifo(out, victim):
    os.mkfifo(str(out / "contested.lock"))


def _empty_file(out, victim):
    (out / "contested.lock").write_text("")


def _a_process_id(out, victim):
    (out / "contested.lock").write_text("777777\n")


def _a_process_id_without_line_end(out, victim):
    (out / "contested.lock").write_text("777777")


def _a_gone_process_id(out, victim):
    (out / "contested.lock").write_text("%d\n" % dead_pid())


def _the_mark_cut_short(out, victim):
    (out / "contested.lock").write_text(MARK[:10])


def _a_killed_holders_lock_linked_elsewhere(out, victim):
    killed_holder(out)
    victim.unlink()
    os.link(str(out / "contested.lock"), str(victim))


FOREIGN = "a file without the mark of a creation's lock"


@pytest.mark.parametrize("make, what", [
    (_symlink, "a symbolic link"),
    (_hard_link, "a file with other names (a hard link)"),
    (_hard_link_holding_an_id, "a file with other names (a hard link)"),
    (_own_file, FOREIGN),
    (_folder, "a folder"),
    (_fifo, "not a regular file"),
    (_empty_file, FOREIGN),
    (_a_process_id, FOREIGN),
    (_a_process_id_without_line_end, FOREIGN),
    (_a_gone_process_id, FOREIGN),
    (_the_mark_cut_short, FOREIGN),
    (_a_killed_holders_lock_linked_elsewhere, "a file with other names (a hard link)"),
])
def test_a_file_of_the_lock_name_that_no_creation_made_is_left_as_it_is(tmp_path, make, what):
    """The lock file used to be opened with truncation and removed at the
    end: a user's own file of that name was emptied then deleted, and a hard
    link at that name emptied the file it links to.  A file that held a
    process id line, or nothing, was taken for a creation's and deleted: only
    a file bearing a creation's mark is taken over."""
    out = tmp_path / "out"
    out.mkdir()
    victim = tmp_path / "victim.txt"
    victim.write_text("keep")
    make(out, victim)
    lock = out / "contested.lock"
    before = victim.read_text()
    content = lock.read_text() if lock.is_file() and not lock.is_symlink() else None
    with pytest.raises(qxprograms.QXProgramError) as e:
        create(out)
    assert str(e.value) == (
        "the model set 'contested' cannot be written into the folder %r: its lock file %s is %s, not a lock a "
        "creation left; it was left as it is: move or rename it, or write the set into another folder"
        % (str(out), lock, what))
    # nothing made, nothing emptied or removed
    assert victim.read_text() == before and os.listdir(str(out)) == ["contested.lock"]
    if content is not None:
        assert lock.read_text() == content
    if what == "a folder":
        assert (lock / "inside.txt").read_text() == "keep"
