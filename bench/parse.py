"""Molecules per second of construction and of canonical writing, against
RDKit's `MolFromSmiles` and `MolToSmiles` on the same texts in the same run
when RDKit is installed (the `bench` extra), and against the lexer and
grammar alone (the same lexer and parser built per molecule, the same parse
into a plain list, no completion).

Two sets of molecules: the ESOL file of the tests (small molecules, about
13 heavy atoms) and drug-sized screening compounds, the first 5,000 of the
file that RDKit installs among its own test data
(`Data/Pains/test_data/wehi_mols.csv`, about 22 heavy atoms), read from the
installed RDKit at run time.

    python3 bench/parse.py [rounds] [screening count]
"""
import csv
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

ESOL = Path(__file__).resolve().parents[1] / "tests" / "data" / "esol_subset500.csv"
SCREENING = os.path.join("Pains", "test_data", "wehi_mols.csv")


def esol_texts():
    with open(ESOL, newline="") as f:
        return [row["smiles"] for row in csv.DictReader(f)]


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


def best_rates(runs, items, rounds):
    """Items per second of every run, best of `rounds`; the runs take turns
    within each round so that a busy machine weighs on all alike."""
    best = [None] * len(runs)
    for _ in range(rounds):
        for i, (fn, data) in enumerate(runs):
            data = items if data is None else data
            start = time.perf_counter()
            for s in data:
                fn(s)
            elapsed = time.perf_counter() - start
            best[i] = elapsed if best[i] is None else min(best[i], elapsed)
    return [len(items) / b for b in best]


def gc_cost(texts, rounds, direct=True):
    """Seconds of `gc.collect()` after building the molecules of `texts` and
    dropping them (token graphs are reference cycles), best of `rounds`;
    `direct` False reads every text through the grammar."""
    import gc
    read = smiparserspec._DIRECT.get("read")
    if not direct:
        smiparserspec._DIRECT["read"] = None
    best = None
    try:
        for _ in range(rounds):
            gc.collect()
            gc.disable()
            mols = [kestrane.Kestrane(s) for s in texts]
            del mols
            start = time.perf_counter()
            gc.collect()
            elapsed = time.perf_counter() - start
            gc.enable()
            best = elapsed if best is None else min(best, elapsed)
    finally:
        gc.enable()
        if not direct:
            smiparserspec._DIRECT["read"] = read
    return best


def measure(name, texts, rounds):
    """Rates of one set of molecules, printed; (construction, writing)
    ratios to RDKit, or None without it."""
    mols = [kestrane.Kestrane(s) for s in texts]
    runs = [
        (grammar_only, None),
        (kestrane.Kestrane, None),
        (lambda s: kestrane.Kestrane(s, fullH=1), None),
        (lambda m: m.getSmiles(), mols),
    ]
    if Chem is not None:
        rdmols = [Chem.MolFromSmiles(s) for s in texts]
        runs += [(Chem.MolFromSmiles, None), (Chem.MolToSmiles, rdmols)]
    rates = best_rates(runs, texts, rounds)
    parse_rate, build_rate, fullh_rate, write_rate = rates[:4]
    heavy = sum(len(m) for m in mols) / len(mols)
    print("%s: %d molecules, %.1f heavy atoms on average, best of %d rounds"
          % (name, len(texts), heavy, rounds))
    print("  lexer + grammar alone     : %8.1f molecules/s" % parse_rate)
    print("  Kestrane(smiles)          : %8.1f molecules/s  %6.1f us  (ratio to lexer + grammar %.2f)"
          % (build_rate, 1e6 / build_rate, build_rate / parse_rate))
    print("  Kestrane(smiles, fullH=1) : %8.1f molecules/s  %6.1f us  (ratio to lexer + grammar %.2f)"
          % (fullh_rate, 1e6 / fullh_rate, fullh_rate / parse_rate))
    print("  getSmiles()               : %8.1f molecules/s  %6.1f us" % (write_rate, 1e6 / write_rate))
    fast_gc, ply_gc = gc_cost(texts, rounds), gc_cost(texts, rounds, direct=False)
    print("  gc.collect after dropping : %8.2f ms (direct reading), %.2f ms (grammar): ratio %.2f"
          % (fast_gc * 1e3, ply_gc * 1e3, fast_gc / ply_gc))
    if Chem is None:
        return None
    rd_build, rd_write = rates[4:]
    print("  RDKit MolFromSmiles       : %8.1f molecules/s  %6.1f us" % (rd_build, 1e6 / rd_build))
    print("  RDKit MolToSmiles         : %8.1f molecules/s  %6.1f us" % (rd_write, 1e6 / rd_write))
    print("  ratio construction / RDKit: %.3f" % (build_rate / rd_build))
    print("  ratio canonical    / RDKit: %.3f" % (write_rate / rd_write))
    return build_rate / rd_build, write_rate / rd_write


def main():
    print(measured.banner())
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    sets = [("ESOL (%s)" % ESOL.name, esol_texts())]
    path = screening_file()
    if path is not None:
        sets.append(("screening compounds (%s of the installed RDKit)" % SCREENING,
                     screening_texts(path, count)))
    # Warm the table caches once so that every run reads them.
    grammar_only(sets[0][1][0])
    kestrane.Kestrane(sets[0][1][0])
    ratios = [(name, measure(name, texts, rounds)) for name, texts in sets]
    if Chem is None:
        print("RDKit not installed (pip install '.[bench]'): no ratio to it, no screening compounds")
        return 0
    if path is None:
        print("the installed RDKit has no %s: screening compounds not measured" % SCREENING)
    print("ratios to RDKit (construction, canonical writing):")
    for name, (build, write) in ratios:
        print("  %-20s %.3f  %.3f" % (name.split(" (")[0], build, write))
    return 0


if __name__ == "__main__":
    sys.exit(main())
