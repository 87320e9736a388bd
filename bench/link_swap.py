"""A staging folder of the package swapped for a link to another folder at
each step of the run that made it, as another user of a folder that anyone
may write could swap it: model-set creation (XML and the C library, over an
earlier set), the own-base training (over an earlier training) and the
prediction (in a shared temporary folder).  A library preloaded into the run
(tests/swap_support.py) counts the system calls that act in or on the
staging folder; at the k-th it moves the folder aside and puts a link to
the other folder (one holding old/ and set/, weights and notes) at its name.
A run for each step k of the whole run (or every --every-th): how many left
the other folder exactly as it was, and how the run ended: completed with
the new set or training whole, or failed with the earlier one whole, or
neither (damaged).

    python3 bench/link_swap.py [--only creation training prediction] [--every 1]
"""
import argparse
import collections
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile

import measured  # noqa: F401  (first: the build it measures)

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests")
EXAMPLES = os.path.join(HERE, "..", "examples")
DATA = os.path.join(TESTS, "data")
sys.path.insert(0, TESTS)

from pathlib import Path  # noqa: E402

from korvel.core import qxprograms  # noqa: E402
from programs_support import tree  # noqa: E402
from swap_support import ATOMS, CREATE, PREDICT, ROWS, TRAIN, a_victim, run_swapped, steps  # noqa: E402

def script(name, *args, cwd):
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, name)] + [str(a) for a in args], cwd=str(cwd),
                          env=measured.child_env(), capture_output=True, text=True)


class Tally(object):
    def __init__(self, what):
        self.what, self.runs, self.intact, self.ends = what, 0, 0, collections.Counter()
        self.steps = 0

    def add(self, intact, end):
        self.runs += 1
        self.intact += intact
        self.ends[end] += 1

    def over(self, attempt, work, every):
        """Counts the steps of one run, then swaps at every `every`-th."""
        attempt(0, work / "count")
        self.steps = steps(work / "count")
        for k in range(1, self.steps + 1, every):
            self.add(*attempt(k))
        return self

    def line(self):
        return "%-34s %6d %6d %7d   %s" % (self.what, self.steps, self.runs, self.intact,
                                          ", ".join("%s %d" % kv for kv in sorted(self.ends.items())))


def creation(work, fmt, every):
    made = {}
    for name, hidden in (("earlier", 1), ("new", 2)):
        qxprograms.createmodeltrainingbase([list(r) for r in ROWS], outputdir=str(work / name), modulename="Data",
                                           atoms=ATOMS, hidden=hidden, connect={}, savingformat=fmt,
                                           writer=io.StringIO(), fanprogress=False, maxworkers=0)
        made[name] = tree(work / name / "data")
    tally = Tally("creation (%s)" % ("XML" if fmt == 2 else "C library"))
    job = {"rows": ROWS, "atoms": ATOMS, "format": fmt}

    def attempt(k, count=None):
        folder = work / ("run%d" % k)
        shutil.copytree(str(work / "earlier"), str(folder / "out"), symlinks=True)
        victim = a_victim(folder / "victim")
        held = tree(victim)
        done = run_swapped(CREATE, [json.dumps(dict(job, out=str(folder / "out")))], folder / "out", ".korvel-set-",
                           victim, k, count)
        now = tree(folder / "out" / "data")
        state = "new" if now == made["new"] else "earlier" if now == made["earlier"] else "damaged"
        end = ("completed, " if done.stdout == "made\n" else "failed, ") + state
        intact = tree(victim) == held
        shutil.rmtree(str(folder))
        return intact, end

    return tally.over(attempt, work, every)


def trained_folders(work):
    made = {}
    for hidden in ("2", "1"):
        folder = work / ("trained" + hidden)
        folder.mkdir()
        shutil.copy(os.path.join(DATA, "own_base.csv"), str(folder / "own_base.csv"))
        done = script("train_own_base.py", folder / "own_base.csv", folder / "model", "--hidden", hidden, "--seed",
                      "1", cwd=folder)
        if done.returncode:
            raise SystemExit("the training failed: %s" % done.stderr)
        predicted = script("predict_new.py", folder / "own_base.csv", folder / "model",
                           os.path.join(DATA, "own_new.csv"), cwd=folder)
        made[hidden] = (folder, predicted.stdout)
    return made


def training(work, made, every):
    earlier, predicted = made["2"]
    retrained = made["1"][1]
    tally = Tally("training")
    code = TRAIN.format(examples=EXAMPLES)

    def attempt(k, count=None):
        folder = work / ("run%d" % k)
        shutil.copytree(str(earlier), str(folder))
        victim = a_victim(folder / "victim")
        held = tree(victim)
        done = run_swapped(code, [folder / "own_base.csv", folder / "model", "--hidden", "1", "--seed", "1"],
                           folder / "model", ".korvel-training-", victim, k, count)
        now = script("predict_new.py", folder / "own_base.csv", folder / "model", os.path.join(DATA, "own_new.csv"),
                     cwd=folder).stdout
        state = "new" if now == retrained else "earlier" if now == predicted else "damaged"
        end = ("completed, " if done.returncode == 0 else "failed, ") + state
        intact = tree(victim) == held
        shutil.rmtree(str(folder))
        return intact, end

    return tally.over(attempt, work, every)


def prediction(work, made, every):
    folder, predicted = made["2"]
    # a temporary folder anyone may write, made here
    everyones = work / "tmp-for-all"
    everyones.mkdir()
    os.chmod(str(everyones), 0o777)
    tally = Tally("prediction (shared TMPDIR)")
    code = PREDICT.format(examples=EXAMPLES)
    args = [folder / "own_base.csv", folder / "model", os.path.join(DATA, "own_new.csv")]

    def attempt(k, count=None):
        victim = a_victim(work / ("victim%d" % k))
        held = tree(victim)
        done = run_swapped(code, args, everyones, "korvel-predict-", victim, k, count, TMPDIR=str(everyones))
        end = "predicted" if done.stdout == predicted else \
            "refused, saying why" if done.returncode and done.stderr.startswith("predict_new.py: ") else "wrong"
        intact = tree(victim) == held
        shutil.rmtree(str(victim), ignore_errors=True)
        return intact, end

    return tally.over(attempt, work, every)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", nargs="*", default=["creation", "training", "prediction"])
    ap.add_argument("--every", type=int, default=1, help="run every n-th step only")
    a = ap.parse_args()
    print(measured.banner())
    work = Path(tempfile.mkdtemp(prefix="korvel-bench-swap-"))
    try:
        print("%-34s %6s %6s %7s   %s" % ("staging folder of", "steps", "runs", "intact", "how the run ended"))
        if "creation" in a.only:
            for fmt in (2, 0):
                sub = work / ("creation%d" % fmt)
                sub.mkdir()
                print(creation(sub, fmt, a.every).line(), flush=True)
        if "training" in a.only or "prediction" in a.only:
            made = trained_folders(work)
            if "training" in a.only:
                sub = work / "training"
                sub.mkdir()
                print(training(sub, made, a.every).line(), flush=True)
            if "prediction" in a.only:
                sub = work / "prediction"
                sub.mkdir()
                print(prediction(sub, made, a.every).line(), flush=True)
        print("intact: runs that left the folder the link led to exactly as it was; new/earlier: the set or "
              "training in place afterwards (damaged: neither)")
    finally:
        shutil.rmtree(str(work), ignore_errors=True)


if __name__ == "__main__":
    main()
