"""A canonical text reads back as itself: every text of the variants file,
and two seeded mutations of each (direction marks, chirality marks turned,
bracket atoms with hydrogens, charges, classes and marks, a character
dropped, a double bond), written plainly and with its stereo marks, with
folded and with explicit hydrogens, is a fixed point of reading and
writing; the compiled writer and the token module's own writer give the
same text.  Also the texts of the reader's accepted inputs that used not to
read back, each shown alone."""
import random

import pytest

from smiles_snapshot import DATA
from korvel.core import kestrane

Kestrane = kestrane.Kestrane

SEED = 26
MUTATIONS = 2  # per text of the file


def mutate(text, rng):
    s = list(text)
    for _ in range(rng.randint(1, 3)):
        kind = rng.randrange(7)
        i = rng.randrange(len(s) + 1)
        before = s[i - 1] if 0 < i <= len(s) else ""
        here = s[i] if i < len(s) else ""
        if kind in (0, 1):  # a cis/trans mark before an atom
            if here.isalpha() and before and before not in "[@" and not (before.isalpha() and here in "lr"):
                s.insert(i, rng.choice("/\\"))
        elif kind == 2:  # a chirality mark turned
            marks = [j for j, c in enumerate(s) if c == "@"]
            if marks:
                j = rng.choice(marks)
                if j + 1 < len(s) and s[j + 1] == "@":
                    del s[j + 1]
                else:
                    s.insert(j + 1, "@")
        elif kind == 3:  # an atom in brackets, with more
            if here in ("C", "N", "O") and before not in ("[", "l", "B"):
                s[i] = "[%s%s]" % (here, rng.choice(["@H", "@@H", "H", "+", "-", "H2", "@", ":9", "H+", "@@", "H2@"]))
        elif kind == 4:  # a character dropped
            if here:
                del s[i]
        elif kind == 5:  # a double bond between two atoms
            if here.isalpha() and before.isalpha():
                s.insert(i, "=")
        else:  # a charge added to a bracket atom
            ends = [j for j, c in enumerate(s) if c == "]"]
            if ends:
                s.insert(rng.choice(ends), rng.choice(["+", "-", "++", "+2", "-3"]))
    return "".join(s)


def texts():
    lines = [line for line in (DATA / "smiles_variants.txt").read_text().splitlines() if line]
    rng = random.Random(SEED)
    return lines + [mutate(line, rng) for line in lines for _ in range(MUTATIONS)]


TEXTS = texts()
CHUNK = 250


class TokenList(list):
    _ringsmiles = 0


def python_writer_text(text, full, isomeric):
    mol = Kestrane(text, fullH=full)
    tokens = list(mol)
    mol.computedistances(True)
    start = tokens[mol.getSmilesStart()]
    return start._getsmiles_python(TokenList(tokens), tokens, isomeric, full)[0]


def check(text, full, isomeric):
    """What is wrong with the canonical text of `text`, or None."""
    first = Kestrane(text, fullH=full).getSmiles(isomeric, fullH=full)
    again = Kestrane(first, fullH=full).getSmiles(isomeric, fullH=full)
    if again != first:
        return (text, full, isomeric, first, again)
    python = python_writer_text(text, full, isomeric)
    if python != first:
        return (text, full, isomeric, first, "python writer: " + python)
    return None


@pytest.mark.parametrize("first", range(0, len(TEXTS), CHUNK))
def test_canonical_texts_read_back_as_themselves(first):
    wrong, checked = [], 0
    for text in TEXTS[first:first + CHUNK]:
        try:
            Kestrane(text)
        except SyntaxError:
            continue  # a mutation the reader refuses
        for full in (False, True):
            for isomeric in (False, True):
                checked += 1
                fault = check(text, full, isomeric)
                if fault:
                    wrong.append(fault)
    assert checked
    assert not wrong, wrong[:5]


@pytest.mark.parametrize("text, isomeric", [
    # a mark the text cannot carry (on a centre with two hydrogens and four
    # neighbours) let another centre's mark count as telling alike atoms
    # apart; read back without it, that mark was written otherwise
    ("CC1(C)O[CH2@]2(C)CC[C@@H]1CC2", True),
    ("C[C@@H]1CC[C@H](CC1)[Si@SP1](F)(F)", True),
    # cis/trans marks on two alike substituents of one end went from one to
    # the other at every reading
    ("C(C\\C=C(C)\\C)/C(C)=C/C=O", True),
    ("F/C=C(\\C)C", True),
    ("CC/C=C(/CC)CC", True),
    # two substituents of one end alike but for chirality marks further on
    # (no rank puts one first): the mark moved to the one the written text
    # named first, and so to the other one at the next reading
    ("O=C1/C(=C/C)C(=O)N([C@H](F)Cl)N1[C@@H](F)Cl", True),
    ("O=C1\\C(=C/C)C(=O)N([C@H](F)Cl)N1[C@@H](F)Cl", True),
    ("O=C1/C(=C/C2=C([O-])OC3(CCCCC3)S2)C(=O)N([C@H]2C=CC=CC2)N1[C@@H]1C=CC=CC1", True),
    # marks in a part other than the first were written in the order of its
    # first writing
    ("Nc1cc(nc(N)n1=O)N2CC\\CCC2.CNC(=O)Oc1cccc2CC(C)(C)Oc12", True),
    ("CC1=C(SCCO1)C(=O)Nc2ccccc2.CCCN(\\CCC)c1c(cc(cc1N(=O)=O)C(C)C)N(=O)=O", True),
    ("CCC.C[C@H]1CC[C@@H](C)CC1", True),
    # tied fluorines took up the tries of the smallest text, so which texts
    # were tried followed the input order
    ("FC1(C(F)(F)[C@](C(F)(C(F)(F)[C@]1(F)C(F)(F)F)F)(F)C(F)(F)F)F", True),
])
@pytest.mark.parametrize("full", [False, True])
def test_texts_that_used_not_to_read_back(text, isomeric, full):
    assert check(text, full, isomeric) is None


@pytest.mark.parametrize("text", ["[C+6+5]", "[C-5-5]", "[N+9+]", "[O----------]", "[C++++++++++]", "C[CH2+9+1]C"])
def test_charges_adding_beyond_one_digit_are_refused(text):
    with pytest.raises(SyntaxError) as info:
        Kestrane(text)
    assert info.value.args[0].endswith("Charge beyond 9")
    assert info.value.args[0].split(";")[0] == text


@pytest.mark.parametrize("text, charge", [("[C+5+4]", 9), ("[C-9]", -9), ("[O--]", -2), ("[C+++]", 3),
                                          ("[Fe++++++]", 6), ("[C-4-5]", -9)])
def test_charges_within_one_digit_read_and_write_back(text, charge):
    mol = Kestrane(text)
    assert mol[0].charge == charge
    written = mol.getSmiles()
    assert Kestrane(written)[0].charge == charge
    assert Kestrane(written).getSmiles() == written


@pytest.mark.parametrize("spellings", [
    # two cis/trans systems on either side of a ketone carbon: the C=O has
    # no mark at its oxygen, so it does not tie the two systems' marks
    ("C/C=C1/C(/C(=C\\C)CC1)=O", "C/C=C1/C(\\C(=C/C)CC1)=O", "C(/C)=C1\\C(=O)/C(=C\\C)CC1"),
    ("O=C1/C(=C\\c2ccccc2)CC/C1=C/c1ccccc1", "c1ccccc1/C=C1\\C(=O)/C(=C\\c2ccccc2)CC1"),
    # lone marks by a C=O, each its own system
    ("C/C(=O)/C", "C/C(=O)\\C"),
    # an end marked on both substituents says the same twice: the second
    # mark is dropped, as the text marked on one of them reads
    ("F/C(/Cl)=C/F", "F/C(Cl)=C/F", "Cl\\C(F)=C/F", "F/C=C(/F)\\Cl", "C(/F)(\\Cl)=C\\F"),
    ("C/C(/CC)=N/O", "C/C(CC)=N/O", "CC\\C(C)=N/O", "O/N=C(\\CC)/C"),
    # a mark on the bond from a carbonyl carbon to a double bond's end is
    # read across that double bond, not across the C=O (whose end the text
    # happened to name first)
    ("NC(=O)/C(Cl)=C/C", "C/C=C(Cl)/C(N)=O", "C\\C=C(Cl)\\C(N)=O"),
    ("NC(=O)\\C(Cl)=C/C", "C/C=C(Cl)\\C(N)=O", "C(/C(Cl)=C\\C)(N)=O"),
    # many tied terminal atoms (fluorines) around two ring centres
    ("FC1(C(F)(F)[C@](C(F)(C(F)(F)[C@]1(F)C(F)(F)F)F)(F)C(F)(F)F)F",
     "FC1([C@](C(F)(F)F)(C(F)(F)C(F)(F)[C@](C1(F)F)(F)C(F)(F)F)F)F",
     "C1(F)([C@](C(F)(F)F)(C(F)(F)C([C@@](F)(C1(F)F)C(F)(F)F)(F)F)F)F"),
])
def test_spellings_of_one_molecule_give_one_canonical_text(spellings):
    for full in (False, True):
        texts = {Kestrane(s, fullH=full).getSmiles(True, fullH=full) for s in spellings}
        assert len(texts) == 1, texts
        # the isomer values, which the models take in, follow no spelling either
        values = {tuple(sorted((t.symbol, t.rawiso, t.iso) for t in Kestrane(s, fullH=full))) for s in spellings}
        assert len(values) == 1, values
        for s in spellings:
            assert check(s, full, True) is None


def test_cis_and_trans_next_to_a_carbonyl_get_their_own_isomer_values():
    def values(text):
        return sorted(t.iso for t in Kestrane(text) if t.iso)
    assert values("NC(=O)/C(Cl)=C/C") == values("C/C=C(Cl)/C(N)=O") == [1, 1, 1, 1]
    assert values("NC(=O)\\C(Cl)=C/C") == values("C/C=C(Cl)\\C(N)=O") == [1, 1, 2, 2]
