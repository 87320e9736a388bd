"""Which stereoisomer does a SMILES name?  Settled from 3D coordinates, not
from any toolkit's reader: a molecule (RDKit's, stereo given) is embedded
once, and a text's tetrahedral marks are compared, centre by centre, with
the marks the coordinates call for under the text's own neighbour order.

The order is OpenSMILES': the preceding atom, then the implicit hydrogen or
lone pair (first when the centre starts the text), then the ring-closure
digits in the order written on the centre, then branches and the next atom.
A lone pair points away from the bonds (minus the sum of the unit bond
vectors).  Used by the benches of spellings and by the maker of
tests/data/spellings.tsv (needs RDKit)."""
import re

import numpy as np
from rdkit import Chem
from rdkit.Chem import AllChem

_TOKEN = re.compile(r"(\[[^\]]+\]|Br|Cl|[BCNOSPFIbcnosp*]|%\d\d|\d|[-=#:/\\$]|\(|\)|\.)")
_BRACKET = re.compile(r"^\[(\d*)([A-Za-z*][a-z]?)(@@|@)?(?:[A-Z@]{2}\d*)?(H\d?)?")
LONE = "H"  # the implicit hydrogen or lone pair in a neighbour order


def neighbour_orders(text):
    """Per atom of `text`, in the order written: (mark or None, the
    neighbours in OpenSMILES order, atom indices with LONE for the implicit
    hydrogen or lone pair when the atom carries a mark)."""
    atoms, orders, stack, rings = [], [], [], {}
    previous = None
    for tok in _TOKEN.findall(text):
        if tok == "(":
            stack.append(previous)
        elif tok == ")":
            previous = stack.pop()
        elif tok == ".":
            previous = None
        elif tok in "-=#:/\\$":
            continue
        elif tok[0] == "%" or tok.isdigit():
            num = int(tok.lstrip("%"))
            if num in rings:
                other = rings.pop(num)
                orders[other][orders[other].index(("ring", num))] = previous
                orders[previous].append(other)
            else:
                rings[num] = previous
                orders[previous].append(("ring", num))
        else:
            mark = None
            if tok[0] == "[":
                mark = _BRACKET.match(tok).group(3)
            atoms.append((mark, previous is not None))
            orders.append([] if previous is None else [previous])
            if previous is not None:
                orders[previous].append(len(atoms) - 1)
            previous = len(atoms) - 1
    if rings:
        raise ValueError("unclosed ring in %r" % text)
    out = []
    for (mark, preceded), order in zip(atoms, orders):
        if mark and len(order) == 3:
            # the implicit hydrogen (or the lone pair) follows the preceding
            # atom, or comes first when the centre starts its part
            order = [order[0], LONE] + order[1:] if preceded else [LONE] + order
        out.append((mark, order))
    return out


class Oracle:
    """One stereoisomer in 3D: `marks(text, atoms)` tells, for a text of it
    whose atom k is the molecule's atom `atoms[k]`, the mark each marked
    centre must carry."""

    def __init__(self, mol, seed=35):
        self.mol = Chem.Mol(mol)
        mh = Chem.AddHs(self.mol)
        params = AllChem.ETKDGv3()
        params.randomSeed = seed
        params.enforceChirality = True
        params.maxIterations = 50
        self.mh, self.pos = mh, None
        if AllChem.EmbedMolecule(mh, params) != 0:
            params.useRandomCoords = True
            if AllChem.EmbedMolecule(mh, params) != 0:
                # a stereoisomer no coordinates can carry (a cage bridgehead
                # turned inside out): only the molecule's own tags say what
                # it is (`embedded` False, marks told by parity)
                self.embedded = False
                self.faithful = True
                return
        self.embedded = True
        self.pos = mh.GetConformer().GetPositions()
        self.faithful = self._faithful()

    def _faithful(self):
        """Do the coordinates carry the molecule's own tetrahedral tags?  A
        tag is read against the atom's bonds in their stored order with the
        implicit hydrogen or lone pair last (counter-clockwise is `@`)."""
        for a in self.mol.GetAtoms():
            tag = a.GetChiralTag()
            if tag not in (Chem.ChiralType.CHI_TETRAHEDRAL_CW, Chem.ChiralType.CHI_TETRAHEDRAL_CCW):
                continue
            order = [b.GetOtherAtomIdx(a.GetIdx()) for b in a.GetBonds()]
            if len(order) == 3:
                order.append(LONE)
            if len(order) != 4:
                return False
            want = "@" if tag == Chem.ChiralType.CHI_TETRAHEDRAL_CCW else "@@"
            if self.mark(a.GetIdx(), order) != want:
                return False
        return True

    def _point(self, centre, neighbour):
        if neighbour != LONE:
            return self.pos[neighbour]
        heavy = self.mh.GetAtomWithIdx(centre)
        for n in heavy.GetNeighbors():
            if n.GetAtomicNum() == 1:
                return self.pos[n.GetIdx()]
        c = self.pos[centre]
        pull = sum((self.pos[n.GetIdx()] - c) / np.linalg.norm(self.pos[n.GetIdx()] - c)
                   for n in heavy.GetNeighbors())
        return c - pull

    def mark(self, centre, order):
        """The mark `centre` must carry with its neighbours in `order`
        (molecule's atom indices and LONE)."""
        if self.pos is None:
            return self._parity_mark(centre, order)
        p = [self._point(centre, n) for n in order]
        volume = np.dot(p[1] - p[0], np.cross(p[2] - p[0], p[3] - p[0]))
        return "@" if volume < 0 else "@@"

    def _parity_mark(self, centre, order):
        """The mark from the molecule's tag: its bonds in stored order with
        the implicit hydrogen or lone pair last, counter-clockwise `@`; an
        odd reordering turns it."""
        atom = self.mol.GetAtomWithIdx(centre)
        stored = [b.GetOtherAtomIdx(centre) for b in atom.GetBonds()]
        if len(stored) == 3:
            stored.append(LONE)
        perm = [stored.index(n) for n in order]
        odd = sum(1 for i in range(4) for j in range(i + 1, 4) if perm[i] > perm[j]) % 2
        ccw = atom.GetChiralTag() == Chem.ChiralType.CHI_TETRAHEDRAL_CCW
        return "@" if ccw != bool(odd) else "@@"

    def faults(self, text, atoms):
        """Centres of `text` whose mark the coordinates contradict, as
        (molecule atom, written, called for); `atoms[k]` is the molecule's
        atom for the text's atom k."""
        out = []
        for k, (mark, order) in enumerate(neighbour_orders(text)):
            if not mark or len(order) != 4:
                continue
            centre = atoms[k]
            mapped = [n if n == LONE else atoms[n] for n in order]
            want = self.mark(centre, mapped)
            if want != mark:
                out.append((centre, mark, want))
        return out

    def names(self, text):
        """Does `text` name this stereoisomer?  True when some matching of
        its atoms onto the molecule's agrees with every mark and marks every
        tetrahedral centre the molecule has."""
        query = Chem.MolFromSmiles(text, sanitize=True)
        if query is None or query.GetNumAtoms() != self.mol.GetNumAtoms():
            return False
        centres = {a.GetIdx() for a in self.mol.GetAtoms()
                   if a.GetChiralTag() in (Chem.ChiralType.CHI_TETRAHEDRAL_CW, Chem.ChiralType.CHI_TETRAHEDRAL_CCW)}
        orders = neighbour_orders(text)
        marked = [k for k, (mark, order) in enumerate(orders) if mark and len(order) == 4]
        plain = Chem.Mol(self.mol)
        Chem.RemoveStereochemistry(plain)
        q = Chem.Mol(query)
        Chem.RemoveStereochemistry(q)
        for match in plain.GetSubstructMatches(q, uniquify=False, useChirality=False, maxMatches=100000):
            if {match[k] for k in marked} != centres:
                continue
            if not self.faults(text, match):
                return True
        return False


def oracle_for(mol, seed=35):
    """The oracle of `mol`, or None when it has no tetrahedral mark to
    check (cis/trans marks are left to RDKit's reading)."""
    if not any(a.GetChiralTag() in (Chem.ChiralType.CHI_TETRAHEDRAL_CW, Chem.ChiralType.CHI_TETRAHEDRAL_CCW)
               for a in mol.GetAtoms()):
        return None
    return Oracle(mol, seed)


def output_order(mol):
    """The molecule's atom for each atom of the text RDKit last wrote of it."""
    return [int(x) for x in mol.GetProp("_smilesAtomOutputOrder").strip("[]").split(",") if x.strip()]


def spelling_is_faithful(oracle, mol, text):
    """Does `text`, just written by RDKit from `mol`, name `mol` under
    OpenSMILES?  Its own atom order first; else any matching of its atoms
    (alike branches can swap two centres' marks at once).  True without an
    oracle."""
    if oracle is None:
        return True
    return not oracle.faults(text, output_order(mol)) or oracle.names(text)
