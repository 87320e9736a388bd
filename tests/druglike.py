"""Random drug-sized SMILES texts, made from a seed: rings (aromatic and
saturated, some fused), linkers and substituents, bracket atoms with
charges, isotopes and chirality, cis/trans marks, salts.  They are not all
sound chemistry; they are texts of the shapes screening compounds have,
none of them among the data files."""
import random

_AROMATIC = ["c"] * 8 + ["n", "n", "[nH]", "o", "s"]
_ATOMS = ["C"] * 8 + ["N", "N", "O", "O", "S", "F", "Cl", "Br"]
_BRACKETS = ["[C@@H]", "[C@H]", "[N+]", "[O-]", "[NH3+]", "[13CH3]", "[2H]", "[Si]", "[S+]", "[C@]",
             "[C@@]", "[nH]", "[NH2+]", "[Na+]", "[Fe+2]", "[CH2:3]"]
_SUBSTITUENTS = ["F", "Cl", "Br", "I", "C", "CC", "OC", "O", "N", "C(=O)O", "C(=O)N", "C#N", "[N+](=O)[O-]",
                 "C(F)(F)F", "S(=O)(=O)N", "/C=C/C", "C=O", "[C@@H](N)C", "[C@H](O)CC", "OCC(=O)[O-]"]
_LINKERS = ["", "C", "CC", "C(=O)N", "NC(=O)", "O", "S(=O)(=O)", "/C=C/", "C#C", "N", "OC", "[C@@H](C)",
            "[C@H](O)", "C(=O)", "CN(C)C", "NC(=O)N", "OCCO", "C\\C=C/"]
_SALTS = [".[Na+]", ".Cl", ".[Cl-]", ".O", ".[K+].[K+]", ".C(=O)O"]


class _Rings(object):
    """Ring numbers as a text needs them: the lowest free one, "%nn" from 10."""

    def __init__(self):
        self.used = set()

    def open(self):
        n = 1
        while n in self.used:
            n += 1
        self.used.add(n)
        return n

    def close(self, n):
        self.used.discard(n)

    @staticmethod
    def text(n):
        return str(n) if n < 10 else "%%%02d" % n


def _ring(rng, rings, depth):
    size = rng.choice([3, 5, 5, 6, 6, 6, 6, 7])
    aromatic = size in (5, 6) and rng.random() < 0.65
    pick = (lambda: rng.choice(_AROMATIC)) if aromatic else (lambda: rng.choice(_ATOMS[:10]))
    n = rings.open()
    out = ["c" if aromatic else "C", rings.text(n)]
    for i in range(size - 1):
        if not aromatic and rng.random() < 0.1:
            out.append("=")
        out.append(pick())
        if i < size - 2 and rng.random() < 0.3:
            out.append("(%s)" % _substituent(rng, rings, depth + 1))
        elif i == 1 and aromatic and depth < 2 and rng.random() < 0.2:
            # a ring fused here: it opens on this atom and closes two atoms on
            m = rings.open()
            out.append(rings.text(m) + "cccc" + rings.text(m))
            rings.close(m)
    out.append(rings.text(n))
    rings.close(n)
    return "".join(out)


def _substituent(rng, rings, depth):
    if depth < 2 and rng.random() < 0.15:
        return _ring(rng, rings, depth)
    return rng.choice(_SUBSTITUENTS)


def molecule(rng):
    """One random text."""
    rings = _Rings()
    parts = [_ring(rng, rings, 0)]
    for _ in range(rng.choice([0, 1, 1, 2, 2, 3])):
        parts.append(rng.choice(_LINKERS))
        if rng.random() < 0.3:
            parts.append(rng.choice(_BRACKETS + _ATOMS))
        parts.append(_ring(rng, rings, 0))
    if rng.random() < 0.5:
        parts.append(rng.choice(_LINKERS) + _substituent(rng, rings, 1))
    if rng.random() < 0.1:
        parts.append(rng.choice(_SALTS))
    return "".join(parts)


def molecules(count, seed):
    rng = random.Random(seed)
    return [molecule(rng) for _ in range(count)]
