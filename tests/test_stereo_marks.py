"""A tetrahedral mark that names no stereo feature is taken away, as an open
double bond's marks are: the molecule marked there, either way, or not, is
one molecule with one canonical text, one set of chirality values and one
network.  A centre whose alike branches differ in configuration keeps its
mark.  With hydrogens folded, a deuterium that alone made a centre or a
double bond stereogenic takes their marks with it.  The compiled search of
such marks and the token module's agree."""
import warnings

import pytest

from smiles_support import parse
from spelling_support import network_shape

from korvel.core import kestrane, smitokens


def _values(mol):
    return sorted((t.symbol, t.chiral) for t in mol if t.chiral)


def _shape(text, fullH):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # networkx's note on hashes
        return network_shape(text, fullH=fullH)


# spellings of one molecule, marked or not where the mark names nothing; the
# last has no such mark
NOTHING = [
    ["C[C@@H](C)O", "C[C@H](C)O", "O[C@@H](C)C", "CC(C)O"],
    ["F[C@H](F)Cl", "Cl[C@@H](F)F", "FC(F)Cl"],
    ["C[C@H2]O", "[C@@H2](C)O", "CCO"],
    ["C[C@@]([H])(C)O", "[H][C@](C)(C)O", "CC(C)O"],
    # hydrogens written on one of two alike branches only
    ["[H]C([H])([H])C([C@@H](O)C(C)([H])C)C([H])([H])[H]", "CC(C)[C@H](O)C([H])(C)C", "CC(C)C(O)C(C)C"],
    ["C[S@](=O)C", "C[S@@](C)=O", "CS(C)=O"],
    ["C[N@+](C)(C)CC", "CC[N@@+](C)(C)C", "CC[N+](C)(C)C"],
    # beside a true centre, or a set double bond, that tells nothing apart
    ["C[C@H](C)[C@H](F)Cl", "C[C@@H](C)[C@H](F)Cl", "CC(C)[C@H](F)Cl"],
    ["C[C@@H](C)/C=C/C", "C[C@H](C)/C=C/C", "CC(C)/C=C/C"],
    # the two ways round a ring no other centre marks
    ["C[C@H]1CCCCC1", "C[C@@H]1CCCCC1", "CC1CCCCC1"],
    ["C[C@@H]1CCC(C)(C)CC1", "C[C@H]1CCC(C)(C)CC1", "CC1CCC(C)(C)CC1"],
    ["C1CC[C@]2(CC1)CCCC2", "C1CC[C@@]2(CC1)CCCC2", "C1CCC2(CC1)CCCC2"],
    # alike branches of one configuration: two E-propenyls, two alike centres
    ["C/C=C/[C@H](C)/C=C/C", "C/C=C/[C@@H](C)/C=C/C", "C/C=C/C(C)/C=C/C"],
    ["C[C@H](O)[C@H](O)[C@H](C)O", "C[C@H](O)[C@@H](O)[C@H](C)O", "C[C@H](O)C(O)[C@H](C)O"],
    # a mark that named nothing made the branches of another centre look
    # different: once it is gone, that centre names nothing either
    ["CC(C)C[C@H](O)C[C@@H](C)C", "CC(C)C[C@@H](O)C[C@@H](C)C", "CC(C)CC(O)CC(C)C"],
    ["CCC(CC)C[C@H](O)C[C@@H](CC)CC", "CCC(CC)C[C@@H](O)C[C@@H](CC)CC", "CCC(CC)CC(O)CC(CC)CC"],
    # marks on the methyls themselves once hid that two alike methyls void
    # the marks of the atoms they hang on
    ["[C@@H3][C@@H]([C@@H]([C@H]([C@@H3])C)C)[C@H3]", "C[C@H]([C@@H](C)[C@H]([C@H3])C)C", "CC(C)C(C)C(C)C"],
    # flat atoms: an alkene's, an aromatic ring's, a carbonyl's, a nitro group's
    ["C[C@H]=CC", "C[C@@H]=CC", "[C@H](C)=CC", "CC=CC"],
    ["CO[c@]1ccccc1", "CO[c@@]1cc[c@H]cc1", "COc1ccccc1"],
    ["CC[C@@](C)=O", "O=[C@](C)CC", "CCC(C)=O"],
    ["C[N@+](=O)[O-]", "[O-][N@@+](C)=O", "C[N+](=O)[O-]"],
    ["CC[n@]1cccc1", "[n@@]1(CC)cccc1", "CCn1cccc1"],
]


@pytest.mark.parametrize("fullH", [0, 1])
@pytest.mark.parametrize("spellings", NOTHING, ids=lambda s: s[-1])
def test_a_mark_that_names_nothing_gives_the_molecule_written_without_it(spellings, fullH):
    mols = [kestrane.Kestrane(t, fullH=fullH) for t in spellings]
    plain = mols[-1]
    text = plain.getSmiles(True)
    for t, mol in zip(spellings, mols):
        assert mol.getSmiles(True) == text, t
        assert mol.getSmiles(True, fullH=True) == plain.getSmiles(True, fullH=True), t
        assert _values(mol) == _values(plain), t
    assert kestrane.Kestrane(text, fullH=fullH).getSmiles(True) == text
    assert len({_shape(t, fullH) for t in spellings}) == 1


def test_a_mark_that_names_nothing_leaves_no_trace_on_the_atom():
    atom = kestrane.Kestrane("C[C@H2]O")[1]
    assert (atom._chiralclass, atom._chiralnumber, atom._absolutechiral, atom.chiral) == (None, 0, None, 0)


# (text, its mirror at the centre whose alike branches differ): two molecules
KEPT = [
    # an E and a Z branch
    ("C/C=C/[C@H](C)/C=C\\C", "C/C=C/[C@@H](C)/C=C\\C"),
    # between an R and an S centre (pseudo-asymmetric)
    ("C[C@H](O)[C@H](O)[C@@H](C)O", "C[C@H](O)[C@@H](O)[C@@H](C)O"),
    # cis and trans rings
    ("C[C@H]1CC[C@@H](C)CC1", "C[C@@H]1CC[C@@H](C)CC1"),
    ("C[C@H]1C[C@@H](C)C1", "C[C@@H]1C[C@@H](C)C1"),
    # the ring's ways told apart by the double bond beside it
    ("C/C=C1/CC[C@H](C)CC1", "C/C=C1/CC[C@@H](C)CC1"),
    # a double bond to a heavier atom leaves a centre
    ("C[S@](=O)CC", "C[S@@](=O)CC"),
    ("C[P@](=O)(O)CC", "C[P@@](=O)(O)CC"),
]


@pytest.mark.parametrize("fullH", [0, 1])
@pytest.mark.parametrize("text, mirror", KEPT)
def test_a_centre_whose_alike_branches_differ_keeps_its_mark(text, mirror, fullH):
    a, b = kestrane.Kestrane(text, fullH=fullH), kestrane.Kestrane(mirror, fullH=fullH)
    assert a.getSmiles(True) != b.getSmiles(True)
    for mol, t in ((a, text), (b, mirror)):
        assert len(_values(mol)) == t.count("@") - t.count("@@")
        canonical = mol.getSmiles(True)
        assert kestrane.Kestrane(canonical, fullH=fullH).getSmiles(True) == canonical


# A ring of three alike centres: with one turned against the other two,
# either of those two names nothing, but not both (taken away together, the
# all-cis isomer could be read in); with all three on one side each names
# the isomer.  Spellings of each isomer, and the marks that stay.
RING = [
    (["OC[C@H]1[C@H](CO)[C@H]1CO", "C(O)[C@H]1[C@@H]([C@H]1CO)CO", "C(O)[C@H]1[C@H](CO)[C@@H]1CO",
      "C([C@H]1[C@@H](CO)[C@@H]1CO)O"], 2),
    (["OC[C@H]1[C@@H](CO)[C@H]1CO", "C(O)[C@H]1[C@H]([C@H]1CO)CO", "C([C@H]1[C@@H](CO)[C@H]1CO)O"], 3),
]


@pytest.mark.parametrize("fullH", [0, 1])
def test_a_ring_of_alike_centres_keeps_what_tells_its_isomers_apart(fullH):
    texts = []
    for spellings, marks in RING:
        mols = [kestrane.Kestrane(t, fullH=fullH) for t in spellings]
        assert len({m.getSmiles(True) for m in mols}) == 1, spellings
        assert all(len(_values(m)) == marks for m in mols)
        assert len({_shape(t, fullH) for t in spellings}) == 1
        text = mols[0].getSmiles(True)
        assert kestrane.Kestrane(text, fullH=fullH).getSmiles(True) == text
        texts.append(text)
    assert texts[0] != texts[1]


# (text with a deuterium, the molecule without it): at fullH 0 the
# deuterium folds into a hydrogen count, and what only it made stereogenic
# is not
DEUTERIUM = [
    ("[2H][C@@H]1CCCC/C1=C/C", "CC=C1CCCCC1"),
    ("[2H][C@H]1CCCC/C1=C\\C", "CC=C1CCCCC1"),
    ("[2H][C@@H](C)O", "CCO"),
    ("[2H]C[C@@H](C)O", "CC(C)O"),
    ("[2H]/C=C/C", "C=CC"),
    ("[2H][C@H](C/C=C\\C)C/C=C/C", "C/C=C\\CCC/C=C/C"),
    ("[2H][C@H]1CC/C(=C/C)CC1", "CC=C1CCCCC1"),
]


@pytest.mark.parametrize("text, plain", DEUTERIUM)
def test_a_deuterium_folded_away_takes_the_marks_only_it_made_mean_something(text, plain):
    mol = kestrane.Kestrane(text)
    assert mol.getSmiles(True) == kestrane.Kestrane(plain).getSmiles(True)
    assert _values(mol) == _values(kestrane.Kestrane(plain))
    assert sorted(t.iso for t in mol) == sorted(t.iso for t in kestrane.Kestrane(plain))
    assert _shape(text, 0) == _shape(plain, 0)
    # kept as an atom, the deuterium keeps them
    full = kestrane.Kestrane(text, fullH=1).getSmiles(True)
    assert "[2H]" in full and ("@" in full or "/" in full)


# Two alike branches of one end of a double bond, each with a centre and a
# double bond of its own, spelled with no hydrogen written and with every
# one: the walk of the isomer values and the central atom must read alike
# atoms the same way round, whichever way the text came.
BRANCHED = [
    ["O[C@H](/C([C@@H](/C=C\\C)O)=C(\\[C@@H](/C=C\\C)O)[C@@H](O)/C=C\\C)/C=C\\C",
     "[H]O[C@@]([H])(/C([H])=C(/[H])C([H])([H])[H])/C(=C(/[C@@]([H])(O[H])/C([H])=C(/[H])C([H])([H])[H])"
     "[C@]([H])(O[H])/C([H])=C(/[H])C([H])([H])[H])[C@]([H])(O[H])/C([H])=C(/[H])C([H])([H])[H]",
     "C/C=C\\[C@@H](C(=C(/[C@@H](/C=C\\C)O)[C@H](/C=C\\C)O)\\[C@@H](/C=C\\C)O)O"],
    ["C/C=C/[C@@H](O)/C(=C(/[C@H](O)/C=C/C)[C@@H](O)/C=C/C)[C@@H](O)/C=C/C",
     "O[C@H](/C([C@@H](/C=C/C)O)=C(/[C@@H](O)/C=C/C)[C@@H](/C=C/C)O)/C=C/C"],
]


@pytest.mark.parametrize("fullH", [0, 1])
@pytest.mark.parametrize("spellings", BRANCHED)
def test_alike_branches_with_centres_give_one_network(spellings, fullH):
    assert len({kestrane.Kestrane(t, fullH=fullH).getSmiles(True) for t in spellings}) == 1
    assert len({_shape(t, fullH) for t in spellings}) == 1


SEARCHED = [t for group in NOTHING for t in group] + [t for pair in KEPT for t in pair] + [
    t for t, _ in DEUTERIUM] + [t for group in BRANCHED for t in group] + [
    t for group, _ in RING for t in group] + [
    "C1C[C@]2(N1)[C@H]1C[C@@H]3C[C@H](C1)C[C@H]2C3",  # the 2-position of an adamantane
    "Cl[C@H]1[C@H](Cl)[C@@H](Cl)[C@H](Cl)[C@@H](Cl)[C@H]1Cl",
    "OC[C@@H](O)[C@@H](O)[C@@H](O)[C@@H](O)CO",
    "C[C@H]1C[C@@H](C)C[C@H](C)C[C@@H](C)C[C@H](C)C[C@@H](C)C1",
    "C[C@@H]1CC[C@H](CC1)[Si@SP1](F)(F)",  # a mark of another class stays
]


@pytest.mark.parametrize("text", SEARCHED)
def test_the_compiled_search_of_marks_that_name_nothing_is_the_token_module_s(text, compiled_runs):
    tokens = parse(text)  # as read, before the completion takes any mark away
    marks = [(t._chiralclass, t._chiralnumber, t._absolutechiral) for t in tokens]
    before = compiled_runs()["_meaninglessmarks"]
    compiled = kestrane._meaninglessmarks(tokens)
    assert compiled_runs()["_meaninglessmarks"] == before + 1
    python = smitokens._meaninglessmarks_python(tokens)
    assert [t.numero for t in compiled] == [t.numero for t in python]
    # the search in Python leaves the tokens as they were
    assert [(t._chiralclass, t._chiralnumber, t._absolutechiral) for t in tokens] == marks


def test_the_completion_takes_the_marks_away_through_the_token_module_too(monkeypatch):
    texts = ["C[C@@H](C)[C@H](F)Cl", "C[C@H](O)[C@H](O)[C@H](C)O", "[2H][C@@H]1CCCC/C1=C/C"]
    compiled = [kestrane.Kestrane(t).getSmiles(True) for t in texts]
    monkeypatch.delattr(kestrane, "_meaninglessmarks")
    assert [kestrane.Kestrane(t).getSmiles(True) for t in texts] == compiled
