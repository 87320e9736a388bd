"""How construction and canonical writing grow with the molecule: a
straight chain and a molecule of many one-atom parts, at 1,000, 4,000 and
10,000 atoms (or the sizes given), with the growth exponent between
successive sizes (log time ratio / log size ratio; 1 is linear).  The
distances ("dist") and the token writer alone from the start atom ("text")
are shown apart: the distance matrix that the writing computes first, and
the start-atom rule that reads it for a connected molecule, are n x n by
definition; the text itself should grow about linearly.

    python3 bench/scale.py [size ...]
"""
import math
import os
import sys
import tempfile

os.environ.setdefault("FERRIX_APPDATA_DIR", tempfile.mkdtemp(prefix="korvel-bench-"))

import measured  # noqa: E402,F401  (first: the build it measures)
from korvel.core import kestrane  # noqa: E402
from timing import best_of  # noqa: E402

SHAPES = {
    "chain": lambda n: "C" * n,
    "parts": lambda n: ".".join(["C"] * n),
}


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [1000, 4000, 10000]
    print(measured.banner())
    kestrane.Kestrane("CCO").getSmiles()
    names = ("build s", "dist s", "write s", "text s")
    print("%-6s %7s" % ("shape", "atoms") + "".join(" %10s %6s" % (name, "exp") for name in names))
    for shape, make in SHAPES.items():
        last = None
        for n in sizes:
            text = make(n)
            build = best_of(lambda: kestrane.Kestrane(text), repeat=3)
            mol = kestrane.Kestrane(text)
            dist = best_of(lambda: mol.computedistances(True), repeat=3)
            write = best_of(mol.getSmiles, repeat=3)
            start = list(mol)[mol.getSmilesStart()]
            walk = best_of(lambda: start.getSmiles(mol), repeat=3)
            times = (build, dist, write, walk)
            if last is None:
                exps = ("",) * len(times)
            else:
                r = math.log(n / last[0])
                exps = tuple("%6.2f" % (math.log(t / t0) / r) for t, t0 in zip(times, last[1]))
            print("%-6s %7d" % (shape, n) + "".join(" %10.3f %6s" % te for te in zip(times, exps)))
            last = (n, times)
    return 0


if __name__ == "__main__":
    sys.exit(main())
