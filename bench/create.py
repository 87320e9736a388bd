"""Model-set creation benchmark on the ESOL file (rows of name, SMILES,
logS): the set is created and compiled serially, then with worker
processes, in the same run.  Prints both times, the speed-up of the worker
run over the serial one against the target of 0.8 times the workers used,
and the compile time per model against its target of 20 ms.

With --large, sets of the sizes given (10,000 and 45,000 molecules by
default) are created and compiled with the worker processes only: drug-like
molecules made from the ESOL file by joining two of its molecules with a
single bond (RDKit writes them; seeded, every text distinct).  It prints the
time of each size, the growth exponent between sizes (log time ratio / log
size ratio; target <= 1.1) and the time of the largest against its target of
90 s for 45,000 molecules, with the machine's load average, since a busy
machine slows every figure, and the processor time each run used (its own
and its children's), which a busy machine changes much less.

    python3 bench/create.py [--molecules N] [--workers W]
    python3 bench/create.py --large [SIZE ...] [--workers W]
"""
import argparse
import csv
import io
import math
import os
import random
import resource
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


def esol_pairs():
    with open(os.path.join(DATA, "esol_subset500.csv"), newline="") as f:
        return [(r[0], float(r[1])) for r in list(csv.reader(f))[1:]]


def joined_rows(count, seed=1):
    """`count` distinct molecules, each two ESOL molecules joined by a single
    bond between atoms that carry a hydrogen (about 26 atoms other than
    hydrogen, as in a drug-like collection); the target is the sum of the
    two solubilities."""
    from rdkit import Chem, RDLogger
    RDLogger.DisableLog("rdApp.*")
    allowed = {"C", "N", "O", "S", "F", "Cl", "Br", "I", "P"}
    parts = []
    for smiles, target in esol_pairs():
        mol = Chem.MolFromSmiles(smiles)
        if mol is None or any(a.GetSymbol() not in allowed for a in mol.GetAtoms()):
            continue
        sites = [a.GetIdx() for a in mol.GetAtoms()
                 if a.GetTotalNumHs() > 0 and a.GetChiralTag() == Chem.ChiralType.CHI_UNSPECIFIED]
        if sites:
            parts.append((mol, sites, target))
    rng = random.Random(seed)
    seen, rows = set(), [["Name", "SMILES", "target"]]
    while len(rows) <= count:
        (a, sa, ta), (b, sb, tb) = rng.choice(parts), rng.choice(parts)
        i, j = rng.choice(sa), a.GetNumAtoms() + rng.choice(sb)
        joined = Chem.RWMol(Chem.CombineMols(a, b))
        joined.AddBond(i, j, Chem.BondType.SINGLE)
        for k in (i, j):
            atom = joined.GetAtomWithIdx(k)
            if atom.GetNumExplicitHs():
                atom.SetNumExplicitHs(atom.GetNumExplicitHs() - 1)
        try:
            Chem.SanitizeMol(joined)
        except Exception:
            continue
        smiles = Chem.MolToSmiles(joined)
        if smiles in seen:
            continue
        seen.add(smiles)
        rows.append(["gen%05d" % len(rows), smiles, "%.3f" % (ta + tb)])
    return rows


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


def processor_seconds():
    """Processor time of this process and of the children it has waited for
    (the pools' workers, the compilers)."""
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + children.ru_utime + children.ru_stime


def run(rows, folder, parallel, workers, cpu=None):
    qxprograms.USE_PARALLEL_MODEL = 1 if parallel else 0
    with TimedSave() as saving:
        t, c = time.perf_counter(), processor_seconds()
        lib, _ = qxprograms.createmodeltrainingbase(
            rows, outputdir=folder, modulename="esol%d" % parallel, atoms=list(ATOMS), hidden=2,
            writer=io.StringIO(), fanprogress=False, maxworkers=workers)
        total = time.perf_counter() - t
    if cpu is not None:
        cpu.append(processor_seconds() - c)
    assert os.path.exists(lib)
    return total, saving.seconds


def load():
    return "load average %.1f %.1f %.1f on %d processors" % (os.getloadavg() + (os.cpu_count() or 1,))


def large(sizes, workers):
    print("worker processes: %d; %s" % (qxprograms.maxWorkers(workers), load()))
    rows = joined_rows(max(sizes))
    last = None
    for n in sizes:
        folder = tempfile.mkdtemp(prefix="korvel-bench-create-")
        cpu = []
        try:
            total, compiling = run(rows[:n + 1], folder, True, workers, cpu)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        growth = "" if last is None else ", growth exponent %.2f (target <= 1.10)" % (
            math.log(total / last[1]) / math.log(n / last[0]))
        print("%d molecules: %.1f s (compile %.1f s), %.2f ms per molecule%s; %s"
              % (n, total, compiling, 1000.0 * total / n, growth, load()))
        # What the run asked of the processors, which a busy machine does not
        # change much: on a quiet one the time comes near this over the
        # processors the run keeps busy.
        print("    processor time %.1f s, %.1f processors busy on average" % (cpu[0], cpu[0] / total))
        last = (n, total)
    target = 90.0 * last[0] / 45000
    print("largest set: %.1f s against a target of %.0f s (ratio to target %.2f)"
          % (last[1], target, last[1] / target))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--molecules", type=int, default=0, help="0: the whole file")
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--large", type=int, nargs="*", metavar="SIZE",
                    help="generated sets of these sizes, with the worker processes only (10000 45000)")
    a = ap.parse_args()
    print(measured.banner())
    if a.large is not None:
        return large(sorted(a.large or [10000, 45000]), a.workers)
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
