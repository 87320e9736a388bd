"""SMILES grammar: what the actions build from valid texts, the errors of
invalid ones, and the writer's text read back (round trips)."""
import csv
from pathlib import Path

import pytest

from korvel.core.bonds import (SINGLE_BOND, DOUBLE_BOND, TRIPLE_BOND, QUADRUPLE_BOND,
                               AROMATIC_BOND)
from korvel.core.smitokens import SmiToken

import smiles_support as S

DATA = Path(__file__).resolve().parent / "data"


def atoms(smiles):
    """(rich symbol, hydrogens without token, charge, isotope, mark) per atom."""
    return [(t.richsymbol, t._hcount, t.charge, t.isotope, t.applidata) for t in S.parse(smiles)]


def bondtypes(smiles):
    toks = S.parse(smiles)
    seen, out = set(), []
    for t in toks:
        for b in t.cbonds:
            if id(b) not in seen:
                seen.add(id(b))
                out.append((b.atoms()[0].numero, b.atoms()[1].numero, b.bondType))
    return sorted(out)


# ------------------------------------------------------------ valid texts

ATOM_CASES = [
    # organic subset and its implicit hydrogens
    ("C", [("C", 4, 0, 0, 0)]),
    ("CCO", [("C", 3, 0, 0, 0), ("C", 2, 0, 0, 0), ("O", 1, 0, 0, 0)]),
    ("ClCBr", [("Cl", 0, 0, 0, 0), ("C", 2, 0, 0, 0), ("Br", 0, 0, 0, 0)]),
    ("BF", [("B", 2, 0, 0, 0), ("F", 0, 0, 0, 0)]),
    ("NI", [("N", 2, 0, 0, 0), ("I", 0, 0, 0, 0)]),
    ("P(=O)(O)(O)O", [("P", 0, 0, 0, 0), ("O", 0, 0, 0, 0)] + [("O", 1, 0, 0, 0)] * 3),
    ("CS(=O)(=O)C", [("C", 3, 0, 0, 0), ("S", 0, 0, 0, 0), ("O", 0, 0, 0, 0),
                     ("O", 0, 0, 0, 0), ("C", 3, 0, 0, 0)]),
    ("C#N", [("C", 1, 0, 0, 0), ("N", 0, 0, 0, 0)]),
    ("C=C=C", [("C", 2, 0, 0, 0), ("C", 0, 0, 0, 0), ("C", 2, 0, 0, 0)]),
    # aromatic atoms
    ("c1ccccc1", [("c", 1, 0, 0, 0)] * 6),
    ("c1ccncc1", [("c", 1, 0, 0, 0)] * 3 + [("n", 0, 0, 0, 0)] + [("c", 1, 0, 0, 0)] * 2),
    ("c1cc[nH]c1", [("c", 1, 0, 0, 0)] * 3 + [("n", 1, 0, 0, 0), ("c", 1, 0, 0, 0)]),
    ("Cn1cccc1", [("C", 3, 0, 0, 0), ("n", 0, 0, 0, 0)] + [("c", 1, 0, 0, 0)] * 4),
    ("c1ccsc1", [("c", 1, 0, 0, 0)] * 3 + [("s", 0, 0, 0, 0), ("c", 1, 0, 0, 0)]),
    ("o1cccc1", [("o", 0, 0, 0, 0)] + [("c", 1, 0, 0, 0)] * 4),
    ("O=c1cc[nH]cc1", [("O", 0, 0, 0, 0), ("c", 0, 0, 0, 0), ("c", 1, 0, 0, 0),
                       ("c", 1, 0, 0, 0), ("n", 1, 0, 0, 0), ("c", 1, 0, 0, 0),
                       ("c", 1, 0, 0, 0)]),
    # bracket atoms: hydrogens, charges, isotopes, classes
    ("[CH4]", [("C", 4, 0, 0, 0)]),
    ("[C]", [("C", 0, 0, 0, 0)]),
    ("[13CH4]", [("C", 4, 0, 13, 0)]),
    ("[2H]", [("H", 0, 0, 2, 0)]),
    ("[NH4+]", [("N", 4, 1, 0, 0)]),
    ("[O-]C", [("O", 0, -1, 0, 0), ("C", 3, 0, 0, 0)]),
    ("[Fe+2]", [("Fe", 0, 2, 0, 0)]),
    ("[Fe++]", [("Fe", 0, 2, 0, 0)]),
    ("[O--]", [("O", 0, -2, 0, 0)]),
    ("[O-2]", [("O", 0, -2, 0, 0)]),
    ("[C+++]", [("C", 0, 3, 0, 0)]),
    ("[N+0]", [("N", 0, 0, 0, 0)]),
    ("[CH3:7]", [("C", 3, 0, 0, 7)]),
    ("[CH3:007]", [("C", 3, 0, 0, 7)]),
    ("[NH3+:2]C", [("N", 3, 1, 0, 2), ("C", 3, 0, 0, 0)]),
    ("[n+]1ccccc1", [("n", 0, 1, 0, 0)] + [("c", 1, 0, 0, 0)] * 5),
    ("[se]1cccc1", [("se", 0, 0, 0, 0)] + [("c", 1, 0, 0, 0)] * 4),
    ("[*]C", [("*", 0, 0, 0, 0), ("C", 3, 0, 0, 0)]),
    ("[H+]", [("H", 0, 1, 0, 0)]),
    # dots and a comment after a blank
    ("[Na+].[Cl-]", [("Na", 0, 1, 0, 0), ("Cl", 0, -1, 0, 0)]),
    ("CCO ethanol; a title", [("C", 3, 0, 0, 0), ("C", 2, 0, 0, 0), ("O", 1, 0, 0, 0)]),
]


@pytest.mark.parametrize("smiles,expected", ATOM_CASES)
def test_atoms_of_valid_texts(smiles, expected):
    assert atoms(smiles) == expected


BOND_CASES = [
    ("CC", [(0, 1, SINGLE_BOND)]),
    ("C-C", [(0, 1, SINGLE_BOND)]),
    ("C=C", [(0, 1, DOUBLE_BOND)]),
    ("C#C", [(0, 1, TRIPLE_BOND)]),
    ("[C]$[C]", [(0, 1, QUADRUPLE_BOND)]),
    ("C/C", [(0, 1, SINGLE_BOND)]),
    ("C\\C", [(0, 1, SINGLE_BOND)]),
    ("C~C", [(0, 1, AROMATIC_BOND)]),
    # between aromatic atoms: aromatic in a ring, single on no ring (a biaryl's
    # joining bond, written `-` or not)
    ("c1ccccc1", [(0, 1, AROMATIC_BOND), (0, 5, AROMATIC_BOND), (1, 2, AROMATIC_BOND),
                  (2, 3, AROMATIC_BOND), (3, 4, AROMATIC_BOND), (4, 5, AROMATIC_BOND)]),
    ("cc", [(0, 1, SINGLE_BOND)]),
    ("c-c", [(0, 1, SINGLE_BOND)]),
    ("c1ccccc1c1ccccc1", [(0, 1, AROMATIC_BOND), (0, 5, AROMATIC_BOND), (1, 2, AROMATIC_BOND),
                          (2, 3, AROMATIC_BOND), (3, 4, AROMATIC_BOND), (4, 5, AROMATIC_BOND),
                          (5, 6, SINGLE_BOND), (6, 7, AROMATIC_BOND), (6, 11, AROMATIC_BOND),
                          (7, 8, AROMATIC_BOND), (8, 9, AROMATIC_BOND), (9, 10, AROMATIC_BOND),
                          (10, 11, AROMATIC_BOND)]),
    ("Cc", [(0, 1, SINGLE_BOND)]),
    # branches: the branch atom and the atom after the branch bond to the same atom
    ("CC(=O)O", [(0, 1, SINGLE_BOND), (1, 2, DOUBLE_BOND), (1, 3, SINGLE_BOND)]),
    ("C(C)(C)C", [(0, 1, SINGLE_BOND), (0, 2, SINGLE_BOND), (0, 3, SINGLE_BOND)]),
    ("C(C(C)C)C", [(0, 1, SINGLE_BOND), (0, 4, SINGLE_BOND), (1, 2, SINGLE_BOND),
                   (1, 3, SINGLE_BOND)]),
    ("C(.C)C", [(0, 2, SINGLE_BOND)]),
    # ring closures: one digit, reuse, %nn, bond symbols at either end
    ("C1CC1", [(0, 1, SINGLE_BOND), (0, 2, SINGLE_BOND), (1, 2, SINGLE_BOND)]),
    ("C1CC1C1CC1", [(0, 1, SINGLE_BOND), (0, 2, SINGLE_BOND), (1, 2, SINGLE_BOND),
                    (2, 3, SINGLE_BOND), (3, 4, SINGLE_BOND), (3, 5, SINGLE_BOND),
                    (4, 5, SINGLE_BOND)]),
    ("C%12CC%12", [(0, 1, SINGLE_BOND), (0, 2, SINGLE_BOND), (1, 2, SINGLE_BOND)]),
    ("C=1CC1", [(0, 1, SINGLE_BOND), (0, 2, DOUBLE_BOND), (1, 2, SINGLE_BOND)]),
    ("C1CC=1", [(0, 1, SINGLE_BOND), (0, 2, DOUBLE_BOND), (1, 2, SINGLE_BOND)]),
    ("C=%12CC=%12", [(0, 1, SINGLE_BOND), (0, 2, DOUBLE_BOND), (1, 2, SINGLE_BOND)]),
    ("C#1CC1", [(0, 1, SINGLE_BOND), (0, 2, TRIPLE_BOND), (1, 2, SINGLE_BOND)]),
    ("c1ccccc1-1CC1", sorted([(i, i + 1, AROMATIC_BOND) for i in range(5)]
                             + [(0, 5, AROMATIC_BOND), (5, 6, SINGLE_BOND),
                                (5, 7, SINGLE_BOND), (6, 7, SINGLE_BOND)])),
    ("C12CC1C2", [(0, 1, SINGLE_BOND), (0, 2, SINGLE_BOND), (0, 3, SINGLE_BOND),
                  (1, 2, SINGLE_BOND), (2, 3, SINGLE_BOND)]),
    ("C1.C1", [(0, 1, SINGLE_BOND)]),
    # a ring digit after a branch still belongs to the atom before the branch
    ("C1CC(C)1", [(0, 1, SINGLE_BOND), (0, 2, SINGLE_BOND), (1, 2, SINGLE_BOND),
                  (2, 3, SINGLE_BOND)]),
]


@pytest.mark.parametrize("smiles,expected", BOND_CASES)
def test_bonds_of_valid_texts(smiles, expected):
    assert bondtypes(smiles) == expected


def test_tokens_go_into_the_lexers_list_in_text_order():
    lexer, parser = S.build()
    tokens = []
    lexer.Kestrane = tokens
    parser.parse("OC(=O)c1ccccc1Cl", lexer=lexer)
    assert lexer.Kestrane is tokens
    assert [t.numero for t in tokens] == list(range(10))
    assert [t.richsymbol for t in tokens] == ["O", "C", "O", "c", "c", "c", "c", "c", "c", "Cl"]
    assert all(isinstance(t, SmiToken) for t in tokens)
    # each bond is one object in the lists of both its atoms
    for t in tokens:
        for b in t.cbonds:
            assert any(c is b for c in b.linkedto(t).cbonds)


def test_ring_closures_are_numbered_and_kept_on_the_lexer():
    lexer, parser = S.build()
    lexer.Kestrane = []
    parser.parse("C1CC2CCC1C2", lexer=lexer)
    closures = lexer.tokringlist
    assert [b._broken for b in closures] == [1, 2]
    assert [(b.atoms()[0].numero, b.atoms()[1].numero) for b in closures] == [(0, 5), (2, 6)]
    assert lexer.tokringdict == {}
    marked = {id(b) for t in lexer.Kestrane for b in t.cbonds if b.broken}
    assert marked == {id(b) for b in closures}


# ------------------------------------------------------------ stereo marks

@pytest.mark.parametrize("first,second,same", [
    ("N[C@@H](C)C(=O)O", "N[C@@H](C)C(=O)O", True),
    ("N[C@@H](C)C(=O)O", "N[C@H](C)C(=O)O", False),
    ("N[C@@H](C)C(=O)O", "N[C@TH2H](C)C(=O)O", True),
    ("N[C@@H](C)C(=O)O", "N[C@TH1H](C)C(=O)O", False),
    # the same centre written from another neighbour or with its hydrogen first
    ("N[C@@H](C)C(=O)O", "[C@@H](N)(C(=O)O)C", True),
    ("N[C@@H](C)C(=O)O", "[C@H](N)(C(=O)O)C", False),
    ("F[C@](Cl)(Br)I", "F[C@@](Br)(Cl)I", True),
    ("F[C@](Cl)(Br)I", "F[C@@](Cl)(Br)I", False),
    # ring digits take their place in the order where they are written
    ("F[C@]1(Cl)CCCCC1=O", "F[C@@]1(CCCCC1=O)Cl", True),
    ("F[C@]1(Cl)CCCCC1=O", "F[C@]1(CCCCC1=O)Cl", False),
    ("C[C@@H]1CCCO1", "C[C@@H](O1)CCC1", True),
    # two alike ring neighbours: no stereocentre, both marks are one molecule
    ("F[C@]1(Cl)CCCC1", "F[C@@]1(Cl)CCCC1", True),
    # a lone pair stands where a hydrogen would: right after the atom the
    # centre follows, or first when nothing precedes it, ahead of ring
    # digits
    ("C[S@](=O)CC", "[S@@](C)(=O)CC", True),
    ("C[S@](=O)CC", "[S@](C)(=O)CC", False),
    ("C[S@](=O)CC", "CC[S@@](C)=O", False),
    ("C[S@+]([O-])CC", "CC[S@+](C)[O-]", True),
    ("C[S@+]([O-])CC", "[S@@+](C)([O-])CC", True),
    ("CN1CCC[S@+]1[O-]", "C1CN(C)[S@@+](C1)[O-]", True),
    ("CN1CCC[S@+]1[O-]", "C1N(C)[S@+](CC1)[O-]", False),
    ("CN1CCC[S@+]1[O-]", "[S@@+]1([O-])CCCN1C", True),
    ("CN1CCC[S@+]1[O-]", "[S@+]1([O-])CCCN1C", False),
    ("CN1CCC[S@+]1[O-]", "C1CCN(C)[S@@+]1[O-]", True),
    ("O=[S@]1CCN(C)C1", "C1N(C)CC[S@@]1=O", True),
    ("C[P@](CC)c1ccccc1", "c1ccccc1[P@@](C)CC", False),
])
def test_chirality_follows_the_written_neighbour_order(first, second, same):
    assert S.same_molecule(S.parse(first), S.parse(second)) is same


LONE_PAIR_CENTRES = [
    "CN1CCC[S@+]1[O-]", "CN1CCC[S@@+]1[O-]", "C[S@+]([O-])CC", "[S@@+](C)([O-])CC",
    "O=[S@]1CCN(C)C1", "C[S@@+]1CCC[C@H]1C", "C[P@](CC)c1ccccc1", "[O-][S@+]1CCOC1C",
    "C[S@](=O)C[C@@H](N)C(=O)O", "C[S@@+]1CC[S@+]([O-])C1", "C[N@]1C[C@H]1C",
]


@pytest.mark.parametrize("smiles", LONE_PAIR_CENTRES)
def test_lone_pair_centres_written_from_every_atom(smiles):
    # the centre first, after a neighbour, on a ring digit or not: every
    # written text reads back as the molecule it was written from, and the
    # mirror image reads as another molecule
    tokens = S.parse(smiles)
    mirror = S.parse(smiles.replace("@@", "!").replace("@", "@@").replace("!", "@"))
    assert not S.same_molecule(tokens, mirror)
    for start in range(len(tokens)):
        text, _ = S.write(tokens, start)
        assert S.same_molecule(tokens, S.parse(text)), (start, text)


def test_chirality_marks_of_two_spellings_agree_through_the_graph():
    # alanine written from two ends: same molecule, stereo included
    assert S.same_molecule(S.parse("C[C@H](N)C(=O)O"), S.parse("OC(=O)[C@@H](N)C"))
    assert not S.same_molecule(S.parse("C[C@H](N)C(=O)O"), S.parse("OC(=O)[C@H](N)C"))


@pytest.mark.parametrize("smiles,trans", [
    ("F/C=C/F", True),
    ("F\\C=C\\F", True),
    ("F/C=C\\F", False),
    ("C(/F)=C/F", False),
    ("C(\\F)=C/F", True),
    ("F/C=C/1.F1", True),
])
def test_raw_cis_trans_marks_agree_exactly_for_trans(smiles, trans):
    toks = S.parse(smiles)
    fluorines = [t for t in toks if t.symbol == "F"]
    carbons = [t for t in toks if t.symbol == "C"]
    assert all(t.rawiso in (1, -1) for t in fluorines + carbons)
    assert (fluorines[0].rawiso == fluorines[1].rawiso) is trans
    assert not any(t.isolatediso for t in toks)


def test_raw_marks_do_not_depend_on_the_spelling():
    first, second = S.parse("F/C=C/Cl"), S.parse("Cl\\C=C\\F")
    marks = lambda toks: sorted((t.symbol, t.rawiso) for t in toks)
    assert marks(first) == marks(second)


# (first, second, same molecule): an end with two substituents may carry its
# mark on either of them
CISTRANS_SPELLINGS = [
    ("F/C(Cl)=C/F", "FC(/Cl)=C/F", True),
    ("F/C(Cl)=C/F", "FC(\\Cl)=C/F", False),
    ("CC(C)=CCC/C(C)=C\\CO", "OC/C=C(/C)CCC=C(C)C", True),
    ("CC(C)=CCC/C(C)=C/CO", "OC/C=C(\\C)CCC=C(C)C", True),
    ("CC(C)=CCC/C(C)=C/CO", "OC/C=C(/C)CCC=C(C)C", False),
    # a substituent with a double bond of its own that carries no stereo
    ("CC/C=C(/C)C(=O)O", "CC/C=C(\\C(=O)O)C", True),
    ("CC/C=C(/C)C(=O)O", "CC/C=C(/C(=O)O)C", False),
    # conjugated double bonds keep the marks they share
    ("C/C=C(/C=C/C)C", "C/C=C(C)/C=C/C", True),
    ("C/C=C(/C=C/C)C", "C/C=C(C)/C=C\\C", False),
]


@pytest.mark.parametrize("first,second,same", CISTRANS_SPELLINGS)
def test_cis_trans_marks_sit_on_the_same_atoms_whatever_the_spelling(first, second, same):
    a, b = S.parse(first), S.parse(second)
    marked = lambda toks: sorted((t.symbol, t.grade, t.rawiso, t.isolatediso)
                                 for t in toks if t.rawiso)
    assert (marked(a) == marked(b)) is same
    assert S.same_molecule(a, b) is same


@pytest.mark.parametrize("smiles", ["F/C=CC", "FC=C/C", "C(/F)=CC", "F/C(=O)C", "C/C1CCC(\\C)CC1"])
def test_a_mark_without_partner_says_nothing_and_is_dropped(smiles):
    # one end marked: either end could be, so the mark would follow the text
    toks = S.parse(smiles)
    assert not any(t.rawiso or t.isolatediso for t in toks)
    assert not any(b.direction for t in toks for b in t.cbonds)


# ------------------------------------------------------------ invalid texts

PARSE_ERRORS = [
    # (text, failing position, message)
    ("", 0, "Unexpected end of SMILES"),
    ("C(", 2, "Unexpected end of SMILES"),
    ("[C", 2, "Unexpected end of SMILES"),
    ("C=", 2, "Unexpected end of SMILES"),
    ("C)", 1, "Unexpected ')'"),
    ("(C)", 0, "Unexpected '('"),
    ("C((C))", 2, "Unexpected '('"),
    ("C()C", 2, "Unexpected ')'"),
    ("=C", 0, "Unexpected bond"),
    ("C..C", 2, "Unexpected '.'"),
    ("1CC1", 0, "Unexpected ring bond"),
    ("C.1CC1", 2, "Unexpected ring bond"),
    ("C==C", 2, "Unexpected bond"),
    ("C1CC", 1, "Unclosed ring"),
    ("C1CC2CC1", 4, "Unclosed ring"),
    ("C11", 2, "Ring bond to itself"),
    ("C1C1", 3, "Duplicate bond"),
    ("C=1CC#1", 5, "Conflicting ring bonds"),
    ("[C+-]", 3, "Bad charge"),
    ("[CH2H]", 4, "Repeated hcount"),
    ("[C@@@]", 4, "Repeated chiral"),
    ("[C:1:2]", 4, "Repeated class"),
    ("[CH4", 4, "Unexpected end of SMILES"),
]


@pytest.mark.parametrize("smiles,pos,message", PARSE_ERRORS)
def test_invalid_texts_raise_syntax_error_with_five_fields(smiles, pos, message):
    with pytest.raises(SyntaxError) as info:
        S.parse(smiles)
    fields = info.value.msg.split(";")
    assert fields == [smiles, smiles[pos:], str(pos), "1", message]


@pytest.mark.parametrize("smiles", ["C%1", "SiC", "C;C", "[C H]", "[]", "[13]", "C\nC"])
def test_lexer_errors_pass_unchanged(smiles):
    with pytest.raises(SyntaxError) as info:
        S.parse(smiles)
    assert info.value.msg.startswith("Lexer error: %s; " % smiles)


def test_a_parse_after_a_failed_one_starts_afresh():
    with pytest.raises(SyntaxError):
        S.parse("C1CC")
    assert atoms("C1CC1") == [("C", 2, 0, 0, 0)] * 3


# ------------------------------------------------------------ round trips

ROUND_TRIP = [
    "C", "CC", "CCO", "OCC(=O)N", "CC(C)(C)C", "C=CC=C", "C#CC#N",
    "C1CCCCC1", "C1CC2CCC1C2", "C12C3C4C1C5C2C3C45",
    "c1ccccc1", "c1ccc2ccccc2c1", "c1ccc2c(c1)ccc1ccccc12", "c1ccc2[nH]ccc2c1",
    "Cn1cnc2c1c(=O)n(C)c(=O)n2C", "O=c1cc[nH]cc1", "c1ccsc1", "c1cocc1",
    "C1CC1C1CC1", "C%10CCCCC%10",
    "[NH4+].[Cl-]", "[Na+].[O-]C(=O)C", "C[N+](C)(C)C", "[O-][n+]1ccccc1",
    "[13CH3]C", "[2H]C([2H])([2H])Cl", "OC[13C@H](O)[14CH3]",
    "[CH3:1]C[OH:12]", "[*]CC[*]",
    "N[C@@H](C)C(=O)O", "C[C@@]1(O)CCCC[C@H]1N", "F[C@](Cl)(Br)I",
    "[C@@H]1(O)CCCCC1", "O[C@H]1CCCC[C@@H]1O", "C[S@](=O)CC", "[S@@](=O)(C)CC",
    "C[N@+]1(CC)CCCC1", "C[C@H](C)O", "[C@H](F)(F)(F)F",
    "F/C=C/F", "F/C=C\\F", "C/C=C/C=C/C", "CC/C=C(/C)\\C(=O)O", "F/C=C/1.Cl1",
    "O=C(/C=C/c1ccccc1)O", "C/C=C/c1ccccc1[N+](=O)[O-]",
    "CC(C)=CCC/C(C)=C\\CO", "CC/C=C(/C)C(=O)O", "[H]/C(F)=C/F", "C/C=C(/C=C/C)C",
    "CCO.O.O", "c1ccccc1.c1ccccc1C",
    "[Cu+2].[O-]S(=O)(=O)[O-]", "[H][H]", "[H]C([H])([H])[H]", "[H+]",
    "OC(=O)c1ccccc1OC(C)=O", "CC(C)Cc1ccc(cc1)[C@@H](C)C(=O)O",
]


@pytest.mark.parametrize("smiles", ROUND_TRIP)
def test_round_trip_from_every_start_atom(smiles):
    original = S.parse(smiles)
    for start in range(len(original)):
        text, order = S.write(original, start, fullH=True)
        again = S.parse(text)
        assert S.same_molecule(original, again), (start, text)
        assert order[0] == start
        assert sorted(order) == list(range(len(original)))
        # the order list names, for each atom of the text, the atom written
        for new, old in zip(again, order):
            assert new.symbol == original[old].symbol
            assert new.totalH == original[old].totalH


@pytest.mark.parametrize("smiles", ROUND_TRIP)
def test_text_does_not_depend_on_how_the_input_was_written(smiles):
    original = S.parse(smiles)
    reference, _ = S.write(original, 0, fullH=True)
    for start in range(len(original)):
        text, order = S.write(original, start, fullH=True)
        respelled = S.parse(text)
        # the atom that was first in the input, in the respelled molecule
        again, _ = S.write(respelled, order.index(0), fullH=True)
        assert again == reference


def test_writer_without_isomeric_marks_drops_stereo_only():
    toks = S.parse("C[C@H](N)/C=C/[13CH3:4]")
    text, _ = S.write(toks, 0, isomeric=False)
    assert "@" not in text and "/" not in text and "\\" not in text
    assert "[13CH3:4]" in text


def test_writer_marks_and_isotopes_follow_the_tokens():
    toks = S.parse("CCO")
    toks[1].applidata = 9
    toks[2]._atomicMass = 18
    text, _ = S.write(toks, 0)
    assert text == "C[CH2:9][18OH]"


def test_writer_folds_plain_hydrogen_atoms_unless_asked_for_them():
    toks = S.parse("[H]OC([H])([H])[2H]")
    folded, order = S.write(toks, 1)
    assert S.same_molecule(S.parse(folded), S.parse("OC[2H]")) and len(order) == 3
    full, order = S.write(toks, 1, fullH=True)
    assert S.same_molecule(S.parse(full), toks) and len(order) == 6


def esol_smiles():
    path = DATA / "esol_subset500.csv"
    with open(path, newline="") as f:
        return [row["smiles"] for row in csv.DictReader(f)]


def test_round_trip_of_the_esol_base():
    failures = []
    for smiles in esol_smiles():
        original = S.parse(smiles)
        for start in {0, len(original) // 2, len(original) - 1}:
            text, order = S.write(original, start)
            if not S.same_molecule(original, S.parse(text)):
                failures.append((smiles, start, text))
    assert failures == []


def test_esol_texts_are_the_same_whatever_the_spelling():
    failures = []
    for smiles in esol_smiles():
        original = S.parse(smiles)
        reference, _ = S.write(original, 0)
        text, order = S.write(original, len(original) - 1)
        again, _ = S.write(S.parse(text), order.index(0))
        if again != reference:
            failures.append((smiles, reference, again))
    assert failures == []


def test_arbitrary_texts_give_a_molecule_or_a_syntax_error():
    # pieces of SMILES put together at random: whatever the grammar cannot
    # read must come out as SyntaxError (never KeyError or another error)
    import random
    pieces = ["C", "c", "N", "n", "O", "Cl", "[", "]", "13", "H", "H2", "+", "-", "--",
              "@", "@@", ":3", "(", ")", ".", "=", "#", "/", "\\", "1", "2", "%12",
              "=1", "Fe", "se", "*", "[nH]", "[C@H]", "[O-]"]
    rng = random.Random(20261214)
    parsed = 0
    for _ in range(1500):
        text = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 9)))
        try:
            toks = S.parse(text)
        except SyntaxError as e:
            assert len(e.msg.split(";")) >= 4, text
            continue
        parsed += 1
        assert [t.numero for t in toks] == list(range(len(toks)))
        written, _ = S.write(toks, 0, fullH=True)
        assert S.same_molecule(toks, S.parse(written)), (text, written)
    assert parsed > 50


def test_terminals_are_the_lexer_tokens():
    assert smiparserspec_tokens() == tuple(S.vindrake.tokens)


def smiparserspec_tokens():
    from korvel.core import smiparserspec
    return tuple(smiparserspec.tokens)
