"""Molecules and the cyclic garbage collector: a reference cycle a caller
makes through a molecule, its atoms, bonds, lexer or parser is freed by
`gc.collect()`, whichever way the molecule was read, and the package's own
calls leave no molecule behind."""
import copy
import gc
import io
import os
import shutil
import weakref

import pytest

from korvel.core import QXmodel, qxprograms, smiparserspec
from korvel.core.kestrane import Kestrane

import modelset_support as support

TEXTS = ["CC(=O)Oc1ccccc1C(=O)O", "C/C=C/[C@@H](F)c1ccccc1.[Na+]", "CN1C=NC2=C1C(=O)N(C(=O)N2C)C",
         "OCC[NH3+]", "C1CC1C#N", "[2H]C([2H])Cl"]
COUNT = 200


def _owner(m):
    m[0].owner = m


def _owner_through_dict(m):
    vars(m[1])["owner"] = m


def _list(m):
    m[0].held = [1, m]


def _closure(m):
    def where():
        return m
    m[0].where = where


def _lambda(m):
    m[-1].where = lambda: m


def _exception(m):
    try:
        raise ValueError(m)
    except ValueError as e:  # its traceback holds this frame, which holds m
        m[0].error = e


def _lexer(m):
    m.lexer.x = m


def _parser(m):
    m.parser.x = m


def _lexer_itself(m):
    m.lexer.me = m.lexer


def _parse_state(m):
    m.parser.symstack[-1].x = m


def _bond_list(m):
    m[0].cbonds.append(m)


def _token_list(m):
    m._Kestrane__smitokens[0].again = m._Kestrane__smitokens


class _Owned(Kestrane):
    """A molecule whose atoms name their owner."""

    def __init__(self, *args, **kwargs):
        Kestrane.__init__(self, *args, **kwargs)
        for atom in self:
            atom.owner = self


def _each_other(m):
    other = Kestrane("NCC(=O)O")
    m[0].other = other
    other[0].other = m
    return [other]


def _shallow_copy(m):
    c = copy.copy(m)
    m[0].twin = c
    c.twin = m
    c.parser.x = c
    return [c]


def _deep_copy(m):
    c = copy.deepcopy(m)
    m[0].twin = c
    c[0].twin = m
    return [c]


PATTERNS = {
    "atom names its molecule": _owner,
    "atom names it through __dict__": _owner_through_dict,
    "a list on an atom": _list,
    "a closure on an atom": _closure,
    "a lambda on an atom": _lambda,
    "an exception stored on an atom": _exception,
    "lexer names the molecule": _lexer,
    "parser names the molecule": _parser,
    "lexer names itself": _lexer_itself,
    "parse state names the molecule": _parse_state,
    "bond list holds the molecule": _bond_list,
    "token list holds itself": _token_list,
    "subclass whose atoms name their owner": None,
    "two molecules name each other": _each_other,
    "copy.copy crossed with the original": _shallow_copy,
    "copy.deepcopy crossed with the original": _deep_copy,
}


def _read(how, text, cls=Kestrane):
    if how == "fullH":
        return cls(text, fullH=1)
    return cls(text)


@pytest.fixture(params=["direct reader", "grammar", "fullH"])
def how(request):
    """The three reading paths: the compiled reader, the grammar alone, and
    the path that adds hydrogen atoms."""
    if request.param == "grammar":
        with pytest.MonkeyPatch.context() as m:
            m.setitem(smiparserspec._DIRECT, "read", None)
            yield request.param
    else:
        yield request.param


def _alive(refs):
    return sum(r() is not None for r in refs)


def _watch(objs):
    """Weak references to the molecules and to what a caller reaches from
    them: lexer, parser, the first atom and its first bond."""
    refs = []
    for m in objs:
        refs += [weakref.ref(m), weakref.ref(m.lexer), weakref.ref(m.parser), weakref.ref(m[0])]
        if m[0].cbonds:
            refs.append(weakref.ref(m[0].cbonds[0]))
    return refs


@pytest.mark.parametrize("pattern", list(PATTERNS))
def test_a_cycle_through_a_molecule_is_freed_by_the_collector(pattern, how):
    make = PATTERNS[pattern]
    refs = []
    for i in range(COUNT):
        text = TEXTS[i % len(TEXTS)]
        m = _read(how, text, _Owned if make is None else Kestrane)
        others = (make(m) if make else None) or []
        refs += _watch([m] + others)
        del m, others
    gc.collect()
    assert _alive(refs) == 0, "%d of %d objects outlived the collection" % (_alive(refs), len(refs))


def test_a_cycle_made_after_the_molecule_was_used_is_freed():
    # written, ranked, measured and copied first: whatever the calls left
    # on the molecule, a cycle through it still goes
    refs = []
    for i in range(COUNT // 4):
        m = Kestrane(TEXTS[i % len(TEXTS)])
        m.getSmiles()
        m.computedistances()
        m[0].owner = m
        m.lexer.x = m.parser
        refs += _watch([m])
        del m
    gc.collect()
    assert _alive(refs) == 0


# ---- the package's own calls leave no molecule behind ---------------------------

class _Recorder(object):
    """Stands for the class Kestrane in a module's globals: makes the
    molecule the module asked for and keeps a weak reference to it."""

    def __init__(self):
        self.refs = []

    def __call__(self, *args, **kwargs):
        m = Kestrane(*args, **kwargs)
        self.refs.append(weakref.ref(m))
        return m


@pytest.fixture
def recorded(monkeypatch):
    rec = _Recorder()
    monkeypatch.setattr(qxprograms, "Kestrane", rec)
    monkeypatch.setattr(QXmodel, "Kestrane", rec)
    return rec


def _rows(count):
    return [[name, smiles, str(value)] for name, smiles, value in support.base321("logS", count)]


def _molecules_left(rec, *keep):
    del keep
    gc.collect()
    return _alive(rec.refs)


def test_analysebase_leaves_no_molecule(recorded):
    res = qxprograms.analysebase([["Name", "SMILES", "logS"]] + _rows(40), titlesfirst=True)
    assert len(res[9]) == 40 and len(recorded.refs) == 40
    assert _molecules_left(recorded, res) == 0


def test_smiles2model_leaves_no_molecule(recorded):
    atoms = ["C", "N", "O", "c", "n"]
    texts = ["CCO", "c1ccncc1C(=O)N", "OCC(C)N"]
    nets = [QXmodel.smiles2model(t, atoms=atoms, centraux=["C", "c"], connect={"C": -1}, fullH=0, hidden=1)
            for t in texts]
    unit = QXmodel.Config2UnitModel(atoms=atoms, hidden=1, connect={"C": -1})
    nets += [QXmodel.smiles2model_(t, unit, "m%d" % i, centraux=["C", "c"], atoms=atoms)
             for i, t in enumerate(texts)]
    assert len(recorded.refs) == 6
    assert _molecules_left(recorded, nets) == 0
    # a molecule given already made is the caller's, and goes with it
    m = Kestrane("CC(=O)O")
    m[0].owner = m
    ref = weakref.ref(m)
    net = QXmodel.smiles2model_(m, unit, "acid", centraux=["C"], atoms=atoms)
    del m
    gc.collect()
    assert ref() is None
    del net


def _create(tmp_path, rows, **kw):
    return qxprograms.createmodeltrainingbase(
        [["Name", "SMILES", "logS"]] + rows, outputdir=str(tmp_path), modulename="gcset",
        atoms=["C", "N", "O", "S", "F", "Cl", "Br", "I", "P", "c", "n", "o", "s"], hidden=1,
        writer=io.StringIO(), fanprogress=False, **kw)


def test_other_format_creation_leaves_no_molecule(recorded, tmp_path):
    from ferrix import ferrixconst as C
    _create(tmp_path, _rows(12), savingformat=C.SF_NML)
    assert len(recorded.refs) >= 12
    assert _molecules_left(recorded) == 0


@pytest.mark.skipif(shutil.which("cc") is None, reason="no C compiler")
def test_compiled_creation_and_training_leave_no_molecule(recorded, tmp_path, monkeypatch):
    monkeypatch.setattr(qxprograms, "USE_PARALLEL_MODEL", 0)  # the molecules made in this process
    mf, _ = _create(tmp_path, _rows(12))
    assert len(recorded.refs) >= 12
    assert _molecules_left(recorded) == 0
    log = io.StringIO()
    driver = qxprograms.loadbase(os.path.basename(mf), log, workingdir=os.path.dirname(mf))
    with driver:
        qxprograms.trainbase(driver, initcount=2, epochs=5, seed=3, callback=None)
    del driver
    assert _molecules_left(recorded) == 0
