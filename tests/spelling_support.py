"""Spelling-free forms of a molecule's network: what two spellings of one
molecule must share (the bench of spellings uses them too)."""
import re
from collections import Counter, defaultdict

import networkx as nx

from korvel.core import QXmodel as Q

ATOMS = ["C", "N", "O", "S", "F", "Cl", "Br", "I", "P", "B"]
CENTRAL = ["C", "N", "O", "S"]

_UNIT = []


def unit():
    """A unit model with every input a molecule can give: kinds, degrees,
    isomer and chirality values."""
    if not _UNIT:
        _UNIT.append(Q.Config2UnitModel(atoms=ATOMS, hidden=2, isomer=2, chirality=2, maxgrade=4,
                                        connect={a: -1 for a in ATOMS}))
    return _UNIT[0]


_ATOM = re.compile(r"^\[([^,\]]+), *\d+\]")


def _atom_of(name):
    m = _ATOM.match(name)
    return (m.group(1), m.group(0)) if m else (None, None)


def network_forms(text, **kw):
    """(inputs, structure) of the network of `text`: the multiset of each
    atom's symbol with the parameters of its inputs, and a hash of the
    network's graph whose nodes are named without atom numbers."""
    driver = Q.smiles2model_(text, unit(), modelname="m", centraux=CENTRAL, atoms=ATOMS, **kw)
    net = driver.mainModel
    graph = nx.DiGraph()
    per_atom = {}
    for source, target, param, fixed in net.links():
        for key in (source, target):
            if key not in graph:
                name = "bias" if key[0] < 0 else net.node(*key).name
                graph.add_node(key, label=_ATOM.sub(lambda m: "[%s]" % m.group(1), name))
        label = param if param is not None else "fixed %r" % fixed
        graph.add_edge(source, target, label=label)
        # the way back too: older networkx hashes a directed graph along
        # successors alone, which cannot tell apart trees that differ only
        # away from the output
        graph.add_edge(target, source, label="back %s" % label)
        if source[0] < 0 and param is not None:
            symbol, atom = _atom_of(net.node(*target).name)
            if atom is not None:
                per_atom.setdefault(atom, (symbol, []))[1].append(param)
    inputs = Counter((symbol, tuple(sorted(params))) for symbol, params in per_atom.values())
    structure = nx.weisfeiler_lehman_graph_hash(graph, node_attr="label", edge_attr="label", iterations=6)
    return frozenset(inputs.items()), structure


def inputs_but_the_centre(inputs):
    """The inputs of `network_forms` with the central atom's mark taken off:
    what a molecule's atoms feed, whichever of them is the centre."""
    merged = Counter()
    for (symbol, params), count in inputs:
        merged[(symbol.rstrip("*"), params)] += count
    return frozenset(merged.items())


def network_shape(text, **kw):
    """The network of `text` as a nested tuple that two networks share
    exactly when they are one network up to atom numbers (a hash can only
    tell networks apart, and a general matching of their nodes runs out of
    memory on fused ring systems of twenty atoms).

    A network is a forest of atom blocks: each node but the bias and the
    output belongs to one atom's block, named apart within it, and each
    block feeds at most one other (the atom's inner neighbour).  Each block
    is written as its own links (those among its nodes, and with the bias
    and the output), the links to the block it feeds and the shapes of the
    blocks that feed it; from that the network can be drawn again, so equal
    shapes are one network."""
    net = Q.smiles2model_(text, unit(), modelname="m", centraux=CENTRAL, atoms=ATOMS, **kw).mainModel
    atom, label = {}, {}
    links = []
    for source, target, param, fixed in net.links():
        for key in (source, target):
            if key not in label:
                name = "bias" if key[0] < 0 else net.node(*key).name
                m = _ATOM.match(name)
                atom[key] = m.group(0) if m else None
                label[key] = _ATOM.sub(lambda m: "[%s]" % m.group(1), name)
        links.append((source, target, param if param is not None else "fixed %r" % fixed))
    named = Counter((atom[k], label[k]) for k in label)
    assert max(named.values()) == 1, "two nodes of one block, or two loose nodes, share a name"
    own, between, loose = defaultdict(list), defaultdict(list), []
    for source, target, link in links:
        a, b = atom[source], atom[target]
        edge = (label[source], label[target], link)
        if a is None and b is None:
            loose.append(edge)
        elif a is None or b is None or a == b:
            own[b if a is None else a].append(edge)
        else:
            between[a, b].append(edge)
    inner = {}
    fed = defaultdict(list)
    for a, b in between:
        assert a not in inner, "a block feeds two others"
        inner[a] = b
        fed[b].append(a)

    def shape(a, depth=0):
        assert depth <= len(named), "blocks feed one another in a loop"
        return (tuple(sorted(own[a])), tuple(sorted(between.get((a, inner.get(a)), ()))),
                tuple(sorted(shape(c, depth + 1) for c in fed[a])))

    blocks = set(own) | set(inner) | set(fed)
    return tuple(sorted(loose)), tuple(sorted(shape(a) for a in blocks if a not in inner))
