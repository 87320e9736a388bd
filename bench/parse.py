"""Molecules per second of construction and of canonical writing over the
ESOL file, against RDKit's `MolFromSmiles` and `MolToSmiles` on the same
texts in the same run when RDKit is installed (the `bench` extra), and
against the lexer and grammar alone (the same lexer and parser built per
molecule, the same parse into a plain list, no completion).

    python3 bench/parse.py [rounds]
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

DATA = Path(__file__).resolve().parents[1] / "tests" / "data" / "esol_subset500.csv"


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


def main():
    print(measured.banner())
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    with open(DATA, newline="") as f:
        texts = [row["smiles"] for row in csv.DictReader(f)]
    # Warm the table caches once so that every run reads them.
    grammar_only(texts[0])
    kestrane.Kestrane(texts[0])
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
    print("molecules: %d (%s), best of %d rounds" % (len(texts), DATA.name, rounds))
    print("lexer + grammar alone     : %8.1f molecules/s" % parse_rate)
    print("Kestrane(smiles)          : %8.1f molecules/s  (ratio to lexer + grammar %.2f)"
          % (build_rate, build_rate / parse_rate))
    print("Kestrane(smiles, fullH=1) : %8.1f molecules/s  (ratio to lexer + grammar %.2f)"
          % (fullh_rate, fullh_rate / parse_rate))
    print("getSmiles()               : %8.1f molecules/s" % write_rate)
    fast_gc, ply_gc = gc_cost(texts, rounds), gc_cost(texts, rounds, direct=False)
    print("gc.collect after dropping : %8.2f ms (direct reading), %.2f ms (grammar): ratio %.2f"
          % (fast_gc * 1e3, ply_gc * 1e3, fast_gc / ply_gc))
    if Chem is not None:
        rd_build, rd_write = rates[4:]
        print("RDKit MolFromSmiles       : %8.1f molecules/s" % rd_build)
        print("RDKit MolToSmiles         : %8.1f molecules/s" % rd_write)
        print("ratio construction / RDKit: %.3f" % (build_rate / rd_build))
        print("ratio canonical    / RDKit: %.3f" % (write_rate / rd_write))
    else:
        print("RDKit not installed (pip install '.[bench]'): no ratio to it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
