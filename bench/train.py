"""Model-set training benchmark on the ESOL file: compilation of the model
set, then training with our engine and, in the same run from the same
start, with scipy's Levenberg-Marquardt calling the same compiled residuals
and Jacobian.  Prints the time ratio ours/scipy to reach scipy's final cost,
both final costs, the training RMSE and the virtual leave-one-out RMSE.

    python3 bench/train.py [--molecules N] [--hidden H] [--starts K]

Needs the bench extra (scipy).
"""
import argparse
import os
import shutil
import tempfile
import time

import numpy as np

from scipy.optimize import least_squares

import measured  # noqa: F401  (first: the build it measures)
from ferrix import ferrixconst as C
from ferrix import model as fm
from ferrix.driver import DriverMultiDyn, Network, setRandSeed
from korvel.core.kestrane import Kestrane

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "data")


def esol(count):
    """(SMILES, logS) rows of the ESOL file."""
    import csv
    with open(os.path.join(DATA, "esol_subset500.csv"), newline="") as f:
        rows = list(csv.reader(f))[1:]
    return [(r[0], float(r[1])) for r in rows[:count]]


def molecule_network(smiles, hidden):
    """A structure-mirroring network built straight on the engine, shaped as
    the workshop shapes a molecule: per atom a linear layer fed by weights
    named after the atom's kind and degree and a TANH layer; each atom's TANH
    nodes feed its parent's linear nodes along a tree of bonds grown from a
    centre of each fragment; the centres feed the output.  Weights of equal
    names are shared by all atoms and all molecules."""
    toks = list(Kestrane(smiles))
    nbrs = [[b.linkedto(t).numero for b in t.cbonds] for t in toks]
    depth, parent, order = [-1] * len(toks), [-1] * len(toks), []
    for first in range(len(toks)):
        if depth[first] >= 0:
            continue
        part, queue = [first], [first]  # the fragment, then its most central atom as root
        depth[first] = 0
        while queue:
            a = queue.pop(0)
            for b in nbrs[a]:
                if depth[b] < 0:
                    depth[b] = 0
                    part.append(b)
                    queue.append(b)

        def eccentricity(root):
            seen, frontier, e = {root}, [root], 0
            while frontier:
                frontier = [b for a in frontier for b in nbrs[a] if b not in seen and not seen.add(b)]
                e += bool(frontier)
            return e
        root = min(part, key=eccentricity)
        for a in part:
            depth[a] = -1
        depth[root], queue = 0, [root]
        while queue:
            a = queue.pop(0)
            order.append(a)
            for b in nbrs[a]:
                if depth[b] < 0:
                    depth[b], parent[b] = depth[a] + 1, a
                    queue.append(b)
    top = max(depth)
    net = Network([], "logS", True)
    pos = {}
    for d in range(top, -1, -1):  # deepest atoms first: two layers per depth
        atoms = [a for a in order if depth[a] == d]
        net.addLayer("H0", 2 * (top - d) + 1, hidden * len(atoms), "")
        net.addLayer("H1", 2 * (top - d) + 2, hidden * len(atoms), "TANH")
        for i, a in enumerate(atoms):
            pos[a] = (2 * (top - d) + 1, i * hidden)
    out = 2 * top + 3
    for a in order:
        layer, first = pos[a]
        kind = toks[a].symbol + ("ar" if toks[a].aromatic else "")
        for k in range(hidden):
            net.addLink(-1, 0, layer, first + k, "%s-H%d" % (kind, k))
            net.addLink(-1, 0, layer, first + k, "D%d-H%d" % (len(nbrs[a]), k))
            net.addLink(-1, 0, layer + 1, first + k, "bias-H1_%d" % k)
            for j in range(hidden):
                net.addLink(layer, first + j, layer + 1, first + k, "H0_%d-H1_%d" % (j, k))
            if parent[a] >= 0:
                net.addLink(layer + 1, first + k, pos[parent[a]][0], pos[parent[a]][1] + k, None, C.LS_FIXE, 1.0)
            else:
                net.addLink(layer + 1, first + k, out, 0, "H1_%d-logS" % k)
    net.addLink(-1, 0, out, 0, "bias-logS")
    return net


def build(rows, folder, hidden):
    """The model set as creation makes it: each model's C source saved under
    its number, a proxy at its index, then the container compiles.  Returns
    the library, the time to build and save the networks, the compile time."""
    srcdir = os.path.join(folder, "src")
    os.makedirs(srcdir)
    t0 = time.perf_counter()
    container = fm.Multimodel(None, None, "esol", verbose=0)
    for index, (smiles, _) in enumerate(rows):
        net = molecule_network(smiles, hidden)
        net.name = "m%d" % (index + 1)
        net.smiles = smiles
        net.saveModel(os.path.join(srcdir, "m%d" % (index + 1)), C.SF_CCODEMULTI, index + 1)
        container.insertModel(index, fm.Leurre(None, net), forceplace=True)
        net.destroyModel()
    container.targets = [t for _, t in rows]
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
    print(measured.banner())
    rows = esol(args.molecules)
    folder = tempfile.mkdtemp(prefix="bench-train-")
    try:
        lib, t_grow, t_compile = build(rows, folder, args.hidden)
        n = len(rows)
        print("model set: %d molecules, %d hidden nodes" % (n, args.hidden))
        print("growth + C sources: %.2f s (%.1f ms per model)" % (t_grow, 1e3 * t_grow / n))
        print("compile + link:     %.2f s (%.2f ms per model)" % (t_compile, 1e3 * t_compile / n))
        with DriverMultiDyn(lib) as drv:
            print("parameters: %d" % drv.info[C.PARAM_COUNT])
            ratios, totals = [], [0.0, 0.0]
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
                # a molecule alone in using some weight has leverage 1: the
                # trainer leaves it out of the leave-one-out figure and counts it
                loo = drv.virtualLeaveOneOut
                ratio = t_reach / t_scipy if reach else t_ours / t_scipy
                ratios.append(ratio)
                totals[0] += t_ours
                totals[1] += t_scipy
                print("start %d: scipy %.3f s (%d evaluations) cost %.5f | ours %.3f s to reach it, "
                      "%.3f s in all (%d epochs) cost %.5f | ratio ours/scipy %.2f%s"
                      % (start, t_scipy, sp.nfev, cost_scipy, t_reach, t_ours, len(log) - 1, cost_ours, ratio,
                         "" if reach else " (scipy's cost not reached: whole training)"))
                print("         training RMSE %.4f logS, virtual leave-one-out RMSE %.4f logS (%d molecules "
                      "of leverage 1 left out), sum of leverages %.2f"
                      % (np.sqrt(np.mean(tr[:, 3] ** 2)), loo["rmse"], loo["leftout"], tr[:, 2].sum()))
            print("median time ratio ours/scipy to reach scipy's final cost: %.2f" % float(np.median(ratios)))
            print("whole runs, all starts: ours %.2f s, scipy %.2f s, ratio ours/scipy %.2f"
                  % (totals[0], totals[1], totals[0] / totals[1]))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
