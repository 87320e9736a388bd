"""A deep copy of a molecule, of any size the package builds: equal to the
original in everything a caller reads, and independent of it."""
import copy
import sys

import pytest

from korvel.core import kestrane

from smiles_snapshot import molecule_fields


def observed(mol):
    # The texts first: writing marks the ring bonds that the fields show.
    texts = (mol.getSmiles(), mol.getSmiles(isomeric=True))
    return (texts, molecule_fields(mol), len(list(mol.bonds())), sorted(len(c) for c in mol.cycles()))


@pytest.mark.parametrize("smiles", [
    "C" * 62,                                   # past the recursion limit before
    "C" * 3000,
    "C1" + "C" * 1998 + "1",                    # one large ring
    "c1ccc2ccccc2c1" * 1 + "." + "C" * 500,     # two parts in one token list
    "N[C@@H](C)C(=O)O/C=C/Cl.[Na+].[Cl-]",      # stereo marks and charges
    "C(C(C(C(C)(C)C)(C)C)(C)C)" * 60,           # branched
], ids=["chain62", "chain3000", "ring2000", "two-parts", "stereo", "branched"])
def test_a_deep_copy_reads_as_the_original_and_stays_apart(smiles):
    mol = kestrane.Kestrane(smiles)
    before = observed(mol)
    copied = copy.deepcopy(mol)
    assert observed(copied) == before
    assert all(c is not t for c, t in zip(copied, mol))
    assert {id(b) for t in copied for b in t.cbonds}.isdisjoint({id(b) for t in mol for b in t.cbonds})
    # changing the copy leaves the original as it was
    copied[0].charge = 1
    copied[0].cbonds[0].bondType = 2
    copied.remove(copied[-1])
    assert observed(mol) == before


def test_a_deep_copy_stays_within_a_small_stack():
    mol = kestrane.Kestrane("C" * 2000)
    depth, frame = 0, sys._getframe()
    while frame is not None:
        frame, depth = frame.f_back, depth + 1
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(depth + 200)
    try:
        copied = copy.deepcopy(mol)
    finally:
        sys.setrecursionlimit(limit)
    assert copied.getSmiles() == mol.getSmiles()


@pytest.mark.parametrize("start", ["token", "bond"])
def test_a_token_or_a_bond_copied_alone_brings_its_whole_molecule(start):
    mol = kestrane.Kestrane("C" * 300 + "O")
    x = mol[150] if start == "token" else mol[150].cbonds[0]
    copied = copy.deepcopy(x)
    atom = copied if start == "token" else copied.atoms()[0]
    seen, todo = set(), [atom]
    while todo:
        t = todo.pop()
        if id(t) not in seen:
            seen.add(id(t))
            todo.extend(b.linkedto(t) for b in t.cbonds)
    assert len(seen) == len(mol)
    assert not seen & {id(t) for t in mol}
