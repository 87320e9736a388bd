"""Speed of the compiled workshop growing the networks of real molecules,
against the molecules' own construction in the same process.

Every molecule of the ESOL subset is parsed (`Kestrane`) and laid out in
skeleton rows; then a workshop is restored from a typical unit model (atoms
C, N, O, S, F, Cl, Br, I; 2 hidden nodes; degree, isomer, chirality and
charge inputs), absorbs the rows, is finished and organised, as the model
assembly does it.  Printed: molecules constructed and networks grown per
second, and growth time as a ratio to construction time (target: growth no
slower than construction, a ratio of at most 1).  A second table does the
same by molecule size.  A third grows a chain of 20 carbons, as
`smiles2model` does it, from units of more and more degree inputs
(maxgrade), against the same chain from a unit of maxgrade 4: the time as a
ratio to it, and the growth exponent between one maxgrade and the next
(target: 1, time proportional to the degree inputs).  A fourth grows a
drug-like molecule (13 atom kinds, maxgrade 7) from units of 5, 60 and 150
hidden nodes, as `smiles2model_` does it: the time, and its ratio to the
molecule's construction (each block is a cut copy of the template, whose
links grow as the square of the hidden count).

    python3 bench/workshop.py [--rounds N] [--no-degrees] [--no-hidden]
"""
import argparse
import csv
import math
import pickle
from pathlib import Path

import measured  # noqa: F401  (first: the build it measures)
from korvel.core.kestrane import Kestrane
from korvel.core.nalvexworkshop import QXWorshop
from timing import best_of

DATA = Path(__file__).resolve().parents[1] / "tests" / "data"
ATOMS = ["C", "N", "O", "S", "F", "Cl", "Br", "I"]


def skeleton(mol):
    mol.clearModelBrokens()
    mol.computedistances(maxiter=2 * len(mol))
    mol.tallyDistanceIndexes()
    return mol.getskeleton(mol.getCentralAtom(centraux=ATOMS + ["P"]))


def grow(unit, rows):
    ws = pickle.loads(unit)
    params = ws.driver.mainModel.paramList()
    for row in rows:
        ws.addtokenrow(row, [], False)
        ws.reinitModel()
    ws.finishmodel(0, compactness=3, params=params)
    ws.driver.mainModel.organize()
    return ws.driver


def chain(maxgrade, atoms=20):
    """The unit of `maxgrade` made, pickled, and a chain of `atoms` carbons
    grown from it and finished."""
    unit = pickle.dumps(QXWorshop(atoms=["C", "N", "O"], hidden=2, maxgrade=maxgrade, connect={}))
    return grow(unit, skeleton(Kestrane("C" * atoms)))


def degrees(rounds):
    reference = best_of(lambda: chain(4), rounds)
    print("%12s %12s %14s %10s" % ("maxgrade", "time (s)", "/ maxgrade 4", "exponent"))
    last = None
    for maxgrade in (2000, 4000, 8000, 16000, 32000):
        t = best_of(lambda: chain(maxgrade), max(1, rounds // 2))
        exponent = "" if last is None else "%10.2f" % (math.log(t / last[1]) / math.log(maxgrade / last[0]))
        print("%12d %12.3f %14.0f %10s" % (maxgrade, t, t / reference, exponent))
        last = (maxgrade, t)


HIDDEN_SMILES = "O=C1CCCCCc2nc(c[nH]2)-c2cc3cn[nH]c3cc2N1"


def hidden_counts(rounds):
    tp = best_of(lambda: Kestrane(HIDDEN_SMILES), rounds, number=50)
    rows = skeleton(Kestrane(HIDDEN_SMILES))
    print("%12s %12s %14s" % ("hidden", "time (s)", "/ construction"))
    for hidden in (5, 60, 150):
        unit = pickle.dumps(QXWorshop(atoms=13, hidden=hidden, maxgrade=7))
        grow(unit, rows)  # the template decoded once, as a base's molecules share it
        t = best_of(lambda: grow(unit, rows), rounds)
        print("%12d %12.4f %14.0f" % (hidden, t, t / tp))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--no-degrees", action="store_true", help="leave out the growth by maxgrade")
    ap.add_argument("--no-hidden", action="store_true", help="leave out the growth by hidden count")
    args = ap.parse_args()
    print(measured.banner())
    with open(DATA / "esol_subset500.csv", newline="") as f:
        smiles = [row[0] for row in list(csv.reader(f))[1:]]
    unit = pickle.dumps(QXWorshop(atoms=list(ATOMS), hidden=2, maxgrade=4, isomer=1, chirality=1,
                                  connect={a: -1 for a in ATOMS}, chargelist=["qp1", "qm1"]))
    mols = [Kestrane(s) for s in smiles]
    rows = [skeleton(m) for m in mols]
    t_parse = best_of(lambda: [Kestrane(s) for s in smiles], args.rounds)
    t_grow = best_of(lambda: [grow(unit, r) for r in rows], args.rounds)
    n = len(smiles)
    print("ESOL subset: %d molecules, %.1f atoms each" % (n, sum(len(m) for m in mols) / float(n)))
    print("%26s %10.0f /s" % ("molecules constructed", n / t_parse))
    print("%26s %10.0f /s" % ("networks grown", n / t_grow))
    print("%26s %10.2f   (target: at most 1)" % ("growth / construction", t_grow / t_parse))
    print()
    print("%12s %10s %14s %12s" % ("atoms", "molecules", "grown /s", "grow/parse"))
    for lo, hi in ((1, 10), (11, 20), (21, 30), (31, 200)):
        pick = [i for i, m in enumerate(mols) if lo <= len(m) <= hi]
        if not pick:
            continue
        tp = best_of(lambda: [Kestrane(smiles[i]) for i in pick], args.rounds)
        tg = best_of(lambda: [grow(unit, rows[i]) for i in pick], args.rounds)
        print("%12s %10d %14.0f %12.2f" % ("%d-%d" % (lo, hi), len(pick), len(pick) / tg, tg / tp))
    if not args.no_degrees:
        print()
        degrees(args.rounds)
    if not args.no_hidden:
        print()
        hidden_counts(args.rounds)


if __name__ == "__main__":
    main()
