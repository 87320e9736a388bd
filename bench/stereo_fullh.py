"""One molecule, one model at fullH 1 (as model sets build them): the
stereoisomers with a cis/trans bond of the molecules of RDKit's data files
(bench/spellings.py's sources; each molecule with a possible cis/trans bond
taken as up to `isomers` of its stereoisomers, EnumerateStereoisomers; past
those, the others with alkenyl groups grafted on, one stereoisomer each), each
a quarter of them with a deuterium in place of a hydrogen of a marked double
bond's end, each spelled `n` ways at random with marks
(`MolToRandomSmilesVect`), in turn with no hydrogen written, every one,
and those of some atoms; spellings that RDKit reads as another molecule (by
its InChI) left out.  Tetrahedral marks are taken away: cis/trans alone is
measured.  Counted per molecule, over its spellings: more than
one isomeric canonical text at fullH 0, at fullH 1 (hydrogens folded in the
text, and written), more than one set of network inputs and more than one
network structure at fullH 1 (tests/spelling_support.py's forms; at fullH 0
too with -0), canonical texts that do not read back as themselves, and
canonical texts that RDKit reads with another cis/trans configuration (the
layer of its InChI; at fullH 0 not for molecules with a deuterium, which
leaves them folded).
Molecules built with the group algorithm, as model-set creation builds them.

    python3 bench/stereo_fullh.py [molecules] [isomers] [spellings] [seed] [-j N] [-0] [-v] [-o FILE]

-j N: N worker processes; -o FILE: the molecules with more than one
network, one a line (to compare two builds); -v: some examples of each
count.  Needs RDKit (the `bench` extra).
"""
import multiprocessing
import os
import random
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

from rdkit import Chem, RDLogger  # noqa: E402
from rdkit.Chem.EnumerateStereoisomers import EnumerateStereoisomers, StereoEnumerationOptions  # noqa: E402

from spellings import sources  # noqa: E402

RDLogger.DisableLog("rdApp.*")


def has_cistrans(mol):
    return any(b.GetStereo() != Chem.BondStereo.STEREONONE for b in mol.GetBonds())


# Alkenyl groups grafted onto the molecules of the data files, first atom
# bonded to the molecule.
GRAFTS = ["C=CC", "C=CF", "C=CCl", "C=CC=CC", "C(C)=CC", "C=CCO", "C=CCC=CC", "C=NO", "C(F)=C(C)C"]


def _cistrans_only(text):
    """`text` without its tetrahedral marks (RDKit writes some that, read as
    OpenSMILES, name another stereoisomer: bench/spellings.py measures
    those)."""
    mol = Chem.MolFromSmiles(text)
    for a in mol.GetAtoms():
        a.SetChiralTag(Chem.ChiralType.CHI_UNSPECIFIED)
    return Chem.MolToSmiles(mol)


def _cistrans_possible(mol):
    return any(s.type == Chem.StereoType.Bond_Double for s in Chem.FindPotentialStereo(mol))


def _isomers(mol, isomers, rng):
    opts = StereoEnumerationOptions(onlyUnassigned=True, maxIsomers=isomers, rand=rng.randrange(1 << 30))
    try:
        return [Chem.MolToSmiles(m) for m in EnumerateStereoisomers(mol, options=opts) if has_cistrans(m)]
    except Exception:  # noqa: BLE001  (RDKit's own failure: not measured)
        return []


def _grafted(mol, rng):
    """`mol` with one or two alkenyl groups put in place of hydrogens of
    heavy atoms, or None."""
    rw = Chem.RWMol(mol)
    sites = [a.GetIdx() for a in mol.GetAtoms() if a.GetTotalNumHs() > 0 and a.GetSymbol() in ("C", "N")]
    if not sites:
        return None
    for site in rng.sample(sites, min(len(sites), rng.choice((1, 1, 2)))):
        graft = Chem.MolFromSmiles(rng.choice(GRAFTS))
        base = rw.GetNumAtoms()
        for a in graft.GetAtoms():
            rw.AddAtom(Chem.Atom(a.GetAtomicNum()))
        for b in graft.GetBonds():
            rw.AddBond(base + b.GetBeginAtomIdx(), base + b.GetEndAtomIdx(), b.GetBondType())
        rw.AddBond(site, base, Chem.BondType.SINGLE)
        atom = rw.GetAtomWithIdx(site)
        atom.SetNoImplicit(False)
        atom.SetNumExplicitHs(0)
    try:
        out = rw.GetMol()
        Chem.SanitizeMol(out)
        return Chem.MolFromSmiles(Chem.MolToSmiles(out))
    except Exception:  # noqa: BLE001
        return None


def molecules(count, isomers, seed):
    """Isomeric SMILES of stereoisomers with a cis/trans bond, up to
    `count` of them: those of the molecules of the data files that have a
    possible cis/trans bond, then, for as many more as are needed, those of
    the molecules with alkenyl groups grafted on (one stereoisomer each)."""
    rng = random.Random(seed)
    every = sources()
    rng.shuffle(every)
    out, seen = [], set()

    def take(texts):
        for text in texts:
            text = _cistrans_only(text)
            if text not in seen and len(out) < count:
                seen.add(text)
                out.append(text)

    plain = []
    take_plain = take

    def take(texts):  # noqa: F811  (a quarter of them with a deuterium)
        for text in texts:
            heavy = Chem.MolFromSmiles(text)
            marked = _deuterated(heavy, rng) if rng.random() < 0.25 else None
            take_plain([Chem.MolToSmiles(marked) if marked is not None else text])

    for _, smiles in every:
        mol = Chem.MolFromSmiles(smiles)
        if mol is None:
            continue
        if _cistrans_possible(mol):
            take(_isomers(mol, isomers, rng))
        else:
            plain.append(mol)
    for mol in plain:
        if len(out) >= count:
            break
        mol = _grafted(mol, rng)
        if mol is not None and _cistrans_possible(mol):
            take(_isomers(mol, 1, rng))
    return out


def _deuterated(mol, rng):
    """`mol` with one hydrogen of an end of a marked double bond made a
    deuterium, or None when no such end holds one."""
    ends = [a.GetIdx() for b in mol.GetBonds() if b.GetStereo() != Chem.BondStereo.STEREONONE
            for a in (b.GetBeginAtom(), b.GetEndAtom()) if a.GetTotalNumHs() == 1]
    if not ends:
        return None
    withH = Chem.AddHs(mol, onlyOnAtoms=(rng.choice(ends),))
    hydrogens = [a for a in withH.GetAtoms() if a.GetAtomicNum() == 1]
    hydrogens[0].SetIsotope(2)
    return Chem.MolFromSmiles(Chem.MolToSmiles(withH))


def _texts(mol, n, seed, tries=3, respell=None):
    """Up to `n` random spellings that RDKit reads as `mol` (its InChI):
    in turn with no hydrogen written, every hydrogen written, and the
    hydrogens of some atoms written, in `n * tries` draws at most.
    `respell(text, form, rng)`, if given, rewrites each drawn text of
    `form` (the molecule as drawn, its hydrogens written or not)."""
    rng = random.Random(seed)
    inchi = Chem.MolToInchi(mol)
    heavy = [a.GetIdx() for a in mol.GetAtoms() if a.GetTotalNumHs()]
    texts = []
    for k in range(n * tries):
        if len(texts) >= n:
            break
        kind = k % 3
        if kind == 0 or not heavy:
            form = mol
        elif kind == 1:
            form = Chem.AddHs(mol)
        else:
            form = Chem.AddHs(mol, onlyOnAtoms=tuple(rng.sample(heavy, rng.randrange(1, len(heavy) + 1))))
        # seeded by each call: RDKit's own generator runs on from the
        # molecules a worker spelled before
        t = Chem.MolToRandomSmilesVect(form, 1, randomSeed=rng.randrange(1 << 30))[0]
        if respell is not None:
            t = respell(t, form, rng)
        if t not in texts and _inchi(t) == inchi:
            texts.append(t)
    return texts


def _inchi(text):
    read = Chem.MolFromSmiles(text)
    return None if read is None else Chem.MolToInchi(read)


def _cistrans(inchi):
    """The cis/trans layer of an InChI ("" when it has none)."""
    if inchi is None:
        return None
    return next((layer for layer in inchi.split("/") if layer.startswith("b")), "")


def measure(job):
    """(smiles, {what: number of answers}, spellings, error or None)."""
    smiles, n, seed, fullh0 = job
    mol = Chem.MolFromSmiles(smiles)
    try:
        texts = _texts(mol, n, seed)
        if not texts:
            return smiles, {}, texts, None
        found = {}
        inchi = _inchi(smiles)
        for fullH in (0, 1):
            mols = [kestrane.Kestrane(t, isoalgo=QC.ISOALGO_0, fullH=fullH) for t in texts]
            canon = [m.getSmiles(True) for m in mols]
            found["text, fullH %d" % fullH] = set(canon)
            if fullH:
                found["text with H, fullH 1"] = withH = {m.getSmiles(True, fullH=True) for m in mols}
            # (folded, a deuterium leaves the molecule and takes its side)
            if fullH or "[2H]" not in smiles:
                found["another configuration, fullH %d" % fullH] = {
                    c for c in (withH if fullH else set(canon)) if _cistrans(_inchi(c)) != _cistrans(inchi)}
            back = set()
            for c in set(canon):
                again = kestrane.Kestrane(c, isoalgo=QC.ISOALGO_0, fullH=fullH).getSmiles(True)
                if again != c:
                    back.add(c)
            found["not read back, fullH %d" % fullH] = back
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for fullH in ((0, 1) if fullh0 else (1,)):
                forms = [network_forms(t, fullH=fullH) for t in texts]
                found["network inputs, fullH %d" % fullH] = {f[0] for f in forms}
                found["network structure, fullH %d" % fullH] = {f[1] for f in forms}
        counts = {k: (len(v) + 1 if k.startswith(("not read back", "another")) else len(v)) for k, v in found.items()}
        return smiles, counts, texts, None
    except Exception as err:  # noqa: BLE001  (a text the package refuses: counted, not measured)
        return smiles, {}, [], "%s: %s" % (type(err).__name__, str(err)[:120])


def _option(argv, flag, default):
    """The value given after `flag` in `argv` (both then taken out of it),
    or `default`."""
    if flag not in argv:
        return default
    k = argv.index(flag)
    value = argv[k + 1]
    del argv[k:k + 2]
    return value


def _results(measure, jobs, workers, chunksize):
    """`measure` of each job in turn, by `workers` forked processes when
    more than one."""
    if workers <= 1:
        yield from map(measure, jobs)
        return
    pool = multiprocessing.get_context("fork").Pool(workers)
    try:
        yield from pool.imap(measure, jobs, chunksize=chunksize)
    finally:
        pool.close()
        pool.join()


def main():
    print(measured.banner())
    argv = sys.argv[1:]
    workers, out = int(_option(argv, "-j", 1)), _option(argv, "-o", None)
    verbose, fullh0 = "-v" in argv, "-0" in argv
    args = [a for a in argv if a not in ("-v", "-0")]
    count = int(args[0]) if len(args) > 0 else 10000
    isomers = int(args[1]) if len(args) > 1 else 8
    n = int(args[2]) if len(args) > 2 else 6
    seed = int(args[3]) if len(args) > 3 else 35
    start = time.perf_counter()
    mols = molecules(count, isomers, seed)
    print("%d stereoisomers with a cis/trans bond, %d spellings each, %d worker(s)" % (len(mols), n, workers))
    jobs = [(s, n, seed + i, fullh0) for i, s in enumerate(mols)]
    tally, examples, many = {}, {}, []
    measured_, spellings, failures = 0, 0, 0
    for i, (smiles, counts, texts, error) in enumerate(_results(measure, jobs, workers, 8), 1):
        if error:
            failures += 1
            examples.setdefault("refused", []).append((smiles, error))
        elif counts:
            measured_ += 1
            spellings += len(texts)
            for what, k in counts.items():
                tally.setdefault(what, 0)
                if k > 1:
                    tally[what] += 1
                    examples.setdefault(what, []).append(texts[:3])
            if any(k > 1 for what, k in counts.items() if what.startswith("network")):
                many.append(smiles)
        if i % 1000 == 0:
            print("  %d molecules, %.0f s" % (i, time.perf_counter() - start), flush=True)
    print("%d molecules measured (%d spellings) in %.0f s, %d refused by the package"
          % (measured_, spellings, time.perf_counter() - start, failures))
    print("molecules with more than one answer over their spellings:")
    for what in sorted(tally):
        print("  %-28s %5d of %5d" % (what, tally[what], measured_))
    if out:
        with open(out, "w") as f:
            f.writelines(s + "\n" for s in many)
    if verbose:
        for what, items in sorted(examples.items()):
            print(what, items[:5])
    return 0


if __name__ == "__main__":
    sys.exit(main())
