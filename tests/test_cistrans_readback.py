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
from stereo_oracle import _TOKEN
from korvel import qxconstants as QC
from korvel.core import kestrane, smiparserspec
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


# ---- open double bonds beside set ones -------------------------------------------------------

# Texts that leave a double bond open beside double bonds they set: marked
# on one end only, or marked on both with two marks on one side of an end
# (which contradict each other: RDKit and Open Babel leave such a bond open).
OPEN_BESIDE_SET = [
    # the middle bond: the mark of the methyl's end must not move onto the
    # single bond that end shares with it
    "F/C=C/C=CC(/C)=C/F",
    # a ring of seventeen whose ring double bond next to the diene is open
    "C/C=C\\C=C/C1=CC(=C(\\CC[S@@H](CCS/C=C/C(O)=C/C(C)=C\\C1=C\\Cl)/C=C\\C)F)/F",
    # both ends of the central bond carry marks its neighbours need; the
    # two of one end contradict each other (two of RDKit's spellings)
    "C/C=C\\C(C)=C(/C=C/C)/C=C\\C",
    "C(/C)=C/C(C)=C(/C=C/C)/C=C\\C",
    # one mark on each end, each needed by a double bond beside it: the
    # other substituent of one end takes a mark on the same side
    "C/C=C/C(CC)=C(/C=C/C)/CC",
    "C/C=C/C1=C(/C=C/C)CCCCCC/1",
    "C\\C=C/C1=C(\\C=C\\C)\\CC(/C=N\\O)=C(C)\\C(F)=C\\[C@H]1/C=N/O",
    # ... where that substituent ends a set double bond of its own, or one
    # that cannot be set (a vinyl)
    "C(=C/C)\\C1=C/C=C(/C=C)CCC(C=C)\\C=C\\1C=C",
    "C=C\\C(=C\\C=C/C=C/C)/N=C(/C)CC",
    # ... or one left open by two marks on one side of its far end
    "C\\C=C/C1=C/[C@@H](/C=N\\O)C[C@@H](/C=C/C)\\C=C/C=C(\\C=C\\C)\\C(/F)=C(/C=C/C=C/C)\\C=C\\1",
    # ... or one whose far end holds one mark: the atom's other substituent
    # is marked on the side of that mark too, so both bonds stay open
    "C\\C=C/C=C(/C=C\\C)/C(=C/C=C/C)\\C",
    "C\\C=C/C=C(/C=C\\C)/C(=C/C=C/C=C/C)\\CC",
    "C\\C=C/C=C(/C=C\\CCCC1)/C(=C/C=C/C)\\C1",
    "C\\C=C/C=C(/C=C\\C)/C(=C/C=C/C)\\C(\\C)=C(/C)\\C=C\\C",
]


@pytest.mark.parametrize("fullH", [0, 1])
@pytest.mark.parametrize("text", OPEN_BESIDE_SET)
def test_a_canonical_text_sets_no_double_bond_the_input_left_open(rdkit_reader, text, fullH):
    Chem, read = rdkit_reader
    assert "?" in Chem.MolToInchi(read(text)[0])  # the input leaves one open
    _assert_written_as_read(rdkit_reader, text, fullH)


def _assert_written_as_read(rdkit_reader, text, fullH):
    """Under every isomer algorithm, the canonical text reads back as itself
    and RDKit reads it as the molecule the input is (by its InChI)."""
    Chem, read = rdkit_reader
    inchi = Chem.MolToInchi(read(text)[0])
    for algo in ALGOS:
        written = kestrane.Kestrane(text, isoalgo=algo, fullH=fullH).getSmiles(True, fullH=bool(fullH))
        again = kestrane.Kestrane(written, isoalgo=algo, fullH=fullH).getSmiles(True, fullH=bool(fullH))
        assert again == written, (text, written)
        # (an open bond beside them may be left open by marks that
        # contradict each other, which RDKit reads with a warning)
        assert Chem.MolToInchi(read(written)[0]) == inchi, (text, written)


# Rings whose marks, placed on the first reference bonds, make demands
# around the ring that contradict one another (an end between two ring
# double bonds holds two marks that must face apart): other substituents
# carry the marks instead, and the text still sets every double bond.
MARK_CYCLES = [
    "C\\C=C/C1=C\\C=C\\C(=C\\N)\\C=C(C)\\C=C/C=C1\\C=C/C",
    "C\\C=C/C1=C(F)\\C=C/[C@@H](Cl)C\\C=C/C=C(Cl)/C=C\\C=C\\[C@H](C)[C@H](/C=C\\C)\\C=C(/C=C/C=C/C)C(\\Cl)=C/1Cl",
]


@pytest.mark.parametrize("fullH", [0, 1])
@pytest.mark.parametrize("text", MARK_CYCLES)
def test_marks_whose_demands_meet_around_a_ring_read_back(rdkit_reader, text, fullH):
    _assert_written_as_read(rdkit_reader, text, fullH)


def chain_molecule(Chem, rng, full=None):
    """A chain of conjugated double bonds (runs broken by single bonds) with
    branches: methyl, fluorine, chlorine, vinyl, propenyl, butadienyl, some
    closing a large ring onto the chain; each double bond given a
    configuration at random, and about half of them then left open (the
    molecule with all of them set is appended to the list `full`).  None
    when RDKit cannot make it."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        from rdkit.Chem.EnumerateStereoisomers import EnumerateStereoisomers, StereoEnumerationOptions
    B = Chem.BondType
    m = Chem.RWMol()
    size = rng.randrange(4, 14)
    chain = [m.AddAtom(Chem.Atom(6)) for _ in range(size)]
    k = 0
    while k + 1 < size:
        double = rng.random() < 0.8
        m.AddBond(chain[k], chain[k + 1], B.DOUBLE if double else B.SINGLE)
        if double and k + 2 < size:
            m.AddBond(chain[k + 1], chain[k + 2], B.SINGLE)
        k += 2 if double else 1
    for at in chain:
        if m.GetAtomWithIdx(at).GetDegree() > 2 or rng.random() < 0.5:
            continue
        kind = rng.choice(["methyl", "fluoro", "chloro", "vinyl", "propenyl", "butadienyl", "ring"])
        last = at
        for bond, element in {
                "methyl": [(B.SINGLE, 6)], "fluoro": [(B.SINGLE, 9)], "chloro": [(B.SINGLE, 17)],
                "vinyl": [(B.SINGLE, 6), (B.DOUBLE, 6)], "propenyl": [(B.SINGLE, 6), (B.DOUBLE, 6), (B.SINGLE, 6)],
                "butadienyl": [(B.SINGLE, 6), (B.DOUBLE, 6), (B.SINGLE, 6), (B.DOUBLE, 6), (B.SINGLE, 6)],
                "ring": [(B.SINGLE, 6)]}[kind]:
            nxt = m.AddAtom(Chem.Atom(element))
            m.AddBond(last, nxt, bond)
            last = nxt
        later = [c for c in chain if c > at + 6 and m.GetAtomWithIdx(c).GetDegree() < 3]
        if kind == "ring" and later:
            m.AddBond(last, rng.choice(later), B.SINGLE)
    mol = m.GetMol()
    try:
        Chem.SanitizeMol(mol)
    except Exception:
        return None
    options = StereoEnumerationOptions(onlyUnassigned=True, maxIsomers=1, unique=True,
                                       rand=rng.randrange(1 << 30))
    found = list(EnumerateStereoisomers(Chem.MolFromSmiles(Chem.MolToSmiles(mol)), options=options))
    if not found:
        return None
    mol = Chem.Mol(found[0])
    if full is not None:
        full.append(Chem.Mol(mol))
    for bond in mol.GetBonds():
        if bond.GetStereo() != Chem.BondStereo.STEREONONE and rng.random() < 0.45:
            bond.SetStereo(Chem.BondStereo.STEREONONE)
    return mol


def rdkit_spellings(Chem, read, rng):
    """(InChI, spellings) of a chain molecule some of whose double bonds are
    open, spelled by RDKit, or None: RDKit's random spellings, but those it
    reads as another stereoisomer."""
    mol = chain_molecule(Chem, rng)
    spelling_seed = rng.randrange(1 << 30)
    if mol is None:
        return None
    inchi = Chem.MolToInchi(read(Chem.MolToSmiles(mol))[0])
    if "/b" not in inchi:
        return None
    return inchi, [t for t in Chem.MolToRandomSmilesVect(mol, 6, randomSeed=spelling_seed)
                   if Chem.MolToInchi(read(t)[0]) == inchi]


def second_mark_spellings(Chem, read, rng):
    """(InChI, spellings) of a chain molecule whose double bonds are all set
    but one, whose ends each stand beside a set one, or two such joined by a
    single bond, or None: RDKit's random spellings with a second mark on
    one end of each (`second_mark`).
    Each end then carries a mark its neighbour needs, and a text of the
    molecule must hold a mark of its own to leave the bond open."""
    full = []
    if chain_molecule(Chem, rng, full) is None:
        return None
    mol = full[0]
    spelling_seed = rng.randrange(1 << 30)

    def beside_set_one(end, bond):
        return any(d.GetIdx() != bond.GetIdx() and d.GetStereo() != Chem.BondStereo.STEREONONE
                   for n in end.GetNeighbors() if n.GetIdx() != bond.GetOtherAtomIdx(end.GetIdx())
                   for d in n.GetBonds())

    between = [b for b in mol.GetBonds() if b.GetStereo() != Chem.BondStereo.STEREONONE and not b.IsInRing()
               and all(a.GetDegree() == 3 and beside_set_one(a, b) for a in (b.GetBeginAtom(), b.GetEndAtom()))]
    if not between:
        return None
    bond = rng.choice(between)
    bonds = [bond]
    # half of the time a second such bond joined to it by a single bond:
    # the mark that keeps the first open then passes along to the second
    joined = [b for b in mol.GetBonds() if b.GetStereo() != Chem.BondStereo.STEREONONE and not b.IsInRing()
              and b.GetIdx() != bond.GetIdx() and any(
        mol.GetBondBetweenAtoms(x, y) is not None for x in (bond.GetBeginAtomIdx(), bond.GetEndAtomIdx())
        for y in (b.GetBeginAtomIdx(), b.GetEndAtomIdx()))]
    if joined and rng.random() < 0.5:
        bonds.append(rng.choice(joined))
    opened = Chem.Mol(mol)
    for b in bonds:
        opened.GetBondWithIdx(b.GetIdx()).SetStereo(Chem.BondStereo.STEREONONE)
    inchi = Chem.MolToInchi(opened)
    spellings = []
    for t in Chem.MolToRandomSmilesVect(mol, 8, randomSeed=spelling_seed):
        match = Chem.MolFromSmiles(t).GetSubstructMatch(mol)
        text = t
        for b in bonds:
            if text is not None:
                text = second_mark(Chem, text, (match[b.GetBeginAtomIdx()], match[b.GetEndAtomIdx()]))
        # (a symmetry may have put the mark on the image of the bond)
        if text is not None and Chem.MolToInchi(read(text)[0]) == inchi:
            spellings.append(text)
    return inchi, spellings


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("spelled", [rdkit_spellings, second_mark_spellings], ids=["rdkit", "second_mark"])
def test_chains_with_open_bonds_beside_set_ones_read_back_as_the_molecule(rdkit_reader, spelled, seed):
    """Spellings (seeded) of conjugated chains some of whose double bonds
    are open: one canonical text and one set of isomer values per
    molecule; the text reads back as itself and RDKit reads it as the
    molecule (its InChI), open bonds open.  RDKit's spellings leave open
    only bonds whose ends need no mark; a second mark on one end leaves
    open one whose ends both carry marks their neighbours need, which the
    text written must keep open with a mark of its own."""
    Chem, read = rdkit_reader
    rng = random.Random(seed)
    checked = opened = spared = 0
    while checked < 12:
        drawn = spelled(Chem, read, rng)
        if drawn is None or len(drawn[1]) < 2:
            continue
        inchi, spellings = drawn
        checked += 1
        opened += "?" in inchi.split("/b")[-1]
        for algo in ALGOS:
            for fullH in (0, 1):
                got = {}
                for t in spellings:
                    built = kestrane.Kestrane(t, isoalgo=algo, fullH=fullH)
                    values = sorted((atomInvariant(a), a.iso) for a in built)
                    got.setdefault((built.getSmiles(True, fullH=bool(fullH)), repr(values)), []).append(t)
                assert len(got) == 1, (inchi, algo, fullH, list(got.values()))
                ((text, _),) = got
                again = kestrane.Kestrane(text, isoalgo=algo, fullH=fullH).getSmiles(True, fullH=bool(fullH))
                assert again == text, (spellings[0], text)
                assert Chem.MolToInchi(read(text)[0]) == inchi, (spellings[0], text)
        # the text written holds two marks on one side of an end
        spared += any(smiparserspec._conflicting(end, b) for t in kestrane.Kestrane(spellings[0])
                      for b in t.cbonds if b.bondType == 2 for end in b.atoms())
    if spelled is rdkit_spellings:
        assert opened >= 6  # the molecules drawn leave bonds open
    else:
        assert spared >= 1  # the molecules drawn need the mark that keeps a bond open




def written_bonds(text):
    """The bonds of `text`, atoms numbered in the order written (as RDKit
    numbers them): {(atom written first, the other): (place of the bond's
    character in the text, or where one would go; the character or "";
    True for a ring closure)}."""
    bonds = {}
    atoms, previous, stack, rings, pending = 0, None, [], {}, None
    for m in _TOKEN.finditer(text):
        tok = m.group()
        if tok == "(":
            stack.append(previous)
        elif tok == ")":
            previous = stack.pop()
        elif tok == ".":
            previous = None
        elif tok in "-=#:/\\$":
            pending = (m.start(), tok)
        elif tok[0] == "%" or tok.isdigit():
            number = int(tok.lstrip("%"))
            if number in rings:
                bonds[(rings.pop(number), previous)] = (None, "", True)
            else:
                rings[number] = previous
            pending = None
        else:
            if previous is not None:
                bonds[(previous, atoms)] = pending + (False,) if pending else (m.start(), "", False)
            pending = None
            previous = atoms
            atoms += 1
    return bonds


def second_mark(Chem, text, ends):
    """`text` with a second mark put on one end of the double bond between
    the atoms `ends` (numbered as written), on the other substituent and on
    the side of the mark there: the two contradict each other and the text
    leaves the bond open.  None when no end has one mark and a substituent
    bond outside a ring closure to take the other."""
    bonds = written_bonds(text)
    mol = Chem.MolFromSmiles(text)
    for end, partner in (ends, ends[::-1]):
        subs = [n.GetIdx() for n in mol.GetAtomWithIdx(end).GetNeighbors() if n.GetIdx() != partner]
        if len(subs) != 2:
            continue
        written = [(key, bonds[key]) for key in ((end, n) if (end, n) in bonds else (n, end) for n in subs)]
        marks = [w for w in written if w[1][1] in ("/", "\\")]
        free = [w for w in written if w[1][1] in ("", "-") and not w[1][2]]
        if len(marks) != 1 or len(free) != 1:
            continue
        (mkey, (_, char, _)), (fkey, (at, old, _)) = marks[0], free[0]
        # after the end both, the same character puts them on one side;
        # one before it and one after, the other character does
        if (mkey[0] == end) != (fkey[0] == end):
            char = "/" if char == "\\" else "\\"
        return text[:at] + char + text[at + len(old):]
    return None
