"""Bonds between the atom tokens of a parsed molecule.

A bond is one object shared by its two atoms (it stands in the `cbonds` list
of both) and is compared by identity.  Its order follows its type, so that
rewriting `bondType` (kekulisation, aromatisation) keeps the two coherent.

A bond holds the atoms of a molecule by weak references: the atoms own
their bonds, and a bond refers back without a reference cycle, so that the
collector need not walk bonds and bond lists at all.  What keeps such an
atom is its kin list (the token slot `_kin`), one list shared by the atoms
of a molecule that holds every atom ever bonded in it, so that an atom
taken out of the token list lives on as long as the molecule's atoms do, as
when its bonds held it.  A free-standing token (`_mol` None, or a class
without the slot) is held as such.  A bond kept after its molecule is gone
has no atoms left (`ReferenceError`).
"""
import copyreg as _copyreg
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
        for name in _copyreg._slotnames(type(self)):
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
                value = _hold(*value)
            setattr(self, name, value)

    def symbolFrom(self, token, isomeric=False):
        """SMILES bond symbol when written from `token` to its partner.

        The empty text stands for the implicit bond (single between atoms that
        are not both aromatic, aromatic between two aromatic atoms).
        """
        other = self.linkedto(token)
        botharomatic = bool(token.aromatic and other.aromatic)
        bt = self.bondType
        if bt == SINGLE_BOND:
            if isomeric and self.direction:
                d = self.direction if token is self.atoms()[0] else -self.direction
                return "/" if d > 0 else "\\"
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


def _owned(token):
    """True for an atom of a molecule whose class has a kin slot."""
    cls = type(token)
    kinned = _KINNED.get(cls)
    if kinned is None:
        kinned = _KINNED[cls] = type(getattr(cls, "_kin", None)) is _SLOT
    return kinned and getattr(token, "_mol", None) is not None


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
        else:  # two molecules joined: each keeps the other's atom
            kin1.append(second)
            kin2.append(first)
    try:
        return (first if kin1 is None else _ref(first), second if kin2 is None else _ref(second))
    except TypeError:  # an object that takes no weak reference
        return (first, second)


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
