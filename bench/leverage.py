"""How far the leverage of a new molecule tells a prediction outside the
training: the ESOL file split at random into a training base and new
molecules (400 and 100 by default, one split per seed), each base trained
by examples/train_own_base.py and its new molecules predicted by
examples/predict_new.py, as a user runs them.  Per split it prints how
many new molecules the prediction names doubtful for a leverage above 1,
the RMS error of those and of the others (against the measured logS), the
largest leverage and its molecule, and the training's virtual leave-one-out
figure; then the same over all splits.

    python3 bench/leverage.py [--train 400] [--new 100] [--seeds 0 1 2] [--hidden 5] [--training-seed 1]
"""
import argparse
import csv
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

import numpy as np

import measured  # noqa: F401  (first: the build it measures)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DATA = os.path.join(ROOT, "tests", "data")
LEVERAGE = re.compile(r"leverage (\S+),")


def esol():
    with open(os.path.join(DATA, "esol_subset500.csv"), newline="") as f:
        return [("mol%03d" % i, r[0], float(r[1])) for i, r in enumerate(list(csv.reader(f))[1:], 1)]


def run(script, *args, cwd):
    return subprocess.run([sys.executable, os.path.join(ROOT, "examples", script), *map(str, args)], cwd=cwd,
                          env=measured.child_env(), capture_output=True, text=True, check=False)


def rms(errors):
    return float(np.sqrt(np.mean(np.square(errors)))) if len(errors) else float("nan")


def split(rows, seed, train, new, hidden, training_seed, folder):
    """[(name, measured, predicted, leverage or None)] of the new molecules,
    and the training's last lines."""
    order = list(range(len(rows)))
    random.Random(seed).shuffle(order)
    base = [rows[i] for i in order[:train]]
    others = {rows[i][0]: rows[i] for i in order[train:train + new]}
    with open(os.path.join(folder, "base.csv"), "w") as f:
        f.write("Name;SMILES;logS\n" + "".join("%s;%s;%r\n" % r for r in base))
    with open(os.path.join(folder, "new.csv"), "w") as f:
        f.write("Name;SMILES\n" + "".join("%s;%s\n" % r[:2] for r in others.values()))
    trained = run("train_own_base.py", "base.csv", "out", "--hidden", hidden, "--seed", training_seed, cwd=folder)
    if trained.returncode:
        raise SystemExit(trained.stderr)
    predicted = run("predict_new.py", "base.csv", "out", "new.csv", cwd=folder)
    out = []
    for line in predicted.stdout.splitlines():
        name, _, value, *doubt = line.split("\t")
        if value.startswith("refused"):
            continue
        found = LEVERAGE.search(doubt[0]) if doubt else None
        out.append((name, others[name][2], float(value), float(found.group(1)) if found else None))
    return out, trained.stdout.splitlines()[-1]


def figures(results):
    far = [p - m for _, m, p, h in results if h is not None]
    near = [p - m for _, m, p, h in results if h is None]
    return len(far), len(results), rms(far), rms(near)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--train", type=int, default=400)
    ap.add_argument("--new", type=int, default=100)
    ap.add_argument("--seeds", type=int, nargs="+", default=[0, 1, 2], help="the splits' shuffles")
    ap.add_argument("--hidden", type=int, default=5)
    ap.add_argument("--training-seed", type=int, default=1)
    args = ap.parse_args()
    print(measured.banner())
    rows = esol()
    every = []
    for seed in args.seeds:
        folder = tempfile.mkdtemp(prefix="korvel-bench-leverage-")
        try:
            results, loo = split(rows, seed, args.train, args.new, args.hidden, args.training_seed, folder)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        every += results
        count, total, far, near = figures(results)
        print("split %d: %d of %d predicted named doubtful for a leverage above 1, RMS error %.3f against %.3f "
              "for the others (%s)" % (seed, count, total, far, near, loo))
        for name, measured_, value, h in sorted((r for r in results if r[3] is not None), key=lambda r: -r[3]):
            print("    %s  leverage %.2f  predicted %.2f  measured %.2f" % (name, h, value, measured_))
    count, total, far, near = figures(every)
    print("all splits: %d of %d named doubtful, RMS error %.3f against %.3f for the others" % (count, total, far, near))


if __name__ == "__main__":
    main()
