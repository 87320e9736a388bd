"""Molecules per second: full construction of every molecule of the ESOL
file against the lexer and grammar alone (the same lexer and parser built per
molecule, the same parse into a plain list, no completion).  The ratio shows
what the construction's own steps cost on top of parsing.

    PYTHONPATH=src python3 bench/parse.py [rounds]
"""
import csv
import os
import sys
import tempfile
import time
from pathlib import Path

os.environ.setdefault("FERRIX_APPDATA_DIR", tempfile.mkdtemp(prefix="korvel-bench-"))

from ferrix.util.utils import appdatadir  # noqa: E402
from korvel.components import lex, yacc  # noqa: E402
from korvel.core import kestrane, smiparserspec, vindrake  # noqa: E402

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


def best_rates(runs, texts, rounds):
    """Molecules per second of every run, best of `rounds`; the runs take
    turns within each round so that a busy machine weighs on all alike."""
    best = [None] * len(runs)
    for _ in range(rounds):
        for i, fn in enumerate(runs):
            start = time.perf_counter()
            for s in texts:
                fn(s)
            elapsed = time.perf_counter() - start
            best[i] = elapsed if best[i] is None else min(best[i], elapsed)
    return [len(texts) / b for b in best]


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    if not DATA.exists():
        print("data file missing: %s" % DATA)
        return 1
    with open(DATA, newline="") as f:
        texts = [row["smiles"] for row in csv.DictReader(f)]
    # Warm the table caches once so that both runs read them.
    grammar_only(texts[0])
    kestrane.Kestrane(texts[0])
    parse_rate, build_rate, fullh_rate = best_rates(
        [grammar_only, kestrane.Kestrane, lambda s: kestrane.Kestrane(s, fullH=1)], texts, rounds)
    print("molecules: %d, best of %d rounds" % (len(texts), rounds))
    print("lexer + grammar alone     : %8.1f molecules/s" % parse_rate)
    print("Kestrane(smiles)          : %8.1f molecules/s  (ratio %.2f)" % (build_rate, build_rate / parse_rate))
    print("Kestrane(smiles, fullH=1) : %8.1f molecules/s  (ratio %.2f)" % (fullh_rate, fullh_rate / parse_rate))
    return 0


if __name__ == "__main__":
    sys.exit(main())
