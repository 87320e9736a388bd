"""The compiled canonical writer against the token module's own writer:
the same text, atom-order list, ring-closure numbers, written marks and
ring count on every molecule of the data files and generated variants,
from several start atoms and in several token orders; and the shapes the
compiled writer must carry at any size (long chains, many parts)."""
import random

import pytest

import druglike
from smiles_snapshot import inputs
from korvel.core import smitokens
from korvel.core.smitokens import SmiToken, _WritePlan

from korvel.core import kestrane
Kestrane = kestrane.Kestrane

INPUTS = inputs()
CHUNK = 200


class TokenList(list):
    """A molecule stand-in: the writer reads its tokens and sets its ring
    count, so two writings of one token order can be compared."""
    _ringsmiles = 0


def state(tokens):
    bonds = []
    seen = set()
    for t in tokens:
        for b in t.cbonds:
            if id(b) not in seen:
                seen.add(id(b))
                bonds.append(b._broken)
    return [t.written for t in tokens], bonds


def both_writers(tokens, start, isomeric, fullH):
    """(compiled result, Python result), each with the state it leaves."""
    out = []
    for compiled in (True, False):
        mol = TokenList(tokens)
        for t in tokens:
            t.written = False
        if compiled:
            done = kestrane._writesmiles(mol, start, isomeric, fullH)
            assert done is not None, "the compiled writer declined the module's own tokens"
            text, order, n = done
            mol._ringsmiles = n
        else:
            text, _, order = start._getsmiles_python(mol, list(mol), isomeric, fullH)
        out.append((text, order, mol._ringsmiles, state(tokens)))
    return out


def variants(smiles):
    """Molecules and start atoms to compare: folded and full hydrogens,
    the canonical start and two others, the list order and a shuffled one."""
    rng = random.Random(smiles)
    for full in (False, True):
        mol = Kestrane(smiles, fullH=full)
        tokens = list(mol)
        if not tokens:
            continue
        mol.computedistances(True)
        starts = {mol.getSmilesStart(), 0, rng.randrange(len(tokens))}
        shuffled = tokens[:]
        rng.shuffle(shuffled)
        for order in (tokens, shuffled):
            for s in sorted(starts):
                yield full, order, tokens[s]


@pytest.mark.parametrize("first", range(0, len(INPUTS), CHUNK))
def test_compiled_writer_matches_the_python_writer(first):
    wrong, compared = [], 0
    for smiles in INPUTS[first:first + CHUNK]:
        for full, order, start in variants(smiles):
            for isomeric in (False, True):
                got = both_writers(order, start, isomeric, full)
                compared += 1
                if got[0] != got[1]:
                    wrong.append((smiles, full, isomeric, start.numero, got))
    assert not wrong, wrong[:2]
    assert compared >= len(INPUTS[first:first + CHUNK])


@pytest.mark.parametrize("seed", range(4))
def test_compiled_writer_matches_the_python_writer_on_random_drug_sized_texts(seed):
    wrong = []
    for smiles in druglike.molecules(40, seed):
        try:
            Kestrane(smiles)
        except SyntaxError:  # the grammar refuses it: nothing to write
            continue
        for full, order, start in variants(smiles):
            for isomeric in (False, True):
                got = both_writers(order, start, isomeric, full)
                if got is None or got[0] != got[1]:
                    wrong.append((smiles, full, isomeric, start.numero, got))
    assert not wrong, wrong[:2]


@pytest.mark.parametrize("smiles", [
    "C1CC1" * 60, "C1(CC1)" * 40, "C(CCC)" * 200, "c1ccccc1" * 30 + ".C1CC1" * 30,
    ".".join(["C", "O", "[Na+]", "CC", "C1CC1", "[2H]C"] * 20),
])
def test_long_shapes_match_the_python_writer(smiles):
    mol = Kestrane(smiles)
    tokens = list(mol)
    got = both_writers(tokens, tokens[0], False, False)
    assert got[0] == got[1]


def test_preparation_walk_gives_the_python_walk_closures():
    for smiles in INPUTS[::7] + ["C1CC1" * 40, "C1CC1.C1CC1"]:
        mol = Kestrane(smiles)
        tokens = list(mol)
        if not tokens:
            continue
        plan = _WritePlan(tokens, isomeric=False, fullH=True)
        plan.walk(tokens[0])
        assert kestrane._ringclosures(tokens, tokens[0]) == plan.closures, smiles


def test_populatebrokenbonds_numbers_from_the_molecule_count():
    mol = Kestrane("C1CC1C1CC1")
    mol.clearbrokens()
    mol._ringsmiles = 5
    assert list(mol)[0].populatebrokenbonds(mol) == 2
    assert sorted(b._broken for b in mol.bonds() if b._broken) == [6, 7]
    assert mol._ringsmiles == 7


def test_other_token_classes_are_written_by_the_token_module(compiled_runs):
    class Marked(SmiToken):
        pass

    tokens = [Marked(None, 0, "C"), Marked(None, 1, "O")]
    tokens[0].setcbondto(tokens[1])
    assert kestrane._writesmiles(tokens, tokens[0], False, False) is None
    text, _, order = tokens[0].getSmiles(TokenList(tokens))
    assert (text, order) == ("[C][O]", [0, 1])
    assert compiled_runs()["_writesmiles"] == 0


def test_too_many_open_rings_raise_the_writer_error():
    # every atom of a 30-atom clique bonded to every other: more closures
    # open at once than ring numbers exist
    n = 30
    tokens = [SmiToken(None, i, "C") for i in range(n)]
    for i in range(n):
        for j in range(i + 1, n):
            tokens[i].setcbondto(tokens[j])
    mol = TokenList(tokens)
    with pytest.raises(smitokens._TooManyRings) as compiled:
        tokens[0].getSmiles(mol)
    with pytest.raises(smitokens._TooManyRings) as python:
        tokens[0]._getsmiles_python(mol, tokens)
    assert str(compiled.value) == str(python.value)


@pytest.mark.parametrize("n", [3000])
def test_long_chain_and_many_parts_are_written(n):
    # beyond 1,000 bonds the distances stop, so the text starts mid-chain
    chain = Kestrane("C" * n).getSmiles()
    assert chain.count("C") == n and chain.count("(") == 1
    parts = Kestrane(".".join(["C"] * (n // 3) + ["O"] * (n // 3))).getSmiles()
    assert parts.count(".") == 2 * (n // 3) - 1


def molecule_writing(mol, isomeric):
    text, order = mol.getSmiles(isomeric, withIndList=True)
    return text, order, mol._ringsmiles, state(list(mol))


@pytest.mark.parametrize("first", range(0, len(INPUTS), 400))
def test_molecule_writer_matches_the_token_method_path(first, monkeypatch, compiled_runs):
    # the molecule's own writing (start atom and text in one pass) against
    # the path through its methods with the Python token writer
    mols = [Kestrane(s, fullH=full) for s in INPUTS[first:first + 400:3] for full in (False, True)]
    before = compiled_runs()
    fast = [molecule_writing(m, iso) for m in mols for iso in (False, True)]
    middle = compiled_runs()
    # every text of the first run came from the compiled pass
    assert middle["getSmiles"] - before["getSmiles"] == len(fast)

    def python_writer(self, mol, isomeric=False, fullH=False):
        return self._getsmiles_python(mol, list(mol), isomeric, fullH)

    monkeypatch.setattr(SmiToken, "getSmiles", python_writer)
    slow = [molecule_writing(m, iso) for m in mols for iso in (False, True)]
    after = compiled_runs()
    assert (after["getSmiles"], after["_writesmiles"]) == (middle["getSmiles"], middle["_writesmiles"])
    assert fast == slow


class _Plain(Kestrane):
    """Not the module's own class: written through its methods."""


@pytest.mark.parametrize("cls,taken", [
    # the module's own molecule: distances, start atom and text in one pass
    (Kestrane, {"getSmiles": 1, "_writesmiles": 0, "_ringclosures": 0}),
    # a subclass: through its methods, the token module's compiled walk and writer
    (_Plain, {"getSmiles": 0, "_writesmiles": 1, "_ringclosures": 1}),
])
def test_the_compiled_path_that_writes_a_molecule(cls, taken, compiled_runs):
    mol = cls("OCC1CCN1.c1ccccc1")
    before = compiled_runs()
    assert mol.getSmiles() == "OCC1CCN1.c1ccccc1"
    after = compiled_runs()
    assert {name: after[name] - before[name] for name in taken} == taken


def test_a_start_atom_method_put_in_place_is_called(monkeypatch):
    mol = Kestrane("CCCO")
    monkeypatch.setattr(Kestrane, "getSmilesStart", lambda self: 1)
    assert mol.getSmiles() == "C(CO)C"


@pytest.mark.parametrize("smiles", [
    "C1C[C@]2(N1)[C@H]1C[C@@H]3C[C@H](C1)C[C@H]2C3",
    "CN1CCC[S@+]1[O-]",
    "O1P(=O)([O-])OP(=O)([O-:3])OP1(=O)[O-]",
    "C/C=C/C=C\\C(/C)=C/C",
    "F/C=C/C=C/C=C(/F)\\[2H]",
    "[C@@H]1(F)[C@H](F)[C@@H](F)[C@H](F)[C@@H](F)[C@H]1F",
    "C[C@H]1CC[C@@H](C)CC1.C[C@@H](N)C(=O)O",
    "N[C@@H](C)C(=O)O.[Na+].[Cl-]",
    "C1C[C@H]2C[C@@H]1[C@H]1[C@@H]2C1",
])
def test_stereo_texts_match_the_python_writer_in_many_orders(smiles):
    rng = random.Random(7)
    for full in (False, True):
        mol = Kestrane(smiles, fullH=full)
        tokens = list(mol)
        for _ in range(12):
            order = tokens[:]
            rng.shuffle(order)
            start = order[rng.randrange(len(order))]
            got = both_writers(order, start, True, full)
            assert got[0] == got[1], (smiles, full, start.numero)


@pytest.mark.parametrize("smiles", [
    "C", "CC", "O", "C.C.C", "[CH4:3]", "[13CH4]", "N[C@@H](C)C(=O)O",
    "F/C=C/F", "C1CC1" * 12, "C(CCC)" * 15,
])
@pytest.mark.parametrize("isomeric", [False, True])
def test_writing_from_a_folded_hydrogen_starts_as_from_no_member(smiles, isomeric):
    # a hydrogen token of a full-hydrogen molecule, written with its
    # hydrogens folded, is no atom of the text: the walk starts as the
    # Python writer starts, from the parts' own start atoms
    mol = Kestrane(smiles, fullH=True)
    tokens = list(mol)
    hydrogens = [t for t in tokens if t.symbol == "H"]
    assert hydrogens
    for start in (hydrogens[0], hydrogens[-1]):
        got = both_writers(tokens, start, isomeric, False)
        assert got[0] == got[1], (smiles, start.numero)
        assert not got[0][0].startswith("[H]")


class _Reading(SmiToken):
    """A token writer that shows the ring-closure numbers it was given."""

    def getSmiles(self, mol, isomeric=False, fullH=False):
        text, x, order = SmiToken.getSmiles(self, mol, isomeric, fullH)
        return text + repr(sorted(b._broken for b in mol.bonds())), x, order


def _put_on_molecule(mol, calls):
    mol.getSmilesStart = lambda: calls.append("start") or len(list(mol)) - 1


def _put_distances(mol, calls):
    mol.computedistances = lambda includebroken=False, maxiter=1000: (
        calls.append(("distances", includebroken, maxiter)),
        Kestrane.computedistances(mol, includebroken, maxiter))[1]


def _put_recreate(mol, calls):
    mol.recreatebrokenbonds = lambda: (calls.append("recreate"), Kestrane.recreatebrokenbonds(mol))[1]


def _put_clear(mol, calls):
    mol.clearbrokens = lambda: (calls.append("clear"), Kestrane.clearbrokens(mol))[1]


def _put_token_writer(mol, calls):
    for t in mol:
        t.getSmiles = (lambda t: lambda m, isomeric=False, fullH=False: (
            calls.append("write") or "X%d" % t.numero, None, [t.numero]))(t)


def _put_one_token_writer(mol, calls):
    # on one token: called only when it starts the text
    t = list(mol)[1]
    t.getSmiles = lambda m, isomeric=False, fullH=False: (calls.append("write") or "X%d" % t.numero, None, [t.numero])


def _put_token_walk(mol, calls):
    first = list(mol)[0]
    first.populatebrokenbonds = lambda m: (calls.append("walk"), SmiToken.populatebrokenbonds(first, m))[1]


def _token_subclass(mol, calls):
    # every token but the first of a class whose writer reads the numbers
    for t in list(mol)[1:]:
        t.__class__ = _Reading


@pytest.mark.parametrize("put", [_put_on_molecule, _put_distances, _put_recreate, _put_clear,
                                 _put_token_writer, _put_one_token_writer, _put_token_walk, _token_subclass])
@pytest.mark.parametrize("smiles", ["OCC1CCN1", "c1ccccc1C1CC1", "C1CC1C1CC1.O"])
def test_methods_put_on_a_molecule_or_its_tokens_are_called(put, smiles):
    # a method on the instance (or a token of another class) is taken by
    # the writing as the same method of a subclass is
    own, own_calls = Kestrane(smiles), []
    other, other_calls = _Plain(smiles), []
    put(own, own_calls)
    put(other, other_calls)
    got = own.getSmiles(True, True), [t.written for t in own], sorted(b._broken for b in own.bonds())
    want = other.getSmiles(True, True), [t.written for t in other], sorted(b._broken for b in other.bonds())
    assert got == want
    assert own_calls == other_calls and (own_calls or put in (_token_subclass, _put_one_token_writer))
