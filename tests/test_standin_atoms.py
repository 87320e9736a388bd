"""Atom tables, default connectivity, sort helpers and the base error class."""
import itertools
import pickle
import re
import string

import pytest

from korvel.core import atoms
from korvel.core.atoms import (
    Atomes, AtomsLower, Atomes1, Atomes2, Hydrogenes, SmiError, centraux0,
    centraux1, connectdef, connectivity, keyAtoms, sortatomlist,
)

# Element expressions of the SMILES lexer: every symbol they match must be in
# the atom table (capitalised), or a parsed molecule could not be modelled.
LEXER_ATOMS = [
    "C[laroudsemf]?", "Os?", "N[eaibdpos]?", "S[icernbmg]?", "P[drmtboau]?",
    "H[eofgas]?", "[cnop]", "se?", "as", "A[lrsgutcm]", "B[eraik]?", "D[ys]?",
    "E[urs]", "F[erm]?", "G[aed]", "I[nr]?", "Kr?", "L[iaur]", "M[gnodt]",
    "R[buhenafg]", "T[icebmalh]", "[UVW]", "Xe", "Yb?", "Z[nr]",
]


def test_every_lexer_symbol_is_in_the_table():
    letters = string.ascii_letters
    candidates = list(letters) + [a + b for a, b in itertools.product(letters, repeat=2)]
    matched = {s for s in candidates if any(re.fullmatch(r, s) for r in LEXER_ATOMS)}
    missing = sorted(s for s in matched if s.capitalize() not in Atomes)
    assert missing == []
    assert "*" in Atomes


def test_table_shape():
    assert Atomes[0] == "C"
    assert Atomes[:9] == ["C", "N", "O", "S", "F", "Cl", "Br", "I", "P"]
    assert len(set(Atomes)) == len(Atomes)
    assert all(s == s.capitalize() for s in Atomes)
    assert AtomsLower == [s.lower() for s in Atomes]
    assert set(Atomes1) | set(Atomes2) <= set(Atomes)
    assert all(len(s) == 1 for s in Atomes1) and all(len(s) == 2 for s in Atomes2)
    assert "H" in Hydrogenes and "C" not in Hydrogenes
    assert connectivity["C"] == 4


def test_atom_table_index_past_end_raises():
    with pytest.raises(IndexError):
        Atomes[len(Atomes)]


def test_connectdef_is_a_plain_dict_where_missing_keys_raise():
    assert type(connectdef) is dict
    assert connectdef is atoms.connectdef
    with pytest.raises(KeyError):
        connectdef["no-such-key"]
    assert all(isinstance(v, int) for v in connectdef.values())


def test_central_lists():
    # A non-empty default: the central-atom choice fills an empty list in place.
    assert centraux0 and all(s in Atomes for s in centraux0)
    assert "H" not in centraux0 and "C" in centraux0
    assert centraux1 and "C" in centraux1


@pytest.mark.parametrize("symbols,expected", [
    (["O", "C", "Cl", "N"], ["C", "N", "O", "Cl"]),
    (["Xx", "C", "Aa"], ["C", "Aa", "Xx"]),      # unknown symbols last, by text
    (["n", "c", "N"], ["c", "N", "n"]),            # aromatic spellings sort with their element
])
def test_keyAtoms_orders_by_table(symbols, expected):
    symbols = list(symbols)
    symbols.sort(key=keyAtoms)
    assert symbols == expected


def test_keyAtoms_accepts_anything():
    assert keyAtoms("Zz")[0] == len(Atomes)
    assert keyAtoms(5) == (len(Atomes), "5")


@pytest.mark.parametrize("atomlist,table,kept,missing", [
    (["O", "C", "N"], None, ["C", "N", "O"], []),
    (["Br", "Xx", "C", "Xx", "C"], None, ["C", "Br"], ["Xx"]),
    ([], None, [], []),
    (["O", "C", "S"], ["C", "O"], ["C", "O"], ["S"]),
    (["c", "o"], None, ["c", "o"], []),            # aromatic spellings are known
])
def test_sortatomlist(atomlist, table, kept, missing):
    result = sortatomlist(atomlist) if table is None else sortatomlist(atomlist, table)
    assert isinstance(result, tuple) and len(result) == 2
    assert result[0] == kept
    assert list(result[1]) == missing


def test_sortatomlist_leaves_its_input_alone():
    lst = ["O", "C"]
    sortatomlist(lst)
    assert lst == ["O", "C"]


class _ChildError(SmiError):
    pass


class _GrandChildError(_ChildError):
    pass


@pytest.mark.parametrize("cls", [SmiError, _ChildError, _GrandChildError])
def test_smierror_keeps_message_and_pickles(cls):
    err = cls("bad molecule")
    assert err.message == "bad molecule"
    assert err.args == ("bad molecule",)
    assert str(err) == "bad molecule"
    back = pickle.loads(pickle.dumps(err))
    assert type(back) is cls and back.message == "bad molecule"


def test_smierror_message_can_be_rebound():
    err = SmiError("a")
    err.message = "a: more"
    assert str(err) == "a: more"
