"""Bonds between the atom tokens of a parsed molecule.

A bond is one object shared by its two atoms (it stands in the `cbonds` list
of both) and is compared by identity.  Its order follows its type, so that
rewriting `bondType` (kekulisation, aromatisation) keeps the two coherent.
"""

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
        self._atoms = (first, second)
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
        return self._atoms

    def __deepcopy__(self, memo):
        # The whole molecule is made first and filled after (see the token's copy).
        from korvel.core.smitokens import _deepcopy_molecule
        return _deepcopy_molecule(self, memo)

    def linkedto(self, token):
        """The atom at the other end of the bond from `token`."""
        first, second = self._atoms
        if token is first:
            return second
        if token is second:
            return first
        raise ValueError("token is not an atom of this bond")

    def hasatom(self, token):
        return token is self._atoms[0] or token is self._atoms[1]

    def symbolFrom(self, token, isomeric=False):
        """SMILES bond symbol when written from `token` to its partner.

        The empty text stands for the implicit bond (single between atoms that
        are not both aromatic, aromatic between two aromatic atoms).
        """
        other = self.linkedto(token)
        botharomatic = bool(token.aromatic and other.aromatic)
        bt = self.bondType
        if isomeric and self.direction and (bt == SINGLE_BOND or (bt == AROMATIC_BOND and botharomatic)):
            d = self.direction if token is self._atoms[0] else -self.direction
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
        first, second = self._atoms
        text = "%s%s%s" % (_atomrepr(first), _BONDCHARS.get(self.bondType, "?"),
                           _atomrepr(second))
        if self._broken:
            text += " r%d" % self._broken
        if self._modelbroken:
            text += " m%d" % self._modelbroken
        return "<%s>" % text

    __str__ = __repr__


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
