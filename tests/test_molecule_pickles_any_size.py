"""Atoms and bonds pickle flat: a molecule of any size the reader accepts
pickles within the recursion limit, in every protocol, and reads back bonded
as the original.  The molecule itself pickles with its lexer's ring
bookkeeping and without its parser, which its copy makes anew."""
import copy
import gc
import pickle

import pytest

from korvel.core.kestrane import Kestrane


def shape(mol):
    place = {id(t): i for i, t in enumerate(mol)}
    return [(t.symbol, sorted((place[id(b.linkedto(t))], b.bondType) for b in t.cbonds)) for t in mol]


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize("text", ["C" * 200, "C" * 1000, "c1ccccc1" + "CCO" * 300 + "C1CC1"])
def test_a_long_molecule_pickles_and_reads_back_bonded(text, protocol):
    mol = list(Kestrane(text))
    back = pickle.loads(pickle.dumps(mol, protocol))
    assert shape(back) == shape(mol)
    assert [t._rankcache for t in back] == [t._rankcache for t in mol]
    del mol
    gc.collect()
    assert back[1] in [b.linkedto(back[0]) for b in back[0].cbonds]  # held by the copy alone


@pytest.mark.parametrize("pick", [lambda m: m[150], lambda m: m[150].cbonds[0]], ids=["token", "bond"])
def test_one_member_of_a_long_chain_brings_its_molecule(pick):
    mol = list(Kestrane("C" * 300))
    back = pickle.loads(pickle.dumps(pick(mol)))
    token = back if hasattr(back, "symbol") else back.atoms()[0]
    assert len(token._mol) == 300 and shape(list(token._mol)) == shape(mol)


def test_two_molecules_in_one_pickle_stay_apart_and_shared_members_stay_shared():
    first, second = list(Kestrane("CCO")), list(Kestrane("NC=O"))
    a, b, again = pickle.loads(pickle.dumps([first, second, first[1]]))
    assert again is a[1]
    assert shape(a) == shape(first) and shape(b) == shape(second)
    assert {id(t) for t in a[0]._mol}.isdisjoint(id(t) for t in b)


def test_a_shallow_copy_of_a_token_shares_its_bonds_as_before():
    mol = list(Kestrane("CCO"))
    c = copy.copy(mol[1])
    assert c is not mol[1] and c.cbonds is mol[1].cbonds


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize("text", ["C/C=C/[C@@H](F)c1ccccc1.[Na+]", "C" * 1000])
def test_a_molecule_pickles_without_its_parser_and_gets_one_of_its_own(text, protocol):
    mol = Kestrane(text)
    back = pickle.loads(pickle.dumps(mol, protocol))
    assert type(back) is Kestrane and sorted(vars(back)) == sorted(vars(mol))
    assert shape(list(back)) == shape(list(mol))
    assert back.getSmiles(True) == mol.getSmiles(True)
    assert back.lexer is not mol.lexer and back.parser is not mol.parser
    assert back.lexer.Kestrane is back._Kestrane__smitokens
    assert [[t.numero for t in b.atoms()] for b in back.lexer.tokringlist] \
        == [[t.numero for t in b.atoms()] for b in mol.lexer.tokringlist]
    assert all(t._mol is back._Kestrane__smitokens for t in back)


def test_copies_of_a_molecule_make_their_own_parser():
    mol = Kestrane("OC(=O)c1ccccc1")
    deep = copy.deepcopy(mol)
    assert deep.getSmiles() == mol.getSmiles() and deep.lexer.Kestrane is deep._Kestrane__smitokens
    assert {id(t) for t in deep}.isdisjoint(id(t) for t in mol)
    shallow = copy.copy(mol)
    assert shallow._Kestrane__smitokens is mol._Kestrane__smitokens and shallow.lexer is mol.lexer
    assert shallow.parser is not mol.parser and deep.parser is not mol.parser


def test_a_state_without_a_token_list_is_refused_and_one_without_a_lexer_gets_one():
    with pytest.raises(TypeError, match="no token list"):
        Kestrane.__new__(Kestrane).__setstate__({"smiles": "CCO"})
    mol = Kestrane("CCO")
    made = Kestrane.__new__(Kestrane)
    made.__setstate__({k: v for k, v in vars(mol).items() if k not in ("lexer", "parser")})
    assert made.lexer.Kestrane is made._Kestrane__smitokens and made.getSmiles() == "CCO"


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_a_molecule_read_by_the_grammar_pickles(monkeypatch, protocol):
    # the lexer keeps no match of its last token (a regular-expression match
    # does not pickle), after the direct reader was used or not
    from korvel.core import smiparserspec
    Kestrane("CCO")
    with monkeypatch.context() as m:
        m.setitem(smiparserspec._DIRECT, "read", None)
        mol = Kestrane("[13CH3][C@@H](N)C(=O)O")
    back = pickle.loads(pickle.dumps(mol, protocol))
    assert back.getSmiles(True) == mol.getSmiles(True)
