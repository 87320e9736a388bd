"""Makes spellings.tsv: molecules each written several ways, to hold the
canonical text and the network inputs to one answer per molecule whatever the
spelling (run once; the file is kept in the repository).

    python3 tests/data/make_spellings.py

It needs RDKit (the `bench` extra). Each row is `group<TAB>smiles`; the rows
of one group are spellings of one molecule: RDKit's random atom orders
(aromatic form), with stereo marks when the group is a stereoisomer and
without marks for the plain groups. Sources: the ESOL molecules of
esol_subset500.csv (plain, and one random stereoisomer each where they have a
possible stereocentre or cis/trans bond), and drug-like screening compounds
from RDKit's own test data (Data/Pains/test_data/wehi_mols.csv), one random
stereoisomer each of those with a possible stereocentre or cis/trans bond.

RDKit writes some spellings that, read as OpenSMILES, name another
stereoisomer (three-neighbour centres carrying a ring-closure digit or
starting the text, some fused cages): each stereo spelling is checked
against the molecule's own 3D coordinates (tests/stereo_oracle.py) and those
are left out, named on the output.
"""
import csv
import os
import random
import sys
from pathlib import Path

from rdkit import Chem, RDConfig, RDLogger
from rdkit.Chem.EnumerateStereoisomers import EnumerateStereoisomers, StereoEnumerationOptions

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
from stereo_oracle import oracle_for, spelling_is_faithful  # noqa: E402

RDLogger.DisableLog("rdApp.*")
SPELLINGS = 7
ORGANIC = set("B C N O P S F Cl Br I H".split())


def spellings(mol, n, isomeric, seed):
    """RDKit's canonical text and up to `n` random ones; with marks, those
    that name another stereoisomer are left out and returned apart."""
    Chem.rdBase.SeedRandomNumberGenerator(seed)
    oracle = oracle_for(mol) if isomeric else None
    texts, wrong = [], []

    def keep(t):
        if not spelling_is_faithful(oracle, mol, t):
            wrong.append(t)
        else:
            texts.append(t)

    keep(Chem.MolToSmiles(mol, isomericSmiles=isomeric))
    for _ in range(n * 4):
        if len(texts) + len(wrong) > n:
            break
        t = Chem.MolToSmiles(mol, isomericSmiles=isomeric, canonical=False, doRandom=True)
        if t not in texts and t not in wrong:
            keep(t)
    return texts, wrong


def stereo_isomer(mol, rng):
    opts = StereoEnumerationOptions(onlyUnassigned=True, maxIsomers=8, rand=rng.randrange(1 << 30))
    isomers = list(EnumerateStereoisomers(mol, options=opts))
    if len(isomers) < 2:
        return None
    return rng.choice(isomers)


def usable(mol):
    return mol is not None and all(a.GetSymbol() in ORGANIC for a in mol.GetAtoms()) \
        and mol.GetNumAtoms() <= 60 and len(Chem.GetMolFrags(mol)) == 1


def main():
    rng = random.Random(35)
    with open(HERE / "esol_subset500.csv", newline="") as f:
        esol = [row["smiles"] for row in csv.DictReader(f)]
    wehi_path = os.path.join(RDConfig.RDDataDir, "Pains", "test_data", "wehi_mols.csv")
    with open(wehi_path, newline="") as f:
        wehi = [row[0] for row in csv.reader(f)]
    rows, group = [], 0

    def add(mol, isomeric):
        nonlocal group
        group += 1
        texts, wrong = spellings(mol, SPELLINGS, isomeric, rng.randrange(1 << 30))
        for t in wrong:
            print("g%04d: RDKit wrote another stereoisomer: %s" % (group, t))
        for t in texts:
            rows.append("g%04d\t%s" % (group, t))

    for smi in rng.sample(esol, 150):
        mol = Chem.MolFromSmiles(smi)
        if usable(mol):
            add(mol, False)
    for smi in esol:
        mol = Chem.MolFromSmiles(smi)
        if usable(mol):
            iso = stereo_isomer(mol, rng)
            if iso is not None:
                add(iso, True)
    picked = 0
    for smi in rng.sample(wehi, len(wehi)):
        if picked >= 250:
            break
        mol = Chem.MolFromSmiles(smi)
        if not usable(mol):
            continue
        iso = stereo_isomer(mol, rng)
        if iso is not None:
            add(iso, True)
            picked += 1
    (HERE / "spellings.tsv").write_text("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
