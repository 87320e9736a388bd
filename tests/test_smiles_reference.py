"""Every molecule of the data files and of the generated variants (stereo
marks, charges, isotopes, classes, "%" ring numbers, two-part molecules)
gives the token fields, `cbonds` order, ring bookkeeping, `par` and
canonical texts recorded before the parser and writer were made faster.

Molecules with an atom class are recorded too, but the class now takes part
in the ranking, which orders `cbonds`: their bonds must match as sets, and
their texts are checked for stability instead.  Isomeric texts of parts
with stereo marks and atoms alike in the graph (meso forms, cages) may
differ too: the writer now tells such atoms apart by the smallest text, so
that the text no longer depends on the input order; they must still name
the same stereoisomer."""
import re

import pytest

from smiles_snapshot import fields_digest, inputs, molecule_fields, read_reference, texts
from smiles_support import parse, same_molecule
from korvel.core.smitokens import atomInvariant

from korvel.core import kestrane

REFERENCE = read_reference()
INPUTS = inputs()
CHUNK = 100


def symmetric_stereo(mol):
    toks = list(mol)
    keys = [atomInvariant(t) for t in toks]
    marked = any(t._chiralclass is not None or any(b.direction for b in t.cbonds) for t in toks)
    return marked and len(set(keys)) < len(keys)


def has_class(smiles):
    return re.search(r"\[[^\]]*:\d+\]", smiles) is not None


@pytest.mark.parametrize("first", range(0, len(INPUTS), CHUNK))
def test_molecules_match_the_recorded_reference(first):
    wrong = []
    for s in INPUTS[first:first + CHUNK]:
        digest, unordered, plain, iso, full = REFERENCE[s]
        mol = kestrane.Kestrane(s)
        if has_class(s):
            if fields_digest(mol, False) != unordered:
                wrong.append((s, "fields", molecule_fields(mol, False)))
        elif fields_digest(mol) != digest:
            wrong.append((s, "fields", molecule_fields(mol)))
        got = texts(kestrane, s)
        if has_class(s):
            for text in got[:2]:
                assert kestrane.SmilesToCanonic(text, True) == got[1], s
        elif got[0] != plain or (got[1:] != (iso, full) and not symmetric_stereo(mol)):
            wrong.append((s, "texts", got, (plain, iso, full)))
        elif got[1] != iso and not same_molecule(parse(s), parse(got[1])):
            wrong.append((s, "stereo", got[1]))
    assert not wrong, wrong[:3]


def test_reference_covers_every_kind_of_input():
    joined = "\n".join(INPUTS)
    for mark in ("@@", "/", "\\", "%1", ".", "+", "-]", ":"):
        assert mark in joined, mark
    assert any(re.search(r"\[\d+[A-Za-z]", s) for s in INPUTS)
    assert len(INPUTS) == len(REFERENCE)
