"""Unit models of the compiled workshop and molecule-shaped test trees, for
the network tests and the network benchmark.

`Token` trees stand in for parsed molecules where a test wants many random
shapes: each token has the members the workshop reads (symbol, number, ring
cuts, isomer, chirality, degree and charge marks, bonded neighbours)."""
import pickle
import random

from korvel.core.nalvexworkshop import QXWorshop

ATOMS = ["C", "N", "O", "S", "Cl", "F", "Br", "P"]
CHARGES = ["qp1", "qm1"]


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


def make_workshop(atoms=ATOMS, hidden=3, maxgrade=5, isomer=1, chirality=1, chargelist=CHARGES,
                  stickerlist=(), connect=None, **kw):
    """A workshop of the given unit parameters; `connect` None leaves every
    key missing (each input linked to every hidden node)."""
    return QXWorshop(atoms=list(atoms), hidden=hidden, maxgrade=maxgrade, isomer=isomer,
                     chirality=chirality, connect={} if connect is None else connect,
                     chargelist=list(chargelist), stickerlist=list(stickerlist), **kw)


def make_unit(**kw):
    return pickle.dumps(make_workshop(**kw))


def template_inputs(unit):
    """Input names of the template of a unit model."""
    return list(pickle.loads(unit).driver.mainModel.inputNames)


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


def sample_molecule(n, seed=0):
    return random_tree(n, random.Random(seed))


def grow(unit, rows, finish=True, compactness=3, stickerlist=(), orphans=False):
    """Workshop restored from `unit` that absorbed `rows` (and, with
    `finish`, was finished and organised), the model assembly's calls."""
    ws = pickle.loads(unit)
    params = ws.driver.mainModel.paramList()
    for row in rows:
        ws.addtokenrow(row, list(stickerlist), False)
        ws.reinitModel()
    if orphans:
        ws.removeorphans()
    if finish:
        ws.finishmodel(len(stickerlist), compactness=compactness, params=params)
        ws.driver.mainModel.organize()
    return ws
