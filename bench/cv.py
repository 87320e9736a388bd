"""Cross-validation bench on the ESOL file (rows of SMILES and logS), through
the package's own calls only: the unit parameters come from `analysebase`
over the whole base; every training fold gets its own model set from
`createmodeltrainingbase`, loaded by `loadbase` and trained by `trainbase`
with the demonstration's training calls (5 trainings of 150 epochs, initial
deviation 0.3); the trained weights are applied by name to the model set of
the held-out molecules.  5-fold CV over three shuffles
(`KFold(5, shuffle=True, random_state=0, 1, 2)`) and three training seeds
(1, 2, 3), so that no figure rests on one draw.

Per setting it prints the CV RMSE (mean and standard deviation over every
seed and shuffle), the number of held-out molecules that could not be
predicted (a molecule using a weight that its training folds never saw), the
held-out predictions whose error exceeds 5 times their run's CV RMSE (counted
over all runs, the worst three named, and how many of them use only atom
kinds and degrees that their training folds hold), and the virtual
leave-one-out RMSE of the setting trained on the whole set (seed 1) with the
number of molecules it left out (leverage 1: no leave-one-out information).  Beside it,
the median over the training folds of their own virtual leave-one-out: the
same estimate made at the size the CV models are trained at, which the
whole-set figure is not.  In the same run and on the same folds, a
random forest on RDKit 2D descriptors, with the same count of its held-out
errors over 5 times its CV RMSE (per shuffle): a molecule far off for every
model is a point of the data rather than a fault of the trainer.

`--target tpsa` replaces logS by a target summed over the atoms: RDKit's
topological polar surface area of each molecule (contributions of the N and
O atoms by their environment), to see how the settings behave on an
additive target.

    python3 bench/cv.py [--hidden 2 3 4 5] [--shuffles 3] [--seeds 3] [--molecules N] [--workers 1] [--target logS]

Needs the bench extra (RDKit, scikit-learn).
"""
import argparse
import csv
import io
import os
import shutil
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

from sklearn.ensemble import RandomForestRegressor
from sklearn.model_selection import KFold

import measured  # noqa: F401  (first: the build it measures)
from ferrix import ferrixconst as C
from korvel.core import qxprograms
from road import TRAINING, model_set, unit_parameters

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "data")

SEEDS = (1, 2, 3)


def esol(count, target="logS"):
    with open(os.path.join(DATA, "esol_subset500.csv"), newline="") as f:
        rows = list(csv.reader(f))[1:]
    rows = rows[:count] if count else rows
    rows = [("mol%03d" % i, r[0], float(r[1])) for i, r in enumerate(rows, 1)]
    if target == "tpsa":
        from rdkit.Chem import Descriptors
        rows = [(name, smiles, round(Descriptors.TPSA(mol), 2))
                for (name, smiles, _), mol in zip(rows, rdkit_molecules(rows))]
    return rows


def train(lib, wconf, seed):
    """The trained weights by name, and the virtual leave-one-out figure."""
    drv = qxprograms.loadbase(lib, io.StringIO())
    with drv:
        qxprograms.trainbase(drv, wconf=wconf, seed=seed, **TRAINING)
        return dict(drv.parameterItems()), loo_figure(drv)


def loo_figure(drv):
    """(virtual leave-one-out RMSE, molecules left out) as the driver reports them."""
    loo = drv.virtualLeaveOneOut
    return loo["rmse"], loo["leftout"]


def predict(lib, weights):
    """Predictions of the held-out set: (model numbers, targets, outputs,
    predictable); model k is row k - 1 of the set's base.  A molecule is unpredictable when its output moves with a
    weight that the trained set does not have."""
    drv = qxprograms.loadbase(lib, io.StringIO())
    with drv:
        names = drv.parameterNames
        unseen = [n for n in names if n not in weights]
        outputs = []
        for fill in (0.0, 1.0):
            values = {n: weights.get(n, fill) for n in names}
            drv.loadParameters(values)
            outputs.append(drv.getArray(0, C.VE_COMPUTED_OUTPUTS).copy())
        predictable = outputs[0] == outputs[1] if unseen else np.ones(len(outputs[0]), bool)
        return list(drv.modelNumbers), drv.getArray(0, C.VE_OUTPUTS).copy(), outputs[0], predictable


def fold_job(job):
    """One training fold of one shuffle, trained in both styles at every seed:
    {(wconf, seed): (held-out predictions {row: output or None}, the fold's virtual LOO)}."""
    rows, unit, hidden, tr, te, folder, tag, seeds, title = job
    y = {i: rows[i][2] for i in te}
    train_lib = model_set([rows[i] for i in tr], os.path.join(folder, tag + "t"), tag + "t", hidden, unit, title)
    test_lib = model_set([rows[i] for i in te], os.path.join(folder, tag + "v"), tag + "v", hidden, unit, title)
    out = {}
    for wconf in (False, True):
        for seed in seeds:
            weights, (loo, _) = train(train_lib, wconf, seed)
            numbers, targets, outputs, ok = predict(test_lib, weights)
            held = {}
            for number, target, value, good in zip(numbers, targets, outputs, ok):
                i = te[number - 1]
                assert target == y[i]
                held[i] = float(value) if good else None
            out[(wconf, seed)] = (held, loo)
    return out


def rdkit_molecules(rows):
    """The rows' molecules as RDKit reads them."""
    from rdkit import Chem, RDLogger
    RDLogger.DisableLog("rdApp.*")
    return [Chem.MolFromSmiles(smiles) for _, smiles, _ in rows]


def kinds_and_degrees(rows):
    """Per molecule, the atom kinds and the heavy-atom degrees of its heavy atoms."""
    table = []
    for mol in rdkit_molecules(rows):
        atoms = [a for a in mol.GetAtoms() if a.GetAtomicNum() > 1]
        table.append(({a.GetSymbol() for a in atoms},
                      {sum(1 for b in a.GetNeighbors() if b.GetAtomicNum() > 1) for a in atoms}))
    return table


def far_off(rows, covers, folds, y, pred, rmse):
    """The held-out predictions of one run whose error exceeds 5 times its
    CV RMSE: (error, SMILES, target, prediction, whether the molecule's atom
    kinds and degrees all appear in its training folds).  Unpredicted
    molecules (NaN) are not counted."""
    far = []
    for tr, te in folds:
        kinds = set().union(*(covers[i][0] for i in tr))
        degrees = set().union(*(covers[i][1] for i in tr))
        for i in te:
            if not np.isnan(pred[i]) and abs(pred[i] - y[i]) > 5 * rmse:
                covered = covers[i][0] <= kinds and covers[i][1] <= degrees
                far.append((abs(pred[i] - y[i]), rows[i][1], y[i], pred[i], covered))
    return far


def descriptors(rows):
    from rdkit.Chem import Descriptors
    table = [[fn(mol) for _, fn in Descriptors.descList] for mol in rdkit_molecules(rows)]
    x = np.nan_to_num(np.array(table, dtype=float), nan=0.0, posinf=0.0, neginf=0.0)
    return np.clip(x, -1e12, 1e12)


def mean_sd(values):
    return "%.3f ± %.3f" % (np.mean(values), np.std(values))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--hidden", type=int, nargs="+", default=[2, 3, 4, 5])
    ap.add_argument("--shuffles", type=int, default=3)
    ap.add_argument("--seeds", type=int, default=len(SEEDS), help="training seeds 1..N")
    ap.add_argument("--molecules", type=int, default=0, help="0: the whole file")
    ap.add_argument("--workers", type=int, default=1, help="worker processes for the training folds")
    ap.add_argument("--target", choices=("logS", "tpsa"), default="logS",
                    help="ESOL's logS, or RDKit's polar surface area (a sum over the atoms)")
    args = ap.parse_args()
    print(measured.banner())
    title = args.target
    rows = esol(args.molecules, title)
    n = len(rows)
    y = np.array([t for _, _, t in rows])
    seeds = list(range(1, args.seeds + 1))
    unit = unit_parameters(rows)
    covers = kinds_and_degrees(rows)
    print("ESOL: %d molecules, %s spread %.3f; unit parameters from analysebase: atoms %s, maxgrade %s, "
          "iso %s, chiral %s" % (n, title, np.std(y), unit["atoms"], unit["maxgrade"], unit["iso"], unit["chiral"]))
    print("training calls: trainbase(%s, seed=%s), wconf False and True"
          % (", ".join("%s=%s" % kv for kv in sorted(TRAINING.items())), "/".join(map(str, seeds))))
    splits = [list(KFold(5, shuffle=True, random_state=s).split(np.arange(n))) for s in range(args.shuffles)]
    folder = tempfile.mkdtemp(prefix="korvel-bench-cv-")
    t0 = time.perf_counter()
    table = []
    try:
        pool = ProcessPoolExecutor(args.workers) if args.workers > 1 else None
        for hidden in args.hidden:
            jobs = [(rows, unit, hidden, list(tr), list(te), folder, "h%ds%df%d" % (hidden, s, f), seeds, title)
                    for s, folds in enumerate(splits) for f, (tr, te) in enumerate(folds)]
            results = list(pool.map(fold_job, jobs)) if pool else [fold_job(job) for job in jobs]
            whole = model_set(rows, os.path.join(folder, "h%dall" % hidden), "h%dall" % hidden, hidden, unit, title)
            for wconf in (False, True):
                cv, fold_loo, missed, far = [], [], 0, []
                for s in range(len(splits)):
                    for seed in seeds:
                        pred = np.full(n, np.nan)
                        for f in range(5):
                            held, loo = results[s * 5 + f][(wconf, seed)]
                            fold_loo.append(loo)
                            for i, value in held.items():
                                if value is None:
                                    missed += 1
                                else:
                                    pred[i] = value
                        ok = ~np.isnan(pred)
                        rmse = np.sqrt(np.mean((pred[ok] - y[ok]) ** 2))
                        cv.append(rmse)
                        far += far_off(rows, covers, splits[s], y, pred, rmse)
                far.sort(reverse=True)
                _, (loo, leftout) = train(whole, wconf, seeds[0])
                folds_loo = np.median(fold_loo)
                runs = len(splits) * len(seeds)
                table.append((hidden, wconf, cv, missed / runs, loo, leftout, folds_loo, far))
                print("  hidden %d, wconf %-5s: CV RMSE %s, virtual LOO %.3f (%d left out), "
                      "training folds' virtual LOO (median) %.3f; errors over 5 x CV RMSE: %d (%d with known "
                      "kinds and degrees)%s  [%.0f s]"
                      % (hidden, wconf, mean_sd(cv), loo, leftout, folds_loo, len(far), sum(e[4] for e in far),
                         "".join("; %s %.2f -> %.2f" % e[1:4] for e in far[:3]), time.perf_counter() - t0))
                sys.stdout.flush()
        if pool:
            pool.shutdown()
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    x = descriptors(rows)
    rf, rf_far = [], []
    for folds in splits:
        pred = np.zeros(n)
        for tr, te in folds:
            model = RandomForestRegressor(n_estimators=500, random_state=0, n_jobs=4)
            model.fit(x[tr], y[tr])
            pred[te] = model.predict(x[te])
        rmse = np.sqrt(np.mean((pred - y) ** 2))
        rf.append(rmse)
        # the same count as the networks', so that a molecule far off for
        # every model (a data point, not a trainer) shows as such
        rf_far += far_off(rows, covers, folds, y, pred, rmse)
    rf_far.sort(reverse=True)

    print()
    print("| ESOL, %d molecules, %s | 5-fold CV RMSE (mean ± sd over %d seeds x %d shuffles) "
          "| unpredicted per run | errors > 5 x CV RMSE (known kinds and degrees) | worst three "
          "| whole-set virtual LOO RMSE | left out | LOO / CV | training folds' virtual LOO (median) | folds' LOO / CV |"
          % (n, title, len(seeds), len(splits)))
    print("|---|---|---|---|---|---|---|---|---|---|")
    for hidden, wconf, cv, missed, loo, leftout, folds_loo, far in table:
        print("| %d hidden nodes%s | %s | %.1f | %d (%d) | %s | %.3f | %d | %.2f | %.3f | %.2f |"
              % (hidden, ", wconf=True" if wconf else "", mean_sd(cv), missed, len(far), sum(e[4] for e in far),
                 ", ".join("%s %.2f -> %.2f" % e[1:4] for e in far[:3]), loo, leftout, loo / np.mean(cv),
                 folds_loo, folds_loo / np.mean(cv)))
    print("| random forest, RDKit 2D descriptors (%d), same folds | %s | 0 | %d (%d) | %s | | | | | |"
          % (x.shape[1], mean_sd(rf), len(rf_far), sum(e[4] for e in rf_far),
             ", ".join("%s %.2f -> %.2f" % e[1:4] for e in rf_far[:3])))
    print("time: %.0f s" % (time.perf_counter() - t0))


if __name__ == "__main__":
    main()
