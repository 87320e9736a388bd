"""A model-set creation builds its new model folder beside the earlier one
and puts it in place whole at the end: a failure, an interrupt, a full disk
or a kill while the set is written leaves the earlier set exactly as it
was; a creation killed while it puts the new folder in place leaves it to
the next creation of the set, which finishes it; the user's entries of the
earlier folder move into the new one."""
import errno
import fcntl
import io
import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import korvel
from ferrix import _ferrixnet
from ferrix import ferrixconst as C
from files_support import file_size_limit
from korvel.core import qxprograms
from programs_support import set_copy, tree
from temporaries_support import preloaded

ATOMS = ["C", "N", "O"]
ROWS = [["Name", "SMILES", "logS"], ["m1", "CCO", "0.5"], ["m2", "CCCN", "0.1"], ["m3", "CC(=O)O", "1.2"],
        ["m4", "OCCN", "0.7"], ["m5", "CC(=O)NC", "0.3"]]
MARK = ".korvel-model-folder"

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="POSIX files, a preloaded library")


def create(out, **kw):
    kw.setdefault("writer", io.StringIO())
    kw.setdefault("hidden", 1)
    # a table of its own: the shared default is rewritten by every creation
    kw.setdefault("connect", {})
    return qxprograms.createmodeltrainingbase([list(r) for r in ROWS], outputdir=str(out), modulename="Data",
                                              atoms=ATOMS, fanprogress=False, **kw)


@pytest.fixture(scope="module")
def earlier_sets(tmp_path_factory):
    """The output folder of a creation of each saving format."""
    made = {}
    for fmt in (C.SF_CCODEMULTI, C.SF_XML, C.SF_NML):
        out = tmp_path_factory.mktemp("earlier%d" % fmt) / "out"
        create(out, savingformat=fmt, maxworkers=0)
        made[fmt] = out
    return made


def earlier_set(tmp_path, earlier_sets, fmt):
    return set_copy(tmp_path, earlier_sets, fmt)


def _xml(out):
    return dict(savingformat=C.SF_XML)


def _nml(out):
    return dict(savingformat=C.SF_NML)


def _xml_in_place(out):
    # The caller's folder, written into: no folder made anew.
    return dict(savingformat=C.SF_XML, docreatefolder=False)


def _c_sources_in_the_model_folder(out):
    return dict(savingformat=C.SF_CCODEMULTI, tempdir=str(out / "data"), maxworkers=0)


def _memory(n):
    return MemoryError()


def _interrupt(n):
    return KeyboardInterrupt()


def _full_disk(n):
    return OSError(errno.ENOSPC, "No space left on device", "m%d" % n)


@pytest.mark.parametrize("fault", [_memory, _interrupt, _full_disk], ids=["memory", "Ctrl-C", "full disk"])
@pytest.mark.parametrize("fmt, road", [(C.SF_XML, _xml), (C.SF_NML, _nml), (C.SF_CCODEMULTI, _c_sources_in_the_model_folder),
                                       (C.SF_XML, _xml_in_place)],
                         ids=["XML", "NML", "C sources in the model folder", "XML written in place"])
def test_a_fault_while_the_set_is_written_leaves_the_earlier_set(tmp_path, earlier_sets, monkeypatch, fmt, road,
                                                                 fault):
    """The models were written into the emptied model folder one by one: the
    folder was left with the data file and the models written so far, or the
    mark alone."""
    out = earlier_set(tmp_path, earlier_sets, fmt)
    (out / "data" / ".notes").write_text("mine\n")
    before = tree(tmp_path)
    written = []
    save = _ferrixnet.Network.saveModel

    def failing(network, *args, **kw):
        written.append(args[0])
        if len(written) == 3:
            raise fault(3)
        return save(network, *args, **kw)

    monkeypatch.setattr(_ferrixnet.Network, "saveModel", failing)
    error = type(fault(3))
    with pytest.raises(error):
        create(out, hidden=2, **road(out))
    assert len(written) == 3
    assert tree(tmp_path) == before


@pytest.mark.parametrize("in_place", [False, True], ids=["made anew", "written in place"])
@pytest.mark.parametrize("fmt", [C.SF_XML, C.SF_NML], ids=["XML", "NML"])
def test_a_file_size_limit_met_while_the_set_is_written_leaves_the_earlier_set(tmp_path, earlier_sets, fmt,
                                                                               in_place):
    """The issue's reproduction: a file-size limit stands for a full disk.
    Written in place (into the caller's folder, none made anew), the models
    that fitted were written over the earlier ones, and the data file too:
    the limit takes all but the largest new model."""
    out = earlier_set(tmp_path, earlier_sets, fmt)
    new = dict(hidden=10, maxgrade=20, savingformat=fmt, docreatefolder=not in_place)
    (tmp_path / "new" / "data").mkdir(parents=True)
    create(tmp_path / "new", **new)
    sizes = [len(v[1]) for k, v in tree(tmp_path / "new" / "data").items() if k != "data.csv" and v[0] == "file"]
    assert len(set(sizes)) > 1
    shutil.rmtree(str(tmp_path / "new"))
    before = tree(tmp_path)
    limit = max(sizes) - 1
    with pytest.raises(OSError) as e, file_size_limit(limit):
        create(out, **new)
    assert e.value.errno == errno.EFBIG
    # named as the file of the model folder it was to become
    assert os.path.dirname(e.value.filename) == str(out / "data")
    assert tree(tmp_path) == before


def test_a_file_size_limit_met_as_the_sources_are_gathered_names_the_file(tmp_path, earlier_sets):
    """The compiled set's chunk of model sources, written into its build
    folder: the error named no file.  The limit takes each source, not the
    chunk of them all."""
    out = earlier_set(tmp_path, earlier_sets, C.SF_CCODEMULTI)
    sources = tmp_path / "sources"
    sources.mkdir()
    c_set = dict(savingformat=C.SF_CCODEMULTI, tempdir=str(sources), maxworkers=0)
    create(tmp_path / "other", **c_set)
    sizes = [p.stat().st_size for p in sources.glob("*.c")]
    before = tree(tmp_path)
    with pytest.raises(OSError) as e, file_size_limit((max(sizes) + sum(sizes)) // 2):
        create(out, **c_set)
    assert e.value.errno == errno.EFBIG
    assert os.path.basename(e.value.filename) == "chunk0.c", e.value
    assert tree(tmp_path) == before


def test_a_file_of_the_users_put_at_a_models_name_during_the_run_is_refused(tmp_path, earlier_sets):
    """The user's file replaced the earlier set's model while the run went
    on: the new set's model replaced it in turn, without a word."""
    out = earlier_set(tmp_path, earlier_sets, C.SF_XML)
    seen = {}

    def callback(*args):
        (out / "data" / "m2.xml").write_text("<my own notes/>\n")
        # the run's lock and the new set's folder go with the refusal
        seen["tree"] = {k: v for k, v in tree(tmp_path).items()
                        if not k.startswith("out/.korvel-set-") and k != "out/data.lock"}

    with pytest.raises(qxprograms.QXProgramError, match=r"its model folder %s holds what no creation made \(m2.xml\)"
                       % (out / "data")):
        create(out, hidden=2, savingformat=C.SF_XML, callback=callback)
    assert tree(tmp_path) == seen["tree"]


def test_the_new_model_folder_keeps_the_earlier_ones_mode(tmp_path):
    out = tmp_path / "out"
    create(out, savingformat=C.SF_XML)
    umask = os.umask(0)
    os.umask(umask)
    assert os.stat(str(out / "data")).st_mode & 0o7777 == 0o777 & ~umask
    os.chmod(str(out / "data"), 0o750)
    create(out, savingformat=C.SF_NML, hidden=2)
    assert os.stat(str(out / "data")).st_mode & 0o7777 == 0o750
    assert sorted(os.listdir(str(out))) == ["data"]
    assert sorted(os.listdir(str(out / "data"))) == [MARK, "data.csv", "m1.nml", "m2.nml", "m3.nml", "m4.nml",
                                                     "m5.nml"]


def ident(path):
    st = os.lstat(str(path))
    return "%d:%d" % (st.st_dev, st.st_ino)


# Records a dead staging folder may hold: each builds one in `staging` (its
# "set" holding a file of the user's, "notes") beside the model folder
# out/data, and gives what the next creation says of it.
def _no_record(out, staging):
    return None, None


def _cut_short(out, staging):
    return b"korvel model-folder placing 2\nfolder %s\nparent %s\nplace 64617461 1" % (
        ident(staging).encode(), ident(out).encode()), "damaged"


def _of_another_kind(out, staging):
    return b"my notes\n", "damaged"


def _an_earlier_versions(out, staging):
    return b"korvel model-folder placing 1\nfolder 64617461\nnew 1 2\nold none\nend\n", "earlier"


def _another_sets_damaged(out, staging):
    # "other" is another set of the output folder: its own creation tells
    return b"korvel model-folder placing 2\nfolder %s\nparent %s\nplace 6f74686572 1:2 none\nmade zz\nend\n" % (
        ident(staging).encode(), ident(out).encode()), ""


def _a_nul_in_a_made_name(out, staging):
    # the new set in place, the earlier folder in the staging folder: "notes"
    # cut at the NUL would be a name the earlier creation made
    return b"korvel model-folder placing 2\nfolder %s\nparent %s\nplace 64617461 %s %s\nmade %s 1:2\nend\n" % (
        ident(staging).encode(), ident(out).encode(), ident(out / "data").encode(),
        ident(staging / "set").encode(), b"notes\x00x".hex().encode()), "damaged"


def _made_for_another_folder(out, staging):
    # whole, and naming this set, but written for another staging folder: a copy
    return b"korvel model-folder placing 2\nfolder 1:2\nparent %s\nplace 64617461 %s %s\nend\n" % (
        ident(out).encode(), ident(out / "data").encode(), ident(staging / "set").encode()), "copied"


@pytest.mark.parametrize("build", [_no_record, _cut_short, _of_another_kind, _an_earlier_versions,
                                   _another_sets_damaged, _a_nul_in_a_made_name, _made_for_another_folder])
def test_what_a_creation_killed_before_its_placing_left_goes_unless_its_record_says_otherwise(tmp_path, build):
    """A staging folder that bears the package's mark, its run gone and no
    record of a placing in it, holds a set never put in place: removed.  One
    whose record cannot be read, was written for another folder or by an
    earlier version may hold the earlier set and the user's entries: kept
    as it is, marked, and said unless the record names another set.  A
    folder without the mark is the user's, whatever its name.  A made name
    holding a NUL was cut at it; another set's damaged record lost its mark
    and was said to be this set's."""
    out = tmp_path / "out"
    create(out, savingformat=C.SF_XML)
    dead = _ferrixnet.ScratchFolder(str(out), ".korvel-set-")
    dead.release()
    staging = Path(dead.path)
    (staging / "set").mkdir()
    (staging / "set" / "notes").write_text("mine\n")
    record, said = build(out, staging)
    if record is not None:
        (staging / ".korvel-placing").write_bytes(record)
    users = out / ".korvel-set-123-abcdefgh"
    users.mkdir()
    (users / "kept.txt").write_text("mine\n")
    before = tree(staging)
    writer = io.StringIO()
    create(out, savingformat=C.SF_XML, hidden=2, writer=writer)
    assert (users / "kept.txt").read_text() == "mine\n"
    if record is None:
        assert sorted(os.listdir(str(out))) == [".korvel-set-123-abcdefgh", "data"]
        return
    assert sorted(os.listdir(str(out))) == sorted([".korvel-set-123-abcdefgh", staging.name, "data"])
    assert tree(staging) == before  # marked still, nothing moved nor removed
    told = writer.getvalue()
    if not said:
        assert staging.name not in told
    elif said == "damaged":
        assert "is damaged (%s): what it left is in %s, kept as it is" % (staging / ".korvel-placing",
                                                                          staging) in told
    elif said == "earlier":
        assert "a creation of an earlier version killed while it put the model folder %s in place left %s: kept " \
               "as it is" % (out / "data", staging) in told
    else:
        assert "%s holds the record of a placing made for another folder" % staging in told


# What an earlier version's creation killed between the exchange of the
# folders and the move of the user's entries left: its staging folder, whose
# mark names no identity, holding the earlier folder with those entries.
EARLIER_MARK = b"korvel scratch folder: removed by the package once the run that holds a lock on this file is gone"


@pytest.mark.parametrize("live", [False, True], ids=["its run gone", "its run at work"])
def test_an_earlier_versions_killed_placing_is_said(tmp_path, live):
    """Such a folder was passed over without a word: the user's entries
    stayed in it, and nothing told them where."""
    out = tmp_path / "out"
    create(out, savingformat=C.SF_XML)
    staging = out / ".korvel-set-4242-abcdefgh"
    (staging / "set" / ".mine").mkdir(parents=True)
    (staging / "set" / ".notes").write_text("mine\n")
    (staging / "set" / ".mine" / "x").write_text("mine too\n")
    (staging / ".korvel-scratch").write_bytes(EARLIER_MARK)
    (staging / ".korvel-placing").write_bytes(b"korvel model-folder placing 1\nfolder 64617461\nnew 1 2\n"
                                              b"old 1 3\nmade 6d312e786d6c\nend\n")
    before = tree(staging)
    writer = io.StringIO()
    with open(str(staging / ".korvel-scratch")) as mark:
        if live:
            fcntl.flock(mark, fcntl.LOCK_EX)
        create(out, savingformat=C.SF_XML, hidden=2, writer=writer)
    assert tree(staging) == before
    said = "a creation of an earlier version killed while it put the model folder %s in place left %s: kept as " \
           "it is" % (out / "data", staging)
    assert (said in writer.getvalue()) == (not live)


def test_a_staging_folder_keeps_its_mark_until_what_it_holds_is_gone(tmp_path):
    """Something in a dead staging folder that could not go: its removal
    took the mark first, and the folder stayed for good."""
    from programs_support import unwritable
    out = tmp_path / "out"
    create(out, savingformat=C.SF_XML)
    dead = _ferrixnet.ScratchFolder(str(out), ".korvel-set-")
    dead.release()
    stuck = Path(dead.path, "set", "sub")
    stuck.mkdir(parents=True)
    (stuck / "m1.xml").write_text("half a model")
    if not unwritable(stuck):
        pytest.skip("no folder can be made unwritable here")
    try:
        create(out, savingformat=C.SF_XML, hidden=2)
        assert sorted(os.listdir(dead.path)) == [".korvel-scratch", "set"]
        assert _ferrixnet.deadFolders(str(out), ".korvel-set-") == [dead.path]
    finally:
        unwritable(stuck, on=False)
    create(out, savingformat=C.SF_XML, hidden=2)
    assert sorted(os.listdir(str(out))) == ["data"]


# Kills the creation (or refuses its exchange of folders) at the step that
# KORVEL_TEST_PLACING names: "before" and "after" its exchange of the two
# folders, "fallback" refuses the exchange as a file system that cannot
# exchange does, "between" refuses it and kills the creation between the
# fallback's two renames.
_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int step(const char *name) {
    const char *at = getenv("KORVEL_TEST_PLACING");
    return at != NULL && strcmp(at, name) == 0;
}

/* A path in a staging folder, given whole or relative to a folder open as dirfd. */
static int staged(int dirfd, const char *path) {
    if (strstr(path, "/.korvel-set-") != NULL || strncmp(path, ".korvel-set-", 12) == 0) return 1;
    if (dirfd == AT_FDCWD) return 0;
    char self[64], where[4096];
    snprintf(self, sizeof self, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(self, where, sizeof where - 1);
    if (n <= 0) return 0;
    where[n] = 0;
    return strstr(where, "/.korvel-set-") != NULL;
}

static int ends_old(const char *path) {
    size_t n = strlen(path);
    return (n == 3 || (n > 3 && path[n - 4] == '/')) && strcmp(path + n - 3, "old") == 0;
}

int renameat2(int fromdir, const char *from, int todir, const char *to, unsigned int flags) {
    static int (*real)(int, const char *, int, const char *, unsigned int);
    if (!real) real = (int (*)(int, const char *, int, const char *, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    if ((flags & 2) && (staged(fromdir, from) || staged(todir, to))) {
        if (step("before")) kill(getpid(), SIGKILL);
        if (step("fallback") || step("between")) {
            errno = EINVAL;
            return -1;
        }
        int done = real(fromdir, from, todir, to, flags);
        if (step("after")) kill(getpid(), SIGKILL);
        return done;
    }
    return real(fromdir, from, todir, to, flags);
}

int renameat(int fromdir, const char *from, int todir, const char *to) {
    static int (*real)(int, const char *, int, const char *);
    if (!real) real = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
    int done = real(fromdir, from, todir, to);
    if (step("between") && staged(todir, to) && ends_old(to)) kill(getpid(), SIGKILL);
    return done;
}
"""

_CHILD = r"""
import io, json, sys
from korvel.core import qxprograms
job = json.loads(sys.argv[1])
qxprograms.createmodeltrainingbase(job["rows"], outputdir=job["out"], modulename="Data", atoms=job["atoms"],
                                   hidden=2, connect={}, savingformat=job["format"], writer=io.StringIO(),
                                   fanprogress=False)
print("done")
"""

def shim():
    return preloaded(_SHIM, "placing")


def create_in_child(out, fmt, step):
    env = dict(os.environ, LD_PRELOAD=shim(), KORVEL_TEST_PLACING=step)
    root = str(Path(korvel.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    job = json.dumps({"rows": ROWS, "out": str(out), "format": fmt, "atoms": ATOMS})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(_CHILD), job], env=env, capture_output=True,
                          text=True, timeout=300)


def visible(entries):
    return {k: v for k, v in entries.items() if not k.startswith(".") or k == MARK}


def users(entries):
    return {k: v for k, v in entries.items() if k.startswith(".") and k != MARK}


@pytest.mark.parametrize("fmt", [C.SF_XML, C.SF_CCODEMULTI], ids=["XML", "C"])
@pytest.mark.parametrize("step, left", [("before", "earlier"), ("after", "new"), ("fallback", "new"),
                                        ("between", None)],
                         ids=["killed before the exchange", "killed after it", "no exchange",
                              "killed between the two renames"])
def test_a_placing_cut_short_is_finished_by_the_next_creation(tmp_path, earlier_sets, fmt, step, left):
    out = earlier_set(tmp_path, earlier_sets, fmt)
    (out / "data" / ".notes").write_text("mine\n")
    (out / "data" / ".cache").mkdir()
    (out / "data" / ".cache" / "in.txt").write_text("mine too\n")
    earlier = tree(out / "data")
    new = tmp_path / "new"
    create(new, hidden=2, savingformat=fmt)
    made = tree(new / "data")

    run = create_in_child(out, fmt, step)
    if step == "fallback":
        assert run.stdout == "done\n", run.stderr
        assert tree(out / "data") == dict(made, **users(earlier))
        assert sorted(os.listdir(str(out))) == sorted(os.listdir(str(new)))
        return
    assert run.returncode == -signal.SIGKILL, run.stderr
    if left == "earlier":
        assert tree(out / "data") == earlier
    elif left == "new":
        # the new set whole; the user's entries wait in the staging folder
        assert tree(out / "data") == made
    else:
        assert not os.path.lexists(str(out / "data"))

    # The next creation finishes the placing, then makes its own set.
    create(out, hidden=2, savingformat=fmt)
    assert tree(out / "data") == dict(made, **users(earlier))
    assert sorted(os.listdir(str(out))) == sorted(os.listdir(str(new)))


# A parallel creation over the earlier set in out/, in a process group of
# its own: each worker process, as it starts and before the pool's
# initializer runs, sends SIGINT to `AT_FORK` (itself, or its group: the
# terminal's Ctrl-C at that moment).
_CTRL_C = """
    import concurrent.futures, ctypes, functools, io, json, logging, multiprocessing, os, signal, sys
    from korvel.core import qxprograms
    signal.signal(signal.SIGINT, signal.default_int_handler)   # as an interactive run has it
    # Sent by the C library from the last hook, with no Python code in it:
    # an interrupt raised inside a hook would be dropped with it, this one
    # is raised as the worker goes on.
    libc = ctypes.CDLL(None)
    os.register_at_fork(after_in_child={"itself": functools.partial(libc["raise"], signal.SIGINT),
                                        "its group": functools.partial(libc.kill, 0, signal.SIGINT)}[AT_FORK])
    try:
        qxprograms.createmodeltrainingbase(ROWS, outputdir="out", modulename="Data", atoms=["C", "N", "O"],
                                           hidden=1, connect={}, writer=io.StringIO(), fanprogress=False,
                                           maxworkers=2)
        ended = "made"
    except BaseException as e:
        ended = type(e).__name__
    print(json.dumps([ended, len(multiprocessing.active_children())]))
"""


@pytest.mark.parametrize("at_fork, ended", [
    # each worker as it starts: the workers leave it to the creator, which
    # had none, and goes on
    ("itself", "made"),
    # the whole group as the first worker starts: the creator's Ctrl-C
    ("its group", "KeyboardInterrupt"),
], ids=["the workers", "the process group"])
def test_a_ctrl_c_as_the_workers_start_is_the_creators(tmp_path, earlier_sets, at_fork, ended):
    """A worker reached by the terminal's Ctrl-C before its initializer ran
    ended, and the pool with it: the creation ended in BrokenProcessPool
    instead of the KeyboardInterrupt, or failed with no Ctrl-C of its own."""
    out = earlier_set(tmp_path, earlier_sets, C.SF_CCODEMULTI)
    before = tree(out)
    code = "ROWS = %r\nAT_FORK = %r\n" % (ROWS, at_fork) + textwrap.dedent(_CTRL_C)
    env = dict(os.environ)
    root = str(Path(korvel.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    run = subprocess.run([sys.executable, "-c", code], cwd=str(tmp_path), env=env, capture_output=True, text=True,
                         timeout=120, start_new_session=True)
    # the pool is shut down before the call returns, its workers ended
    assert json.loads(run.stdout.splitlines()[-1]) == [ended, 0], run.stderr
    assert "Traceback" not in run.stderr  # no worker printed its own interrupt
    if ended == "made":
        assert tree(out) != before and sorted(os.listdir(str(out))) == ["data", "data.so"]
    else:
        assert tree(out) == before


# A parallel creation over the earlier set in argv[1] that meets a Ctrl-C
# (SIGINT to its process) as each worker is forked.  A thread that lets
# SIGINT through, as numpy's do, takes it while the creator holds it back.
_CTRL_C_AT_FORK = """
    import ctypes, functools, io, json, os, signal, sys, threading
    from korvel.core import qxprograms
    signal.signal(signal.SIGINT, signal.default_int_handler)   # as an interactive run has it
    threading.Thread(target=threading.Event().wait, daemon=True).start()
    libc = ctypes.CDLL(None)
    os.register_at_fork(after_in_parent=functools.partial(libc.kill, os.getpid(), signal.SIGINT))
    try:
        qxprograms.createmodeltrainingbase(ROWS, outputdir=sys.argv[1], modulename="Data", atoms=["C", "N", "O"],
                                           hidden=1, connect={}, writer=io.StringIO(), fanprogress=False,
                                           maxworkers=2)
        ended = "made"
    except BaseException as e:
        ended = type(e).__name__
    try:
        os.waitpid(-1, os.WNOHANG)
        left = True
    except ChildProcessError:
        left = False
    print(json.dumps([ended, left]), flush=True)
    os._exit(0)   # a worker left would hold the interpreter's exit forever
"""


def test_a_ctrl_c_as_a_worker_is_forked_is_raised_once_the_workers_are_ended(tmp_path, earlier_sets):
    """Raised in the creator as its first worker was forked, the
    KeyboardInterrupt cut the pool's start before it had a thread to end
    that worker: the call returned with the worker still running (and the
    interpreter's exit could wait for it forever)."""
    from child_support import run_child
    out = earlier_set(tmp_path, earlier_sets, C.SF_CCODEMULTI)
    before = tree(out)
    code = "ROWS = %r\n" % (ROWS,) + textwrap.dedent(_CTRL_C_AT_FORK)
    run = run_child(tmp_path, code, out, timeout=120)
    assert run.stdout.splitlines()[-1:] == ['["KeyboardInterrupt", false]'], run.stderr
    assert tree(out) == before


# A creation written into the caller's folder (docreatefolder=False) over an
# earlier set there, Ctrl-C (SIGINT to the process) coming as its first
# model takes its place.
_IN_PLACE = """
    import io, json, signal, sys
    from korvel.core import qxprograms
    signal.signal(signal.SIGINT, signal.default_int_handler)   # as an interactive run has it
    job = json.loads(sys.argv[1])
    try:
        qxprograms.createmodeltrainingbase(job["rows"], outputdir=job["out"], modulename="Data", atoms=job["atoms"],
                                           hidden=2, connect={}, savingformat=job["format"], writer=io.StringIO(),
                                           fanprogress=False, docreatefolder=False)
        print("made")
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
"""


@pytest.mark.parametrize("fmt, ext", [(C.SF_XML, ".xml"), (C.SF_NML, ".nml")], ids=["XML", "NML"])
def test_a_ctrl_c_as_a_set_written_in_place_takes_its_place_leaves_it_whole(tmp_path, fmt, ext):
    """The models were put in place together, then the data file by a
    save of its own: the KeyboardInterrupt raised between the two left every
    model new and the data file the earlier one."""
    from child_support import run_child
    from temporaries_support import stepping_in_a_put
    out, new = tmp_path / "out", tmp_path / "new"
    for folder in (out, new):
        (folder / "data").mkdir(parents=True)
    create(out, savingformat=fmt, docreatefolder=False)
    earlier = tree(out / "data")
    # other targets: another data file too
    rows = [ROWS[0]] + [[name, smiles, str(float(value) + 1)] for name, smiles, value in ROWS[1:]]
    qxprograms.createmodeltrainingbase([list(r) for r in rows], outputdir=str(new), modulename="Data", atoms=ATOMS,
                                       hidden=2, connect={}, savingformat=fmt, writer=io.StringIO(),
                                       fanprogress=False, docreatefolder=False)
    made = tree(new / "data")
    assert made.keys() == earlier.keys() and all(made[k] != earlier[k] for k in made)
    job = json.dumps({"rows": rows, "out": str(out), "format": fmt, "atoms": ATOMS})
    run = run_child(tmp_path, _IN_PLACE, job, env=stepping_in_a_put("m1" + ext, "interrupt"))
    # held from the first rename to the last, the interrupt is raised once
    # the whole set is in place
    assert run.stdout == "KeyboardInterrupt\n", run.stderr
    assert tree(out / "data") == made
    assert sorted(os.listdir(str(out))) == ["data"]


@pytest.mark.parametrize("fmt", [C.SF_XML, C.SF_CCODEMULTI], ids=["XML", "C"])
def test_a_creation_killed_at_any_step_of_its_staging_leaves_nothing_for_good(tmp_path, earlier_sets, fmt):
    """Killed between the making of its staging folder and of its mark, a
    re-creation left an empty, unmarked .korvel-set-* folder that no later
    creation took."""
    from swap_support import killing, spread, steps
    out = earlier_set(tmp_path, earlier_sets, fmt)
    earlier = tree(out / "data")
    made = tmp_path / "new"
    create(made, hidden=2, savingformat=fmt, maxworkers=0)
    new = tree(made / "data")
    job = json.dumps({"rows": ROWS, "out": str(out), "format": fmt, "atoms": ATOMS})
    code = textwrap.dedent(_CHILD).replace("fanprogress=False)", "fanprogress=False, maxworkers=0)")

    def killed_at(k, count=None):
        return subprocess.run([sys.executable, "-c", code, job], env=killing(out, ".korvel-set-", k, count),
                              capture_output=True, text=True, timeout=300)

    killed_at(0, tmp_path / "count")
    total = steps(tmp_path / "count")
    # the first steps make the staging folder and its mark
    for k in sorted(set(range(1, 6)) | set(spread(total, 10))):
        assert killed_at(k).returncode == -signal.SIGKILL
        assert tree(out / "data") in (earlier, new), k
        # the next creation finishes or sweeps what it left
        create(out, hidden=1, savingformat=fmt, maxworkers=0)
        assert tree(out / "data") == earlier
        assert sorted(os.listdir(str(out))) == sorted(os.listdir(str(made))), k


@pytest.mark.parametrize("fmt", [C.SF_XML, C.SF_NML], ids=["XML", "NML"])
def test_a_set_written_in_place_killed_at_any_step_is_whole_after_the_next_creation(tmp_path, fmt):
    """Killed as its files went in one by one, a creation written into the
    caller's folder left there the empty journal of its save, which no later
    look at the folder took."""
    from swap_support import killing, spread, steps
    out = tmp_path / "out"
    (out / "data").mkdir(parents=True)
    create(out, savingformat=fmt, docreatefolder=False)
    earlier = tree(out / "data")
    job = json.dumps({"rows": ROWS, "out": str(out), "format": fmt, "atoms": ATOMS})
    code = textwrap.dedent(_CHILD).replace("fanprogress=False)", "fanprogress=False, docreatefolder=False)")

    def killed_at(k, count=None):
        return subprocess.run([sys.executable, "-c", code, job], env=killing(out / "data", ".korvel-set-", k, count),
                              capture_output=True, text=True, timeout=300)

    killed_at(0, tmp_path / "count")
    total = steps(tmp_path / "count")
    # the last steps put the files in place
    for k in sorted(set(range(max(1, total - 15), total + 1)) | set(spread(total, 8))):
        assert killed_at(k).returncode == -signal.SIGKILL
        # the next creation finishes or sweeps what it left
        create(out, savingformat=fmt, docreatefolder=False)
        assert tree(out / "data") == earlier, k
        assert os.listdir(str(out)) == ["data"], k


def test_an_empty_unmarked_staging_folder_goes_only_when_its_maker_is_gone(tmp_path, live_pid):
    """What a run killed between the making of its staging folder and of
    its mark leaves holds nothing: it goes once its maker is gone.  One that
    holds anything, or is named after a live process, or otherwise, stays."""
    out = tmp_path / "out"
    create(out, savingformat=C.SF_XML)
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()
    empty = out / (".korvel-set-%d-abcdefgh" % gone.pid)
    full = out / (".korvel-set-%d-bcdefghi" % gone.pid)
    live = out / (".korvel-set-%d-cdefghij" % live_pid)
    other = out / ".korvel-set-123-abc"
    for folder in (empty, full, live, other):
        folder.mkdir()
    (full / "notes.txt").write_text("mine\n")
    create(out, savingformat=C.SF_XML, hidden=2)
    assert sorted(os.listdir(str(out))) == sorted(["data", full.name, live.name, other.name])
    assert (full / "notes.txt").read_text() == "mine\n"
