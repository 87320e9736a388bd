"""Network engine benchmark: growth of molecule-shaped networks, pickling,
C generation and compilation.

Molecules are synthetic trees of 10 to 60 atoms; the per-atom template has
3 hidden nodes per layer and 18 inputs (atoms, isomer, chirality, degree and
charge), as the workshop builds it.  Times are printed with ratios against
reference runs made in the same process: the growth of the 10-atom
molecules for growth, growth time of the same molecule for pickling and
code generation, and the compilation of the 10-atom model for compilation.

    PYTHONPATH=src python3 bench/network.py [--rounds N] [--no-compile]
"""
import argparse
import os
import pickle
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "src"))

from ferrix import ferrixconst as C  # noqa: E402
from network_workshop_sim import grow, make_unit, sample_molecule  # noqa: E402

SIZES = [10, 20, 30, 40, 60]


def best_of(fn, rounds):
    best = float("inf")
    for _ in range(rounds):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--molecules", type=int, default=20, help="molecules per size")
    ap.add_argument("--no-compile", action="store_true")
    args = ap.parse_args()
    unit = make_unit()
    inputs = pickle.loads(unit).driver.inputCount
    print("template: %d inputs, 3 hidden nodes per layer, unit model %d bytes" % (inputs, len(unit)))
    mols = {n: [sample_molecule(n, seed=1000 * n + k) for k in range(args.molecules)] for n in SIZES}

    def grow_all(n):
        return [grow(unit, rows) for rows in mols[n]]

    rows = []
    for n in SIZES:
        t_grow = best_of(lambda: grow_all(n), args.rounds) / args.molecules
        ws = grow(unit, mols[n][0])
        model = ws.driver.mainModel
        model.initWeights(seed=1)
        data = pickle.dumps(ws.driver)
        t_dump = best_of(lambda: pickle.dumps(ws.driver), args.rounds * 20)
        t_load = best_of(lambda: pickle.loads(data), args.rounds * 20)
        t_code = best_of(lambda: model.ccode(1), args.rounds * 5)
        rows.append((n, t_grow, t_dump, t_load, t_code, len(data), len(model.ccode(1)),
                     model.paramCount, model.linkCount, ws))
    ref = rows[0][1]
    print()
    print("%5s %12s %10s %9s %9s %9s %9s %8s %8s %7s" % (
        "atoms", "grown/s", "grow/ref", "dump/grow", "load/grow", "Cgen/grow",
        "pickleKB", "CsrcKB", "params", "links"))
    for n, tg, td, tl, tc, nb, nc, npar, nl, _ in rows:
        print("%5d %12.0f %10.2f %9.3f %9.3f %9.3f %9.1f %8.1f %8d %7d" % (
            n, 1.0 / tg, tg / ref, td / tg, tl / tg, tc / tg, nb / 1024.0, nc / 1024.0, npar, nl))
    cc = shutil.which("cc")
    if args.no_compile or cc is None:
        print("\n(compilation not measured%s)" % ("" if cc else ": no cc"))
        return
    print()
    with tempfile.TemporaryDirectory(prefix="ferrix-bench-") as tmp:
        trivial = os.path.join(tmp, "trivial.c")
        with open(trivial, "w") as f:
            f.write("#include <math.h>\ndouble f(double x) { return tanh(x); }\n")

        def compile_file(src, opt):
            subprocess.run([cc, "-c", "-fPIC", opt, "-o", src + opt + ".o", src], check=True)

        harness = os.path.join(tmp, "harness.c")
        with open(harness, "w") as f:
            f.write(HARNESS)
        print("%5s %10s %12s %12s %14s" % ("atoms", "compile s", "vs trivial", "vs growth", "eval+grad us"))
        t_triv = best_of(lambda: compile_file(trivial, "-O1"), 3)
        for n, tg, *_rest in rows:
            ws = _rest[-1]
            src = ws.driver.saveModel(os.path.join(tmp, "m%d" % n), C.SF_CCODEMULTI, n)
            t_c = best_of(lambda: compile_file(src, "-O1"), 3)
            exe = os.path.join(tmp, "run%d" % n)
            subprocess.run([cc, "-O1", "-DFN=ferrix_model%d" % n, "-o", exe, harness, src, "-lm"], check=True)
            per = float(subprocess.run([exe, "20000"], check=True, capture_output=True, text=True).stdout)
            print("%5d %10.3f %12.2f %12.0f %14.2f" % (n, t_c, t_c / t_triv, t_c / tg, per * 1e6))
        print("(trivial file: %.3fs at -O1)" % t_triv)


HARNESS = r"""
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
double FN(const double *x, const double *P, const int *map, double *y, double *G, double gscale);
int main(int argc, char **argv)
{
    static double P[4096], G[4096];
    int n = atoi(argv[1]), i;
    double acc = 0.0;
    struct timespec a, b;
    for (i = 0; i < 4096; ++i) P[i] = 0.01 * (i % 17) - 0.08;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (i = 0; i < n; ++i) acc += FN(NULL, P, NULL, NULL, G, 1.0);
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("%.9g\n", ((b.tv_sec - a.tv_sec) + 1e-9 * (b.tv_nsec - a.tv_nsec)) / n + 0.0 * acc);
    return 0;
}
"""

if __name__ == "__main__":
    main()
