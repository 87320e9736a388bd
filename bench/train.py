"""Model-set training benchmark on the ESOL file: compilation of the model
set, then training with our engine and, in the same run from the same
start, with scipy's Levenberg-Marquardt calling the same compiled residuals
and Jacobian.  Prints the time ratio ours/scipy to reach scipy's final cost,
both final costs, the training RMSE and the virtual leave-one-out RMSE.

    PYTHONPATH=src python3 bench/train.py [--molecules N] [--hidden H] [--starts K]

Needs the bench extra (scipy).
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "src"))

from scipy.optimize import least_squares  # noqa: E402

from ferrix import ferrixconst as C  # noqa: E402
from ferrix.driver import DriverMultiDyn, setRandSeed  # noqa: E402

import modelset_support as support  # noqa: E402


def build(rows, folder, hidden):
    """Build the set as creation does; time the container's compilation alone."""
    from ferrix import model as fm
    unit = support.unit_model(support.ATOMS, hidden)
    srcdir = os.path.join(folder, "src")
    os.makedirs(srcdir)
    t0 = time.perf_counter()
    container = fm.Multimodel(None, None, "esol", verbose=0)
    targets = []
    for index, (_, smiles, target) in enumerate(rows):
        container.insertModel(index, support.proxy(index, smiles, unit, srcdir), forceplace=True)
        targets.append(target)
    container.targets = targets
    container.originalWeightNames = support.unit_weight_names(unit)
    t1 = time.perf_counter()
    lib = container.saveModel(os.path.join(folder, "esol.dll"), savingformat=C.SF_CCODEMULTI, tempdir=srcdir)
    t2 = time.perf_counter()
    return lib, t1 - t0, t2 - t1


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--molecules", type=int, default=500)
    ap.add_argument("--hidden", type=int, default=2)
    ap.add_argument("--starts", type=int, default=3, help="random starts compared")
    ap.add_argument("--epochs", type=int, default=500)
    args = ap.parse_args()
    rows = support.esol(args.molecules)
    folder = tempfile.mkdtemp(prefix="bench-train-")
    try:
        lib, t_grow, t_compile = build(rows, folder, args.hidden)
        n = len(rows)
        print("model set: %d molecules, %d hidden nodes" % (n, args.hidden))
        print("growth + C sources: %.2f s (%.1f ms per model)" % (t_grow, 1e3 * t_grow / n))
        print("compile + link:     %.2f s (%.2f ms per model)" % (t_compile, 1e3 * t_compile / n))
        with DriverMultiDyn(lib) as drv:
            print("parameters: %d" % drv.info[C.PARAM_COUNT])
            ratios = []
            for start in range(args.starts):
                setRandSeed(100 + start)
                drv.setRealValue(0, 0.1, C.RP_INI_DEV)
                drv.info[C.EPOCHS] = 0
                drv.train(C.TR_S_INIT_PARAM)
                theta0 = np.array([v for _, v in drv.parameterItems()])

                def fun(p):
                    return drv.residualsAndJacobian(p, False)[0]

                def jac(p):
                    return drv.residualsAndJacobian(p, True)[1]

                t = time.perf_counter()
                sp = least_squares(fun, theta0, jac=jac, method="lm", max_nfev=4 * args.epochs)
                t_scipy = time.perf_counter() - t
                cost_scipy = float(np.mean(sp.fun ** 2))

                log = []
                drv.loadParameters(theta0)
                drv.info[C.EPOCHS] = args.epochs
                drv.setCallback(C.VERB_ALL_TRAIN, True,
                                lambda p1, p2, cost, style: log.append((time.perf_counter(), cost))
                                if style == C.CBK_TRAIN_PROGRESS else 0)
                t = time.perf_counter()
                drv.train()
                t_ours = time.perf_counter() - t
                drv.setCallback(C.VERB_ALL_TRAIN, True, None)
                cost_ours = drv.getRealValue(0, C.RP_COST)
                reach = [tt - t for tt, c in log if c <= cost_scipy * (1 + 1e-9)]
                t_reach = reach[0] if reach else float("nan")
                tr, _ = drv.getTransferResults()
                # a molecule alone in using some weight has leverage 1: its
                # leave-one-out value is undefined, so it is left out and counted
                ok = tr[:, 2] < 1 - 1e-6
                loo = tr[ok, 3] / (1 - tr[ok, 2])
                ratio = t_reach / t_scipy if reach else t_ours / t_scipy
                ratios.append(ratio)
                print("start %d: scipy %.3f s (%d evaluations) cost %.5f | ours %.3f s to reach it, "
                      "%.3f s in all (%d epochs) cost %.5f | ratio ours/scipy %.2f%s"
                      % (start, t_scipy, sp.nfev, cost_scipy, t_reach, t_ours, len(log) - 1, cost_ours, ratio,
                         "" if reach else " (scipy's cost not reached: whole training)"))
                print("         training RMSE %.4f logS, virtual leave-one-out RMSE %.4f logS (%d molecules "
                      "of leverage 1 left out), sum of leverages %.2f"
                      % (np.sqrt(np.mean(tr[:, 3] ** 2)), np.sqrt(np.mean(loo ** 2)), (~ok).sum(), tr[:, 2].sum()))
            print("median time ratio ours/scipy: %.2f" % float(np.median(ratios)))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
