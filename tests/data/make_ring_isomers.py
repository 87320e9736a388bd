"""Make ring_isomers.tsv: texts of molecules whose cis/trans walk has a tie
to break along a ring of 8 atoms or more, with the isomer values that
korvel gives each atom.

The texts (seeded): RDKit's stereoisomers of generated rings of 8 to 30
atoms (double bonds in and out of the ring, substituents, a bond across the
ring making two fused rings), polyene rings marked all round (all trans,
all cis, alternating, random, with a methyl on every atom), and a few
macrocycles, each in RDKit's random atom orders; of those, the texts whose
walk meets a tie.  Each line: the text, then the isomer values of its atoms
in the order of the text (comma-separated) for isoalgo 0 and 1 with the
hydrogens folded, then for isoalgo 0 and 1 with the hydrogens as atoms
(fullH=1).

    python3 tests/data/make_ring_isomers.py   (with RDKit; writes beside itself)
"""
import random
import sys
import warnings
from pathlib import Path

from rdkit import Chem, RDLogger

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    from rdkit.Chem.EnumerateStereoisomers import EnumerateStereoisomers, StereoEnumerationOptions

from korvel.core import kestrane, smitokens

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
from smiles_support import polyene  # noqa: E402  (the tests' own helper)

RDLogger.DisableLog("rdApp.*")
rng = random.Random(4747)


def spellings(mol, k, kekule=False):
    texts = {Chem.MolToSmiles(mol, kekuleSmiles=kekule)}
    for _ in range(3 * k):
        if len(texts) > k:
            break
        texts.add(Chem.MolToSmiles(mol, doRandom=True, kekuleSmiles=kekule))
    return sorted(texts)


def isomers(smiles, most):
    mol = Chem.MolFromSmiles(smiles)
    if mol is None:
        return []
    opts = StereoEnumerationOptions(onlyUnassigned=True, maxIsomers=most, rand=rng.randint(0, 10**6), unique=True)
    return list(EnumerateStereoisomers(mol, options=opts))


SUBSTITUENTS = ["C", "F", "O", "Cl", "CC", "C=C", "=C", "=CC", "=O", "=CF", "C(C)C", "N", "C=CC"]


def ring(n, chord):
    """A ring of n carbons, double bonds here and there, substituents, and
    maybe a bond across it (`chord`: two atom places)."""
    double = set()
    i = rng.randrange(2)
    while i < n - 1:
        if rng.random() < 0.55:
            double.add(i)
            i += 2 + rng.randrange(2)
        else:
            i += 1
    text = []
    for a in range(n):
        atom = ("=" if a and (a - 1) in double else "") + "C" + ("1" if a == 0 else "")
        if chord and a in chord:
            atom += "2"
        if a == n - 1:
            atom += ("=" if a in double else "") + "1"
        text.append(atom)
        if rng.random() < 0.35:
            s = rng.choice(SUBSTITUENTS)
            if s.startswith("=") and (a in double or (a - 1) in double):
                s = s[1:]
            text.append("(" + s + ")")
    return "".join(text)


def candidates():
    for _ in range(300):
        n = rng.randint(8, 30)
        chord = None
        if rng.random() < 0.3:
            i = rng.randrange(n)
            j = (i + rng.randint(3, n - 3)) % n
            chord = (min(i, j), max(i, j))
        for mol in isomers(ring(n, chord), 3):
            yield from spellings(mol, 3)
    for n in range(8, 33, 4):
        k = n // 2
        for cis in ([False] * k, [True] * k, [i % 2 == 0 for i in range(k)],
                    [rng.random() < 0.5 for _ in range(k)]):
            for pendant in (False, True):
                text = polyene(n, cis, pendant)
                yield text
                mol = Chem.MolFromSmiles(text, sanitize=False)
                Chem.SanitizeMol(mol, Chem.SanitizeFlags.SANITIZE_ALL ^ Chem.SanitizeFlags.SANITIZE_SETAROMATICITY)
                Chem.AssignStereochemistry(mol, cleanIt=True, force=True)
                yield from spellings(mol, 2, kekule=True)
    for text in ["O=C1CCCCCCC/C=C/CCCCCCCO1", "O=C1C/C=C/C=C/CCCCCCCCCO1", "C/C1=C\\CC/C(C)=C/CC/C(C)=C/CC1",
                 "C1=CC=CC=CC=CC=CC=CC=CC=C1", "O=C1OCC/C=C/C=C/CCOC(=O)C2=CC=CC=C12",
                 "C1=CC2=CC=CC=CC=C(C=C1)C=C2", "C1(=CC)CCC(=CC)CCC(=CC)CCC1",
                 "FC1=CC(F)=CC(F)=CC(F)=CC(F)=CC(F)=C1"]:
        for mol in isomers(text, 6):
            yield from spellings(mol, 3)


def tied(text):
    """True when reading `text` walks a chain with a tie to break."""
    seen = []
    walk = smitokens._markwalk

    def spy(*args, **kw):
        seen.append(kw.get("tied", args[6] if len(args) > 6 else True))
        return walk(*args, **kw)

    smitokens._markwalk = spy
    try:
        kestrane.Kestrane(text)
    except Exception:
        return False
    finally:
        smitokens._markwalk = walk
    return any(seen)


def values(text):
    return ["%s" % ",".join(str(t.iso) for t in kestrane.Kestrane(text, isoalgo=algo, fullH=full))
            for full in (0, 1) for algo in (0, 1)]


def main():
    lines, seen = [], set()
    for text in candidates():
        if text in seen or not tied(text):
            continue
        seen.add(text)
        lines.append("\t".join([text] + values(text)))
    (HERE / "ring_isomers.tsv").write_text("\n".join(lines) + "\n")
    print(len(lines), "texts")
    return 0


if __name__ == "__main__":
    sys.exit(main())
