"""A structure-mirroring workshop on top of the network engine, for the
network tests and the network benchmark.

It drives the engine with exactly the calls, argument shapes and order of
the package's workshop: a per-atom template (atom, isomer, chirality,
degree, charge and sticker inputs linked to the first hidden layer as a
connectivity table says; two hidden layers, or a single linear node),
pickled once; one specialised copy per atom token, merged with inputs
merged by name and weights shared by name; fixed links along the bonds;
orphan removal; finishing that deletes the inputs feeding nothing and folds
the constant ones into layer 1 or into the bias.  Tokens may be the
synthetic `Token` trees below or parsed molecules' own tokens.
"""
import pickle
import random

from ferrix import ferrixconst as C
from ferrix.driver import NetworkFactory
from ferrix.ferrixrecords import LayerData
from ferrix.util.modelworkshop import modelWorkshop

ATOMS = ["C", "N", "O", "S", "Cl", "F", "Br", "P"]
CHARGES = ["qp1", "qm1"]


def isokey(v):
    return "iso%d" % v


def chikey(v):
    return "chi%d" % v


def gradekey(d):
    return "dgr%d" % d


def chargekey(c):
    return ("qp%d" if c > 0 else "qm%d") % abs(c)


def symbol_of_node(name):
    """Atom symbol of a hidden node named "[<symbol><stars>, <number>]<template name>"."""
    return name[1:name.index("]")].split(",")[0].rstrip("*")


class SimError(Exception):
    pass


class Token(object):
    """An atom token: symbol, number, marks and its bonded neighbours
    (`cut` holds the neighbours across a model ring cut)."""

    def __init__(self, symbol, numero, iso=0, chiral=0, grade=1, charge=0):
        self.symbol = symbol
        self.richsymbol = symbol
        self.numero = numero
        self.modelbrokencount = 0
        self.iso = iso
        self.chiral = chiral
        self.grade = grade
        self.charge = charge
        self.neighbours = []
        self.cut = []

    def alphagen(self, *args, **kw):
        skip = self.cut if kw.get("modelbrkexcluded") else ()
        return iter([t for t in self.neighbours if t not in skip])


class SimWorkshop(modelWorkshop):
    """Template construction as the package's workshop does it.  `connect`
    (None: every key missing) is normalised in place: -1 becomes the hidden
    size, other non-zero values are clipped to 1 .. hidden."""

    def __init__(self, atoms=ATOMS, hidden=3, maxgrade=5, isomer=1, chirality=1,
                 chargelist=CHARGES, stickerlist=(), outputname="property", connect=None,
                 classif=None, modelname=""):
        super().__init__()
        connect = {} if connect is None else connect
        actionC1 = 1 if hidden else 0
        self.toktable = []
        self.isomax = 3 if isomer else 0
        self.hidden = hidden
        self.singlelayer = hidden < 1
        if self.singlelayer:
            self.hidden = 1
        atoms = list(atoms)
        for key in connect:
            if connect[key] == -1:
                connect[key] = self.hidden if self.hidden > 1 else 1
        for at in list(atoms):
            if (at in connect and not connect[at]) or (at.lower() in connect and not connect[at.lower()]):
                atoms.remove(at)
        inlist = list(atoms)
        if isomer:
            inlist += [isokey(1), isokey(2)]
        if chirality:
            inlist += [chikey(1), chikey(2)]
        inlist += [gradekey(k) for k in range(2, maxgrade + 1)]
        inlist += list(chargelist) + list(stickerlist)
        self.inlist = inlist
        h = int(self.hidden)
        first = LayerData(name="_" if self.singlelayer else "H0", index=1, length=h, activfunc="")
        second = LayerData(name="H1", index=2, length=h, activfunc="" if self.singlelayer else "TANH")
        self.driver = NetworkFactory(inputs=inlist, modelname=modelname, outputs=outputname, nosynapse=1)
        self.addLayers([first] if self.singlelayer else [first, second])
        self.setOutputParams("SIGMOID" if classif else "")
        self.driver.addComment("simulated workshop")
        self.driver.addComment("linear single layer" if self.singlelayer else "hiddenatom=%d" % self.hidden)
        # -- input links -----------------------------------------------------
        for key in connect:
            if connect[key]:
                connect[key] = max(min(connect[key], hidden), 1)

        def count(key, missing):
            try:
                cc = connect[key]
            except Exception:
                cc = missing
            return max(hidden, 1) if cc == -1 else cc

        cur = -1
        for sym in atoms:
            cur += 1
            if cur == 0 and not actionC1:
                continue
            for i in range(count(sym, -1)):
                if cur == 0:
                    self.addLink(0, 0, 1, i, style=C.LS_FIXE, value=1.0)
                else:
                    self.addLink(0, cur, 1, i, "%s-H%d" % (sym, i))
        for flag, key, fmt in ((isomer, isokey, "Iso%d-H%d"), (chirality, chikey, "Chi%d-H%d")):
            if not flag:
                continue
            shared = count(key(0), 0)
            for v in (1, 2):
                cur += 1
                for i in range(shared or count(key(v), -1)):
                    self.addLink(0, cur, 1, i, fmt % (v, i))
        for d in range(2, maxgrade + 1):
            cur += 1
            for i in range(count(gradekey(d), -1)):
                self.addLink(0, cur, 1, i, "D%d-H%d" % (d, i))
        for item in list(chargelist) + list(stickerlist):
            cur += 1
            for i in range(count(item, -1)):
                self.addLink(0, cur, 1, i, "%s-H%d" % (item, i))
        if self.singlelayer:
            self.connectLayer(1, -1, named=1)
            self.connectLayer(2, withBias=1, named=1)
        else:
            self.connectLayer(2, withBias=1, named=1, fixed1=self.singlelayer)
            self.connectLayer(3, withBias=1, named=1)
        model = self.driver.mainModel
        model.synapseAlign()
        model.hidden = hidden
        self.driver.isLinear = hidden == 0
        self.driver.modelName = "Unit"
        self._ebauche = pickle.dumps(model)
        for key, value in connect.items():
            if value <= hidden and value != -1:
                self.driver.addComment("connect['%s']=%d" % (key, value))

    def _specialisermodele(self, token, lin=False, stickerlist=(), mergeisochi=True):
        if len(self.toktable):
            target = modelWorkshop(NetworkFactory(self._ebauche))
            cut = True
        else:
            target = self
            cut = False
            if lin and self.hidden == 1:
                model = self.driver.mainModel
                lc = model.layerCount
                model.deleteLink((lc - 1, 0), (lc - 2, 0))
                model.createLink((lc - 1, 0), (lc - 2, 0), style=C.LS_FIXE + C.LS_TELQUEL, value=1.0)
        label = "%s%s, %s" % (token.richsymbol, "*" * token.modelbrokencount, token.numero)
        n = target.driver.inputCount
        for node in target.driver.mainModel.nodes[n:-1]:
            node.atom = token.symbol
            node.name = "[%s]%s" % (label, node.name)
        pertinent = [token.symbol]
        if mergeisochi:
            value = token.iso + token.chiral
            if value > self.isomax:
                raise SimError("exceeding iso and chiral value\"%s\"" % value)
            pertinent.append(isokey(value))
        else:
            pertinent += [isokey(token.iso), chikey(token.chiral)]
        if token.grade:
            pertinent.append(gradekey(token.grade))
        if token.charge:
            pertinent.append(chargekey(token.charge))
        pertinent.extend(stickerlist)
        drop = [i for i, name in enumerate(target.driver.mainModel.inputNames) if name not in pertinent]
        for i in reversed(drop):
            target.isolateInput(i)
        if cut:
            target.deleteLayer(0, C.PS_KEEP_LINKS + C.PS_END)
        return target

    def addtokenrow(self, lst, stickerlist=(), mergeisochi=False):
        step = 1 if self.singlelayer else 2
        for tok in self.toktable:
            tok.firstlayer += step
            tok.lastlayer += step
        started = bool(self.toktable)
        for i, tok in enumerate(lst):
            # only the first token of a later row opens new layers: the tokens
            # of a first row of several (several fragments) stand side by side
            shift = -step if (started and i == 0) else 0
            cur = self._specialisermodele(tok, self.singlelayer, stickerlist, mergeisochi)
            tok.firstlayer, tok.lastlayer, tok.firstnode = 1, step, i * self.hidden
            if self.toktable:
                res = self.driver.mergeModel(cur.driver, ninputmerge=1, byname=1,
                                             sharedsynapses=1, nlayershift=shift)
                cur.driver.__del__()
                if res:
                    raise SimError("Error in model merging = %s" % res)
            for target in tok.alphagen(True, modelbrkexcluded=True):
                if target in self.toktable:
                    for h in range(self.hidden):
                        self.addLink(tok.lastlayer, h + tok.firstnode, target.firstlayer,
                                     h + target.firstnode, style=C.LS_FIXE, value=1.0)
            self.toktable.append(tok)

    def removeorphans(self):
        info = self.driver.info
        lc = info[C.LAYER_COUNT]
        for layer in range(1, lc - 1, 1 if self.singlelayer else 2):
            for node in range(info[layer, C.II_P_LAYER_LENGTH] - 1, -1, -1):
                if info[layer, node, C.II_P_SYN_PARENTS]:
                    continue
                if symbol_of_node(self.driver.nodeNames[layer, node]) not in ("c", "C"):
                    self.deleteNode(layer, node, style=C.PS_KEEP_LINKS)

    def finishmodel(self, keepend=0, compactness=3, params=None):
        info = self.driver.info
        ni = info[C.INPUT_COUNT]
        if keepend < ni:
            # the kept inputs are the last ones: never deleted
            dead = [i for i in range(ni - 1 - keepend, -1, -1) if not info[i, C.II_P_SYN_CHILDREN]]
            for i in dead:
                self.deleteNode(layerindex=0, nodeindex=i, style=C.PS_KEEP_LINKS)
            if compactness:
                if compactness == 2:
                    compactness = 3
                if compactness == 1:
                    self.driver.addComment("constant inputs integrated in layer 1")
                elif compactness == 3:
                    self.driver.addComment("constant inputs integrated in bias")
                if keepend:
                    self.driver.addComment("keepend=%d" % keepend)
                if compactness == 1:
                    self.addLayer("", 1)
                    while info[C.INPUT_COUNT] > keepend:
                        n = info[C.INPUT_COUNT] - keepend - 1
                        self.moveNode(0, n, 1, 0, style=C.PS_KEEP_LINKS)
                        self.addLink(-1, 0, 1, 0, style=C.LS_FIXE + C.LS_TELQUEL, value=1.0)
                elif compactness == 3:
                    while info[C.INPUT_COUNT] > keepend:
                        self.mergeNode(originlayer=-1, originindex=0, targetlayer=0,
                                       targetindex=0, outputbool=1)
                        self.deleteNode(0, 0)
        self.compactModel(C.CM_PARAMETERS)
        self.driver.mainModel.bias.value = 1


def random_tree(n, rng, grades=True):
    """Skeleton rows of a random molecule-shaped tree of `n` atoms (degree
    at most 4, mostly carbon, few isomer, chirality and charge marks), the
    first row holding the central atom alone."""
    def atom():
        return rng.choices(ATOMS, weights=[70, 10, 12, 3, 2, 2, 0.5, 0.5])[0]

    toks = [Token(atom(), 0)]
    for k in range(1, n):
        parent = rng.choice([t for t in toks if len(t.neighbours) < 4])
        t = Token(atom(), k, iso=rng.choices([0, 1, 2], weights=[90, 5, 5])[0],
                  chiral=rng.choices([0, 1], weights=[96, 4])[0],
                  charge=rng.choices([0, 1, -1], weights=[96, 2, 2])[0])
        t.neighbours.append(parent)
        parent.neighbours.append(t)
        t.depth = getattr(parent, "depth", 0) + 1
        toks.append(t)
    toks[0].depth = 0
    for t in toks:
        t.grade = len(t.neighbours) if grades else 0
    rows = {}
    for t in toks:
        rows.setdefault(t.depth, []).append(t)
    return [rows[d] for d in sorted(rows)]


def grow(unit, rows, finish=True, compactness=3, stickerlist=(), orphans=False):
    """Workshop restored from `unit` that absorbed `rows` (and, with
    `finish`, was finished and organised)."""
    ws = pickle.loads(unit)
    params = ws.driver.mainModel.paramList()
    for row in rows:
        ws.addtokenrow(row, stickerlist, False)
        ws.reinitModel()
    if orphans:
        ws.removeorphans()
    if finish:
        ws.finishmodel(len(stickerlist), compactness=compactness, params=params)
        ws.driver.mainModel.organize()
    return ws


def make_unit(**kw):
    return pickle.dumps(SimWorkshop(**kw))


def sample_molecule(n, seed=0):
    return random_tree(n, random.Random(seed))


def three_input_workshop(modelname=""):
    """Inputs a, b, c; hidden layers H0 (2, linear) and H1 (2, TANH); one
    output.  a feeds H0 through fixed links, b and c through named links."""
    ws = modelWorkshop(NetworkFactory(inputs=["a", "b", "c"], modelname=modelname, outputs="out", nosynapse=1))
    ws.addLayers([LayerData(name="H0", index=1, length=2, activfunc=""),
                  LayerData(name="H1", index=2, length=2, activfunc="TANH")])
    for i in range(2):
        ws.addLink(0, 0, 1, i, style=C.LS_FIXE, value=1.0)
        ws.addLink(0, 1, 1, i, "b-H%d" % i)
        ws.addLink(0, 2, 1, i, "c-H%d" % i)
    ws.connectLayer(2, withBias=1, named=1)
    ws.connectLayer(3, withBias=1, named=1)
    return ws
