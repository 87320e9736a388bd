"""What a training of the example scripts does to its folder: it replaces
the set, the weights, the record and the table an earlier training wrote,
all four or none (whether it fails, is interrupted with Ctrl-C or killed),
one training at a time; a file or folder of the user's at one of those
names is refused by name and left as it is."""
import os
import shutil
import time

import pytest

from child_support import run_child, start_child
from examples_support import DATA, EXAMPLES, rows, script
from programs_support import tree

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
    else:
        rename = os.replace
        def replace(source, target):
            if os.path.basename(source) == "weights.nml" and ".korvel-training-" in source:
                kill()
            return rename(source, target)
        os.replace = replace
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
                    "--seed", "1")
    assert run.returncode == -9, run.stderr
    again = script("predict_new.py", base, model, NEW, cwd=tmp_path)
    if point == "putting in place":
        # the record was in place: the new training, part of it still in
        # the killed run's own folder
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


def test_a_training_killed_while_putting_its_files_in_place_is_finished_by_the_next(folder, tmp_path):
    """The next training of the folder puts the killed one's files in place
    before it begins: refused after that, it leaves the killed one whole."""
    base, model, _ = folder
    run_child(tmp_path, KILLED.format(examples=str(EXAMPLES)), "putting in place", base, model, "--hidden", "1",
              "--seed", "1")
    killed = script("predict_new.py", base, model, NEW, cwd=tmp_path).stdout
    assert len([n for n in os.listdir(str(model)) if n.startswith(".korvel-training-")]) == 1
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
    assert run.returncode == 1 and run.stderr.strip().endswith("refused here"), run.stderr
    assert left_behind(model) == []
    assert rows(model / "training.csv")[0][0] == "Name"
    assert script("predict_new.py", base, model, NEW, cwd=tmp_path).stdout == killed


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


def test_a_second_training_into_the_folder_is_refused_while_the_first_runs(tmp_path):
    """Both ran to the end, and the folder paired one's weights with the
    other's set."""
    (tmp_path / "p").mkdir()
    base = tmp_path / "p" / "own_base.csv"
    shutil.copy(str(DATA / "own_base.csv"), str(base))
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
        second = script("train_own_base.py", base, model, "--hidden", "1", "--seed", "1", cwd=tmp_path)
        assert (second.returncode, second.stdout) == (1, "")
        assert second.stderr == (
            "train_own_base.py: the model set 'own_base' in the folder %r is being written by another creation or "
            "training (process %d): try again once it has finished, or write the set into another folder (lock "
            "file %s)\n" % (str(model), first.pid, model / "own_base.lock"))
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
                         "all the same, remove %s first)" % (other, given / "weights.base"))
    assert tree(model) == before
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
