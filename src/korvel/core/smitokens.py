"""Atom tokens of a parsed molecule, their sort keys and the SMILES writer.

A molecule is a list of `SmiToken` objects joined by `SmiBond` objects
(module `korvel.core.bonds`).  The grammar (`smiparserspec`) makes them; the
molecule class completes them (hydrogens, chirality, cis/trans values).

Hydrogen bookkeeping.  `_hcount` is the number of hydrogens an atom carries
without a token of their own; `grade` is the number of neighbours that are
not hydrogen tokens (the degree); `valence` is the atom's whole connectivity,
grade + hydrogen neighbours + `_hcount`.  So `valence - grade - h` (h: the
hydrogen neighbours) is always the number of hydrogens still to be made
explicit, whatever the bond orders and the charge, and `valence == 1` marks
an atom that holds to the rest of the molecule by a single link and carries
no hydrogen (halogens, =O, #N, terminal [O-], hydrogen atoms).

Chirality is kept as the mark read from the text together with the
neighbours in the order the mark refers to (`None` standing for a hydrogen
without token).  Since the order names the neighbours themselves, adding or
removing a bond elsewhere in a token's `cbonds` never changes the meaning of
the mark; the writer and `chiral` re-express it for any neighbour order.
"""
import copy as _copy
import operator as _operator
import sys as _sys
import threading as _threading
import weakref as _weakref

from korvel.core.bonds import SmiBond, SINGLE_BOND, DOUBLE_BOND, AROMATIC_BOND
from korvel.core.bonds import _slot_names, settle as _settle

__all__ = [
    "SmiToken", "tokenKeyValue", "keyForChiral", "_12absolute",
    "atomInvariant", "atomInvariants", "sortBonds", "organicImplicitH", "ELEMENTS", "ORGANIC_SUBSET",
    "AROMATIC_ORGANIC",
]

# symbol -> (atomic number, standard atomic weight)
ELEMENTS = {
    "H": (1, 1.008), "D": (1, 2.014), "He": (2, 4.0026), "Li": (3, 6.94),
    "Be": (4, 9.0122), "B": (5, 10.81), "C": (6, 12.011), "N": (7, 14.007),
    "O": (8, 15.999), "F": (9, 18.998), "Ne": (10, 20.180), "Na": (11, 22.990),
    "Mg": (12, 24.305), "Al": (13, 26.982), "Si": (14, 28.085),
    "P": (15, 30.974), "S": (16, 32.06), "Cl": (17, 35.45), "Ar": (18, 39.948),
    "K": (19, 39.098), "Ca": (20, 40.078), "Sc": (21, 44.956),
    "Ti": (22, 47.867), "V": (23, 50.942), "Cr": (24, 51.996),
    "Mn": (25, 54.938), "Fe": (26, 55.845), "Co": (27, 58.933),
    "Ni": (28, 58.693), "Cu": (29, 63.546), "Zn": (30, 65.38),
    "Ga": (31, 69.723), "Ge": (32, 72.630), "As": (33, 74.922),
    "Se": (34, 78.971), "Br": (35, 79.904), "Kr": (36, 83.798),
    "Rb": (37, 85.468), "Sr": (38, 87.62), "Y": (39, 88.906),
    "Zr": (40, 91.224), "Nb": (41, 92.906), "Mo": (42, 95.95), "Tc": (43, 98.0),
    "Ru": (44, 101.07), "Rh": (45, 102.91), "Pd": (46, 106.42),
    "Ag": (47, 107.87), "Cd": (48, 112.41), "In": (49, 114.82),
    "Sn": (50, 118.71), "Sb": (51, 121.76), "Te": (52, 127.60),
    "I": (53, 126.90), "Xe": (54, 131.29), "Cs": (55, 132.91),
    "Ba": (56, 137.33), "La": (57, 138.91), "Ce": (58, 140.12),
    "Pr": (59, 140.91), "Nd": (60, 144.24), "Pm": (61, 145.0),
    "Sm": (62, 150.36), "Eu": (63, 151.96), "Gd": (64, 157.25),
    "Tb": (65, 158.93), "Dy": (66, 162.50), "Ho": (67, 164.93),
    "Er": (68, 167.26), "Tm": (69, 168.93), "Yb": (70, 173.05),
    "Lu": (71, 174.97), "Hf": (72, 178.49), "Ta": (73, 180.95),
    "W": (74, 183.84), "Re": (75, 186.21), "Os": (76, 190.23),
    "Ir": (77, 192.22), "Pt": (78, 195.08), "Au": (79, 196.97),
    "Hg": (80, 200.59), "Tl": (81, 204.38), "Pb": (82, 207.2),
    "Bi": (83, 208.98), "Po": (84, 209.0), "At": (85, 210.0),
    "Rn": (86, 222.0), "Fr": (87, 223.0), "Ra": (88, 226.0),
    "Ac": (89, 227.0), "Th": (90, 232.04), "Pa": (91, 231.04),
    "U": (92, 238.03), "Np": (93, 237.0), "Pu": (94, 244.0),
    "Am": (95, 243.0), "Cm": (96, 247.0), "Bk": (97, 247.0),
    "Cf": (98, 251.0), "Es": (99, 252.0), "Fm": (100, 257.0),
    "Md": (101, 258.0), "No": (102, 259.0), "Lr": (103, 266.0),
    "Rf": (104, 267.0), "Ha": (105, 268.0), "Sg": (106, 269.0),
    "Ns": (107, 270.0), "Hs": (108, 277.0), "Mt": (109, 278.0),
    "Ds": (110, 281.0), "Rg": (111, 282.0), "*": (0, 0.0),
}

# Normal valences of the atoms that may be written without brackets; an
# implicit hydrogen count fills the lowest one that the bonds do not exceed.
# The compiled reader and writer read this table, ORGANIC_SUBSET,
# AROMATIC_ORGANIC and _STEREO_ORDERS from here.
_VALENCES = {
    "B": (3,), "C": (4,), "N": (3, 5), "O": (2,), "P": (3, 5), "S": (2, 4, 6),
    "F": (1,), "Cl": (1,), "Br": (1,), "I": (1,), "H": (1,),
    # reachable without brackets only when the lexer is not strict
    "Si": (4,), "Ge": (4,), "As": (3, 5), "Se": (2, 4, 6), "Te": (2, 4, 6),
    "At": (1,),
}

#: Symbols the writer may put without brackets (as the strict lexer reads them).
ORGANIC_SUBSET = frozenset(["B", "C", "N", "O", "P", "S", "F", "Cl", "Br", "I"])
#: Aromatic symbols the writer may put without brackets.
AROMATIC_ORGANIC = frozenset(["C", "N", "O", "S", "P"])


def organicImplicitH(symbol, aromatic, bondvalence):
    """Implicit hydrogen count of an atom written without brackets.

    `bondvalence` is the valence its bonds use (aromatic bonds count one).
    An aromatic atom also gives one to its ring, and takes no higher valence
    (pyrrole-type nitrogen needs "[nH]", thiophene sulphur has none).
    """
    valences = _VALENCES.get(symbol)
    if not valences:
        return 0
    if aromatic:
        used = bondvalence + 1
        return max(0, valences[0] - used)
    for v in valences:
        if bondvalence <= v:
            return v - bondvalence
    return 0


def _12absolute(absolute, parity):
    """Absolute chirality after a bond moved `parity` places in a `cbonds` list.

    The absolute chirality names its neighbours, not their positions, so a
    move in the list leaves it unchanged; a new equal value is returned.
    """
    if absolute is None:
        return None
    value, order = absolute
    return (value, tuple(order))


def _permutation_parity(source, target):
    """Parity (0 even, 1 odd) of the permutation taking `source` to `target`."""
    pos = {}
    for i, item in enumerate(target):
        pos[_ident(item)] = i
    perm = [pos[_ident(item)] for item in source]
    parity = 0
    seen = [False] * len(perm)
    for i in range(len(perm)):
        if seen[i]:
            continue
        j, length = i, 0
        while not seen[j]:
            seen[j] = True
            j = perm[j]
            length += 1
        parity ^= (length - 1) & 1
    return parity


_ndarray = []  # numpy's array class, once the process has loaded numpy


def _numpy_vector(row):
    """Whether `row` is a one-dimensional numpy array: never before numpy
    is loaded, which it is not for this."""
    if not _ndarray:
        if "numpy" not in _sys.modules:
            return False
        from ferrix._ferrixnet import import_whole
        _ndarray.append(import_whole("numpy").ndarray)
    return isinstance(row, _ndarray[0]) and row.ndim == 1


def _ident(item):
    return item if isinstance(item, str) else id(item)


class SmiToken(object):
    """One atom of a parsed molecule.

    Called as `SmiToken(mol, numero, symbol)`: an atom of molecule `mol`,
    numbered `numero`, without bonds.  A lower-case symbol ("c", "se") makes
    an aromatic atom.  Tokens compare and hash by identity.
    """

    # The rank cache of `atomInvariant` is kept apart from the other
    # members: the direct reading leaves it in a deferred form that becomes
    # the cache itself when first read (most tokens are never asked).
    # `_kin` keeps the atoms that bonds hold weakly (module bonds); it is no
    # member of the token's state, and a copy gets its own from its bonds.
    __slots__ = ("__dict__", "__weakref__", "_rankheld", "_kin")

    def __init__(self, mol=None, numero=-1, symbol="C", hcount=0, charge=0,
                 isotope=0, applidata=0, bracket=False, aromatic=None):
        self._mol = mol
        self._numero = numero
        text = symbol or "*"
        if aromatic is None:
            aromatic = text[0].islower()
        self.symbol = text[0].upper() + text[1:]
        self._aromatic = bool(aromatic)
        self.bracket = bool(bracket)
        self.cbonds = []
        self._hcount = int(hcount)
        self.charge = int(charge)
        self._atomicMass = isotope
        self.applidata = applidata
        # chirality: raw mark (class, number) and the neighbour order it names
        self._chiralclass = None
        self._chiralnumber = 0
        self._absolutechiral = None
        # cis/trans
        self._rawiso = 0
        self._iso = 0
        self.isolatediso = False
        # analysis marks
        self.__distances = None
        self._distanceIndex = 0
        self.written = False
        self.firstlayer = 0
        self.lastlayer = 0
        self.firstnode = 0

    # ------------------------------------------------------------------
    # plain members
    @property
    def numero(self):
        """Position of the token in its molecule's token list."""
        return self._numero

    @property
    def aromatic(self):
        return self._aromatic

    @aromatic.setter
    def aromatic(self, value):
        self._aromatic = bool(value)

    @property
    def richsymbol(self):
        """The symbol as SMILES writes it: lower case for an aromatic atom."""
        if self._aromatic and self.symbol != "*":
            return self.symbol.lower()
        return self.symbol

    @property
    def isotope(self):
        return self._atomicMass

    @property
    def rawiso(self):
        """Raw cis/trans mark: 1 or -1, 0 when the atom has none."""
        return self._rawiso

    @property
    def iso(self):
        """Cis/trans value: 1 or 2, 0 when none."""
        return self._iso

    @property
    def _distances(self):
        return self.__distances

    @_distances.setter
    def _distances(self, row):
        # The raw distance class of an atom is its eccentricity, so that the
        # atoms of the graph's centre come first once the classes are tallied.
        self.__distances = row
        try:
            if not len(row):
                self._distanceIndex = 0
            elif _numpy_vector(row):
                # the array's own maximum: one call, not one per entry
                self._distanceIndex = int(row.max())
            else:
                self._distanceIndex = int(max(row))
        except (TypeError, ValueError):
            self._distanceIndex = 0

    @property
    def distances(self):
        return self.__distances

    @property
    def _rankcache(self):
        """(signature of the token's connected part, invariant key), as the
        part stood when its ranks were last computed (`atomInvariant`)."""
        try:
            value = self._rankheld
        except AttributeError:
            raise AttributeError("%r object has no attribute '_rankcache'"
                                 % type(self).__name__) from None
        if type(value) is _deferredtype():
            value = self._rankheld = value()
        return value

    @_rankcache.setter
    def _rankcache(self, value):
        self._rankheld = value

    @_rankcache.deleter
    def _rankcache(self):
        try:
            del self._rankheld
        except AttributeError:
            raise AttributeError("%r object has no attribute '_rankcache'"
                                 % type(self).__name__) from None

    # Copies and pickles carry the rank cache in the token's one dictionary,
    # as they did before it had a slot, and tokens pickled with the cache in
    # their dictionary read it back.
    def __deepcopy__(self, memo):
        return _deepcopy_molecule(self, memo)

    def __reduce_ex__(self, protocol):
        return _reduce_member(self, protocol)

    def __copy__(self):
        return _shallow_copy(self)

    def __getstate__(self):
        try:
            held = _RANKHELD.__get__(self)  # as held: deferred or made
        except AttributeError:
            held = _NOTHELD
        state = dict(self.__dict__)
        if held is not _NOTHELD:
            state["_rankcache"] = held
        # slots of a subclass travel as they would by default
        slots = {}
        for name in _slot_names(type(self)):
            if name not in ("_rankheld", "_kin"):
                try:
                    slots[name] = getattr(self, name)
                except AttributeError:
                    pass
        return (state, slots) if slots else state

    def __setstate__(self, state):
        slots = None
        if isinstance(state, tuple):  # (dictionary, slots)
            state, slots = state
        state = dict(state or {})
        held = state.pop("_rankcache", _NOTHELD)
        if slots:
            slots = dict(slots)
            held = slots.pop("_rankheld", held)
        self.__dict__.update(state)
        for name, value in (slots or {}).items():
            setattr(self, name, value)
        if held is not _NOTHELD:
            self._rankheld = held
        _settle(self)

    @property
    def distanceIndex(self):
        return self._distanceIndex

    @property
    def _bonds(self):
        """The bonded tokens, in the order of `cbonds`."""
        return [b.linkedto(self) for b in self.cbonds]

    def neighbours(self):
        return [b.linkedto(self) for b in self.cbonds]

    # ------------------------------------------------------------------
    # hydrogens, degree, valence
    @property
    def hydrogenNeighbours(self):
        return sum(1 for b in self.cbonds if b.linkedto(self).symbol == "H")

    @property
    def grade(self):
        """Degree: number of neighbours that are not hydrogen tokens."""
        return sum(1 for b in self.cbonds if b.linkedto(self).symbol != "H")

    @property
    def valence(self):
        """Whole connectivity: grade + hydrogen neighbours + `_hcount`."""
        return len(self.cbonds) + self._hcount

    @property
    def totalH(self):
        """Every hydrogen of the atom, with or without a token of its own."""
        return self._hcount + self.hydrogenNeighbours

    @property
    def hcount(self):
        """Hydrogen count; on a hydrogen token, whether it folds into its holder.

        A hydrogen token folds when it hangs on exactly one atom that is not
        itself a hydrogen; an isotope or a charge is then lost, as the folded
        form keeps counts only.
        """
        if self.symbol == "H":
            if len(self.cbonds) != 1:
                return False
            return self.cbonds[0].linkedto(self).symbol != "H"
        return self._hcount

    @property
    def bondValence(self):
        """Valence used by the bonds (aromatic bonds count one)."""
        return sum(b.valenceUse for b in self.cbonds)

    @property
    def modelbrokencount(self):
        """Number of the token's bonds that carry a model ring cut."""
        return sum(1 for b in self.cbonds if b._modelbroken)

    # ------------------------------------------------------------------
    # bonds
    def setcbondto(self, token, bondType=SINGLE_BOND, direction=0):
        """Bond this token to `token`; the bond goes at the end of both lists."""
        bond = SmiBond(self, token, bondType, direction)
        self.cbonds.append(bond)
        token.cbonds.append(bond)
        return bond

    def getBondTo(self, token):
        """The bond joining this token to `token`, or None."""
        for b in self.cbonds:
            if b.linkedto(self) is token:
                return b
        return None

    def hasbondto(self, token, order=None):
        """True when bonded to `token` (with `order`: by a bond of that order)."""
        b = self.getBondTo(token)
        if b is None:
            return False
        if order is None:
            return True
        return b.bondOrder == order

    def alphagen(self, withclosures=True, modelbrkexcluded=False):
        """The bonded tokens; optionally without ring-closure or cut bonds."""
        for b in list(self.cbonds):
            if not withclosures and b._broken:
                continue
            if modelbrkexcluded and b._modelbroken:
                continue
            yield b.linkedto(self)

    def fragmentweight(self, excluded=None, withH=True, withmass=True):
        """Weight of the part of the molecule reached from this token.

        Tokens in `excluded` are neither counted nor passed.  With `withmass`
        every atom counts its mass (isotope mass when given), otherwise 1;
        with `withH` the hydrogens without tokens count too.
        """
        excluded = excluded or []
        stop = set(id(t) for t in excluded)
        if id(self) in stop:
            return 0
        seen = {id(self)}
        todo = [self]
        total = 0.0
        hmass = ELEMENTS["H"][1] if withmass else 1
        while todo:
            tok = todo.pop()
            total += tok._mass() if withmass else 1
            if withH:
                total += tok._hcount * hmass
            for b in tok.cbonds:
                nb = b.linkedto(tok)
                if id(nb) in seen or id(nb) in stop:
                    continue
                seen.add(id(nb))
                todo.append(nb)
        return total

    def _mass(self):
        if self._atomicMass:
            try:
                return float(self._atomicMass)
            except (TypeError, ValueError):
                pass
        return ELEMENTS.get(self.symbol, (0, 0.0))[1]

    # ------------------------------------------------------------------
    # chirality
    @property
    def chiral(self):
        """Chirality value: 0 none, 1 or 2.

        For a tetrahedral centre the value is taken with the neighbours in the
        order of their invariant keys (hydrogen first), so it does not depend
        on how the text was written: 1 when they turn anticlockwise ("@").
        """
        if self._chiralclass is None:
            return 0
        if self._chiralclass != "TH" or self._absolutechiral is None:
            return 1 if self._chiralnumber % 2 else 2
        order = ["H"] * self._freeslots() + sorted(self.neighbours(), key=atomInvariant)
        value = self._chiralityFor(order)
        if value:
            if _meaninglessmark(self, order):
                # the sorted order cannot tell two alike neighbours apart, so
                # the value would follow the spelling; the writer puts the
                # same fixed mark on such a centre
                return 1
            tied = _tiedneighbours(order)
            if tied:
                # alike neighbours told apart by other stereo marks (the ring
                # atoms of a 1,4-disubstituted cyclohexane): ordered as the
                # canonical text of the part writes them, not as read
                ranks = _stereoranks(self)
                order = tied(lambda t: ranks.get(id(t), len(ranks)))
                value = self._chiralityFor(order) or value
            return value
        return self._absolutechiral[0]

    def _freeslots(self):
        """Places of a chirality order without neighbour token: the hydrogens
        without token, or the lone pair of a centre with three neighbours."""
        if self._hcount:
            return self._hcount
        return 1 if len(self.cbonds) == 3 else 0

    def _chiralityFor(self, written):
        """Chirality (1 or 2) of this centre for the neighbour order `written`.

        `written` lists neighbour tokens and the text "H" for a hydrogen
        without token.  A stored neighbour that is no longer a neighbour (a
        hydrogen folded away) and a stored hydrogen without token both stand
        for the one hydrogen of `written` that the stored order does not name.
        0 when the stored mark cannot be mapped to `written`.
        """
        if self._absolutechiral is None:
            return 0
        value, stored = self._absolutechiral
        if len(stored) != len(written):
            return 0
        present = set(id(x) for x in written if not isinstance(x, str))
        slots = [i for i, item in enumerate(stored)
                 if item is None or id(item) not in present]
        named = set(id(item) for item in stored
                    if item is not None and id(item) in present)
        unnamed = [x for x in written if isinstance(x, str) or id(x) not in named]
        if len(slots) != len(unnamed) or len(slots) > 1:
            return 0
        mapped = list(stored)
        if slots:
            spare = unnamed[0]
            if not (isinstance(spare, str) or spare.symbol == "H"):
                return 0
            mapped[slots[0]] = spare
        if _permutation_parity(mapped, written):
            return 3 - value
        return value

    def normalizeChiral(self):
        """Re-express the chirality mark on the current bonds.

        The stored neighbour order becomes the order of `cbonds` (a hydrogen
        without token first); a mark that no longer fits the atom (fewer than
        three neighbours, several hydrogens in one place) is kept as read.
        Returns the chirality value.
        """
        if self._chiralclass == "TH" and self._absolutechiral is not None:
            current = ["H"] * self._freeslots() + self.neighbours()
            value = self._chiralityFor(current)
            if value and len(current) >= 3:
                order = tuple(None if isinstance(x, str) else x for x in current)
                self._absolutechiral = (value, order)
        return self.chiral

    # ------------------------------------------------------------------
    # comparisons used by the analysis
    def bestof(self, token):
        """The preferred one of this token and `token` (smaller invariant key;
        between alike atoms, the one the part's canonical text writes first,
        so that the choice does not follow the spelling)."""
        mine, other = atomInvariant(self), atomInvariant(token)
        if other < mine:
            return token
        if other == mine and token is not self and _samecomponent(self, token):
            ranks = _stereoranks(self)
            if ranks.get(id(token), len(ranks)) < ranks.get(id(self), len(ranks)):
                return token
        return self

    def equivalent(self, token):
        """True when both atoms hold the same place in the molecule's graph."""
        if token is self:
            return True
        return atomInvariant(self) == atomInvariant(token) and _samecomponent(self, token)

    def getdiff(self, token):
        """Differences with another token as a text, "" when there is none."""
        diffs = []
        for name in ("symbol", "aromatic", "charge", "totalH", "grade",
                     "isotope", "chiral", "iso", "applidata"):
            mine = getattr(self, name, None)
            other = getattr(token, name, None)
            if mine != other:
                diffs.append("%s %s/%s" % (name, mine, other))
        return ", ".join(diffs)

    # ------------------------------------------------------------------
    # text forms
    def atomtext(self, hcount=None, chirality="", isotope=None, mark=None):
        """The bracket form of the atom, "[13CH3+:2]" style."""
        if hcount is None:
            hcount = self._hcount
        if isotope is None:
            isotope = self._atomicMass
        if mark is None:
            mark = self.applidata
        parts = ["["]
        if isotope:
            parts.append(_numtext(isotope))
        parts.append(self.richsymbol)
        parts.append(chirality)
        if hcount:
            parts.append("H" if hcount == 1 else "H%d" % hcount)
        if self.charge:
            q = self.charge
            sign = "+" if q > 0 else "-"
            parts.append(sign if abs(q) == 1 else "%s%d" % (sign, abs(q)))
        if mark:
            parts.append(":%s" % _numtext(mark))
        parts.append("]")
        return "".join(parts)

    def __repr__(self):
        return "%s%d" % (self.richsymbol, self._numero)

    def __str__(self):
        bonds = ",".join("%s%s%d" % (_BONDCHAR.get(b.bondType, "?"),
                                     b.linkedto(self).richsymbol,
                                     b.linkedto(self).numero)
                         for b in self.cbonds)
        return ("%3d %-3s H=%d q=%+d deg=%d val=%d iso=%d chi=%d mark=%s m=%s [%s]\n"
                % (self._numero, self.richsymbol, self._hcount, self.charge,
                   self.grade, self.valence, self._iso, self.chiral,
                   self.applidata, _numtext(self._atomicMass) if self._atomicMass else "-",
                   bonds))

    # ------------------------------------------------------------------
    # SMILES writing
    def populatebrokenbonds(self, mol):
        """Number the ring closures of the next writing.

        Walks the molecule as the writer does (from this token, neighbours in
        the order of their invariant keys, then every other part) and gives
        every bond that closes a ring the next value of `mol._ringsmiles`.
        Returns the number of ring closures.
        """
        tokens = list(mol)
        fast = _compiled()
        closures = None
        if fast is not None and hasattr(fast, "_ringclosures"):
            closures = fast._ringclosures(tokens, self)
        if closures is None:
            plan = _WritePlan(tokens, isomeric=False, fullH=True)
            plan.walk(self if id(self) in plan._memberids else None)
            closures = plan.closures
        n = 0
        for bond in closures:
            n += 1
            try:
                mol._ringsmiles += 1
                bond._broken = mol._ringsmiles
            except AttributeError:
                bond._broken = n
        return n

    def getSmiles(self, mol, isomeric=False, fullH=False):
        """Write the whole molecule as SMILES, starting from this token.

        Returns (text, None, atom-order list): the list gives, for every atom
        written, in text order, its `numero`.  The parts of the molecule that
        this token does not reach follow after a dot, the biggest first.

        The walk takes the neighbours of every atom in the order of their
        classes seen from the start atom, so the text depends on the start
        atom and the atom invariants only, never on the token order; it
        decides the ring closures itself and leaves their numbers in `_broken`
        (and their count in `_ringsmiles`) as the text uses them.  With
        `fullH` false the hydrogen tokens that simply hang on one atom go
        into that atom's hydrogen count; with `isomeric` the chirality and
        cis/trans marks are written.  Isotopes and atom marks are always
        written.
        """
        tokens = list(mol)
        fast = _compiled()
        if fast is not None and hasattr(fast, "_writesmiles"):
            done = fast._writesmiles(tokens, self, bool(isomeric), bool(fullH))
            if done is not None:
                text, order, n = done
                try:
                    mol._ringsmiles = n
                except AttributeError:
                    pass
                return text, None, order
        return self._getsmiles_python(mol, tokens, isomeric, fullH)

    def _getsmiles_python(self, mol, tokens, isomeric=False, fullH=False):
        """The writer in Python: for token lists the compiled writer does
        not take (other token or bond classes, values of other types), and
        the reference it is tested against."""
        plan = _WritePlan(tokens, isomeric=isomeric, fullH=fullH)
        start = self if id(self) in plan._memberids else None
        firstranks = None
        if isomeric and start is not None and plan._stereomarks(start):
            start, firstranks = _stereoorder(plan, start)
        # the walk decides the ring closures itself, so that the text depends
        # on the start atom and the atom invariants only
        plan.walk(start, firstranks=firstranks)
        for t in tokens:
            t.written = False
        try:
            text, order = plan.emit()
        except _TooManyRings:
            # only molecules that the usual order cannot write take the
            # other one, so every other text stays as it was
            for t in tokens:
                t.written = False
            plan.heavylast()
            text, order = plan.emit()
        # leave the ring-closure marks as this text uses them
        seen = set()
        for t in tokens:
            for b in t.cbonds:
                if id(b) not in seen:
                    seen.add(id(b))
                    b._broken = 0
        n = 0
        for bond in plan.closures:
            n += 1
            bond._broken = n
        try:
            mol._ringsmiles = n
        except AttributeError:
            pass
        return text, None, order


# The rank cache's slot as stored (the property makes a deferred cache when
# read), and the mark of a state without one.
_RANKHELD = SmiToken.__dict__["_rankheld"]
_NOTHELD = object()


def _molecule_members(start):
    """Every atom token and bond reachable from `start` along bonds and
    through the molecule's token list."""
    found, seen, lists, todo = [], set(), set(), [start]
    while todo:
        x = todo.pop()
        if id(x) in seen:
            continue
        seen.add(id(x))
        found.append(x)
        if isinstance(x, SmiToken):
            todo.extend(b for b in x.__dict__.get("cbonds", ()) if isinstance(b, SmiBond))
            mol = x.__dict__.get("_mol")
            if isinstance(mol, list) and id(mol) not in lists:  # shared by the atoms: walked once
                lists.add(id(mol))
                todo.extend(t for t in mol if isinstance(t, (SmiToken, SmiBond)))
        elif isinstance(x, SmiBond):
            try:
                ends = x.atoms()
            except AttributeError:
                ends = ()
            todo.extend(t for t in ends if isinstance(t, SmiToken))
    return found


def _plain_data(value, checked):
    """Whether `value` holds only numbers, texts, None and tuples of them
    (what a deep copy gives back as it is).  `checked` gathers the tuples
    found plain, so a shared one is looked at once."""
    seen, todo = [], [value]
    while todo:
        v = todo.pop()
        kind = type(v)
        if kind is tuple:
            if id(v) not in checked:
                seen.append(v)
                todo.extend(v)
        elif kind not in (int, float, str, bool, bytes, type(None)):
            return False
    checked.update(id(t) for t in seen)
    return True


def _plain_reduce(x, protocol):
    """The reduction that pickle and copy would make of `x` without the
    molecule-wide one below (the object's class, its state)."""
    return object.__reduce_ex__(x, protocol)


def _shallow_copy(x):
    rv = _plain_reduce(x, 4)
    return _copy._reconstruct(x, None, *rv)


# The molecule stand-ins of the pickles being written, held weakly by the id
# of each member: every member of one molecule met in one pickle refers to
# the same stand-in, which lives as long as the pickler holds it.  A stand-in
# gone takes its entries along.
_PICKLED = {}
_PICKLED_LOCK = _threading.Lock()


def _forget_pickled(ref, ids):
    with _PICKLED_LOCK:
        for i in ids:
            if _PICKLED.get(i) is ref:
                del _PICKLED[i]


class _PickledMolecule(object):
    """Every atom and bond of a molecule, pickled flat.

    Pickled one object after the other along the bonds, a chain goes as deep
    in the interpreter's stack as it has atoms.  Here the pickle first makes
    every member empty (from its class), then fills each one from its state,
    a member met inside a state being only a reference to one already made:
    a molecule of any size pickles within the recursion limit, as deep copies
    do.  Each member's own reduction and state are the ones it had before, so
    its state reads back as it always did.
    """

    __slots__ = ("members", "index", "__weakref__")

    def __init__(self, members):
        self.members = members

    def __reduce_ex__(self, protocol):
        made, states = [], []
        for x in self.members:
            rv = _plain_reduce(x, protocol)
            if isinstance(rv, str):
                raise _pickle_error("a member of the molecule reduces to the global %r" % rv)
            func, args = rv[0], rv[1]
            state, listitems, dictitems = (tuple(rv[2:]) + (None, None, None))[:3]
            made.append((func, args))
            states.append((state, None if listitems is None else list(listitems),
                           None if dictitems is None else list(dictitems)))
        return _made_molecule, (made,), states


def _pickle_error(text):
    import pickle
    return pickle.PicklingError(text)


def _made_molecule(made):
    """The members of a pickled molecule, made empty (filled by __setstate__)."""
    return _PickledMolecule([func(*args) for func, args in made])


def _set_state(y, state):
    """Give a member made empty its state, as pickle and copy do."""
    setstate = getattr(y, "__setstate__", None)
    if setstate is not None:
        setstate(state)
        return
    slotstate = None
    if isinstance(state, tuple) and len(state) == 2:
        state, slotstate = state
    if state:
        y.__dict__.update(state)
    for name, value in (slotstate or {}).items():
        setattr(y, name, value)


def _fill_molecule(held, states):
    for y, (state, listitems, dictitems) in zip(held.members, states):
        if state is not None:
            _set_state(y, state)
        for item in listitems or ():
            y.append(item)
        for key, value in dictitems or ():
            y[key] = value


_PickledMolecule.__setstate__ = _fill_molecule


def _molecule_member(held, index):
    """Member `index` of a pickled molecule (made, maybe not yet filled)."""
    return held.members[index]


def _molecule_bond(held, index):
    """Bond `index` of a pickled molecule, met in the pickle before any
    other member of it (a bond pickled on its own): it holds its atoms as
    such, since nothing else the caller gets back holds its molecule."""
    return _held_alone(held.members[index])


def _held_alone(bond):
    """`bond` holding its two atoms as such.  A bond holds the atoms of its
    molecule weakly, which the molecule's atoms keep alive; a copy of a bond
    alone is the only way to its copied molecule, which would otherwise be
    gone at the next collection."""
    bond._atoms = tuple(bond.atoms())
    return bond


def _holds_around(held, x):
    """Whether the stand-in `held` has `x` and its neighbours (a stand-in
    that a pickler still holds may predate a change of the molecule)."""
    index = held.index
    if id(x) not in index:
        return False
    if isinstance(x, SmiToken):
        return all(id(b) in index for b in x.__dict__.get("cbonds", ()))
    try:
        return all(id(t) in index for t in x.atoms())
    except AttributeError:
        return True


def _reduce_member(x, protocol):
    """Pickle reduction of an atom or a bond: a reference into the flat
    pickle of its whole molecule."""
    ref = _PICKLED.get(id(x))
    held = ref() if ref is not None else None
    if held is None or not _holds_around(held, x):
        members = _molecule_members(x)
        held = _PickledMolecule(members)
        held.index = index = {id(m): i for i, m in enumerate(members)}
        ref = _weakref.ref(held, lambda r, ids=tuple(index): _forget_pickled(r, ids))
        with _PICKLED_LOCK:
            _PICKLED.update(dict.fromkeys(index, ref))
        if isinstance(x, SmiBond):
            # met before any atom of its molecule: the caller's way to it
            return _molecule_bond, (held, index[id(x)])
    return _molecule_member, (held, held.index[id(x)])


def _deepcopy_molecule(start, memo):
    """Deep copy of the molecule holding `start` (a token or a bond).

    Copied one object after the other along the bonds, a chain goes as deep
    in the interpreter's stack as it has atoms; here every atom and bond is
    made first, empty, and filled after, so that a copy of any size stays
    within the recursion limit.  Each object is made and filled as a deep
    copy makes it (its reduction, then its state).
    """
    if id(start) in memo:
        return memo[id(start)]
    made = []
    plain = set()
    for x in _molecule_members(start):
        if id(x) in memo:
            continue
        if isinstance(x, SmiToken):
            # A rank cache is plain data, the part's signature shared by its
            # atoms: the copy shares it too, as a deep copy of plain data
            # does, instead of walking it again for every atom.
            try:
                held = _RANKHELD.__get__(x)
            except AttributeError:
                held = None
            if held is not None and (type(held) is _deferredtype() or _plain_data(held, plain)):
                memo[id(held)] = held
        rv = _plain_reduce(x, 4)
        if isinstance(rv, str):  # a global: copies are itself
            memo[id(x)] = x
            continue
        func, args = rv[0], rv[1]
        state, listitems, dictitems = (tuple(rv[2:]) + (None, None, None))[:3]
        y = func(*_copy.deepcopy(args, memo))
        memo[id(x)] = y
        made.append((y, state, listitems, dictitems))
    for y, state, listitems, dictitems in made:
        if state is not None:
            _set_state(y, _copy.deepcopy(state, memo))
        for item in listitems or ():
            y.append(_copy.deepcopy(item, memo))
        for key, value in dictitems or ():
            y[_copy.deepcopy(key, memo)] = _copy.deepcopy(value, memo)
    return memo[id(start)]

_BONDCHAR = {1: "-", 2: "=", 3: "#", 4: "$", 5: ":"}

# Orders tried at most when symmetric atoms of a part with stereo marks
# have to be told apart (beyond, the first ones found are compared).
_STEREO_ORDERS = 64


def _stereoorder(plan, start):
    """The start atom and order of its part that write the smallest text.

    Atoms alike in the graph but not in their stereo marks (the bridgeheads
    of a cage) give different texts of one molecule depending on which of
    them the order takes first; trying each of the atoms alike to the start
    atom, and each choice among tied atoms, and keeping the smallest text
    makes the text independent of the input order.  Without such ties only
    one order exists and nothing changes.
    """
    root, ranks, _ = _stereosearch(plan, start)
    return root, ranks


def _stereosearch(plan, start):
    """`_stereoorder`, with the symmetries of the part it met on the way:
    (root, ranks, [{id: id}, ...]).

    Two orders that write the same text map the atoms written at each place
    onto each other: a symmetry of the part, stereo marks included.  An atom
    that a symmetry maps onto a start already tried in full writes the same
    texts, so it is not tried again: around a ring of n alike atoms a few
    texts are written instead of one per atom.
    """
    return _smallest(plan, start)[1:4]


def _smallest(plan, start):
    """(text, root, ranks, symmetries, texts, complete): `_stereosearch`
    with the smallest text it found, every text it wrote, and whether those
    are all the texts of the part from the atoms alike to `start` (no
    choice among tied atoms left untried)."""
    key = atomInvariant(start)
    part = _component_within(start, plan._memberids)
    roots = [t for t in part if atomInvariant(t) == key]
    roots.sort(key=lambda t: t is not start)
    comp = _component(start)
    bynumero = {t.numero: t for t in comp}
    if len(bynumero) != len(comp):
        bynumero = None  # atoms without distinct numbers: no symmetry read
    orbits = _Orbits()
    symmetries = []
    written = {}  # text -> the atoms in the order it wrote them (numbers)
    texts = set()
    complete = True
    best = None
    for root in roots:
        if orbits.tried(id(root)):
            continue
        whole = []
        for ranks in _allorders(root, plan._memberids, _STEREO_ORDERS, whole):
            text, order = _trialwrite(comp, plan, root, ranks)
            texts.add(text)
            if bynumero is not None:
                before = written.setdefault(text, order)
                if before is not order and before != order:
                    mapping = _symmetry(before, order, bynumero)
                    if mapping is not None:
                        symmetries.append(mapping)
                        orbits.join(mapping)
            if best is None or text < best[0]:
                best = (text, root, ranks)
        if not whole:
            complete = False
            continue
        orbits.mark(id(root))
        # the other alike atoms on a single unmarked bond to the same atom
        # (the hydrogens of a methyl, that atom without a chirality mark)
        # are its images by swapping the two: they write the same texts
        holder = _loneholder(root, plan._memberids)
        if holder is not None:
            for other in roots:
                if (other is not root and _loneholder(other, plan._memberids) is holder
                        and other.cbonds[0].bondType == root.cbonds[0].bondType):
                    orbits.join({id(other): id(root)})
    for t in comp:
        t.written = False
    return best[0], best[1], best[2], symmetries, texts, complete


def _trialwrite(comp, plan, start, ranks):
    """(text, order) of the part `comp` written from `start` in the order
    `ranks`, its ring closures moved to heavy atoms where they run out."""
    trial = _WritePlan(comp, isomeric=plan.isomeric, fullH=plan.fullH)
    trial.walk(start, firstranks=ranks)
    try:
        return trial.emit()
    except _TooManyRings:
        trial.heavylast()
        return trial.emit()


def _firsttext(plan, start):
    """The text of the part of `start` in the first of its orders."""
    ranks = next(_allorders(start, plan._memberids, 1))
    comp = _component(start)
    text, _ = _trialwrite(comp, plan, start, ranks)
    for t in comp:
        t.written = False
    return text


def _loneholder(atom, members):
    """The atom that `atom` hangs on by its one bond, unmarked, when that
    atom is one of `members` (ids) without a chirality mark; else None."""
    if len(atom.cbonds) != 1 or atom.cbonds[0].direction:
        return None
    holder = atom.cbonds[0].linkedto(atom)
    if id(holder) not in members or holder._chiralclass is not None:
        return None
    return holder


class _Orbits(object):
    """Atoms (by id) joined by symmetries found so far, and which of the
    classes hold an atom whose texts were all written."""

    def __init__(self):
        self.parent = {}
        self.done = set()

    def find(self, x):
        parent = self.parent
        root = x
        while parent.get(root, root) != root:
            root = parent[root]
        # Every node of the path now points at the root (the next node is
        # read before this one is set).
        while x != root:
            parent[x], x = root, parent[x]
        return root

    def join(self, mapping):
        for a, b in mapping.items():
            ra, rb = self.find(a), self.find(b)
            if ra != rb:
                self.parent[ra] = rb
                if ra in self.done:
                    self.done.add(rb)

    def mark(self, x):
        self.done.add(self.find(x))

    def tried(self, x):
        return self.find(x) in self.done


def _symmetry(first, second, bynumero):
    """{id: id} mapping the atom written at each place of one text onto the
    atom written at the same place of an equal text, when it keeps every
    atom's invariant key (its local key and rank) and every bond; else
    None."""
    mapping = {}
    for a, b in zip(first, second):
        ta, tb = bynumero.get(a), bynumero.get(b)
        if ta is None or tb is None:
            return None
        mapping[id(ta)] = tb
    if len(mapping) != len(bynumero):
        return None
    for t in bynumero.values():
        image = mapping[id(t)]
        if len(image.cbonds) != len(t.cbonds) or atomInvariant(image) != atomInvariant(t):
            return None
        bonds = {(id(b.linkedto(image)), b.bondType) for b in image.cbonds}
        for b in t.cbonds:
            if (id(mapping[id(b.linkedto(t))]), b.bondType) not in bonds:
                return None
    return {k: id(v) for k, v in mapping.items() if k != id(v)}


def _allorders(root, allowed, limit, whole=None):
    """Orders of `root`'s part seen from `root` for every choice among tied
    atoms (at most `limit`; the first is `_orderfrom`'s).  `whole` (a list)
    gets True appended when every choice was given."""
    part = _component_within(root, allowed)
    fast = _compiled()
    if fast is None:
        # the same choices, each refined in Python (one order alone would
        # leave the smallest text to the order the atoms were read in)
        def refine(labels):
            ranks = _refine(part, {id(t): x for t, x in zip(part, labels)}, allowed)
            return [ranks[id(t)] for t in part]
    else:
        index = {id(t): i for i, t in enumerate(part)}
        rows = _rows(part, index)

        def refine(labels):
            return fast._refineranks(*rows, labels)
    local = _denseranks([_localkey(t) for t in part])
    first = [0 if t is root else local[i] + 1 for i, t in enumerate(part)]
    # Atoms on a single bond (hydrogens when they are written out, halogens,
    # =O) are only told apart once every other atom stands alone: two of
    # them still tied then hang on the same atom and give the same text, so
    # one choice is enough.  Trying each would spend the limit on them, and
    # which orders fit in it would follow the input order.
    terminal = [len(t.cbonds) == 1 for t in part]
    todo = [refine(first)]
    found = 0
    while todo and found < limit:
        ranks = todo.pop()
        classes = {}
        for i, r in enumerate(ranks):
            classes.setdefault(r, []).append(i)
        tied = [r for r, members in classes.items() if len(members) > 1]
        heavy = [r for r in tied if not terminal[classes[r][0]]]
        if not heavy:
            # no tie left but among atoms on a single bond, each class of
            # them on one atom (the others stand alone): set apart one at a
            # time, the lowest-numbered first, they split nothing else and
            # take the order of their numbers, all at once
            found += 1
            order = sorted(range(len(part)), key=lambda i: (ranks[i], i))
            yield {id(part[i]): k for k, i in enumerate(order)}
            continue
        lowest = min(heavy)
        members = classes[lowest]
        # depth first, the lowest-numbered atom first, as `_orderfrom` takes it
        for m in reversed(members):
            labels = [2 * r + (0 if i == m else 1) for i, r in enumerate(ranks)]
            todo.append(refine(_denseranks(labels)))
    if whole is not None and not todo:
        whole.append(True)


_CHIRAL = SmiToken.__dict__["chiral"]


def _meaninglessmark(atom, around, marks=None):
    """True when the chirality mark of `atom` names no stereo feature.

    `around` lists its neighbours (tokens, or the text "H" for a hydrogen
    without token).  Two alike neighbours make the mark meaningless unless
    another stereo mark of the same connected part can tell them apart; a
    mark in another part never can, nor can one that no text carries (its
    class or the atom's neighbours do not let it be written), since the
    text read back has lost it.  `marks`: the part's stereo marks as the
    caller counts them (by default `_partmarks`).
    """
    keys = []
    for item in around:
        if isinstance(item, str) or (item.symbol == "H" and not item._atomicMass):
            keys.append(("H",))
        else:
            keys.append(atomInvariant(item))
    if len(set(keys)) == len(keys):
        return False
    if marks is None:
        marks = _partmarks(atom)
    return marks <= 1


def _meaninglessmarks(tokens):
    """The tokens of `tokens` (every token of a molecule) whose tetrahedral
    mark names no stereo feature of the molecule, in list order: from the
    compiled writer where it takes the tokens, else `_meaninglessmarks_python`.
    None of a molecule of other atoms than the token class's (known only by
    what the completion reads)."""
    tokens = list(tokens)
    if not all(isinstance(t, SmiToken) for t in tokens):
        return []
    fast = _compiled()
    if fast is not None and hasattr(fast, "_meaninglessmarks"):
        found = fast._meaninglessmarks(tokens)
        if found is not None:
            return found
    return _meaninglessmarks_python(tokens)


def _meaninglessmarks_python(tokens):
    """`_meaninglessmarks` in Python, as the compiled writer finds them
    (`writer::meaningless_marks`), every hydrogen token an atom.

    A mark the text cannot carry (more hydrogens or neighbours than the
    mark names), and one on a centre two of whose alike neighbours hang on
    it alone by a plain single bond, name nothing.  A centre with other
    alike neighbours names a stereo feature only where another mark tells
    them apart: then the part with the mark mirrored is another molecule,
    none of whose texts is one of the part's.  Where every text of the part
    from its start atoms was written, one text of the mirrored part tells;
    else their smallest texts are compared.  Two marks that each name
    nothing may name something together (around a ring of three alike
    centres, one turned against the other two, either of those two names
    nothing, but not both): of a part, one goes at a time, the first its
    smallest text writes, and the others are looked at again; a mark alone
    in its part goes at once.  Marks of the other classes are not looked
    at.  The tokens are left as they were.
    """
    tokens = list(tokens)
    marked = [t for t in tokens if t._chiralclass == "TH"]
    if not marked:
        return []
    # A mark the text carries, on an atom whose neighbours differ by their
    # own kinds already, names a centre whatever else the molecule holds:
    # most marked molecules are done here.
    plan = _WritePlan(tokens, isomeric=True, fullH=True)
    if all(plan._writesmark(t) and not _flatcentre(t)
           and not _tied(["H"] * t._freeslots() + t.neighbours(), _localkey) for t in marked):
        return []
    taken = []  # (token, its mark as read), while the marks are looked at
    place = {id(t): i for i, t in enumerate(tokens)}
    try:
        plan = _WritePlan(tokens, isomeric=True, fullH=True)
        _takemarks([t for t in tokens if t._chiralclass == "TH"
                    and (not plan._writesmark(t) or _flatcentre(t))], taken)
        # the leaves' own marks, which never name anything, gone first
        _takemarks([t for t in tokens if t._chiralclass == "TH" and _twinleaves(t)], taken)
        while True:
            plan = _WritePlan(tokens, isomeric=True, fullH=True)
            found = []
            texts = {}  # id(start atom of a part) -> (smallest text, texts, all written, ranks) as it stands
            chosen = {}  # id(start atom of a part) -> the first of its marks found to name nothing
            for t in tokens:
                if t._chiralclass != "TH" or not _tied(["H"] * t._freeslots() + t.neighbours()):
                    continue
                if plan._stereomarks(t) <= 1:
                    found.append(t)
                    continue
                # the part's start: the first atom of the smallest key, the
                # same for every atom of the part
                start = min(_component(t), key=lambda x: (atomInvariant(x), place[id(x)]))
                try:
                    if id(start) not in texts:
                        smallest, _, ranks, _, every, complete = _smallest(plan, start)
                        texts[id(start)] = (smallest, every, complete, ranks)
                    smallest, every, complete, ranks = texts[id(start)]
                    value, order = t._absolutechiral
                    t._absolutechiral = (3 - value, order)
                    try:
                        if complete:
                            alike = _firsttext(plan, start) in every
                        else:
                            alike = _smallest(plan, start)[0] == smallest
                    finally:
                        t._absolutechiral = (value, order)
                except _TooManyRings:
                    continue  # a part no text can write: the mark stays as read
                first = chosen.get(id(start))
                if alike and (first is None or ranks[id(t)] < ranks[id(first)]):
                    chosen[id(start)] = t
            found.extend(chosen.values())
            if not found:
                break
            _takemarks(found, taken)
    finally:
        for t, mark in reversed(taken):
            t._chiralclass, t._chiralnumber, t._absolutechiral = mark
    return sorted((t for t, _ in taken), key=lambda t: place[id(t)])


def _surecentres(tokens):
    """True when every tetrahedral mark of `tokens` (a molecule's, its marks
    just re-expressed, its hydrogens not yet made atoms or folded) surely
    names a centre, so that `_meaninglessmarks` would find none once they
    are: the text carries it (re-expressed, it names its atom's neighbours
    as they stand) and the keys tell those neighbours apart.  Every
    hydrogen made an atom, or every one folded, moves no key's place; but
    hydrogen atoms written on some atoms and not on their alike ones tell
    those apart until that is done: nothing is then sure."""
    for t in tokens:
        if type(t) is not SmiToken and not isinstance(t, SmiToken):
            return False
        if t.symbol == "H":
            return False
    for t in tokens:
        if t._chiralclass != "TH":
            continue
        around = t.neighbours()
        free = t._freeslots()
        absolute = t._absolutechiral
        if free > 1 or absolute is None or len(absolute[1]) != free + len(around):
            return False
        named = absolute[1]
        if any(x is not None for x in named[:free]) or any(a is not b for a, b in zip(named[free:], around)):
            return False
        if _tied(["H"] * free + around) or _flatcentre(t):
            return False
    return True


def _flatcentre(atom):
    """True when `atom` is boron, carbon, nitrogen or oxygen with a double,
    triple or aromatic bond: its neighbours lie in one plane, so a
    tetrahedral mark there names nothing.  The middle atom of a cumulene
    (two double bonds) is left to the marks' own reading; heavier atoms
    keep theirs (a sulfoxide's double bond leaves a centre)."""
    if atom.symbol not in ("B", "C", "N", "O"):
        return False
    types = [b.bondType for b in atom.cbonds]
    if types.count(DOUBLE_BOND) == 2:
        return False
    return atom._aromatic or any(t != SINGLE_BOND for t in types)


def _takemarks(atoms, taken):
    for t in atoms:
        taken.append((t, (t._chiralclass, t._chiralnumber, t._absolutechiral)))
        t._chiralclass, t._chiralnumber, t._absolutechiral = None, 0, None


def _tied(around, key=None):
    """True when two of `around` (neighbour tokens, or "H" for a hydrogen
    without token or a lone pair) are alike by their invariant keys (or by
    `key`), hydrogens without an isotope all alike."""
    key = key or atomInvariant
    keys = [("H",) if isinstance(x, str) or (x.symbol == "H" and not x._atomicMass) else key(x)
            for x in around]
    return len(set(keys)) < len(keys)


def _twinleaves(atom):
    """True when two alike neighbours of `atom` hang on it alone by a plain
    single bond (two hydrogens, two methyls, two fluorines): exchanging them
    changes nothing else, so a mark there names nothing."""
    keys = [atomInvariant(b.linkedto(atom)) for b in atom.cbonds
            if len(b.linkedto(atom).cbonds) == 1 and b.bondType == SINGLE_BOND and not b.direction
            and b.linkedto(atom)._chiralclass is None]
    return len(set(keys)) < len(keys)


def _tiedneighbours(order):
    """None when the neighbour tokens of a sorted chirality order all have
    distinct invariant keys; else a function that re-sorts `order` with a
    tie-breaking key for the tokens."""
    keys = [atomInvariant(t) for t in order if not isinstance(t, str)]
    if len(set(keys)) == len(keys):
        return None
    free = [t for t in order if isinstance(t, str)]
    atoms = [t for t in order if not isinstance(t, str)]
    return lambda tiebreak: free + sorted(atoms, key=lambda t: (atomInvariant(t), tiebreak(t)))


# Part -> its stereo ranks, while the part stays as it was ranked.
_STEREORANKS = _weakref.WeakKeyDictionary()


def _stereostate(part):
    """What the stereo ranks of a part depend on: its graph, as `_signature`
    takes it, and its stereo marks (one pass, atoms in the order of their
    ids)."""
    rows = []
    for t in sorted(part, key=id):
        cb = t.cbonds
        if len(cb) == 1:  # (an atom of one bond, as every hydrogen: no sort)
            b = cb[0]
            bonds = ((id(b), b.bondType, b.direction),)
        else:
            bonds = tuple(sorted([(id(b), b.bondType, b.direction) for b in cb]))
        absolute = t._absolutechiral
        rows.append((id(t), t._hcount, t.charge, t._aromatic, t.symbol, t._chiralclass, t._chiralnumber,
                     None if absolute is None else (absolute[0], tuple(0 if x is None else id(x) for x in absolute[1])),
                     bonds))
    return tuple(rows)


def _stereoranks(token):
    """Ranks (by id) of the atoms of `token`'s part in the order of the part's
    smallest isomeric text, which the spelling does not change: atoms alike
    in the graph but not in their stereo marks get the same ranks however
    the molecule was written (up to a symmetry of the molecule)."""
    return _stereoview(token)[0]


def _stereoview(token):
    """(`_stereoranks`, symmetries of the part met while finding them, each
    {id: id} of the atoms it moves, stereo marks kept)."""
    part = _component(token)
    state = _stereostate(part)
    anchor = min(part, key=id)
    held = _STEREORANKS.get(anchor)
    if held is not None and held[0] == state:
        return held[1]
    read = _READRANKS.get(anchor)
    if read is not None and len(read[0]) == len(state) and all(map(_reexpressed, state, read[0])):
        # the ranks the cis/trans marks were read with, the chirality marks
        # since re-expressed on other neighbour orders only: found again,
        # from another atom, they could name alike atoms the other way
        # round, and the walk of the isomer values, read with them, and the
        # central atom, chosen later, would disagree
        _STEREORANKS[anchor] = (state, read[1])
        return read[1]
    # nothing that the invariant keys read changes meanwhile: taken once
    frozen = _freezeinvariants(part)
    symmetries = []
    try:
        plan = _WritePlan(part, isomeric=True, fullH=True)
        start = min(part, key=atomInvariant)
        if _countmarks(start, plan._writesmark, plan._marks, part):
            found = _compiledsearch(part, start)
            if found is None:
                _, ranks, symmetries = _stereosearch(plan, start)
            else:
                ranks, symmetries = found
        else:
            # without stereo marks, alike atoms are symmetric: any order
            # seen from an atom of the smallest key names them up to a
            # symmetry
            ranks = _orderfrom(start, plan._memberids)
    finally:
        if frozen:
            _thawinvariants()
    if ranks is None:
        ranks = {}
    _STEREORANKS[anchor] = (state, (ranks, symmetries))
    if _READING.marks:
        _READRANKS[anchor] = (state, (ranks, symmetries))
    return ranks, symmetries


# Part -> the stereo ranks its cis/trans marks were last read with.
_READRANKS = _weakref.WeakKeyDictionary()


class _Reading(_threading.local):
    def __init__(self):
        self.marks = 0  # cis/trans marks being read (nested readings counted)


_READING = _Reading()


def _readingmarks(read, *args):
    """`read(*args)`, the stereo ranks it finds kept as those the marks
    were read with."""
    _READING.marks += 1
    try:
        return read(*args)
    finally:
        _READING.marks -= 1


def _reexpressed(row, before):
    """True when two rows of `_stereostate` differ at most by the neighbour
    order their chirality mark is expressed on."""
    return row[:7] == before[:7] and row[8:] == before[8:] and _markmeaning(row[7]) == _markmeaning(before[7])


def _markmeaning(absolute):
    """A chirality mark as a row of `_stereostate` holds it ((value, ids of
    its neighbours)), expressed on its neighbours in the order of their
    ids."""
    if absolute is None:
        return None
    value, ids = absolute
    if len(set(ids)) != len(ids):
        return absolute
    odd = sum(1 for i in range(len(ids)) for j in range(i + 1, len(ids)) if ids[i] > ids[j]) & 1
    return (3 - value if odd else value, tuple(sorted(ids)))


def _compiledsearch(part, start):
    """(ranks, symmetries) of `_stereosearch` over `part` (a whole connected
    part, every token an atom) from the compiled writer, or None where it
    does not take the tokens."""
    fast = _compiled()
    if fast is None or not hasattr(fast, "_stereosearch"):
        return None
    found = fast._stereosearch(part, start)
    if found is None:
        return None
    _, ranks, images = found
    ids = [id(t) for t in part]
    symmetries = [{ids[i]: ids[j] for i, j in enumerate(image) if j >= 0 and j != i} for image in images]
    for t in part:
        t.written = False  # as the search in Python leaves them
    return dict(zip(ids, ranks)), symmetries


def _numtext(value):
    try:
        if float(value) == int(value):
            return "%d" % int(value)
    except (TypeError, ValueError):
        pass
    return str(value)


# ----------------------------------------------------------------------
# invariants and sort keys

def _component(token):
    seen = {id(token): token}
    todo = [token]
    while todo:
        t = todo.pop()
        for b in t.cbonds:
            nb = b.linkedto(t)
            if id(nb) not in seen:
                seen[id(nb)] = nb
                todo.append(nb)
    return list(seen.values())


def _samecomponent(a, b):
    return any(t is b for t in _component(a))


def _localkey(t):
    z = ELEMENTS.get(t.symbol, (999, 0.0))[0]
    # the class mark last: a molecule without marks ranks as it always did,
    # and marked atoms are told apart from their unmarked mirror images
    return (z, t.symbol, 1 if t._aromatic else 0, t.charge, t.totalH, t.grade,
            _numtext(t._atomicMass) if t._atomicMass else "", _marktext(t.applidata))


def _marktext(mark):
    return _numtext(mark) if mark else ""


def _ranks(component):
    """Refined class ranks of the atoms of one connected part (by id)."""
    fast = _compiled()
    if fast is None:
        return _ranks_python(component)
    index = {id(t): i for i, t in enumerate(component)}
    start, nbr, bond = _rows(component, index)
    ranks = fast._refineranks(start, nbr, bond, _denseranks([_localkey(t) for t in component]))
    return {id(t): r for t, r in zip(component, ranks)}


def _rows(tokens, index):
    """Bonds of `tokens` among the atoms of `index` as compressed rows."""
    start, nbr, bond = [0], [], []
    for t in tokens:
        for b in t.cbonds:
            a, c = b.atoms()
            k = index.get(id(c if a is t else a))
            if k is not None:
                nbr.append(k)
                bond.append(b.bondType)
        start.append(len(nbr))
    return start, nbr, bond


def _denseranks(labels):
    index = {lab: i for i, lab in enumerate(sorted(set(labels)))}
    return [index[lab] for lab in labels]


_COMPILED = []


def _compiled():
    """The compiled ranking, or None where it is not built."""
    if not _COMPILED:
        try:
            from korvel.core import kestrane
            _COMPILED.append(kestrane if hasattr(kestrane, "_refineranks") else None)
        except ImportError:
            _COMPILED.append(None)
    return _COMPILED[0]


class _NoDeferred(object):
    """Stands for the deferred rank cache where the compiled module, which
    alone makes it, is not built."""


_DEFERRED = []


def _deferredtype():
    """The type of the rank cache the direct reading leaves to be made when
    first read."""
    if not _DEFERRED:
        fast = _compiled()
        _DEFERRED.append(getattr(fast, "_DeferredRankCache", _NoDeferred))
    return _DEFERRED[0]


def _ranks_python(component):
    """Refined class ranks of the atoms of one connected part.

    Starts from the local invariants and refines by the sorted ranks of the
    neighbours (with bond types) until the classes stop splitting.  The
    ranks follow from the structure alone, never from the token order.
    """
    labels = {id(t): _localkey(t) for t in component}
    ranks = _compress(labels)
    nclass = len(set(ranks.values()))
    for _ in range(len(component)):
        newlabels = {}
        for t in component:
            around = sorted((b.bondType, ranks[id(b.linkedto(t))]) for b in t.cbonds)
            newlabels[id(t)] = (ranks[id(t)], tuple(around))
        newranks = _compress(newlabels)
        n = len(set(newranks.values()))
        ranks = newranks
        if n == nclass:
            break
        nclass = n
    return ranks


def _compress(labels):
    distinct = sorted(set(labels.values()))
    index = {lab: i for i, lab in enumerate(distinct)}
    return {k: index[v] for k, v in labels.items()}


def _signature(component):
    return tuple(sorted((id(t), t._hcount, t.charge, t._aromatic, t.symbol,
                         tuple(sorted((id(b), b.bondType) for b in t.cbonds)))
                        for t in component))


def atomInvariant(token):
    """Order-free key of an atom: its own invariants, then its refined rank.

    Equal keys within one connected part mean atoms that hold the same place
    in the graph.  The rank is kept on the tokens of the part and recomputed
    when the part changes.
    """
    frozen = _FROZEN.keys
    if frozen:
        key = frozen[-1][0].get(id(token))
        if key is not None:
            return key
    fast = _fastinvariants()
    if fast is not None:
        key = fast[1](token, fast[2], SmiToken, SmiBond, ELEMENTS, _numtext)
        if key is not None:
            return key
    cache = getattr(token, "_rankcache", None)
    comp = _component(token)
    sig = _signature(comp)
    if cache is not None and cache[0] == sig:
        return cache[1]
    ranks = _ranks(comp)
    for t in comp:
        t._rankcache = (sig, (_localkey(t), ranks[id(t)]))
    return token._rankcache[1]


_DIRECTION = _operator.attrgetter("direction")


def _markplaces(tokens, held=False):
    """Places of the cis/trans-marked atoms of `tokens` (those on a marked
    bond, or with a raw mark) in a walk along their chains: from the end of
    each chain that ranks first by atom invariants, neighbours by atom
    invariants.  {id(token): place}; a text written along the chains puts
    the marked atoms in this order, whatever the text that was read.

    Along a ring of 8 atoms or more, where no chain end may start the walk
    and alike atoms leave the start or the way on open, each start and way
    is followed and the one whose atoms and bonds come in the smallest
    order is kept (`_markwalk`), so that the walk follows the molecule, not
    the text.  Elsewhere alike ends and branches are taken in the order of
    the part's canonical text (`_chainorder`)."""
    marked = {}
    for t in tokens:
        if t._rawiso or any(map(_DIRECTION, t.cbonds)):
            marked[id(t)] = t
    if not marked:
        return {}
    # atoms alike by rank but for the configuration of their double bond
    # (a cis and a trans end of one chain) are told apart by it
    rank = _heldinvariant if held else atomInvariant
    keys = {k: (rank(t), _configurations(t)) for k, t in marked.items()}
    numero = {k: t._numero for k, t in marked.items()}
    around = {k: [(n, bt) for n, bt in ((id(b.linkedto(t)), b.bondType) for b in t.cbonds) if n in marked]
              for k, t in marked.items()}
    first = {k: (len(around[k]) != 1, keys[k]) for k in marked}
    starts = sorted(marked, key=lambda k: (first[k], numero[k]))
    # the chains (connected marked atoms), each with its atoms in the order
    # of `starts`, in the order of their best start
    chainof = {}
    chains = []
    for k in starts:
        if k in chainof:
            continue
        chainof[k] = len(chains)
        todo = [k]
        while todo:
            for n, _ in around[todo.pop()]:
                if n not in chainof:
                    chainof[n] = len(chains)
                    todo.append(n)
        chains.append([])
    for k in starts:
        chains[chainof[k]].append(k)
    place = {}
    bridges = {}
    for chain in chains:
        k = chain[0]
        part = set(chain)
        # where alike atoms leave the start or the way on open along a
        # ring of 8 atoms or more, the text would choose: each way is tried
        candidates = [m for m in chain if first[m] == first[k]]
        open_ = (len(candidates) > 1 or any(
            len({keys[n] for n, _ in around[m]}) < len(around[m]) for m in chain))
        tied = open_ and _onlargering(chain, marked, around, bridges)
        if tied and len(candidates) > 1:
            candidates = _apartstarts(candidates, marked, keys, around)
        order = numero
        if open_ and not tied:
            # alike ends and branches elsewhere are taken in the order of
            # the part's canonical text: in the order of the text read, the
            # spelling would choose which of two alike branches the walk
            # meets first, and so, across a double bond with no
            # configuration of its own (two alike branches at one end),
            # which branch the values read as on the side of the chain at
            # the other end
            order = _chainorder(chain, marked, held)
            k = min(candidates, key=order.get)
        base = len(place)
        walk = _markwalk(candidates if tied else [k], keys, order, around, len(part), marked[k], tied)
        for m, p in walk.items():
            place[m] = base + p
    return place


# Marked atom -> (its place in the order of `_chainorder`, the ids of its
# chain), as the marks were read.
_CHAINORDERS = _weakref.WeakKeyDictionary()


def _chainorder(chain, marked, held):
    """{id: place} of the atoms of `chain` (ids of marked atoms, keys of
    `marked`) in the order of their part's canonical text.

    The marks are read into raw values along the walk this order gives; the
    isomer values, once hydrogens are made atoms, are read along the walk
    again (`held`).  The part has changed by then, and its canonical text
    may name alike atoms in another way: the order taken when the marks
    were read is kept for that, while the chain is the one it was taken
    for, so that both walks take alike atoms alike."""
    members = frozenset(chain)
    if held:
        got = {}
        for m in chain:
            entry = _CHAINORDERS.get(marked[m])
            if entry is None or entry[1] != members:
                break
            got[m] = entry[0]
        else:
            return got
    ranks = _stereoranks(marked[chain[0]])
    far = len(ranks)
    order = {m: ranks.get(m, far) for m in chain}
    if not held:
        for m in chain:
            _CHAINORDERS[marked[m]] = (order[m], members)
    return order


def _apartstarts(candidates, marked, keys, around):
    """The `candidates` (ids of alike starts of one chain) less those that a
    symmetry of the molecule maps onto one that the part's canonical text
    writes before them: the walks from such a start are the images of the
    walks from that one, come in the same order of atoms and bonds, and
    lose the final choice to them (`_markwalk`).  Around a ring of n alike
    atoms one start is walked instead of n."""
    member = marked[candidates[0]]
    ranks, symmetries = _stereoview(member)
    orbits = _Orbits()
    for mapping in symmetries:
        if _keepswalk(mapping, marked, keys, around):
            # it maps the marked atoms onto one another: their orbits are
            # joined by their own images (the hydrogens' are not looked at)
            orbits.join({m: mapping[m] for m in marked if m in mapping})
    far = len(ranks)
    lowest = {}
    for c in candidates:
        o = orbits.find(c)
        r = ranks.get(c, far)
        if o not in lowest or r < lowest[o]:
            lowest[o] = r
    return [c for c in candidates if ranks.get(c, far) == lowest[orbits.find(c)]]


def _keepswalk(mapping, marked, keys, around):
    """True when `mapping` ({id: id} of the atoms it moves) maps the marked
    atoms onto marked atoms of the same keys and bonds among them."""
    for m in marked:
        image = mapping.get(m, m)
        if image not in marked or keys[image] != keys[m]:
            return False
        bonds = {(mapping.get(n, n), bt) for n, bt in around[m]}
        if len(bonds) != len(around[image]) or bonds != set(around[image]):
            return False
    return True


def _onlargering(chain, marked, around, bridges):
    """True when a bond between two atoms of `chain` (ids of marked atoms)
    lies on a ring of 8 atoms or more and on no smaller one.  `bridges`
    keeps, by atom id, the bonds on no ring of each part looked at."""
    seen = set()
    for m in chain:
        for n, _ in around[m]:
            if (n, m) in seen:
                continue
            seen.add((m, n))
            start, goal = marked[m], marked[n]
            bond = next(b for b in start.cbonds if b.linkedto(start) is goal)
            cut = _bridgesof(start, bridges)
            if id(bond) in cut:
                continue  # on no ring (one walk of the part tells every bond)
            # another way of 6 bonds or fewer closes a ring of 7 atoms or fewer
            if not _reaches(start, goal, (), skip=bond, within=6, cut=cut):
                return True
    return False


def _bridgesof(atom, bridges):
    """The ids of the bonds of `atom`'s part that lie on no ring, kept in
    `bridges` (a dict) by the id of every atom of the part."""
    found = bridges.get(id(atom))
    if found is None:
        found, index = _bridges(atom)
        for k in index:
            bridges[k] = found
    return found


def _reaches(start, target, barred, skip=None, within=None, cut=()):
    """True when `target` is reached from `start` along bonds other than
    `skip`, through no atom of `barred` (ids), in at most `within` bonds
    (without bound when None).  Bonds of `cut` (ids: bonds on no ring, when
    the way sought closes one) are not followed."""
    seen = set(barred)
    seen.add(id(start))
    layer = [start]
    steps = 0
    while layer and (within is None or steps < within):
        steps += 1
        following = []
        for atom in layer:
            for b in atom.cbonds:
                if b is skip or id(b) in cut:
                    continue
                other = b.linkedto(atom)
                if other is target:
                    return True
                if id(other) not in seen:
                    seen.add(id(other))
                    if len(other.cbonds) > 1:  # (an atom of one bond leads nowhere)
                        following.append(other)
        layer = following
    return False


def _bridges(atom):
    """(ids of the bonds of `atom`'s part that lie on no ring, ids of the
    part's atoms): one depth-first walk, the lowest place each subtree
    reaches back to."""
    index = {id(atom): 0}
    low = {id(atom): 0}
    out = set()
    stack = [(atom, None, iter(atom.cbonds))]
    while stack:
        t, inbond, bonds = stack[-1]
        for b in bonds:
            if b is inbond:
                continue
            nb = b.linkedto(t)
            k = id(nb)
            if k in index:
                if index[k] < low[id(t)]:
                    low[id(t)] = index[k]
                continue
            index[k] = low[k] = len(index)
            if len(nb.cbonds) == 1:
                out.add(id(b))  # an atom on one bond (a hydrogen): no way on
                continue
            stack.append((nb, b, iter(nb.cbonds)))
            break
        else:
            stack.pop()
            if stack:
                parent = stack[-1][0]
                if low[id(t)] < low[id(parent)]:
                    low[id(parent)] = low[id(t)]
                if low[id(t)] > index[id(parent)]:
                    out.add(id(inbond))
    return out, index


# Walks followed at most at once while alike atoms leave the way open (past
# it, the first ones, by the order of the text, are kept).
_MARK_WALKS = 256


def _markwalk(candidates, keys, numero, around, size, member, tied=True):
    """{id: place} of one chain of marked atoms: a walk from one of the
    `candidates` (ids, in text order), depth first, neighbours by `keys`.
    Neighbours alike by key, and the candidates, are each tried; at every
    step only the walks whose new atom (its key, and the places of the
    atoms placed before it that it is bonded to, a double bond before a
    single one) comes first go on.  Around a ring of conjugated double
    bonds the walk thus crosses a double bond first and reads the ring as
    an open chain reads: an all-cis ring gets the values of cis bonds
    throughout.  Walks alike to the end place alike atoms: the one that
    takes them in the order of the canonical text of the part of `member`
    (a token of the chain) is kept, as the central atom and the ring cuts
    are chosen among alike atoms.  Without `tied`, alike neighbours are
    taken in the order `numero` gives (the text's, or the canonical text's
    where the chain holds alike atoms): one walk."""
    frontier = [({}, [(c,)]) for c in candidates]
    for _ in range(size):
        kept = []
        best = None
        for place, stack in frontier:
            for child in _markstep(place, stack):
                place2, _, atom = child
                entry = (keys[atom], tuple(sorted((place2[n], -bt) for n, bt in around[atom] if n in place2)))
                if best is None or entry < best:
                    best, kept = entry, [child]
                elif entry == best and len(kept) < _MARK_WALKS:
                    kept.append(child)
        frontier = []
        for place, stack, atom in kept:
            place[atom] = len(place)
            nexts = sorted((n for n, _ in around[atom] if n not in place), key=lambda n: (keys[n], numero[n]))
            groups = []
            for n in nexts:
                if tied and groups and keys[groups[-1][0]] == keys[n]:
                    groups[-1].append(n)
                else:
                    groups.append([n])
            stack.extend(tuple(g) for g in reversed(groups))
            frontier.append((place, stack))
    if len(frontier) == 1:
        return frontier[0][0]
    ranks = _stereoranks(member)
    far = len(ranks)
    return min((place for place, _ in frontier),
               key=lambda place: [ranks.get(n, far) for n in sorted(place, key=place.get)])


def _markstep(place, stack):
    """The ways on of one walk: (place, stack, next atom) for each atom the
    top of its stack may take next (several where alike neighbours wait
    there), the walk's own place and stack going to the last."""
    while stack:
        entry = stack.pop()
        alive = [n for n in entry if n not in place]
        if not alive:
            continue
        if len(alive) == 1:
            return [(place, stack, alive[0])]
        out = []
        for i, n in enumerate(alive):
            rest = tuple(alive[:i] + alive[i + 1:])
            p, s = (place, stack) if i == len(alive) - 1 else (dict(place), list(stack))
            s.append(rest)
            out.append((p, s, n))
        return out
    return []


def _configurations(atom):
    """Cis (True) or trans (False) of each double bond that `atom` is a
    marked substituent of, sorted."""
    out = []
    for b in atom.cbonds:
        if not b.direction:
            continue
        end = b.linkedto(atom)
        for dbl in end.cbonds:
            if dbl.bondType != DOUBLE_BOND:
                continue
            far = dbl.linkedto(end)
            for c in far.cbonds:
                if c is not dbl and c.direction:
                    up = b.direction if b.atoms()[0] is end else -b.direction
                    other = c.direction if c.atoms()[0] is far else -c.direction
                    out.append(up == other)
    return tuple(sorted(out))


def _heldinvariant(token):
    """`atomInvariant` as the token's rank cache holds it: the key of the
    molecule as it was read (the places then follow the walk made when the
    marks were read, with no new ranking)."""
    try:
        cache = token._rankcache
    except AttributeError:
        cache = None
    if type(cache) is tuple and len(cache) == 2:
        return cache[1]
    return atomInvariant(token)


def markOrder(tokens, molecule):
    """`tokens` (the marked atoms of `molecule`) in the order of their
    places in the walk of `_markplaces` (ranked as the molecule was read)."""
    tokens = list(tokens)
    if not all(isinstance(t, SmiToken) for t in molecule):
        return tokens  # atoms known only by what the group rule reads
    # the marked atoms are those of the marked bonds: the walk needs no
    # other token of the molecule
    place = _markplaces(tokens, held=True)
    far = len(place)
    return sorted(tokens, key=lambda t: place.get(id(t), far))


def atomInvariants(tokens):
    """`atomInvariant` of every token of a list, each part ranked once."""
    frozen = _FROZEN.keys
    if frozen:
        held = frozen[-1][0]
        if all(map(held.__contains__, map(id, tokens))):
            return {id(t): held[id(t)] for t in tokens}
    fast = _fastinvariants()
    if fast is not None:
        keys = fast[0](tokens, fast[2], SmiToken, SmiBond, ELEMENTS, _numtext)
        if keys is not None:
            return keys
    keys = {}
    for t in tokens:
        if id(t) in keys:
            continue
        comp = _component(t)
        sig = _signature(comp)
        ranks = _ranks(comp)
        for u in comp:
            u._rankcache = (sig, (_localkey(u), ranks[id(u)]))
            keys[id(u)] = u._rankcache[1]
    return keys


_FAST = []


def _fastinvariants():
    """The compiled invariants with what they check on every call (that the
    helpers above and the token and bond classes are the ones loaded here),
    or None where they are not built."""
    if not _FAST:
        fast = _compiled()
        if fast is None or not hasattr(fast, "_atominvariants"):
            _FAST.append(None)
        else:
            own = globals()
            checks = [(own, n, own[n]) for n in (
                "_localkey", "_numtext", "_marktext", "_signature", "_component", "_ranks",
                "_rows", "_denseranks", "_compiled", "_ranks_python", "_compress", "ELEMENTS",
                "SmiToken", "SmiBond")]
            for cls, members in ((SmiToken, ("totalH", "grade", "hydrogenNeighbours", "_rankcache",
                                             "_rankheld")),
                                 (SmiBond, ("linkedto", "atoms"))):
                checks += [(cls, n, cls.__dict__[n]) for n in members]
                checks += [(cls, "__getattribute__"), (cls, "__getattr__")]
            _FAST.append((fast._atominvariants, fast._atominvariant, checks))
    return _FAST[0]


# Keys taken once for a whole molecule while nothing they read can change
# (the completion re-expresses chirality marks only): checking each atom's
# rank cache against its whole part, once per neighbour of every stereo
# centre, made a molecule of many centres quadratic.  Each entry: (keys by
# id, stereo marks of each part by id, the tokens, kept alive meanwhile),
# one stack per thread.
class _Frozen(_threading.local):
    def __init__(self):
        self.keys = []


_FROZEN = _Frozen()


def _freezeinvariants(tokens):
    """Take the invariant keys of `tokens` (a list) once for the calls that
    follow, until `_thawinvariants()`.  Only for this module's own tokens;
    returns whether the keys were taken."""
    if type(tokens) is not list or any(type(t) is not SmiToken for t in tokens):
        return False
    frozen = _FROZEN.keys
    if frozen and all(map(frozen[-1][0].__contains__, map(id, tokens))):
        # within keys taken already (a part of the molecule read): nothing
        # has changed since, and they serve as they are
        frozen.append((frozen[-1][0], {}, frozen[-1][2]))
        return True
    frozen.append((atomInvariants(tokens), {}, list(tokens)))
    return True


def _thawinvariants():
    if _FROZEN.keys:
        _FROZEN.keys.pop()


def _haschirality(token):
    """`bool(token.chiral)`, without ranking the molecule where the mark
    alone tells: a mark "@" or "@@" re-expressed for any neighbour order is
    still one of them.  The completion asks it of every atom that gains or
    loses a hydrogen."""
    if type(token) is SmiToken and SmiToken.__dict__.get("chiral") is _CHIRAL:
        mark = token._chiralclass
        if mark is None:
            return False
        absolute = token._absolutechiral
        if mark != "TH" or absolute is None:
            if type(token._chiralnumber) is int:
                return True
        elif (type(absolute) is tuple and len(absolute) == 2 and type(absolute[1]) is tuple
              and type(absolute[0]) is int and absolute[0] in (1, 2)
              and type(token._hcount) is int):
            return True
    return bool(token.chiral)


def _writablemark(atom):
    """True when the chirality mark of `atom` can be written: a tetrahedral
    mark whose neighbour order fits the atom's neighbours (not a mark of
    another class, nor one on an atom with more hydrogens or neighbours
    than the mark names)."""
    if atom._chiralclass != "TH":
        return False
    return bool(atom._chiralityFor(["H"] * atom._freeslots() + atom.neighbours()))


def _partmarks(atom):
    """Stereo marks of the connected part of `atom` that a text carries (a
    cis/trans mark counts two), as `_meaninglessmark` weighs them."""
    frozen = _FROZEN.keys
    memo = frozen[-1][1] if frozen and id(atom) in frozen[-1][0] else None
    return _countmarks(atom, _writablemark, memo)


def _countmarks(atom, writes, memo=None, part=None):
    """Stereo marks of the connected part of `atom` (`part`, when the caller
    has it): one for each atom whose chirality mark `writes(atom)` says is
    written, two when a bond carries a cis/trans mark.  With a `memo`, the
    count is kept there by id for every atom of the part."""
    if memo is not None and id(atom) in memo:
        return memo[id(atom)]
    if part is None:
        part = _component(atom)
    marks = sum(1 for t in part if writes(t))
    if any(b.direction for t in part for b in t.cbonds):
        marks += 2
    if memo is not None:
        for t in part:
            memo[id(t)] = marks
    return marks


def sortBonds(tokens):
    """Put every token's `cbonds` in an order free of the input order.

    Bonds by type (single first), then by the invariant key of the atom at
    the other end; bonds alike in both lead to atoms that hold the same
    place in the molecule, so their mutual order makes no difference.
    """
    keys = atomInvariants(tokens)
    for t in tokens:
        if len(t.cbonds) > 1:  # (a hydrogen's one bond is in order)
            t.cbonds.sort(key=lambda b: (b.bondType, keys[id(b.linkedto(t))]))


class _StereoTie(object):
    """Last item of a central-atom key: atoms alike in the graph but told
    apart by stereo marks (the two CH of a meso ring, one @ and one @@) are
    taken in the order of the part's canonical text, not of the input;
    without stereo marks alike atoms are symmetric and stay equal.  Ranked
    only when the items before it tie."""

    __slots__ = ("token", "memo")

    def __init__(self, token, memo=None):
        self.token = token
        self.memo = memo  # a `_TieMemo` shared by the keys of one sort

    def _apart(self, other):
        a, b = self.token, other.token
        if a is b:
            return False
        memo = self.memo
        if memo is None or memo is not other.memo:
            return _partmarks(a) > 0 and _samecomponent(a, b)
        return memo.marks(a) > 0 and memo.part(a) == memo.part(b)

    def _rank(self):
        memo = self.memo
        ranks = _stereoranks(self.token) if memo is None else memo.ranks(self.token)
        return ranks.get(id(self.token), len(ranks))

    def __eq__(self, other):
        if not isinstance(other, _StereoTie):
            return NotImplemented
        return not self._apart(other)

    def __ne__(self, other):
        if not isinstance(other, _StereoTie):
            return NotImplemented
        return self._apart(other)

    def __lt__(self, other):
        if not isinstance(other, _StereoTie):
            return NotImplemented
        return self._apart(other) and self._rank() < other._rank()

    def __gt__(self, other):
        if not isinstance(other, _StereoTie):
            return NotImplemented
        return other.__lt__(self)

    def __le__(self, other):
        if not isinstance(other, _StereoTie):
            return NotImplemented
        return not other.__lt__(self)

    def __ge__(self, other):
        if not isinstance(other, _StereoTie):
            return NotImplemented
        return not self.__lt__(other)

    def __hash__(self):
        return 0  # equal keys must hash alike; ties are rare

    def __repr__(self):
        return "_StereoTie(%r)" % (self.token,)


def tokenKeyValue(token):
    """Sort key of the central-atom choice (ascending): carbon before other
    elements, then more connected atoms first, then the invariant key, then
    (between atoms alike but for stereo marks) the canonical order."""
    inv = atomInvariant(token)
    return (0 if token.symbol == "C" else 1, -token.grade, inv, _StereoTie(token))


def keyForChiral(token):
    """Sort key of the canonical start atom among tied candidates."""
    return atomInvariant(token)


# The keys of many tokens at once, each part ranked once: what a sort by one
# of these keys over a list of tokens gives, without checking every token's
# cached rank against its whole part.
def _tokenkeys(tokens):
    keys = atomInvariants(tokens)
    memo = _TieMemo()
    return [(0 if t.symbol == "C" else 1, -t.grade, keys[id(t)], _StereoTie(t, memo)) for t in tokens]


class _TieMemo(object):
    """What the stereo ties of one sort read, taken once per connected part
    (nothing changes while the keys are compared): around a ring of n alike
    atoms, the part and its stereo ranks were otherwise gone over again at
    every comparison."""

    def __init__(self):
        self._part = {}    # id(atom) -> its part's number
        self._marks = []   # per part: its stereo marks
        self._ranks = []   # per part: its stereo ranks, None until asked

    def part(self, atom):
        label = self._part.get(id(atom))
        if label is None:
            label = len(self._marks)
            for t in _component(atom):
                self._part[id(t)] = label
            self._marks.append(_partmarks(atom))
            self._ranks.append(None)
        return label

    def marks(self, atom):
        return self._marks[self.part(atom)]

    def ranks(self, atom):
        label = self.part(atom)
        if self._ranks[label] is None:
            self._ranks[label] = _stereoranks(atom)
        return self._ranks[label]


def _chiralkeys(tokens):
    keys = atomInvariants(tokens)
    return [keys[id(t)] for t in tokens]


tokenKeyValue._keys = _tokenkeys
keyForChiral._keys = _chiralkeys


# ----------------------------------------------------------------------
# the writer

# what the writer's stack holds
_ATOM, _BOND, _TEXT = "atom", "bond", "text"


class _TooManyRings(ValueError):
    pass


class _WritePlan(object):
    """Depth-first plan of a SMILES text over a token list."""

    def __init__(self, tokens, isomeric=False, fullH=False):
        self.tokens = tokens
        self.isomeric = isomeric
        self.fullH = fullH
        self.folded = {}       # id(hydrogen token) -> holder
        self.extraH = {}       # id(holder) -> folded hydrogens
        if not fullH:
            for t in tokens:
                if self._foldable(t):
                    holder = t.cbonds[0].linkedto(t)
                    self.folded[id(t)] = holder
                    self.extraH[id(holder)] = self.extraH.get(id(holder), 0) + 1
        self.members = [t for t in tokens if id(t) not in self.folded]
        self.heavy = False
        self._memberids = set(id(t) for t in self.members)
        self.closures = []
        self._marks = {}       # id(atom) -> stereo marks written in its part

    def _foldable(self, t):
        # the compiled writer's `Plan::foldable` decides alike
        # (tests/test_shared_contracts.py holds the two to the same answers)
        if t.symbol != "H" or len(t.cbonds) != 1 or t.charge or t._atomicMass:
            return False
        if t.applidata or t._chiralclass is not None:
            return False
        b = t.cbonds[0]
        holder = b.linkedto(t)
        if holder.symbol == "H" or b.bondType != SINGLE_BOND:
            return False
        if self.isomeric and b.direction:
            return False
        return True

    def _writesmark(self, atom):
        """True when the text writes the chirality mark of `atom`."""
        if atom._chiralclass != "TH" or id(atom) not in self._memberids:
            return False
        around = [b.linkedto(atom) for b in atom.cbonds if id(b.linkedto(atom)) in self._memberids]
        hcount = atom._hcount + self.extraH.get(id(atom), 0)
        written = ["H"] * (hcount if hcount else (1 if len(around) == 3 else 0)) + around
        return bool(atom._chiralityFor(written))

    def _stereomarks(self, atom):
        """Stereo marks of the part of `atom` that the isomeric text writes
        (a cis/trans mark counts two): a part without any is written in
        the order seen from its start, and a mark that the text drops
        cannot tell alike atoms apart."""
        return _countmarks(atom, self._writesmark, self._marks)

    def _sortedbonds(self, atom):
        keyed = []
        for b in atom.cbonds:
            nb = b.linkedto(atom)
            if id(nb) not in self._memberids:
                continue
            keyed.append(((self.rank[id(nb)], b.bondType), b))
        keyed.sort(key=lambda kb: kb[0])
        return [b for _, b in keyed]

    def walk(self, start=None, marked=(), firstranks=None):
        """Plan the walk: tree children, ring bonds and part starts.

        `firstranks` orders the start atom's part in place of the order seen
        from the start atom (`_orderfrom`)."""
        self.children = {}
        self.ringbonds = {}
        self.parentbond = {}
        self.visitorder = []
        self.starts = []
        self.rank = {}
        marked = set(id(b) for b in marked)
        visited = set()
        used = set()
        closures = []
        remaining = list(self.members)
        partorder = None
        first = True
        while True:
            if first and start is not None:
                root = start
            else:
                if partorder is None:
                    # the parts keep their order as others are written
                    partorder = self._partorder([t for t in remaining if id(t) not in visited])
                root = None
                while partorder:
                    part = partorder.pop()
                    if id(part[0]) not in visited:
                        root = min(part, key=lambda t: (t.grade, atomInvariant(t)))
                        break
                if root is None:
                    break
            if firstranks is not None and root is start and first:
                self.rank.update(firstranks)
            elif not first and self.isomeric and self._stereomarks(root):
                # every part with stereo marks, as the first one: the order
                # that writes the smallest text, whichever alike atom it
                # starts from
                root, ranks = _stereoorder(self, root)
                self.rank.update(ranks)
            else:
                self.rank.update(_orderfrom(root, self._memberids))
            first = False
            self.starts.append(root)
            visited.add(id(root))
            self.visitorder.append(root)
            self.parentbond[id(root)] = None
            stack = [(root, iter(self._sortedbonds(root)))]
            while stack:
                atom, it = stack[-1]
                advanced = False
                for b in it:
                    if id(b) in used:
                        continue
                    nb = b.linkedto(atom)
                    used.add(id(b))
                    if id(nb) in visited or id(b) in marked:
                        if id(nb) not in visited:
                            # a marked closure towards an atom still to come:
                            # it opens here and closes there
                            self.ringbonds.setdefault(id(atom), []).append(b)
                            self.ringbonds.setdefault(id(nb), []).append(b)
                            closures.append(b)
                            continue
                        self.ringbonds.setdefault(id(nb), []).append(b)
                        self.ringbonds.setdefault(id(atom), []).append(b)
                        closures.append(b)
                        continue
                    visited.add(id(nb))
                    self.visitorder.append(nb)
                    self.parentbond[id(nb)] = b
                    self.children.setdefault(id(atom), []).append((b, nb))
                    stack.append((nb, iter(self._sortedbonds(nb))))
                    advanced = True
                    break
                if not advanced:
                    stack.pop()
        self.closures = closures
        return closures

    def _partorder(self, left):
        """The parts of `left`, the one to write first at the end."""
        pool = set(id(t) for t in left)
        keys = atomInvariants(left)
        parts = []
        for seed in left:
            if id(seed) not in pool:
                continue
            part = _component_within(seed, self._memberids)
            for t in part:
                pool.discard(id(t))
            parts.append((-len(part), sorted(keys[id(t)] for t in part), part))
        parts.sort(key=lambda p: (p[0], p[1]))
        return [p[2] for p in reversed(parts)]

    def _partstart(self, left):
        # the other parts: the biggest first (then by their smallest atom
        # key), each from its least connected atom
        pool = set(id(t) for t in left)
        parts = []
        while pool:
            seed = next(t for t in left if id(t) in pool)
            part = _component_within(seed, self._memberids)
            for t in part:
                pool.discard(id(t))
            keys = sorted(atomInvariant(t) for t in part)
            parts.append((-len(part), keys, part))
        parts.sort(key=lambda p: (p[0], p[1]))
        part = parts[0][2]
        return min(part, key=lambda t: (t.grade, atomInvariant(t)))

    def emit(self):
        """Write the text of the planned walk; returns (text, atom order)."""
        position = {id(t): i for i, t in enumerate(self.visitorder)}
        self.position = position
        self.digits = {}       # id(bond) -> digit text
        self.freedigits = []
        self.nextdigit = 1
        self.stereoflip = {}
        self._stereosystems()
        out = []
        order = []
        # parts in the order: start part, then the others by size and key
        for k, root in enumerate(self.starts):
            if k:
                out.append(".")
            self._emitfrom(root, None, out, order)
        return "".join(out), order

    def _emitfrom(self, atom, inbond, out, order):
        # a walk with its own stack: branches may nest as deep as the
        # molecule is long.  Bond symbols are taken when written, since the
        # first cis/trans mark written fixes the direction of its system.
        todo = [(_ATOM, atom, inbond)]
        while todo:
            kind, a, b = todo.pop()
            if kind is _TEXT:
                out.append(a)
                continue
            if kind is _BOND:
                out.append(self._bondsymbol(a, b))
                continue
            atom, inbond = a, b
            order.append(atom.numero)
            atom.written = True
            kids = self.children.get(id(atom), [])
            ringlist = self._ringorder(atom)
            out.append(self._atomtext(atom, inbond, ringlist, kids))
            for rb, partner, opening in ringlist:
                if opening:
                    digit = self._takedigit()
                    self.digits[id(rb)] = digit
                    out.append(self._bondsymbol(rb, atom) + digit)
                else:
                    digit = self.digits.pop(id(rb))
                    self.freedigits.append(digit)
                    out.append(digit)
            if not kids:
                continue
            b, kid = kids[-1]
            todo.append((_ATOM, kid, b))
            todo.append((_BOND, b, atom))
            for b, kid in reversed(kids[:-1]):
                todo.append((_TEXT, ")", None))
                todo.append((_ATOM, kid, b))
                todo.append((_BOND, b, atom))
                todo.append((_TEXT, "(", None))

    def heavylast(self):
        """Write the biggest branch of every atom last, as the main chain.

        Used when the planned order would keep more ring closures open at
        once than ring numbers exist (long chains of rings each written
        inside the branch of the one before): the closures of each ring are
        then written before the walk moves on, and their numbers are reused.
        """
        size = {}
        for atom in reversed(self.visitorder):
            size[id(atom)] = 1 + sum(size[id(kid)] for _, kid in self.children.get(id(atom), []))
        for kids in self.children.values():
            kids.sort(key=lambda bk: size[id(bk[1])])
        visit = []
        for root in self.starts:
            stack = [root]
            while stack:
                atom = stack.pop()
                visit.append(atom)
                stack.extend(kid for _, kid in reversed(self.children.get(id(atom), [])))
        self.visitorder = visit
        self.heavy = True

    def _ringorder(self, atom):
        """Ring bonds of an atom as written: closings first, then openings."""
        closing, opening = [], []
        me = self.position[id(atom)]
        for b in self.ringbonds.get(id(atom), []):
            partner = b.linkedto(atom)
            if self.position[id(partner)] < me:
                closing.append((b, partner, False))
            else:
                opening.append((b, partner, True))
        closing.sort(key=lambda x: int(self.digits[id(x[0])].lstrip("%")))
        return closing + opening

    def _takedigit(self):
        if self.freedigits:
            self.freedigits.sort(key=lambda d: int(d.lstrip("%")))
            return self.freedigits.pop(0)
        n = self.nextdigit
        self.nextdigit += 1
        if n >= 10 and not self.heavy:
            # two-digit numbers: long chains of rings written inside each
            # other's branches, which the other order writes with reused ones
            raise _TooManyRings("ring closures open at once: %d" % n)
        if n < 10:
            return "%d" % n
        if n < 100:
            return "%%%d" % n
        raise _TooManyRings("more than 99 ring closures open at once")

    def _bondsymbol(self, bond, fromatom):
        sym = bond.symbolFrom(fromatom, self.isomeric)
        if sym in ("/", "\\"):
            system = self.systemof.get(id(bond))
            if system is not None:
                flip = self.stereoflip.get(system)
                if flip is None:
                    # the first cis/trans mark of a system is always "/"
                    flip = 1 if sym == "/" else -1
                    self.stereoflip[system] = flip
                if flip < 0:
                    sym = "\\" if sym == "/" else "/"
        return sym

    def _stereosystems(self):
        """Group the marked single bonds that refer to the same double bonds."""
        self.systemof = {}
        if not self.isomeric:
            return
        directional = []
        for t in self.members:
            for b in t.cbonds:
                if b.direction and b.bondType in (SINGLE_BOND, AROMATIC_BOND) and id(b) not in self.systemof:
                    self.systemof[id(b)] = None
                    directional.append(b)
        parent = {id(b): id(b) for b in directional}

        def find(x):
            while parent[x] != x:
                parent[x] = parent[parent[x]]
                x = parent[x]
            return x

        for b in directional:
            for atom in b.atoms():
                for d in atom.cbonds:
                    # only a double bond marked at both ends ties the marks
                    # around it (as the compiled writer does)
                    if d.bondType != DOUBLE_BOND or not all(
                            any(id(c) in parent for c in end.cbonds) for end in d.atoms()):
                        continue
                    for end in d.atoms():
                        for c in end.cbonds:
                            if id(c) in parent:
                                ra, rb = find(id(b)), find(id(c))
                                if ra != rb:
                                    parent[ra] = rb
        for b in directional:
            self.systemof[id(b)] = find(id(b))

    def _atomtext(self, atom, inbond, ringlist, kids):
        hcount = atom._hcount + self.extraH.get(id(atom), 0)
        chirality = ""
        if self.isomeric and atom._chiralclass is not None:
            written = []
            if inbond is not None:
                written.append(inbond.linkedto(atom))
            around = len(ringlist) + len(kids) + (inbond is not None)
            written.extend(["H"] * hcount)
            written.extend(partner for _, partner, _ in ringlist)
            written.extend(child for _, child in kids)
            if not hcount and around == 3:
                # the lone pair of a centre with three neighbours stands
                # where a hydrogen would, as the reader takes it
                written.insert(1 if inbond is not None else 0, "H")
            # neighbours left out of the text (folded hydrogens) stand as "H"
            value = atom._chiralityFor(written) if atom._chiralclass == "TH" else 0
            if value and _meaninglessmark(atom, written, self._stereomarks(atom)):
                # two neighbours alike and no other stereo mark that could
                # tell them apart: both marks name the same molecule, so
                # one fixed mark keeps the text independent of the input
                value = 1
            if value:
                chirality = "@" if value == 1 else "@@"
        if self._organic(atom, hcount, chirality):
            return atom.richsymbol
        return atom.atomtext(hcount=hcount, chirality=chirality)

    def _organic(self, atom, hcount, chirality):
        if chirality or atom.charge or atom._atomicMass or atom.applidata:
            return False
        if atom._aromatic:
            if atom.symbol not in AROMATIC_ORGANIC:
                return False
        elif atom.symbol not in ORGANIC_SUBSET:
            return False
        used = 0
        for b in atom.cbonds:
            if id(b.linkedto(atom)) in self._memberids:
                used += b.valenceUse
        return organicImplicitH(atom.symbol, atom._aromatic, used) == hcount


def _refine(part, labels, allowed):
    """Refine class labels by the neighbours' classes until they stop splitting."""
    ranks = _compress(labels)
    nclass = len(set(ranks.values()))
    for _ in range(len(part)):
        new = {}
        for t in part:
            around = sorted((b.bondType, ranks[id(b.linkedto(t))]) for b in t.cbonds
                            if id(b.linkedto(t)) in allowed)
            new[id(t)] = (ranks[id(t)], tuple(around))
        ranks = _compress(new)
        n = len(set(ranks.values()))
        if n == nclass:
            break
        nclass = n
    return ranks


def _orderfrom(root, allowed, keys=None):
    """A total order of the atoms of `root`'s part, seen from `root` (by id).
    The atoms start from their local keys, or from `keys` (by id) when given."""
    fast = _compiled()
    if fast is None:
        return _orderfrom_python(root, allowed, keys)
    part = _component_within(root, allowed)
    index = {id(t): i for i, t in enumerate(part)}
    start, nbr, bond = _rows(part, index)
    first = [_localkey(t) for t in part] if keys is None else [keys[id(t)] for t in part]
    ranks = fast._orderranks(start, nbr, bond, _denseranks(first), index[id(root)])
    return {id(t): r for t, r in zip(part, ranks)}


def _orderfrom_python(root, allowed, keys=None):
    """A total order of the atoms of `root`'s part, seen from `root`.

    The start atom is set apart and the classes refined; atoms still tied
    are then set apart one at a time (the lowest tied class first).  Ties
    that remain at that point are symmetries of the part seen from the start,
    so whichever atom is set apart, the text comes out the same.
    """
    part = _component_within(root, allowed)
    labels = {id(t): (0 if t is root else 1, _localkey(t) if keys is None else keys[id(t)])
              for t in part}
    ranks = _refine(part, labels, allowed)
    while True:
        classes = {}
        for t in part:
            classes.setdefault(ranks[id(t)], []).append(t)
        tied = [r for r, members in classes.items() if len(members) > 1]
        if not tied:
            return ranks
        lowest = min(tied)
        chosen = classes[lowest][0]
        labels = {id(t): (ranks[id(t)], 0 if t is chosen else 1) for t in part}
        ranks = _refine(part, labels, allowed)


def _ringcutorder(central):
    """What decides which bond of a ring end the layered skeleton cuts, for
    the atoms of `central`'s part: (keys, ranks), their invariant keys and,
    when atoms alike to the central atom exist, their ranks seen from it (by
    id; None otherwise).

    Of two atoms, the one of smaller key is preferred, as `bestof` has it.
    Between atoms alike in the graph, `bestof` follows the part's canonical
    text, which no spelling changes; that holds the cuts to the molecule as
    long as the central atom stands alone.  Where it is one of several atoms
    alike (biphenylene, triphenylene), the spelling picks which of them, and
    the cuts must follow that atom: the ranks are then the order of the part
    seen from the central atom (atoms alike in the graph told apart by their
    isomer and chirality values too), ties broken one atom at a time, the
    lower rank preferred."""
    part = _component(central)
    invariants = atomInvariants(part)
    shared = {}
    for key in invariants.values():
        shared[key] = key in shared
    if not shared[invariants[id(central)]]:
        return invariants, None
    # an atom alone with its key ranks by the key alone: the costly
    # chirality value is read only where it can tell alike atoms apart
    keys = {}
    for t in part:
        key = invariants[id(t)]
        keys[id(t)] = (key, t.iso, t.chiral) if shared[key] else (key, 0, 0)
    return invariants, _orderfrom(central, keys, keys)


def _component_within(token, allowed):
    seen = {id(token): token}
    todo = [token]
    while todo:
        t = todo.pop()
        for b in t.cbonds:
            nb = b.linkedto(t)
            if id(nb) in allowed and id(nb) not in seen:
                seen[id(nb)] = nb
                todo.append(nb)
    return list(seen.values())
