"""Molecules per second of construction and of canonical writing, against
RDKit's `MolFromSmiles` and `MolToSmiles` on the same texts in the same run
when RDKit is installed (the `bench` extra), and against the lexer and
grammar alone (the same lexer and parser built per molecule, the same parse
into a plain list, no completion).

Three sets of molecules: the ESOL file of the tests (small molecules, about
13 heavy atoms), drug-sized screening compounds, the first 5,000 of the
file that RDKit installs among its own test data
(`Data/Pains/test_data/wehi_mols.csv`, about 22 heavy atoms), read from the
installed RDKit at run time, and molecules with cis/trans marks, whose marks
construction reads: the rings of the tests' `ring_isomers.tsv` and the
marked texts of their `spellings.tsv` (chains and rings of drug-like
compounds, some with hydrogens written).  Construction with every hydrogen
an atom (fullH=1, as model sets are built) is timed beside it, and the time
it takes against the default construction printed.

Every loop runs as a user's script does: with the cyclic garbage collector
on, and holding what it makes until the loop ends (as a base being read
keeps its molecules), so that the collections the loop's objects cause are
in its time; beside each figure, the share of that time spent in
collections (timed through `gc.callbacks`).  Construction is also timed
with the collector off, printed as such.  Each figure is the best of the
rounds; the ratios of the median round are printed beside them.

    python3 bench/parse.py [rounds] [screening count]
"""
import csv
import gc
import os
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("FERRIX_APPDATA_DIR", tempfile.mkdtemp(prefix="korvel-bench-"))

import measured  # noqa: E402,F401  (first: the build it measures)
from ferrix.util.utils import appdatadir  # noqa: E402
from korvel.components import lex, yacc  # noqa: E402
from korvel.core import kestrane, smiparserspec, vindrake  # noqa: E402

try:
    from rdkit import Chem, RDLogger
    RDLogger.DisableLog("rdApp.*")
except ImportError:  # the bench extra is not installed
    Chem = None

DATA = Path(__file__).resolve().parents[1] / "tests" / "data"
ESOL = DATA / "esol_subset500.csv"
SCREENING = os.path.join("Pains", "test_data", "wehi_mols.csv")


def esol_texts():
    with open(ESOL, newline="") as f:
        return [row["smiles"] for row in csv.DictReader(f)]


def cistrans_texts():
    """The rings of ring_isomers.tsv, then the texts of spellings.tsv with
    a cis/trans mark."""
    rings = [line.split("\t")[0] for line in (DATA / "ring_isomers.tsv").read_text().splitlines()]
    marked = [line.split("\t")[1] for line in (DATA / "spellings.tsv").read_text().splitlines()]
    return rings + [t for t in marked if "/" in t or "\\" in t]


def screening_file():
    """The screening compounds' file of the installed RDKit, or None."""
    if Chem is None:
        return None
    import rdkit
    from rdkit import RDConfig
    for root in (os.path.join(os.path.dirname(rdkit.__file__), "Data"), RDConfig.RDDataDir):
        path = os.path.join(root, SCREENING)
        if os.path.isfile(path):
            return path
    return None


def screening_texts(path, count):
    with open(path, newline="") as f:
        return [row[0] for row in csv.reader(f) if row][:count]


def grammar_only(smiles):
    folder = appdatadir("parser", APPNAME="nalvex", docreate=True)
    lexer = lex.lex(module=vindrake, outputdir=folder, lextab="vindraketab", optimize=1)
    lexer.tokringlist = []
    lexer.tokringdict = {}
    parser = yacc.yacc(module=smiparserspec, debug=0,
                       picklefile=os.path.join(folder, "smiparsetab.pyl"), outputdir=folder)
    lexer.Kestrane = []
    parser.parse(smiles.strip(), lexer=lexer)
    return lexer.Kestrane


class CollectionClock:
    """Seconds spent in the cyclic collector's passes while it is installed
    in `gc.callbacks`."""

    def __init__(self):
        self.seconds = 0.0
        self._start = None

    def __call__(self, phase, info):
        if phase == "start":
            self._start = time.perf_counter()
        elif self._start is not None:
            self.seconds += time.perf_counter() - self._start
            self._start = None

    def __enter__(self):
        gc.callbacks.append(self)
        return self

    def __exit__(self, *exc):
        gc.callbacks.remove(self)


def timed_loop(fn, data, collector=True):
    """(seconds, seconds in collections) of `fn` over `data`, every result
    held until the end; the collector on unless `collector` is false.  Each
    loop starts from the same heap: what an earlier loop left is collected
    first, outside the time."""
    gc.collect()
    held = []
    keep = held.append
    if not collector:
        gc.disable()
    try:
        with CollectionClock() as clock:
            start = time.perf_counter()
            for s in data:
                keep(fn(s))
            elapsed = time.perf_counter() - start
    finally:
        gc.enable()
    del held
    return elapsed, clock.seconds


def best_rates(runs, items, rounds):
    """(items per second, share of the time in collections) of every run,
    best of `rounds`, and the same of its median round; the runs take turns
    within each round so that a busy machine weighs on all alike.  The
    median is given beside the best because the best round of a loop that
    holds what it makes is often one that missed a full collection.  A run
    is (function, data or None for `items`) or (function, data, collector
    flag)."""
    times = [[] for _ in runs]
    for _ in range(rounds):
        for i, run in enumerate(runs):
            fn, data = run[:2]
            collector = run[2] if len(run) > 2 else True
            data = items if data is None else data
            times[i].append(timed_loop(fn, data, collector))
    best, median = [], []
    for t in times:
        t.sort()
        best.append((len(items) / t[0][0], t[0][1] / t[0][0]))
        m = t[(len(t) - 1) // 2]
        median.append((len(items) / m[0], m[1] / m[0]))
    return best, median


def measure(name, texts, rounds):
    """Rates of one set of molecules, printed; (construction, writing)
    ratios to RDKit, or None without it."""
    # Construction first, with no other molecules alive than the ones each
    # loop makes and holds; then the writing of molecules made for it.
    runs = [
        (grammar_only, None),
        (kestrane.Kestrane, None),
        (kestrane.Kestrane, None, False),
        (lambda s: kestrane.Kestrane(s, fullH=1), None),
    ]
    if Chem is not None:
        runs += [(Chem.MolFromSmiles, None), (Chem.MolFromSmiles, None, False)]
    built, built_median = best_rates(runs, texts, rounds)
    mols = [kestrane.Kestrane(s) for s in texts]
    runs = [(lambda m: m.getSmiles(), mols)]
    if Chem is not None:
        runs += [(Chem.MolToSmiles, [Chem.MolFromSmiles(s) for s in texts])]
    written, written_median = best_rates(runs, texts, rounds)
    (parse_rate, _), build, build_off, (fullh_rate, fullh_gc) = built[:4]
    write = written[0]
    heavy = sum(len(m) for m in mols) / len(mols)
    print("%s: %d molecules, %.1f heavy atoms on average, best of %d rounds"
          % (name, len(texts), heavy, rounds))
    print("  (collector on, every result held; share of the time in collections)")
    print("  lexer + grammar alone     : %8.1f molecules/s" % parse_rate)
    print("  Kestrane(smiles)          : %8.1f molecules/s  %6.1f us  %4.1f%% in collections"
          "  (ratio to lexer + grammar %.2f)"
          % (build[0], 1e6 / build[0], 100 * build[1], build[0] / parse_rate))
    print("  Kestrane(smiles), collector off       : %6.1f us" % (1e6 / build_off[0]))
    print("  Kestrane(smiles, fullH=1) : %8.1f molecules/s  %6.1f us  %4.1f%% in collections"
          "  (time against Kestrane(smiles) %.2f)"
          % (fullh_rate, 1e6 / fullh_rate, 100 * fullh_gc, build[0] / fullh_rate))
    print("  getSmiles()               : %8.1f molecules/s  %6.1f us  %4.1f%% in collections"
          % (write[0], 1e6 / write[0], 100 * write[1]))
    if Chem is None:
        return None
    (rd_build, rd_build_off), rd_write = built[4:], written[1]
    print("  RDKit MolFromSmiles       : %8.1f molecules/s  %6.1f us  %4.1f%% in collections"
          % (rd_build[0], 1e6 / rd_build[0], 100 * rd_build[1]))
    print("  RDKit MolFromSmiles, collector off    : %6.1f us" % (1e6 / rd_build_off[0]))
    print("  RDKit MolToSmiles         : %8.1f molecules/s  %6.1f us  %4.1f%% in collections"
          % (rd_write[0], 1e6 / rd_write[0], 100 * rd_write[1]))
    print("  ratio construction / RDKit: %.3f  (in collections %.1f%% / %.1f%%; collector off: ratio %.3f)"
          % (build[0] / rd_build[0], 100 * build[1], 100 * rd_build[1], build_off[0] / rd_build_off[0]))
    print("  ratio canonical    / RDKit: %.3f  (in collections %.1f%% / %.1f%%)"
          % (write[0] / rd_write[0], 100 * write[1], 100 * rd_write[1]))
    # the median round of each run, ratioed likewise
    m_build, m_off, m_rd, m_rd_off = built_median[1], built_median[2], built_median[4], built_median[5]
    m_write, m_rd_write = written_median
    print("  median round: construction / RDKit %.3f (in collections %.1f%% / %.1f%%; collector off %.3f),"
          " canonical / RDKit %.3f"
          % (m_build[0] / m_rd[0], 100 * m_build[1], 100 * m_rd[1], m_off[0] / m_rd_off[0],
             m_write[0] / m_rd_write[0]))
    return ((build[0] / rd_build[0], build[1]), (write[0] / rd_write[0], write[1]),
            (m_build[0] / m_rd[0], m_build[1]), (m_write[0] / m_rd_write[0], m_write[1]),
            (build[0] / fullh_rate, built_median[1][0] / built_median[3][0]))


def main():
    print(measured.banner())
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    sets = [("ESOL (%s)" % ESOL.name, esol_texts())]
    path = screening_file()
    if path is not None:
        sets.append(("screening compounds (%s of the installed RDKit)" % SCREENING,
                     screening_texts(path, count)))
    sets.append(("cis/trans marked (ring_isomers.tsv, spellings.tsv)", cistrans_texts()))
    # Warm the table caches once so that every run reads them.
    grammar_only(sets[0][1][0])
    kestrane.Kestrane(sets[0][1][0])
    ratios = [(name, measure(name, texts, rounds)) for name, texts in sets]
    if Chem is None:
        print("RDKit not installed (pip install '.[bench]'): no ratio to it, no screening compounds")
        return 0
    if path is None:
        print("the installed RDKit has no %s: screening compounds not measured" % SCREENING)
    print("ratios to RDKit (construction, canonical writing), collector on, results held;"
          " korvel's share of the time in collections; best round, then median round:")
    for name, (build, write, m_build, m_write, _) in ratios:
        print("  %-20s best   %.3f (%4.1f%%)  %.3f (%4.1f%%)"
              % (name.split(" (")[0], build[0], 100 * build[1], write[0], 100 * write[1]))
        print("  %-20s median %.3f (%4.1f%%)  %.3f (%4.1f%%)"
              % ("", m_build[0], 100 * m_build[1], m_write[0], 100 * m_write[1]))
    print("construction with fullH=1 against the default, time, best round and median round:")
    for name, (_, _, _, _, fullh) in ratios:
        print("  %-20s %.2f  %.2f" % (name.split(" (")[0], fullh[0], fullh[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
