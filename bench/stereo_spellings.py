"""Does a molecule's cis/trans stereo give one canonical text and one set of
isomer values, however its SMILES is spelled?  And does every canonical
text, read back by RDKit, hold the molecule it came from?

Two sets: the stereo groups of tests/data/spellings.tsv, and stereoisomers
(RDKit's EnumerateStereoisomers, one drawn at random per molecule) of the
screening compounds of RDKit's test data (Data/Pains/test_data/wehi_mols.csv)
that have a possible cis/trans bond, each spelled 7 times at random
(`MolToSmiles(m, doRandom=True, canonical=False)`).

RDKit writes some spellings that, read as OpenSMILES, name another
stereoisomer (three-neighbour centres with a ring-closure digit or starting
the text, some cages): each marked spelling is checked against the
molecule's 3D coordinates (tests/stereo_oracle.py); those are counted,
printed and left out.  A canonical text that RDKit reads as another
stereoisomer while the coordinates say it names the molecule is counted
apart (RDKit's reading, not the text).

Isomer values are compared atom by atom: an atom is named by RDKit's
symmetry class of the molecule (canonical ranks without tie breaking), so
two spellings agree when they give the same multiset of (class, value).
Molecules built with the group algorithm, as base analysis and model
creation build them.

    python3 bench/stereo_spellings.py [screening molecules]
"""
import csv
import os
import random
import sys
from collections import defaultdict
from pathlib import Path

import measured  # noqa: F401  (first: the build it measures)
from korvel import qxconstants as QC  # noqa: E402
from korvel.core import kestrane  # noqa: E402

from rdkit import Chem, RDConfig, RDLogger  # noqa: E402
from rdkit.Chem.EnumerateStereoisomers import (  # noqa: E402
    EnumerateStereoisomers, StereoEnumerationOptions)

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from stereo_oracle import oracle_for, spelling_is_faithful  # noqa: E402

RDLogger.DisableLog("rdApp.*")
SPELLINGS = Path(__file__).resolve().parents[1] / "tests" / "data" / "spellings.tsv"
WEHI = os.path.join(RDConfig.RDDataDir, "Pains", "test_data", "wehi_mols.csv")
ORGANIC = set("B C N O P S F Cl Br I H".split())


def has_cistrans(mol):
    return any(b.GetStereo() != Chem.BondStereo.STEREONONE for b in mol.GetBonds())


def classes(mol):
    return list(Chem.CanonicalRankAtoms(mol, breakTies=False))


def inputs(text):
    """(canonical text, isomer values keyed by symmetry class) or an error."""
    m = kestrane.Kestrane(text, isoalgo=QC.ISOALGO_0)
    canon = m.getSmiles(True)
    rd = Chem.MolFromSmiles(text)
    cls = classes(rd)
    toks = list(m)
    if len(toks) != rd.GetNumAtoms():
        return canon, None
    values = sorted((cls[i], t.symbol, t.iso) for i, t in enumerate(toks))
    return canon, tuple(values)


def cistrans_only(mol):
    """The text of `mol` with tetrahedral marks taken away."""
    mol = Chem.Mol(mol)
    for a in mol.GetAtoms():
        a.SetChiralTag(Chem.ChiralType.CHI_UNSPECIFIED)
    return Chem.MolToSmiles(mol)


def check(groups):
    texts = inputs_differ = misread = misread_ct = failed = rdkit_reads = 0
    examples = defaultdict(list)
    for name, spellings, oracle in groups:
        try:
            got = [inputs(s) for s in spellings]
        except Exception as exc:  # noqa: BLE001  (a measure: count and go on)
            failed += 1
            examples["error"].append((name, spellings[0], repr(exc)))
            continue
        if len({c for c, _ in got}) > 1:
            texts += 1
            examples["text"].append((name, sorted({c for c, _ in got})[:3]))
        if len({v for _, v in got}) > 1:
            inputs_differ += 1
            examples["inputs"].append((name, spellings[:3]))
        src = Chem.MolFromSmiles(spellings[0])
        for canon in {c for c, _ in got}:
            back = Chem.MolFromSmiles(canon)
            if back is None or Chem.MolToSmiles(back) != Chem.MolToSmiles(src):
                if back is not None and oracle is not None and oracle.names(canon) \
                        and cistrans_only(back) == cistrans_only(src):
                    rdkit_reads += 1
                    examples["RDKit reads another, the coordinates say the text is right"].append((name, canon))
                    continue
                misread += 1
                if back is None or cistrans_only(back) != cistrans_only(src):
                    misread_ct += 1
                    examples["misread"].append((name, spellings[0], canon))
                break
    return dict(molecules=len(groups), texts=texts, inputs=inputs_differ,
                misread=misread, misread_cistrans=misread_ct, errors=failed,
                rdkit_misreads_right_text=rdkit_reads), examples


def spellings_groups():
    groups = defaultdict(list)
    for line in SPELLINGS.read_text().splitlines():
        name, text = line.split("\t")
        groups[name].append(text)
    out = []
    for name, texts in groups.items():
        m = Chem.MolFromSmiles(texts[0])
        if m is not None and has_cistrans(m):
            # the file keeps only spellings checked against the coordinates
            out.append((name, texts, None))
    return out


def screening_groups(count, seed=35):
    """(name, spellings, oracle) of the screening stereoisomers, and the
    spellings RDKit wrote that name another stereoisomer."""
    rng = random.Random(seed)
    out, wrong = [], []
    with open(WEHI, newline="") as f:
        rows = [row[0] for row in csv.reader(f)]
    for smi in rows:
        if len(out) >= count:
            break
        mol = Chem.MolFromSmiles(smi)
        if mol is None or len(Chem.GetMolFrags(mol)) != 1:
            continue
        if any(a.GetSymbol() not in ORGANIC for a in mol.GetAtoms()):
            continue
        opts = StereoEnumerationOptions(onlyUnassigned=True, maxIsomers=8, rand=rng.randrange(1 << 30))
        isomers = [m for m in EnumerateStereoisomers(mol, options=opts) if has_cistrans(m)]
        if not isomers:
            continue
        iso = rng.choice(isomers)
        Chem.rdBase.SeedRandomNumberGenerator(rng.randrange(1 << 30))
        oracle = oracle_for(iso)
        texts = []
        for i in range(8):
            t = Chem.MolToSmiles(iso) if i == 0 else Chem.MolToSmiles(iso, canonical=False, doRandom=True)
            if spelling_is_faithful(oracle, iso, t):
                texts.append(t)
            else:
                wrong.append(("w%04d" % len(out), t))
        if texts:
            out.append(("w%04d" % len(out), texts, oracle))
    return out, wrong


def main():
    print(measured.banner())
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 700
    screening, wrong = screening_groups(count)
    print("spellings RDKit wrote that name another stereoisomer (left out): %d of %d molecules"
          % (len({name for name, _ in wrong}), len(screening)))
    for name, text in wrong[:8]:
        print("  %s: %s" % (name, text))
    for label, groups in (("spellings.tsv, cis/trans groups", spellings_groups()),
                          ("screening stereoisomers with a cis/trans bond", screening)):
        result, examples = check(groups)
        print("%s: %s" % (label, result))
        for kind, items in examples.items():
            for item in items[:4]:
                print("  %s: %s" % (kind, item))


if __name__ == "__main__":
    main()
