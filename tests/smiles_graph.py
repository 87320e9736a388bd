"""A small SMILES reader and random writer for tests, independent of the
package: it reads the atoms, bonds and ring closures of plain SMILES texts
(organic subset, bracket atoms, branches, ring closures, dots) into a graph,
and writes the same graph back as SMILES in another atom order.
"""

import random
import re
from pathlib import Path

DATA = Path(__file__).resolve().parent / "data"

_TOKEN = re.compile(
    r"(\[[^\]]+\])|(Cl|Br|B|C|N|O|P|S|F|I|b|c|n|o|p|s|\*)|(%\d\d|\d)|([-=#$:/\\.])|([()])")
_BRACKET = re.compile(r"\[(\d*)([A-Z][a-z]?|[a-z][a-z]?|\*)(@*)(H\d*)?([+-]+\d*)?(?::(\d+))?\]")


class Atom(object):
    def __init__(self, text):
        self.text = text
        if text.startswith("["):
            m = _BRACKET.match(text)
            if not m:
                raise ValueError("bracket atom not understood: %s" % text)
            self.symbol = m.group(2)
            charge = m.group(5) or ""
            if charge:
                sign = 1 if charge[0] == "+" else -1
                digits = charge.lstrip("+-")
                self.charge = sign * (int(digits) if digits else len(charge))
            else:
                self.charge = 0
        else:
            self.symbol = text
            self.charge = 0
        self.aromatic = self.symbol[0].islower()
        self.element = self.symbol[0].upper() + self.symbol[1:]

    def stereo_free_text(self):
        return self.text.replace("@", "")


class Graph(object):
    """Atoms (in text order) and bonds (i, j, bond text) of one SMILES."""

    def __init__(self, smiles):
        self.atoms = []
        self.bonds = []
        self.ring_closures = 0
        stack = []
        prev = None
        bond = ""
        rings = {}
        pos = 0
        while pos < len(smiles):
            m = _TOKEN.match(smiles, pos)
            if not m:
                raise ValueError("cannot read %r at %d" % (smiles, pos))
            pos = m.end()
            bracket, organic, ring, bondch, paren = m.groups()
            if bracket or organic:
                self.atoms.append(Atom(bracket or organic))
                cur = len(self.atoms) - 1
                if prev is not None:
                    self.bonds.append((prev, cur, bond))
                prev, bond = cur, ""
            elif ring:
                num = int(ring.lstrip("%"))
                if num in rings:
                    other, obond = rings.pop(num)
                    self.bonds.append((other, prev, bond or obond))
                    self.ring_closures += 1
                else:
                    rings[num] = (prev, bond)
                bond = ""
            elif bondch == ".":
                prev, bond = None, ""
            elif bondch:
                bond = bondch
            elif paren == "(":
                stack.append(prev)
            else:
                prev = stack.pop()
        if rings or stack:
            raise ValueError("unbalanced SMILES %r" % smiles)

    def neighbours(self, i):
        out = []
        for a, b, t in self.bonds:
            if a == i:
                out.append((b, t))
            elif b == i:
                out.append((a, t))
        return out

    def degree(self, i):
        return sum(1 for j, _ in self.neighbours(i) if self.atoms[j].element != "H")

    def random_smiles(self, rng):
        """The same molecule written from a random start in a random order,
        without stereo marks."""
        n = len(self.atoms)
        order = list(range(n))
        rng.shuffle(order)
        seen = set()
        parts = []
        for root in order:
            if root in seen:
                continue
            # spanning tree by a randomised depth-first search
            tree = {root: []}
            seen.add(root)
            stack = [root]
            visit = [root]
            used = set()
            while stack:
                x = stack[-1]
                nbrs = [(j, t) for j, t in self.neighbours(x)]
                rng.shuffle(nbrs)
                moved = False
                for j, t in nbrs:
                    key = (min(x, j), max(x, j))
                    if j in seen:
                        continue
                    used.add(key)
                    seen.add(j)
                    tree[x].append((j, t))
                    tree[j] = []
                    visit.append(j)
                    stack.append(j)
                    moved = True
                    break
                if not moved:
                    stack.pop()
            members = set(visit)
            closures = [(a, b, t) for a, b, t in self.bonds
                        if a in members and (min(a, b), max(a, b)) not in used]
            digits = {}
            for k, (a, b, t) in enumerate(closures):
                digits.setdefault(a, []).append((k + 1, t))
                digits.setdefault(b, []).append((k + 1, ""))

            def clean(t):
                return "" if t in ("/", "\\") else t

            def text(x):
                out = [self.atoms[x].stereo_free_text()]
                for num, t in digits.get(x, []):
                    out.append(clean(t) + ("%d" % num if num < 10 else "%%%d" % num))
                kids = tree[x]
                for j, t in kids[:-1]:
                    out.append("(" + clean(t) + text(j) + ")")
                if kids:
                    j, t = kids[-1]
                    out.append(clean(t) + text(j))
                return "".join(out)

            parts.append(text(root))
        return ".".join(parts)


def read_esol():
    path = DATA / "esol_subset500.csv"
    rows = path.read_text().splitlines()[1:]
    return [r.rsplit(",", 1)[0] for r in rows if r.strip()]


def read_base321():
    path = DATA / "Base321logP+M.csv"
    rows = path.read_text().splitlines()[1:]
    return [r.split(";")[1] for r in rows if r.strip()]


def random_smiles(smiles, seed):
    return Graph(smiles).random_smiles(random.Random(seed))
