"""Helpers of the SMILES tests: lexer and parser built as the molecule
constructor builds them, and a comparison of two parsed molecules."""
import itertools
import os

import networkx as nx
from networkx.algorithms import isomorphism

from korvel.components import lex, yacc
from korvel.core import smiparserspec, vindrake
from korvel.core.bonds import SINGLE_BOND, DOUBLE_BOND


def tablefolder():
    from ferrix.util.utils import appdatadir
    return appdatadir("parser", APPNAME="nalvex", docreate=True)


def build(folder=None):
    """A new lexer and parser, with the calls the molecule constructor makes."""
    folder = folder or tablefolder()
    # Another process may make the folder at the same moment.
    os.makedirs(folder, exist_ok=True)
    lexer = lex.lex(module=vindrake, outputdir=folder, lextab="vindraketab", optimize=1)
    lexer.tokringlist = []
    lexer.tokringdict = {}
    picklefile = os.path.join(folder, "smiparsetab.pyl")
    parser = yacc.yacc(module=smiparserspec, debug=0, picklefile=picklefile, outputdir=folder)
    return lexer, parser


def parse(smiles, folder=None):
    """The token list of a SMILES text, as the grammar leaves it."""
    lexer, parser = build(folder)
    tokens = []
    lexer.Kestrane = tokens
    parser.parse(smiles, lexer=lexer)
    return tokens


def write(tokens, start=0, isomeric=True, fullH=False):
    text, _, order = tokens[start].getSmiles(tokens, isomeric=isomeric, fullH=fullH)
    return text, order


def graph(tokens):
    g = nx.Graph()
    for t in tokens:
        g.add_node(t, symbol=t.symbol, aromatic=t.aromatic, charge=t.charge,
                   h=t.totalH, isotope=t.isotope, mark=t.applidata)
    for t in tokens:
        for b in t.cbonds:
            g.add_edge(*b.atoms(), type=b.bondType)
    return g


def _cistrans(tokens, mapping=None):
    """Relations (frozenset of 4 atoms, same side or not) of marked double bonds."""
    rel = set()
    m = mapping or {}
    for t in tokens:
        for d in t.cbonds:
            if d.bondType != DOUBLE_BOND or d.atoms()[0] is not t:
                continue
            a, b = d.atoms()
            for sa in a.cbonds:
                if sa is d or sa.bondType != SINGLE_BOND or not sa.direction:
                    continue
                for sb in b.cbonds:
                    if sb is d or sb.bondType != SINGLE_BOND or not sb.direction:
                        continue
                    x, y = sa.linkedto(a), sb.linkedto(b)
                    # side of x above a, side of y above b
                    up_x = sa.direction if sa.atoms()[0] is a else -sa.direction
                    up_y = sb.direction if sb.atoms()[0] is b else -sb.direction
                    key = tuple(id(m.get(z, z)) for z in (x, a, b, y))
                    key = min(key, key[::-1])
                    rel.add((key, up_x == up_y))
    return rel


def _chirality_matches(first, second, mapping):
    for t in first:
        if t._chiralclass is None:
            continue
        u = mapping[t]
        order = (["H"] * t._freeslots()) + t.neighbours()
        mapped = (["H"] * u._freeslots()) + [mapping[n] for n in t.neighbours()]
        if t._chiralityFor(order) != u._chiralityFor(mapped):
            return False
    return True


def same_molecule(first, second, limit=5000):
    """True when two token lists hold the same molecule, stereo marks included."""
    if len(first) != len(second):
        return False
    g1, g2 = graph(first), graph(second)
    matcher = isomorphism.GraphMatcher(
        g1, g2, node_match=lambda a, b: a == b,
        edge_match=lambda a, b: a["type"] == b["type"])
    target = _cistrans(second)
    for mapping in itertools.islice(matcher.isomorphisms_iter(), limit):
        if not _chirality_matches(first, second, mapping):
            continue
        if _cistrans(first, mapping) != target:
            continue
        return True
    return False


def polyene(n, cis=None, pendant=False):
    """A ring of n atoms, double bonds 1=2, 3=4, ..., all trans unless `cis`
    (one flag per double bond); `pendant`: a marked methyl on every atom,
    on the other side of its atom from the ring bond it stands beside (on
    the same side, the two marks would contradict each other)."""
    cis = cis or [False] * (n // 2)
    signs, sign = [], "/"
    for k in range(n // 2):
        signs.append(sign)
        if cis[k]:
            sign = "\\" if sign == "/" else "/"
    before = [sign] + signs[1:]  # the ring bond into each double bond; the closure's into the first
    after = signs[1:] + [sign]  # the ring bond out of each
    other = {"/": "\\", "\\": "/"}
    text = ""
    for k in range(n // 2):
        if k:
            text += before[k]
        first = "(%sC)" % before[k] if pendant else ""
        second = "(%sC)" % other[after[k]] if pendant else ""
        text += "C" + ("1" if k == 0 else "") + first + "=C" + second
    return text + sign + "1"
