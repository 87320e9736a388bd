"""How reading grows with the ring: all-trans polyene rings
(C1=C/C=C/.../C=C/1) of 30 to 480 atoms, every atom on a marked bond and
every atom alike, so that the walk that gives the cis/trans values has a
tie to break at each atom.  Read as a molecule (`Kestrane`) with the
hydrogens folded and kept as atoms (`fullH=1`), against RDKit's
`MolFromSmiles` of the same text in the same run when RDKit is installed
(the `bench` extra): the time of each, the ratio to RDKit, and the growth
exponent between successive sizes (log time ratio / log size ratio; 1 is
linear).  Timed as a script runs, with the cyclic garbage collector on.

    python3 bench/ring_walk.py [size ...]
"""
import math
import os
import sys
import tempfile

os.environ.setdefault("FERRIX_APPDATA_DIR", tempfile.mkdtemp(prefix="korvel-bench-"))

import measured  # noqa: E402,F401  (first: the build it measures)
from korvel.core import kestrane  # noqa: E402
from timing import best_of  # noqa: E402

try:
    from rdkit import Chem, RDLogger
    RDLogger.DisableLog("rdApp.*")
except ImportError:  # the bench extra is not installed
    Chem = None


def polyene_ring(n):
    """All-trans ring of n atoms (n even), double bonds 1=2, 3=4, ..."""
    return "C1=C" + "/C=C" * (n // 2 - 1) + "/1"


def exponent(n, t, last):
    if last is None:
        return ""
    return "%.2f" % (math.log(t / last[1]) / math.log(n / last[0]))


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [30, 60, 120, 240, 480]
    print(measured.banner())
    print("all-trans polyene rings, collector on; ms per molecule, best of 3 runs")
    kestrane.Kestrane("C1=C/C=C/C=C/C=C/1")
    heads = ["atoms", "read", "exp", "fullH=1", "exp"]
    if Chem is not None:
        heads += ["RDKit", "exp", "read/RDKit", "fullH/RDKit"]
    print(" ".join("%11s" % h for h in heads))
    last = {}
    for n in sizes:
        text = polyene_ring(n)
        times = {
            "read": best_of(lambda: kestrane.Kestrane(text), repeat=3),
            "full": best_of(lambda: kestrane.Kestrane(text, fullH=1), repeat=3),
        }
        if Chem is not None:
            times["rdkit"] = best_of(lambda: Chem.MolFromSmiles(text), repeat=3)
        row = ["%d" % n]
        for name in ("read", "full", "rdkit"):
            if name in times:
                row += ["%.2f" % (times[name] * 1e3), exponent(n, times[name], last.get(name))]
                last[name] = (n, times[name])
        if Chem is not None:
            row += ["%.1f" % (times["read"] / times["rdkit"]), "%.1f" % (times["full"] / times["rdkit"])]
        print(" ".join("%11s" % c for c in row))
    if Chem is None:
        print("(RDKit is not installed: no reference; pip install '.[bench]')")
    return 0


if __name__ == "__main__":
    sys.exit(main())
