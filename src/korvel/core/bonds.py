"""Bonds between the atom tokens of a parsed molecule.

A bond is one object shared by its two atoms (it stands in the `cbonds` list
of both) and is compared by identity.  Its order follows its type, so that
rewriting `bondType` (kekulisation, aromatisation) keeps the two coherent.

A bond holds the atoms of a molecule by weak references: the atoms own
their bonds, and a bond refers back without a reference cycle.  What keeps
such an atom is its kin list (the token slot `_kin`), one list shared by the atoms
of a molecule that holds every atom ever bonded in it, so that an atom
taken out of the token list lives on as long as the molecule's atoms do, as
when its bonds held it.  A free-standing token (`_mol` None, or a class
without the slot) is held as such.  A bond kept after its molecule is gone
has no atoms left (`ReferenceError`).
"""
from weakref import ref as _ref

__all__ = [
    "SINGLE_BOND", "DOUBLE_BOND", "TRIPLE_BOND", "QUADRUPLE_BOND",
    "AROMATIC_BOND", "BOND_ORDERS", "SmiBond", "bondTypeFromOrder",
    "keyForClosure",
]

SINGLE_BOND = 1
DOUBLE_BOND = 2
TRIPLE_BOND = 3
QUADRUPLE_BOND = 4
AROMATIC_BOND = 5

#: Bond order of every bond type.
BOND_ORDERS = {
    SINGLE_BOND: 1,
    DOUBLE_BOND: 2,
    TRIPLE_BOND: 3,
    QUADRUPLE_BOND: 4,
    AROMATIC_BOND: 1.5,
}

# Valence used by a bond when hydrogens are counted: an aromatic bond uses one
# (the aromatic atom's share of the pi system is counted on the atom).
_VALENCE_USE = {
    SINGLE_BOND: 1,
    DOUBLE_BOND: 2,
    TRIPLE_BOND: 3,
    QUADRUPLE_BOND: 4,
    AROMATIC_BOND: 1,
}


def bondTypeFromOrder(order):
    """Bond type of a bond order as the lexer gives it (1, 2, 3, 4, 1.5)."""
    if order == 1.5:
        return AROMATIC_BOND
    try:
        order = int(order)
    except (TypeError, ValueError):
        raise ValueError("bad bond order %r" % (order,))
    if order not in BOND_ORDERS or order == AROMATIC_BOND:
        raise ValueError("bad bond order %r" % (order,))
    return order


class SmiBond(object):
    """One bond between two atom tokens.

    `direction` is the cis/trans mark of a single bond: 1 when the bond reads
    first-atom "/" second-atom, -1 for a backslash, 0 for none; it always
    refers to the order of `atoms()`.
    """

    __slots__ = ("_atoms", "bondType", "direction", "_broken", "_modelbroken",
                 "__weakref__")

    def __init__(self, first, second, bondType=SINGLE_BOND, direction=0):
        self._atoms = _hold(first, second)
        self.bondType = bondType
        self.direction = direction
        self._broken = 0
        self._modelbroken = 0

    # -- ring marks: one value each, reachable under two names
    @property
    def broken(self):
        """SMILES ring-closure number, 0 for a bond that closes no ring."""
        return self._broken

    @broken.setter
    def broken(self, value):
        self._broken = value

    @property
    def modelbroken(self):
        """Model ring-cut number, 0 for an uncut bond."""
        return self._modelbroken

    @modelbroken.setter
    def modelbroken(self, value):
        self._modelbroken = value

    @property
    def bondOrder(self):
        """Order of the bond: 1, 2, 3, 4, or 1.5 for an aromatic bond."""
        return BOND_ORDERS[self.bondType]

    @property
    def valenceUse(self):
        """Valence the bond takes from each atom when hydrogens are counted."""
        return _VALENCE_USE[self.bondType]

    def atoms(self):
        """The two atoms, in the order the bond was made."""
        first, second = self._atoms
        # (written out: this and linkedto are called for every bond walked)
        if type(first) is _ref:
            first = first()
            if first is None:
                raise ReferenceError(_GONE)
        if type(second) is _ref:
            second = second()
            if second is None:
                raise ReferenceError(_GONE)
        return (first, second)

    def __deepcopy__(self, memo):
        # The whole molecule is made first and filled after (see the token's
        # copy).  Called only for a bond met before its atoms: the copy then
        # holds its atoms as such, the only way to its copied molecule.
        from korvel.core.smitokens import _deepcopy_molecule, _held_alone
        return _held_alone(_deepcopy_molecule(self, memo))

    def __reduce_ex__(self, protocol):
        # A pickle holds the whole molecule flat (see the token's pickle).
        from korvel.core.smitokens import _reduce_member
        return _reduce_member(self, protocol)

    def __copy__(self):
        from korvel.core.smitokens import _shallow_copy
        return _shallow_copy(self)

    def linkedto(self, token):
        """The atom at the other end of the bond from `token`."""
        first, second = self._atoms
        if type(first) is _ref:
            first = first()
            if first is None:
                raise ReferenceError(_GONE)
        if type(second) is _ref:
            second = second()
            if second is None:
                raise ReferenceError(_GONE)
        if token is first:
            return second
        if token is second:
            return first
        raise ValueError("token is not an atom of this bond")

    def hasatom(self, token):
        first, second = self.atoms()
        return token is first or token is second

    # Copies and pickles carry the two atoms themselves, as they did when
    # the bond held them so; the copy holds them again by the same rule.
    def __getstate__(self):
        slots = {}
        for name in _slot_names(type(self)):
            try:
                slots[name] = getattr(self, name)
            except AttributeError:
                pass
        if "_atoms" in slots:
            slots["_atoms"] = self.atoms()
        return (getattr(self, "__dict__", None) or None, slots)

    def __setstate__(self, state):
        own, slots = state if isinstance(state, tuple) else (state, None)
        for name, value in (own or {}).items():
            setattr(self, name, value)
        for name, value in (slots or {}).items():
            if name == "_atoms":
                value = _hold(*value) if _ready(*value) else tuple(value)
            setattr(self, name, value)

    def symbolFrom(self, token, isomeric=False):
        """SMILES bond symbol when written from `token` to its partner.

        The empty text stands for the implicit bond (single between atoms that
        are not both aromatic, aromatic between two aromatic atoms).
        """
        other = self.linkedto(token)
        botharomatic = bool(token.aromatic and other.aromatic)
        bt = self.bondType
        if isomeric and self.direction and (bt == SINGLE_BOND or (bt == AROMATIC_BOND and botharomatic)):
            d = self.direction if token is self.atoms()[0] else -self.direction
            return "/" if d > 0 else "\\"
        if bt == SINGLE_BOND:
            return "-" if botharomatic else ""
        if bt == AROMATIC_BOND:
            return "" if botharomatic else "~"
        if bt == DOUBLE_BOND:
            return "="
        if bt == TRIPLE_BOND:
            return "#"
        return "$"

    def __repr__(self):
        try:
            first, second = self.atoms()
        except ReferenceError:
            return "<bond of a molecule that is gone>"
        text = "%s%s%s" % (_atomrepr(first), _BONDCHARS.get(self.bondType, "?"),
                           _atomrepr(second))
        if self._broken:
            text += " r%d" % self._broken
        if self._modelbroken:
            text += " m%d" % self._modelbroken
        return "<%s>" % text

    __str__ = __repr__


_SLOT = type(SmiBond.bondType)
_GONE = "the atoms of this bond are gone with their molecule"


_KINNED = {}


def _kinned(cls):
    """True for a class of atoms with a kin slot."""
    kinned = _KINNED.get(cls)
    if kinned is None:
        kinned = _KINNED[cls] = type(getattr(cls, "_kin", None)) is _SLOT
    return kinned


def _owned(token):
    """True for an atom of a molecule whose class has a kin slot."""
    return _kinned(type(token)) and getattr(token, "_mol", None) is not None


def _hold(first, second):
    """The pair a bond keeps for its two atoms: the atoms of a molecule, put
    in one kin list, by weak references; other atoms as such."""
    kin1, kin2 = getattr(first, "_kin", None), getattr(second, "_kin", None)
    if ((kin1 is None or kin1 is not kin2) and (kin1 is not None or _owned(first))
            and (kin2 is not None or _owned(second))):
        if kin1 is None:
            if kin2 is None:
                kin2 = second._kin = [second]
            kin2.append(first)
            kin1 = first._kin = kin2
        elif kin2 is None:
            kin1.append(second)
            kin2 = second._kin = kin1
        else:  # two molecules joined, or a copy filled bond by bond: one list
            big, small = (kin1, kin2) if len(kin1) >= len(kin2) else (kin2, kin1)
            for atom in small:
                if getattr(atom, "_kin", None) is small:
                    atom._kin = big
            big.extend(small)
    try:
        return (first if kin1 is None else _ref(first), second if kin2 is None else _ref(second))
    except TypeError:  # an object that takes no weak reference
        return (first, second)


def _ready(first, second):
    """Whether both atoms have their members back: a pickle or a deep copy
    can fill a bond before its atoms, which cannot yet tell whether they
    belong to a molecule; such a bond holds them as such until `settle`."""
    for token in (first, second):
        if _kinned(type(token)) and "_mol" not in getattr(token, "__dict__", ()):
            return False
    return True


def settle(token):
    """Hold weakly, now that `token` has its members back, the atoms of its
    bonds that were filled before their atoms (see `_ready`)."""
    for bond in token.__dict__.get("cbonds", ()):
        pair = getattr(bond, "_atoms", None) if isinstance(bond, SmiBond) else None
        if (pair is not None and (type(pair[0]) is not _ref or type(pair[1]) is not _ref)
                and _ready(*pair)):
            bond._atoms = _hold(*pair)


def _slot_names(cls):
    """Names of the slots that `cls` and its bases declare (private names
    mangled), as copying and pickling by default see them."""
    names = []
    for c in cls.__mro__:
        slots = c.__dict__.get("__slots__", ())
        if isinstance(slots, str):
            slots = (slots,)
        for name in slots:
            if name in ("__dict__", "__weakref__"):
                continue
            if name.startswith("__") and not name.endswith("__"):
                owner = c.__name__.lstrip("_")
                if owner:
                    name = "_%s%s" % (owner, name)
            names.append(name)
    return names


_BONDCHARS = {SINGLE_BOND: "-", DOUBLE_BOND: "=", TRIPLE_BOND: "#",
              QUADRUPLE_BOND: "$", AROMATIC_BOND: ":"}


def _atomrepr(token):
    try:
        return "%s%d" % (token.richsymbol, token.numero)
    except Exception:  # a bare object standing for an atom
        return repr(token)


def keyForClosure(bond):
    """Sort key of a ring-closure candidate.

    Single bonds come first, then the other types by order; within a type the
    bond between the atoms that rank first (by their invariant keys) comes
    first.  Only atom invariants enter the key, never the input order.
    """
    from korvel.core.smitokens import atomInvariant
    first, second = bond.atoms()
    k1, k2 = atomInvariant(first), atomInvariant(second)
    if k2 < k1:
        k1, k2 = k2, k1
    return (BOND_ORDERS.get(bond.bondType, 9), k1, k2)
