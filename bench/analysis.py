"""Speed of the molecule analysis against references run in the same
process, on the molecules of the ESOL subset: topological distances against
successive adjacency-matrix powers in numpy (one part and two-part
molecules), statistics against the same counts in plain Python, and classes
of equivalent atoms against the pairwise test that a subclass of the
molecule gets (one `equivalent` call per pair of atoms).

    python3 bench/analysis.py
"""

import time
from pathlib import Path

import numpy as np

import measured  # noqa: F401  (first: the build it measures)
from korvel.core.kestrane import Kestrane, adj2dist
from korvel.core.qxutils import chargekey, chikey, gradekey, isokey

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


def reference_statistics(mol):
    atoms, occurs, keys, charges, broken = [], {}, [], [], []
    grade = iso = chiral = 0

    def count(key):
        occurs[key] = occurs.get(key, 0) + 1
        if key not in keys:
            keys.append(key)

    for tok in mol:
        if tok.charge:
            key = chargekey(tok.charge)
            if key not in charges:
                charges.append(key)
            count(key)
        broken.extend(b for b in tok.cbonds if b.broken and b not in broken)
        if tok.symbol not in atoms:
            atoms.append(tok.symbol)
        count(tok.symbol)
        count(gradekey(tok.grade))
        grade = max(grade, tok.grade)
        if tok.iso:
            count(isokey(tok.iso))
            iso = max(iso, tok.iso)
        if tok.chiral:
            count(chikey(tok.chiral))
            chiral = max(chiral, tok.chiral)
    return atoms, grade, iso, chiral, occurs, keys, len(broken), charges


class AskedMolecule(Kestrane):
    """Classes gathered one pair of atoms at a time."""


def timed(fn, mols):
    start = time.perf_counter()
    for m in mols:
        fn(m)
    return time.perf_counter() - start


def main():
    print(measured.banner())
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
    ref = timed(reference_statistics, mols)
    ours = timed(lambda m: m.analyseinitiale(True), mols)
    print("analyseinitiale          : %6.3f s, reference  %6.3f s, ratio %.1fx" % (ours, ref, ref / ours))
    sample = smiles[:100]
    asked = [AskedMolecule(s) for s in sample]
    ref = timed(lambda m: m.equivalentList(), asked)
    ours = timed(lambda m: m.equivalentList(), mols[:100])
    print("equivalentList           : %6.3f s, reference  %6.3f s, ratio %.1fx" % (ours, ref, ref / ours))
    start = time.perf_counter()
    for m in mols:
        m.getSmiles()
    print("getSmiles on %d molecules: %.3f s" % (len(mols), time.perf_counter() - start))


if __name__ == "__main__":
    main()
