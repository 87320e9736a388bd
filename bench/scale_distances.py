"""How the topological distances scale with the size of a molecule: a chain
and a molecule of many separate parts (methanes), of 1,000, 4,000 and 10,000
atoms, timed against scipy's breadth-first shortest paths on the same graph
in the same process, with the growth exponent between sizes and the peak
memory of one call (measured in a child process, so that nothing else of the
run counts).

The chains are linked atom by atom from separate atoms, so that the bench
waits for the distances and not for building a long chain from its text.
Each molecule is measured with the model assembly's call (a limit of twice
the number of atoms, so every distance is computed) and with the default
limit of 1000 powers that the canonical writer uses.

    python3 bench/scale_distances.py
"""

import math
import os
import subprocess
import sys

import numpy as np

import measured  # noqa: F401  (first: the build it measures)
from korvel.core.kestrane import Kestrane
from timing import best_of

SIZES = (1000, 4000, 10000)


def molecule(kind, n):
    mol = Kestrane(".".join(["C"] * n))
    if kind == "chain":
        for i in range(n - 1):
            mol[i].setcbondto(mol[i + 1])
    return mol


def adjacency(mol):
    from scipy.sparse import csr_matrix

    rows, cols = [], []
    for p, tok in enumerate(mol):
        for bond in tok.cbonds:
            rows.append(p)
            cols.append(bond.linkedto(tok).numero)
    n = len(mol)
    return csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(n, n))


def high_water():
    """Peak resident memory of this process so far, in kB."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def peak_in_child(kind, n, limit):
    """Peak memory (MB) that one computedistances call adds, in a new process."""
    # VmHWM is the high-water mark of this process's own memory; the peak
    # that getrusage reports would start at the parent's at the fork.
    code = (
        "import sys\n"
        "sys.path.insert(0, %r)\n"
        "from scale_distances import molecule, high_water\n"
        "mol = molecule(%r, %d)\n"
        "before = high_water()\n"
        "mol.computedistances(maxiter=%d)\n"
        "print(before, high_water())\n" % (os.path.dirname(os.path.abspath(__file__)), kind, n, limit)
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([p for p in sys.path if p] + [env.get("PYTHONPATH", "")])
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                         text=True, env=env).stdout.split()
    before, after = int(out[0]) / 1024.0, int(out[1]) / 1024.0  # kB to MB
    return after, after - before


def main():
    from scipy.sparse.csgraph import shortest_path

    print(measured.banner())
    for kind in ("chain", "parts"):
        for label, limit_of in (("limit 2n", lambda n: 2 * n), ("limit 1000", lambda n: 1000)):
            times = []
            for n in SIZES:
                mol = molecule(kind, n)
                limit = limit_of(n)
                repeat = 3 if n < 10000 else 1
                ours = best_of(lambda: mol.computedistances(maxiter=limit), repeat)
                matrix_type = mol.computedistances(maxiter=limit).dtype
                graph = adjacency(mol)
                ref = best_of(lambda: shortest_path(graph, method="D", unweighted=True), repeat)
                peak, added = peak_in_child(kind, n, limit)
                times.append(ours)
                growth = ""
                if len(times) > 1:
                    k = len(times) - 1
                    growth = "growth n^%.2f" % (math.log(times[k] / times[k - 1])
                                                / math.log(SIZES[k] / SIZES[k - 1]))
                row = mol[0].distances
                print("%-5s %-10s n=%5d: %7.3f s, scipy %7.3f s, ratio %5.2fx, peak %6.0f MB "
                      "(+%5.0f MB), %s matrix, %s rows  %s"
                      % (kind, label, n, ours, ref, ref / ours, peak, added,
                         matrix_type, row.dtype, growth))
                del mol, graph


if __name__ == "__main__":
    main()
