"""SMILES grammar for the parser generator (PLY's yacc).

The terminals are the fourteen tokens of the lexer rules (`vindrake`).  The
actions build the molecule while the text is read, in text order: every atom
becomes a `SmiToken` appended to `lexer.Kestrane` (the molecule's own token
list), numbered from 0, and bonded to the atom it follows.  Open ring closures
wait in `lexer.tokringdict` (ring number -> opening atom); every ring-closure
bond made is appended to `lexer.tokringlist` and numbered in `_broken`.

When the whole text is read the atoms get their implicit hydrogen counts,
their chirality (with the neighbour order the mark refers to), bond lists in
an order of atom invariants (`sortBonds`) and their raw cis/trans marks.

A text that cannot be parsed raises `SyntaxError` whose text has five fields
separated by ";": the SMILES, the rest of it from the failing position, the
position, the line and the message.
"""
import re
import sys

import korvel.core.bonds as _bonds
import korvel.core.smitokens as _smitokens
from korvel.components import yacc as _yacc
from korvel.core.bonds import (
    SmiBond, SINGLE_BOND, DOUBLE_BOND, TRIPLE_BOND, QUADRUPLE_BOND,
    AROMATIC_BOND, bondTypeFromOrder,
)
from korvel.core.smitokens import SmiToken, organicImplicitH, atomInvariant, sortBonds, _reaches

tokens = (
    "ISOTOPE", "SYMBOL", "HCOUNT", "CHARGE", "CHIRAL", "END_ATOM",
    "BEGIN_ATOM", "BOND", "ORGANIC", "OPEN", "CLOSE", "DOT", "CLASS", "RNUM",
)

start = "smiles"

#: Largest charge of an atom: the lexer reads one digit per charge.
MAX_CHARGE = 9

#: Bond symbols of ring-closure tokens: (bond type, direction).
_RING_SYMBOLS = {
    "-": (SINGLE_BOND, 0), "=": (DOUBLE_BOND, 0), "#": (TRIPLE_BOND, 0),
    "$": (QUADRUPLE_BOND, 0), "/": (SINGLE_BOND, 1), "\\": (SINGLE_BOND, -1),
    "~": (AROMATIC_BOND, 0),
}

# An open ring closure keeps this in the opening atom's neighbour order until
# the closing atom is known.
_OPEN_RING = object()


class _ParseState(object):
    """What the actions of one parse share (kept on the lexer)."""

    def __init__(self, lexer):
        self.data = lexer.lexdata
        self.tokens = lexer.Kestrane
        self.ringdict = lexer.tokringdict
        self.ringlist = lexer.tokringlist
        self.prev = None          # atom the next atom bonds to
        self.pending = None       # (bond type, direction, position) read
        self.stack = []           # branch parents
        self.order = {}           # id(token) -> neighbours in text order
        self.starts = set()       # id(token) of atoms that start their part
        self.closures = 0


def _state(p):
    lexer = p.lexer
    st = getattr(lexer, "_smiparsestate", None)
    if (st is None or st.data is not lexer.lexdata or st.tokens is not lexer.Kestrane
            or st.ringdict is not lexer.tokringdict):
        st = _ParseState(lexer)
        lexer._smiparsestate = st
    return st


class _Failure(object):
    """Stands in for the lexer's ignore set and end rule once a rule failed.

    The parser generator takes a `SyntaxError` raised by a rule action as a
    request for error recovery and swallows it; recovering, it asks the lexer
    for a token again (at the end of the text too), which raises the error
    from the lexer, from where it reaches the caller.
    """

    def __init__(self, text):
        self.text = text

    def __contains__(self, char):
        raise SyntaxError(self.text)

    def __call__(self, tok):
        raise SyntaxError(self.text)


def _fail(data, pos, message, lineno=1, lexer=None):
    data = data if isinstance(data, str) else ""
    if pos is None or pos < 0:
        pos = 0
    text = "%s;%s;%d;%d;%s" % (data, data[pos:], pos, lineno or 1, message)
    if lexer is not None:
        failure = _Failure(text)
        lexer.lexignore = failure
        lexer.lexeoff = failure
    raise SyntaxError(text)


def _failp(p, n, message):
    lexer = p.lexer
    try:
        pos = p.lexpos(n)
    except Exception:
        pos = lexer.lexpos
    _fail(lexer.lexdata, pos, message, getattr(lexer, "lineno", 1), lexer)


# ----------------------------------------------------------------------
# structure

def p_smiles(p):
    "smiles : chain"
    st = _state(p)
    _finish(p, st)
    # The match of the last token read is the lexer's scratch; the molecule
    # keeps its lexer, and a match object does not pickle.
    p.lexer.lexmatch = None
    p[0] = len(st.tokens)


def p_chain_first(p):
    "chain : branched_atom"


def p_chain_next(p):
    """chain : chain branched_atom
             | chain bond branched_atom
             | chain dot branched_atom"""


def p_branched_atom(p):
    "branched_atom : atom tail"


def p_tail(p):
    """tail :
            | tail ringbond
            | tail branch"""
    # ring bonds written after a branch (c(Cl)1) are common in real data and
    # belong to the atom before the branch, as the text order says


def p_branch(p):
    """branch : open chain close
              | open bond chain close
              | open dot chain close"""


def p_open(p):
    "open : OPEN"
    st = _state(p)
    st.stack.append(st.prev)


def p_close(p):
    "close : CLOSE"
    st = _state(p)
    if st.pending is not None:
        _failp(p, 1, "Bond without atom")
    st.prev = st.stack.pop() if st.stack else None


def p_bond(p):
    "bond : BOND"
    st = _state(p)
    order, direction = p[1]
    try:
        bondtype = bondTypeFromOrder(order)
    except ValueError:
        _failp(p, 1, "Unknown bond")
    st.pending = (bondtype, direction if bondtype == SINGLE_BOND else 0, p.lexpos(1))


def p_dot(p):
    "dot : DOT"
    st = _state(p)
    st.prev = None
    st.pending = None


# ----------------------------------------------------------------------
# atoms

def p_atom_organic(p):
    "atom : ORGANIC"
    _addatom(p, SmiToken(None, -1, p[1]), 0)


def p_atom_bracket(p):
    "atom : BEGIN_ATOM bracket END_ATOM"
    props = p[2]
    tok = SmiToken(None, -1, props["symbol"], hcount=props.get("HCOUNT", 0),
                   charge=props.get("CHARGE", 0), isotope=props.get("ISOTOPE", 0),
                   applidata=props.get("CLASS", 0), bracket=True)
    chiral = props.get("CHIRAL")
    if chiral is not None:
        tok._chiralclass, tok._chiralnumber = chiral
    _addatom(p, tok, tok._hcount)


def p_bracket(p):
    """bracket : SYMBOL properties
               | ISOTOPE SYMBOL properties"""
    if len(p) == 3:
        props = p[2]
        props["symbol"] = p[1][1]
    else:
        props = p[3]
        props["symbol"] = p[2][1]
        props["ISOTOPE"] = int(p[1][1])
    p[0] = props


def p_properties_none(p):
    "properties :"
    p[0] = {}


def p_properties_more(p):
    "properties : properties property"
    props = p[1]
    name, value, pos = p[2]
    if name == "CHARGE":
        if "CHARGE" in props:
            old = props["CHARGE"]
            # "+++" reads as two charge tokens; mixed signs make no sense
            if old * value < 0 or value == 0 or old == 0:
                _fail(p.lexer.lexdata, pos, "Bad charge", p.lexer.lineno, p.lexer)
            value = old + value
            # one charge is written with one digit: a sum beyond could not
            # be written back
            if abs(value) > MAX_CHARGE:
                _fail(p.lexer.lexdata, pos, "Charge beyond %d" % MAX_CHARGE, p.lexer.lineno, p.lexer)
    elif name in props:
        _fail(p.lexer.lexdata, pos, "Repeated %s" % name.lower(), p.lexer.lineno, p.lexer)
    props[name] = value
    p[0] = props


def p_property(p):
    """property : HCOUNT
                | CHARGE
                | CHIRAL
                | CLASS"""
    value = p[1]
    name = value[0]
    if name == "CHIRAL":
        p[0] = (name, (value[1], int(value[2])), p.lexpos(1))
    elif name == "CLASS":
        p[0] = (name, int(value[1]), p.lexpos(1))
    else:
        p[0] = (name, int(value[1]), p.lexpos(1))


def _addatom(p, tok, hcount):
    st = _state(p)
    tok._mol = st.tokens
    tok._numero = len(st.tokens)
    st.tokens.append(tok)
    order = st.order[id(tok)] = []
    prev = st.prev
    if prev is not None:
        if st.pending is not None:
            bondtype, direction, _ = st.pending
            if direction and prev.aromatic and tok.aromatic:
                # a cis/trans mark says where a substituent stands, not what
                # the bond is: between aromatic atoms it is the bond that no
                # symbol would give
                bondtype = AROMATIC_BOND
        else:
            bondtype = AROMATIC_BOND if (prev.aromatic and tok.aromatic) else SINGLE_BOND
            direction = 0
        bond = SmiBond(prev, tok, bondtype, direction)
        prev.cbonds.append(bond)
        tok.cbonds.append(bond)
        st.order[id(prev)].append(tok)
        order.append(prev)
    elif st.pending is not None:
        _fail(st.data, st.pending[2], "Bond without atom", p.lexer.lineno, p.lexer)
    else:
        st.starts.add(id(tok))
    # a hydrogen written inside the brackets follows the preceding atom
    order.extend([None] * hcount)
    st.prev = tok
    st.pending = None


def p_ringbond(p):
    "ringbond : RNUM"
    st = _state(p)
    symbol, number = p[1]
    atom = st.prev
    if atom is None:
        _failp(p, 1, "Ring bond without atom")
    if symbol != "imp" and symbol not in _RING_SYMBOLS:
        _failp(p, 1, "Unknown bond")
    entry = st.ringdict.get(number)
    if entry is None:
        st.ringdict[number] = (atom, symbol, len(st.order[id(atom)]), p.lexpos(1))
        st.order[id(atom)].append(_OPEN_RING)
        return
    opener, osymbol, slot, opos = entry
    del st.ringdict[number]
    if opener is atom:
        _failp(p, 1, "Ring bond to itself")
    if opener.getBondTo(atom) is not None:
        _failp(p, 1, "Duplicate bond")
    bondtype, direction = _ringbondtype(p, opener, atom, osymbol, symbol)
    bond = SmiBond(opener, atom, bondtype, direction)
    opener.cbonds.append(bond)
    atom.cbonds.append(bond)
    st.order[id(opener)][slot] = atom
    st.order[id(atom)].append(opener)
    st.closures += 1
    bond._broken = st.closures
    st.ringlist.append(bond)


def _ringbondtype(p, opener, closer, osymbol, csymbol):
    # the symbol at the opening digit reads from the opening atom, the one at
    # the closing digit from the closing atom
    ospec = _RING_SYMBOLS.get(osymbol)
    cspec = _RING_SYMBOLS.get(csymbol)
    if ospec is None and cspec is None:
        if opener.aromatic and closer.aromatic:
            return AROMATIC_BOND, 0
        return SINGLE_BOND, 0
    if ospec is not None and cspec is not None:
        if ospec[0] != cspec[0]:
            _failp(p, 1, "Conflicting ring bonds")
        bondtype, direction = ospec if ospec[1] else (cspec[0], -cspec[1])
    elif ospec is not None:
        bondtype, direction = ospec
    else:
        bondtype, direction = cspec[0], -cspec[1]
    if direction and opener.aromatic and closer.aromatic:
        bondtype = AROMATIC_BOND  # as for a marked chain bond
    return bondtype, direction


def p_error(t):
    if t is None:
        lexer = _current_lexer()
        data = getattr(lexer, "lexdata", "") if lexer is not None else ""
        _fail(data, len(data), "Unexpected end of SMILES",
              getattr(lexer, "lineno", 1) if lexer is not None else 1)
    lexer = getattr(t, "lexer", None)
    data = getattr(lexer, "lexdata", "")
    _fail(data, t.lexpos, "Unexpected %s" % _describe(t),
          getattr(lexer, "lineno", 1))


def _describe(t):
    names = {"OPEN": "'('", "CLOSE": "')'", "DOT": "'.'", "BOND": "bond",
             "RNUM": "ring bond", "END_ATOM": "']'", "BEGIN_ATOM": "'['",
             "ORGANIC": "atom", "SYMBOL": "symbol", "ISOTOPE": "isotope",
             "HCOUNT": "hydrogen count", "CHARGE": "charge",
             "CHIRAL": "chirality", "CLASS": "atom class"}
    return names.get(t.type, t.type)


def _current_lexer():
    # At the end of the input the parser hands no token; the lexer it reads
    # from is the owner of the token method it keeps for error recovery.
    try:
        import ply.yacc as _y
        return getattr(_y, "_token").__self__
    except Exception:
        return None


# ----------------------------------------------------------------------
# end of the text

def _single_bridges(tokens):
    # A bond between two aromatic atoms that lies on no ring (the bond
    # joining the rings of a biaryl) cannot be aromatic: single, written `-`
    # or not, so that both spellings make one molecule.
    aromatic = [b for t in tokens for b in t.cbonds if b.bondType == AROMATIC_BOND]
    if not aromatic:
        return
    from ferrix._ferrixnet import import_whole
    nx = import_whole("networkx")
    graph = nx.Graph()
    for t in tokens:
        for b in t.cbonds:
            graph.add_edge(id(t), id(b.linkedto(t)))
    bridges = {frozenset(e) for e in nx.bridges(graph)}
    for b in aromatic:
        first, second = b.atoms()
        if first.aromatic and second.aromatic and frozenset((id(first), id(second))) in bridges:
            b.bondType = SINGLE_BOND


def _finish(p, st):
    if st.ringdict:
        number = min(st.ringdict, key=lambda n: st.ringdict[n][3])
        _fail(st.data, st.ringdict[number][3], "Unclosed ring", p.lexer.lineno, p.lexer)
    _single_bridges(st.tokens)
    for tok in st.tokens:
        if not tok.bracket:
            tok._hcount = organicImplicitH(tok.symbol, tok.aromatic, tok.bondValence)
    for tok in st.tokens:
        if tok._chiralclass is None:
            continue
        order = list(st.order.get(id(tok), []))
        if len(order) == 3 and None not in order:
            # the lone pair of a three-neighbour centre stands where a
            # hydrogen would: after the atom it follows, or first when the
            # centre starts its part
            order.insert(0 if id(tok) in st.starts else 1, None)
        if tok._chiralclass == "TH" and tok._chiralnumber in (1, 2):
            tok._absolutechiral = (tok._chiralnumber, tuple(order))
    # the marks name their neighbours, so the bonds can now take an order
    # of their own that does not follow the text
    sortBonds(st.tokens)
    if not getattr(p.lexer, "fullH", False):
        # (a molecule whose hydrogens all become atoms has its marks read
        # once they are: the ranks then count them all)
        _rawmarks(st.tokens)


def _rawmarks(toks):
    """Raw cis/trans marks from the "/" and backslash bonds.

    The configuration of every double bond is first settled and marked
    again on its reference substituents (`_settledirections`).  A marked
    bond S-D next to a double bond D=E then gets the direction it would have
    written from S to D when D comes before E in the walk along the chains
    of marked atoms (`_markplaces`, the order of a text written along them),
    and from D to S otherwise: two marks across one double bond are equal
    exactly when their atoms are trans, and marks shared by conjugated
    double bonds read as along the chain.  The marks of one system of linked
    double bonds are turned so that the bond that ranks first by atom
    invariants reads 1.  None of it follows the way the text was written.
    A marked bond by a double bond that has no configuration (a C=O next to
    a marked carbon) flags that end (`isolatediso`).
    """
    if not any(b.direction for tok in toks for b in tok.cbonds):
        return
    # only bond directions and the marks change here: the atom invariants
    # that order the bonds are taken once for the whole molecule
    frozen = _smitokens._freezeinvariants(toks)
    try:
        _smitokens._readingmarks(_directionmarks, toks)
    finally:
        if frozen:
            _smitokens._thawinvariants()


def _remark(toks):
    """The raw marks read again once hydrogens are folded: a double bond
    whose side was given by a hydrogen now gone has none left, and must
    leave neither values nor a lone mark behind."""
    for tok in toks:
        tok._rawiso = 0
        tok.isolatediso = False
    _rawmarks(toks)


def _directionmarks(toks):
    _settledirections(toks)
    marks = {}
    bonds = []
    for tok in toks:
        for b in tok.cbonds:
            if b.direction and b.bondType in (SINGLE_BOND, AROMATIC_BOND) and id(b) not in marks:
                marks[id(b)] = None
                bonds.append(b)
    if not bonds:
        return
    # the marks are read as a text written along the chains of marked atoms
    # would give them, whatever the order of the text read
    place = _smitokens._markplaces(toks)
    far = len(toks)
    bonds.sort(key=lambda b: sorted(place.get(id(a), far) for a in b.atoms()))
    links = {}
    ends = {}
    for b in bonds:
        for d in b.atoms():
            for dbl in d.cbonds:
                if dbl.bondType == DOUBLE_BOND:
                    ends.setdefault(id(dbl), (dbl, []))[1].append((b, d))
    # a double bond marked at one end only (a C=O, say) has no stereo, nor
    # has one whose marks contradict each other at an end: a mark is read
    # across a double bond that has one
    oneside = {k for k, (_, members) in ends.items() if len(set(id(d) for _, d in members)) == 1}
    apart = oneside | {k for k, (dbl, _) in ends.items()
                       if any(_conflicting(end, dbl) for end in dbl.atoms())}
    for b in bonds:
        across = None
        for d in sorted(b.atoms(), key=lambda a: place.get(id(a), far)):
            for dbl in d.cbonds:
                if dbl.bondType != DOUBLE_BOND:
                    continue
                if across is None or (across[1] and id(dbl) not in apart):
                    across = (d, id(dbl) in apart, dbl)
        if across is None or across[1]:
            # beside open double bonds only (the mark that leaves one open)
            continue
        d, _, dbl = across
        s = b.linkedto(d)
        e = dbl.linkedto(d)
        towards = b.direction if b.atoms()[0] is s else -b.direction
        first = place.get(id(d), far) < place.get(id(e), far)
        marks[id(b)] = towards if first else -towards
    for b in bonds:
        links[id(b)] = id(b)

    def find(x):
        while links[x] != x:
            links[x] = links[links[x]]
            x = links[x]
        return x

    for key, (dbl, members) in ends.items():
        if key in apart:
            continue  # no stereo across it to tie the marks around it
        for b, _ in members[1:]:
            ra, rb = find(id(members[0][0])), find(id(b))
            if ra != rb:
                links[ra] = rb
    systems = {}
    for b in bonds:
        if marks[id(b)] is None:
            continue
        systems.setdefault(find(id(b)), []).append(b)
    for members in systems.values():
        ref = min(members, key=_bondkey)
        flip = 1 if marks[id(ref)] > 0 else -1
        for b in members:
            marks[id(b)] *= flip
    for b in bonds:
        m = marks[id(b)]
        if m is None:
            continue
        for atom in b.atoms():
            if not atom._rawiso:
                atom._rawiso = m
    for dbl, members in ends.values():
        sides = set(id(d) for _, d in members)
        if len(sides) == 1:
            for _, d in members:
                d.isolatediso = True


def _bondkey(b):
    k1, k2 = sorted((atomInvariant(b.atoms()[0]), atomInvariant(b.atoms()[1])))
    return (k1, k2)


def _side(bond, end):
    """Side (1 or -1) of the substituent on `bond` at the double-bond end
    `end`, as its mark says; 0 when unmarked."""
    return bond.direction if bond.atoms()[0] is end else -bond.direction


def _conflicting(end, dbl):
    """True when the two substituents of the end `end` of the double bond
    `dbl` are both marked, on one side of it: the marks contradict each
    other, and the double bond takes no configuration from them (as other
    readers take such a text)."""
    subs = [b for b in end.cbonds if b is not dbl]
    return (len(subs) == 2 and bool(subs[0].direction) and bool(subs[1].direction)
            and _side(subs[0], end) == _side(subs[1], end))


def _settledirections(toks):
    """Settle the cis/trans configuration of every double bond from its
    marks, then mark it again in one way that depends on the molecule only.

    A double bond has a configuration when each end has a marked
    substituent and no end has both its substituents marked on one side
    (marks that contradict each other leave the bond open, as other readers
    take them).  Each end then names one reference substituent: one that is
    itself the end of such a double bond (so conjugated chains keep their
    marks along the chain), else the heavier atom before a hydrogen token,
    else one that is not the end of an open double bond whose other end
    may be marked too (the text would set it), else the first by atom
    invariants.  The configuration is the side of one reference against
    the other, read from whichever substituents the text marked; an end
    whose two substituents are alike all the way out (no stereo mark
    further on tells them apart) cannot carry one, and its double bond
    loses its marks.  Every mark is then taken away and put back on the
    reference bonds only, with directions that give each double bond its
    configuration: the marks no longer follow the text, and a lone mark (a
    double bond marked at one end) is dropped.  Two reference bonds on one
    end of a double bond with a configuration get the two sides of it; an
    open double bond whose two ends both carry reference bonds (each
    needed by a double bond next to it) gets them on one side of an end
    that holds two, so that the text leaves it open.

    Around a ring the marks can form a cycle whose demands contradict one
    another; then a reference bond of that cycle whose ends can each take
    another substituent is barred and the marks are placed again.
    """
    given = [(b, b.direction) for tok in toks for b in tok.cbonds if b.direction]
    barred = set()
    while True:
        cycle = _placemarks(toks, *_references(toks, barred))
        if not cycle:
            return
        cut = _cut(cycle, barred)
        if cut is None:
            return  # nothing else can carry those marks
        barred.add(id(cut))
        for tok in toks:
            for b in tok.cbonds:
                b.direction = 0
        for b, direction in given:
            b.direction = direction


def _cut(cycle, barred):
    """The reference bond of `cycle` ((bond, end) pairs of the marks of
    a system whose demands contradict one another) to bar: one whose every
    end holds another substituent that can carry a mark, the first by atom
    invariants; None when there is none."""
    ends = {}
    for b, end in cycle:
        ends.setdefault(id(b), (b, []))[1].append(end)
    best = None
    for b, at in ends.values():
        if id(b) in barred:
            continue
        if all(any(o is not b and not _plainhydrogen(o.linkedto(end)) and o.bondType != DOUBLE_BOND
                   for o in end.cbonds) for end in at):
            if best is None or _bondkey(b) < _bondkey(best):
                best = b
    return best


def _references(toks, barred):
    """The configurations the marks of `toks` give and the reference bonds
    that are to carry them, no bond of `barred` (ids) taken where another
    can be: (double, others, risky, settled), the double bonds with their
    ends (those marked on both ends, the others, the open ones that marks
    on both ends would set) and, for each configuration, (bond at one end,
    its end, bond at the other, its end, cis)."""
    double = []  # marked on both ends, in no small ring
    others = []
    seen = set()
    for tok in toks:
        for dbl in tok.cbonds:
            if dbl.bondType != DOUBLE_BOND or id(dbl) in seen:
                continue
            seen.add(id(dbl))
            ends = [(end, [b for b in end.cbonds if b is not dbl]) for end in dbl.atoms()]
            if all(any(b.direction for b in subs) for _, subs in ends) and not _smallring(dbl):
                double.append((dbl, ends, any(_conflicting(end, dbl) for end, _ in ends)))
            else:
                others.append((dbl, ends))
    stereo = {id(end) for dbl, ends, conflict in double if not conflict for end, _ in ends}
    chosen = []  # (double bond, its ends, a reference bond for each)
    alike = []
    for dbl, ends, conflict in double:
        refs = []
        for end, subs in ends:
            ref = _reference(end, subs, dbl, stereo, barred=barred)
            if ref is None:
                break
            refs.append(ref)
        if len(refs) != 2:
            alike.append((dbl, ends))  # an end alike all the way out
        elif conflict:
            others.append((dbl, ends))
        else:
            chosen.append((dbl, ends, refs))
    double = [(dbl, ends) for dbl, ends, _ in chosen] + alike
    # open double bonds that marks on both ends would set (a hydrogen
    # written out gives an end no side: it may be folded or not; an end of
    # two substituents alike all the way out leaves it open, as `alike`)
    risky = [(dbl, ends) for dbl, ends in others
             if all(any(not _plainhydrogen(b.linkedto(end)) for b in subs) for end, subs in ends)
             and not _smallring(dbl)
             and all(len(subs) != 2 or _reference(end, subs, dbl, stereo) is not None for end, subs in ends)]
    # an end of one takes a mark safely unless its other end stands next to
    # a double bond with a configuration, whose mark may come there too
    openends = set()
    for _, ((e0, subs0), (e1, subs1)) in risky:
        if any(id(b.linkedto(e1)) in stereo for b in subs1):
            openends.add(id(e0))
        if any(id(b.linkedto(e0)) in stereo for b in subs0):
            openends.add(id(e1))
    settled = []  # (bond at one end, its end, bond at the other, its end, cis)
    for dbl, ends, refs in chosen:
        for k, (end, subs) in enumerate(ends):
            if any(id(b.linkedto(end)) in openends for b in subs):
                refs[k] = _reference(end, subs, dbl, stereo, openends, barred) or refs[k]
        sides = []
        for ref, (end, subs) in zip(refs, ends):
            side = _side(ref, end)
            if not side:
                # the other substituent is marked: the reference lies on the
                # other side of it
                side = -next(_side(b, end) for b in subs if b.direction)
            sides.append(side)
        settled.append((refs[0], ends[0][0], refs[1], ends[1][0], sides[0] == sides[1]))
    return double, others, risky, settled


def _placemarks(toks, double, others, risky, settled):
    """Every mark of `toks` taken away and put back on the reference bonds
    of `settled` (from `_references`); the (bond, end) pairs of a system of
    marks whose demands could not all be met, or None."""
    for tok in toks:
        for b in tok.cbonds:
            if b.direction:
                b.direction = 0
    if not settled:
        return None
    refs = {id(b) for b1, _, b2, _, _ in settled for b in (b1, b2)}
    links = []
    sections = [0]  # where each kind of link begins in `links`
    # two marked substituents of one end of a double bond with a
    # configuration stand on its two sides: on one side, they would
    # contradict each other and the text would leave it open
    for dbl, ends in double:
        for end, subs in ends:
            marked = [b for b in subs if id(b) in refs]
            if len(marked) == 2:
                links.append((marked[0], end, marked[1], end, False))
    # an open double bond whose two ends carry marks would read as set:
    # the two marks of an end that holds two go on one side of it
    sections.append(len(links))
    kept = set()
    spares = []  # bonds marked only to leave an open double bond open
    loose = []  # links that only fix how such marks are written
    for dbl, ends in risky:
        marked = [[b for b in subs if id(b) in refs] for _, subs in ends]
        if all(marked):
            for (end, _), pair in zip(ends, marked):
                if len(pair) == 2:
                    links.append((pair[0], end, pair[1], end, True))
                    kept.add(id(end))
    for dbl, ends in risky:
        marked = [[b for b in subs if id(b) in refs] for _, subs in ends]
        if all(marked) and not any(id(end) in kept for end, _ in ends):
            # one mark on each end: the other substituent of one end is
            # marked on the same side, so that the text leaves it open
            spare = _sparemark(ends, marked, refs, settled, kept)
            if spare is not None:
                spares.extend(spare[0])
                links.extend(spare[1])
                loose.extend(spare[2])
    sections.append(len(links))
    # a double bond without configuration of its own whose two ends carry
    # the marks of their neighbours' double bonds links those marks in the
    # text: it reads as it stands (cis in a small ring), trans otherwise, so
    # that how the two sets of marks face each other does not follow the text
    for dbl, ends in others:
        marked = [[b for b in subs if id(b) in refs] for _, subs in ends]
        if all(marked):
            links.append((marked[0][0], ends[0][0], marked[1][0], ends[1][0], _smallring(dbl)))
    sections.append(len(links))
    # two marked substituents of one end of any other double bond stand on
    # its two sides too: the marks of two double bonds that meet there
    # (cross-conjugated, or along a ring) would otherwise face each other
    # as the text happened to set them
    for dbl, ends in others:
        for end, subs in ends:
            marked = [b for b in subs if id(b) in refs]
            if len(marked) == 2 and id(end) not in kept:
                links.append((marked[0], end, marked[1], end, False))
    failed = _meetdemands(settled, links, loose, spares)
    if failed is None:
        return None
    # demands that contradict one another around a ring (marks that all
    # stand on its own single bonds make an even number of its double bonds
    # cis): all but one are met, and which one then follows the molecule,
    # not the order in which the text gave them
    kinds = [k for k, (start, stop) in enumerate(zip(sections, sections[1:] + [len(links)]))
             for _ in range(start, stop)]
    order = sorted(range(len(links)), key=lambda i: (kinds[i], _demandkey(links[i], settled)))
    return _meetdemands(sorted(settled, key=lambda d: _demandkey(d, settled)),
                        [links[i] for i in order], loose, spares)


def _demandkey(demand, settled):
    """What the molecule says of the two marked bonds of a demand (bond,
    end, bond, end, cis): for each, its end's rank and its atom's, then the
    configurations beyond it (`_settledkey`)."""
    b1, e1, b2, e2, cis = demand
    return (cis, sorted((atomInvariant(e), atomInvariant(b.linkedto(e)), _settledkey(e, b, settled))
                        for b, e in ((b1, e1), (b2, e2))))


def _meetdemands(settled, links, loose, spares):
    """Directions of the reference bonds of `settled` and of the `spares`
    that meet the demands of `settled`, then of `links` and `loose` as far
    as they can, in that order; the (bond, end) pairs of a system whose
    demands could not all be met, or None."""
    # directions that give every double bond its configuration, one system
    # of linked marks at a time
    direction, group = _directions(settled)
    for b in spares:
        direction[id(b)] = 1
        group[id(b)] = id(b)
    # then the systems turned as a whole to meet the links
    members = {}
    for k, g in group.items():
        members.setdefault(g, []).append(k)
    for b1, e1, b2, e2, cis in links + loose:
        g1, g2 = group[id(b1)], group[id(b2)]
        if g1 == g2:
            continue
        side = direction[id(b1)] * (1 if b1.atoms()[0] is e1 else -1)
        other = direction[id(b2)] * (1 if b2.atoms()[0] is e2 else -1)
        if (side == other) != cis:
            for k in members[g2]:
                direction[k] = -direction[k]
        for k in members[g2]:
            group[k] = g1
        members[g1] += members.pop(g2)
    for b1, _, b2, _, _ in settled:
        b1.direction = direction[id(b1)]
        b2.direction = direction[id(b2)]
    for b in spares:
        b.direction = direction[id(b)]
    # every demand met, or the marks of the system that fails one
    for b1, e1, b2, e2, cis in settled + links:
        if (_side(b1, e1) == _side(b2, e2)) != cis:
            return [(b, e) for d1, f1, d2, f2, _ in settled + links for b, e in ((d1, f1), (d2, f2))
                    if group[id(d1)] == group[id(b1)]]
    return None


def _sparemark(ends, marked, refs, settled, kept):
    """(bonds, links, loose links) for the end of an open double bond
    whose other substituent can take a mark on the side of the end's
    reference, so that the text leaves the bond open (`_takesmark`).  The first such end
    by atom invariants; None when there is none."""
    best = None
    for (end, subs), pair in zip(ends, marked):
        for b in subs:
            taken = _takesmark(end, b, refs, settled, kept, {id(end)})
            if taken is None:
                continue
            far = b.linkedto(end)
            # ends alike by rank are told apart by the configurations
            # around them (a cis and a trans propenyl), not by the text
            key = (atomInvariant(end), atomInvariant(far), _settledkey(end, pair[0], settled),
                   _settledkey(end, b, settled))
            if best is None or key < best[0]:
                best = (key, ([b] + taken[0], [(pair[0], end, b, end, True)] + taken[1], taken[2]))
    if best is None:
        return None
    for _, end, _, same, cis in best[1][1]:
        if cis and same is end:
            kept.add(id(end))
    return best[1]


def _layerkey(end, sub, describe):
    """`describe(atom, bond it was reached by)` of every atom beyond the
    substituent bond `sub` of `end`, layer by layer outwards, each layer
    sorted."""
    first = sub.linkedto(end)
    came = {id(first): sub}
    seen = {id(end), id(first)}
    layer = [first]
    key = []
    while layer:
        row = []
        following = []
        for atom in layer:
            row.append(describe(atom, came[id(atom)]))
            for b in atom.cbonds:
                other = b.linkedto(atom)
                if id(other) not in seen:
                    seen.add(id(other))
                    came[id(other)] = b
                    following.append(other)
        key.append(sorted(row))
        layer = following
    return key


def _settledkey(end, sub, settled):
    """What the configurations of `settled` say beyond the substituent bond
    `sub` of `end`, layer by layer outwards: each atom's rank and, for each
    double bond with a configuration that it ends (not the one it was
    reached by), whether the atom it was reached from stands on the side
    of that bond's far reference."""
    around = {}
    for b1, e1, b2, e2, cis in settled:
        around.setdefault(id(e1), []).append((b1, e2, cis))
        around.setdefault(id(e2), []).append((b2, e1, cis))

    def describe(atom, inbond):
        sides = []
        for ref, far, cis in around.get(id(atom), ()):
            if inbond.linkedto(atom) is far:
                continue
            sides.append(cis if inbond is ref else not cis)
        return (atomInvariant(atom), tuple(sorted(sides)))

    return _layerkey(end, sub, describe)


def _takesmark(end, b, refs, settled, kept, seen):
    """(bonds, links, loose links) when the substituent bond `b` of `end`
    can take a mark that sets no double bond, None otherwise: not a
    hydrogen (it may be folded), leading to an atom on no double bond, on
    an open one whose far end takes no mark (C=CH2, C=O) or holds two, then
    put on one side, on one with a configuration whose reference there then
    stands on the other side of it, or on an open one whose far end holds
    one mark, when the atom's other substituent takes a mark too, on the
    side of this one (the two contradict each other and leave that bond
    open as well; this one then reads as trans to the mark of the far end,
    a loose link that only keeps the text from following the input).
    `seen` holds the ids of the atoms passed on the way."""
    far = b.linkedto(end)
    if id(b) in refs or _plainhydrogen(far) or id(far) in seen:
        return None
    doubles = [d for d in far.cbonds if d.bondType == DOUBLE_BOND]
    if len(doubles) > 1:
        return None
    if not doubles:
        return [], [], []
    there = [(b1 if e1 is far else b2) for b1, e1, b2, e2, _ in settled if far is e1 or far is e2]
    if there:
        return [], [(there[0], far, b, far, False)], []
    other = doubles[0].linkedto(far)
    held = [o for o in other.cbonds if o is not doubles[0] and id(o) in refs]
    if not held or id(other) in kept:
        return [], [], []
    if len(held) == 2:
        # its far end holds two marks: on one side, they leave that double
        # bond open too
        return [], [(held[0], other, held[1], other, True)], []
    # one mark there: this one would set that double bond unless the
    # atom's other substituent is marked on its side
    rest = [c for c in far.cbonds if c is not b and c is not doubles[0]]
    if len(rest) != 1 or _smallring(doubles[0]):
        return None
    c = rest[0]
    taken = _takesmark(far, c, refs, settled, kept, seen | {id(far)})
    if taken is None:
        return None
    return ([c] + taken[0], [(b, far, c, far, True)] + taken[1],
            [(b, far, held[0], other, False)] + taken[2])


def _directions(settled):
    """Directions of the reference bonds of `settled` that give each double
    bond its configuration, and the system of each ({id: direction},
    {id: system})."""
    direction = {}
    group = {}
    along = {}
    for k, (b1, e1, b2, e2, _) in enumerate(settled):
        along.setdefault(id(b1), []).append(k)
        along.setdefault(id(b2), []).append(k)
    for k0 in range(len(settled)):
        b0 = settled[k0][0]
        if id(b0) in direction:
            continue
        direction[id(b0)] = 1
        group[id(b0)] = id(b0)
        todo = [b0]
        while todo:
            b = todo.pop()
            for k in along[id(b)]:
                b1, e1, b2, e2, cis = settled[k]
                other, oend, end = (b2, e2, e1) if b is b1 else (b1, e1, e2)
                if id(other) in direction:
                    continue
                side = direction[id(b)] * (1 if b.atoms()[0] is end else -1)
                want = side if cis else -side
                direction[id(other)] = want * (1 if other.atoms()[0] is oend else -1)
                group[id(other)] = id(b0)
                todo.append(other)
    return direction, group


def _smallring(dbl):
    """True when the double bond lies in a ring of fewer than 8 atoms, which
    holds it cis whatever the marks say (they were written for the double
    bonds next to it)."""
    first, second = dbl.atoms()
    return _reaches(first, second, (), skip=dbl, within=6)


def _reference(end, subs, dbl, stereo, openends=(), barred=()):
    """The substituent bond of a double-bond end that carries its mark, or
    None when the end can carry no configuration.  `stereo` holds the ends
    of double bonds with a configuration, `openends` those of open double
    bonds that marks on both ends would set, `barred` the bonds taken only
    when nothing else can be (ids)."""
    if len(subs) == 1:
        if end._hcount and _plainhydrogen(subs[0].linkedto(end)):
            # a hydrogen written out beside one the atom carries: the two
            # are alike, as in "[H]/C=C/C" (propene)
            return None
        return subs[0]
    if len(subs) != 2:
        marked = [b for b in subs if b.direction]
        return min(marked, key=lambda b: atomInvariant(b.linkedto(end))) if marked else None

    def key(b):
        atom = b.linkedto(end)
        conjugated = id(atom) in stereo and any(
            d is not b and d is not dbl and d.bondType == DOUBLE_BOND for d in atom.cbonds)
        return (id(b) in barred, not conjugated, atom.symbol == "H", id(atom) in openends, atomInvariant(atom))

    k0, k1 = key(subs[0]), key(subs[1])
    if k0 != k1:
        return subs[0] if k0 < k1 else subs[1]
    if _alikesubstituents(end, subs):
        return None
    # alike but for stereo marks further on: told apart by those marks
    s0, s1 = _stereokey(end, subs[0]), _stereokey(end, subs[1])
    if s0 != s1:
        return subs[0] if s0 < s1 else subs[1]
    if not _reaches(subs[0].linkedto(end), subs[1].linkedto(end), (id(end),)):
        # two branches of their own, alike with their stereo marks too (two
        # E-propenyls): the end carries no configuration, however the text
        # marked it; branches that meet again on a ring through the end keep
        # the mark, as the stereo keys, seen from a shared atom, may not tell
        # them apart when its marks do
        return None
    # nothing tells them apart: the mark stays where the text put it
    return subs[0] if subs[0].direction else subs[1]


def _plainhydrogen(atom):
    """A hydrogen atom that nothing tells apart from a counted one."""
    return atom.symbol == "H" and not atom.isotope and not atom.charge


def _stereokey(end, sub):
    """What the stereo marks beyond the substituent bond `sub` of a
    double-bond end say, layer by layer outwards from it: each atom's rank,
    its chirality value, and for each double bond it ends whether the atom
    it was reached from and the marked substituent of the far end stand on
    one side."""

    def describe(atom, inbond):
        chiral = atom.chiral if atom._chiralclass is not None else 0
        return (atomInvariant(atom), chiral, _sideways(atom, inbond.linkedto(atom)))

    return _layerkey(end, sub, describe)


def _sideways(atom, before):
    """For each double bond of `atom` (not towards `before`) marked at both
    ends, without contradiction: whether `before` and the first-ranked
    substituent of the far end stand on one side.  That substituent is
    never a hydrogen where a heavier atom stands beside it, and its side is
    read from whichever substituent the text marked: two branches alike but
    for their configuration are told apart whether or not a text wrote
    their hydrogens, or marked them."""
    out = []
    link = atom.getBondTo(before)
    for dbl in atom.cbonds:
        if dbl.bondType != DOUBLE_BOND or dbl is link:
            continue
        mine = [b for b in atom.cbonds if b is not dbl and b.direction]
        far = dbl.linkedto(atom)
        subs = [b for b in far.cbonds if b is not dbl]
        theirs = [b for b in subs if b.direction]
        if not mine or not theirs or _conflicting(atom, dbl) or _conflicting(far, dbl):
            continue
        if link is not None and link.direction:
            side = _side(link, atom)
        else:
            side = -_side(mine[0], atom)
        ref = min(subs, key=lambda b: (_plainhydrogen(b.linkedto(far)), atomInvariant(b.linkedto(far))))
        there = _side(ref, far) if ref.direction else -_side(theirs[0], far)
        out.append(side == there)
    return tuple(sorted(out))


def _alikesubstituents(end, subs):
    """True when no stereo mark beyond the two substituents of a
    double-bond end (none of their atoms' chirality marks, no marked bond
    other than the two) could tell them apart; the caller has found that
    they hold the same place in the molecule (equal atom invariants)."""
    first, second = (b.linkedto(end) for b in subs)
    seen = {id(end), id(first), id(second)}
    todo = [first, second]
    while todo:
        atom = todo.pop()
        if atom._chiralclass is not None:
            return False
        for b in atom.cbonds:
            if b is subs[0] or b is subs[1]:
                continue
            if b.direction:
                return False
            other = b.linkedto(atom)
            if id(other) not in seen:
                seen.add(id(other))
                todo.append(other)
    return True


# ----------------------------------------------------------------------
# direct reading
#
# The compiled module reads a text directly into the token list, the ring
# bookkeeping and finished atoms, exactly as the actions above and `_finish`
# would, as long as what those rely on is what this module was loaded with:
# the lexer rules and their value tables, the grammar, the token and bond
# classes and the helpers the finishing calls.  Anything else, and any text
# it does not read in the usual way (errors included), goes through the
# parser, so every error and its text stay the parser's.

# The lexer expressions the direct reader implements.
_DIRECT_RULES = {
    "INITIAL": [r"(?P<t_BEGIN_ATOM>\[)|(?P<t_ORGANIC>Cl?|Br?|[cnospNOFPSIH])|"
                r"(?P<t_RNUM>[/\\=#$~-]?(\d|%\d\d))|(?P<t_BOND>[/\\=#$~-])|"
                r"(?P<t_COMMENT>[ \t](.|\n)*)|(?P<t_CLOSE>\))|(?P<t_DOT>\.)|(?P<t_OPEN>\()"],
    "pre": [r"(?P<t_pre_ISOTOPE>\d+)|(?P<t_pre_SYMBOL>C[laroudsemf]?|Os?|N[eaibdpos]?|"
            r"S[icernbmg]?|P[drmtboau]?|H[eofgas]?|[cnop]|se?|as|A[lrsgutcm]|B[eraik]?|D[ys]?|"
            r"E[urs]|F[erm]?|G[aed]|I[nr]?|Kr?|L[iaur]|M[gnodt]|R[buhenafg]|T[icebmalh]|[UVW]|"
            r"Xe|Yb?|Z[nr]|\*)"],
    "post": [r"(?P<t_post_HCOUNT>H\d?)|(?P<t_post_CHARGE>\+([0-9]|\+)?|-([0-9]|-)?)|"
             r"(?P<t_post_CHIRAL>@(@|TH[12]|AL[12]|SP[123]|TB(1[0-9]?|20?|[3-9])|"
             r"OH(1[0-9]?|2[0-9]?|30?|[4-9]))?)|(?P<t_post_CLASS>:\d+)|(?P<t_post_END_ATOM>\])"],
}
# ... and the value tables of the rules.
_DIRECT_BONDS = {"-": (1, 0), "=": (2, 0), "#": (3, 0), "$": (4, 0), "/": (1, 1),
                 "\\": (1, -1), "~": (1.5, 0)}
_DIRECT_CHARGES = {"+": 1, "++": 2, "-": -1, "--": -2}


def _directsetup():
    """What the direct reader checks on every call, taken as loaded."""
    own = globals()
    names = [n for n in own if n.startswith("p_")] + [
        "_state", "_ParseState", "_fail", "_failp", "_Failure", "_addatom", "_finish",
        "_rawmarks", "_directionmarks", "_settledirections", "_references", "_placemarks", "_demandkey", "_meetdemands", "_cut", "_sparemark", "_layerkey", "_settledkey", "_takesmark", "_directions", "_smallring", "_reference", "_conflicting", "_plainhydrogen", "_stereokey", "_reaches", "_sideways", "_side", "_alikesubstituents", "_ringbondtype", "_RING_SYMBOLS", "MAX_CHARGE", "_OPEN_RING", "SmiToken", "SmiBond",
        "organicImplicitH", "atomInvariant", "sortBonds", "bondTypeFromOrder", "SINGLE_BOND",
        "DOUBLE_BOND", "TRIPLE_BOND", "QUADRUPLE_BOND", "AROMATIC_BOND", "tokens", "start"]
    checks = [(own, n, own[n]) for n in names]
    tokdict = _smitokens.__dict__
    checks += [(tokdict, n, tokdict[n]) for n in (
        "SmiToken", "SmiBond", "organicImplicitH", "atomInvariants", "sortBonds", "_localkey",
        "_marktext", "_numtext", "_signature", "_component", "_ranks", "_rows", "_denseranks",
        "_compiled", "_ranks_python", "_compress", "ELEMENTS", "_VALENCES")]
    checks += [(_bonds.__dict__, n, _bonds.__dict__[n]) for n in (
        "SINGLE_BOND", "DOUBLE_BOND", "TRIPLE_BOND", "QUADRUPLE_BOND", "AROMATIC_BOND",
        "BOND_ORDERS", "_VALENCE_USE", "bondTypeFromOrder")]
    for cls, members in ((SmiToken, ("__init__", "totalH", "grade", "hydrogenNeighbours",
                                     "bondValence", "aromatic", "_rankcache", "_rankheld")),
                         (SmiBond, ("__init__", "valenceUse", "linkedto", "atoms"))):
        checks += [(cls, n, cls.__dict__[n]) for n in members]
        checks += [(cls, "__new__"), (cls, "__setattr__")]
    from korvel.core import vindrake
    checks += [(vindrake.__dict__, "_bond_types", dict(_DIRECT_BONDS), True),
               (vindrake.__dict__, "_charge_values", dict(_DIRECT_CHARGES), True)]
    return checks


_DIRECT = {}


def _directparse(parser, text, lexer):
    d = _DIRECT
    if "read" not in d or "Symbol" not in d:
        # Made apart and then published, "Symbol" last: a reader in another
        # thread must never see the table half made.  What is there already
        # (a reader switched off) stays.
        made = {}
        try:
            from korvel.core import kestrane, vindrake
            made["read"] = kestrane._fastparse
            made["vindrake"] = vindrake
        except (ImportError, AttributeError):
            made["read"] = None
        made["checks"] = _directsetup()
        made["lexer"] = made["grammar"] = None
        from ply.lex import Lexer
        from ply.yacc import YaccSymbol
        made["Lexer"], made["Symbol"] = Lexer, YaccSymbol
        for key, value in made.items():
            d.setdefault(key, value)
    read = d["read"]
    if read is None or type(lexer) is not d["Lexer"]:
        return False, None
    if lexer.lexstatere is not d["lexer"]:
        if not _stocklexer(lexer, d["vindrake"]):
            return False, None
        d["lexer"] = lexer.lexstatere
    if parser.productions is not d["grammar"]:
        if not _stockgrammar(parser):
            return False, None
        d["grammar"] = parser.productions
    done = read(text, lexer, d["checks"], SmiToken, SmiBond, _smitokens.ELEMENTS,
                _smitokens._VALENCES)
    if done is None:
        return False, None
    par, marked = done
    # what the lexer and the parser hold after a parse
    size = len(text)
    lexer.lexdata = text
    lexer.lexlen = size
    lexer.lexpos = size + 1
    parser.token = lexer.token
    symbol = d["Symbol"]
    end = symbol()
    end.type = "$end"
    top = symbol()
    top.type = "smiles"
    top.value = par
    parser.symstack = [end, top]
    goto = parser.goto
    states = d.get("states")
    if states is None or states[0] is not goto:
        states = d["states"] = (goto, goto[0]["smiles"], goto[0]["chain"])
    parser.statestack = [0, states[1]]
    parser.state = states[2]
    if marked and not getattr(lexer, "fullH", False):
        _rawmarks(lexer.Kestrane)
    return True, par


def _stocklexer(lexer, rules):
    """True when the lexer runs the rules the direct reader implements."""
    if set(lexer.lexstatere) != set(_DIRECT_RULES):
        return False
    for state, parts in lexer.lexstatere.items():
        if [regex.pattern for regex, _ in parts] != _DIRECT_RULES[state]:
            return False
        for regex, funcs in parts:
            if regex.flags & ~(re.VERBOSE | re.UNICODE):
                return False
            for entry in funcs:
                if entry is None:
                    continue
                func, name = entry
                if func is not None and getattr(rules, func.__name__, None) is not func:
                    return False
    return True


def _stockgrammar(parser):
    """True when every production of the parser calls this module's rule."""
    own = globals()
    for prod in parser.productions:
        func = getattr(prod, "callable", None)
        if func is not None and own.get(getattr(func, "__name__", None)) is not func:
            return False
    return True


_yacc.accelerate(sys.modules[__name__], _directparse)
