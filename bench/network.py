"""Network engine benchmark: molecule-sized networks, pickling, C generation
and compilation.

Networks are built straight on the engine, shaped as the workshop shapes a
molecule of 10 to 60 atoms: 18 inputs (atoms, isomer, chirality, degree and
charge), one hidden layer of 3 nodes per atom with its weights shared by
name between atoms, one output.  Times are printed with ratios against
reference runs made in the same process: the building of the 10-atom
networks for building, building time of the same network for pickling and
code generation, and the compilation of a trivial file for compilation.

    python3 bench/network.py [--rounds N] [--no-compile]
"""
import argparse
import os
import pickle
import shutil
import subprocess
import tempfile

import measured  # noqa: F401  (first: the build it measures)
from ferrix import ferrixconst as C
from ferrix.driver import Network
from timing import best_of

SIZES = [10, 20, 30, 40, 60]
INPUTS = 18
HIDDEN = 3


def build(n):
    """A molecule-sized network: every atom's 3 hidden nodes read the 18
    inputs through links named by input and node (shared by all atoms) and
    feed the output."""
    net = Network(["x%d" % i for i in range(INPUTS)], "out", True)
    net.addLayer("H", 1, HIDDEN * n, "TANH")
    for a in range(n):
        for h in range(HIDDEN):
            for i in range(INPUTS):
                net.addLink(0, i, 1, a * HIDDEN + h, "w%d_%d" % (i, h))
            net.addLink(1, a * HIDDEN + h, 2, 0, "o%d" % h)
    net.initWeights(seed=1)
    return net


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--molecules", type=int, default=20, help="molecules per size")
    ap.add_argument("--no-compile", action="store_true")
    args = ap.parse_args()
    print(measured.banner())
    print("networks: %d inputs, %d hidden nodes per atom, weights shared by name" % (INPUTS, HIDDEN))

    rows = []
    for n in SIZES:
        t_grow = best_of(lambda: [build(n) for _ in range(args.molecules)], args.rounds) / args.molecules
        model = build(n)
        data = pickle.dumps(model)
        t_dump = best_of(lambda: pickle.dumps(model), args.rounds * 20)
        t_load = best_of(lambda: pickle.loads(data), args.rounds * 20)
        t_code = best_of(lambda: model.ccode(1), args.rounds * 5)
        rows.append((n, t_grow, t_dump, t_load, t_code, len(data), len(model.ccode(1)),
                     model.paramCount, model.linkCount, model))
    ref = rows[0][1]
    print()
    print("%5s %12s %10s %9s %9s %9s %9s %8s %8s %7s" % (
        "atoms", "built/s", "build/ref", "dump/build", "load/build", "Cgen/build",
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
        print("%5s %10s %12s %12s %14s" % ("atoms", "compile s", "vs trivial", "vs build", "eval+grad us"))
        t_triv = best_of(lambda: compile_file(trivial, "-O1"), 3)
        for n, tg, *_rest in rows:
            model = _rest[-1]
            src = model.saveModel(os.path.join(tmp, "m%d" % n), C.SF_CCODEMULTI, n)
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
    static double X[64], P[4096], G[4096];
    int n = atoi(argv[1]), i;
    double acc = 0.0;
    struct timespec a, b;
    for (i = 0; i < 64; ++i) X[i] = 0.1 * (i % 3);
    for (i = 0; i < 4096; ++i) P[i] = 0.01 * (i % 17) - 0.08;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (i = 0; i < n; ++i) acc += FN(X, P, NULL, NULL, G, 1.0);
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("%.9g\n", ((b.tv_sec - a.tv_sec) + 1e-9 * (b.tv_nsec - a.tv_nsec)) / n + 0.0 * acc);
    return 0;
}
"""

if __name__ == "__main__":
    main()
