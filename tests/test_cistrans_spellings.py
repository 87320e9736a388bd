"""A double bond's cis/trans stereo belongs to the bond, not to the marks
that spell it: every spelling of one molecule gives the same canonical text
and the same isomer values on the same atoms, and the text read back holds
the configuration it was written from."""
import re
import warnings
from collections import defaultdict
from pathlib import Path

import pytest

from smiles_support import parse, same_molecule
from spelling_support import inputs_but_the_centre, network_forms
from korvel import qxconstants as QC
from korvel.core import kestrane, smiparserspec, smitokens
from korvel.core.smitokens import atomInvariant

DATA = Path(__file__).resolve().parent / "data"

# Spellings of one molecule each (random atom orders as other toolkits
# write them, and hand-made ones).
GROUPS = [
    # trans-crotonic acid: the values go to the methyl and carboxyl carbons
    ["C/C=C/C(=O)O", "C(=C\\C(=O)O)/C", "C(/C)=C\\C(=O)O", "OC(=O)/C=C/C", "O=C(O)/C=C/C"],
    # cis
    ["C/C=C\\C(=O)O", "C(=C/C(=O)O)/C", "OC(=O)/C=C\\C"],
    # marks on hydrogen atoms written out
    ["C/C=C/C", "[H]/C(C)=C(/[H])C", "C(/[H])(C)=C(/C)[H]"],
    ["C/C=C\\C", "C/C([H])=C(/[H])C", "[H]/C(C)=C/C", "[H]/C(C)=C(\\[H])C"],
    # both substituents of one end marked, alike or apart
    ["F/C(Cl)=C/F", "FC(/Cl)=C/F", "F/C(/Cl)=C/F", "Cl/C(F)=C\\F", "F\\C=C(\\F)Cl"],
    # an end whose two branches are alike with their own configurations
    # too (two E-propenyls, two Z-propenyls, two (S)-CHFCl): no configuration
    ["C/C=C/C(=C/C)/C=C/C", "C/C=C/C(=C\\C)/C=C/C", "C/C=C/C(=CC)/C=C/C", "C(/C(/C=C/C)=CC)=C\\C"],
    ["C/C=C\\C(=C/C)/C=C\\C", "C/C=C\\C(=CC)/C=C\\C"],
    ["C/C=C(/[C@H](F)Cl)[C@H](F)Cl", "CC=C([C@H](F)Cl)[C@H](F)Cl", "C/C=C(\\[C@H](F)Cl)[C@@H](Cl)F"],
    # conjugated ends sharing a mark
    ["C/C=C1\\CCC\\C1=C/C", "C1(/C(=C/C)CCC1)=C\\C"],
    ["C/C=C/C=C/C(=O)O", "C(=C\\C(O)=O)/C=C/C", "O=C(/C=C/C=C/C)O", "OC(=O)/C=C/C=C/C"],
    # the two substituents of an end differ only by chirality further on
    ["O/N=C1/C[C@H]2CCC[C@@H](C1)N2", "C1(/C[C@H]2CCC[C@@H](C1)N2)=N\\O",
     "C1CC[C@@H]2N[C@H]1C/C(C2)=N/O", "[C@@H]12N[C@@H](CCC1)C/C(C2)=N\\O"],
    # one end alike all the way out: no configuration, the other mark goes
    ["C/C(C)=C/C", "CC(C)=CC", "C(C)(C)=C/C", "C/C=C(C)C"],
    # a hydrogen written out beside one the carbon carries: no configuration
    ["C=CC", "[H]/C=C/C", "C(/[H])=C/C", "[H]/[CH]=C/C", "C/C=C"],
    ["C=C/C=C/C", "C(/[H])=C/C=C/C", "[H]/C=C/C=C/C", "C/C=C/C=C/[H]"],
    # marks linked through a double bond of a small ring
    ["O/N=C1C=C/C(=N\\O)c2ncccc2/1", "C1(/c2c(/C(=N\\O)C=C1)cccn2)=N\\O",
     "N(=C1\\c2ncccc2/C(C=C1)=N\\O)/O", "c12/C(C=C/C(=N/O)c2cccn1)=N/O",
     "n1c2c(/C(=N\\O)C=C/C2=N\\O)ccc1"],
    ["CC1=CC(=O)C(=C/c2ccccc2)/C1=C\\c1ccccc1", "C1(/C(=C\\c2ccccc2)C(C)=CC1=O)=C/c1ccccc1",
     "c1c(cccc1)/C=C1/C(=CC(=O)/C1=C/c1ccccc1)C", "c1ccc(/C=C2\\C(C(=O)C=C2C)=C/c2ccccc2)cc1"],
    # a mark between aromatic atoms, on a chain or a ring-closure bond
    ["CCN1C(=O)/C(=C/c2ccc(O)cc2)SC1=S", "C(=C1/SC(=S)N(CC)C1=O)/c1ccc(cc1)O",
     "S1/C(=C\\c2ccc(cc2)O)C(=O)N(CC)C1=S", "c1cc(ccc1/C=C1\\SC(=S)N(CC)C1=O)O"],
    ["C/C(=N\\N=c1\\sc(C)c(-c2ccccc2)n1Cc1ccco1)c1ccccc1",
     "C(n1c(-c2ccccc2)c(s/c1=N/N=C(\\C)c1ccccc1)C)c1ccco1",
     "c1(c(C)s/c(=N/N=C(/c2ccccc2)C)n1Cc1occc1)-c1ccccc1",
     "c1(ccccc1)-c1n(Cc2occc2)/c(=N\\N=C(/C)c2ccccc2)sc1C"],
]


def answer(text, algo):
    """Canonical text and isomer values keyed by the atoms' ranks."""
    mol = kestrane.Kestrane(text, isoalgo=algo)
    values = sorted((atomInvariant(t), t.iso) for t in mol)
    return mol.getSmiles(True), values


def check_group(texts):
    for algo in (QC.ISOALGO_0, QC.ISOALGO_PAIR):
        got = {t: answer(t, algo) for t in texts}
        canon = {c for c, _ in got.values()}
        assert len(canon) == 1, got
        assert len({repr(v) for _, v in got.values()}) == 1, got
    # the text read back names the molecule it came from
    (text,) = canon
    assert same_molecule(parse(texts[0]), parse(text)), (texts[0], text)


@pytest.mark.parametrize("texts", GROUPS, ids=[g[0] for g in GROUPS])
def test_spellings_give_one_text_and_one_set_of_isomer_values(texts):
    check_group(texts)


@pytest.mark.parametrize("text,iso", [
    # texts that run along the chain keep their values
    ("C/C=C/C", [1, 0, 0, 1]),
    ("C/C=C\\C", [2, 0, 0, 2]),
    ("C/C=C/C(=O)O", [1, 0, 0, 1, 0, 0]),
    ("C/C=C/C=C/C", [1, 0, 1, 1, 0, 1]),
    # the values go to the same atoms whatever atom the text starts from
    ("C(=C\\C(=O)O)/C", [0, 0, 1, 0, 0, 1]),
    ("C(/C)=C\\C(=O)O", [0, 1, 0, 1, 0, 0]),
])
def test_isomer_values_sit_on_the_substituents(text, iso):
    assert [t.iso for t in kestrane.Kestrane(text, isoalgo=QC.ISOALGO_0)] == iso


@pytest.mark.parametrize("text", [
    "CCN1C(=O)/C(=C/c2ccc(O)cc2)SC1=S", "S1/C(=C\\c2ccc(cc2)O)C(=O)N(CC)C1=S",
    "c1(c(C)s/c(=N/N=C(/c2ccccc2)C)n1Cc1occc1)-c1ccccc1", "C/N=c1/sc2ccccc2n1C",
    "C/N=c1\\sc2ccccc2n/1C", "c1ccccc1/c1ccccc1",
])
def test_a_mark_between_aromatic_atoms_leaves_the_bond_as_unmarked(text):
    plain = re.sub(r"[/\\]", "", text)
    assert kestrane.Kestrane(text).getSmiles() == kestrane.Kestrane(plain).getSmiles()


@pytest.mark.parametrize("fullH", [0, 1])
@pytest.mark.parametrize("grammar", [False, True])
def test_a_written_hydrogen_beside_a_counted_one_carries_no_configuration(fullH, grammar, monkeypatch):
    kestrane.Kestrane("C")  # the direct reader is set up
    if grammar:
        monkeypatch.setitem(smiparserspec._DIRECT, "read", None)
    for text in ["[H]/C=C/C", "C(/[H])=C/C", "[H]/[CH]=C/C"]:
        mol = kestrane.Kestrane(text, fullH=fullH)
        assert [t.iso for t in mol] == [0] * len(mol), text
        assert "/" not in mol.getSmiles(True, fullH=bool(fullH)), text
    # a deuterium is not a hydrogen: with the hydrogens kept it has a side
    assert "/" in kestrane.Kestrane("[2H]/C=C/C", fullH=1).getSmiles(True, fullH=True)


@pytest.mark.parametrize("text", [
    "[H]/N=C(/C)CC", "CC/C(C)=N/[H]",  # an imine's side given by its hydrogen
    "[2H]/C=C/C", "C(/[2H])=C/C",  # by a deuterium, which folds as a hydrogen
    "c1ccccc1S(N/C(N)=N/[H])(=O)=O",
])
def test_a_side_given_by_a_folded_hydrogen_goes_with_it(text):
    folded = kestrane.Kestrane(text)
    assert [t.iso for t in folded] == [0] * len(folded)
    written = folded.getSmiles(True)
    assert "/" not in written and "\\" not in written
    assert kestrane.Kestrane(written).getSmiles(True) == written
    # kept as atoms, the hydrogens keep the side
    if "(N)" not in text:
        assert "/" in kestrane.Kestrane(text, fullH=1).getSmiles(True, fullH=True)


def stereo_groups():
    groups = defaultdict(list)
    for line in (DATA / "spellings.tsv").read_text().splitlines():
        name, text = line.split("\t")
        groups[name].append(text)
    # cis/trans only: the other stereo marks have their own tests
    return [texts for texts in groups.values()
            if any("/" in t or "\\" in t for t in texts) and not any("@" in t for t in texts)]


STEREO_GROUPS = stereo_groups()


def test_the_spellings_file_holds_cis_trans_groups():
    assert len(STEREO_GROUPS) > 50


@pytest.mark.parametrize("first", range(0, len(STEREO_GROUPS), 20))
def test_cis_trans_groups_of_the_spellings_file(first):
    for texts in STEREO_GROUPS[first:first + 20]:
        check_group(texts)


# ---- double bonds in rings of eight atoms or more ------------------------------------------

# Spellings of one ring molecule each: the ring is written from other atoms,
# the other way round, with the ring closure on another bond (RDKit's random
# atom orders, and hand-made ones).  No chain end starts the walk that gives
# the isomer values, and the atoms of the ring rank alike.
RING_GROUPS = [
    # cyclooctatetraene: every atom alike, the walk starts anywhere
    ["C1/C=C\\C=C/C=C\\C=1", "C1=C\\C=C/C=C\\C=C/1", "C1=C/C=C\\C=C/C=C\\1", "C1\\C=C/C=C\\C=C/C=1",
     "C=1/C=C\\C=C/C=C\\C1"],
    # two cis bonds in a ring of eight: the marked atoms close a ring
    ["C1/C=C\\CC/C=C\\C1", "C1=C/CC/C=C\\CC\\1", "C1=C\\CC\\C=C/CC/1", "C1/CC/C=C\\CC\\C=1",
     "C1\\CC\\C=C/CC/C=1"],
    # two trans bonds of a ring of twelve, apart
    ["C1=C/CC[C@@H]2O[C@@H]2CC/C=C/C/1", "C1/C=C/CC[C@@H]2[C@H](CC/C=C/1)O2",
     "C1[C@H]2O[C@H]2CC/C=C/C/C=C/C1", "C1=C/CC[C@H]2[C@@H](CC/C=C/C/1)O2",
     "[C@@H]12[C@@H](O1)CC/C=C/C/C=C/CC2", "C1[C@@H]2[C@H](CC/C=C/C/C=C/C1)O2"],
    # three conjugated bonds in a ring of ten
    ["C1/C=C\\C=C/C=C\\CCC1", "C1CC\\C=C/C=C\\C=C/C1", "C1=C/C=C\\C=C/CCCC\\1",
     "C1=C/CCCC\\C=C/C=C\\1", "C1CCC\\C=C/C=C\\C=C/1", "C1C\\C=C/C=C\\C=C/CC1"],
    # a macrocycle with two trans bonds far apart
    ["C1CC/C=C/CCCCCC/C=C/CCC1", "C1CCCCC/C=C/CCCCCC/C=C/1", "C1CCCC/C=C/CCCCCC/C=C/C1",
     "C1C/C=C/CCCCCC/C=C/CCCC1", "C1=C/CCCCCC/C=C/CCCCCC/1", "C1/C=C/CCCCCC/C=C/CCCCC1"],
    # three trans bonds of a ring of twelve
    ["C1/C=C/CC/C=C/CC/C=C/CC1", "C1C/C=C/CCC/C=C/CC/C=C/1", "C1=C/CC/C=C/CCC/C=C/CC/1",
     "C1CC/C=C/CC/C=C/CC/C=C/1", "C1/C=C/CCC/C=C/CC/C=C/C1"],
    # two dienes, cis and trans, in a ring of sixteen
    ["C1/C=C/C=C\\CCCC/C=C\\C=C/CCC1", "C1=C\\C=C/CCCC/C=C/C=C\\CCCC/1",
     "C1C/C=C\\C=C/CCCC/C=C\\C=C\\CC1", "C1=C/CCCC/C=C\\C=C/CCCC\\C=C/1",
     "C1CCC/C=C\\C=C/CCCC/C=C/C=C\\1"],
    # a macrocyclic dilactone with two trans bonds
    ["O=C1CC/C=C/CCOC(=O)CC/C=C/CCO1", "O1CC/C=C/CCC(=O)OCC/C=C/CCC1=O",
     "C1C(=O)OCC/C=C/CCC(=O)OCC/C=C/C1", "C1/C=C/CCOC(=O)CC/C=C/CCOC(=O)C1"],
]


def bare_ring(text):
    m = kestrane.Kestrane(text)
    m.computedistances()
    m.tallyDistanceIndexes()
    return not any(t.distanceIndex for t in m)


@pytest.mark.parametrize("texts", RING_GROUPS, ids=[g[0] for g in RING_GROUPS])
def test_ring_spellings_give_one_text_one_set_of_isomer_values_and_one_network(texts):
    # the values are compared atom by atom, atoms named by their ranks (the
    # canonical text names alike atoms only up to a symmetry of the ring)
    check_group(texts)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # networkx's note on hashes of directed graphs
        forms = [network_forms(t, fullH=0) for t in texts]
    # a bare ring is centred on the first atom written, whatever it is;
    # any other molecule gets one network whatever the spelling
    if bare_ring(texts[0]):
        assert len({inputs_but_the_centre(inputs) for inputs, _ in forms}) == 1, texts
    else:
        assert len(set(forms)) == 1, texts
    assert any(v for _, v in answer(texts[0], QC.ISOALGO_0)[1]), texts[0]


def test_cyclooctatetraene_spellings_of_the_report_agree():
    first, second = "C1/C=C\\C=C/C=C\\C=1", "C1=C\\C=C/C=C\\C=C/1"
    for algo in (QC.ISOALGO_0, QC.ISOALGO_PAIR):
        assert answer(first, algo) == answer(second, algo)



@pytest.mark.parametrize("text,pair,group", [
    # all cis: each double bond reads cis, as "C/C=C\\C" does (marks apart, value 2)
    ("C1/C=C\\C=C/C=C\\C=1", [1, 2] * 4, [2] * 4),
    ("C1=C\\C=C/C=C\\C=C/1", [1, 2] * 4, [2] * 4),
    # all trans: each reads trans, as "C/C=C/C" does (marks alike, value 1)
    ("C1/C=C/C=C/C=C/C=1", [1] * 8, [1] * 4),
    ("C1=C/C=C/C=C/C=C/1", [1] * 8, [1] * 4),
])
def test_a_ring_of_conjugated_bonds_reads_as_an_open_chain(text, pair, group):
    """Around a ring the values read each double bond's configuration as
    along an open chain: the walk that gives them starts on a double bond."""
    assert sorted(t.iso for t in kestrane.Kestrane(text)) == sorted(pair)
    assert sorted(t.iso for t in kestrane.Kestrane(text, isoalgo=QC.ISOALGO_0) if t.iso) == group


# ---- alike branches of a cis/trans chain ---------------------------------------------------

# Double bonds with two alike marked branches on one end (cross-conjugated,
# both ends of a tetrasubstituted double bond) and, as checks, molecules
# whose marked ends are alike across the molecule: the spelling chooses which
# of the alike branches the text meets first.  Hand-made spellings, then
# RDKit's random ones.
ALIKE_BRANCHES = [
    ["C/C=C/C(C)=C(/C=C/C)/C=C/C", "C(/C)=C\\C(=C(/C=C/C)/C=C/C)C"],
    ["C/C=C\\C(C)=C(/C=C\\C)/C=C\\C", "C(/C)=C/C(=C(/C=C\\C)/C=C\\C)C"],
    ["C(/C=C/C)(/C=C/C)=C(/C=C/C)/C=C/C", "C(/C(/C=C/C)=C(/C=C/C)/C=C/C)=C\\C"],
    ["C/C=C/C(Cl)=C(/C=C/C)/C=C/C"],
    ["N/C=C/C(C)=C(/C=C/N)/C=C/N"],
    ["OC(=O)/C=C/C(C)=C(/C=C/C(O)=O)/C=C/C(O)=O"],
    ["C/C=C/C(=C(/C=C/C)/C=C/C)c1ccccc1"],
    ["OC(=O)/C=C\\C(O)=O"],
    ["CC/C(=C(/CC)c1ccc(O)cc1)c1ccc(O)cc1"],
]


def assert_one_molecule(texts, reader, monkeypatch):
    """The spellings give one canonical text and one set of isomer values on
    both isomer algorithms, hydrogens folded and kept, and (through the
    direct reader) one network."""
    kestrane.Kestrane("C")  # the direct reader is set up
    if reader == "grammar":
        monkeypatch.setitem(smiparserspec._DIRECT, "read", None)
    for algo in (QC.ISOALGO_0, QC.ISOALGO_PAIR):
        for fullH in (0, 1):
            got = {}
            for t in texts:
                mol = kestrane.Kestrane(t, isoalgo=algo, fullH=fullH)
                values = sorted((atomInvariant(a), a.iso) for a in mol)
                got.setdefault((mol.getSmiles(True, fullH=bool(fullH)), repr(values)), []).append(t)
            assert len(got) == 1, (algo, fullH, [v[:2] for v in got.values()])
    if reader == "direct":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # networkx's note on hashes of directed graphs
            for fullH in (0, 1):
                forms = {}
                for t in texts:
                    forms.setdefault(network_forms(t, fullH=fullH), []).append(t)
                assert len(forms) == 1, (fullH, [v[:2] for v in forms.values()])


@pytest.mark.parametrize("reader", ["direct", "grammar"])
@pytest.mark.parametrize("texts", ALIKE_BRANCHES, ids=[g[0] for g in ALIKE_BRANCHES])
def test_alike_branches_give_one_set_of_isomer_values_and_one_network(texts, reader, monkeypatch):
    chem = pytest.importorskip("rdkit.Chem")
    texts = list(texts) + sorted(set(chem.MolToRandomSmilesVect(chem.MolFromSmiles(texts[0]), 12, randomSeed=29)))
    assert_one_molecule(texts, reader, monkeypatch)


# ---- marks that contradict each other ------------------------------------------------------

@pytest.mark.parametrize("fullH", [0, 1])
@pytest.mark.parametrize("reader", ["direct", "grammar"])
def test_contradicting_marks_leave_the_double_bond_open(reader, fullH, monkeypatch):
    """Both substituents of one end marked on one side of it: the double
    bond takes no configuration, as if unmarked."""
    kestrane.Kestrane("C")  # the direct reader is set up
    if reader == "grammar":
        monkeypatch.setitem(smiparserspec._DIRECT, "read", None)
    texts = ["F/C(\\Cl)=C/F", "F\\C(/Cl)=C\\F", "Cl/C(\\F)=C/F", "C(/F)(/Cl)=C/F", "FC(Cl)=CF"]
    for algo in (QC.ISOALGO_0, QC.ISOALGO_PAIR):
        got = set()
        for t in texts:
            mol = kestrane.Kestrane(t, isoalgo=algo, fullH=fullH)
            assert [a.iso for a in mol] == [0] * len(mol), t
            got.add(mol.getSmiles(True, fullH=bool(fullH)))
        assert len(got) == 1 and "/" not in got.pop()


# Molecules with an open double bond beside set ones, in spellings that
# mark it on one end only or that contradict themselves at one end (the
# only way a text can leave the central bond of the second open, every
# mark beside it being needed by another double bond).
OPEN_GROUPS = [
    ["F/C=C/C=CC(/C)=C/F", "C(\\F)=C/C=CC(=C/F)/C"],
    ["C/C=C\\C(C)=C(/C=C/C)/C=C\\C", "C(/C)=C/C(C)=C(/C=C/C)/C=C\\C"],
    # two open bonds joined by a single bond, each left open by marks that
    # contradict each other at its end on that bond
    ["C\\C=C/C=C(/C=C\\C)/C(=C/C=C/C)\\C", "C(/C)=C/C=C(/C=C\\C)/C(=C/C=C/C)\\C",
     "C(=C(/C(\\C)=C/C=C/C)/C=C\\C)\\C=C/C", "C(/C)=C\\C=C(\\C)\\C(/C=C\\C)=C\\C=C/C"],
    # an end with two alike branches leaves the central bond open, marked
    # (with its marks on the central atoms) or not (with the branches'
    # marks on their methyls): both spellings are read alike
    ["C/C=C(/C(=C(/C(=C/C)C)\\C(=C/C)C)/C(=C/C)C)C", "C/C=C(C(=C(C(=C/C)/C)C(=C/C)/C)C(=C/C)/C)/C"],
]


@pytest.mark.parametrize("reader", ["direct", "grammar"])
@pytest.mark.parametrize("texts", OPEN_GROUPS, ids=[g[0] for g in OPEN_GROUPS])
def test_an_open_bond_beside_set_ones_gives_one_text_and_one_network(texts, reader, monkeypatch):
    chem = pytest.importorskip("rdkit.Chem")
    from rdkit import RDLogger
    RDLogger.DisableLog("rdApp.*")  # RDKit warns of the contradicting marks
    inchi = chem.MolToInchi(chem.MolFromSmiles(texts[0]))
    # RDKit's random spellings, but those it reads as another stereoisomer
    texts = list(texts) + [t for t in sorted(set(chem.MolToRandomSmilesVect(chem.MolFromSmiles(texts[0]), 12,
                                                                            randomSeed=29)))
                           if chem.MolToInchi(chem.MolFromSmiles(t)) == inchi]
    assert_one_molecule(texts, reader, monkeypatch)


# Spellings that write some hydrogens as atoms, folded: the marks are
# placed again by ranks that count those hydrogens as the atom's own, so
# the text, the isomer values and the network are those of the spelling
# without them.
WRITTEN_HYDROGENS = [
    ["CC1=C\\CC(=C(C=C)C=C)C\\[13C](CC)=C/C(C)=C/1",
     "[H]C([H])([H])C1=C\\CC(=C(C=C)C=C)C\\[13C](C([H])([H])C)=C/C(C)=C/1"],
    ["C1/C=C\\C(F)/C=C\\CC1", "C1([H])/C=C\\C(F)/C=C\\CC1", "C1(/C=C\\C([H])([H])CC/C=C\\1)F"],
]


@pytest.mark.parametrize("reader", ["direct", "grammar"])
@pytest.mark.parametrize("texts", WRITTEN_HYDROGENS, ids=[g[0] for g in WRITTEN_HYDROGENS])
def test_folded_hydrogens_give_the_text_and_network_of_the_spelling_without(texts, reader, monkeypatch):
    kestrane.Kestrane("C")  # the direct reader is set up
    if reader == "grammar":
        monkeypatch.setitem(smiparserspec._DIRECT, "read", None)
    for algo in (QC.ISOALGO_0, QC.ISOALGO_PAIR):
        got = {t: answer(t, algo) for t in texts}
        assert len({repr(v) for v in got.values()}) == 1, got
    if reader == "direct":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # networkx's note on hashes of directed graphs
            assert len({network_forms(t, fullH=0) for t in texts}) == 1, texts


# One molecule each, whose spellings gave two networks at fullH 1 (model
# sets build with every hydrogen an atom) or two canonical texts: alike
# chain ends taken in another order than the central atom's, an open
# central bond between two set ones, and a written hydrogen or its isotope
# on an end of the double bond.
ONE_MODEL = [
    ["C/C=C/CC/C=C/C", "C(=C\\CC/C=C/C)/C"],
    ["C/C=C\\CC/C=C\\C", "C(=C/CC/C=C\\C)/C"],
    ["C/C=C/CC/C=C\\C", "C(=C\\CC/C=C\\C)/C"],
    ["C\\C=C/C(=C(/C)/C=C/C)C", "C/C=C/C(=C(/C=C\\C)/C)C"],
    ["C1C\\C(=C(CCCC1)\\C=C\\C)/C=C\\C", "C(=C/C1=C(/CCCCCC1)/C=C\\C)\\C"],
    ["[2H]/C=C/C", "[2H]/C([H])=C/C", "C(\\[2H])=C/C"],
    ["[2H]/C=C\\C", "[2H]/C([H])=C\\C"],
    ["C/C=C/[2H]", "C/C=C([H])/[2H]"],
    ["[3H]/C=C/C", "[3H]/C([H])=C/C"],
    ["[2H]/C=C/[2H]", "[2H]/C([H])=C([H])/[2H]"],
    ["OC(=O)/C=C/[2H]", "OC(=O)/C([H])=C([H])/[2H]"],
    # four alike branches, the central bond open: a spelling with its
    # hydrogens written gave at fullH 1 a text that did not read back
    ["C/C=C/C(/C=C/C)=C(/C=C/C)/C=C/C",
     "[H]/C(=C(/[H])C(/C(=C(/C([H])([H])[H])[H])[H])=C(/C([H])=C(\\[H])C([H])([H])[H])"
     "/C(=C(/C([H])([H])[H])[H])[H])C([H])([H])[H]"],
    # a ring of eight of two cis/trans bonds and two of indoles: the marks
    # around it cannot give all four their side, and which one they leave
    # followed the spelling (two texts, two sets of values)
    ["C1=CC=C2C(=C1)NC1=C2/C=C\\C2=C(/C=C/1)C1=CC=CC=C1N2",
     "C12C(=C([H])C=CC=2[H])N([H])C2=C1/C=C/C1N([H])C3=CC=CC=C3C=1/C=C2/[H]",
     "N1C2/C=C\\C3=C(/C=C/C=2C2=CC=CC=C12)NC1C3=CC=CC=1",
     "C1/C2=C(/C=C/C3C4C(NC=3\\C=1)=CC=CC=4)NC1C2=CC=CC=1"],
]


@pytest.mark.parametrize("paths", ["compiled", "python"])
@pytest.mark.parametrize("reader", ["direct", "grammar"])
@pytest.mark.parametrize("texts", ONE_MODEL, ids=[g[0] for g in ONE_MODEL])
def test_one_molecule_gives_one_text_and_one_network_at_both_hydrogen_settings(texts, reader, paths, monkeypatch):
    chem = pytest.importorskip("rdkit.Chem")
    from rdkit import RDLogger
    RDLogger.DisableLog("rdApp.*")  # RDKit warns of the contradicting marks
    if paths == "python":
        # the ranking, the stereo search, the writer and the invariants in Python
        assert smitokens._compiled() is not None and smitokens._fastinvariants() is not None
        monkeypatch.setattr(smitokens, "_COMPILED", [None])
        monkeypatch.setattr(smitokens, "_FAST", [None])
    assert_one_molecule(texts, reader, monkeypatch)
    inchi = chem.MolToInchi(chem.MolFromSmiles(texts[0]))
    for algo in (QC.ISOALGO_0, QC.ISOALGO_PAIR):
        for fullH in (0, 1):
            written = kestrane.Kestrane(texts[0], isoalgo=algo, fullH=fullH).getSmiles(True, fullH=bool(fullH))
            again = kestrane.Kestrane(written, isoalgo=algo, fullH=fullH).getSmiles(True, fullH=bool(fullH))
            assert again == written, (algo, fullH, written)
            if fullH:  # (folded, a deuterium's side goes with it)
                assert chem.MolToInchi(chem.MolFromSmiles(written)) == inchi, (algo, written)


# With every hydrogen an atom, the marks are read once the hydrogens are
# made, not once more before: the text's own reading counted only the
# hydrogens it wrote.
@pytest.mark.parametrize("reader", ["direct", "grammar"])
@pytest.mark.parametrize("text", ["C/C=C/CC/C=C/C", "[H]/C(C)=C(/[H])CC/C=C/C", "C1/C=C\\C=C/C=C\\C=1",
                                  "[2H]/C([H])=C/C"])
def test_with_every_hydrogen_an_atom_the_marks_are_read_once(text, reader, monkeypatch):
    kestrane.Kestrane("C")  # the direct reader is set up
    if reader == "grammar":
        monkeypatch.setitem(smiparserspec._DIRECT, "read", None)
    reads = []
    walk = smitokens._markplaces
    monkeypatch.setattr(smitokens, "_markplaces", lambda *a, **k: reads.append(a) or walk(*a, **k))
    mol = kestrane.Kestrane(text, isoalgo=QC.ISOALGO_PAIR, fullH=1)
    assert len(reads) == 1
    assert any(t.iso for t in mol)


# ---- alike branches told apart by their configuration, hydrogens written -------------------

# An atom of a set double bond carrying two alike branches, one cis and one
# trans (alkenyl or imine): written with some hydrogens, one of them marked
# at a branch's far end, the branches read as alike (the bond opened) or
# the configuration turned, unless the hydrogen's side is read as the other
# side of the atom beside it.  The input, then a spelling read wrongly.
OPPOSITE_BRANCHES = [
    ["C\\C=C/C(=C\\Cl)/C=C/C", "C/C(=C/C(=C/Cl)/C=C(/[H])C)[H]"],
    ["C\\C=C/C(=C\\C)/C=C/C", "C(=C/C)(/C=C(\\C)[H])\\C=C(/[H])C"],
    ["C\\C=C/C(/C=C/C)=N/O", "[H]C(/C(C(/[H])=C(\\[H])C)=N/O[H])=C(/C)[H]"],
    ["C\\C=C/C(/C=C/C)=C(\\C=C/C)/C=C/C", "C(/C)([H])=C/C(/C=C(\\[H])C)=C(\\C([H])=C/C)/C=C/C"],
    ["O/N=C(/C=C\\Cl)\\C=C\\Cl", "[H]O/N=C(C(=C(\\Cl)[H])\\[H])/C(=C(/[H])Cl)[H]"],
]


@pytest.mark.parametrize("reader", ["direct", "grammar"])
@pytest.mark.parametrize("texts", OPPOSITE_BRANCHES, ids=[g[0] for g in OPPOSITE_BRANCHES])
def test_alike_branches_of_opposite_configuration_keep_it_with_hydrogens_written(texts, reader, monkeypatch):
    chem = pytest.importorskip("rdkit.Chem")
    from rdkit import RDLogger
    RDLogger.DisableLog("rdApp.*")
    mol = chem.MolFromSmiles(texts[0])
    inchi = chem.MolToInchi(mol)
    # RDKit's spellings with every hydrogen written and with none
    assert all(chem.MolToInchi(chem.MolFromSmiles(t)) == inchi for t in texts)
    # Some releases of RDKit write random spellings of these that it reads
    # back as another stereoisomer: those judge nothing of ours.
    spelled = sorted(set(chem.MolToRandomSmilesVect(chem.AddHs(mol), 6, randomSeed=7))
                     | set(chem.MolToRandomSmilesVect(mol, 4, randomSeed=7)))
    texts = list(texts) + [t for t in spelled if chem.MolToInchi(chem.MolFromSmiles(t)) == inchi]
    assert len(texts) > len(spelled) // 2
    assert_one_molecule(texts, reader, monkeypatch)
    for algo in (QC.ISOALGO_0, QC.ISOALGO_PAIR):
        for fullH in (0, 1):
            written = kestrane.Kestrane(texts[1], isoalgo=algo, fullH=fullH).getSmiles(True, fullH=bool(fullH))
            assert chem.MolToInchi(chem.MolFromSmiles(written)) == inchi, (algo, fullH, written)
            assert kestrane.Kestrane(written, isoalgo=algo, fullH=fullH).getSmiles(True, fullH=bool(fullH)) == written


# The group rule sets its values on the first four atoms of a chain of
# marked atoms: where a single bond joins two double bonds' chains, the
# second double bond feeds no value, and its configuration, given or not,
# does not change the network (docs/spelling.md says so).
def test_the_group_rule_feeds_one_double_bond_of_a_chain_of_two():
    texts = ["C/C=C/CC/C=C/CO", "C/C=C\\CC/C=C/CO", "CC=CCC/C=C/CO"]
    assert len({kestrane.Kestrane(t, isoalgo=QC.ISOALGO_0).getSmiles(True) for t in texts}) == 3
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # networkx's note on hashes of directed graphs
        for fullH in (0, 1):
            assert len({network_forms(t, fullH=fullH) for t in texts}) == 1, fullH
