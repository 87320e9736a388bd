"""Speed of the molecule analysis against a plain numpy reference run in the
same process: topological distances by successive adjacency-matrix powers,
on the molecules of the ESOL subset (one part and two-part molecules).

    PYTHONPATH=src python3 bench/bench_analysis.py
"""

import time
from pathlib import Path

import numpy as np

from korvel.core.kestrane import Kestrane, adj2dist

DATA = Path(__file__).resolve().parents[1] / "tests" / "data"


def reference(mol, maxiter=1000):
    toks = list(mol)
    n = len(toks)
    madj = np.zeros((n, n), dtype=int)
    for p, tok in enumerate(toks):
        for bond in tok.cbonds:
            if not bond.modelbroken:
                madj[p, bond.linkedto(tok).numero] = 1
    dist = np.zeros((n, n), dtype=int)
    power = madj.copy()
    index = 1
    test = adj2dist(power, dist, 1, n)
    while not test and index < maxiter:
        index += 1
        power = ((power @ madj) > 0).astype(int)
        test = adj2dist(power, dist, index, n)
    return dist, index


def timed(fn, mols):
    start = time.perf_counter()
    for m in mols:
        fn(m)
    return time.perf_counter() - start


def main():
    smiles = [line.rsplit(",", 1)[0]
              for line in (DATA / "esol_subset500.csv").read_text().splitlines()[1:]]
    mols = [Kestrane(s) for s in smiles]
    # two-part molecules run to the power limit in the reference
    pairs = [Kestrane(a + "." + b) for a, b in zip(smiles[:20], smiles[20:40])]
    for label, group, limit in (("joined", mols, 1000), ("two parts", pairs, 100)):
        ref = timed(lambda m: reference(m, limit), group)
        ours = timed(lambda m: m.computedistances(maxiter=limit), group)
        print("computedistances %-9s: %6.3f s, reference %6.3f s, ratio %.1fx"
              % (label, ours, ref, ref / ours))
    start = time.perf_counter()
    for m in mols:
        m.getSmiles()
    print("getSmiles on %d molecules: %.3f s" % (len(mols), time.perf_counter() - start))


if __name__ == "__main__":
    main()
