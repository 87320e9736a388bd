"""The package writes into its own scratch, staging and build folders
through the descriptor it holds them by (`heldpath`, /proc/<pid>/fd/<n>).
An error met there names the folder by the path it was made at, which
still means something once the run is over: a full disk during a creation
said "No space left on device: '/proc/<pid>/fd/5/m7.c'"."""
import errno
import io
import os
import stat
import sys
import tempfile

import pytest

from child_support import run_child
from examples_support import DATA, EXAMPLES, script
from files_support import file_size_limit
from ferrix import _ferrixnet
from ferrix import ferrixconst as C
from ferrix.modelset import CompileError
from korvel.core import qxprograms

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="held folders reached through /proc")

ROWS = [["Name", "SMILES", "logS"], ["m1", "CCO", "0.5"], ["m2", "CCCN", "0.1"], ["m3", "CC(=O)O", "1.2"],
        ["m4", "OCCN", "0.7"], ["m5", "CC(=O)NCCCCCCCO", "0.3"]]


def create(out, **kw):
    kw.setdefault("writer", io.StringIO())
    kw.setdefault("maxworkers", 0)
    return qxprograms.createmodeltrainingbase([list(r) for r in ROWS], outputdir=str(out), modulename="Data",
                                              atoms=["C", "N", "O"], hidden=1, connect={}, fanprogress=False,
                                              savingformat=C.SF_CCODEMULTI, **kw)


def held_in(text):
    return "/proc/%d/fd/" % os.getpid() in str(text)


def test_an_error_leaving_a_scratch_folder_names_it_by_its_path(tmp_path):
    """Every text of the error and of those it was raised from: file names,
    messages, a report kept beside the message; its type and the rest of
    its text stay, and another descriptor's path (a longer number) too."""
    with pytest.raises(RuntimeError) as caught:
        with _ferrixnet.ScratchFolder(str(tmp_path), "s-") as held:
            inside = held.heldpath
            other = inside + "7/x"
            try:
                raise OSError(errno.ENOSPC, "No space left on device", inside + "/m7.c", None, inside + "/m8.c")
            except OSError:
                error = CompileError("cc -o %s/a.o failed:\n%s/a.c: no room; %s" % (inside, inside, other), 1,
                                     "%s/a.c: no room" % inside)
                raise RuntimeError("the set could not be made: %s" % error) from error
    e, made = caught.value, held.path
    assert not os.path.lexists(made)
    assert str(e) == "the set could not be made: cc -o %s/a.o failed:\n%s/a.c: no room; %s" % (made, made, other)
    cause = e.__cause__
    assert type(cause) is CompileError and cause.returncode == 1
    assert cause.args == ("cc -o %s/a.o failed:\n%s/a.c: no room; %s" % (made, made, other),)
    assert cause.stderr == "%s/a.c: no room" % made
    context = e.__context__
    assert type(context) is OSError and context.errno == errno.ENOSPC
    assert (context.filename, context.filename2) == (made + "/m7.c", made + "/m8.c")
    assert str(context) == "[Errno 28] No space left on device: '%s/m7.c' -> '%s/m8.c'" % (made, made)


def test_a_full_temporary_folder_names_the_creations_source_folder(tmp_path, monkeypatch):
    """The sources of a compiled set are written into a fresh folder of the
    system's temporary folder: the error, and the line the creation writes
    for the molecule, named /proc/<pid>/fd/<n>/m2.c."""
    temp = tmp_path / "tmp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    writer = io.StringIO()
    with pytest.raises(OSError) as caught, file_size_limit(1024):
        create(tmp_path / "out", writer=writer)
    e = caught.value
    assert e.errno == errno.EFBIG
    assert not held_in(e) and not held_in(writer.getvalue()), (e, writer.getvalue())
    folder, name = os.path.split(e.filename)
    assert os.path.dirname(folder) == str(temp) and os.path.basename(folder).startswith("$PyExt"), e
    assert name.endswith(".c") and "%s/%s" % (folder, name) in writer.getvalue()


@pytest.mark.parametrize("maxworkers", [0, 2], ids=["serial", "pool"])
def test_the_workers_printed_error_names_the_creations_source_folder(tmp_path, monkeypatch, capfd, maxworkers):
    """The code worker, here or in a pool's process, prints a failed
    molecule's error before it reaches the creation: it printed
    "[Errno 27] File too large: '/proc/<pid>/fd/<n>/m1.c'"."""
    temp = tmp_path / "tmp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    with pytest.raises(OSError) as caught, file_size_limit(1024):
        create(tmp_path / "out", maxworkers=maxworkers)
    out = capfd.readouterr().out
    folder = os.path.dirname(caught.value.filename)
    assert os.path.dirname(folder) == str(temp), caught.value
    assert "/proc/" not in out, out
    printed = [line for line in out.splitlines() if line.startswith("[Errno %d] " % errno.EFBIG)]
    assert printed and all(line.startswith("[Errno 27] File too large: '%s/m" % folder) for line in printed), out
    # The rest of what it prints stays as it was: the error, then the molecule.
    lines = out.splitlines()
    for line in printed:
        assert lines[lines.index(line) + 1].startswith("None model index "), out


def test_a_full_disk_as_the_sources_are_gathered_names_the_build_folder(tmp_path):
    """The chunk of every source, written into the library's build folder
    (in the source folder given): the error named it by the held path."""
    sources = tmp_path / "sources"
    sources.mkdir()
    create(tmp_path / "other", tempdir=str(sources))
    sizes = [p.stat().st_size for p in sources.glob("*.c")]
    with pytest.raises(OSError) as caught, file_size_limit((max(sizes) + sum(sizes)) // 2):
        create(tmp_path / "out", tempdir=str(sources))
    e = caught.value
    assert e.errno == errno.EFBIG and not held_in(e), e
    folder, name = os.path.split(e.filename)
    assert (os.path.dirname(folder), name) == (str(sources), "chunk0.c"), e
    assert os.path.basename(folder).startswith("ferrix-build-")


def test_a_compilers_report_names_the_build_folder(tmp_path, monkeypatch):
    """The compiler is given the build folder's sources and objects by the
    held path, and says them so: its failure named the build folder
    /proc/<pid>/fd/<n>, in the command and in the report."""
    temp = tmp_path / "tmp"
    temp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    compiler = tmp_path / "cc"
    compiler.write_text('#!/bin/sh\nfor a; do last=$a; done\necho "$last: fatal error: error writing to '
                        '$TMPDIR/ccX.s: No space left on device" >&2\nexit 1\n')
    compiler.chmod(compiler.stat().st_mode | stat.S_IXUSR)
    with pytest.raises(CompileError) as caught:
        create(tmp_path / "out", compiler=str(compiler))
    e = caught.value
    assert e.returncode == 1
    assert not held_in(e) and not held_in(e.stderr), e
    lines = e.stderr.splitlines()
    assert len(lines) == 1 and lines[0].endswith("/ccX.s: No space left on device"), e.stderr
    build = lines[0].split(": fatal error")[0].rsplit("/", 1)[0]
    assert os.path.basename(build).startswith("ferrix-build-")
    assert os.path.basename(os.path.dirname(build)).startswith("$PyExt")
    assert os.path.dirname(os.path.dirname(build)) == str(temp)
    assert str(e).startswith("%s -c " % compiler) and e.stderr in str(e)


# predict_new.py with its temporary folder under a file-size limit: the
# private copy of the training's library fails.
PREDICT_LIMITED = """
    import resource, signal, sys
    sys.path.insert(0, {examples!r})
    sys.argv[0] = "predict_new.py"
    import predict_new
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
    sys.exit(predict_new.main(sys.argv[1:]))
"""


def test_a_full_temporary_folder_names_the_predictions_copy(tmp_path):
    """It said "[Errno 27] File too large: '<model>/own_base.so' ->
    '/proc/<pid>/fd/4/own_base.so'"."""
    base = DATA / "own_base.csv"
    trained = script("train_own_base.py", base, tmp_path / "model", "--hidden", "1", "--seed", "1", cwd=tmp_path)
    assert trained.returncode == 0, trained.stderr
    temp = tmp_path / "tmp"
    temp.mkdir()
    run = run_child(tmp_path, PREDICT_LIMITED.format(examples=str(EXAMPLES)), base, tmp_path / "model",
                    DATA / "own_new.csv", env={"TMPDIR": str(temp)})
    assert run.returncode == 1 and "/proc/" not in run.stderr, run.stderr
    assert run.stderr.startswith("predict_new.py: [Errno 27] File too large: '%s/" % (tmp_path / "model"))
    copy = run.stderr.split("' -> '")[1].split("'")[0]
    assert os.path.dirname(os.path.dirname(copy)) == str(temp), run.stderr
