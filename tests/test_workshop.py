"""The compiled workshop: the template built from the unit parameters (the
caller's table and atom list normalised in place), the template links, the
specialisation of a token, the row absorption (on the engine or through a
subclass's own methods, with the same result), finishing, and the module
frame (error class, pickling across processes, globals read at call time)."""
import os
import pickle
import subprocess
import sys
from pathlib import Path

import pytest

from ferrix import ferrixconst as C
from ferrix.driver import NetworkDriver
from ferrix.util.modelworkshop import modelWorkshop
from korvel.core import atoms as atomtable
from korvel.core import nalvexworkshop as nw
from korvel.core.atoms import SmiError

from workshop_support import Token

QXWorshop, QXModelError = nw.QXWorshop, nw.QXModelError


def layers(ws):
    info = ws.driver.info
    return [info[l, C.II_P_LAYER_LENGTH] for l in range(info[C.LAYER_COUNT])]


def input_links(ws):
    """{input name: [(hidden node, link name or None for a fixed 1.0 link)]}"""
    model = ws.driver.mainModel
    names = model.inputNames
    out = {}
    for (ol, oi), (tl, ti), name, value in model.links():
        if ol == 0:
            assert tl == 1
            if name is None:
                assert value == 1.0
            out.setdefault(names[oi], []).append((ti, name))
    return {k: sorted(v) for k, v in out.items()}


# ---- template layout ------------------------------------------------------------------


@pytest.mark.parametrize("kw,inputs,lengths", [
    (dict(), ["C", "N", "O"], [3, 3, 3, 1]),
    (dict(atoms="N,O", connect={}), ["N", "O"], [2, 3, 3, 1]),
    (dict(atoms="N, O", connect={}), ["N", " O"], [2, 3, 3, 1]),
    (dict(atoms=0, connect={}), [], [0, 3, 3, 1]),
    (dict(atoms=-2, connect={}), [], [0, 3, 3, 1]),
    (dict(atoms="", connect={}), [""], [1, 3, 3, 1]),
    (dict(atoms=["N", "O"], hidden=2, connect={"O": 0, "N": -1}), ["N"], [1, 2, 2, 1]),
    (dict(atoms=["N", "n", "O"], connect={"n": 0}), ["O"], [1, 3, 3, 1]),
    (dict(atoms=["C"], hidden=0, maxgrade="4", isomer=1, chirality=True, connect={}),
     ["C", "iso1", "iso2", "chi1", "chi2", "dgr2", "dgr3", "dgr4"], [8, 1, 1]),
    (dict(atoms=["C"], hidden=1, connect={"qm1": 0, "qp1": 2, "C": 1, "pm4": 1}, chargelist=None,
          stickerlist=["x", "y"]), ["C", "qp1", "pm4", "x", "y"], [5, 1, 1, 1]),
    (dict(atoms=["C"], connect={}, chargelist=None, stickerlist=None), ["C"], [1, 3, 3, 1]),
], ids=["defaults", "text", "text-blank", "zero", "negative", "empty-text", "zero-value",
        "lower-case-key", "single-layer-all-families", "charges-from-table", "none-lists"])
def test_inputs_and_layers(connectdef, kw, inputs, lengths):
    ws = QXWorshop(**kw)
    assert ws.driver.mainModel.inputNames == inputs
    assert layers(ws) == lengths
    assert ws.natom == len([i for i in inputs if i in ("C", "N", "O", "n", "", " O")])
    assert ws.toktable == [] and ws.hidden == max(kw.get("hidden", 3), 1)


@pytest.mark.parametrize("atoms,table,kept", [
    (["N", "O", "C"], {"N": 0, "O": 0}, ["C"]),
    (["C", "N", "O"], {"C": 0, "O": 0}, ["N"]),
    (["N", "n", "C"], {"n": 0}, ["C"]),
    (["Br", "Cl", "C", "I"], {"br": 0, "cl": 0, "C": 2}, ["C", "I"]),
    (["N", "C", "N", "N", "O"], {"N": 0}, ["C", "O"]),
    (["O", "C", "O"], {"O": 0, "C": 0}, []),
    ("Aq0,Aq1,Aq2", {"Aq0": 0, "Aq2": 0}, ["Aq1"]),
], ids=["two-in-a-row", "first-and-last", "both-cases", "lower-case-keys", "repeated", "all", "text"])
def test_atoms_with_no_link_are_all_removed(atoms, table, kept):
    given = list(atoms) if isinstance(atoms, list) else atoms
    ws = QXWorshop(atoms=given, hidden=2, connect=dict(table))
    assert ws.driver.mainModel.inputNames == kept and ws.natom == len(kept)
    if isinstance(atoms, list):
        assert given == kept  # the caller's list loses them too


UNIT_OF_SINGLETONS = r"""
import sys
from surdel.configparsertoolbox import defaultedConfigParser
from korvel.core import QXmodel
unit, inputs, params = QXmodel.Config2UnitModel(defaultedConfigParser(sys.argv[1]), fulloutput=True)
print(inputs)
"""


def test_atoms_seen_once_leave_the_unit_model(tmp_path):
    # With mol1 on (the default), an atom seen in one molecule only gets no
    # link: every atom of this configuration is removed from the template.
    cfg = tmp_path / "m.cfg"
    cfg.write_text("[general]\natoms = Cl,C,Br\ngrademax = 3\nisomax = 0\nchiralmax = 0\n"
                   "[model]\nhidden = 2\ncentral = C\n[connectivity]\ncl = -1\nc = -1\nbr = -1\n"
                   "[occurence]\ncl = 1\nc = 1\nbr = 1\n[exoccurence]\n")
    import korvel
    env = dict(os.environ)
    root = str(Path(korvel.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    # a child process: the faulty walk over the shrinking list crashed the interpreter
    run = subprocess.run([sys.executable, "-c", UNIT_OF_SINGLETONS, str(cfg)], env=env, capture_output=True,
                         text=True, check=False)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "['dgr2', 'dgr3']"


def test_caller_objects_are_rewritten_in_place():
    atoms = ["N", "O", "S"]
    table = {"O": 0, "N": -1, "S": 7, "x": 2}
    ws = QXWorshop(atoms=atoms, hidden=2, connect=table, stickerlist=["x"])
    assert atoms == ["N", "S"] and ws.natom == 2
    assert table == {"O": 0, "N": 2, "S": 2, "x": 2}
    with pytest.raises(AttributeError, match="pop"):
        QXWorshop(atoms=("N", "O"), connect={"O": 0})
    with pytest.raises(IndexError):
        QXWorshop(atoms=len(atomtable.Atomes) + 1, connect={})
    with pytest.raises(ValueError):
        QXWorshop(maxgrade="four", connect={})
    with pytest.raises(TypeError):
        QXWorshop(hidden="3", connect={})


def test_default_table_is_shared_and_rewritten_once(connectdef):
    connectdef.update({"C": -1, "N": -1, "O": -1})
    QXWorshop(hidden=2)
    assert connectdef == {"C": 2, "N": 2, "O": 2}
    ws = QXWorshop(hidden=5)
    assert connectdef == {"C": 2, "N": 2, "O": 2}
    assert input_links(ws)["N"] == [(0, "N-H0"), (1, "N-H1")]


@pytest.mark.parametrize("kw,activation,comments", [
    (dict(), ["", "TANH", ""], ["python generated for nalvex (ferrixPy)", "hiddenatom=3"]),
    (dict(hidden=0, classif=1), ["", "SIGMOID"], ["python generated for nalvex (ferrixPy)", "linear single layer"]),
    (dict(hidden=1, classif=None), ["", "TANH", ""], ["python generated for nalvex (ferrixPy)", "hiddenatom=1"]),
])
def test_activations_and_first_comments(kw, activation, comments):
    ws = QXWorshop(atoms=["C"], connect={}, **kw)
    model = ws.driver.mainModel
    acts = [model.node(l, 0).activation for l in range(1, model.layerCount)]
    assert acts == activation
    assert model.comments[:2] == comments
    assert ws.driver.modelName == "Unit"


# ---- template links -----------------------------------------------------------------------


@pytest.mark.parametrize("kw,links,hidden_attr,linear,closing", [
    (dict(atoms=["N", "O"], hidden=3, connect={"N": -1, "O": 2}),
     {"N": [(0, None), (1, None), (2, None)], "O": [(0, "O-H0"), (1, "O-H1")]}, 3, False,
     ["connect['N']=3", "connect['O']=2"]),
    (dict(atoms=["C", "N"], hidden=5, connect={"N": 8}),
     {"C": [(i, None) for i in range(5)], "N": [(i, "N-H%d" % i) for i in range(5)]}, 5, False,
     ["connect['N']=5"]),
    (dict(atoms=["C", "N", "O"], hidden=0, connect={"N": 3, "O": 0, "S": 0}),
     {"N": [(0, "N-H0")]}, 0, True, ["connect['O']=0", "connect['S']=0"]),
    (dict(atoms=["C", "N"], hidden=-1, connect={"N": 2}), {"C": [(0, None)], "N": [(0, "N-H0")]}, -1, False, []),
    (dict(atoms=[], hidden=2, maxgrade=3, connect={"dgr3": 0}), {"dgr2": [(0, "D2-H0"), (1, "D2-H1")]}, 2, False,
     ["connect['dgr3']=0"]),
])
def test_input_links_and_closing_comments(kw, links, hidden_attr, linear, closing):
    ws = QXWorshop(**kw)
    assert input_links(ws) == links
    assert ws.driver.mainModel.hidden == hidden_attr
    assert bool(ws.driver.isLinear) is linear
    comments = ws.driver.mainModel.comments
    assert comments[2:] == closing


@pytest.mark.parametrize("table,iso", [
    ({"iso": 2}, [(0, "Iso1-H0"), (1, "Iso1-H1"), (0, "Iso2-H0"), (1, "Iso2-H1")]),
    ({"iso": 0, "iso1": 1}, [(0, "Iso1-H0"), (0, "Iso2-H0"), (1, "Iso2-H1"), (2, "Iso2-H2")]),
    ({"iso1": 0, "iso2": 0}, []),
])
def test_shared_and_per_value_isomer_keys(table, iso):
    ws = QXWorshop(atoms=["C"], hidden=3, isomer=1, connect=dict(table), chargelist=["qp1"],
                   stickerlist=["tag"])
    links = input_links(ws)
    got = sorted(links.get("iso1", []) + links.get("iso2", []), key=lambda x: x[1])
    assert got == sorted(iso, key=lambda x: x[1])
    # a charge or sticker item missing from the table feeds every hidden node
    assert links["qp1"] == [(i, "qp1-H%d" % i) for i in range(3)]
    assert links["tag"] == [(i, "tag-H%d" % i) for i in range(3)]


def test_template_is_the_pickled_main_model():
    ws = QXWorshop(atoms=["C", "N"], hidden=2, connect={"N": 1})
    copy = pickle.loads(ws._ebauche)
    assert copy.toBytes() != ws.driver.mainModel.toBytes()  # closing comments came after
    assert copy.comments == ws.driver.mainModel.comments[:2]
    assert copy.links() == ws.driver.mainModel.links()


# ---- specialisation ---------------------------------------------------------------------------


def unit_ws(**kw):
    base = dict(atoms=["C", "N", "O"], hidden=2, maxgrade=3, isomer=1, chirality=1, connect={})
    base.update(kw)
    return pickle.loads(pickle.dumps(QXWorshop(**base)))


def kept_inputs(target):
    info = target.driver.info
    names = target.driver.mainModel.inputNames
    return [n for i, n in enumerate(names) if info[i, C.II_P_SYN_CHILDREN]]


@pytest.mark.parametrize("tok,mergeisochi,kept", [
    (Token("N", 3, iso=2, chiral=1, grade=2), False, ["N", "iso2", "chi1", "dgr2"]),
    (Token("N", 3, iso=0, chiral=0, grade=1), False, ["N"]),
    (Token("O", 3, iso=1, chiral=1, grade=3), True, ["O", "iso2", "dgr3"]),
    (Token("O", 3, iso=2, chiral=1, grade=0), True, ["O"]),
    (Token("S", 3, grade=2), True, ["dgr2"]),
])
def test_specialisation_keeps_the_token_inputs(tok, mergeisochi, kept):
    ws = unit_ws()
    first = ws._specialisermodele(tok, False, [], mergeisochi)
    assert first is ws and kept_inputs(ws) == kept
    ws.toktable.append(tok)
    before = ws.driver.mainModel.toBytes()
    copy = ws._specialisermodele(tok, False, [], mergeisochi)
    assert type(copy) is modelWorkshop
    assert kept_inputs(copy) == kept
    assert layers(copy) == [9, 2, 2]
    assert ws.driver.mainModel.toBytes() == before


@pytest.mark.parametrize("label", ["\udcff", "a\udcffb"])
def test_a_label_no_text_encodes_names_no_input_as_an_unknown_label_does(label):
    # it was refused with a bare "Unable to cast"
    def grown(labels):
        ws = unit_ws()
        ws.addtokenrow([Token("N", 0, grade=2)], labels, False)
        ws.addtokenrow([Token("C", 1, grade=1)], labels, False)
        return ws.driver.mainModel.toBytes()
    assert grown([label]) == grown(["z"])


def test_node_names_and_labels():
    ws = unit_ws()
    tok = Token("C", 7)
    tok.richsymbol, tok.modelbrokencount = "c", 2
    ws._specialisermodele(tok)
    model = ws.driver.mainModel
    hidden = [n for n in model.nodes[model.inputCount:-1]]
    assert [n.name for n in hidden] == ["[c**, 7]H0_0", "[c**, 7]H0_1", "[c**, 7]H1_0", "[c**, 7]H1_1"]
    assert {n.atom for n in hidden} == {"C"} and model.nodes[-1].name == "property"


def test_single_layer_first_token_output_link_is_fixed():
    ws = unit_ws(hidden=0)
    ws._specialisermodele(Token("N", 0), True)
    model = ws.driver.mainModel
    out = [l for l in model.links() if l[1] == (2, 0)]
    assert ((1, 0), (2, 0), None, 1.0) in out
    assert not any(o == (1, 0) and name for o, _, name, _ in out)


@pytest.mark.parametrize("isomer,tok,value", [(0, Token("C", 0, iso=1), 1), (1, Token("C", 0, iso=2, chiral=2), 4)])
def test_isomer_and_chirality_beyond_the_limit(isomer, tok, value):
    ws = unit_ws(isomer=isomer)
    with pytest.raises(QXModelError) as err:
        ws._specialisermodele(tok)
    assert err.value.message == 'exceeding iso and chiral value"%d"' % value
    # the node names were written before the check
    assert ws.driver.mainModel.nodes[ws.driver.inputCount].name.startswith("[C, 0]")


# ---- row absorption -----------------------------------------------------------------------------


def chain(*specs):
    toks = [Token(s, k) for k, s in enumerate(specs)]
    return toks


def bond(a, b):
    a.neighbours.append(b)
    b.neighbours.append(a)


def fragments():
    """Two fragments N-C and O-C: the first row holds both centres."""
    n, c1, o, c2 = Token("N", 0), Token("C", 1), Token("O", 2), Token("C", 3)
    bond(n, c1)
    bond(o, c2)
    return [[n, o], [c1, c2]]


def fixed_bond_links(ws):
    model = ws.driver.mainModel
    out = model.layerCount - 1
    return sorted((ws.driver.nodeNames[o], ws.driver.nodeNames[t]) for o, t, name, _ in model.links()
                  if name is None and o[0] > 0 and 0 < t[0] < out)


def test_first_row_of_several_tokens_stands_side_by_side():
    ws = unit_ws()
    rows = fragments()
    for row in rows:
        ws.addtokenrow(row, [], False)
    assert layers(ws) == [9, 4, 4, 4, 4, 1]
    assert [(t.firstlayer, t.lastlayer, t.firstnode) for t in ws.toktable] == \
        [(3, 4, 0), (3, 4, 2), (1, 2, 0), (1, 2, 2)]
    # every record names the nodes of its own token, so the bond links join
    # each outer carbon to its own centre
    for t in ws.toktable:
        for layer in (t.firstlayer, t.lastlayer):
            assert ws.driver.nodeNames[layer, t.firstnode].startswith("[%s, %d]" % (t.symbol, t.numero))
    assert fixed_bond_links(ws) == sorted(
        [("[C, 1]H1_%d" % k, "[N, 0]H0_%d" % k) for k in range(2)] +
        [("[C, 3]H1_%d" % k, "[O, 2]H0_%d" % k) for k in range(2)])


class Overriding(QXWorshop):
    """Every call the absorption makes through the instance goes through
    Python here, and is recorded."""
    calls = []

    def _specialisermodele(self, token, lin=False, stickerlist=[], mergeisochi=True):
        Overriding.calls.append(("specialise", token.numero, lin, mergeisochi))
        return QXWorshop._specialisermodele(self, token, lin, stickerlist, mergeisochi)

    def addLink(self, *args, **kw):
        Overriding.calls.append(("addLink",) + args)
        return QXWorshop.addLink(self, *args, **kw)


@pytest.mark.parametrize("hidden", [2, 0])
def test_overrides_are_honoured_and_grow_the_same_network(hidden):
    def grown(cls):
        ws = unit_ws(hidden=hidden)
        ws.__class__ = cls
        rows = fragments()
        extra = Token("S", 4)
        bond(rows[1][0], extra)
        rows.append([extra])
        for row in rows:
            ws.addtokenrow(row, ["x"], False)
        return ws
    Overriding.calls[:] = []
    a, b = grown(QXWorshop), grown(Overriding)
    assert a.driver.mainModel.toBytes() == b.driver.mainModel.toBytes()
    assert [c for c in Overriding.calls if c[0] == "specialise"] == \
        [("specialise", k, hidden < 1, False) for k in (0, 2, 1, 3, 4)]
    step, h = (1, 1) if hidden < 1 else (2, hidden)
    # bond links, outer block to inner block: C1 to N, C3 to O, then S4 to C1
    assert [c for c in Overriding.calls if c[0] == "addLink"] == \
        [("addLink", step, k, step + 1, k) for k in range(h)] + \
        [("addLink", step, h + k, step + 1, h + k) for k in range(h)] + \
        [("addLink", step, k, step + 1, k) for k in range(h)]


def test_refused_merge_raises_after_releasing_the_copy():
    released = []

    class Refusing(NetworkDriver):
        def mergeModel(self, model, **kw):
            released.append(model)
            return "no room"

    ws = unit_ws()
    rows = fragments()
    ws.addtokenrow(rows[0][:1], [], False)
    ws.driver.__class__ = Refusing
    with pytest.raises(QXModelError) as err:
        ws.addtokenrow(rows[1][:1], [], False)
    assert err.value.message == "Error in model merging = no room"
    assert isinstance(err.value, SmiError)
    assert released[0].mainModel.released
    failing = rows[1][0]
    assert failing not in ws.toktable and (failing.firstlayer, failing.lastlayer) == (1, 2)
    assert rows[0][0].firstlayer == 3


# ---- finishing ------------------------------------------------------------------------------


def test_unlinked_sticker_input_is_kept_and_constant_inputs_fold():
    # x2 has no link at all: it is still one of the kept (last) inputs
    ws = unit_ws(stickerlist=["x1", "x2"], connect={"x2": 0})
    ws.addtokenrow([Token("N", 0, grade=2)], ["x1", "x2"], False)
    ws.finishmodel(2, compactness=3)
    model = ws.driver.mainModel
    assert model.inputNames == ["x1", "x2"]
    assert model.comments[-2:] == ["constant inputs integrated in bias", "keepend=2"]
    assert model.bias.value == 1


@pytest.mark.parametrize("keepend,compactness,inputs,comments", [
    (0, 0, ["N", "dgr2"], []),
    (0, 4, ["N", "dgr2"], []),
    (1, 4, ["N", "dgr2", "x"], ["keepend=1"]),
    (0, 2, [], ["constant inputs integrated in bias"]),
    (0, 1, [], ["constant inputs integrated in layer 1"]),
    (20, 3, None, []),
])
def test_finishing_modes(keepend, compactness, inputs, comments):
    sticker = ["x"] if keepend == 1 else []
    ws = unit_ws(stickerlist=sticker)
    ws.addtokenrow([Token("N", 0, grade=2)], sticker, False)
    before = list(ws.driver.mainModel.inputNames)
    n0 = len(ws.driver.mainModel.comments)
    ws.finishmodel(keepend, compactness, params=object())
    model = ws.driver.mainModel
    assert model.inputNames == (before if inputs is None else inputs)
    assert model.comments[n0:] == comments
    assert model.bias.value == 1
    if compactness == 1:
        assert model.layerName(1) == ""


class OneAtATime(QXWorshop):
    """Deletions and merges through Python, one input at a time."""

    def deleteNode(self, *args, **kw):
        return QXWorshop.deleteNode(self, *args, **kw)

    def mergeNode(self, *args, **kw):
        return QXWorshop.mergeNode(self, *args, **kw)


@pytest.mark.parametrize("compactness", [0, 1, 2, 3])
def test_finishing_on_the_engine_gives_the_network_of_one_input_at_a_time(compactness):
    # Namesake inputs (an atom or a label given twice), dead degree inputs
    # among live ones, and kept labels: the engine deletes and folds them
    # together, a subclass's methods one by one.
    def finished(cls):
        stickers = ["x", "x", "N"]
        ws = unit_ws(atoms=["N", "O", "N", "C", "N"], maxgrade=6, stickerlist=stickers)
        ws.__class__ = cls
        centre = Token("N", 0, grade=3, iso=1)
        outer = [Token("N", 1, grade=1), Token("O", 2, grade=1), Token("C", 3, grade=1)]
        for t in outer:
            bond(centre, t)
        ws.addtokenrow([centre], stickers, False)
        ws.addtokenrow(outer, stickers, False)
        ws.finishmodel(len(stickers), compactness)
        return ws.driver.mainModel
    engine, python = finished(QXWorshop), finished(OneAtATime)
    assert engine.toBytes() == python.toBytes()
    # the dead inputs gone (the other degrees, the chirality marks), then
    # every one but the labels folded
    assert engine.inputNames == (["x", "x", "N"] if compactness else
                                 ["N", "O", "N", "C", "N", "iso1", "dgr3", "x", "x", "N"])


def test_finishing_refuses_an_incomparable_keepend_before_any_change():
    ws = unit_ws()
    ws.addtokenrow([Token("N", 0)], [], False)
    before = ws.driver.mainModel.toBytes()
    with pytest.raises(TypeError):
        ws.finishmodel("2")
    assert ws.driver.mainModel.toBytes() == before


# ---- module frame ------------------------------------------------------------------------------


def test_module_frame():
    assert issubclass(QXModelError, SmiError) and QXModelError.__module__ == "korvel.core.nalvexworkshop"
    assert issubclass(QXWorshop, modelWorkshop)
    own = [k for k in QXWorshop.__dict__ if k in ("__init__", "finishmodel", "addtokenrow", "removeorphans",
                                                  "_specialisermodele")]
    assert own == ["__init__", "finishmodel", "addtokenrow", "removeorphans", "_specialisermodele"]
    assert QXWorshop.removeorphans.__doc__ == "\nTraitement des noeuds orphelins.\n"
    assert "addtokenrow" in QXWorshop.__doc__ and "finishmodel" in QXWorshop.__doc__
    assert nw.factory.__name__ == "NetworkFactory" and nw.connectdef is atomtable.connectdef
    err = QXModelError("Error in model merging = x")
    assert pickle.loads(pickle.dumps(err)).message == "Error in model merging = x"


def test_methods_show_their_parameters_and_shared_defaults():
    init = QXWorshop.__init__
    d = init.__defaults__
    assert d[:5] == (3, 3, 1, 0, 0) and d[6] is None and d[9:] == ("property", "", 0.0) and len(d) == 12
    assert d[5] is atomtable.connectdef
    assert d[7] == [] and d[8] == [] and d[7] is not d[8]
    assert init.__kwdefaults__ is None
    expected = {
        "__init__": ["self", "atoms", "hidden", "maxgrade", "isomer", "chirality", "connect", "classif",
                     "chargelist", "stickerlist", "outputname", "modelname", "defaultnodevalue"],
        "finishmodel": ["self", "keepend", "compactness", "params"],
        "addtokenrow": ["self", "lst", "stickerlist", "mergeisochi"],
        "removeorphans": ["self"],
        "_specialisermodele": ["self", "token", "lin", "stickerlist", "mergeisochi"],
    }
    import inspect
    for name, params in expected.items():
        f = QXWorshop.__dict__[name]
        assert f.__qualname__ == "QXWorshop." + name and f.__module__ == "korvel.core.nalvexworkshop"
        assert list(inspect.signature(f).parameters) == params
        assert f.__kwdefaults__ is None
    assert QXWorshop.finishmodel.__defaults__ == (0, 3, None)
    assert QXWorshop.addtokenrow.__defaults__ == (True,)
    assert QXWorshop.removeorphans.__defaults__ is None
    spec = QXWorshop._specialisermodele.__defaults__
    assert spec == (False, [], True) and spec[1] is not d[7] and spec[1] is not d[8]
    # the constructor's defaults are the ones in force
    ws = QXWorshop(atoms=["C"], connect={})
    assert ws.driver.mainModel.inputNames == ["C"]


def test_key_functions_are_read_at_call_time(monkeypatch):
    monkeypatch.setattr(nw, "gradekey", lambda d: "deg%d" % d)
    ws = QXWorshop(atoms=["C"], maxgrade=2, connect={})
    assert ws.driver.mainModel.inputNames == ["C", "deg2"]
    tok = Token("C", 0, grade=2)
    ws._specialisermodele(tok, False, [], False)
    assert kept_inputs(ws) == ["C", "deg2"]


def test_engine_network_is_edited_in_place():
    ws = unit_ws()
    model = ws.driver.mainModel
    rows = fragments()
    for row in rows:
        ws.addtokenrow(row, [], False)
    assert ws.driver.mainModel is model and model.layerCount == 6
    ws.driver.mainModel = object()
    with pytest.raises(AttributeError):
        ws.addtokenrow([Token("C", 9)], [], False)


CHILD = r"""
import pickle, sys
from ferrix import ferrixconst as C
ws = pickle.loads(sys.stdin.buffer.read())
print(type(ws).__module__, type(ws).__qualname__)
ws.removeorphans()
ws.finishmodel(0)
sys.stdout.flush()
sys.stdout.buffer.write(ws.driver.mainModel.toBytes())
"""


def test_whole_workshop_restores_in_another_process():
    ws = unit_ws(atoms=["N", "O"])
    rows = fragments()
    for row in rows:
        ws.addtokenrow(row, [], False)
    data = pickle.dumps(ws)
    import korvel
    env = dict(os.environ)
    root = str(Path(korvel.__file__).resolve().parents[1])
    # the placed tokens travel with the workshop: the child finds their class too
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, here, env.get("PYTHONPATH")]))
    run = subprocess.run([sys.executable, "-c", CHILD], input=data, env=env, capture_output=True, check=False)
    assert run.returncode == 0, run.stderr.decode()
    head, _, body = run.stdout.partition(b"\n")
    assert head == b"korvel.core.nalvexworkshop QXWorshop"
    ws.removeorphans()
    ws.finishmodel(0)
    assert body == ws.driver.mainModel.toBytes()


def test_a_method_set_on_the_instance_is_honoured():
    ws = unit_ws()
    seen = []
    ws.isolateInput = lambda i: (seen.append(i), QXWorshop.isolateInput(ws, i))
    ws._specialisermodele(Token("N", 0, grade=2), False, [], False)
    names = ws.driver.mainModel.inputNames
    assert seen == sorted(seen, reverse=True)
    assert [names[i] for i in sorted(seen)] == [n for n in names if n not in ("N", "dgr2")]
    assert kept_inputs(ws) == ["N", "dgr2"]


@pytest.mark.parametrize("call", [
    lambda ws: ws.finishmodel(),
    lambda ws: ws.removeorphans(),
    lambda ws: ws.addtokenrow([Token("C", 0)], [], False),
])
def test_released_network_is_refused_as_the_library_refuses_it(call):
    ws = unit_ws()
    ws.driver.__del__()
    with pytest.raises(RuntimeError, match="released"):
        call(ws)


GRADES = """\
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
from korvel.core import QXmodel
try:
    QXmodel.Config2UnitModel(atoms=["C", "N", "O"], maxgrade=int(sys.argv[1]))
except OverflowError as e:
    print(e)
"""


@pytest.mark.parametrize("maxgrade", [2 ** 31, 2 ** 31 - 2, 2 ** 40, 2 ** 63 - 1, 2 ** 63, 10 ** 20])
def test_a_degree_count_no_network_can_hold_is_refused_before_any_input_is_made(maxgrade):
    # A network's input count is an int: such a unit model can never be
    # built, and its inputs were made one by one until memory ran out;
    # past a long long it was "int too big to convert", naming nothing.
    import korvel
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(Path(korvel.__file__).resolve().parents[1]),
                                                      env.get("PYTHONPATH")]))
    run = subprocess.run([sys.executable, "-c", GRADES, str(maxgrade)], env=env, capture_output=True, text=True,
                         timeout=120, check=False)
    assert run.returncode == 0, run.stderr[-500:]
    assert run.stdout.strip() == ("maxgrade %d gives the unit network %d inputs, more than a network holds "
                                  "(2147483647)" % (maxgrade, maxgrade + 2)), run.stdout


def test_a_degree_count_below_a_long_long_is_refused_by_name():
    from korvel.core import QXmodel
    with pytest.raises(OverflowError) as e:
        QXmodel.Config2UnitModel(atoms=["C", "N", "O"], maxgrade=-10 ** 20)
    assert str(e.value) == ("maxgrade must be an integer from -9223372036854775808 to 9223372036854775807, not "
                            "-100000000000000000000")
