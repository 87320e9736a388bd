"""The compiled ranking gives exactly the ranks of the plain one: class
refinement of every part, and the writing order seen from several start
atoms (from the atoms' local keys, and from the keys the ring cuts use), on
every molecule of the data files and variants and on graphs that refine
slowly (chains, rings, symmetric cages, many parts)."""
import pytest

from smiles_snapshot import inputs
from korvel.core import smitokens

from korvel.core import kestrane
INPUTS = inputs()
CHUNK = 200

SLOW = [
    "C" * 60, "C1" + "C" * 40 + "C1", "C(CCC)" * 30, "C12C3C4C1C5C2C3C45",
    "C1CC2CCC1C2", "C.C.C.O.N" * 5, "c1ccccc1" * 8, "C1CC1" * 12,
    "[O-]P(=O)([O-])OP(=O)([O-:3])O", "CC(C)(C)C(C)(C)C(C)(C)C",
    "C1C[C@]2(N1)[C@H]1C[C@@H]3C[C@H](C1)C[C@H]2C3",
    "c1ccc2c(c1)c1ccccc1c1ccccc21", "O=C1NC(=O)c2ccc3c4ccc5C(=O)NC(=O)c6ccc(c7ccc1c2c37)c4c56",
]


def check(smiles):
    mol = kestrane.Kestrane(smiles)
    toks = list(mol)
    if not toks:
        return
    done = set()
    for t in toks:
        if id(t) in done:
            continue
        comp = smitokens._component(t)
        done.update(id(u) for u in comp)
        assert smitokens._ranks(comp) == smitokens._ranks_python(comp), smiles
    allowed = set(id(t) for t in toks)
    # the order that the ring cuts follow starts from the atoms' invariant
    # keys with their isomer and chirality values
    invariants = smitokens.atomInvariants(toks)
    keys = {id(t): (invariants[id(t)], t.iso, t.chiral) for t in toks}
    for root in toks[:: max(1, len(toks) // 4)]:
        assert (smitokens._orderfrom(root, allowed)
                == smitokens._orderfrom_python(root, allowed)), (smiles, root.numero)
        assert (smitokens._orderfrom(root, allowed, keys)
                == smitokens._orderfrom_python(root, allowed, keys)), (smiles, root.numero)


def test_the_compiled_ranking_is_in_use():
    assert smitokens._compiled() is kestrane


@pytest.mark.parametrize("smiles", SLOW)
def test_slowly_refining_graphs(smiles):
    check(smiles)


@pytest.mark.parametrize("first", range(0, len(INPUTS), CHUNK))
def test_every_reference_molecule(first):
    for s in INPUTS[first:first + CHUNK]:
        check(s)
