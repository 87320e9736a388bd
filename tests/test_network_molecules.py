"""Whole molecule networks grown from parsed molecules with the workshop's
own sequence of engine calls: the layout and the bond links, weights shared
by name across the atom copies, the `info` table after every single edit,
orphan removal, finishing, and the function the finished network computes
compared with an independent evaluation over the molecule graph."""
import math
import pickle

import numpy
import pytest

from ferrix import ferrixconst as C
from ferrix.driver import Network, NetworkDriver
from korvel.core.qxutils import chargekey

import workshop_support as sim
from korvel.core.nalvexworkshop import QXWorshop

from korvel.core import kestrane

ATOMS = ["C", "N", "O"]


def skeleton(smiles, centraux=ATOMS):
    mol = kestrane.Kestrane(smiles)
    mol.clearModelBrokens()
    mol.computedistances(maxiter=2 * len(mol))
    mol.tallyDistanceIndexes()
    return mol, mol.getskeleton(mol.getCentralAtom(centraux=centraux))


def unit(hidden=2, atoms=ATOMS, stickerlist=(), connect=None, chargelist=()):
    return sim.make_unit(atoms=list(atoms), hidden=hidden, maxgrade=4, isomer=1, chirality=1,
                         chargelist=list(chargelist), stickerlist=list(stickerlist),
                         connect=dict(connect or {a: -1 for a in atoms}))


# ---- the info table, checked after every edit -----------------------------------


def info_state(driver):
    """Everything `info` and `nodeNames` tell, in every index form."""
    info = driver.info
    lc = info[C.LAYER_COUNT]
    lengths = [info[l, C.II_P_LAYER_LENGTH] for l in range(lc)]
    return {
        "counts": [info[k] for k in (C.INPUT_COUNT, C.OUTPUT_COUNT, C.PARAM_COUNT, C.NODE_COUNT, C.LINK_COUNT)],
        "lengths": lengths,
        "inputs": [info[i, C.II_P_SYN_CHILDREN] for i in range(info[C.INPUT_COUNT])],
        "parents": [[info[l, n, C.II_P_SYN_PARENTS] for n in range(k)] for l, k in enumerate(lengths)],
        "children": [[info[l, n, C.II_P_SYN_CHILDREN] for n in range(k)] for l, k in enumerate(lengths)],
        "names": [[driver.nodeNames[l, n] for n in range(k)] for l, k in enumerate(lengths)],
    }


def check_info(driver):
    """`info` agrees with the link list, and with a network rebuilt from the
    saved form (whose bookkeeping is made afresh from the stored links)."""
    model = driver.mainModel
    state = info_state(driver)
    links = model.links()
    parents, children = {}, {}
    for origin, target, _, _ in links:
        children[origin] = children.get(origin, 0) + 1
        parents[target] = parents.get(target, 0) + 1
    lengths = state["lengths"]
    assert state["counts"] == [lengths[0], lengths[-1], model.paramCount, sum(lengths), len(links)]
    assert state["inputs"] == state["children"][0] == [children.get((0, n), 0) for n in range(lengths[0])]
    assert state["parents"] == [[parents.get((l, n), 0) for n in range(k)] for l, k in enumerate(lengths)]
    assert state["children"] == [[children.get((l, n), 0) for n in range(k)] for l, k in enumerate(lengths)]
    assert info_state(NetworkDriver(Network.fromBytes(model.toBytes()))) == state
    assert {name for _, _, name, _ in links if name is not None} <= set(model.iterParamNames)


EDITS = ["addLayers", "addLayer", "deleteLayer", "setOutputParams", "addLink", "connectLayer",
         "isolateInput", "moveNode", "mergeNode", "deleteNode", "compactModel", "reinitModel"]


class CheckedDriver(NetworkDriver):
    def mergeModel(self, *args, **kw):
        res = NetworkDriver.mergeModel(self, *args, **kw)
        check_info(self)
        return res


def _checked(name):
    def edit(self, *args, **kw):
        res = getattr(QXWorshop, name)(self, *args, **kw)
        check_info(self.driver)
        return res
    return edit


CheckedWorkshop = type("CheckedWorkshop", (QXWorshop,), {name: _checked(name) for name in EDITS})


@pytest.mark.parametrize("smiles,hidden,stickers,compactness,orphans", [
    ("CCC", 2, (), 3, False),
    ("CC(C)(N)O", 3, ("x",), 1, False),
    ("C1CC1CS", 2, (), 3, True),
    ("CC.O", 0, (), 3, True),
    ("C[C@H](N)C(=O)O", -1, ("x", "y"), 2, False),
])
def test_info_is_exact_after_every_edit(smiles, hidden, stickers, compactness, orphans):
    ws = pickle.loads(unit(hidden, stickerlist=stickers))
    ws.__class__ = CheckedWorkshop
    ws.driver.__class__ = CheckedDriver
    for row in skeleton(smiles)[1]:
        ws.addtokenrow(row, list(stickers), False)
        ws.reinitModel()
    if orphans:
        ws.removeorphans()
    ws.finishmodel(len(stickers), compactness=compactness)
    ws.driver.mainModel.organize()
    check_info(ws.driver)
    assert ws.driver.info[C.INPUT_COUNT] == len(stickers)
    # numpy integers index the table like plain ones
    assert ws.driver.info[numpy.int64(1), C.II_P_LAYER_LENGTH] == ws.driver.info[1, C.II_P_LAYER_LENGTH]


# ---- layout, bond links and shared weights ------------------------------------


def fixed_hidden_links(model):
    """Fixed links between hidden nodes (the output link of the single
    linear node excluded)."""
    out = model.layerCount - 1
    return sorted((o, t) for o, t, name, value in model.links()
                  if name is None and o[0] > 0 and 0 < t[0] < out)


@pytest.mark.parametrize("smiles,hidden,rows,lengths,bonds", [
    # propane: the centre alone, then its two neighbours side by side
    ("CCC", 2, [1, 2], [10, 4, 4, 2, 2, 1], 2),
    ("CCC", 0, [1, 2], [10, 2, 1, 1], 2),
    ("CC(C)O", 3, [1, 3], [10, 9, 9, 3, 3, 1], 3),
    ("CCOC", 2, [1, 2, 1], [10, 2, 2, 4, 4, 2, 2, 1], 3),
    # the ring is cut once: both outer atoms feed the centre, not each other
    ("C1CC1", 2, [1, 2], [10, 4, 4, 2, 2, 1], 2),
    # several fragments: the first row holds them all, side by side, unlinked
    ("CC.O", 2, [3], [10, 6, 6, 1], 0),
])
def test_growth_layout_and_bond_links(smiles, hidden, rows, lengths, bonds):
    mol, sk = skeleton(smiles)
    ws = sim.grow(unit(hidden), sk, finish=False)
    info, model = ws.driver.info, ws.driver.mainModel
    assert [len(r) for r in sk] == rows
    assert [info[l, C.II_P_LAYER_LENGTH] for l in range(info[C.LAYER_COUNT])] == lengths
    h, step = ws.hidden, (1 if ws.singlelayer else 2)
    for r, row in enumerate(sk):
        for i, tok in enumerate(row):
            assert (tok.firstlayer, tok.lastlayer, tok.firstnode) == \
                (1 + (len(sk) - 1 - r) * step, (len(sk) - r) * step, i * h)
    expected = []
    for tok in ws.toktable:
        for k in range(h):
            for layer in range(tok.firstlayer, tok.lastlayer + 1):
                name = ws.driver.nodeNames[layer, tok.firstnode + k]
                assert name.startswith("[%s%s, %d]" % (tok.symbol, "*" * tok.modelbrokencount, tok.numero))
                assert model.node(layer, tok.firstnode + k).atom == tok.symbol
        for inner in tok.alphagen(True, modelbrkexcluded=True):
            if inner.firstlayer > tok.firstlayer:
                assert inner.firstlayer == tok.lastlayer + 1
                expected += [((tok.lastlayer, tok.firstnode + k), (inner.firstlayer, inner.firstnode + k))
                             for k in range(h)]
    assert fixed_hidden_links(model) == sorted(expected)
    assert len(expected) == h * bonds
    # the first token alone keeps the output; the output is fed by its last layer
    centre = sk[0][0]
    assert centre.lastlayer == info[C.LAYER_COUNT] - 2
    assert {o for o, t, _, _ in model.links() if t == (info[C.LAYER_COUNT] - 1, 0)} <= \
        {(centre.lastlayer, centre.firstnode + k) for k in range(h)} | {(-1, 0)}
    # every free link of every copy uses a template weight
    assert set(model.iterParamNames) <= set(pickle.loads(unit(hidden)).driver.mainModel.iterParamNames)
    assert not any("#" in p or p.startswith("@") for p in model.iterParamNames)


@pytest.mark.parametrize("smiles", ["NCC(O)CN", "OC(=O)CC(N)C(=O)O", "c1ccncc1"])
def test_same_named_weights_are_one_weight_in_every_copy(smiles):
    mol, sk = skeleton(smiles)
    ws = sim.grow(unit(2, atoms=["C", "N", "O", "c", "n"]), sk, finish=False)
    uses = {}
    for _, _, name, _ in ws.driver.mainModel.links():
        if name is not None:
            uses[name] = uses.get(name, 0) + 1
    toks = ws.toktable
    for k in range(2):
        assert uses.get("%s-H%d" % ("N", k), 0) == sum(t.symbol == "N" for t in toks)
        assert uses.get("%s-H%d" % ("n", k), 0) == sum(t.symbol == "n" for t in toks)
        assert uses["D2-H%d" % k] == sum(t.grade == 2 for t in toks)
        assert uses["bias-H1_%d" % k] == len(toks)
        assert uses["H0_0-H1_%d" % k] == len(toks)
        assert uses["H1_%d-property" % k] == 1


# ---- the function of the finished network -----------------------------------------


def reference_output(ws, rows, weights, inputs, stickers=()):
    """Output of the molecule network computed over the molecule graph:
    every block sums its own inputs (all 1 after finishing) and the last
    layer of its outer neighbours, the centre's block feeds the output."""
    atoms, hidden, h = inputs, ws.driver.mainModel.hidden, ws.hidden
    w = weights.get

    def first_layer(tok, k):
        s = 0.0
        if tok.symbol in atoms:
            if atoms.index(tok.symbol) == 0:
                s += 1.0 if hidden else 0.0  # fixed links of the first atom input
            else:
                s += w("%s-H%d" % (tok.symbol, k), 0.0)
        for v, fmt in ((tok.iso, "Iso%d-H%d"), (tok.chiral, "Chi%d-H%d")):
            if v in (1, 2):
                s += w(fmt % (v, k), 0.0)
        if 2 <= tok.grade <= 4:
            s += w("D%d-H%d" % (tok.grade, k), 0.0)
        if tok.charge and chargekey(tok.charge) in atoms:
            s += w("%s-H%d" % (chargekey(tok.charge), k), 0.0)
        for label in stickers:  # extra inputs, 1 once folded, feed every block
            s += w("%s-H%d" % (label, k), 0.0)
        if ws.singlelayer:
            s += w("bias-_0", 0.0)
        for outer in tok.alphagen(True, modelbrkexcluded=True):
            if outer.firstlayer < tok.firstlayer:
                s += last_layer(outer)[k]
        return s

    def last_layer(tok):
        first = [first_layer(tok, k) for k in range(h)]
        if ws.singlelayer:
            return first
        return [math.tanh(sum(w("H0_%d-H1_%d" % (k, j)) * first[k] for k in range(h)) + w("bias-H1_%d" % j))
                for j in range(h)]

    centre = last_layer(rows[0][0])
    if ws.singlelayer:
        return centre[0] + w("bias-property")
    return sum(w("H1_%d-property" % j) * centre[j] for j in range(h)) + w("bias-property")


@pytest.mark.parametrize("smiles,hidden,compactness,charges,stickers", [
    ("CCC", 2, 3, (), ()),
    ("CC(C)(N)CO", 3, 1, (), ()),
    ("C[C@@H](O)C/C=C/N", 2, 3, (), ()),
    ("C1CCOC1", 2, 1, (), ()),
    # the skeleton cuts the ring: the cut bond carries no link
    ("C1CCCCC1", 2, 3, (), ()),
    ("C[N+](C)(C)CC(=O)[O-]", 2, 3, ("qp1", "qm1"), ()),
    ("OCC(N)C", 3, 1, (), ("x1", "x2")),
    ("CCN", 0, 3, (), ()),
    ("OCC(C)N", -1, 3, ("qp1",), ("x1",)),
])
def test_finished_network_computes_the_molecule_function(smiles, hidden, compactness, charges, stickers):
    mol, sk = skeleton(smiles)
    ws = sim.grow(unit(hidden, chargelist=charges, stickerlist=stickers), sk, finish=False,
                  stickerlist=stickers)
    model = ws.driver.mainModel
    model.initWeights(seed=17)
    inputs = list(model.inputNames)
    ws.finishmodel(0, compactness=compactness)
    model.organize()
    assert ws.driver.info[C.INPUT_COUNT] == 0
    if "1" in smiles:
        assert sum(t.modelbrokencount for t in ws.toktable) == 2
    weights = dict(zip(model.iterParamNames, model.paramValues))
    # every weight of the grown network is one of the template's
    assert set(weights) <= set(pickle.loads(unit(hidden, chargelist=charges, stickerlist=stickers))
                               .driver.mainModel.iterParamNames)
    assert model.evaluate()[0] == pytest.approx(reference_output(ws, sk, weights, inputs, stickers),
                                                rel=1e-12, abs=1e-12)


# ---- orphans and finishing ----------------------------------------------------------


@pytest.mark.parametrize("smiles,atoms,hidden,deleted", [
    # S is no atom input: the first layer of its block receives nothing
    ("CCS", ["C", "N", "O"], 2, [("S", 2)]),
    # carbon blocks without parents stay
    ("CCN", ["N", "O"], 2, []),
    # a block fed by an outer neighbour is never an orphan
    ("CSC", ["C", "O"], 3, []),
    # the single linear node always has its bias link
    ("CCS", ["C", "N", "O"], 0, []),
])
def test_orphan_removal(smiles, atoms, hidden, deleted):
    mol, sk = skeleton(smiles, centraux=["C", "N", "O", "S"])
    ws = sim.grow(pickle.dumps(sim.make_workshop(atoms=atoms, hidden=hidden, maxgrade=1, isomer=0, chirality=0,
                                               chargelist=(), connect={a: -1 for a in atoms})), sk, finish=False)
    info = ws.driver.info
    before = [[ws.driver.nodeNames[l, n] for n in range(info[l, C.II_P_LAYER_LENGTH])]
              for l in range(info[C.LAYER_COUNT])]
    ws.removeorphans()
    after = [[ws.driver.nodeNames[l, n] for n in range(info[l, C.II_P_LAYER_LENGTH])]
             for l in range(info[C.LAYER_COUNT])]
    assert len(after) == len(before)
    gone = sorted(set(sum(before, [])) - set(sum(after, [])))
    expected = sorted("[%s, %d]H0_%d" % (s, n, k) for s, n in deleted for k in range(ws.hidden))
    assert gone == expected


@pytest.mark.parametrize("compactness,lengths,comments", [
    (3, [2, 4, 4, 2, 2, 1], ["constant inputs integrated in bias", "keepend=2"]),
    (1, [2, 3, 4, 4, 2, 2, 1], ["constant inputs integrated in layer 1", "keepend=2"]),
    # no folding, but the inputs that feed nothing still go
    (0, [5, 4, 4, 2, 2, 1], []),
])
def test_finishing_keeps_the_sticker_inputs(compactness, lengths, comments):
    _, sk = skeleton("CCO")
    ws = sim.grow(unit(2, stickerlist=("x1", "x2")), sk, finish=False, stickerlist=("x1", "x2"))
    model = ws.driver.mainModel
    model.initWeights(seed=3)
    n0 = len(model.comments)
    kept, args = ["x1", "x2"], [0.7, -1.3]
    expected = model.evaluate([args[kept.index(n)] if n in kept else 1.0 for n in model.inputNames])
    ws.finishmodel(2, compactness=compactness)
    model.organize()
    info = ws.driver.info
    assert [info[l, C.II_P_LAYER_LENGTH] for l in range(info[C.LAYER_COUNT])] == lengths
    assert model.comments[n0:] == comments
    assert model.inputNames[-2:] == ["x1", "x2"]
    assert model.evaluate([1.0] * (info[C.INPUT_COUNT] - 2) + args) == pytest.approx(expected, rel=1e-12)


# ---- the unit model -------------------------------------------------------------------


def test_unit_model_restores_independent_workshops_and_keeps_its_bytes(tmp_path):
    data = unit(2)
    a, b = pickle.loads(data), pickle.loads(data)
    assert type(a) is QXWorshop and a.driver is not b.driver
    _, sk = skeleton("CCO")
    for row in sk:
        a.addtokenrow(row, [], False)
    assert b.driver.info[C.LAYER_COUNT] == 4 and b.toktable == []
    assert pickle.dumps(b) == data
    # saving the template as XML changes nothing of what is pickled
    b.driver.saveModel(str(tmp_path / "unit.xml"), C.SF_XML)
    assert pickle.dumps(b) == data
