"""The model assembly: configuration readers and unit parameters (with the
worked examples of caps and dimension), the unit model, one molecule to its
network model with its debug exits and forced ring openings, a whole base,
the module frame and the demonstration driver."""
import csv
import os
import pickle
import subprocess
import sys
from collections import defaultdict
from configparser import NoOptionError, NoSectionError
from pathlib import Path

import numpy as np
import pytest

import ferrix.driver
from ferrix import ferrixconst as C
from ferrix.driver import NetworkDriver
from korvel.core import QXmodel as Q
from korvel.core import atoms as atomtable
from korvel.core.kestrane import Kestrane
from korvel.core.nalvexworkshop import QXModelError, QXWorshop
from surdel.configparsertoolbox import defaultedConfigParser

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")

TYPICAL = """
[general]
atoms = C,N,O,S,F,Cl,Br,I
grademax = 4
isomax = 2
chiralmax = 2
[model]
hidden = 2
central = C,N,O,S
mol1 = 0
[connectivity]
c = -1
n = -1
o = -1
s = -1
f = -1
cl = -1
br = -1
i = -1
degree2 = -1
degree3 = -1
degree4 = -1
[occurence]
c = 300
n = 100
o = 100
s = 20
f = 10
cl = 20
br = 10
i = 5
[exoccurence]
"""


def config(text, tmp_path, name="m.cfg"):
    path = tmp_path / name
    path.write_text(text)
    return defaultedConfigParser(str(path))


# ---- configuration readers ---------------------------------------------------------------

READERS = [
    ("atoms, labels and structure keys",
     "[general]\nextras = Tag,x2\n[connectivity]\nCl = -1\nc = 2\ntag = 1\nisomer = 0\ndegree3 = 4\nchargem1 = 1\nS = 3\n"
     "[occurence]\ncl = 4, 2\nc = 9\n[exoccurence]\ndegree3 = 7,3\n",
     {"Cl": -1, "C": 2, "Tag": 1, "iso": 0, "dgr3": 4, "qm1": 1, "s": 3}, {"Cl": 2, "C": 9, "dgr3": 3}, ["Tag", "x2"]),
    ("an atom option that is also a label stays an atom",
     "[general]\nextras = N,n\n[connectivity]\nn = 1\n[occurence]\nn = 1\n[exoccurence]\n",
     {"N": 1}, {"N": 1}, ["N", "n"]),
    ("labels differing in capitals: the first one",
     "[general]\nextras = Ab, x,,aB\n[connectivity]\nab = 2\n[occurence]\n[exoccurence]\nisomer1 = 3\n",
     {"Ab": 2}, {"iso1": 3}, ["Ab", " x", "", "aB"]),
    ("numbered labels in number order",
     "[general]\nextra(1) = second\nextra(0) = first\n[connectivity]\n[occurence]\n[exoccurence]\n",
     {}, {}, ["first", "second"]),
    ("an empty extras option hides the numbered ones",
     "[general]\nextras =\nextra(0) = first\n[connectivity]\n[occurence]\n[exoccurence]\n",
     {}, {}, []),
    ("exoccurence wins over occurence",
     "[general]\n[connectivity]\n[occurence]\nqm1 = 5\n[exoccurence]\nqm1 = 8\n",
     {}, {"Qm1": 5, "qm1": 8}, []),
]


@pytest.mark.parametrize("text,connect,mins,extras", [r[1:] for r in READERS], ids=[r[0] for r in READERS])
def test_readers(tmp_path, text, connect, mins, extras):
    cfg = config(text, tmp_path)
    table = Q.readconnect(cfg)
    assert type(table) is defaultdict and dict(table) == connect
    assert list(table) == list(connect)
    assert table["nothing"] == 0 and "nothing" in table
    occ = Q.readmoleculesandstruct(cfg)
    assert dict(occ) == mins and occ["nothing"] == 1000
    assert Q.readextras(cfg) == extras
    # the tables travel to worker processes
    assert pickle.loads(pickle.dumps(occ))["other"] == 1000


@pytest.mark.parametrize("text,exc", [
    ("[general]\n[occurence]\n[exoccurence]\n", NoSectionError),
    ("[general]\n[connectivity]\nc = x\n[occurence]\n[exoccurence]\n", ValueError),
    ("[general]\nextra(0) = a\nextra(2) = b\n[connectivity]\n[occurence]\n[exoccurence]\n", NoOptionError),
    ("[general]\n[connectivity]\n[occurence]\nc = 1,,2\n[exoccurence]\n", ValueError),
])
def test_reader_errors_pass_through(tmp_path, text, exc):
    cfg = config(text, tmp_path)
    with pytest.raises(exc):
        Q.readconnect(cfg)
        Q.readmoleculesandstruct(cfg)


# ---- unit parameters --------------------------------------------------------------------------

ADJUST = """
[general]
atoms = C, N,O
grademax = 7
isomax = 2
chiralmax = 1
extras = x
[model]
hidden = 3
mol1 = {mol1}
[connectivity]
c = -1
n = -1
o = 5
h = 0
isomer = 2
x = -1
[occurence]
c = 1,4
n = 3, 6
[exoccurence]
"""


@pytest.mark.parametrize("mol1,forcehidden,hidden,expected", [
    # count 1: cap 0; count 3: min(2, 3); unlisted: min(1000, 3); 5 stays 5;
    # "o" is no option of "occurence", so it is no atom key
    ("1", False, 2, {"C": 0, "N": 2, "o": 5, "h": 0, "iso": 2, "x": 3, "chi": 0}),
    ("0", False, 2, {"C": -1 + 2, "N": 3, "o": 5, "h": 0, "iso": 2, "x": 3, "chi": 0}),
    ("yes", True, 0, {"C": 0, "N": 1, "o": 5, "h": 0, "iso": 2, "x": 1, "chi": 0}),
])
def test_unit_parameters_from_a_configuration(tmp_path, mol1, forcehidden, hidden, expected):
    cfg = config(ADJUST.format(mol1=mol1), tmp_path)
    mine = {"keep": 1}
    charges = ["qp1"]
    res = Q.AdjustFromConfig(cfg, atoms=5, hidden=hidden, connect=mine, chargelist=charges,
                             forcehidden=forcehidden)
    atoms, h, maxgrade, isomer, chirality, connect, classif, stickers, chargelist = res
    assert atoms == ["C", " N", "O"]
    assert h == (hidden if forcehidden else 3)
    assert (maxgrade, isomer, chirality, classif) == ("7", "2", 0, False)
    if mol1 == "0":
        expected["C"] = 1  # the smallest count itself: min(1, 3)
    assert dict(connect) == expected
    assert stickers == ["x"] and chargelist is charges and mine == {"keep": 1}


def test_without_configuration_the_arguments_come_back(connectdef):
    res = Q.AdjustFromConfig()
    assert res[:5] == (3, 2, 7, False, False) and res[6] is None
    assert res[5] is atomtable.connectdef
    again = Q.AdjustFromConfig()
    assert again[7] is res[7] and again[8] is res[8] and res[7] is not res[8]


@pytest.mark.parametrize("text,exc,words", [
    # no "atoms": the missing option is named (not an AttributeError of the default)
    ("[general]\ngrademax = 1\n[model]\nhidden = 2\n", NoOptionError, ["atoms", "general"]),
    ("[general]\natoms = C\n[model]\n", NoOptionError, ["hidden"]),
    ("[general]\natoms = C\n[model]\nhidden = 2\n", NoOptionError, ["grademax"]),
])
def test_unit_parameters_refuse_missing_options(tmp_path, text, exc, words):
    with pytest.raises(exc) as err:
        Q.AdjustFromConfig(config(text, tmp_path))
    for w in words:
        assert w in str(err.value)


@pytest.mark.parametrize("hidden,connect,stickers,dim", [
    (3, {"C": -1, "N": -1, "O": 5, "dgr1": 2, "dgr2": 3, "iso": 0}, ["a", "b"], 33),
    (3, {}, [], 16),
    (0, {"N": -1, "O": -1, "C": 9, "x": -3}, [], 3),
])
def test_dimension(hidden, connect, stickers, dim):
    assert Q.getDimension(hidden, connect, stickers) == dim


# ---- unit model -----------------------------------------------------------------------------


def test_unit_model(tmp_path, connectdef):
    connectdef.update({"C": -1, "N": -1, "O": -1})
    st = Q.Config2UnitModel(atoms=2, hidden=2)
    ws = pickle.loads(st)
    assert type(ws) is QXWorshop and ws.driver.mainModel.inputNames[:3] == ["C", "N", "dgr2"]
    assert ws.natom == 2
    assert connectdef["C"] == 2  # the workshop rewrote the shared default table
    st2, inputs, params = Q.Config2UnitModel(atoms=True, hidden=2, unitfilename=str(tmp_path / "u.xml"),
                                             fulloutput=True)
    assert inputs[:2] == ["C", "dgr2"] and pickle.loads(st2).natom == 1 and params == list(pickle.loads(st2).driver.mainModel.iterParamNames)
    assert (tmp_path / "u.xml").read_text().lstrip().startswith("<")
    a, b = pickle.loads(st2), pickle.loads(st2)
    assert a.driver is not b.driver


def test_unit_model_from_a_configuration(tmp_path):
    cfg = config(TYPICAL, tmp_path)
    ws = pickle.loads(Q.Config2UnitModel(cfg, atoms=3, hidden=5, connect={"Z": 1}))
    assert ws.driver.mainModel.inputNames == ["C", "N", "O", "S", "F", "Cl", "Br", "I", "dgr2", "dgr3", "dgr4"]
    assert ws.hidden == 2
    ws = pickle.loads(Q.Config2UnitModel(cfg, hidden=5, forcehidden=True))
    assert ws.hidden == 5


# ---- one molecule ---------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def unit():
    return Q.Config2UnitModel(atoms=["C", "N", "O"], hidden=2, connect={"C": -1, "N": -1, "O": -1})


@pytest.mark.parametrize("index,shape", [
    (0, "mol"), (1, "mol"), (2, "mol"), (3, "sk,mol"), (4, "sk,mol"), (5, "sk,mol,reliquat"),
    (6, "sk,mol,atomlist"), (7, "text"), (8, "sk,mol,atomlist,driver"), (9, "mol,driver"), (100, "driver"),
    ("3", "driver"),
])
def test_debug_exits(unit, index, shape):
    res = Q.smiles2model_("OCC(=S)N", unit, modelname="Amide", outputindex=index, centraux=["C"], atoms=["C", "N", "O"],
                          fullH=0)
    parts = shape.split(",")
    got = res if len(parts) > 1 else (res,)
    assert len(got) == len(parts)
    for kind, value in zip(parts, got):
        if kind == "mol":
            assert isinstance(value, Kestrane) and len(value) == 5
        elif kind == "sk":
            assert [len(layer) for layer in value] == [1, 3, 1]
        elif kind == "reliquat":
            assert value == ["S"]
        elif kind == "atomlist":
            assert value == ["C", "N", "O"]
        elif kind == "text":
            assert isinstance(value, str) and "Amide" in value
        else:
            assert value.name == "Amide" and value.mainModel.outputNames[0] == "Property"
            assert value.mainModel.comments[-3:-1] == ['nom="Amide"', 'smiles="OCC(=S)N"']
            assert value.info[C.INPUT_COUNT] == 0


def test_molecule_given_as_kestrane_is_changed_in_place(unit):
    mol = Kestrane("C1CCC1")
    d = Q.smiles2model_(mol, unit, modelname="Cyclobutane", centraux=["C"], atoms=["C"])
    assert mol._ringmodel == 1 and not d.doubt
    assert sum(t.modelbrokencount for t in mol) == 2


@pytest.mark.parametrize("smiles,ringmodel,cut,error", [
    # a bonded pair: its bond is cut first (number 1), the skeleton goes on from 2
    ("C1CC[CH2:2][CH2:2]1", 1, [(3, 4, 1)], None),
    ("C1CC[CH2:2]C[CH2:3]1", 1, [], None),
    ("C[CH2:2]C", None, None, "Unpaired forced ring openng after "),
    ("[CH3:2][CH2:3][CH2:2]C", None, None, "Unpaired forced ring openng after "),
])
def test_forced_ring_openings(unit, smiles, ringmodel, cut, error):
    if error:
        with pytest.raises(QXModelError) as err:
            Q.smiles2model_(smiles, unit, centraux=["C"], atoms=["C"], outputindex=1, fullH=0)
        assert err.value.message.startswith(error)
        return
    mol = Q.smiles2model_(smiles, unit, centraux=["C"], atoms=["C"], outputindex=1, fullH=0)
    assert mol._ringmodel == ringmodel
    cuts = sorted(tuple(sorted(t.numero for t in b.atoms())) + (b._modelbroken,) for b in mol.bonds()
                  if b._modelbroken)
    assert cuts == cut
    sk, mol = Q.smiles2model_(smiles, unit, centraux=["C"], atoms=["C"], outputindex=3, fullH=0)
    assert mol._ringmodel == ringmodel + 1  # the skeleton cut the remaining ring from there


def test_central_atom_error_names_the_model_and_candidates(unit):
    with pytest.raises(QXModelError) as err:
        Q.smiles2model_("OO", unit, modelname="Peroxyde é", centraux=["C"], atoms=["C", "O"])
    assert err.value.message == "Central atom is None for Peroxyde é. Maybe enlarge the proposed list ['C']"


def test_configuration_overrides(tmp_path, unit):
    cfg = config(TYPICAL.replace("[general]\n", "[general]\nfullhydrogen = No\nextras = x\n")
                 .replace("[connectivity]\n", "[connectivity]\nh = 1\nx = 1\n"), tmp_path)
    st = Q.Config2UnitModel(cfg)
    mol = Q.smiles2model_("CCO", st, config=cfg, outputindex=1, fullH=0)
    # "fullhydrogen" says no, then "h" says yes: explicit hydrogens
    assert len(mol) == 9
    d = Q.smiles2model_("CCO", st, config=cfg)
    assert d.mainModel.inputNames == ["x"]


def test_whole_base_builds_and_doubt_marks_several_components(tmp_path):
    cfg = config(TYPICAL, tmp_path)
    st = Q.Config2UnitModel(cfg)
    with open(os.path.join(DATA, "Base321logP+M.csv"), newline="") as f:
        rows = list(csv.reader(f, delimiter=";"))[1:]
    assert len(rows) == 321
    doubtful = []
    for name, smiles, *_ in rows:
        d = Q.smiles2model(smiles, unitst=st, modelname=name, config=cfg)
        assert d.info[C.INPUT_COUNT] == 0 and d.mainModel.paramCount > 0
        if d.doubt:
            doubtful.append(smiles)
        d.destroyModel()
    assert doubtful == [s for _, s, *_ in rows if "." in s]


# ---- one call ------------------------------------------------------------------------------------


def test_one_call_forwards_orphans_and_uses_a_given_unit_model(tmp_path):
    unitfile = tmp_path / "unit.xml"
    atoms = ["C", "N", "O"]
    plain = Q.smiles2model("CCS", atoms=atoms, centraux=["C"], connect={"C": -1}, fullH=0,
                           unitfilename=str(unitfile))
    assert unitfile.exists()
    pruned = Q.smiles2model("CCS", atoms=atoms, centraux=["C"], connect={"C": -1}, orphans=1, fullH=0)
    names = lambda d: sorted(n.name for n in d.mainModel.nodes)  # noqa: E731
    assert len(names(pruned)) < len(names(plain))
    assert not any(n.startswith("[S") and "H0" in n for n in names(pruned))
    unitfile.unlink()
    st = Q.Config2UnitModel(atoms=atoms, hidden=3, connect={"C": -1})
    given = Q.smiles2model("CCS", unitst=st, hidden=1, atoms=atoms, centraux=["C"], fullH=0,
                           unitfilename=str(unitfile))
    assert given.mainModel.hidden == 3 and not unitfile.exists()


# ---- module frame and driver --------------------------------------------------------------------------


def test_module_frame(monkeypatch):
    assert Q.__doc__ == "Module korvel.korvel.core.QXmodel\n"
    assert Q.pickle.__name__ == "_pickle" and Q.NoOptionError is NoOptionError
    assert Q.QXWorshop is QXWorshop and Q.connectdef is atomtable.connectdef
    for f in ("readconnect", "readmoleculesandstruct", "readextras", "getDimension", "AdjustFromConfig",
              "Config2UnitModel", "smiles2model", "smiles2model_"):
        assert getattr(Q, f).__module__ == "korvel.core.QXmodel"
    assert "outputindex" in Q.smiles2model_.__doc__
    for f in ("readconnect", "readmoleculesandstruct", "readextras", "getDimension", "AdjustFromConfig",
              "Config2UnitModel", "smiles2model"):
        assert getattr(Q, f).__doc__ is None
    # sibling functions are looked up when called
    calls = []
    monkeypatch.setattr(Q, "Config2UnitModel", lambda **kw: calls.append(kw) or pickle.dumps(QXWorshop(
        atoms=["C"], connect={})))
    Q.smiles2model("C", atoms=["C"], centraux=["C"], fullH=0)
    assert calls and calls[0]["forcehidden"] is False


def test_functions_show_their_names_and_shared_defaults():
    import inspect
    lists = []
    for name, count in [("readconnect", 0), ("readmoleculesandstruct", 0), ("readextras", 0), ("getDimension", 3),
                        ("AdjustFromConfig", 12), ("Config2UnitModel", 14), ("smiles2model", 22),
                        ("smiles2model_", 21)]:
        f = getattr(Q, name)
        assert f.__qualname__ == name and f.__name__ == name
        defaults = f.__defaults__ or ()
        assert len(defaults) == count and f.__kwdefaults__ is None
        params = inspect.signature(f).parameters
        assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params.values())
        by_name = dict(zip(list(params)[len(params) - count:], defaults))
        if "connect" in by_name:
            assert by_name["connect"] is atomtable.connectdef
        lists += [by_name[k] for k in ("stickerlist", "chargelist") if k in by_name]
    # nine shared lists, no two the same object
    assert len(lists) == 9 and len({id(l) for l in lists}) == 9 and all(l == [] for l in lists)
    assert Q.AdjustFromConfig() == (3, 2, 7, False, False, atomtable.connectdef, None,
                                    Q.AdjustFromConfig.__defaults__[9], Q.AdjustFromConfig.__defaults__[10])
    assert Q.smiles2model_.__defaults__[-2:] == (Q.QC.ISOALGO_0, Q.QC.FULLH)
    assert Q.smiles2model.__defaults__[0] == "" and Q.smiles2model.__defaults__[-1] == Q.QC.FULLH
    with pytest.raises(TypeError):
        Q.smiles2model_("C")


def test_demonstration_driver(tmp_path):
    import korvel
    env = dict(os.environ)
    root = str(Path(korvel.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    env["KORVEL_TEST_FILES"] = str(tmp_path)
    env["FERRIX_APPDATA_DIR"] = str(tmp_path / "appdata")
    run = subprocess.run([sys.executable, "-m", "korvel", "QXmodel"], env=env, capture_output=True, text=True,
                         check=False)
    assert run.returncode == 0, run.stderr
    out = run.stdout.splitlines()
    assert out[:3] == ["running nalvex.model", "", "C[N+]([O-])=O"]
    marks = [out.index("diststruct"), out.index("('atomlist', ['C', 'N', 'O'])"),
             out.index('<?xml version="1.0" encoding="UTF-8"?>'), len(out) - 1]
    assert marks == sorted(marks) and out[-1] == "Done"
    # the skeleton: the carbon, its neighbours (explicit hydrogens), the oxygens
    assert out[marks[0] + 1:marks[0] + 4] == ["[C0]", "[H1, H2, H3, N4]", "[O5, O6]"]
    assert (tmp_path / "model" / "unit.nml").exists() and (tmp_path / "model" / "model.nml").exists()
    run = subprocess.run([sys.executable, "-c", "import korvel.core.QXmodel"], env=env, capture_output=True,
                         text=True, check=False)
    assert (run.returncode, run.stdout, run.stderr) == (0, "", "")


@pytest.mark.parametrize("smiles,layers,debug", [("C", 1, None), ("CO", 2, 1), ("CCO", 2, 1)])
def test_debug_flag_after_the_second_layer(unit, smiles, layers, debug):
    sk, mol, atomlist, d = Q.smiles2model_(smiles, unit, centraux=["C"], atoms=["C", "O"], fullH=0, outputindex=8)
    assert len(sk) == layers
    assert d.info.get(C.DEBUGDLL) == debug


# ---- unit model bytes ------------------------------------------------------------------------


UNIT_KINDS = {
    "default": dict(),
    "no hidden": dict(hidden=0),
    "one hidden": dict(hidden=1),
    "five hidden, isomers": dict(hidden=5, isomer=True),
    "stickers and charges": dict(hidden=1, stickerlist=["x", "y"], chargelist=[1, -1, 2],
                                 connect={"C": -1, "N": 2, "O": 1, "qp1": 1, "qm1": 2}),
    "isomers, chirality, grades": dict(hidden=3, maxgrade=6, isomer=True, chirality=True),
    "classifier, one-atom molecules": dict(classif=True, mol1=True),
    "forced hidden": dict(hidden=4, forcehidden=True),
    "single node the first atom kind feeds too": dict(hidden=-1),
}


def unit_of(kind, tmp_path):
    if kind == "configuration":
        return Q.Config2UnitModel(config(TYPICAL, tmp_path), stickerlist=["z"])
    kw = dict(atoms=["C", "N", "O"], connect={"C": -1, "N": -1, "O": -1})
    kw.update(UNIT_KINDS[kind])
    return Q.Config2UnitModel(**kw)


@pytest.mark.parametrize("kind", list(UNIT_KINDS) + ["configuration"])
@pytest.mark.parametrize("protocol", [None, 0, 1, 2, 3, 4, 5])
def test_every_unit_model_the_package_makes_restores(tmp_path, monkeypatch, kind, protocol):
    """Unit models are read without running anything, yet every kind the
    package makes, pickled again under any protocol, gives its network: the
    one the interpreter's own reader gives."""
    st = unit_of(kind, tmp_path)
    given = st if protocol is None else pickle.dumps(pickle.loads(st), protocol)
    extras = ["x", "y"] if kind == "stickers and charges" else ["z"] if kind == "configuration" else []
    run = lambda u, f=Q.smiles2model_: f("OCC(=O)N", unitst=u, modelname="m", centraux=["C"],  # noqa: E731
                                          atoms=["C", "N", "O"], stickerlist=extras, fullH=0, outputindex=7)
    expected = run(st)
    assert run(given) == expected and run(bytearray(given)) == expected
    assert run(given, Q.smiles2model) == expected
    monkeypatch.setattr(ferrix.driver, "_restricted_loads",
                        lambda data, classes, what, **checks: pickle.loads(bytes(data)))
    assert run(given) == expected


@pytest.mark.parametrize("hidden", [np.int64(2), np.int32(0), np.uint8(3)],
                         ids=["int64", "int32 single layer", "uint8"])
def test_a_unit_model_made_from_numpy_numbers_restores_as_from_plain_ones(hidden):
    plain = hidden.item()
    st = Q.Config2UnitModel(atoms=["C", "N"], hidden=hidden)
    assert st == Q.Config2UnitModel(atoms=["C", "N"], hidden=plain)
    run = lambda u: Q.smiles2model_("CCN", unitst=u, centraux=["C"], atoms=["C", "N"], fullH=0)  # noqa: E731
    assert run(st).mainModel.toBytes() == run(Q.Config2UnitModel(atoms=["C", "N"], hidden=plain)).mainModel.toBytes()


class _Reduce(object):
    def __init__(self, call, *args):
        self.call, self.args = call, args

    def __reduce__(self):
        return self.call, self.args


class _Foreign(object):
    pass


def _reconstructed(cls):
    # a protocol-1 pickle that makes an instance of `cls` through copyreg
    return pickle.dumps(pickle.loads(Q.Config2UnitModel()), 1).replace(
        b"ckorvel.core.nalvexworkshop\nQXWorshop\n", ("c%s\n%s\n" % (cls.__module__, cls.__qualname__)).encode())


@pytest.mark.parametrize("make, exc, words", [
    (lambda m: pickle.dumps(_Reduce(os.mkdir, m)), pickle.UnpicklingError, "may not name posix.mkdir"),
    (lambda m: pickle.dumps(_Reduce(eval, "__import__('os').mkdir(%r)" % m)), pickle.UnpicklingError,
     "may not name builtins.eval"),
    (lambda m: pickle.dumps(_Reduce(open, m, "w"), 0), pickle.UnpicklingError,
     r"may not name _?io\.open"),  # builtins.open lives in _io from Python 3.13
    (lambda m: pickle.dumps([_Foreign()]), pickle.UnpicklingError, "may not name test_qxmodel._Foreign"),
    (lambda m: _reconstructed(_Foreign), pickle.UnpicklingError, "may not name test_qxmodel._Foreign"),
    (lambda m: pickle.dumps([1, "plain"]), TypeError, "a list, not a unit model"),
    (lambda m: pickle.dumps(pickle.loads(Q.Config2UnitModel()).driver), TypeError,
     "a NetworkDriver, not a unit model"),
    (lambda m: Q.Config2UnitModel()[:-7], pickle.UnpicklingError, "no pickled unit model"),
    (lambda m: b"not a pickle", pickle.UnpicklingError, "no pickled unit model"),
])
@pytest.mark.parametrize("function", ["smiles2model_", "smiles2model"])
def test_unit_model_bytes_never_run_code(tmp_path, make, exc, words, function):
    marker = tmp_path / "ran"
    st = make(str(marker))
    with pytest.raises(exc, match=words):
        getattr(Q, function)("CCO", unitst=st, centraux=["C"], atoms=["C", "O"], fullH=0)
    assert not marker.exists()


# ---- unit model bytes: sizes the caller's bytes would set ---------------------------------------------


def _pushed(obj):
    # the opcodes that push `obj` (a pickle without its header and end mark)
    return pickle.dumps(obj, 2)[2:-1]


def _made_with(cls, args, kwargs=None):
    # `cls` named, then made with the caller's arguments: REDUCE, or NEWOBJ /
    # NEWOBJ_EX (the instance-making opcodes given arguments)
    head = b"\x80\x04c%s\n%s\n" % (cls.__module__.encode(), cls.__qualname__.encode())
    if kwargs is None:
        return head + _pushed(tuple(args)) + b"R."
    if kwargs == {}:
        return head + _pushed(tuple(args)) + b"\x81."
    return head + _pushed(tuple(args)) + _pushed(kwargs) + b"\x92."


def _unit(**state):
    # a unit model the package made, its state changed before pickling
    ws = pickle.loads(Q.Config2UnitModel(atoms=["C", "N", "O"], hidden=2, connect={"C": -1, "N": -1, "O": -1}))
    for key, value in state.items():
        if value is None:
            del ws.__dict__[key]
        else:
            ws.__dict__[key] = value
    return pickle.dumps(ws)


def _unit_driving(model):
    ws = pickle.loads(_unit())
    ws.driver.mainModel = model
    return pickle.dumps(ws)


def _unit_made_driver():
    ws = pickle.loads(_unit())
    ws.driver = _Reduce(NetworkDriver, ws.driver.mainModel)
    return pickle.dumps(ws)


def _unit_templated(**kw):
    # a unit model whose template network (copied at every atom) is that of
    # another unit model, its own network and sizes left as they were
    other = pickle.loads(Q.Config2UnitModel(atoms=["C", "N", "O"], connect={"C": -1, "N": -1, "O": -1}, **kw))
    return _unit(_ebauche=other._ebauche)


def _unit_announcing_nodes():
    # the driver's network announces 2**31 - 1 nodes in its first hidden layer
    st = _unit()
    at = st.index(b"\x02\x00\x00\x00H0\x02\x00\x00\x00") + 6
    return st[:at] + b"\xff\xff\xff\x7f" + st[at + 4:]


CALLED = "may not call %s with arguments"
REFUSED = "unit model data refused: "


@pytest.mark.parametrize("make, exc, words", [
    # a template of 40 hidden nodes is built and used in milliseconds; one
    # of 3000 took 24 s and 2.2 GB
    (lambda: _made_with(QXWorshop, (["C", "N", "O"], 40)), pickle.UnpicklingError,
     CALLED % "korvel.core.nalvexworkshop.QXWorshop"),
    (lambda: pickle.dumps(_Reduce(QXWorshop, ["C", "N", "O"], 40), 0), pickle.UnpicklingError,
     CALLED % "korvel.core.nalvexworkshop.QXWorshop"),
    (lambda: _made_with(QXWorshop, (["C", "N", "O"], 40), {}), pickle.UnpicklingError,
     CALLED % "korvel.core.nalvexworkshop.QXWorshop"),
    (lambda: _made_with(QXWorshop, (), {"atoms": ["C", "N", "O"], "hidden": 40}), pickle.UnpicklingError,
     CALLED % "korvel.core.nalvexworkshop.QXWorshop"),
    (_unit_made_driver, pickle.UnpicklingError, CALLED % "ferrix.driver.NetworkDriver"),
    (lambda: _unit(hidden=10 ** 6), pickle.UnpicklingError,
     REFUSED + "its hidden count is 1000000, but its network's first hidden layer has 2 nodes"),
    (lambda: _unit(hidden=2 ** 70), pickle.UnpicklingError, REFUSED + "its hidden count is out of range"),
    (lambda: _unit(hidden=3), pickle.UnpicklingError, REFUSED + "its hidden count is 3, but"),
    (lambda: _unit(singlelayer=True), pickle.UnpicklingError,
     REFUSED + "its network has 4 layers, not the 3 of the single-layer shape"),
    (lambda: _unit(natom=10 ** 9), pickle.UnpicklingError,
     REFUSED + "its natom is 1000000000, but its network has 9 inputs"),
    (lambda: _unit(isomax=7), pickle.UnpicklingError, REFUSED + "its isomax is 7, not 0 or 3"),
    (lambda: _unit(toktable=[1] * 10), pickle.UnpicklingError,
     REFUSED + r"its toktable is not an empty list \(a unit model holds no token yet\)"),
    (lambda: _unit(addtokenrow=QXWorshop), pickle.UnpicklingError,
     "holds korvel.core.nalvexworkshop.QXWorshop as a value; the library's pickles name a class or function only "
     "to make an object"),
    (lambda: _unit(addtokenrow=1), pickle.UnpicklingError,
     REFUSED + "it holds addtokenrow, which a unit model never holds"),
    (lambda: _unit(_ebauche=None), pickle.UnpicklingError, REFUSED + "it lacks _ebauche"),
    (lambda: _unit(_ebauche="text"), pickle.UnpicklingError, REFUSED + "its _ebauche is not the pickled template"),
    (lambda: _unit(grademax=2.5), pickle.UnpicklingError, REFUSED + "its grademax is not an integer"),
    (lambda: _unit_driving([1, 2]), pickle.UnpicklingError,
     REFUSED + "its driver is not the library's network driver holding one network"),
    (_unit_announcing_nodes, ValueError, "network data announces more nodes than it holds"),
    # 60 nodes at every atom of a molecule whose links are made for 2
    (lambda: _unit_templated(hidden=60), pickle.UnpicklingError,
     REFUSED + r"its template network has layers of 9, 60, 60, 1 nodes, not the 9, 2, 2, 1 of its network"),
    (lambda: _unit_templated(hidden=2, maxgrade=40), pickle.UnpicklingError,
     REFUSED + r"its template network has layers of 42, 2, 2, 1 nodes, not the 9, 2, 2, 1 of its network"),
    (lambda: _unit_templated(hidden=-1), pickle.UnpicklingError,
     REFUSED + r"its template network has layers of 9, 1, 1 nodes, not the 9, 2, 2, 1 of its network"),
    (lambda: _unit(_ebauche=b"\x80\x02cos\nsystem\n(S'echo'\ntR."), pickle.UnpicklingError, "may not name os.system"),
], ids=["QXWorshop called", "QXWorshop called, protocol 0", "QXWorshop made with arguments",
        "QXWorshop made with keywords", "NetworkDriver called", "hidden far beyond its network",
        "hidden beyond any integer", "hidden one beyond", "shape flipped", "natom", "isomax",
        "tokens already", "a method replaced", "an attribute of its own", "no template", "template not bytes", "fractional grade",
        "driver of no network", "network announcing nodes", "template of more hidden nodes",
        "template of more inputs", "template of the single-layer shape", "template running code"])
def test_unit_model_bytes_never_size_what_is_built(make, exc, words):
    """A unit model the package writes makes its workshop and driver empty
    and gives them their state, sized by the template network it holds: a
    constructor called with the caller's arguments, or a state whose sizes
    are not its network's, is refused before anything is built."""
    with pytest.raises(exc, match=words):
        Q.smiles2model_("CCO", make(), "m", "p", centraux=["C"], atoms=["C", "N", "O"], fullH=0)
