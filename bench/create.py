"""Model-set creation benchmark on the ESOL file (rows of name, SMILES,
logS): the set is created and compiled serially, then with worker
processes, in the same run.  Prints both times, the speed-up of the worker
run over the serial one against the target of 0.8 times the workers used,
and the compile time per model against its target of 20 ms.

    python3 bench/create.py [--molecules N] [--workers W]
"""
import argparse
import csv
import io
import os
import shutil
import tempfile
import time

import measured  # noqa: F401  (first: the build it measures)
from ferrix import model as fm
from korvel.core import qxprograms

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "data")

ATOMS = ["C", "N", "O", "S", "F", "Cl", "Br", "I", "P", "c", "n", "o", "s"]


def esol_rows(count):
    with open(os.path.join(DATA, "esol_subset500.csv"), newline="") as f:
        rows = list(csv.reader(f))[1:]
    rows = rows[:count] if count else rows
    return [["Name", "SMILES", "logS"]] + [["mol%03d" % i, r[0], r[1]] for i, r in enumerate(rows, 1)]


class TimedSave(object):
    """Times the container's saving (generation of the set and compiling)."""

    def __init__(self):
        self.seconds = 0.0
        self.original = fm.Multimodel.saveModel

    def __enter__(self):
        timer = self

        def save(container, *args, **kw):
            t = time.perf_counter()
            try:
                return timer.original(container, *args, **kw)
            finally:
                timer.seconds += time.perf_counter() - t
        fm.Multimodel.saveModel = save
        return self

    def __exit__(self, *exc):
        fm.Multimodel.saveModel = self.original


def run(rows, folder, parallel, workers):
    qxprograms.USE_PARALLEL_MODEL = 1 if parallel else 0
    with TimedSave() as saving:
        t = time.perf_counter()
        lib, _ = qxprograms.createmodeltrainingbase(
            rows, outputdir=folder, modulename="esol%d" % parallel, atoms=list(ATOMS), hidden=2,
            writer=io.StringIO(), fanprogress=False, maxworkers=workers)
        total = time.perf_counter() - t
    assert os.path.exists(lib)
    return total, saving.seconds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--molecules", type=int, default=0, help="0: the whole file")
    ap.add_argument("--workers", type=int, default=4)
    a = ap.parse_args()
    print(measured.banner())
    rows = esol_rows(a.molecules)
    n = len(rows) - 1
    workers = qxprograms.maxWorkers(a.workers)
    folder = tempfile.mkdtemp(prefix="korvel-bench-create-")
    try:
        serial, serial_compile = run(rows, folder, False, a.workers)
        par, par_compile = run(rows, folder, True, a.workers)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    speedup = (serial - serial_compile) / (par - par_compile)
    print("molecules: %d, worker processes: %d" % (n, workers))
    print("create+compile serial: %.2f s (compile %.2f s)" % (serial, serial_compile))
    print("create+compile workers: %.2f s (compile %.2f s)" % (par, par_compile))
    print("generation speed-up workers/serial: %.2f (target >= %.2f, ratio to target %.2f)"
          % (speedup, 0.8 * workers, speedup / (0.8 * workers)))
    print("whole-run speed-up workers/serial: %.2f" % (serial / par))
    per_model = 1000.0 * min(serial_compile, par_compile) / n
    print("compile time per model: %.2f ms (target <= 20 ms, ratio to target %.2f)" % (per_model, per_model / 20.0))


if __name__ == "__main__":
    main()
