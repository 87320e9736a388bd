"""A canonical text with cis/trans marks reads back as itself and as the
molecule it was written from.  Where two marked substituents stand on one
end of a double bond (a ring atom with a conjugated branch, a cross-
conjugated diene), their marks put them on the two sides of it, whichever
double bonds they belong to: marked alike, other readers call them
conflicting and drop the configuration, and korvel read the text back as
another one."""
import io
import logging
import random
import warnings

import pytest

from smiles_support import parse, same_molecule
from korvel import qxconstants as QC
from korvel.core import kestrane
from korvel.core.smitokens import atomInvariant

ALGOS = (QC.ISOALGO_PAIR, QC.ISOALGO_0)


def answer(text, algo):
    mol = kestrane.Kestrane(text, isoalgo=algo)
    return mol.getSmiles(True), sorted((atomInvariant(t), t.iso) for t in mol)


# Spellings of one molecule each (RDKit's random ones, which RDKit reads
# back as the molecule without conflict).
GROUPS = [
    # a ring of eight, every ring double bond with a conjugated branch on one end
    ["C1(/C=C/C)=C/C(/C=C/C)=C/C(/C=C/C)=C/C(/C=C/C)=C/1",
     "C(=C\\C)/C1/C=C(/C=C(/C=C(\\C=C\\C)/C=1)\\C=C\\C)\\C=C\\C",
     "C1/C(/C=C/C)=C/C(/C=C/C)=C/C(/C=C/C)=C/C=1/C=C/C",
     "C1/C(=C/C(=C/C(/C=C/C)=C/C=1/C=C/C)/C=C/C)/C=C/C"],
    # the same on a ring of twelve
    ["C1(/C=C/C)=C/C(/C=C/C)=C/C(/C=C/C)=C/C(/C=C/C)=C/C(/C=C/C)=C/C(/C=C/C)=C/1",
     "C(/C1=C\\C(\\C=C\\C)=C\\C(=C\\C(\\C=C\\C)=C\\C(\\C=C\\C)=C\\C(\\C=C\\C)=C\\1)\\C=C\\C)=C\\C",
     "C1(=C/C(=C/C(/C=C/C)=C/C(=C/C(/C=C/C)=C/C(/C=C/C)=C/1)/C=C/C)/C=C/C)/C=C/C",
     "C(=C/C1/C=C(\\C=C\\C)/C=C(\\C=C\\C)/C=C(\\C=C\\C)/C=C(/C=C(\\C=C\\C)/C=1)\\C=C\\C)\\C"],
    # a cross-conjugated chain: two conjugated branches on one end
    ["C/C=C/C(/C=C/C)=C(/C=C/C)C", "C(=C\\C(/C=C/C)=C(C)/C=C/C)/C", "C/C=C/C(=C(/C=C/C)C)/C=C/C",
     "C(/C)=C\\C(=C(C)/C=C/C)/C=C/C", "C(=C\\C)/C(=C(C)/C=C/C)/C=C/C"],
    # a double bond of a ring of seven (no configuration of its own) whose
    # end holds a conjugated branch and a ring atom with an exocyclic double bond
    ["C/C=C\\C1=C(/C=C/C)C(=C\\C)/[C@H](/C=C\\C)C(Cl)=C(/C=C/C)C1",
     "[C@H]1(C(=C(CC(=C(C/1=C\\C)/C=C/C)/C=C\\C)/C=C/C)Cl)/C=C\\C",
     "C1(/C=C\\C)=C(C(/[C@@H](C(=C(C1)/C=C/C)Cl)/C=C\\C)=C\\C)/C=C/C",
     "C/C=C\\[C@@H]1C(=C(CC(/C=C\\C)=C(/C=C/C)C/1=C\\C)/C=C/C)Cl"],
]


@pytest.mark.parametrize("texts", GROUPS, ids=[g[0] for g in GROUPS])
def test_spellings_give_one_text_that_reads_back_as_itself_and_the_molecule(texts):
    for algo in ALGOS:
        got = {t: answer(t, algo) for t in texts}
        canon = {c for c, _ in got.values()}
        assert len(canon) == 1, got
        (text,) = canon
        assert answer(text, algo)[0] == text, (texts[0], text)
        assert same_molecule(parse(texts[0]), parse(text)), (texts[0], text)


def test_the_reported_ring_reads_back_as_written():
    text = kestrane.Kestrane("C1(/C=C/C)=C/C(/C=C/C)=C/C(/C=C/C)=C/C(/C=C/C)=C/1").getSmiles(True)
    assert text == "C/C=C/C=1/C=C(/C=C(/C=C(/C1)\\C=C\\C)\\C=C\\C)\\C=C\\C"
    assert kestrane.Kestrane(text).getSmiles(True) == text


# ---- judged by RDKit: rings of 6 to 30 atoms in RDKit's random spellings ---------------------

@pytest.fixture(scope="module")
def rdkit_reader():
    """RDKit's Chem, and a reader that tells whether RDKit called a text's
    marks conflicting."""
    Chem = pytest.importorskip("rdkit.Chem")
    from rdkit import rdBase
    log = io.StringIO()
    handler = logging.StreamHandler(log)
    logger = logging.getLogger("rdkit")
    rdBase.LogToPythonLogger()
    logger.addHandler(handler)
    propagate, logger.propagate = logger.propagate, False

    def read(text):
        log.seek(0)
        log.truncate()
        mol = Chem.MolFromSmiles(text)
        return mol, "onflicting" not in log.getvalue()

    yield Chem, read
    logger.removeHandler(handler)
    logger.propagate = propagate


def ring_molecule(Chem, rng, size):
    """A ring of `size` carbons with double bonds in it (runs of conjugated
    ones and lone ones), and substituents: methyl, chlorine, propenyl,
    butadienyl, an exocyclic double bond, an oxime; every cis/trans bond
    given a configuration at random.  None when RDKit cannot write it."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # the module's new name differs by RDKit version
        from rdkit.Chem.EnumerateStereoisomers import EnumerateStereoisomers, StereoEnumerationOptions
    B = Chem.BondType
    m = Chem.RWMol()
    ring = [m.AddAtom(Chem.Atom(6)) for _ in range(size)]
    double, k = set(), 0
    while k < size:
        if rng.random() < 0.55:
            double.add(k)
            k += 2
        else:
            k += 1
    double.discard(size - 1 if 0 in double else -1)
    for j in range(size):
        m.AddBond(ring[j], ring[(j + 1) % size], B.DOUBLE if j in double else B.SINGLE)
    sp2 = {j for d in double for j in (d, (d + 1) % size)}

    def chain(at, bonds):
        for bond, element in bonds:
            nxt = m.AddAtom(Chem.Atom(element))
            m.AddBond(at, nxt, bond)
            at = nxt

    for j in range(size):
        if rng.random() < 0.5:
            continue
        kind = rng.choice(["methyl", "chloro", "propenyl", "butadienyl", "exo", "oxime"])
        if kind == "exo" and j in sp2:
            kind = "propenyl"
        chain(ring[j], {
            "methyl": [(B.SINGLE, 6)], "chloro": [(B.SINGLE, 17)],
            "propenyl": [(B.SINGLE, 6), (B.DOUBLE, 6), (B.SINGLE, 6)],
            "butadienyl": [(B.SINGLE, 6), (B.DOUBLE, 6), (B.SINGLE, 6), (B.DOUBLE, 6), (B.SINGLE, 6)],
            "exo": [(B.DOUBLE, 6), (B.SINGLE, rng.choice([6, 7, 8]))],
            "oxime": [(B.SINGLE, 6), (B.DOUBLE, 7), (B.SINGLE, 8)],
        }[kind])
    mol = m.GetMol()
    Chem.SanitizeMol(mol)
    options = StereoEnumerationOptions(onlyUnassigned=True, maxIsomers=1, unique=True,
                                       rand=rng.randrange(1 << 30))
    found = list(EnumerateStereoisomers(Chem.MolFromSmiles(Chem.MolToSmiles(mol)), options=options))
    return found[0] if found else None


def fully_given(Chem, mol):
    """Every double bond that can have a configuration has one."""
    return all(x.specified == Chem.StereoSpecified.Specified for x in Chem.FindPotentialStereo(mol)
               if x.type == Chem.StereoType.Bond_Double)


@pytest.mark.parametrize("seed", range(6))
def test_ring_texts_read_back_as_the_molecule(rdkit_reader, seed):
    """RDKit's random spellings (seeded) of rings of 6 to 30 atoms with
    marked double bonds in and out of the ring, ring-closure double bonds
    among them: one canonical text per molecule, which reads back as itself
    and which RDKit reads as the molecule (its InChI), without conflict."""
    Chem, read = rdkit_reader
    rng = random.Random(seed)
    checked = 0
    while checked < 8:
        mol = ring_molecule(Chem, rng, rng.randrange(6, 31))
        spelling_seed = rng.randrange(1 << 30)
        if mol is None:
            continue
        ref = Chem.MolToSmiles(mol)
        back, clean = read(ref)
        # RDKit leaves some configurations out of its own texts (a ring whose
        # marks it cannot write without a conflict): those molecules say nothing
        if not clean or not fully_given(Chem, back):
            continue
        inchi = Chem.MolToInchi(back)
        spellings = []
        for text in Chem.MolToRandomSmilesVect(mol, 6, randomSeed=spelling_seed):
            spelled, clean = read(text)
            # A spelling counts when RDKit reads it as the molecule by its InChI
            # too: some RDKit releases read a random spelling of their own whose
            # text matches and whose InChI does not (a mark at a ring closure),
            # where korvel and later releases read the spelling as written.
            if (clean and Chem.MolToSmiles(spelled) == ref and fully_given(Chem, spelled)
                    and Chem.MolToInchi(spelled) == inchi):
                spellings.append(text)
        if not spellings:
            continue
        checked += 1
        for algo in ALGOS:
            texts = {answer(t, algo)[0] for t in spellings}
            assert len(texts) == 1, (ref, texts)
            (text,) = texts
            assert answer(text, algo)[0] == text, (ref, text)
            written, clean = read(text)
            assert clean and Chem.MolToInchi(written) == inchi, (ref, text)
