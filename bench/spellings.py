"""One molecule, one model, measured: RDKit's random spellings of the
molecules of RDKit's own data files (wehi_mols.csv of the screening set, the
NCI files, the ligand files of its Contrib folder), each spelled `n` ways
with stereo marks and `n` ways without.  Counted per molecule: more than one
plain canonical text, more than one isomeric canonical text, more than one
set of atom inputs (symbol, degree, charge, isomer and chirality values),
and, for the first `networks` molecules, more than one set of network inputs
and more than one network structure (a hash of the network's graph with the
nodes named without atom numbers).  Molecules with a cis/trans mark are
counted apart as well.  Then the isomeric canonical text of each molecule is
read by RDKit: a stereoisomer other than the input's counts as inverted,
told apart into cis/trans only, three-neighbour centres and other centres.

    python3 bench/spellings.py [molecules] [networks] [spellings] [seed] [-i] [-v]

RDKit writes some marked spellings that, read as OpenSMILES, name another
stereoisomer (three-neighbour centres with a ring-closure digit or starting
the text, some cages): each is checked against the molecule's 3D
coordinates (tests/stereo_oracle.py), counted and left out.  A canonical
text that RDKit reads as another stereoisomer while the coordinates say it
names the molecule is counted apart, as RDKit's reading.

-i: each molecule with a possible stereocentre or cis/trans bond is taken
as one of its stereoisomers, at random (RDKit's EnumerateStereoisomers), and
only those are measured; -v: some examples of each count.

Needs RDKit (the `bench` extra).
"""
import csv
import os
import random
import sys
import tempfile
import time
import warnings
from pathlib import Path

os.environ.setdefault("FERRIX_APPDATA_DIR", tempfile.mkdtemp(prefix="korvel-bench-"))

import measured  # noqa: E402,F401  (first: the build it measures)
from korvel.core import kestrane  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from spelling_support import network_forms  # noqa: E402
from stereo_oracle import oracle_for, spelling_is_faithful  # noqa: E402

from rdkit import Chem, RDConfig, RDLogger  # noqa: E402
from rdkit.Chem.EnumerateStereoisomers import EnumerateStereoisomers, StereoEnumerationOptions  # noqa: E402

RDLogger.DisableLog("rdApp.*")


def _contrib():
    return getattr(RDConfig, "RDContribDir", None) or os.path.join(os.path.dirname(RDConfig.RDDataDir), "Contrib")


def sources():
    """(file, SMILES) of every readable molecule of RDKit's data files."""
    data, contrib = RDConfig.RDDataDir, _contrib()
    out = []

    def smiles_file(path, column=0, delimiter=None):
        if not os.path.isfile(path):
            return
        with open(path, newline="") as f:
            rows = csv.reader(f) if delimiter == "," else (line.split() for line in f)
            for row in rows:
                if len(row) > column and row[column]:
                    out.append((os.path.basename(path), row[column]))

    def sdf(path):
        if not os.path.isfile(path):
            return
        for mol in Chem.SDMolSupplier(path):
            if mol is not None:
                out.append((os.path.basename(path), Chem.MolToSmiles(mol)))

    smiles_file(os.path.join(data, "Pains", "test_data", "wehi_mols.csv"), delimiter=",")
    smiles_file(os.path.join(data, "NCI", "first_5K.smi"))
    sdf(os.path.join(data, "NCI", "first_200.props.sdf"))
    for rel in ("PBF/testData/egfr.sdf", "Fastcluster/testdata/cdk2.sdf", "FreeWilson/data/cmet_ligands.sdf"):
        sdf(os.path.join(contrib, rel))
    smiles_file(os.path.join(contrib, "FreeWilson", "data", "CHEMBL2321810.smi"))
    return out


def spellings(mol, n, isomeric, oracle=None):
    """Up to `n` random spellings, and apart those that name another
    stereoisomer."""
    texts, wrong = [], []
    for _ in range(n * 3):
        if len(texts) + len(wrong) >= n:
            break
        t = Chem.MolToSmiles(mol, isomericSmiles=isomeric, canonical=False, doRandom=True)
        if t in texts or t in wrong:
            continue
        (texts if not isomeric or spelling_is_faithful(oracle, mol, t) else wrong).append(t)
    return texts, wrong


def stereo_isomer(mol, rng):
    opts = StereoEnumerationOptions(onlyUnassigned=True, maxIsomers=8, rand=rng.randrange(1 << 30))
    try:
        found = list(EnumerateStereoisomers(mol, options=opts))
    except Exception:
        return None
    return rng.choice(found) if len(found) > 1 else None


def atom_inputs(mol):
    return tuple(sorted((t.richsymbol, t.grade, t.charge, t.iso, t.chiral) for t in mol))


def stereo_fault(original, text, oracle=None):
    """None when RDKit reads `text` as the stereoisomer `original`; else
    "cis/trans", "three-neighbour centre" or "centre", or "RDKit's reading"
    when only the tetrahedral marks differ and the coordinates say the text
    names `original`."""
    mine = Chem.MolFromSmiles(text)
    if mine is None:
        return "unreadable"
    if Chem.MolToSmiles(mine) == Chem.MolToSmiles(original):
        return None

    def without(mol, bonds=False, three=False):
        m = Chem.Mol(mol)
        if bonds:
            for b in m.GetBonds():
                b.SetStereo(Chem.BondStereo.STEREONONE)
        if three:
            for a in m.GetAtoms():
                if a.GetDegree() == 3 and a.GetTotalNumHs() == 0:
                    a.SetChiralTag(Chem.ChiralType.CHI_UNSPECIFIED)
        return Chem.MolToSmiles(m)

    if without(mine, bonds=True) == without(original, bonds=True):
        return "cis/trans"
    if oracle is not None and oracle.names(text):
        stripped = [Chem.Mol(m) for m in (mine, original)]
        for m in stripped:
            for a in m.GetAtoms():
                a.SetChiralTag(Chem.ChiralType.CHI_UNSPECIFIED)
        if Chem.MolToSmiles(stripped[0]) == Chem.MolToSmiles(stripped[1]):
            return "RDKit's reading"
    if without(mine, bonds=True, three=True) == without(original, bonds=True, three=True):
        return "three-neighbour centre"
    return "centre"


def main():
    print(measured.banner())
    args = [a for a in sys.argv[1:] if a not in ("-v", "-i")]
    isomers = "-i" in sys.argv
    count = int(args[0]) if len(args) > 0 else 3000
    networks = int(args[1]) if len(args) > 1 else 500
    n = int(args[2]) if len(args) > 2 else 10
    seed = int(args[3]) if len(args) > 3 else 35
    rng = random.Random(seed)
    every = sources()
    picked = rng.sample(every, min(count, len(every)))
    Chem.rdBase.SeedRandomNumberGenerator(seed)
    print("%d molecules of RDKit's data files, %d of them taken%s, %d spellings each with and without marks,"
          " networks of the first %d" % (len(every), len(picked), " (stereoisomers of those that have some)"
                                         if isomers else "", n, networks))
    tally = {}
    faults = {}
    rdkit_wrong = [0, 0]  # molecules, spellings
    failures = 0
    examples = {}
    start = time.perf_counter()
    done = 0
    for i, (source, smiles) in enumerate(picked):
        mol = Chem.MolFromSmiles(smiles)
        if mol is None:
            continue
        if isomers:
            mol = stereo_isomer(mol, rng)
            if mol is None:
                continue
        marked = any(b.GetStereo() != Chem.BondStereo.STEREONONE for b in mol.GetBonds())
        kinds = ["plain", "marked, cis/trans" if marked else "marked"]
        try:
            oracle = oracle_for(mol)
            for kind, isomeric in zip(kinds, (False, True)):
                texts, wrong = spellings(mol, n, isomeric, oracle)
                if wrong:
                    rdkit_wrong[0] += 1
                    rdkit_wrong[1] += len(wrong)
                    examples.setdefault(("RDKit wrote another stereoisomer", ""), []).append(wrong[0])
                if not texts:
                    continue
                mols = [kestrane.Kestrane(t) for t in texts]
                found = {
                    "plain text": {m.getSmiles() for m in mols},
                    "isomeric text": {m.getSmiles(True) for m in mols},
                    "atom inputs": {atom_inputs(m) for m in mols},
                }
                if i < networks:
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        forms = [network_forms(t, fullH=0) for t in texts]
                    found["network inputs"] = {f[0] for f in forms}
                    found["network structure"] = {f[1] for f in forms}
                for what, values in found.items():
                    key = (kind, what)
                    tally.setdefault(key, [0, 0])
                    tally[key][0] += 1
                    if len(values) > 1:
                        tally[key][1] += 1
                        examples.setdefault(key, []).append(texts[0])
                if isomeric:
                    fault = stereo_fault(mol, mols[0].getSmiles(True), oracle)
                    if fault:
                        faults[fault] = faults.get(fault, 0) + 1
                        examples.setdefault(("inverted", fault), []).append(texts[0])
        except Exception as err:  # a text the package refuses: counted, not measured
            failures += 1
            examples.setdefault(("refused", type(err).__name__), []).append(smiles)
        done += 1
        if done % 500 == 0:
            print("  %d molecules, %.0f s" % (done, time.perf_counter() - start), flush=True)
    print("%d molecules measured in %.0f s (%d refused by the package)"
          % (done, time.perf_counter() - start, failures))
    print("molecules with more than one answer over their spellings:")
    for (kind, what), (seen, many) in sorted(tally.items()):
        print("  %-18s %-18s %5d of %5d" % (kind, what, many, seen))
    print("marked spellings RDKit wrote that name another stereoisomer (left out): %d, in %d molecules"
          % (rdkit_wrong[1], rdkit_wrong[0]))
    misread = sum(k for fault, k in faults.items() if fault != "RDKit's reading")
    print("isomeric canonical texts that RDKit reads as another stereoisomer: %d"
          " (and %d that only RDKit's reading takes so: the coordinates say they name the molecule)"
          % (misread, faults.get("RDKit's reading", 0)))
    for fault, k in sorted(faults.items()):
        print("  %-24s %d" % (fault, k))
    if "-v" in sys.argv:
        for key, texts in sorted(examples.items()):
            print(key, texts[:5])
    return 0


if __name__ == "__main__":
    sys.exit(main())
