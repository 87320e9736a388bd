"""Makes smiles_variants.txt: inputs that exercise every path of the parser
and the writer (run once; the file is kept in the repository).

    python3 tests/data/make_smiles_variants.py

It needs RDKit (the `bench` extra) to enumerate stereoisomers and to write
texts in random atom orders; the texts it writes are plain SMILES.
"""
import csv
import random
import re
from pathlib import Path

from rdkit import Chem, RDLogger
from rdkit.Chem.EnumerateStereoisomers import EnumerateStereoisomers, StereoEnumerationOptions

RDLogger.DisableLog("rdApp.*")
HERE = Path(__file__).resolve().parent


def percent_rings(text):
    """Ring digits outside brackets written in the two-digit form."""
    out, inside = [], False
    for ch in text:
        if ch == "[":
            inside = True
        elif ch == "]":
            inside = False
        if ch.isdigit() and not inside and not (out and out[-1] == "%"):
            out.append("%%1%s" % ch)
        else:
            out.append(ch)
    return "".join(out)


def marked(mol, rng, kind):
    mol = Chem.RWMol(mol)
    atom = mol.GetAtomWithIdx(rng.randrange(mol.GetNumAtoms()))
    if kind == "isotope":
        atom.SetIsotope(rng.choice([2, 13, 15, 18, 35]))
    elif kind == "class":
        atom.SetAtomMapNum(rng.randrange(1, 12))
    else:
        atom.SetFormalCharge(rng.choice([-1, 1, 2]))
        atom.SetNoImplicit(True)
    mol.UpdatePropertyCache(strict=False)
    return Chem.MolToSmiles(mol, canonical=False, doRandom=True)


def main():
    rng = random.Random(19)
    with open(HERE / "esol_subset500.csv", newline="") as f:
        esol = [row["smiles"] for row in csv.DictReader(f)]
    out = []
    opts = StereoEnumerationOptions(onlyUnassigned=True, maxIsomers=3, rand=7)
    for i, smi in enumerate(esol):
        mol = Chem.MolFromSmiles(smi)
        if mol is None:
            continue
        for iso in list(EnumerateStereoisomers(mol, options=opts))[:2]:
            text = Chem.MolToSmiles(iso, isomericSmiles=True)
            if "@" in text or "/" in text or "\\" in text:
                out.append(text)
                out.append(Chem.MolToSmiles(iso, canonical=False, doRandom=True))
        if i % 3 == 0:
            out.append(marked(mol, rng, "isotope"))
        if i % 3 == 1:
            out.append(marked(mol, rng, "class"))
        if i % 3 == 2:
            out.append(marked(mol, rng, "charge"))
        if i % 4 == 0 and re.search(r"\d", smi):
            out.append(percent_rings(smi))
        if i % 5 == 0:
            out.append(smi + "." + esol[(i * 7 + 3) % len(esol)])
    seen, lines = set(), []
    for text in out:
        if text not in seen:
            seen.add(text)
            lines.append(text)
    (HERE / "smiles_variants.txt").write_text("\n".join(lines) + "\n")
    print(len(lines), "texts")


if __name__ == "__main__":
    main()
