"""Marks that name no stereo feature, judged by RDKit's reading (InChI):
three crafted families, every stereoisomer of each
skeleton (`EnumerateStereoisomers`) spelled `n` ways at random
(`MolToRandomSmilesVect`: in turn with no hydrogen written, every one, and
those of some atoms), built at fullH 0 and 1 with the group algorithm, as
model sets build them.

- marks: skeletons with atoms (mapped `:1`) that are no stereocentre in some
  of their stereoisomers (two alike neighbours, alike branches of one
  configuration, a pseudo-asymmetric centre between two alike centres: RDKit
  leaves them unmarked, or their mirror has the stereoisomer's InChI);
  every spelling marks each such atom "@", "@@" or not at random.  The
  stereoisomers where the atom is a centre are spelled as RDKit writes them
  (the centres that keep their mark), and so are rings of alike centres.
- deuterium: skeletons where a deuterium alone makes a centre or a double
  bond stereogenic.  At fullH 0 the deuterium is folded into a hydrogen
  count: the canonical text and the network are compared with those of the
  molecule without it.
- branches: C(b)(b)=C(b)(b) and C(b)(b)=CC, b an alkenyl branch with a
  centre (CH(OH)CH=CHCH3 and its kin).

Counted per molecule, over its spellings: more than one canonical text,
set of network inputs or network (tests/spelling_support.py's
`network_shape`); canonical texts that do not read back as themselves;
canonical texts that name another molecule (RDKit's InChI of every way of
setting the centres the text leaves unmarked is not the stereoisomer's
alone); canonical texts with a mark that names nothing (taken out, the text
still names the stereoisomer alone); and molecules whose network holds
another number of chirality values than their canonical text has marks.
A text may leave out a mark that names nothing alone: around a ring of
three alike centres, one turned against the other two, either of those
two.

    python3 bench/stereo_marks.py [spellings] [seed] [-j N] [-v]

-j N: N worker processes; -v: some examples of each count.  Needs RDKit
(the `bench` extra).
"""
import os
import re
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
from spelling_support import network_shape  # noqa: E402
from stereo_fullh import _option, _results, _texts  # noqa: E402  (one way of drawing spellings)

from rdkit import Chem, RDLogger  # noqa: E402
from rdkit.Chem.EnumerateStereoisomers import EnumerateStereoisomers, StereoEnumerationOptions  # noqa: E402

RDLogger.DisableLog("rdApp.*")

# Atoms mapped 1 may be no stereocentre.
MARKS = [
    "C[CH:1](C)O", "F[CH:1](F)Cl", "C[CH2:1]O", "CC[CH:1](CC)O", "CC(C)[CH:1](O)C(C)C",
    "c1ccccc1[CH:1](O)c1ccccc1", "C[CH:1](C)C(F)Cl", "C[CH:1](C)C=CC", "C[CH:1]1CCCCC1",
    "C[CH:1]1CCC(C)(C)CC1", "C[C:1]1(C)CCC(O)CC1", "C1CC[C:1]2(CC1)CCCC2", "C[S:1](=O)C",
    "C[N+:1](C)(C)CC", "CC(O)[CH:1](O)C(C)O", "CC(Cl)[CH:1](C)C(C)Cl", "CC=C[CH:1](C)C=CC",
    "CC=C[CH:1](O)C=CC", "OC1CC[CH:1](C)CC1", "C[CH:1](N)C(=O)O",
    "C[CH:1](C)[CH:1](C)C(C)C", "CC(O)C[CH:1](CC(C)O)O",
    # rings of alike centres: one turned against the others names nothing
    # alone, two not together
    "OCC1C(CO)C1CO", "CC1CC(C)CC(C)C1", "OC1C(O)C(O)C(O)C1O",
]

# A deuterium alone makes a centre or a double bond stereogenic.
DEUTERIUM = [
    "[2H]C1CCCCC1=CC", "[2H]C(C)O", "[2H]CC(C)O", "[2H]C=CC", "[2H]C=C(C)CC", "[2H]C1CCC(=CC)CC1",
    "[2H]C1CCCC(C)C1=CC", "[2H]C(C)C=CC", "[2H]C(CC=CC)CC=CC", "OC([2H])C1CCCC1",
]

# Ends of a double bond with two alike branches that carry a centre.
BRANCHES = ["C(O)C=CC", "C(F)C=CC", "C(O)C(C)=CC"]
ENDS = ["C({b})({b})=C({b}){b}", "C({b})({b})=CC"]

_ATOM = re.compile(r"(\[[^\]]+\]|Br|Cl|[BCNOSPFIbcnosp*])|%\d\d|\d|[-=#:/\\$()\.]")


def _free(iso, atom):
    """True when the centre `atom` of `iso` is no stereocentre: RDKit left
    it unmarked, or its mirror is the same molecule (its InChI)."""
    a = iso.GetAtomWithIdx(atom)
    if a.GetChiralTag() not in (Chem.ChiralType.CHI_TETRAHEDRAL_CW, Chem.ChiralType.CHI_TETRAHEDRAL_CCW):
        return True
    mirror = Chem.Mol(iso)
    mirror.GetAtomWithIdx(atom).InvertChirality()
    return Chem.MolToInchi(mirror) == Chem.MolToInchi(iso)


def _isomers(skeleton):
    """(isomer molecule, the mapped atoms that are no centre in it)."""
    mol = Chem.MolFromSmiles(skeleton)
    mapped = [a.GetIdx() for a in mol.GetAtoms() if a.GetAtomMapNum() == 1]
    for a in mol.GetAtoms():
        a.SetAtomMapNum(0)
    opts = StereoEnumerationOptions(onlyUnassigned=True, unique=True)
    out = []
    for iso in EnumerateStereoisomers(mol, options=opts):
        iso = Chem.Mol(iso)
        Chem.AssignStereochemistry(iso, cleanIt=True, force=True)
        out.append((iso, [i for i in mapped if _free(iso, i)]))
    return out


def _marked(text, form, order, free, rng):
    """`text` (RDKit's, of `form`, atoms in `order`) with each atom of
    `free` (indices of the isomer) marked "@", "@@" or not, at random."""
    tokens = [(m.start(1), m.end(1)) for m in _ATOM.finditer(text) if m.group(1)]
    out, last = [], 0
    for place, (start, end) in enumerate(tokens):
        a = form.GetAtomWithIdx(order[place])
        if not a.HasProp("free"):
            continue
        mark = rng.choice(("@", "@@", ""))
        if not mark:
            continue
        symbol = a.GetSymbol().lower() if a.GetIsAromatic() else a.GetSymbol()
        h = a.GetTotalNumHs()
        q = a.GetFormalCharge()
        atom = "[%s%s%s%s%s]" % (a.GetIsotope() or "", symbol, mark, ("H%d" % h if h > 1 else "H") if h else "",
                                 ("+" if q > 0 else "-") + (str(abs(q)) if abs(q) > 1 else "") if q else "")
        out.append(text[last:start])
        out.append(atom)
        last = end
    out.append(text[last:])
    return "".join(out)


def _spellings(mol, free, n, seed, tries=4):
    """Up to `n` random spellings of `mol` that RDKit reads as it (its
    InChI), the atoms of `free` marked at random."""
    mol = Chem.Mol(mol)
    for i in free:
        mol.GetAtomWithIdx(i).SetIntProp("free", 1)

    def respell(text, form, rng):
        return _marked(text, form, _output_order(form), free, rng) if free else text

    return _texts(mol, n, seed, tries, respell)


def _output_order(mol):
    """The molecule's atom for each atom of the text RDKit last wrote of it."""
    return [int(x) for x in mol.GetProp("_smilesAtomOutputOrder").strip("[]").split(",") if x.strip()]


def _written(mol, free):
    """(RDKit's text of `mol`, `free` as indices of the molecule it reads)."""
    text = Chem.MolToSmiles(mol)
    order = _output_order(mol)
    return text, [order.index(i) for i in free]


def _inchi(text):
    read = Chem.MolFromSmiles(text)
    return None if read is None else Chem.MolToInchi(read)


def _named(text):
    """RDKit's InChIs of every way of setting the centres and double bonds
    `text` leaves unmarked."""
    read = Chem.MolFromSmiles(text)
    if read is None:
        return {None}
    opts = StereoEnumerationOptions(onlyUnassigned=True, unique=True)
    return {Chem.MolToInchi(m) for m in EnumerateStereoisomers(read, options=opts)}


_MARKED = re.compile(r"\[[^\]]*@[^\]]*\]")


def _needless(text, inchi):
    """True when a tetrahedral mark of `text` can be taken out with the
    text still naming the stereoisomer of `inchi` alone."""
    for m in _MARKED.finditer(text):
        plain = text[:m.start()] + m.group(0).replace("@", "") + text[m.end():]
        if _named(plain) == {inchi}:
            return True
    return False


def _build(text, fullH):
    return kestrane.Kestrane(text, isoalgo=QC.ISOALGO_0, fullH=fullH)


def _canon(text, fullH):
    return _build(text, fullH).getSmiles(True, fullH=bool(fullH))


def _shape(text, fullH):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return network_shape(text, fullH=fullH)


def _inputs(text, fullH):
    return tuple(sorted((t.symbol, t.grade, t.charge, t.iso, t.chiral) for t in _build(text, fullH)))


def _unlabelled(mol):
    """`mol` with its deuterium made a plain hydrogen, as RDKit writes it."""
    plain = Chem.Mol(mol)
    for a in plain.GetAtoms():
        a.SetIsotope(0)
    plain = Chem.RemoveHs(plain)
    Chem.AssignStereochemistry(plain, cleanIt=True, force=True)
    return Chem.MolToSmiles(plain)


def measure(job):
    """(family, isomer smiles, spellings, {what: [answers]})."""
    family, smiles, free, n, seed = job
    mol = Chem.MolFromSmiles(smiles)
    texts = _spellings(mol, free, n, seed)
    inchi = _inchi(smiles)
    found = {}
    for fullH in (0, 1):
        canon = {t: _canon(t, fullH) for t in texts}
        found["text, fullH %d" % fullH] = set(canon.values())
        found["not read back, fullH %d" % fullH] = {c for c in set(canon.values()) if _canon(c, fullH) != c}
        if fullH or family != "deuterium":
            found["another molecule named, fullH %d" % fullH] = {
                c for c in set(canon.values()) if _named(c) != {inchi}}
            found["a mark that names nothing, fullH %d" % fullH] = {
                c for c in set(canon.values()) if _needless(c, inchi)}
        found["network inputs, fullH %d" % fullH] = {_inputs(t, fullH) for t in texts}
        found["network, fullH %d" % fullH] = {_shape(t, fullH) for t in texts}
        found["chirality values not the text's marks, fullH %d" % fullH] = {
            t for t, c in canon.items() if sum(1 for a in _build(t, fullH) if a.chiral) != len(re.findall("@+", c))}
        if family == "deuterium" and not fullH:
            plain = _unlabelled(mol)
            found["text not that without deuterium, fullH 0"] = {
                c for c in set(canon.values()) if c != _canon(plain, 0)}
            shape = _shape(plain, 0)
            found["network not that without deuterium, fullH 0"] = {t for t in texts if _shape(t, 0) != shape}
    return family, smiles, texts, found


def families():
    """Jobs without their spellings' number and seed: (family, isomer
    smiles, the atoms of it that are no centre)."""
    jobs = []
    for skeleton in MARKS:
        for iso, free in _isomers(skeleton):
            jobs.append(("marks",) + _written(iso, free))
    for skeleton in DEUTERIUM:
        for iso, _ in _isomers(skeleton):
            jobs.append(("deuterium",) + _written(iso, []))
    for b in BRANCHES:
        for end in ENDS:
            for iso, _ in _isomers(end.format(b=b)):
                jobs.append(("branches",) + _written(iso, []))
    return jobs


def main():
    print(measured.banner())
    argv = sys.argv[1:]
    workers = int(_option(argv, "-j", 1))
    verbose = "-v" in argv
    args = [a for a in argv if a != "-v"]
    n = int(args[0]) if len(args) > 0 else 12
    seed = int(args[1]) if len(args) > 1 else 35
    start = time.perf_counter()
    jobs = [(family, s, free, n, seed + i) for i, (family, s, free) in enumerate(families())]
    results = list(_results(measure, jobs, workers, 2))
    print("%d stereoisomers, %d spellings (%.0f s)"
          % (len(results), sum(len(t) for _, _, t, _ in results), time.perf_counter() - start))
    for family in ("marks", "deuterium", "branches"):
        mine = [r for r in results if r[0] == family]
        print("%s: %d stereoisomers, %d spellings; molecules with more than one answer, or with any:"
              % (family, len(mine), sum(len(t) for _, _, t, _ in mine)))
        for what in sorted(mine[0][3]):
            # one answer is right for the texts and networks; any other count is one too many
            single = what.startswith(("text,", "network,", "network inputs"))
            many = [(s, texts) for _, s, texts, found in mine if len(found[what]) > (1 if single else 0)]
            print("  %-48s %5d of %5d" % (what, len(many), len(mine)))
            if verbose:
                for s, texts in many[:3]:
                    print("      %s  %s" % (s, texts[:3]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
