"""Atom tables, default connectivity and the package's base error class."""

__all__ = [
    "SmiError", "Atomes", "AtomsLower", "Atomes1", "Atomes2", "Hydrogenes",
    "connectivity", "connectdef", "centraux0", "centraux1", "keyAtoms",
    "sortatomlist",
]


class SmiError(Exception):
    """Base error of the package; the message is kept in `message`.

    `args` stays `(message,)`, so the error and every subclass that keeps a
    one-argument constructor pickle across worker processes.
    """

    def __init__(self, message=""):
        super().__init__(message)
        self.message = message

    def __str__(self):
        return str(self.message)


# Every symbol the SMILES grammar can deliver, capitalised.  The order is the
# order of atoms in configuration strings and of the "first n atoms" of a
# model, so the common organic elements come first and "C" leads (the first
# atom input is the one with fixed links).
Atomes = [
    "C", "N", "O", "S", "F", "Cl", "Br", "I", "P", "H",
    "B", "Si", "Se", "As", "Na", "K", "Li", "Mg", "Ca", "Al", "Sn", "Ge",
    "Te", "Zn", "Cu", "Fe", "Hg", "Pt", "Pd", "Ag", "Au", "Co", "Ni", "Mn",
    "Cr", "Ti", "V", "Zr", "Sb", "Bi", "Pb", "Tl", "Cd", "Ba", "Sr", "Rb",
    "Cs", "Be", "Ga", "In", "Mo", "W", "Ru", "Rh", "Os", "Ir", "Re", "Tc",
    "Nb", "Ta", "Hf", "Y", "Sc", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu",
    "Gd", "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Ac", "Th", "Pa", "U",
    "Np", "Pu", "Am", "Cm", "Bk", "Cf", "Es", "Fm", "Md", "No", "Lr", "Rf",
    "Sg", "Hs", "Mt", "Ds", "Rg", "Ha", "Ns", "He", "Ne", "Ar", "Kr", "Xe",
    "Rn", "Fr", "Ra", "Po", "At", "D", "*",
]

#: The same symbols in lower case (aromatic spelling and option names).
AtomsLower = [s.lower() for s in Atomes]

#: One-letter and two-letter symbols, each in table order.
Atomes1 = [s for s in Atomes if len(s) == 1]
Atomes2 = [s for s in Atomes if len(s) == 2]

#: Symbols of hydrogen.
Hydrogenes = ("H",)

#: Usual valence of the common elements (information table).
connectivity = {
    "C": 4, "N": 3, "O": 2, "S": 2, "F": 1, "Cl": 1, "Br": 1, "I": 1,
    "P": 3, "H": 1, "B": 3, "Si": 4, "Se": 2, "As": 3,
}

#: Default connectivity table: one plain dict shared by every caller that
#: omits its own (a missing key must raise so that the workshop's per-family
#: defaults apply).  -1 links an input to every hidden node.
connectdef = {"C": -1, "N": -1, "O": -1}

#: Default proposed central atoms: every heavy atom may be central.
centraux0 = [s for s in Atomes if s not in Hydrogenes and s not in ("D", "*")]

#: Central atoms of the demonstration run.
centraux1 = ["C", "N", "O", "S", "P"]

_position = {s: i for i, s in enumerate(Atomes)}


def keyAtoms(symbol):
    """Sort key of an atom symbol: table order, unknown symbols last by text."""
    text = symbol if isinstance(symbol, str) else str(symbol)
    pos = _position.get(text)
    if pos is None:
        pos = _position.get(text.capitalize(), len(Atomes))
    return (pos, text)


def sortatomlist(atomlist, atoms=None):
    """Split `atomlist` into (known symbols sorted by table order, set aside).

    A symbol is known when it (or its capitalised form) is in `atoms`, the
    atom table by default.  Duplicates are kept once.
    """
    table = Atomes if atoms is None else atoms
    kept, missing = [], []
    for symbol in atomlist:
        if symbol in kept or symbol in missing:
            continue
        known = symbol in table
        if not known and isinstance(symbol, str):
            known = symbol.capitalize() in table
        (kept if known else missing).append(symbol)
    kept.sort(key=keyAtoms)
    return kept, missing
