"""A small structure-mirroring workshop on top of the network engine, for
the network tests and the network benchmark.

It follows the way the package's workshop drives the engine: a per-atom
template (inputs for atom kind, isomer, chirality, degree and charge, two
hidden layers or a single linear node), pickled once; one specialised copy
per atom token, merged with inputs merged by name and weights shared by
name; fixed links along the bonds; finishing folds every constant input into
the bias.  Molecules are synthetic trees of atom tokens.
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


class Token(object):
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

    def alphagen(self):
        return iter(self.neighbours)


class SimWorkshop(modelWorkshop):
    def __init__(self, atoms=ATOMS, hidden=3, maxgrade=5, isomer=1, chirality=1,
                 chargelist=CHARGES, stickerlist=(), outputname="property"):
        super().__init__()
        self.toktable = []
        self.hidden = hidden
        self.singlelayer = hidden < 1
        if self.singlelayer:
            self.hidden = 1
        self.isomax = 3 if isomer else 0
        inlist = list(atoms)
        if isomer:
            inlist += [isokey(1), isokey(2)]
        if chirality:
            inlist += [chikey(1), chikey(2)]
        inlist += [gradekey(k) for k in range(2, maxgrade + 1)]
        inlist += list(chargelist) + list(stickerlist)
        self.inlist = inlist
        self.driver = NetworkFactory(inputs=inlist, modelname="", outputs=outputname, nosynapse=1)
        h = self.hidden
        if self.singlelayer:
            layers = [LayerData(name="_", index=1, length=1, activfunc="")]
        else:
            layers = [LayerData(name="H0", index=1, length=h, activfunc=""),
                      LayerData(name="H1", index=2, length=h, activfunc="TANH")]
        self.addLayers(layers)
        self.setOutputParams("")
        self.driver.addComment("simulated workshop")
        for cur, name in enumerate(inlist):
            count = 1 if self.singlelayer else h
            if cur == 0:
                if self.singlelayer and not hidden:
                    continue
                for i in range(count):
                    self.addLink(0, 0, 1, i, style=C.LS_FIXE, value=1.0)
                continue
            for i in range(count):
                self.addLink(0, cur, 1, i, "%s-H%d" % (name, i))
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

    def _specialise(self, token, stickerlist=()):
        if self.toktable:
            target = modelWorkshop(NetworkFactory(self._ebauche))
            cut = True
        else:
            target = self
            cut = False
            if self.singlelayer and self.hidden == 1:
                model = self.driver.mainModel
                lc = model.layerCount
                model.deleteLink((lc - 1, 0), (lc - 2, 0))
                model.createLink((lc - 1, 0), (lc - 2, 0), style=C.LS_FIXE + C.LS_TELQUEL, value=1.0)
        label = "%s%s, %s" % (token.richsymbol, "*" * token.modelbrokencount, token.numero)
        model = target.driver.mainModel
        n = target.driver.inputCount
        nodes = model.nodes
        for node in nodes[n:-1]:
            node.atom = token.symbol
            node.name = "[%s]%s" % (label, node.name)
        pertinent = [token.symbol, isokey(token.iso), chikey(token.chiral)]
        if token.grade:
            pertinent.append(gradekey(token.grade))
        if token.charge:
            pertinent.append(chargekey(token.charge))
        pertinent.extend(stickerlist)
        drop = [i for i, name in enumerate(model.inputNames) if name not in pertinent]
        for i in reversed(drop):
            target.isolateInput(i)
        if cut:
            target.deleteLayer(0, C.PS_KEEP_LINKS + C.PS_END)
        return target

    def addtokenrow(self, lst, stickerlist=()):
        step = 1 if self.singlelayer else 2
        for tok in self.toktable:
            tok.firstlayer += step
            tok.lastlayer += step
        started = bool(self.toktable)
        for i, tok in enumerate(lst):
            cur = self._specialise(tok, stickerlist)
            tok.firstlayer, tok.lastlayer, tok.firstnode = 1, step, i * self.hidden
            if self.toktable:
                shift = -step if (i == 0 and started) or (not started and i == 1) else 0
                res = self.driver.mergeModel(cur.driver, ninputmerge=1, byname=1,
                                             sharedsynapses=1, nlayershift=shift)
                cur.driver.__del__()
                if res:
                    raise RuntimeError("Error in model merging = %s" % res)
            for target in tok.alphagen():
                if target in self.toktable:
                    for h in range(self.hidden):
                        self.addLink(tok.lastlayer, h + tok.firstnode, target.firstlayer,
                                     h + target.firstnode, style=C.LS_FIXE, value=1.0)
            self.toktable.append(tok)

    def finishmodel(self, keepend=0, compactness=3):
        info = self.driver.info
        ni = info[C.INPUT_COUNT]
        if keepend < ni:
            dead = [i for i in range(ni - 1, keepend - 1, -1) if not info[i, C.II_P_SYN_CHILDREN]]
            for i in dead:
                self.deleteNode(layerindex=0, nodeindex=i, style=C.PS_KEEP_LINKS)
            if compactness:
                if compactness == 2:
                    compactness = 3
                if compactness == 1:
                    self.driver.addComment("constant inputs integrated in layer 1")
                    self.addLayer("", 1)
                    while info[C.INPUT_COUNT] > keepend:
                        n = info[C.INPUT_COUNT] - keepend - 1
                        self.moveNode(0, n, 1, 0, style=C.PS_KEEP_LINKS)
                        self.addLink(-1, 0, 1, 0, style=C.LS_FIXE + C.LS_TELQUEL, value=1.0)
                elif compactness == 3:
                    self.driver.addComment("constant inputs integrated in bias")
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


def grow(unit, rows, finish=True, compactness=3):
    """Network driver of one molecule grown from the pickled workshop."""
    ws = pickle.loads(unit)
    for row in rows:
        ws.addtokenrow(row)
        ws.reinitModel()
    if finish:
        ws.finishmodel(0, compactness)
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
