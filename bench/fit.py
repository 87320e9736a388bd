"""Fitting bench: targets a structure-mirroring network can represent, trained
through the package's own calls (`createmodeltrainingbase`, `loadbase`,
`trainbase` with the demonstration's training calls: 5 trainings of 150
epochs from an initial deviation of 0.3, 2 hidden nodes).

1. Additive target over the ESOL molecules: the exact sum over the heavy
   atoms of random contributions per (element, heavy degree).  Prints the
   training RMSE of each of the 5 trainings as a share of the target's
   spread, their best and median against the targets (best <= 3%, median
   <= 5%: the weight prior, which keeps a floor while a fit is a few
   percent off, costs a little of the exact fit), and, in the same run, a
   plain linear least-squares sum over the
   same atom kinds and degrees taken apart.
2. The sample base's molecular mass M, then 1e5 + M and M x 1e-6: the
   trainer works in units of the targets' spread, so the three fit alike
   (target: within 1% of their spread).

    python3 bench/fit.py [--seeds 3]

Needs the bench extra (RDKit).
"""
import argparse
import csv
import io
import os
import shutil
import sys
import tempfile

import numpy as np

import measured  # noqa: F401  (first: the build it measures)
from korvel.core import qxprograms
from road import TRAINING, model_set, unit_parameters

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "data")

HIDDEN = 2


def trainings(rows, folder, name, seed):
    """Training RMSE of each of the five trainings, as a share of the spread."""
    lib = model_set(rows, os.path.join(folder, name), name, HIDDEN, unit_parameters(rows))
    drv = qxprograms.loadbase(lib, io.StringIO())
    with drv:
        qxprograms.trainbase(drv, seed=seed, **TRAINING)
        spread = np.std([t for _, _, t in rows])
        return np.array(drv.trainingCriteria) / spread


def additive(seed):
    """ESOL molecules with an exact sum of random contributions per
    (element, heavy degree) of their heavy atoms; and the kinds and degrees
    of every molecule, counted apart, for the linear reference."""
    from rdkit import Chem
    with open(os.path.join(DATA, "esol_subset500.csv"), newline="") as f:
        smiles = [r[0] for r in list(csv.reader(f))[1:]]
    keys = []
    for s in smiles:
        mol = Chem.MolFromSmiles(s)
        keys.append([(a.GetSymbol(), sum(1 for b in a.GetNeighbors() if b.GetAtomicNum() > 1))
                     for a in mol.GetAtoms() if a.GetAtomicNum() > 1])
    pairs = sorted({k for ks in keys for k in ks})
    rng = np.random.default_rng(seed)
    contribution = dict(zip(pairs, rng.normal(0.0, 1.0, len(pairs))))
    rows = [("mol%03d" % i, s, sum(contribution[k] for k in ks)) for i, (s, ks) in enumerate(zip(smiles, keys), 1)]
    columns = sorted({("kind", e) for ks in keys for e, _ in ks} | {("degree", d) for ks in keys for _, d in ks})
    x = np.zeros((len(rows), len(columns) + 1))
    x[:, -1] = 1.0
    for i, ks in enumerate(keys):
        for e, d in ks:
            x[i, columns.index(("kind", e))] += 1
            x[i, columns.index(("degree", d))] += 1
    return rows, x, len(pairs)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, default=3, help="additive targets drawn (and training seeds)")
    args = ap.parse_args()
    print(measured.banner())
    folder = tempfile.mkdtemp(prefix="korvel-bench-fit-")
    try:
        print("additive target over ESOL: sum of random contributions per (element, heavy degree); "
              "training RMSE / spread")
        bests, medians = [], []
        for seed in range(1, args.seeds + 1):
            rows, x, npairs = additive(seed)
            y = np.array([t for _, _, t in rows])
            coef = np.linalg.lstsq(x, y, rcond=None)[0]
            linear = np.sqrt(np.mean((x @ coef - y) ** 2)) / np.std(y)
            shares = trainings(rows, folder, "additive%d" % seed, seed)
            bests.append(shares.min())
            medians.append(np.median(shares))
            print("  target %d (%d pairs, spread %.2f): trainings %s | best %.2f%%, median %.2f%% | "
                  "linear sum over kinds and degrees %.2f%%"
                  % (seed, npairs, np.std(y), " ".join("%.2f%%" % (100 * s) for s in shares),
                     100 * shares.min(), 100 * np.median(shares), 100 * linear))
            sys.stdout.flush()
        print("  worst best %.2f%% (target <= 3%%, ratio %.2f), worst median %.2f%% (target <= 5%%, ratio %.2f)"
              % (100 * max(bests), 100 * max(bests) / 3, 100 * max(medians), 20 * max(medians)))

        with open(os.path.join(DATA, "Base321logP+M.csv"), newline="") as f:
            table = list(csv.reader(f, delimiter=";"))
        k = table[0].index("M")
        mass = [(r[0], r[1], float(r[k])) for r in table[1:]]
        print("sample base (%d molecules), molecular mass: best training RMSE / spread" % len(mass))
        worst = 0.0
        for label, fn in (("M", lambda m: m), ("1e5 + M", lambda m: 1e5 + m), ("M x 1e-6", lambda m: m * 1e-6)):
            rows = [(n, s, fn(m)) for n, s, m in mass]
            shares = [trainings(rows, folder, "mass", seed).min() for seed in range(1, args.seeds + 1)]
            worst = max(worst, max(shares))
            print("  %-9s %s (target <= 1%%)" % (label, " ".join("%.3f%%" % (100 * s) for s in shares)))
        print("  worst %.3f%% of the spread (ratio to target %.2f)" % (100 * worst, 100 * worst))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
