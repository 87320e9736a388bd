"""Merging copies of a template with shared weights, and growing whole
molecule networks the way the workshop does: each token's block cut from
the template down to the inputs it keeps grows the network that whole
copies merged by name grow."""
import pickle
import random

import pytest

from ferrix import ferrixconst as C
from ferrix.driver import NetworkFactory
from ferrix.util.modelworkshop import modelWorkshop
from korvel.core.nalvexworkshop import QXWorshop

from network_templates import three_input_workshop
from workshop_support import Token, grow, make_unit, random_tree, sample_molecule, template_inputs


def template():
    """Two-layer template of inputs a, b, c, its main model pickled."""
    ws = three_input_workshop()
    ws.driver.mainModel.synapseAlign()
    return ws, pickle.dumps(ws.driver.mainModel)


def copy_without_output(ebauche, rename=None):
    cp = modelWorkshop(NetworkFactory(ebauche))
    if rename:
        for node in cp.driver.mainModel.nodes[cp.driver.inputCount:-1]:
            node.name = rename + node.name
    cp.deleteLayer(0, C.PS_KEEP_LINKS + C.PS_END)
    return cp


def link_slots(model):
    """Parameter name of every free link, in link order."""
    return [name for _, _, name, fixed in model.links() if name is not None]


def test_merge_shares_exactly_the_same_named_weights():
    main, eb = template()
    before = list(main.driver.mainModel.iterParamNames)
    cp = copy_without_output(eb, "[N, 1]")
    copy_names = set(cp.driver.mainModel.iterParamNames)
    res = main.driver.mergeModel(cp.driver, ninputmerge=1, byname=1, sharedsynapses=1, nlayershift=-2)
    cp.driver.__del__()
    assert not res
    model = main.driver.mainModel
    # no new slot: every name of the copy already existed
    assert list(model.iterParamNames) == before
    assert copy_names <= set(before)
    # every name the copy used is now used by two links (one per block), the
    # output links by one
    names = link_slots(model)
    for name in before:
        assert names.count(name) == (1 if name.endswith("-out") else 2), name
    # the copy's blocks stand next to the inputs, the old ones moved by two layers
    assert [model.layerLength(l) for l in range(model.layerCount)] == [3, 2, 2, 2, 2, 1]
    assert [n.name for n in model.nodes[3:7]] == ["[N, 1]H0_0", "[N, 1]H0_1", "[N, 1]H1_0", "[N, 1]H1_1"]
    # one weight drives both blocks: moving it moves both contributions
    model.initWeights(seed=2)
    slot = list(model.iterParamNames).index("b-H0")
    out, grad = model.gradient([1.0, 1.0, 1.0])
    eps = 1e-6
    vals = model.paramValues
    vals[slot] += eps
    assert (model.evaluate([1.0, 1.0, 1.0], vals)[0] - out) / eps == pytest.approx(grad[slot], rel=1e-4)


def test_merge_without_sharing_gives_new_slots():
    main, eb = template()
    n0 = main.driver.mainModel.paramCount
    cp = copy_without_output(eb)
    assert main.driver.mergeModel(cp.driver, 1, 1, 0, -2) == 0
    names = list(main.driver.mainModel.iterParamNames)
    assert len(names) == n0 + 10  # the copy's own slots (its output links were removed)
    assert "b-H0#1" in names and "H0_0-H1_0#1" in names


@pytest.mark.parametrize("inputs,byname,expected_inputs,children", [
    (["c", "z", "a"], 1, ["a", "b", "c", "z"], [1, 1, 2, 1]),
    (["c", "z", "a"], 0, ["a", "b", "c"], [2, 2, 1]),
], ids=["by-name-new-input-appended", "by-position"])
def test_merge_matches_inputs(inputs, byname, expected_inputs, children):
    main = NetworkFactory(inputs=["a", "b", "c"], outputs="y", nosynapse=1)
    modelWorkshop(main).addLayer("H", 1, 1)
    modelWorkshop(main).connectLayer(1, named=1)
    other = NetworkFactory(inputs=inputs, outputs="y2", nosynapse=1)
    ws = modelWorkshop(other)
    ws.addLink(0, 0, 1, 0, "first")
    ws.addLink(0, 1, 1, 0, "second")
    assert main.mergeModel(other, ninputmerge=1, byname=byname, sharedsynapses=1, nlayershift=0) == 0
    assert main.mainModel.inputNames == expected_inputs
    assert [main.info[i, C.II_P_SYN_CHILDREN] for i in range(main.inputCount)] == children
    # the copy's output joined the target's layer 1, after its node
    assert [main.nodeNames[1, i] for i in range(2)] == ["H_0", "y2"]


def test_merge_refusals_are_texts_and_change_nothing():
    main, eb = template()
    big = NetworkFactory(eb)
    modelWorkshop(big).addLayer("X", 1, 1)
    modelWorkshop(big).addLayer("Y", 1, 1)
    modelWorkshop(big).addLayer("Z", 1, 1)
    before = main.driver.mainModel.toBytes()
    res = main.driver.mergeModel(big, 1, 1, 1, 0)
    assert isinstance(res, str) and "too many" in res
    released = NetworkFactory(eb)
    released.__del__()
    assert "released" in main.driver.mergeModel(released)
    assert "itself" in main.driver.mergeModel(main.driver)
    assert main.driver.mainModel.toBytes() == before


def test_positive_shift_places_the_copy_further_from_the_inputs():
    main = NetworkFactory(inputs=["a"], outputs="y", nosynapse=1)
    modelWorkshop(main).addLayer("L", 1, 1)
    modelWorkshop(main).addLayer("M", 2, 1)
    other = NetworkFactory(inputs=["a"], outputs="z", nosynapse=1)
    assert main.mergeModel(other, nlayershift=1) == 0
    assert [main.info[l, C.II_P_LAYER_LENGTH] for l in range(4)] == [1, 1, 2, 1]
    assert main.nodeNames[2, 1] == "z"


# ---- whole molecules ----------------------------------------------------------


@pytest.fixture(scope="module")
def unit():
    return make_unit()


def fixed_links(model):
    return {(o, t) for o, t, name, value in model.links() if name is None and value == 1.0}


@pytest.mark.parametrize("n", [1, 2, 7, 25])
def test_growth_layout_and_bond_links(unit, n):
    rows = sample_molecule(n, seed=n)
    ws = grow(unit, rows, finish=False)
    model = ws.driver.mainModel
    info = ws.driver.info
    h = ws.hidden
    assert info[C.LAYER_COUNT] == 2 + 2 * len(rows)
    assert info[C.INPUT_COUNT] == len(template_inputs(unit))
    for r, row in enumerate(rows):
        for i, tok in enumerate(row):
            assert tok.firstlayer == 1 + (len(rows) - 1 - r) * 2
            assert tok.lastlayer == tok.firstlayer + 1
            assert tok.firstnode == i * h
            for k in range(h):
                for layer in (tok.firstlayer, tok.lastlayer):
                    name = ws.driver.nodeNames[layer, tok.firstnode + k]
                    assert name.startswith("[%s, %d]" % (tok.symbol, tok.numero))
    links = fixed_links(model)
    bonds = 0
    for row in rows[1:]:
        for tok in row:
            inner = [t for t in tok.neighbours if t.firstlayer > tok.firstlayer]
            for t in inner:
                bonds += 1
                for k in range(h):
                    assert ((tok.lastlayer, tok.firstnode + k), (t.firstlayer, t.firstnode + k)) in links
    assert bonds == n - 1
    # every free link uses a template slot: weights are shared, never copied
    assert set(model.iterParamNames) <= set(pickle.loads(unit).driver.mainModel.iterParamNames)
    assert not any("#" in p for p in model.iterParamNames)


@pytest.mark.parametrize("compactness", [1, 3])
def test_finishing_folds_inputs_and_keeps_the_function(unit, compactness):
    rows = random_tree(12, random.Random(5))
    ws = grow(unit, rows, finish=False)
    model = ws.driver.mainModel
    model.initWeights(seed=11)
    values = dict(zip(model.iterParamNames, model.paramValues))
    # every input that a token kept describes it: inputs are 1
    ones = [1.0] * ws.driver.inputCount
    expected = model.evaluate(ones)
    ws.finishmodel(0, compactness)
    model.organize()
    assert ws.driver.info[C.INPUT_COUNT] == 0
    assert model.bias.value == 1.0
    names = list(model.iterParamNames)
    assert len(names) == len(set(names))
    assert model.paramValues == [values[n] for n in names]
    assert model.evaluate() == pytest.approx(expected, rel=1e-12)


def test_single_layer_shape_grows_and_finishes():
    unit = make_unit(hidden=0)
    rows = sample_molecule(9, seed=3)
    ws = grow(unit, rows, finish=False)
    model = ws.driver.mainModel
    assert ws.driver.info[C.LAYER_COUNT] == 2 + len(rows)
    assert all(ws.driver.info[l, C.II_P_LAYER_LENGTH] == len(rows[len(rows) - l]) for l in range(1, len(rows) + 1))
    model.initWeights(seed=1)
    expected = model.evaluate([1.0] * ws.driver.inputCount)
    ws.finishmodel()
    assert model.evaluate() == pytest.approx(expected)


def test_orphan_nodes_are_visible_through_parents():
    """A token whose inputs all vanished keeps no parent in its first layer
    (what orphan removal looks for); deleting it keeps the layer count."""
    unit = make_unit(atoms=["C", "N"], isomer=0, chirality=0, maxgrade=1, chargelist=())
    ws = pickle.loads(unit)
    centre, outer = Token("C", 0, grade=0), Token("Xx", 1, grade=0)
    centre.neighbours.append(outer)
    outer.neighbours.append(centre)
    ws.addtokenrow([centre], [])
    ws.addtokenrow([outer], [])
    info = ws.driver.info
    assert [info[1, i, C.II_P_SYN_PARENTS] for i in range(3)] == [0, 0, 0]
    assert [info[3, i, C.II_P_SYN_PARENTS] for i in range(3)] == [2, 2, 2]  # fixed links of input C and of the bond
    lc = info[C.LAYER_COUNT]
    for i in reversed(range(info[1, C.II_P_LAYER_LENGTH])):
        ws.deleteNode(1, i, style=C.PS_KEEP_LINKS)
    assert info[C.LAYER_COUNT] == lc
    assert info[1, C.II_P_LAYER_LENGTH] == 0


# ---- blocks cut to a token's inputs ---------------------------------------------


class ByName(QXWorshop):
    """A specialisation of its own: every block is the whole template,
    copied, its other inputs isolated, and merged by name by the library."""

    def _specialisermodele(self, token, lin=False, stickerlist=[], mergeisochi=True):
        return QXWorshop._specialisermodele(self, token, lin, stickerlist, mergeisochi)


def grown_both(unit, seed, stickerlist=(), edit=None):
    """The network a random molecule grows from `unit` on the engine, and
    through whole copies merged by name; `edit(ws, row)` runs before each
    row."""
    grown = []
    for cls in (QXWorshop, ByName):
        ws = pickle.loads(unit)
        ws.__class__ = cls
        for k, row in enumerate(random_tree(16, random.Random(seed))):
            if edit:
                edit(ws, k)
            ws.addtokenrow(row, list(stickerlist), False)
            ws.reinitModel()
        grown.append(ws.driver.mainModel.toBytes())
    return grown


@pytest.mark.parametrize("settings, stickerlist", [
    (dict(), ()),
    (dict(hidden=0), ()),
    (dict(maxgrade=300), ()),
    # a sticker named as an atom, and an atom listed twice: inputs of one name
    (dict(stickerlist=["x", "C"]), ("x", "C")),
    (dict(atoms=["C", "N", "C", "O"]), ()),
    # inputs of fewer links than hidden nodes, or none
    (dict(connect={"C": 1, "O": 2, "dgr3": 2, "qp1": 0, "iso1": 1}), ()),
], ids=["default", "single layer", "many degrees", "sticker named as an atom", "atom listed twice",
        "partial links"])
def test_blocks_cut_to_the_token_inputs_grow_what_whole_copies_grow(settings, stickerlist):
    unit = make_unit(**settings)
    for seed in range(3):
        engine, by_name = grown_both(unit, seed, stickerlist)
        assert engine == by_name


def rename(ws, name, to):
    model = ws.driver.mainModel
    model.node(0, list(model.inputNames).index(name)).name = to


@pytest.mark.parametrize("edit", [
    lambda ws, row: row == 2 and rename(ws, "dgr2", "renamed"),
    lambda ws, row: row == 2 and rename(ws, "dgr5", "C"),
    lambda ws, row: row == 3 and ws.deleteNode(0, list(ws.driver.mainModel.inputNames).index("dgr4"),
                                                style=C.PS_KEEP_LINKS),
    lambda ws, row: row == 1 and ws.driver.mainModel.node(0, 0).name,
], ids=["input renamed", "input renamed as an earlier one", "input deleted", "input read"])
def test_inputs_changed_between_rows_grow_as_merged_by_name(edit):
    """Once the network's inputs no longer begin with the template's, the
    blocks are merged by name again; reading an input changes nothing."""
    unit = make_unit()
    engine, by_name = grown_both(unit, 7, edit=edit)
    assert engine == by_name
