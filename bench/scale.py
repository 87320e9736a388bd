"""How construction and canonical writing grow with the molecule: a
straight chain, a molecule of many one-atom parts, a chain built with its
hydrogens as atoms (`fullH`, as the model assembly builds molecules) and a
chain of stereo centres (C followed by [C@@H] repeated), at 1,000, 4,000
and 10,000 atoms (or the sizes given), with the growth exponent between
successive sizes (log time ratio / log size ratio; 1 is linear).  The
distances ("dist") and the token writer alone from the start atom ("text")
are shown apart: the distance matrix that the writing computes first, and
the start-atom rule that reads it for a connected molecule, are n x n by
definition; the text itself should grow about linearly.  The chain with
hydrogens is only built (three times as many atoms: its distance matrix
would not fit in memory at the largest size).  As `timeit` does, the
cyclic garbage collector is paused while a figure is timed: its passes fall
where the process's object counts take them, which blurs the growth with
the size.

    python3 bench/scale.py [size ...]
"""
import gc
import math
import os
import sys
import tempfile

os.environ.setdefault("FERRIX_APPDATA_DIR", tempfile.mkdtemp(prefix="korvel-bench-"))

import measured  # noqa: E402,F401  (first: the build it measures)
from korvel.core import kestrane  # noqa: E402
from timing import best_of as _best_of  # noqa: E402

# name: (text of n atoms other than hydrogen, construction keywords, whether
# the writing is measured)
SHAPES = {
    "chain": (lambda n: "C" * n, {}, True),
    "parts": (lambda n: ".".join(["C"] * n), {}, True),
    "chainH": (lambda n: "C" * n, {"fullH": 1}, False),
    "stereo": (lambda n: "C" + "[C@@H]" * (n - 1), {}, True),
}


def best_of(fn, repeat):
    gc.collect()
    gc.disable()
    try:
        return _best_of(fn, repeat=repeat)
    finally:
        gc.enable()


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [1000, 4000, 10000]
    print(measured.banner())
    print("(collector off while a figure is timed, as timeit does: the growth alone)")
    kestrane.Kestrane("CCO").getSmiles()
    names = ("build s", "dist s", "write s", "text s")
    print("%-6s %7s" % ("shape", "atoms") + "".join(" %10s %6s" % (name, "exp") for name in names))
    for shape, (make, options, writing) in SHAPES.items():
        last = None
        for n in sizes:
            text = make(n)
            build = best_of(lambda: kestrane.Kestrane(text, **options), repeat=3)
            times = (build,)
            if writing:
                mol = kestrane.Kestrane(text, **options)
                dist = best_of(lambda: mol.computedistances(True), repeat=3)
                write = best_of(mol.getSmiles, repeat=3)
                start = list(mol)[mol.getSmilesStart()]
                walk = best_of(lambda: start.getSmiles(mol), repeat=3)
                times += (dist, write, walk)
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
