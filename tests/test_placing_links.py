"""A staging folder of the package, in a folder that others may write,
swapped for a link to another folder at a step of the run that made it:
the folder the link leads to stays exactly as it was (nothing written,
emptied, moved or exchanged in), and the run completes with its own folder
or fails saying why, the earlier set or training whole.  Each step is a
system call acting in or on the staging folder (swap_support); the tests
take steps spread over the run, bench/link_swap.py every one of them."""
import io
import json
import os
import shutil
import sys
from pathlib import Path

import pytest

from child_support import killed_scratch_folder
from examples_support import DATA, EXAMPLES
from ferrix import _ferrixnet
from korvel.core import qxprograms
from programs_support import tree
from swap_support import ATOMS, CREATE, PREDICT, ROWS, TRAIN, a_victim, run_swapped, spread, steps

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="a preloaded library, /proc")


def outside(folder, prefix):
    """What a folder holds but the staging folders (and the links an
    attacker put at their names, and the real ones he moved aside)."""
    return {k: v for k, v in tree(folder).items()
            if not (k.split(os.sep)[0].startswith(prefix) or k.split(os.sep)[0].startswith("aside-" + prefix))}


def make_set(out, fmt, hidden):
    qxprograms.createmodeltrainingbase([list(r) for r in ROWS], outputdir=str(out), modulename="Data", atoms=ATOMS,
                                       hidden=hidden, connect={}, savingformat=fmt, writer=io.StringIO(),
                                       fanprogress=False, maxworkers=0)


@pytest.mark.parametrize("fmt", [2, 0], ids=["XML", "C"])
def test_a_creations_staging_folder_swapped_for_a_link(tmp_path, fmt):
    """Swapped for a link to a folder holding old/ and set/, the creation
    deleted that folder's old/ with its contents and exchanged its set/
    into the model folder, and reported success."""
    earlier, made = tmp_path / "earlier", tmp_path / "new"
    make_set(earlier, fmt, 1)
    make_set(made, fmt, 2)
    before, after = tree(earlier / "data"), tree(made / "data")
    job = {"rows": ROWS, "atoms": ATOMS, "format": fmt}

    def attempt(k, count=None):
        run = tmp_path / ("run%d" % k)
        shutil.copytree(str(earlier), str(run / "out"), symlinks=True)
        victim = a_victim(run / "victim")
        held = tree(victim)
        done = run_swapped(CREATE, [json.dumps(dict(job, out=str(run / "out")))], run / "out", ".korvel-set-",
                           victim, k, count)
        assert tree(victim) == held, (k, done.stdout, done.stderr)
        return run, done

    run, _ = attempt(0, tmp_path / "count")
    total = steps(tmp_path / "count")
    assert total > 10
    for k in spread(total, 12):
        run, done = attempt(k)
        assert done.stdout in ("made\n",) or done.stdout.startswith("failed: "), (k, done.stderr)
        now = tree(run / "out" / "data")
        assert now == (after if done.stdout == "made\n" else before), (k, done.stdout)
        shutil.rmtree(str(run))


SWEEP = """
import sys
from ferrix._ferrixnet import removeDeadFolders
removeDeadFolders(sys.argv[1], sys.argv[2])
"""


@pytest.mark.parametrize("prefix", [".korvel-training-", ".korvel-set-", "korvel-predict-"])
def test_a_dead_folder_swapped_for_a_link_as_it_is_swept(tmp_path, prefix):
    """The sweep checked the folder without following a link, then removed
    it by its path: a link put there meanwhile had the folder it leads to
    emptied."""
    def dead(run):
        parent = run / "parent"
        parent.mkdir(parents=True)
        folder = killed_scratch_folder(run, parent, prefix)
        (folder / "set" / "sub").mkdir(parents=True)
        (folder / "set" / "sub" / "m1.xml").write_text("half a model")
        (folder / "weights.nml").write_text("half")
        return parent

    run = tmp_path / "count"
    parent = dead(run)
    run_swapped(SWEEP, [parent, prefix], parent, prefix, a_victim(run / "victim"), 0, run / "n")
    total = steps(run / "n")
    assert total > 5
    for k in range(1, total + 1):
        run = tmp_path / ("run%d" % k)
        parent = dead(run)
        victim = a_victim(run / "victim")
        held = tree(victim)
        done = run_swapped(SWEEP, [parent, prefix], parent, prefix, victim, k)
        assert done.returncode == 0, done.stderr
        assert tree(victim) == held, k


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """A trained folder (hidden 2), what it predicts, and what a training
    with 1 hidden node predicts."""
    from examples_support import script
    made = {}
    for hidden in ("2", "1"):
        folder = tmp_path_factory.mktemp("trained" + hidden)
        shutil.copy(str(DATA / "own_base.csv"), str(folder / "own_base.csv"))
        run = script("train_own_base.py", folder / "own_base.csv", folder / "model", "--hidden", hidden, "--seed",
                     "1", cwd=folder)
        assert run.returncode == 0, run.stderr
        predicted = script("predict_new.py", folder / "own_base.csv", folder / "model", DATA / "own_new.csv",
                           cwd=folder)
        made[hidden] = (folder, predicted.stdout)
    return made


def test_a_trainings_staging_folder_swapped_for_a_link(tmp_path, trained):
    """Swapped for a link to another folder while train_own_base.py ran,
    the training's clean-up emptied that folder (15 of 16 runs where the
    swap landed), sometimes printing its usual figures."""
    from examples_support import script
    earlier, predicted = trained["2"]
    retrained = trained["1"][1]
    code = TRAIN.format(examples=str(EXAMPLES))

    def attempt(k, count=None):
        run = tmp_path / ("run%d" % k)
        shutil.copytree(str(earlier), str(run))
        model = run / "model"
        victim = a_victim(run / "victim")
        held = tree(victim)
        done = run_swapped(code, [run / "own_base.csv", model, "--hidden", "1", "--seed", "1"], model,
                           ".korvel-training-", victim, k, count)
        assert tree(victim) == held, (k, done.stdout, done.stderr)
        return run, done

    _, _ = attempt(0, tmp_path / "count")
    total = steps(tmp_path / "count")
    assert total > 10
    for k in spread(total, 4):
        run, done = attempt(k)
        assert done.returncode in (0, 1), (k, done.stderr)
        now = script("predict_new.py", run / "own_base.csv", run / "model", DATA / "own_new.csv", cwd=run)
        # the new training whole, or (failed, saying why) the earlier one
        assert now.stdout == (retrained if done.returncode == 0 else predicted), (k, done.stderr, now.stderr)
        if done.returncode:
            assert done.stderr.startswith("train_own_base.py: ") and done.stderr.count("\n") == 1, done.stderr
        shutil.rmtree(str(run))


def test_a_predictions_scratch_folder_in_a_shared_temporary_folder_swapped_for_a_link(tmp_path, trained):
    """With TMPDIR shared and korvel-predict-* swapped for a link, the
    prediction's clean-up emptied the folder the link led to (3 of 3)."""
    folder, predicted = trained["2"]
    # a temporary folder anyone may write, made here
    everyones = tmp_path / "tmp-for-all"
    everyones.mkdir()
    os.chmod(str(everyones), 0o777)
    code = PREDICT.format(examples=str(EXAMPLES))
    args = [folder / "own_base.csv", folder / "model", DATA / "own_new.csv"]

    def attempt(k, count=None):
        victim = a_victim(tmp_path / ("victim%d" % k))
        held = tree(victim)
        done = run_swapped(code, args, everyones, "korvel-predict-", victim, k, count, TMPDIR=str(everyones))
        assert tree(victim) == held, (k, done.stdout, done.stderr)
        return done

    attempt(0, tmp_path / "count")
    total = steps(tmp_path / "count")
    assert total > 10
    for k in spread(total, 4):
        done = attempt(k)
        # predicted as ever, or refused saying why
        assert done.stdout == predicted or (done.returncode != 0 and done.stderr.startswith("predict_new.py: ")), \
            (k, done.stderr)
