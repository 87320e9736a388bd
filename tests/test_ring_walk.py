"""The cis/trans walk around rings of alike atoms: the molecule's symmetries
spare the starts that could only repeat another, so the walk's work grows
with the ring, not with its square, and every answer stays as it was: the
places of the full walk, the smallest text over every alike start, the
central atom, and the isomer values recorded before (ring_isomers.tsv)."""
from pathlib import Path

import pytest

from smiles_snapshot import inputs
from smiles_support import polyene
from korvel import qxconstants as QC
from korvel.core import kestrane, smitokens

DATA = Path(__file__).resolve().parent / "data"


RINGS = [
    polyene(8), polyene(12, [True] * 6), polyene(16, [k % 2 == 0 for k in range(8)]),
    polyene(24, [k % 3 == 0 for k in range(12)]), polyene(20, [k == 4 for k in range(10)]),
    polyene(12, pendant=True), polyene(16, [k % 2 == 1 for k in range(8)], pendant=True),
    polyene(60), polyene(72, [k % 2 == 0 for k in range(36)]),
    "C1/C=C\\C=C/C=C\\C=1", "C1/C=C/CC/C=C/CC/C=C/CC1", "C1/C=C/C=C\\CCCC/C=C\\C=C/CCC1",
    "O=C1CC/C=C/CCOC(=O)CC/C=C/CCO1", "C1=C/CC[C@@H]2O[C@@H]2CC/C=C/C/1",
    "C1(/C=C/C)=C/C(/C=C/C)=C/C(/C=C/C)=C/C(/C=C/C)=C/1",
    "C1(=C/C)CCC(=C/C)CCC(=C/C)CCC1", "FC1=CC(F)=CC(F)=C/C(F)=C/C(F)=C/C(F)=C\\1",
    "C1=C\\C2=C/C=C\\C=C/C(/C=C\\1)=C\\C=C/2",
    "CC1=C(C)\\C(C)=C(C)\\C(C)=C(C)\\C(C)=C\\1C",
]


class Count(object):
    """Calls of a module function or method while installed."""

    def __init__(self, monkeypatch, owner, name):
        self.calls = 0
        real = getattr(owner, name)

        def counted(*args, **kw):
            self.calls += 1
            return real(*args, **kw)

        monkeypatch.setattr(owner, name, counted)


@pytest.mark.parametrize("pendant", [False, True])
def test_a_ring_of_alike_atoms_is_written_a_few_times_not_once_per_atom(pendant, monkeypatch):
    # the tie between the walk's alike starts is broken by the order of the
    # part's smallest text: the symmetries met while finding it leave a few
    # texts to write and one start to walk (they were two texts and one
    # walk per atom)
    ring = 240
    marked = 2 * ring if pendant else ring
    # the search in Python, whose texts can be counted (the compiled one is
    # held to it below)
    monkeypatch.setattr(smitokens, "_compiledsearch", lambda part, start: None)
    texts = Count(monkeypatch, smitokens._WritePlan, "emit")
    steps = Count(monkeypatch, smitokens, "_markstep")
    for fullH in (0, 1):
        kestrane.Kestrane(polyene(ring, pendant=pendant), fullH=fullH)
    # one read at each setting (at fullH 1 once every hydrogen is an atom,
    # not once more before): a few texts and at most two walks over the
    # marked atoms each
    assert texts.calls <= 2 * 4
    assert steps.calls <= 2 * 2 * marked


def test_hydrogens_kept_as_atoms_add_no_text_to_the_search(monkeypatch):
    """A ring of methylated cis/trans bonds with its hydrogens kept as atoms
    is searched as with them folded: one hydrogen of each methyl is tried
    as a start (the others are its images), and the hydrogens still tied
    once every other atom stands alone are set apart at once, not one
    refinement each."""
    text = "CC1=C(C)\\C(C)=C(C)\\C(C)=C(C)\\C(C)=C\\1C"
    texts, refinements = [], []
    for fullH in (0, 1):
        part = smitokens._component(kestrane.Kestrane(text, fullH=fullH)[0])
        plan = smitokens._WritePlan(part, isomeric=True, fullH=True)
        start = min(part, key=smitokens.atomInvariant)
        with monkeypatch.context() as m:
            emit = Count(m, smitokens._WritePlan, "emit")
            refine = Count(m, kestrane, "_refineranks")
            smitokens._stereosearch(plan, start)
        texts.append(emit.calls)
        refinements.append(refine.calls)
    assert texts[1] <= texts[0]
    assert refinements[1] <= refinements[0]


def test_the_central_atom_goes_over_the_ring_once_not_at_each_comparison(monkeypatch):
    mol = kestrane.Kestrane(polyene(120), fullH=1)
    mol.computedistances()
    mol.tallyDistanceIndexes()
    parts = Count(monkeypatch, smitokens, "_component")
    centre = mol.getCentralAtom(0, [])
    assert parts.calls <= 10
    # the same atom as the sort of the keys one by one
    monkeypatch.undo()
    picked = [t for t in mol if t.distanceIndex == centre.distanceIndex and t.symbol == "C"]
    assert sorted(picked, key=smitokens.tokenKeyValue)[0] is centre


def smallest_text(mol, pruned):
    """Root and ranks of the smallest isomeric text of the part of the
    molecule's first atom, trying every alike start or not."""
    part = smitokens._component(mol[0])
    plan = smitokens._WritePlan(part, isomeric=True, fullH=True)
    start = min(part, key=smitokens.atomInvariant)
    if pruned:
        root, ranks, symmetries = smitokens._stereosearch(plan, start)
    else:
        tried = smitokens._Orbits.tried
        smitokens._Orbits.tried = lambda self, x: False
        try:
            root, ranks, symmetries = smitokens._stereosearch(plan, start)
        finally:
            smitokens._Orbits.tried = tried
    return root, ranks, symmetries


def test_the_classes_of_alike_starts_point_every_atom_of_a_found_path_at_its_root():
    """The Python walk's classes shorten each path they follow, as the
    compiled walk's do: a long chain of joins is not walked again at every
    later look-up (each look-up would otherwise go over the ring)."""
    orbits = smitokens._Orbits()
    orbits.parent = {1: 2, 2: 3, 3: 4, 4: 5}
    assert orbits.find(1) == 5
    assert orbits.parent == {1: 5, 2: 5, 3: 5, 4: 5}


@pytest.mark.parametrize("text", RINGS)
def test_starts_a_symmetry_repeats_leave_the_smallest_text_as_it_was(text):
    mol = kestrane.Kestrane(text)
    full = smallest_text(mol, pruned=False)
    root, ranks, symmetries = smallest_text(mol, pruned=True)
    assert (root, ranks) == full[:2]
    # each symmetry maps the part onto itself, keys and bonds kept
    for mapping in symmetries:
        moved = {id(t): t for t in smitokens._component(mol[0])}
        for a, b in mapping.items():
            ta, tb = moved[a], moved[b]
            assert smitokens.atomInvariant(ta) == smitokens.atomInvariant(tb)
            assert sorted(x.bondType for x in ta.cbonds) == sorted(x.bondType for x in tb.cbonds)


def stereo_parts():
    """Molecules of the data files with a stereo mark, and the rings above."""
    texts = [s for s in inputs() if "@" in s or "/" in s or "\\" in s]
    return RINGS + texts[::4]


@pytest.mark.parametrize("fullH", [0, 1])
def test_the_compiled_search_gives_the_python_search(fullH, compiled_runs):
    wrong, searched, taken = [], 0, 0
    for text in stereo_parts():
        for part in parts(kestrane.Kestrane(text, fullH=fullH)):
            plan = smitokens._WritePlan(part, isomeric=True, fullH=True)
            start = min(part, key=smitokens.atomInvariant)
            if not plan._stereomarks(start):
                continue
            _, ranks, symmetries = smitokens._stereosearch(plan, start)
            searched += 1
            before = compiled_runs()["_stereosearch"]
            if smitokens._compiledsearch(part, start) != (ranks, symmetries):
                wrong.append(text)
            taken += compiled_runs()["_stereosearch"] - before
    assert not wrong, wrong[:3]
    assert taken == searched > 100


@pytest.mark.parametrize("fullH", [0, 1])
def test_the_search_without_the_compiled_ranking_tries_the_same_choices(fullH, monkeypatch):
    """Where the compiled ranking is not built, the search in Python refines
    each choice among tied atoms itself: it finds the compiled ranking's
    smallest text, not the one order the atoms' reading would give (four
    alike propenyls: another start, other isomer values)."""
    texts = RINGS + ["C/C=C/C(/C=C/C)=C(/C=C/C)/C=C/C", "C/C=C/C(C)=C(/C=C/C)/C=C/C"]
    wrong = []
    for text in texts:
        part = smitokens._component(kestrane.Kestrane(text, fullH=fullH)[0])
        plan = smitokens._WritePlan(part, isomeric=True, fullH=True)
        start = min(part, key=smitokens.atomInvariant)
        found = smitokens._stereosearch(plan, start)
        with monkeypatch.context() as m:
            m.setattr(smitokens, "_COMPILED", [None])
            if smitokens._stereosearch(plan, start)[:2] != found[:2]:
                wrong.append(text)
    assert not wrong, wrong


def parts(mol):
    seen, out = set(), []
    for t in mol:
        if id(t) not in seen:
            part = smitokens._component(t)
            seen.update(id(u) for u in part)
            out.append(part)
    return out


@pytest.mark.parametrize("text", RINGS)
@pytest.mark.parametrize("fullH", [False, True])
def test_the_compiled_writer_gives_the_token_writer_text_of_a_symmetric_ring(text, fullH, compiled_runs):
    mol = kestrane.Kestrane(text, fullH=int(fullH))
    tokens = list(mol)
    for t in tokens:
        t.written = False
    compiled = kestrane._writesmiles(tokens, tokens[0], True, fullH)
    for t in tokens:
        t.written = False
    python = tokens[0]._getsmiles_python(mol, tokens, True, fullH)
    assert compiled[:2] == (python[0], python[2])
    assert compiled_runs()["_writesmiles"] == 1


@pytest.mark.parametrize("text", RINGS)
@pytest.mark.parametrize("held", [False, True])
def test_the_walk_from_one_start_of_each_symmetry_class_keeps_the_places(text, held, monkeypatch):
    mol = kestrane.Kestrane(text)
    tokens = list(mol) if not held else [t for t in mol if t.rawiso]
    pruned = smitokens._markplaces(tokens, held=held)
    monkeypatch.setattr(smitokens, "_apartstarts", lambda candidates, *rest: candidates)
    assert smitokens._markplaces(tokens, held=held) == pruned


def recorded():
    rows = []
    for line in (DATA / "ring_isomers.tsv").read_text().splitlines():
        text, *values = line.split("\t")
        rows.append((text, [[int(v) for v in column.split(",")] for column in values]))
    return rows


RECORDED = recorded()
CHUNK = 32


def test_the_recorded_rings_cover_the_tie_and_its_shapes():
    texts = [text for text, _ in RECORDED]
    assert len(texts) > 200
    assert any(t.startswith("C1=C/C=C/C=C/C=C/") for t in texts)  # all trans
    assert any("(/C)=C(/C)" in t for t in texts)  # marked methyls all round
    assert any("2" in t for t in texts)  # fused rings


@pytest.mark.parametrize("first", range(0, len(RECORDED), CHUNK))
def test_isomer_values_are_those_recorded_before_the_walk_took_one_start_per_symmetry(first):
    wrong = []
    for text, values in RECORDED[first:first + CHUNK]:
        got = [[t.iso for t in kestrane.Kestrane(text, isoalgo=algo, fullH=full)]
               for full in (0, 1) for algo in (QC.ISOALGO_0, QC.ISOALGO_PAIR)]
        if got != values:
            wrong.append(text)
    assert not wrong, wrong[:3]
