"""How construction and canonical writing grow with the molecule: a
straight chain and a molecule of many one-atom parts, at 1,000, 4,000 and
10,000 atoms (or the sizes given), with the growth exponent between
successive sizes (log time ratio / log size ratio; 1 is linear).

    PYTHONPATH=src python3 bench/scale.py [size ...]
"""
import math
import os
import sys
import tempfile
import time

os.environ.setdefault("FERRIX_APPDATA_DIR", tempfile.mkdtemp(prefix="korvel-bench-"))

from korvel.core import kestrane  # noqa: E402

SHAPES = {
    "chain": lambda n: "C" * n,
    "parts": lambda n: ".".join(["C"] * n),
}


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [1000, 4000, 10000]
    kestrane.Kestrane("CCO").getSmiles()
    print("%-6s %7s %10s %6s %10s %6s" % ("shape", "atoms", "build s", "exp", "write s", "exp"))
    for shape, make in SHAPES.items():
        last = None
        for n in sizes:
            text = make(n)
            build, mol = timed(lambda: kestrane.Kestrane(text))
            write, _ = timed(mol.getSmiles)
            if last is None:
                exps = ("", "")
            else:
                r = math.log(n / last[0])
                exps = tuple("%6.2f" % (math.log(t / t0) / r) for t, t0 in ((build, last[1]), (write, last[2])))
            print("%-6s %7d %10.3f %6s %10.3f %6s" % (shape, n, build, exps[0], write, exps[1]))
            last = (n, build, write)
    return 0


if __name__ == "__main__":
    sys.exit(main())
