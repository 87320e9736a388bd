"""What a training of the example scripts does to its folder: it replaces
the set, the weights, the record and the table an earlier training wrote,
all four or none (whether it fails, is interrupted with Ctrl-C or killed),
one training at a time; a file or folder of the user's at one of those
names is refused by name and left as it is."""
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from child_support import child_env, run_child, sigint, start_child
from examples_support import DATA, EXAMPLES, rows, script
from ferrix._ferrixnet import deadFolders
from programs_support import tree, unwritable
from temporaries_support import stepping_in_a_put

NEW = DATA / "own_new.csv"


def trained_folder(folder, *options):
    """A copy of own_base.csv in `folder` trained into `folder`/model, and
    what predict_new.py gives for the new molecules from it."""
    folder.mkdir(parents=True, exist_ok=True)
    base = folder / "own_base.csv"
    shutil.copy(str(DATA / "own_base.csv"), str(base))
    run = script("train_own_base.py", base, folder / "model", "--seed", "1", *options, cwd=folder)
    assert run.returncode == 0, run.stderr
    predicted = script("predict_new.py", base, folder / "model", NEW, cwd=folder)
    assert "esol157\t" in predicted.stdout, predicted.stderr
    return base, folder / "model", predicted.stdout


@pytest.fixture(scope="module")
def earlier(tmp_path_factory):
    """A folder trained with 2 hidden nodes: the earlier training."""
    return trained_folder(tmp_path_factory.mktemp("earlier"), "--hidden", "2")


@pytest.fixture(scope="module")
def retrained(tmp_path_factory):
    """What predict_new.py gives once the folder is trained again with 1."""
    return trained_folder(tmp_path_factory.mktemp("retrained"), "--hidden", "1")[2]


@pytest.fixture
def folder(earlier, tmp_path):
    """The earlier training, copied with its base."""
    base, model, predicted = earlier
    shutil.copytree(str(base.parent), str(tmp_path / "work"))
    return tmp_path / "work" / "own_base.csv", tmp_path / "work" / "model", predicted


def left_behind(model):
    return sorted(n for n in os.listdir(str(model)) if n.startswith(".") or n.endswith(".lock"))


# ---- files of the user's at the names a training writes ------------------------------------------

def test_files_of_the_users_at_the_names_a_training_writes_are_refused(tmp_path):
    """All three were replaced without a word, exit status 0."""
    (tmp_path / "p2").mkdir()
    (tmp_path / "p2" / "training.csv").write_text("precious\n")
    (tmp_path / "p2" / "weights.nml").write_text("notes\n")
    (tmp_path / "p2" / "mydata.so").write_text("lib\n")
    (tmp_path / "p2" / "weights.base").mkdir()
    shutil.copy(str(DATA / "own_base.csv"), str(tmp_path / "p2" / "mydata.csv"))
    before = tree(tmp_path)
    run = script("train_own_base.py", "p2/mydata.csv", "p2", "--hidden", "2", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 1 and run.stdout == ""
    p2 = tmp_path / "p2"
    assert run.stderr.splitlines() == [
        "%s is a file, not a model-set library: it was left as it is" % (p2 / "mydata.so"),
        "%s is a file, not weights a training wrote: it was left as it is" % (p2 / "weights.nml"),
        "%s is a folder, not the record a training writes: it was left as it is" % (p2 / "weights.base"),
        "%s is a file, not the table a training writes: it was left as it is" % (p2 / "training.csv"),
        "%s: the training would replace what no training wrote (see above); nothing was made: move or rename "
        "it, or train into another folder" % p2]
    assert tree(tmp_path) == before


@pytest.mark.parametrize("named", ["as the table", "by a hard link"])
def test_a_base_that_is_a_file_the_training_writes_is_refused(tmp_path, named):
    """A table of a training's shape read as the base (its last column the
    target) was replaced by the table trained from it."""
    (tmp_path / "model").mkdir()
    rows = [line.split(";") for line in (DATA / "own_base.csv").read_text().splitlines()[1:]]
    table = ["Name;SMILES;target;computed;leverage;leave-one-out"] + [
        "%s;%s;%s;%s;0.5;%s" % (n, smiles, t, t, t) for n, smiles, t in rows]
    written = tmp_path / "model" / "training.csv"
    written.write_bytes(("\r\n".join(table) + "\r\n").encode())
    base = written
    if named == "by a hard link":
        base = tmp_path / "mine.csv"
        os.link(str(written), str(base))
    before = tree(tmp_path)
    run = script("train_own_base.py", base, tmp_path / "model", "--hidden", "2", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 1 and run.stdout == ""
    assert run.stderr.strip() == ("%s is the base %s itself: the training would replace it with what it writes "
                                  "there; nothing was made: copy the base elsewhere, or train into another folder"
                                  % (written, base))
    assert tree(tmp_path) == before


def test_a_folder_of_the_users_named_as_the_base_is_left_alone(tmp_path):
    """proj/data/, the model folder creation makes for data.csv, was emptied."""
    (tmp_path / "proj" / "data" / "raw").mkdir(parents=True)
    (tmp_path / "proj" / "data" / "raw" / "m.txt").write_text("precious\n")
    shutil.copy(str(DATA / "own_base.csv"), str(tmp_path / "proj" / "data.csv"))
    run = script("train_own_base.py", "proj/data.csv", "proj", "--hidden", "2", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "proj" / "data" / "raw" / "m.txt").read_text() == "precious\n"
    assert sorted(os.listdir(str(tmp_path / "proj"))) == ["data", "data.csv", "data.so", "training.csv",
                                                          "weights.base", "weights.nml"]
    run = script("predict_new.py", "proj/data.csv", "proj", NEW, cwd=tmp_path)
    assert "esol157\t" in run.stdout, run.stderr


# ---- a training killed, interrupted or run twice at once ------------------------------------------

def stepping_in_the_put(name, do):
    """What a child's environment takes to step in as the training puts
    `name` in place (temporaries_support.stepping_in_a_put), not as it
    writes it in its own folder."""
    return stepping_in_a_put(name, do, relative=True)


# The training, killed (SIGKILL) at the point named: while it trains, once
# its model set is made, or once its record and set are in place but its
# weights and table not yet.
KILLED = """
    import os, signal, sys
    sys.path.insert(0, {examples!r})
    sys.argv[0] = "train_own_base.py"
    import train_own_base
    from korvel.core import qxprograms
    from korvel.ownbase import training

    def kill(*args, **kw):
        os.kill(os.getpid(), signal.SIGKILL)

    point = sys.argv[1]
    if point == "training":
        qxprograms.trainbase = kill
    elif point == "set made":
        make = training.model_set
        def model_set(*args, **kw):
            make(*args, **kw)
            kill()
        training.model_set = model_set
    # else: killed as weights.nml takes its place (stepping_in_the_put)
    train_own_base.main(sys.argv[2:])
"""


@pytest.mark.parametrize("point", ["training", "set made", "putting in place"])
def test_a_killed_training_leaves_the_earlier_training_or_the_new_one_whole(folder, retrained, tmp_path, point):
    """Killed once its model set was written, the training had replaced the
    earlier set beside the earlier weights: prediction refused the folder
    ("weights.nml was trained with another model set"), the earlier training
    was gone."""
    base, model, predicted = folder
    before = tree(model)
    run = run_child(tmp_path, KILLED.format(examples=str(EXAMPLES)), point, base, model, "--hidden", "1",
                    "--seed", "1", env=stepping_in_the_put("weights.nml", "kill") if point == "putting in place" else {})
    assert run.returncode == -9, run.stderr
    again = script("predict_new.py", base, model, NEW, cwd=tmp_path)
    if point == "putting in place":
        # the record and the set were in place: the journal of the put
        # names the rest, which the prediction puts in place first
        assert again.stdout == retrained, again.stderr
    else:
        assert again.stdout == predicted, again.stderr
        # beside it, what the killed run left: its own folder, and its
        # lock, which the next training takes over
        assert {k: v for k, v in tree(model).items()
                if not k.startswith(".korvel-training-") and k != "own_base.lock"} == before
    # the next training puts in place or sweeps what the killed one left
    run = script("train_own_base.py", base, model, "--hidden", "1", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert left_behind(model) == []
    assert script("predict_new.py", base, model, NEW, cwd=tmp_path).stdout == retrained


def test_a_training_killed_while_putting_its_files_in_place_is_finished_by_the_next(folder, retrained, tmp_path):
    """The next training of the folder puts the killed one's files in place
    before it begins: refused after that, it leaves the killed one whole."""
    base, model, _ = folder
    run_child(tmp_path, KILLED.format(examples=str(EXAMPLES)), "putting in place", base, model, "--hidden", "1",
              "--seed", "1", env=stepping_in_the_put("weights.nml", "kill"))
    killed = retrained
    assert len([n for n in os.listdir(str(model)) if n.startswith(".korvel-replacing.")]) == 1
    run = run_child(tmp_path, """
        import sys
        sys.path.insert(0, {examples!r})
        import train_own_base
        from korvel.core import qxprograms
        from korvel.ownbase import training
        def refused(*args, **kw):
            raise qxprograms.QXProgramError("refused here")
        training.model_set = refused
        train_own_base.main(sys.argv[1:])
    """.format(examples=str(EXAMPLES)), base, model, "--hidden", "1", "--seed", "1")
    assert run.returncode == 1 and run.stderr.strip().endswith("refused here; the earlier training in %s was kept"
                                                               % model), run.stderr
    assert left_behind(model) == []
    assert rows(model / "training.csv")[0][0] == "Name"
    assert script("predict_new.py", base, model, NEW, cwd=tmp_path).stdout == killed


def test_a_put_cut_short_is_never_finished_over_a_file_of_the_users_put_there_since(folder, tmp_path):
    """A training killed as it put its files in place: the user then puts a
    table of their own at training.csv.  The next training does not put the
    killed one's table over it: it says so, and refuses to replace what no
    training wrote."""
    base, model, _ = folder
    run = run_child(tmp_path, KILLED.format(examples=str(EXAMPLES)), "putting in place", base, model, "--hidden", "1",
                    "--seed", "1", env=stepping_in_the_put("weights.nml", "kill"))
    assert run.returncode == -9
    (model / "training.csv").unlink()
    (model / "training.csv").write_text("my own table\n")
    run = script("train_own_base.py", base, model, "--hidden", "1", "--seed", "1", cwd=tmp_path)
    assert (model / "training.csv").read_text() == "my own table\n"
    assert "%s: changed since a save killed midway" % (model / "training.csv") in run.stderr
    assert run.returncode == 1 and "%s is a file, not the table a training writes" % (model / "training.csv") \
        in run.stderr, run.stderr
    assert not [n for n in os.listdir(str(model)) if n.endswith(".tmp") or n.startswith(".korvel-replacing.")]


# The training, its put failing: by an error once its record is in place
# ("error"), or at its first step, the folder now read-only ("read-only").
PUT_FAILS = """
    import errno, os, sys
    sys.path.insert(0, {examples!r})
    sys.path.insert(0, {tests!r})
    sys.argv[0] = "train_own_base.py"
    import train_own_base
    from korvel.ownbase import training
    from programs_support import unwritable

    how, model = sys.argv[1], sys.argv[2]
    if how == "error":
        pass  # the rename of weights.nml fails (stepping_in_the_put)
    else:
        put = training.put_in_place
        def put_in_place(*args):
            assert unwritable(model)
            return put(*args)
        training.put_in_place = put_in_place
    train_own_base.main(sys.argv[3:])
"""


# The road run with a file size limit (a full disk) that the sources of the
# set it makes fit under, each of them, and the compiled chunk of them all
# does not: their sizes are found first by a creation of the same set.
FULL_AT_THE_CHUNK = """
    import io, os, resource, signal, sys
    sys.path.insert(0, {examples!r})
    sys.argv[0] = "train_own_base.py"
    import train_own_base
    from korvel.core import qxprograms
    from korvel.ownbase.base import read_base, unit_parameters

    base, sources = sys.argv[1], sys.argv[2]
    unit = unit_parameters(base)
    qxprograms.createmodeltrainingbase([list(r) for r in read_base(base).rows], "x", sources, modulename="x",
                                       hidden=2, writer=io.StringIO(), fanprogress=False, tempdir=sources,
                                       maxworkers=0, atoms=list(unit["atoms"]), maxgrade=unit["maxgrade"],
                                       iso=unit["iso"], chiral=unit["chiral"], connect=dict(unit["connect"]))
    sizes = [os.path.getsize(os.path.join(sources, n)) for n in os.listdir(sources) if n.endswith(".c")]
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)   # a write past the limit fails with EFBIG
    resource.setrlimit(resource.RLIMIT_FSIZE, ((max(sizes) + sum(sizes)) // 2, resource.RLIM_INFINITY))
    train_own_base.main(sys.argv[3:])
"""


def test_a_full_disk_as_the_set_is_compiled_is_told_with_the_file_and_what_was_kept(folder, tmp_path):
    """It said "train_own_base.py: [Errno 27] File too large": no file, and
    not that the earlier training was kept."""
    base, model, predicted = folder
    (tmp_path / "sources").mkdir()
    before = tree(model)
    run = run_child(tmp_path, FULL_AT_THE_CHUNK.format(examples=str(EXAMPLES)), base, tmp_path / "sources",
                    base, model, "--hidden", "2", "--seed", "1")
    assert (run.returncode, run.stderr.count("\n")) == (1, 1), run.stderr
    assert run.stderr.startswith("train_own_base.py: [Errno 27] File too large: '"), run.stderr
    assert "/chunk0.c'; the earlier training in %s was kept\n" % model in run.stderr, run.stderr
    assert "/proc/" not in run.stderr, run.stderr
    assert tree(model) == before
    assert script("predict_new.py", base, model, NEW, cwd=tmp_path).stdout == predicted


@pytest.mark.parametrize("how", ["error", "read-only"])
def test_a_put_that_fails_leaves_what_the_next_training_takes(folder, retrained, tmp_path, how):
    """An error once the record was in place: the staging folder was
    removed all the same, and the folder predicted nothing ("weights.nml
    was trained with another model set") until trained again.  A folder
    read-only at the put: the staging folder was emptied of its mark too,
    and stayed for good."""
    base, model, predicted = folder
    if how == "read-only":
        (tmp_path / "probe").mkdir()
        if not unwritable(tmp_path / "probe"):
            pytest.skip("no folder can be made unwritable here")
        unwritable(tmp_path / "probe", on=False)
    try:
        run = run_child(tmp_path, PUT_FAILS.format(examples=str(EXAMPLES), tests=str(Path(__file__).parent)), how,
                        model, base, model, "--hidden", "1", "--seed", "1",
                        env=stepping_in_the_put("weights.nml", "eio") if how == "error" else {})
    finally:
        unwritable(model, on=False)
    assert (run.returncode, run.stderr.count("\n")) == (1, 1), run.stderr
    if how == "error":
        # the set and the record in place, the journal of the put naming the rest
        assert run.stderr.startswith("train_own_base.py: [Errno 5] Input/output error: ")
        assert run.stderr.endswith("; the new training is partly in place: the next training of the folder, or a "
                                   "prediction from it, puts the rest in place\n"), run.stderr
        assert deadFolders(str(model), ".korvel-training-") == []
        assert script("predict_new.py", base, model, NEW, cwd=tmp_path).stdout == retrained
    else:
        # its staging folder emptied, its mark kept for a later sweep: the
        # read-only folder keeps it
        [staging] = deadFolders(str(model), ".korvel-training-")
        assert os.listdir(staging) == [".korvel-scratch"]
        assert run.stderr.endswith("; the earlier training in %s was kept\n" % model), run.stderr
        assert script("predict_new.py", base, model, NEW, cwd=tmp_path).stdout == predicted
    run = script("train_own_base.py", base, model, "--hidden", "1", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert left_behind(model) == []
    assert script("predict_new.py", base, model, NEW, cwd=tmp_path).stdout == retrained


# Ctrl-C, as the terminal sends it to the script and its worker processes
# alike, while the model set is made or while it trains.
INTERRUPTED = """
    import os, signal, sys
    os.setsid()
    sys.path.insert(0, {examples!r})
    from korvel.core import qxprograms

    def ctrl_c():
        os.killpg(0, signal.SIGINT)

    name, point = sys.argv[1], sys.argv[2]
    sys.argv[0] = name + ".py"
    if point == "creating":
        create = qxprograms.createmodeltrainingbase
        def creating(*args, **kw):
            def progress(count):
                if count == 2:
                    ctrl_c()
                return True
            kw["progress"] = progress
            return create(*args, **kw)
        qxprograms.createmodeltrainingbase = creating
    else:
        train = qxprograms.trainbase
        def training(*args, **kw):
            ctrl_c()
            return train(*args, **kw)
        qxprograms.trainbase = training
    script = __import__(name)
    sys.exit(script.main(sys.argv[3:]))
"""


@pytest.mark.parametrize("name, point", [("train_own_base", "creating"), ("train_own_base", "training"),
                                         ("predict_new", "creating")])
def test_ctrl_c_is_one_line_and_leaves_the_folder_as_it_was(folder, tmp_path, name, point):
    """It ended in a traceback, from each worker process too, and the
    interrupted training had replaced the earlier set."""
    base, model, predicted = folder
    before = tree(model)
    args = [base, model] + (["--hidden", "1", "--seed", "1"] if name == "train_own_base" else [NEW])
    run = run_child(tmp_path, INTERRUPTED.format(examples=str(EXAMPLES)), name, point, *args)
    said = ("train_own_base.py: interrupted; %s was left as it was" % model if name == "train_own_base"
            else "predict_new.py: interrupted")
    assert (run.returncode, run.stderr) == (130, said + "\n")
    assert tree(model) == before
    assert script("predict_new.py", base, model, NEW, cwd=tmp_path).stdout == predicted


# Compilers on the CC variable, which creation takes first: one that waits
# (and says so), one that fails as a full TMPDIR makes the system's fail.
WAITING_CC = """#!/bin/sh
: > "$KORVEL_TEST_COMPILING"
exec sleep 300
"""
FULL_TMPDIR_CC = """#!/bin/sh
for source; do :; done
echo "$source:3921:1: fatal error: error writing to /tmp/ccfE2xq1.s: No space left on device" >&2
echo " 3921 | }" >&2
echo "      | ^" >&2
echo "compilation terminated." >&2
exit 1
"""


def compiler(tmp_path, text):
    (tmp_path / "bin").mkdir()
    cc = tmp_path / "bin" / "cc"
    cc.write_text(text)
    cc.chmod(0o755)
    return cc


def example_args(name, base, model):
    return [base, model] + (["--hidden", "1", "--seed", "1"] if name == "train_own_base" else [NEW])


@pytest.mark.parametrize("name", ["train_own_base", "predict_new"])
def test_ctrl_c_while_the_set_compiles_is_an_interrupt(folder, tmp_path, name):
    """Ctrl-C from a terminal reaches the compiler too, which dies of it:
    the run ended in a traceback ("CompileError: ... failed (exit -2)")
    and status 1."""
    base, model, predicted = folder
    before = tree(model)
    compiling = tmp_path / "compiling"
    env = dict(child_env(), CC=str(compiler(tmp_path, WAITING_CC)), KORVEL_TEST_COMPILING=str(compiling))
    # A process group of its own, as a terminal gives a command.
    run = subprocess.Popen([sys.executable, str(EXAMPLES / (name + ".py"))] +
                           [str(a) for a in example_args(name, base, model)],
                           cwd=str(tmp_path), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           start_new_session=True, preexec_fn=sigint())
    try:
        deadline = time.time() + 300
        while not compiling.exists():
            assert run.poll() is None and time.time() < deadline, run.communicate()
            time.sleep(0.05)
        os.killpg(run.pid, signal.SIGINT)
        out, err = run.communicate(timeout=300)
    finally:
        try:
            os.killpg(run.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        run.wait()
    said = ("train_own_base.py: interrupted; %s was left as it was" % model if name == "train_own_base"
            else "predict_new.py: interrupted")
    assert (run.returncode, err) == (130, said + "\n")
    assert tree(model) == before
    assert script("predict_new.py", base, model, NEW, cwd=tmp_path).stdout == predicted


@pytest.mark.parametrize("name, into", [("train_own_base", "trained"), ("train_own_base", "missing"),
                                        ("predict_new", "trained")])
def test_a_compiler_that_fails_is_one_line_and_keeps_the_training(folder, tmp_path, name, into):
    """A full TMPDIR while the set compiled ended in a traceback."""
    base, model, predicted = folder
    if into == "missing":
        model = tmp_path / "none"
    env = dict(child_env(), CC=str(compiler(tmp_path, FULL_TMPDIR_CC)))
    before = tree(model.parent)
    run = subprocess.run([sys.executable, str(EXAMPLES / (name + ".py"))] +
                         [str(a) for a in example_args(name, base, model)],
                         cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=300)
    error = "cc: fatal error: error writing to /tmp/ccfE2xq1.s: No space left on device"
    said = {"trained": "the earlier training in %s was kept" % model,
            "missing": "nothing was made (%s was not there before, and is not now)" % model}[into]
    if name == "train_own_base":
        said = "train_own_base.py: the model set could not be compiled: %s; %s\n" % (error, said)
    else:
        said = "predict_new.py: the model set of the new molecules could not be compiled: %s\n" % error
    assert (run.returncode, run.stderr) == (1, said)
    assert tree(model.parent) == before
    if into == "trained":
        assert script("predict_new.py", base, model, NEW, cwd=tmp_path).stdout == predicted


# A script run under a file-size limit, as a full disk fails its writes:
# that of its creation's worker processes ("workers": every molecule's
# source fails, each in a process of its own), or its own ("process": a
# source as large as the set's library source fails, in the script;
# "serial": the molecules' sources, written one after the other by the
# script itself).
LIMITED = """
    import resource, sys
    sys.path.insert(0, {examples!r})
    from korvel.core import qxprograms

    name, how, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
    sys.argv[0] = name + ".py"
    if how == "workers":
        start = qxprograms._workerinit
        def limited(creator):
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            start(creator)
        qxprograms._workerinit = limited
    else:
        qxprograms.USE_PARALLEL_MODEL = int(how != "serial")
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    script = __import__(name)
    sys.exit(script.main(sys.argv[4:]))
"""


@pytest.mark.parametrize("name, into, how, limit", [
    ("train_own_base", "trained", "workers", 1024), ("train_own_base", "missing", "workers", 1024),
    ("train_own_base", "trained", "process", 40 * 1024), ("train_own_base", "trained", "serial", 1024),
    ("predict_new", "trained", "workers", 1024)])
def test_a_full_disk_while_the_sources_are_written_is_one_line_on_the_standard_error(folder, tmp_path, name, into,
                                                                                       how, limit):
    """The error named no folder nor what was kept ("train_own_base.py:
    [Errno 28] No space left on device"), and each failed molecule printed
    its error and "None model index 1 smiles ..." on the standard output,
    among the results, the lines of two processes at times run together."""
    base, model, predicted = folder
    if into == "missing":
        model = tmp_path / "none"
    before = tree(base.parent)
    run = run_child(tmp_path, LIMITED.format(examples=str(EXAMPLES)), name, how, limit,
                    *example_args(name, base, model))
    if name == "train_own_base":
        assert run.stdout == "target: 'logS' (column 3, the last of the title row), 40 molecules\n"
        said = {"trained": "the earlier training in %s was kept" % model,
                "missing": "nothing was made (%s was not there before, and is not now)" % model}[into]
        assert run.stderr.startswith("train_own_base.py: [Errno 27] File too large")
        assert run.stderr.endswith("; %s\n" % said), run.stderr
    else:
        assert run.stdout == ""
        assert run.stderr.startswith("predict_new.py: the model set of the new molecules could not be made: "
                                     "[Errno 27] File too large: "), run.stderr
    assert (run.returncode, run.stderr.count("\n")) == (1, 1), run.stderr
    # the folder it was met in by its path, not the one the run held it by
    assert "/proc/" not in run.stderr, run.stderr
    assert tree(base.parent) == before and (into == "trained" or not os.path.lexists(str(model)))
    if into == "trained":
        assert script("predict_new.py", base, model, NEW, cwd=tmp_path).stdout == predicted


# Ctrl-C (the signal sent to the script itself) at one phase of the run.
# "reading": inside a weak-reference callback while the base is read, where
# a KeyboardInterrupt raised by the signal is dropped by the interpreter;
# "arguments": while the command line is read; "placed": once the last of
# the new files is in place.
CTRL_C_AT = """
    import argparse, os, signal, sys, weakref
    sys.path.insert(0, {examples!r})
    from ferrix.datareader import excelsource

    def ctrl_c():
        os.kill(os.getpid(), signal.SIGINT)
        sum(range(1000))  # the handler runs here, in this frame

    name, point = sys.argv[1], sys.argv[2]
    sys.argv[0] = name + ".py"
    if point == "reading":
        read = excelsource.dataiterator

        class Thing(object):
            pass

        class Reading(object):
            def __init__(self, *args, **kw):
                self.rows, self.count = read(*args, **kw), 0
                self.walk = iter(self.rows)

            def __iter__(self):
                return self

            def __next__(self):
                self.count += 1
                if self.count == 3:
                    thing = Thing()
                    ref = weakref.ref(thing, lambda r: ctrl_c())
                    del thing
                return next(self.walk)

            @property
            def line(self):
                return self.rows.line
        excelsource.dataiterator = Reading
    elif point == "arguments":
        parse = argparse.ArgumentParser.parse_args
        def parse_args(*args, **kw):
            ctrl_c()
            return parse(*args, **kw)
        argparse.ArgumentParser.parse_args = parse_args
    elif point == "creation":
        from korvel.core import qxprograms
        create = qxprograms.createmodeltrainingbase
        def creating(*args, **kw):
            ctrl_c()
            made = create(*args, **kw)
            with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "made.txt"), "a") as f:
                f.write(repr(made[0]) + "\\n")
            return made
        qxprograms.createmodeltrainingbase = creating
    # "placed": Ctrl-C once training.csv took its place (stepping_in_the_put)
    script = __import__(name)
    sys.exit(script.main(sys.argv[3:]))
"""


@pytest.mark.parametrize("name, point", [("train_own_base", "reading"), ("train_own_base", "arguments"),
                                         ("predict_new", "reading"), ("predict_new", "arguments")])
def test_every_ctrl_c_ends_the_run_with_130_and_the_folder_as_it_was(folder, tmp_path, name, point):
    """Falling in a weak-reference callback while the base was read, Ctrl-C
    was lost ("Exception ignored in ... KeyboardInterrupt"): the training ran
    on, exited 0 and replaced the earlier one.  While the command line was
    read, it gave a traceback and exit 1."""
    base, model, predicted = folder
    before = tree(model)
    args = [base, model] + (["--hidden", "1", "--seed", "1"] if name == "train_own_base" else [NEW])
    run = run_child(tmp_path, CTRL_C_AT.format(examples=str(EXAMPLES)), name, point, *args)
    # Before the training has made anything: nothing to leave as it was.
    said = {"train_own_base": "train_own_base.py: interrupted; nothing was made",
            "predict_new": "predict_new.py: interrupted"}[name]
    assert (run.returncode, run.stderr, run.stdout) == (130, said + "\n", ""), run.stderr
    assert tree(model) == before
    assert script("predict_new.py", base, model, NEW, cwd=tmp_path).stdout == predicted


@pytest.mark.parametrize("name", ["train_own_base", "predict_new"])
def test_ctrl_c_while_the_set_is_made_stops_it_before_it_is_compiled(folder, tmp_path, name):
    """Noted, and acted on only between steps, Ctrl-C would wait for the
    whole set to be built and compiled: creation's progress answer stops it."""
    base, model, predicted = folder
    before = tree(model)
    args = [base, model] + (["--hidden", "1", "--seed", "1"] if name == "train_own_base" else [NEW])
    run = run_child(tmp_path, CTRL_C_AT.format(examples=str(EXAMPLES)), name, "creation", *args)
    said = {"train_own_base": "train_own_base.py: interrupted; %s was left as it was" % model,
            "predict_new": "predict_new.py: interrupted"}[name]
    assert (run.returncode, run.stderr) == (130, said + "\n")
    assert (tmp_path / "made.txt").read_text() == "''\n"  # no library
    assert tree(model) == before


def test_ctrl_c_once_the_new_training_is_in_place_says_so(folder, retrained, tmp_path):
    """It ended with status 0 and no word, or with "interrupted" alone."""
    base, model, _ = folder
    run = run_child(tmp_path, CTRL_C_AT.format(examples=str(EXAMPLES)), "train_own_base", "placed", base, model,
                    "--hidden", "1", "--seed", "1", env=stepping_in_the_put("training.csv", "interrupt"))
    assert run.returncode == 130, run.stderr
    assert run.stderr == ("train_own_base.py: interrupted once the new training was in place: %s holds the "
                          "training on own_base.csv\n" % model)
    assert left_behind(model) == []
    assert script("predict_new.py", base, model, NEW, cwd=tmp_path).stdout == retrained


def test_ctrl_c_into_a_folder_that_was_not_there_makes_nothing(tmp_path):
    """It said "interrupted; out was left as it was" of a folder it had
    made and removed."""
    model = tmp_path / "none"
    run = run_child(tmp_path, INTERRUPTED.format(examples=str(EXAMPLES)), "train_own_base", "training",
                    DATA / "own_base.csv", model, "--hidden", "1", "--seed", "1")
    assert (run.returncode, run.stderr) == (
        130, "train_own_base.py: interrupted; nothing was made (%s was not there before, and is not now)\n" % model)
    assert not model.exists()


# Ctrl-C while the script imports the package.
WHILE_LOADING = """
    import os, runpy, signal, sys

    class CtrlC(object):
        def find_spec(self, name, *args):
            if name == "korvel.core.qxprograms":
                os.kill(os.getpid(), signal.SIGINT)
            return None

    sys.meta_path.insert(0, CtrlC())
    sys.argv = sys.argv[1:]
    runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.parametrize("name", ["train_own_base.py", "predict_new.py"])
def test_ctrl_c_while_the_package_loads_is_one_line(tmp_path, name):
    """It ended in a traceback (two, and "ImportError: initialization
    failed", when it fell while a compiled module was being made)."""
    run = run_child(tmp_path, WHILE_LOADING, EXAMPLES / name, DATA / "own_base.csv", tmp_path / "model", NEW)
    assert (run.returncode, run.stderr) == (130, "%s: interrupted\n" % name)
    assert not (tmp_path / "model").exists()


PAUSED = """
    import os, sys, time
    sys.path.insert(0, {examples!r})
    import train_own_base
    from korvel.core import qxprograms

    ready, go = sys.argv[1], sys.argv[2]
    train = qxprograms.trainbase
    def paused(*args, **kw):
        open(ready, "w").close()
        while not os.path.exists(go):
            time.sleep(0.05)
        return train(*args, **kw)
    qxprograms.trainbase = paused
    train_own_base.main(sys.argv[3:])
"""


@pytest.mark.parametrize("second", ["own_base.csv", "b.csv"])
def test_a_second_training_into_the_folder_is_refused_at_its_start(tmp_path, second):
    """Both ran to the end, and the folder paired one's weights with the
    other's set.  A second base (b.csv) trained fully before it was refused
    at the end, and its start-up clean-up moved the first training's files
    out of its live hidden folder: the first then failed."""
    (tmp_path / "p").mkdir()
    base = tmp_path / "p" / "own_base.csv"
    shutil.copy(str(DATA / "own_base.csv"), str(base))
    shutil.copy(str(DATA / "own_base.csv"), str(tmp_path / "p" / "b.csv"))
    model = tmp_path / "p" / "model"
    ready, go = tmp_path / "ready", tmp_path / "go"
    first = start_child(tmp_path, PAUSED.format(examples=str(EXAMPLES)), ready, go, base, model, "--hidden", "2",
                        "--seed", "1")
    try:
        deadline = time.time() + 300
        while not ready.exists():
            assert first.poll() is None, first.stderr.read()
            assert time.time() < deadline
            time.sleep(0.05)
        staging = [n for n in os.listdir(str(model)) if n.startswith(".korvel-training-")]
        held = {n: sorted(os.listdir(str(model / n))) for n in staging}
        # Refused before it reads the base's molecules into a model set: the
        # trainer is never reached.
        second = run_child(tmp_path, """
            import sys
            sys.path.insert(0, {examples!r})
            sys.argv[0] = "train_own_base.py"
            import train_own_base
            from korvel.core import qxprograms
            def reached(*args, **kw):
                raise AssertionError("the second training made its model set")
            qxprograms.createmodeltrainingbase = reached
            train_own_base.main(sys.argv[1:])
        """.format(examples=str(EXAMPLES)), tmp_path / "p" / second, model, "--hidden", "1", "--seed", "1")
        assert (second.returncode, second.stdout) == (1, "")
        assert second.stderr == ("%s: another training is running into this folder (process %d): a folder takes one "
                                 "training at a time; nothing was made: wait until it ends, or train into another "
                                 "folder\n" % (model, first.pid))
        assert {n: sorted(os.listdir(str(model / n))) for n in staging} == held
    finally:
        go.touch()
        out, err = first.communicate(timeout=300)
    assert first.returncode == 0, err
    assert left_behind(model) == []
    predicted = script("predict_new.py", base, model, NEW, cwd=tmp_path)
    assert "esol157\t" in predicted.stdout and predicted.stderr == ""


# ---- bases of one file name -----------------------------------------------------------------------

@pytest.mark.parametrize("through", ["folder", "link"])
def test_a_base_of_the_same_name_from_another_folder_is_refused(folder, tmp_path, through):
    """x/b/base.csv replaced x/a/base.csv's training without a word, and the
    prediction then said x/a/base.csv "has changed".  Through a link to the
    folder, the base's place was looked for beside the link, and the other
    base replaced the training all the same."""
    base, model, predicted = folder
    given = model
    if through == "link":
        given = tmp_path / "links" / "model"
        given.parent.mkdir()
        os.symlink(str(model), str(given))
    (tmp_path / "b").mkdir()
    other = tmp_path / "b" / "own_base.csv"
    other.write_text("".join((DATA / "own_base.csv").read_text().splitlines(True)[:21]))
    before = tree(model)
    run = script("train_own_base.py", other, given, "--hidden", "1", "--seed", "1", cwd=tmp_path)
    assert (run.returncode, run.stdout) == (1, "")
    said = run.stderr.strip()
    assert said.startswith("%s holds the training of another base of the same file name, %s (rows sha256 "
                           % (given, base))
    assert said.endswith("...): %s would replace it; train each base into a folder of its own (to train it here "
                         "all the same, remove that training first: %s and the set, weights and table it names)"
                         % (other, given / "weights.base"))
    assert tree(model) == before
    # Predicting with the other base names the folder's base, as training
    # does: it said "has changed since ... train it again", and that
    # training was refused.
    run = script("predict_new.py", other, given, NEW, cwd=tmp_path)
    assert (run.returncode, run.stdout) == (1, "")
    said = run.stderr.strip()
    assert said.startswith("%s: own_base.so was trained on another base of the same file name, %s (rows sha256 "
                           % (given, base)), said
    assert said.endswith("...), not on %s: train each base into a folder of its own" % other)
    assert script("predict_new.py", base, model, NEW, cwd=tmp_path).stdout == predicted


@pytest.mark.parametrize("edit, said", [
    (lambda lines: lines[:31], "it was trained on 40 molecule rows, this one on 30"),
    (lambda lines: lines[:5] + [lines[5].rsplit(";", 1)[0] + ";-9.99\n"] + lines[6:],
     "it was trained on as many molecule rows (40), not all the same"),
])
def test_retraining_an_edited_base_says_what_it_replaced(folder, tmp_path, edit, said):
    base, model, _ = folder
    base.write_text("".join(edit(base.read_text().splitlines(True))))
    run = script("train_own_base.py", base, model, "--hidden", "2", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stderr == "%s: the earlier training of own_base.csv was replaced: %s\n" % (model, said)
    # trained again on the same rows: nothing to say
    run = script("train_own_base.py", base, model, "--hidden", "2", "--seed", "1", cwd=tmp_path)
    assert (run.returncode, run.stderr) == (0, "")


# ---- what the folder holds: marked by a training, read whole ----------------------------------------

def test_a_json_of_the_users_at_weights_base_is_kept(folder, tmp_path):
    """Any JSON object naming a base and its rows was taken for a record and
    replaced."""
    base, model, _ = folder
    mine = b'{"base": "own_base.csv", "rows sha256": "mine", "notes": "my own notes"}\n'
    (model / "weights.base").write_bytes(mine)
    run = script("train_own_base.py", base, model, "--hidden", "1", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 1
    assert "%s is a file, not the record a training writes: it was left as it is" % (model / "weights.base") \
        in run.stderr
    assert (model / "weights.base").read_bytes() == mine


# Files of the user's that begin as a training's files begin, at their
# names: in the trained folder (its record names other files) or in a folder
# of no record.  Each was taken for a training's by its first bytes, and
# replaced.
USERS_ALIKE = {
    "a table of the title row a training writes": (
        "trained", "training.csv", lambda model, path: path.write_text(
            "Name;SMILES;target;computed;leverage;leave-one-out\nmine;CCO;-0.77;-0.5;0.25;-0.8\n"),
        "the table a training writes (weights.base names another)"),
    "a table of that title row, and no record": (
        "fresh", "training.csv", lambda model, path: shutil.copy(str(model / "training.csv"), str(path)),
        "the table a training writes (no weights.base of a training names it)"),
    "weights a model set wrote": (
        "trained", "weights.nml", lambda model, path: path.write_bytes(path.read_bytes() + b"# mine\n"),
        "weights a training wrote (weights.base names another)"),
    "weights a model set wrote, and no record": (
        "fresh", "weights.nml", lambda model, path: shutil.copy(str(model / "weights.nml"), str(path)),
        "weights a training wrote (no weights.base of a training names it)"),
    "a model set of the base, and no record": (
        "fresh", "own_base.so", lambda model, path: shutil.copy(str(model / "own_base.so"), str(path)),
        "the model set a training wrote (no weights.base of a training names it)"),
}


@pytest.mark.parametrize("into, name, make, said", list(USERS_ALIKE.values()), ids=list(USERS_ALIKE))
def test_a_file_of_the_users_is_told_by_the_record_not_by_its_first_bytes(folder, tmp_path, into, name, make, said):
    base, model, predicted = folder
    given = model if into == "trained" else tmp_path / "work" / "fresh"
    given.mkdir(exist_ok=True)
    make(model, given / name)
    before = tree(tmp_path / "work")
    run = script("train_own_base.py", base, given, "--hidden", "1", "--seed", "1", cwd=tmp_path)
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr.splitlines() == [
        "%s is a file, not %s: it was left as it is" % (given / name, said),
        "%s: the training would replace what no training wrote (see above); nothing was made: move or rename "
        "it, or train into another folder" % given]
    assert tree(tmp_path / "work") == before


# The records earlier versions wrote, unmarked: with the digest of the
# table, and before it (the table then told by its title row alone).
EARLIER_SHAPES = {"with the table's digest": [],
                  "before the table's digest": ["table sha256", "base path", "molecule rows"]}


@pytest.mark.parametrize("dropped", list(EARLIER_SHAPES.values()), ids=list(EARLIER_SHAPES))
def test_a_record_of_an_earlier_version_is_replaced(folder, retrained, tmp_path, dropped):
    """Records were not marked before: one of their exact shape is a
    training's, and so are the files it names (a table, before records
    named it, by its title row)."""
    base, model, _ = folder
    record = json.loads((model / "weights.base").read_text())
    assert list(record)[0] == "written by"
    for key in ["written by"] + dropped:
        del record[key]
    (model / "weights.base").write_text(json.dumps(record, indent=1, ensure_ascii=False) + "\n")
    run = script("train_own_base.py", base, model, "--hidden", "1", "--seed", "1", cwd=tmp_path)
    assert (run.returncode, run.stderr) == (0, "")
    assert script("predict_new.py", base, model, NEW, cwd=tmp_path).stdout == retrained


# What a training of an earlier version left when it was killed while it
# put its files in place: its record went first, then the files it names,
# one by one, from its staging folder, whose mark named no identity.
EARLIER_MARK = "korvel scratch folder: removed by the package once the run that holds a lock on this file is gone\n"
PUT_ORDER = ["weights.base", "own_base.so", "weights.nml", "training.csv"]


@pytest.mark.parametrize("put", [1, 2, 3], ids=["the record", "and the set", "and the weights"])
def test_an_earlier_versions_put_killed_midway_is_said_and_left(folder, retrained, tmp_path, put):
    """The training refused the earlier training's files in place as no
    training's ("move or rename it"), and the prediction said "train
    again", which was then refused: neither named what was left where."""
    base, model, _ = folder
    new = model.parent / "new"
    shutil.copytree(str(model), str(new))
    run = script("train_own_base.py", base, new, "--hidden", "1", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    staging = model / ".korvel-training-999999-abcdefgh"
    staging.mkdir()
    (staging / ".korvel-scratch").write_text(EARLIER_MARK)
    for k, name in enumerate(PUT_ORDER):
        shutil.copy2(str(new / name), str((model if k < put else staging) / name))
    before = tree(model)
    left = PUT_ORDER[put:]
    for name, args in [("train_own_base.py", ["--hidden", "1", "--seed", "1"]), ("predict_new.py", [NEW])]:
        run = script(name, base, model, *args, cwd=tmp_path)
        if name == "predict_new.py" and put == 3:
            # The set and weights in place are the new training's: only its
            # table is not, which no prediction reads.
            assert run.stdout == retrained
            continue
        assert (run.returncode, run.stdout) == (1, "")
        said = run.stderr.splitlines()[-1]
        assert "a training of an earlier version was killed while it put its files in place" in said, said
        assert str(staging) in said and ", ".join(left) + " in place" in said, said
        assert tree(model) == before
    # Finished as it says, the folder holds that training whole.
    for name in left:
        os.replace(str(staging / name), str(model / name))
    assert script("predict_new.py", base, model, NEW, cwd=tmp_path).stdout == retrained
    run = script("train_own_base.py", base, model, "--hidden", "1", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 0, run.stderr


# The prediction, with the folder retrained (its record, set and weights
# replaced by those of `source`) just after it loaded the model set, by a
# training that still holds the folder.
RETRAINED_MEANWHILE = """
    import fcntl, os, shutil, sys
    sys.path.insert(0, {examples!r})
    sys.argv[0] = "predict_new.py"
    import predict_new
    from korvel.core import qxprograms

    source, model = sys.argv[1], sys.argv[2]
    load, held = qxprograms.loadbase, []
    def loadbase(*args, **kw):
        driver = load(*args, **kw)
        if not held:
            held.append(os.open(model, os.O_RDONLY))
            fcntl.flock(held[0], fcntl.LOCK_EX)
            for name in ("weights.base", "own_base.so", "weights.nml", "training.csv"):
                shutil.copyfile(os.path.join(source, name), os.path.join(model, name) + ".new")
                os.replace(os.path.join(model, name) + ".new", os.path.join(model, name))
        return driver
    qxprograms.loadbase = loadbase
    sys.exit(predict_new.main(sys.argv[3:]))
"""


@pytest.fixture
def source(folder, tmp_path):
    """The folder's base trained again, as the folder's earlier training
    was (2 hidden nodes) but for its seed: weights of the same names, which
    load into either set."""
    base, model, _ = folder
    source = tmp_path / "source"
    shutil.copytree(str(model), str(source))
    run = script("train_own_base.py", base, source, "--hidden", "2", "--seed", "2", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    return source


def test_a_prediction_during_a_retraining_reads_no_mix(folder, source, tmp_path):
    """The set was loaded before the record's digests were checked, the
    weights read after: "weights.nml, line 4: the model set has no parameter
    ...; train own_base.csv again"; and with weights of the same names, the
    earlier set predicted with the new weights."""
    base, model, _ = folder
    run = run_child(tmp_path, RETRAINED_MEANWHILE.format(examples=str(EXAMPLES)), source, model, base, model, NEW)
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == "%s is being retrained (a training holds it now): try again once it has finished\n" % model


# The prediction, with the folder retrained (record first, then the set,
# the weights and the table replaced by those of `source`) between its
# copies of the set and of the weights, by a training that has let the
# folder go.
RETRAINED_BETWEEN_COPIES = """
    import os, shutil, sys
    sys.path.insert(0, {examples!r})
    sys.argv[0] = "predict_new.py"
    import predict_new
    from korvel.ownbase import prediction

    source, model = sys.argv[1], sys.argv[2]
    copy, done = prediction.private_copy, []
    def private_copy(path, scratch):
        made = copy(path, scratch)
        if not done:
            done.append(path)
            for name in ("weights.base", "own_base.so", "weights.nml", "training.csv"):
                shutil.copyfile(os.path.join(source, name), os.path.join(model, name) + ".new")
                os.replace(os.path.join(model, name) + ".new", os.path.join(model, name))
        return made
    prediction.private_copy = private_copy
    sys.exit(predict_new.main(sys.argv[3:]))
"""


def test_a_prediction_whose_copies_straddle_a_retraining_reads_the_new_one(folder, source, tmp_path):
    """The copies disagreed with the record, and no training held the
    folder any more: "weights.nml was trained with another model set than
    own_base.so ...: train own_base.csv again"."""
    base, model, _ = folder
    expected = script("predict_new.py", base, source, NEW, cwd=tmp_path)
    run = run_child(tmp_path, RETRAINED_BETWEEN_COPIES.format(examples=str(EXAMPLES)), source, model, base, model,
                    NEW)
    assert (run.returncode, run.stdout, run.stderr) == (expected.returncode, expected.stdout, expected.stderr)
    assert "esol157\t" in run.stdout


# The run, Ctrl-C pressed once its work is done, before it prints and ends.
CTRL_C_AT_THE_END = """
    import os, signal, sys
    sys.path.insert(0, {examples!r})
    from korvel.ownbase import prediction, training

    name = sys.argv[1]
    sys.argv[0] = name + ".py"
    module, call = (training, "train") if name == "train_own_base" else (prediction, "predict")
    done = getattr(module, call)
    def then_ctrl_c(*args, **kw):
        result = done(*args, **kw)
        os.kill(os.getpid(), signal.SIGINT)
        return result
    setattr(module, call, then_ctrl_c)
    script = __import__(name)
    sys.exit(script.main(sys.argv[2:]))
"""


@pytest.mark.parametrize("name", ["train_own_base", "predict_new"])
def test_ctrl_c_once_the_work_is_done_is_said(folder, retrained, tmp_path, name):
    """Seen only as the run ends (interrupts.closing()): said, with the
    status of an interrupt."""
    base, model, predicted = folder
    run = run_child(tmp_path, CTRL_C_AT_THE_END.format(examples=str(EXAMPLES)), name,
                    *example_args(name, base, model))
    if name == "train_own_base":
        assert (run.returncode, run.stderr) == (130, "train_own_base.py: interrupted once the new training was in "
                                                     "place: %s holds the training on own_base.csv\n" % model)
        assert script("predict_new.py", base, model, NEW, cwd=tmp_path).stdout == retrained
    else:
        assert (run.returncode, run.stdout, run.stderr) == (130, "", "predict_new.py: interrupted\n")


# Each Ctrl-C above, sent to a run started with SIGINT ignored.
IGNORED = [("loading", WHILE_LOADING), ("creation", CTRL_C_AT), ("the end", CTRL_C_AT_THE_END)]


@pytest.mark.parametrize("name", ["train_own_base", "predict_new"])
@pytest.mark.parametrize("point, code", IGNORED, ids=[point for point, _ in IGNORED])
def test_a_run_started_with_ctrl_c_ignored_leaves_it_ignored(folder, retrained, tmp_path, name, point, code):
    """A background job of a script, or a run under nohup, starts with
    SIGINT ignored, and the interpreter leaves it so: the scripts took it
    over, so that a Ctrl-C meant for the shell ended them (status 130), the
    training with them."""
    base, model, predicted = folder
    if code is WHILE_LOADING:
        args = [EXAMPLES / (name + ".py")] + example_args(name, base, model)
    elif code is CTRL_C_AT:
        args = [name, point] + example_args(name, base, model)
    else:
        args = [name] + example_args(name, base, model)
    run = run_child(tmp_path, code.format(examples=str(EXAMPLES)), *args, interrupts=signal.SIG_IGN)
    if name == "train_own_base":
        assert run.returncode == 0 and "interrupted" not in run.stderr, run.stderr
        assert left_behind(model) == []
        assert script("predict_new.py", base, model, NEW, cwd=tmp_path).stdout == retrained
    else:
        plain = script("predict_new.py", base, model, NEW, cwd=tmp_path)
        assert (run.returncode, run.stdout, run.stderr) == (plain.returncode, predicted, plain.stderr)


def test_a_folder_of_the_users_named_like_a_staging_folder_is_kept(folder, tmp_path):
    """The next training removed out/.korvel-training-999999-abc/notes.txt:
    leftovers were known by their name and a process id."""
    base, model, _ = folder
    mine = model / ".korvel-training-999999-abc"
    mine.mkdir()
    (mine / "notes.txt").write_text("mine")
    run = script("train_own_base.py", base, model, "--hidden", "1", "--seed", "1", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert (mine / "notes.txt").read_text() == "mine"
    assert left_behind(model) == [mine.name]
