"""Alike branches of opposite configuration, judged by RDKit: an atom of a
double bond that carries two alike alkenyl (or imine, oxime) branches, every
stereoisomer of the family (a branch cis and the other trans sets the
double bond they hang on; two alike leave it open), each spelled `n` ways
at random with marks (`MolToRandomSmilesVect`), in turn with no
hydrogen written, every one, and those of some atoms.  At fullH 0 and 1:
spellings whose canonical text RDKit reads as another stereoisomer (its
InChI: a double bond opened, set or turned), and molecules with more than
one canonical text, more than one set of network inputs
(tests/spelling_support.py) or a canonical text that does not read back as
itself.  Molecules built with the group algorithm, as model sets build them.

    python3 bench/stereo_branches.py [spellings] [seed] [-j N] [-v]

-j N: N worker processes; -v: some examples of each count.  Needs RDKit
(the `bench` extra).
"""
import itertools
import os
import sys
import tempfile
import time
import warnings
from pathlib import Path

os.environ.setdefault("FERRIX_APPDATA_DIR", tempfile.mkdtemp(prefix="korvel-bench-"))

import measured  # noqa: E402,F401  (first: the build it measures)
from korvel import qxconstants as QC  # noqa: E402
from korvel.core import kestrane  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from spelling_support import network_forms  # noqa: E402
from stereo_fullh import _inchi, _option, _results, _texts  # noqa: E402  (one way of drawing spellings)

from rdkit import Chem, RDLogger  # noqa: E402
from rdkit.Chem.EnumerateStereoisomers import EnumerateStereoisomers, StereoEnumerationOptions  # noqa: E402

RDLogger.DisableLog("rdApp.*")

# The branches, written from the atom they hang on, and the other end of the
# double bond that atom stands on ("{b}" another pair of the branches).
BRANCHES = ["C=CC", "C=CCl", "C=CC=CC", "C=NO", "C=NC", "C(C)=CC"]
OTHER_ENDS = ["=CCl", "=CC", "=NO", "=C(C)C#N", "=C({b}){b}"]


def family():
    """Isomeric SMILES of every stereoisomer of the family with a set
    double bond among its branches."""
    out = set()
    for b, y in itertools.product(BRANCHES, OTHER_ENDS):
        skeleton = Chem.MolFromSmiles("C(%s)(%s)%s" % (b, b, y.format(b=b)))
        opts = StereoEnumerationOptions(onlyUnassigned=True, unique=True)
        out.update(Chem.MolToSmiles(m) for m in EnumerateStereoisomers(skeleton, options=opts))
    return sorted(t for t in out if "/" in t or "\\" in t)


def measure(job):
    """(smiles, spellings, {what: [answers]}, {fullH: [wrong spellings]})."""
    smiles, n, seed = job
    texts = _texts(Chem.MolFromSmiles(smiles), n, seed, tries=4)
    inchi = _inchi(smiles)
    found, wrong = {}, {}
    for fullH in (0, 1):
        canon = {}
        for t in texts:
            c = kestrane.Kestrane(t, isoalgo=QC.ISOALGO_0, fullH=fullH).getSmiles(True, fullH=bool(fullH))
            canon[t] = c
        found["text, fullH %d" % fullH] = set(canon.values())
        wrong[fullH] = [(t, c) for t, c in canon.items() if _inchi(c) != inchi]
        found["not read back, fullH %d" % fullH] = {
            c for c in set(canon.values())
            if kestrane.Kestrane(c, isoalgo=QC.ISOALGO_0, fullH=fullH).getSmiles(True, fullH=bool(fullH)) != c}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # networkx's note on hashes of directed graphs
            found["network inputs, fullH %d" % fullH] = {network_forms(t, fullH=fullH)[0] for t in texts}
    return smiles, texts, found, wrong


def main():
    print(measured.banner())
    argv = sys.argv[1:]
    workers = int(_option(argv, "-j", 1))
    verbose = "-v" in argv
    args = [a for a in argv if a != "-v"]
    n = int(args[0]) if len(args) > 0 else 24
    seed = int(args[1]) if len(args) > 1 else 35
    start = time.perf_counter()
    mols = family()
    jobs = [(s, n, seed + i) for i, s in enumerate(mols)]
    results = list(_results(measure, jobs, workers, 2))
    spellings = sum(len(texts) for _, texts, _, _ in results)
    print("%d stereoisomers of atoms with two alike branches, %d spellings (%.0f s)"
          % (len(mols), spellings, time.perf_counter() - start))
    for fullH in (0, 1):
        bad = [(s, w) for s, _, _, wrong in results for w in wrong[fullH]]
        plain = sum(1 for _, texts, _, _ in results for t in texts if "[H]" not in t)
        print("  fullH %d: wrong configuration (RDKit's InChI) %4d of %d spellings, %d molecules;"
              " with no hydrogen written %d of %d"
              % (fullH, len(bad), spellings, len({s for s, _ in bad}),
                 sum(1 for _, (t, _) in bad if "[H]" not in t), plain))
        if verbose:
            for s, (t, c) in bad[:6]:
                print("      %s  %s -> %s" % (s, t, c))
    print("molecules with more than one answer over their spellings:")
    for what in sorted(results[0][2]):
        many = [(s, texts) for s, texts, found, _ in results
                if len(found[what]) > (0 if what.startswith("not read back") else 1)]
        print("  %-28s %5d of %5d" % (what, len(many), len(results)))
        if verbose:
            for s, texts in many[:4]:
                print("      %s  %s" % (s, texts[:3]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
