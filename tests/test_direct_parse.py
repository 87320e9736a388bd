"""The direct reading of SMILES texts (in C++, inside the parser that the
grammar's parser generator returns) against PLY's parse with the grammar
actions: identical token lists, bonds in the same `cbonds` order, ring
bookkeeping, `par`, rank cache, lexer and parser state and canonical texts;
and every text or setting it does not cover goes through PLY, with PLY's
errors."""
import copy
import copyreg
import pickle
import sys

import pytest

import druglike
from smiles_snapshot import inputs, molecule_fields

from korvel.core import kestrane
from korvel.core import smiparserspec as S
from korvel.core import smitokens, vindrake
from korvel.core.smitokens import SmiToken

INPUTS = inputs()
CHUNK = 200

EXTRA = [
    "F/C=C/F", "F/C=C\\F", "C(/F)=C/F", "F\\C=C/C=C/C", "C/1=C/CCCCCC1", "C/C=C1/CCCC1",
    "N[C@@H](C)C(=O)O", "N[C@H](C)C(=O)O", "[C@]1(F)(Cl)CC1", "C[C@H]1CC[C@@H](C)CC1",
    "F[C@@](Cl)(Br)I", "[C@TH1](F)(Cl)(Br)I", "[C@TH2H](F)(Cl)Br", "F[C@AL1](Cl)=C=C", "[Fe@TB12]",
    "[Co@OH25](F)(F)(F)(F)(F)F", "[Pt@SP3](F)(Cl)(Br)I", "[C@](F)(Cl)Br", "[N@+](C)(F)(Cl)Br",
    "[13CH3+:2]", "[NH4++]", "[O-2]", "[O--]", "[Na+].[Cl-]", "[2H]C([2H])[2H]", "[H][H]", "[H]C",
    "[*]C", "C[*:3]", "[12C@@H](F)(Cl)Br", "[se]1cccc1", "c1cc[nH]c1", "[as]1cccc1", "c1ccsc1",
    "C%10CCCC%10", "C%01CC%01", "C1CC%01", "C%99CC%99", "C12CC1C2", "C1CC1C1CC1", "C=1CCC=1",
    "C-1CC-1", "C#1CC1", "C1CC=1", "c1ccccc1-c1ccccc1", "c1cc~cc1", "C~C", "C$C", "CC(C)(C)C",
    "C(C)(C)(C)C", "C(.C)C", "C.C", "CC.CC.C", "C1.C1", "ClC(Br)Cl", "BrB", "B", "OCl", "C(C(C(C)))",
    "C1CCCCC1 cyclohexane", "C C(", "CC\tethane", "S(=O)(=O)O", "P(=O)(O)O", "N#N", "[Hg+2]", "[Zn]",
    "[U]", "[Xe]", "[Yb]", "C[Si](C)C", "[OH3+]", "[CH2-]", "[C+][C-]", "[N+](=O)[O-]",
    "C1(/F)=C/CCCC1", "F/C=C/C=C/C=C\\F", "[H]/C(F)=C(\\[H])F", "C(\\F)=C/F", "F/C(/Cl)=C/F",
    "c1ccc2c(c1)cccc2", "O=C1CCC(=O)N1", "C1=CC=CC=C1",
    "C(" * 499 + "C" + ")" * 499,
]

PLY_ERRORS = [
    "", "C1CC", "C((C)", "C(", ")C", "C)", "CC=", "C=.C", "C..C", "[C", "[C@XX]", "[CHH]", "[C+-]",
    "[C++-]", "[C:]", "[C::1]", "C11", "C1C1", "C=1CC#1", "Q", "[Q]", "C%1", "C%1C", "[1234567890C]",
    "[C:1234567890]", "C\u0661CC\u0661", "[\u0661\u0663C]", "Cé", "C\nC", "(C)", "C(C)(", "C.(C)",
    "C=1CC/1", "[C@@@H]", "[C@TH3]", "[CH+0+]", "[C+0+]", "[C]]", "C=(C)", "C(=)C",
    # a NUL is no element symbol
    "[\x00]", "C[\x00]C", "[\x00H+]", "[13\x00]",
]


@pytest.fixture
def through_ply(monkeypatch):
    """Molecules built while the direct reader declines every text."""
    kestrane.Kestrane("C")  # the reader's set-up is done

    def build(text, **kw):
        with monkeypatch.context() as m:
            m.setitem(S._DIRECT, "read", None)
            return kestrane.Kestrane(text, **kw)
    return build


def was_direct(mol):
    return "_smiparsestate" not in vars(mol.lexer)


def state(mol):
    """Everything of a molecule the two paths must agree on."""
    toks = list(mol)
    number = {id(t): t.numero for t in toks}
    number.update({id(b): (b.atoms()[0].numero, b.atoms()[1].numero)
                   for t in toks for b in t.cbonds})

    def cache(t):
        # the signature is ordered by object ids: compared by atom numbers
        sig, key = t._rankcache
        # (atoms taken out by the completion are no longer numbered)
        return sorted((number.get(e[0], -1),) + e[1:5]
                      + (sorted((number.get(i, (-1, -1)), k) for i, k in e[5]),) for e in sig), key

    lexer, parser = mol.lexer, mol.parser
    return (
        molecule_fields(mol),
        [list(vars(t)) for t in toks],
        [cache(t) for t in toks],
        [(type(t._mol) is list and t._mol is mol._Kestrane__smitokens) for t in toks],
        lexer.Kestrane is mol._Kestrane__smitokens, lexer.tokringdict,
        (lexer.lexdata, lexer.lexpos, lexer.lexlen, lexer.lexstate, lexer.lexstatestack, lexer.lineno),
        (parser.statestack, [(s.type, getattr(s, "value", None)) for s in parser.symstack],
         parser.state, parser.token == lexer.token),
    )


def written(mol, *args, **kw):
    """The canonical text, or the error the writer raises (both paths alike)."""
    try:
        return mol.getSmiles(*args, **kw)
    except Exception as e:  # noqa: BLE001 - compared between the paths
        return type(e), str(e)


@pytest.mark.parametrize("first", range(0, len(INPUTS) + len(EXTRA), CHUNK))
def test_direct_reading_matches_the_grammar(first, through_ply, compiled_runs):
    texts = (INPUTS + EXTRA)[first:first + CHUNK]
    wrong = []
    for s in texts:
        before = compiled_runs()["_fastparse"]
        fast = kestrane.Kestrane(s)
        middle = compiled_runs()["_fastparse"]
        slow = through_ply(s)
        assert (middle - before, compiled_runs()["_fastparse"] - middle) == (1, 0), s
        assert was_direct(fast) and not was_direct(slow), s
        if state(fast) != state(slow):
            wrong.append((s, state(fast), state(slow)))
            continue
        for args in ((), (True,)):
            if written(fast, *args) != written(slow, *args):
                wrong.append((s, args))
        full = written(kestrane.Kestrane(s, fullH=1), True, fullH=True)
        if full != written(through_ply(s, fullH=1), True, fullH=True):
            wrong.append((s, "fullH"))
    assert not wrong, wrong[:2]


@pytest.mark.parametrize("seed", range(4))
def test_direct_reading_matches_the_grammar_on_random_drug_sized_texts(seed, through_ply):
    wrong = []
    for s in druglike.molecules(80, seed):
        error = error_of(kestrane.Kestrane, s)
        if error is not None:  # a text the grammar refuses: refused alike
            assert error == error_of(through_ply, s), s
            continue
        fast, slow = kestrane.Kestrane(s), through_ply(s)
        assert was_direct(fast) and not was_direct(slow), s
        if state(fast) != state(slow):
            wrong.append((s, "read"))
        for args in ((), (True,)):
            if written(fast, *args) != written(slow, *args):
                wrong.append((s, args))
        if written(kestrane.Kestrane(s, fullH=1), True, fullH=True) != written(through_ply(s, fullH=1), True,
                                                                               fullH=True):
            wrong.append((s, "fullH"))
    assert not wrong, wrong[:2]


def error_of(build, text):
    try:
        build(text)
    except Exception as e:  # noqa: BLE001 - the type and text are compared
        return type(e), str(e)
    return None


@pytest.mark.parametrize("text", PLY_ERRORS)
def test_texts_the_reader_declines_go_through_the_grammar(text, through_ply, compiled_runs):
    got = error_of(kestrane.Kestrane, text)
    assert compiled_runs()["_fastparse"] == 0
    assert got == error_of(through_ply, text)
    if got is None:
        fast, slow = kestrane.Kestrane(text), through_ply(text)
        assert not was_direct(fast)
        assert state(fast) == state(slow)


class OtherToken(smitokens.SmiToken):
    pass


def _other_init(self, *args, **kw):
    smitokens.SmiToken.__init__.__wrapped__(self, *args, **kw)
    self.extra = 1


@pytest.mark.parametrize("change", [
    "bond table", "charge table", "token class", "token init", "bond class", "valence table",
    "finishing", "strictness",
])
def test_a_changed_table_or_class_routes_through_the_grammar(change, monkeypatch, through_ply):
    text = "[13CH3+:2]C(=O)/C=C/[C@@H](F)C1CC1"
    expected = state(through_ply(text))
    if change == "bond table":
        monkeypatch.setitem(vindrake._bond_types, "=", (3, 0))
    elif change == "charge table":
        monkeypatch.setitem(vindrake._charge_values, "+", 2)
    elif change == "token class":
        monkeypatch.setattr(S, "SmiToken", OtherToken)
    elif change == "token init":
        init = smitokens.SmiToken.__init__

        def counting(self, *args, **kw):
            init(self, *args, **kw)
        monkeypatch.setattr(smitokens.SmiToken, "__init__", counting)
    elif change == "bond class":
        monkeypatch.setattr(S, "SmiBond", type("OtherBond", (S.SmiBond,), {"__slots__": ()}))
    elif change == "valence table":
        monkeypatch.setitem(smitokens._VALENCES, "C", (5,))
        expected = None  # the changed table gives another molecule
    elif change == "finishing":
        monkeypatch.setattr(S, "_finish", S._finish)
        monkeypatch.setattr(S, "sortBonds", lambda toks: smitokens.sortBonds(toks))
    elif change == "strictness":
        monkeypatch.setattr(vindrake, "strict_opensmiles", vindrake.strict_opensmiles)
        vindrake.set_strict_opensmiles(False)
        monkeypatch.undo  # noqa: B018 - restored below
    try:
        mol = kestrane.Kestrane(text)
        if change == "valence table":
            # read directly, through the table as it stands now
            assert was_direct(mol) and mol[1]._hcount == 1
            assert state(mol) == state(through_ply(text))
            return
        assert not was_direct(mol)
        if change not in ("bond table", "charge table", "token class", "bond class"):
            assert state(mol) == expected
    finally:
        if change == "strictness":
            vindrake.set_strict_opensmiles(True)


class _ReadsOtherwise(dict):
    """A value table equal to the stock one whose items read otherwise."""

    def __getitem__(self, key):
        value = dict.__getitem__(self, key)
        return {"-": (2, 0), "+": 3}.get(key, value)


def _retyped(table, key, value):
    out = dict(table)
    out[key] = value
    return out


@pytest.mark.parametrize("name,make", [
    ("_bond_types", lambda t: _retyped(t, "/", (1, True))),
    ("_bond_types", lambda t: _retyped(t, "\\", (1, -1.0))),
    ("_bond_types", lambda t: _retyped(t, "-", (1, 0.0))),
    ("_bond_types", lambda t: _retyped(t, "=", (2.0, 0))),
    ("_bond_types", _ReadsOtherwise),
    ("_charge_values", lambda t: _retyped(t, "+", True)),
    ("_charge_values", _ReadsOtherwise),
])
def test_an_equal_table_of_other_types_routes_through_the_grammar(name, make, monkeypatch,
                                                                  through_ply):
    monkeypatch.setattr(vindrake, name, make(getattr(vindrake, name)))
    for text in ("F/C=C\\C-C=C[CH2+]", "CC(/F)=C/F"):
        mol = kestrane.Kestrane(text)
        assert not was_direct(mol)
        assert state(mol) == state(through_ply(text))


def test_parser_of_another_grammar_module_is_plain(tmp_path):
    from ply.yacc import LRParser
    from smiles_support import build
    _, parser = build()
    assert isinstance(parser, LRParser) and type(parser) is not LRParser
    assert parser.parse.__doc__ == LRParser.parse.__doc__


@pytest.fixture
def python_invariants(monkeypatch):
    """Invariants computed by the token module's own code."""
    def run(fn, *args):
        with monkeypatch.context() as m:
            m.setattr(smitokens, "_FAST", [None])
            return fn(*args)
    return run


def _oddvalues(toks):
    toks[0]._atomicMass = 13.5
    toks[-1].applidata = "7"


@pytest.mark.parametrize("text,fullH,change", [
    ("CC(=O)Oc1ccccc1C(=O)O", 0, None), ("CC(=O)Oc1ccccc1C(=O)O", 1, None),
    ("[13CH3+:2]C(=O)/C=C/[C@@H](F)C1CC1.[Na+].[Cl-]", 1, None), ("C1CC1.C1CC1", 0, None),
    ("OCC(O)CO", 0, _oddvalues), ("[2H]C([2H])([2H])Cl", 1, None), ("[H][H]", 1, None),
])
def test_compiled_invariants_match_the_token_module(text, fullH, change, python_invariants,
                                                    compiled_runs):
    assert smitokens._fastinvariants() is not None
    mol = kestrane.Kestrane(text, fullH=fullH)
    toks = list(mol)
    if change:
        change(toks)
    for t in toks:
        t.__dict__.pop("_rankcache", None)
    slow = python_invariants(smitokens.atomInvariants, toks)
    slowcache = [t._rankcache for t in toks]
    before = compiled_runs()
    fast = smitokens.atomInvariants(toks)
    assert fast == slow and [t._rankcache for t in toks] == slowcache
    # single tokens: from the cache while the part stands, afresh once it changed
    assert [smitokens.atomInvariant(t) for t in toks] == [slow[id(t)] for t in toks]
    toks[0]._hcount += 1
    fresh = [smitokens.atomInvariant(t) for t in toks]
    after = compiled_runs()
    assert (after["_atominvariants"] - before["_atominvariants"],
            after["_atominvariant"] - before["_atominvariant"]) == (1, 2 * len(toks))
    for t in toks:
        del t._rankcache
    assert fresh == [python_invariants(smitokens.atomInvariant, t) for t in toks]
    assert fresh != [slow[id(t)] for t in toks]


def _caches(mol):
    """Every token's rank cache, ids replaced by atom and bond numbers
    (-1 for atoms taken out since)."""
    toks = list(mol)
    number = {id(t): t.numero for t in toks}
    number.update({id(b): (b.atoms()[0].numero, b.atoms()[1].numero) for t in toks for b in t.cbonds})
    return [(sorted((number.get(e[0], -1),) + e[1:5] + (sorted((number.get(i, (-1, -1)), k) for i, k in e[5]),)
                    for e in t._rankcache[0]), t._rankcache[1]) for t in toks]


@pytest.mark.parametrize("text,unread", [
    ("CC(=O)Oc1ccccc1C(=O)O", True), ("[NH4+].[13CH3:2]C1CC1", True),
    # the completion reads the caches of the atoms around stereo marks
    ("F/C=C/[C@@H](F)Cl", False),
])
def test_rank_cache_is_made_when_read_as_it_stood_when_read_in(text, unread, through_ply):
    fast, slow = kestrane.Kestrane(text), through_ply(text)
    assert was_direct(fast)
    if unread:
        assert all(type(t._rankheld) is kestrane._DeferredRankCache for t in fast)
    # the molecule changes before the caches are read: they still hold the
    # molecule as it was read in, as the grammar's caches do
    for mol in (fast, slow):
        mol[0]._hcount += 1
        mol[1].charge = 3
        mol.remove(mol[-1])
    assert _caches(fast) == _caches(slow)
    assert all(type(t._rankheld) is tuple for t in fast)
    # made once: read again, the very same tuples
    assert all(t._rankcache is t._rankcache for t in fast)


@pytest.mark.parametrize("copier", [
    copy.copy, copy.deepcopy, lambda t: pickle.loads(pickle.dumps(t)),
    lambda t: pickle.loads(pickle.dumps(t, protocol=2)),
], ids=["copy", "deepcopy", "pickle", "pickle2"])
def test_a_token_copied_before_its_cache_is_read_carries_the_cache(copier):
    mol = kestrane.Kestrane("OC(=O)c1ccccc1")
    copied = copier(mol[2])
    assert copied._rankcache == mol[2]._rankcache
    assert type(copied._rankcache) is tuple


class _Slotted(SmiToken):
    __slots__ = ("extra", "__own")


@pytest.mark.parametrize("copier", [
    copy.copy, copy.deepcopy, lambda t: pickle.loads(pickle.dumps(t)),
    lambda t: pickle.loads(pickle.dumps(t, protocol=0)),
], ids=["copy", "deepcopy", "pickle", "pickle0"])
def test_a_token_of_a_class_with_slots_of_its_own_copies_them(copier):
    tok = kestrane.Kestrane("OC(=O)c1ccccc1")[2]
    own = _Slotted(None, 0, "C")
    own.extra, own._Slotted__own = [5], "kept"
    own._rankcache = tok._rankcache
    copied = copier(own)
    assert (copied.extra, copied._Slotted__own) == ([5], "kept")
    assert copied._rankcache == tok._rankcache
    assert sorted(vars(copied)) == sorted(vars(own))


def _depth():
    frame, n = sys._getframe(), 0
    while frame is not None:
        frame, n = frame.f_back, n + 1
    return n


def test_a_molecule_deep_copies_as_deeply_as_when_the_cache_was_in_the_dictionary():
    # a deep copy walks the molecule atom after atom along its bonds; the
    # cache's slot must not add steps per atom (with the slot's state beside
    # the dictionary, a 58-atom chain no longer fitted in 1,000 frames)
    mol = kestrane.Kestrane("C" * 58)
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(_depth() + 1000)
    try:
        copied = copy.deepcopy(mol)
    finally:
        sys.setrecursionlimit(limit)
    assert [t._rankcache for t in copied] == [t._rankcache for t in mol]
    assert [sorted(vars(t)) for t in copied] == [sorted(vars(t)) for t in mol]


def test_a_token_pickled_with_its_cache_in_its_dictionary_reads_it():
    # the layout of tokens pickled before the cache had a slot
    tok = kestrane.Kestrane("OC(=O)c1ccccc1")[2]

    class Stored:
        def __reduce_ex__(self, protocol):
            state = dict(vars(tok), _rankcache=tok._rankcache)
            return copyreg._reconstructor, (SmiToken, object, None), state

    read = pickle.loads(pickle.dumps(Stored(), 2))
    assert type(read) is SmiToken
    assert read._rankcache == tok._rankcache
    assert "_rankcache" not in vars(read)


def test_rank_cache_missing_reads_as_a_missing_attribute():
    tok = kestrane.Kestrane("CO")[0]
    del tok._rankcache
    assert getattr(tok, "_rankcache", None) is None and not hasattr(tok, "_rankcache")
    with pytest.raises(AttributeError, match="'SmiToken' object has no attribute '_rankcache'"):
        del tok._rankcache
    with pytest.raises(TypeError):
        kestrane._DeferredRankCache()


def test_the_reader_keeps_its_cache_type_when_the_library_is_loaded_again():
    # loaded a second time under another name, the library must not hand
    # out caches of a type the token module does not know as deferred; run
    # in a child, since a second load rebinds the library's state for every
    # test that would follow in this process
    import subprocess
    code = (
        "import importlib.util\n"
        "from korvel.core import kestrane\n"
        "spec = importlib.util.spec_from_file_location('kestrane', kestrane.__file__)\n"
        "spec.loader.exec_module(importlib.util.module_from_spec(spec))\n"
        "mol = kestrane.Kestrane('OC(=O)c1ccccc1')\n"
        "assert '_smiparsestate' not in vars(mol.lexer)\n"
        "assert type(mol[2]._rankcache) is tuple\n"
        "assert mol[2]._rankcache == mol[2]._rankcache\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_a_reader_in_another_thread_never_sees_the_table_half_made(monkeypatch, capfd):
    """The direct reader's table is made on first use; a molecule read in
    another thread while it is being made used to meet it half made (a
    KeyError printed, and the molecule read by the grammar)."""
    import threading
    monkeypatch.setattr(S, "_DIRECT", {})
    made = S._directsetup
    others = []

    def setup():
        if not others:
            t = threading.Thread(target=lambda: others.append(kestrane.Kestrane("CC(=O)O").getSmiles()))
            others.append(t)
            t.start()
            t.join()
        return made()

    monkeypatch.setattr(S, "_directsetup", setup)
    assert kestrane.Kestrane("c1ccccc1O").getSmiles() == "Oc1ccccc1"
    assert others[1:] == ["CC(=O)O"]
    assert S._DIRECT["read"] is not None
    assert "Lexer" not in capfd.readouterr().out


@pytest.mark.parametrize("change", ["rebind", "class", "table", "rebind after removal",
                                    "class member after removal", "class member added"])
def test_a_change_after_a_direct_reading_sends_the_next_through_the_grammar(change, monkeypatch, compiled_runs):
    """What the reader found stock once (and remembers) is read again after
    a rule is rebound, a class member replaced or a value table changed in
    place, also where the name was removed and bound again (it then sits
    elsewhere in its namespace), or a class gains a member it must not have;
    undone, the reader takes the texts again."""
    kestrane.Kestrane("CCO")
    kestrane.Kestrane("CCO")  # found stock twice: remembered
    finish = S._finish
    grade = property(SmiToken.__dict__["grade"].fget)
    with monkeypatch.context() as m:
        if change == "rebind":
            m.setattr(S, "_finish", lambda *a, **k: finish(*a, **k))
        elif change == "class":
            # a member that does the same, yet is not the one read
            m.setattr(SmiToken, "grade", grade)
        elif change == "table":
            m.setitem(vindrake._bond_types, "~", (1.5, 1))
        elif change == "rebind after removal":
            m.delattr(S, "_finish")
            m.setattr(S, "_finish", lambda *a, **k: finish(*a, **k), raising=False)
        elif change == "class member after removal":
            m.delattr(SmiToken, "grade")
            m.setattr(SmiToken, "grade", grade, raising=False)
        else:
            m.setattr(SmiToken, "__setattr__", lambda self, n, v: object.__setattr__(self, n, v), raising=False)
        before = compiled_runs()["_fastparse"]
        mol = kestrane.Kestrane("CCO")
        assert compiled_runs()["_fastparse"] == before and not was_direct(mol)
    before = compiled_runs()["_fastparse"]
    assert was_direct(kestrane.Kestrane("CCO"))
    assert compiled_runs()["_fastparse"] == before + 1


@pytest.fixture
def bond_table():
    """The live bond table, its items and their order put back after the
    test."""
    table = vindrake._bond_types
    saved = list(table.items())
    yield table
    table.clear()
    table.update(saved)


def _set(table, key, value):
    table[key] = value


@pytest.mark.parametrize("change,direct", [
    # equal to the stock item, of another type
    (lambda t: _set(t, "~", (1.5, False)), False),
    (lambda t: _set(t, "-", (1.0, 0)), False),
    (lambda t: t.pop("$"), False),
    (lambda t: _set(t, "?", (1, 0)), False),
    # another value, then an equal one that is another object
    (lambda t: (_set(t, "~", (1.5, 1)), _set(t, "~", tuple([1.5, 0]))), True),
    # the same items in another order
    (lambda t: t.update([("-", t.pop("-"))]), True),
    # an item removed and put back
    (lambda t: _set(t, "~", t.pop("~")), True),
], ids=["retyped tuple item", "retyped tuple", "removed", "added", "equal again", "reordered", "put back"])
def test_a_value_table_changed_in_place_after_a_direct_reading_is_compared_again(
        change, direct, bond_table, compiled_runs, through_ply):
    """The live table the reader found equal to its own is compared again
    after any change in place: an item equal by value but of another type,
    removed or added sends the text through the grammar; a table equal
    again, whatever its objects or order, is read directly, as the grammar
    reads it."""
    text = "F/C=C\\C-C=C[CH2+]C~C#C"
    kestrane.Kestrane(text)
    kestrane.Kestrane(text)  # found stock twice: remembered
    change(bond_table)
    before = compiled_runs()["_fastparse"]
    mol = kestrane.Kestrane(text)
    assert was_direct(mol) is direct
    assert compiled_runs()["_fastparse"] == before + direct
    assert state(mol) == state(through_ply(text))
    mol = kestrane.Kestrane(text)  # and again, once remembered
    assert was_direct(mol) is direct
