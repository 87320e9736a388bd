"""Editing operations of the network engine, checked through the `info`
table and the names callers read after every edit."""
import os
import re

import numpy as np
import pytest

from ferrix import ferrixconst as C
from ferrix.driver import NetworkFactory, Network
from ferrix.ferrixrecords import LayerData
from ferrix.util.modelworkshop import modelWorkshop

from network_templates import three_input_workshop


def small():
    ws = three_input_workshop(modelname="m")
    ws.setOutputParams("")
    return ws


def summary(driver):
    """What callers can read: layer lengths and names, input children,
    node parents (all through `info` and `nodeNames`) and parameter names."""
    info = driver.info
    lc = info[C.LAYER_COUNT]
    lengths = [info[l, C.II_P_LAYER_LENGTH] for l in range(lc)]
    return {
        "inputs": list(driver.mainModel.inputNames),
        "lengths": lengths,
        "names": [[driver.nodeNames[l, i] for i in range(n)] for l, n in enumerate(lengths)],
        "children": [info[i, C.II_P_SYN_CHILDREN] for i in range(info[C.INPUT_COUNT])],
        "parents": [[info[l, i, C.II_P_SYN_PARENTS] for i in range(n)] for l, n in enumerate(lengths)],
        "params": list(driver.mainModel.iterParamNames),
    }


BASE_PARAMS = ["b-H0", "c-H0", "b-H1", "c-H1",
               "H0_0-H1_0", "H0_1-H1_0", "bias-H1_0", "H0_0-H1_1", "H0_1-H1_1", "bias-H1_1",
               "H1_0-out", "H1_1-out", "bias-out"]


def test_base_network_as_built():
    s = summary(small().driver)
    assert s == {
        "inputs": ["a", "b", "c"],
        "lengths": [3, 2, 2, 1],
        "names": [["a", "b", "c"], ["H0_0", "H0_1"], ["H1_0", "H1_1"], ["out"]],
        "children": [2, 2, 2],
        "parents": [[0, 0, 0], [3, 3], [3, 3], [3]],
        "params": BASE_PARAMS,
    }


EDITS = [
    ("isolate input keeps positions and slots",
     lambda ws: ws.isolateInput(1),
     {"inputs": ["a", "b", "c"], "children": [2, 0, 2], "parents": [[0, 0, 0], [2, 2], [3, 3], [3]],
      "params": BASE_PARAMS}),
    ("isolate then compact drops the unused slots",
     lambda ws: (ws.isolateInput(1), ws.compactModel(C.CM_PARAMETERS)),
     {"children": [2, 0, 2], "params": [p for p in BASE_PARAMS if not p.startswith("b-")]}),
    ("output layer removed, slots kept",
     lambda ws: ws.deleteLayer(0, C.PS_KEEP_LINKS + C.PS_END),
     {"lengths": [3, 2, 2], "names": [["a", "b", "c"], ["H0_0", "H0_1"], ["H1_0", "H1_1"]],
      "params": BASE_PARAMS}),
    ("output layer removed without keeping slots",
     lambda ws: ws.deleteLayer(0, C.PS_END),
     {"lengths": [3, 2, 2], "params": BASE_PARAMS[:-3]}),
    ("hidden layer removed by its index",
     lambda ws: ws.deleteLayer(2, C.PS_KEEP_LINKS),
     {"lengths": [3, 2, 1], "parents": [[0, 0, 0], [3, 3], [1]]}),
    ("empty layer inserted at 1, later layers move up",
     lambda ws: ws.addLayer("", 1),
     {"lengths": [3, 0, 2, 2, 1], "names": [["a", "b", "c"], [], ["H0_0", "H0_1"], ["H1_0", "H1_1"], ["out"]]}),
    ("input moved with its links leaves the inputs",
     lambda ws: ws.moveNode(0, 2, 1, 0, style=C.PS_KEEP_LINKS),
     {"inputs": ["a", "b"], "lengths": [2, 3, 2, 1], "names": [["a", "b"], ["c", "H0_0", "H0_1"], ["H1_0", "H1_1"], ["out"]],
      "children": [2, 2], "parents": [[0, 0], [0, 3, 3], [3, 3], [3]]}),
    ("node moved without its links",
     lambda ws: ws.moveNode(0, 2, 1, 0),
     {"inputs": ["a", "b"], "parents": [[0, 0], [0, 2, 2], [3, 3], [3]]}),
    ("input merged into the bias hands over its children",
     lambda ws: ws.mergeNode(originlayer=-1, originindex=0, targetlayer=0, targetindex=1, outputbool=1),
     {"children": [2, 0, 2], "parents": [[0, 0, 0], [3, 3], [3, 3], [3]], "params": BASE_PARAMS}),
    ("hidden node deleted, lower indices kept",
     lambda ws: ws.deleteNode(1, 0, style=C.PS_KEEP_LINKS),
     {"lengths": [3, 1, 2, 1], "names": [["a", "b", "c"], ["H0_1"], ["H1_0", "H1_1"], ["out"]],
      "children": [1, 1, 1], "parents": [[0, 0, 0], [3], [2, 2], [3]], "params": BASE_PARAMS}),
    ("node deleted without keeping slots compacts them",
     lambda ws: ws.deleteNode(1, 0),
     {"params": [p for p in BASE_PARAMS if p not in ("b-H0", "c-H0", "H0_0-H1_0", "H0_0-H1_1")]}),
    ("first input deleted, the others move down",
     lambda ws: ws.deleteNode(0, 0),
     {"inputs": ["b", "c"], "children": [2, 2], "parents": [[0, 0], [2, 2], [3, 3], [3]]}),
    ("named link added, origin first",
     lambda ws: ws.addLink(0, 0, 2, 1, "x"),
     {"children": [3, 2, 2], "parents": [[0, 0, 0], [3, 3], [3, 4], [3]], "params": BASE_PARAMS + ["x"]}),
    ("second link of an existing name shares its slot",
     lambda ws: ws.addLink(0, 2, 2, 0, "b-H0"),
     {"children": [2, 2, 3], "parents": [[0, 0, 0], [3, 3], [4, 3], [3]], "params": BASE_PARAMS}),
    ("shared-style link is a named free link",
     lambda ws: ws.addLink(0, 2, 2, 0, "b-H0", style=C.LS_SHARED),
     {"parents": [[0, 0, 0], [3, 3], [4, 3], [3]], "params": BASE_PARAMS}),
    ("fixed link adds no parameter",
     lambda ws: ws.addLink(1, 1, 3, 0, style=C.LS_FIXE, value=0.5),
     {"parents": [[0, 0, 0], [3, 3], [3, 3], [4]], "params": BASE_PARAMS}),
    ("bias connected alone to a layer",
     lambda ws: ws.connectLayer(1, -1, named=1),
     {"parents": [[0, 0, 0], [4, 4], [3, 3], [3]], "params": BASE_PARAMS + ["bias-H0_0", "bias-H0_1"]}),
    ("layer connected from an earlier layer with fixed links",
     lambda ws: ws.connectLayer(3, 1, fixed1=1),
     {"parents": [[0, 0, 0], [3, 3], [3, 3], [5]], "params": BASE_PARAMS}),
]


@pytest.mark.parametrize("edit,expected", [(e[1], e[2]) for e in EDITS], ids=[e[0] for e in EDITS])
def test_edit_effects(edit, expected):
    ws = small()
    edit(ws)
    s = summary(ws.driver)
    assert {k: s[k] for k in expected} == expected
    ws.reinitModel()  # bookkeeping is consistent after the edit


def test_create_and_delete_link_name_the_target_first():
    ws = small()
    model = ws.driver.mainModel
    model.createLink((3, 0), (1, 0), style=C.LS_FIXE + C.LS_TELQUEL, value=2.0)
    info = ws.driver.info
    assert info[3, 0, C.II_P_SYN_PARENTS] == 4
    assert ((1, 0), (3, 0), None, 2.0) in model.links()
    assert model.deleteLink((3, 0), (2, 0)) == 1
    assert info[3, 0, C.II_P_SYN_PARENTS] == 3
    assert model.deleteLink((3, 0), (2, 0)) == 0


def test_single_linear_node_output_link_becomes_fixed():
    ws = modelWorkshop(NetworkFactory(inputs=["a", "b"], outputs="p", nosynapse=1))
    ws.addLayers([LayerData(name="_", index=1, length=1, activfunc="")])
    ws.addLink(0, 1, 1, 0, "b-H0")
    ws.connectLayer(1, -1, named=1)
    ws.connectLayer(2, withBias=1, named=1)
    model = ws.driver.mainModel
    assert model.nodes[2].name == "_0"
    lc = model.layerCount
    model.deleteLink((lc - 1, 0), (lc - 2, 0))
    model.createLink((lc - 1, 0), (lc - 2, 0), style=C.LS_FIXE + C.LS_TELQUEL, value=1.0)
    ws.compactModel(C.CM_PARAMETERS)
    assert list(model.iterParamNames) == ["b-H0", "bias-_0", "bias-p"]
    # output = bias-p + (b * b-H0 + bias-_0)
    model.paramValues = [2.0, 3.0, 5.0]
    assert model.evaluate([0.0, 1.0]) == [10.0]


def test_names_atoms_outputs_and_bias_are_writable():
    ws = small()
    model = ws.driver.mainModel
    n = ws.driver.inputCount
    for node in model.nodes[n:-1]:
        node.atom = "O"
        node.name = "[O, 3]" + node.name
    model.outputNames[0] = "logP"
    model.bias.value = 1
    assert [x.name for x in model.nodes] == ["a", "b", "c", "[O, 3]H0_0", "[O, 3]H0_1",
                                              "[O, 3]H1_0", "[O, 3]H1_1", "logP"]
    assert {x.atom for x in model.nodes[n:-1]} == {"O"}
    assert list(model.outputNames) == ["logP"]
    assert ws.driver.nodeNames[3, 0] == "logP"
    assert model.bias.value == 1.0
    # link names were fixed when the links were made
    assert list(model.iterParamNames) == BASE_PARAMS


def test_factory_with_synapses_and_output_list():
    d = NetworkFactory(inputs=["x", "y"], modelname="lin", outputs=["u", "v"])
    s = summary(d)
    assert s["lengths"] == [2, 2]
    assert s["parents"] == [[0, 0], [3, 3]]
    assert s["params"] == ["x-u", "y-u", "bias-u", "x-v", "y-v", "bias-v"]
    assert d.mainModel.name == "lin" and d.modelName == "lin"


@pytest.mark.parametrize("kw", [
    dict(inputs=["a", "b\udcff"] + ["dgr%d" % k for k in range(100000)]),
    dict(inputs=["a"], outputs=["u", "\udcff"]),
    dict(outputs="o\udcff"),
], ids=["input among many", "output in a list", "output alone"])
def test_factory_names_a_name_that_is_no_utf8_text(kw):
    # refused with the binding's signature and every name given: 1.2 MB of
    # message for a unit of 100,000 degrees
    with pytest.raises(TypeError) as err:
        NetworkFactory(**kw)
    assert re.fullmatch(r"(input|output) names must be UTF-8 texts: '[a-z]?\\udcff' holds a lone surrogate",
                        str(err.value)), str(err.value)[:300]


def test_info_settings_and_read_only_entries():
    d = small().driver
    d.info[C.DEBUGDLL] = 1
    assert d.info[C.DEBUGDLL] == 1
    assert (d.info[C.OUTPUT_COUNT], d.info[C.PARAM_COUNT], d.info[C.NODE_COUNT], d.info[C.LINK_COUNT]) == (1, 13, 8, 15)
    with pytest.raises(KeyError):
        d.info[C.INPUT_COUNT] = 4
    with pytest.raises(KeyError):
        d.info[C.EPOCHS]
    with pytest.raises(KeyError):
        d.info[0, 0, C.INPUT_COUNT]


def test_driver_fields_and_action_initialises_parameters():
    d = small().driver
    for attr, value in [("name", "mol"), ("modelName", "Unit"), ("smiles", "CCO"), ("doubt", True),
                        ("isLinear", True), ("noname", True)]:
        setattr(d, attr, value)
        assert getattr(d, attr) == value
    assert d.mainModel.paramValues == [0.0] * 13
    d.action = C.MA_INIT_PARAMS
    assert d.action == C.MA_INIT_PARAMS
    assert all(v != 0.0 for v in d.mainModel.paramValues)
    d.mainModel.initWeights(seed=4)
    first = d.mainModel.paramValues
    d.mainModel.initWeights(seed=4)
    assert d.mainModel.paramValues == first


def test_workshop_without_network_says_so():
    ws = modelWorkshop()
    assert ws.driver is None
    with pytest.raises(RuntimeError, match="no network"):
        ws.reinitModel()


ERRORS = [
    ("node out of range", lambda ws: ws.addLink(0, 5, 1, 0, "x"), IndexError, "node 5"),
    ("layer out of range", lambda ws: ws.isolateInput(7), IndexError, "node 7"),
    ("link into an input", lambda ws: ws.addLink(1, 0, 0, 0, "x"), ValueError, "input"),
    ("link into the bias", lambda ws: ws.addLink(1, 0, -1, 0, "x"), ValueError, "bias"),
    ("input layer deleted", lambda ws: ws.deleteLayer(0), ValueError, "input layer"),
    ("unknown activation", lambda ws: ws.setOutputParams("RELU"), ValueError, "RELU"),
    ("unknown link style", lambda ws: ws.addLink(0, 0, 1, 0, style=12345), ValueError, "link style"),
    ("unknown placement style", lambda ws: ws.deleteNode(1, 0, style=C.LS_FIXE), ValueError, "placement"),
    ("unknown compaction", lambda ws: ws.compactModel(999), ValueError, "compaction"),
    ("bias moved", lambda ws: ws.moveNode(-1, 0, 1, 0), ValueError, "bias"),
    ("node merged into itself", lambda ws: ws.mergeNode(1, 0, 1, 0), ValueError, "itself"),
    ("bad target position", lambda ws: ws.moveNode(0, 0, 1, 9), IndexError, "position"),
    ("layer inserted at 0", lambda ws: ws.addLayer("", 0), IndexError, "inserted"),
    ("node name of no node", lambda ws: ws.driver.nodeNames[5, 0], IndexError, "layer 5"),
    ("private slot name", lambda ws: ws.addLink(0, 1, 2, 0, "@1"), ValueError, "@"),
    ("text as a node pair", lambda ws: ws.driver.mainModel.deleteLink("30", (2, 0)), TypeError, "pair"),
    ("float in a node pair", lambda ws: ws.driver.mainModel.createLink((3, 0.0), (2, 0)), TypeError, "float"),
    ("text as an info layer", lambda ws: ws.driver.info["1", C.II_P_LAYER_LENGTH], TypeError, "str"),
    ("float as an info node", lambda ws: ws.driver.info[1, 0.5, C.II_P_SYN_PARENTS], TypeError, "float"),
]


@pytest.mark.parametrize("call,exc,text", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_refused_edits_change_nothing(call, exc, text):
    ws = small()
    before = summary(ws.driver)
    with pytest.raises(exc, match=text):
        call(ws)
    assert summary(ws.driver) == before


def test_cycle_is_reported_on_evaluation():
    ws = small()
    ws.addLink(2, 0, 1, 0, "back")
    with pytest.raises(ValueError, match="cycle"):
        ws.driver.mainModel.evaluate([1, 1, 1])


def test_released_network_refuses_work_and_release_twice_is_safe():
    d = small().driver
    model = d.mainModel
    d.__del__()
    d.__del__()
    d.destroyModel()
    assert model.released
    for call in (lambda: d.info[C.INPUT_COUNT], lambda: model.addLayer("", 1), lambda: d.NMLstring,
                 lambda: model.toBytes(), lambda: model.inputCount):
        with pytest.raises(RuntimeError, match="released"):
            call()


def test_dropping_a_driver_leaves_its_main_model_alive():
    d = small().driver
    model = d.mainModel
    del d
    import gc
    gc.collect()
    assert not model.released
    assert model.inputCount == 3


def test_network_class_constructor():
    n = Network(["a"], "y", nosynapse=False)
    assert n.inputNames == ["a"] and list(n.outputNames) == ["y"]
    assert list(n.iterParamNames) == ["a-y", "bias-y"]


@pytest.mark.parametrize("call, exc, words", [
    (lambda n: n.initWeights(-1), OverflowError, "seed must be an integer from 0 to 18446744073709551615"),
    (lambda n: n.initWeights(2 ** 64), OverflowError, "seed must be an integer from 0 to"),
    (lambda n: n.initWeights(2.5), TypeError, "'float' object cannot be interpreted as an integer"),
    (lambda n: n.initWeights(np.zeros(3)), TypeError, "integer"),
    (lambda n: setattr(n, "hidden", 2 ** 70), OverflowError, "hidden must be an integer from"),
    (lambda n: n.connectLayer(1, 2 ** 40), IndexError, "origin: position out of range"),
    (lambda n: n.connectLayer(1, 1.5), TypeError, "origin must hold integers, not float"),
    (lambda n: n.saveModel("never", 2 ** 70), ValueError, "unsupported saving format 1180591620717411303424"),
    (lambda n: n.compactModel(2 ** 70), ValueError, "unsupported compaction mode 1180591620717411303424"),
    (lambda n: Network([], 0), TypeError, "outputs must be a text or a list of texts, not int"),
    (lambda n: Network([], [1]), TypeError, "outputs must be a text or a list of texts, not list"),
    (lambda n: n.addLayers([LayerData(name="H", index=1, length=2 ** 40)]), OverflowError,
     "the layer length must be an integer from -2147483648 to 2147483647"),
])
def test_wrong_numbers_name_the_parameter_and_change_nothing(tmp_path, monkeypatch, call, exc, words):
    monkeypatch.chdir(tmp_path)
    n = small().driver.mainModel
    before = n.toBytes()
    with pytest.raises(exc, match=words):
        call(n)
    assert n.toBytes() == before and not os.listdir(tmp_path)
