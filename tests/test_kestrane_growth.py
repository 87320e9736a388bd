"""Construction does work in proportion to the molecule: the atoms that the
ranking of atom invariants reads and the numbers written while hydrogens
are made explicit grow linearly with the chain, for chains of stereo
centres, of cis/trans double bonds and of plain atoms with their hydrogens
as atoms.  Counted, not timed: a chain four times as long does about four
times the work (a quadratic walk does sixteen)."""
import pytest

from korvel.core import kestrane, smitokens

Kestrane = kestrane.Kestrane


@pytest.fixture
def ranking_reads(monkeypatch):
    """Atoms read by the ranking of atom invariants (each call reads the
    whole connected part of the atom it ranks)."""
    fast = smitokens._fastinvariants()
    assert fast is not None, "the token module does not take the compiled invariants"
    count = [0]

    def many(tokens, *rest):
        count[0] += len(tokens)
        return fast[0](tokens, *rest)

    def one(token, *rest):
        count[0] += len(smitokens._component(token))
        return fast[1](token, *rest)

    monkeypatch.setattr(smitokens, "_FAST", [(many, one, fast[2])])
    return count


def work(count, text, **kw):
    count[0] = 0
    mol = Kestrane(text, **kw)
    return count[0], mol


SHAPES = {
    "stereo centres": lambda n: "C" + "[C@@H]" * n,
    "stereo centres with a branch": lambda n: "C" + "[C@@H](O)" * n,
    "cis/trans chain": lambda n: "C" + "/C=C/C" * n,
}


@pytest.mark.parametrize("fullH", [0, 1])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_ranking_reads_grow_linearly(ranking_reads, shape, fullH):
    small, mol = work(ranking_reads, SHAPES[shape](60), fullH=fullH)
    large, _ = work(ranking_reads, SHAPES[shape](240), fullH=fullH)
    assert large <= 6 * max(small, len(mol))
    # the marks were read as ever
    assert any(t.chiral or t.iso for t in mol)


def test_hydrogens_made_explicit_number_the_list_once(monkeypatch):
    writes = [0]
    own = smitokens.SmiToken.__setattr__

    def counting(self, name, value):
        if name == "_numero":
            writes[0] += 1
        own(self, name, value)

    monkeypatch.setattr(smitokens.SmiToken, "__setattr__", counting)
    counts = []
    for n in (50, 200):
        writes[0] = 0
        mol = Kestrane("C" * n, fullH=1)
        assert len(mol) == 3 * n + 2
        assert [t.numero for t in mol] == list(range(len(mol)))
        counts.append(writes[0])
    assert counts[1] <= 6 * counts[0]


@pytest.mark.parametrize("text", [
    "C[C@@H](O)[C@H](N)C(=O)O", "F/C=C/[C@H](Cl)C", "[C@@H]1(O)CC[C@H](N)CC1", "N[C@@](C)(O)/C=C\\F",
    "C/C=C/C=C/C=C(\\F)[C@H]1CC[C@@H](C1)[C@@]([H])(Cl)Br",
])
def test_keys_taken_once_read_the_marks_as_keys_taken_atom_by_atom(text, monkeypatch):
    once = [Kestrane(text, fullH=h) for h in (0, 1)]
    monkeypatch.setattr(smitokens, "_freezeinvariants", lambda *a, **k: False)
    each = [Kestrane(text, fullH=h) for h in (0, 1)]

    def marks(mol):
        return [(t.symbol, t.chiral, t.iso, t.rawiso, t.isolatediso, t._absolutechiral and t._absolutechiral[0],
                 [b.direction for b in t.cbonds]) for t in mol]

    for a, b in zip(once, each):
        assert marks(a) == marks(b)
        assert a.getSmiles(True) == b.getSmiles(True)
