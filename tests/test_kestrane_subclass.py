"""Calls a molecule makes on itself go through the instance: a subclass's
overrides are honoured, while the module's own class gives the same results
as before."""
import pytest

from korvel import qxconstants as QC

from korvel.core import kestrane
Kestrane = kestrane.Kestrane


class Recording(Kestrane):
    """Logs the molecule's calls on itself and otherwise changes nothing."""

    def __init__(self, *args, **kw):
        self.log = []
        super().__init__(*args, **kw)

    def setGraph(self):
        self.log.append("setGraph")
        return super().setGraph()

    def remove(self, target):
        self.log.append("remove")
        return super().remove(target)

    def normalizeNumeros(self):
        self.log.append("normalizeNumeros")
        return super().normalizeNumeros()

    def splitIsoGroup(self, lst):
        self.log.append("splitIsoGroup")
        return super().splitIsoGroup(lst)

    def ReduceIsoGroup(self, lst):
        self.log.append("ReduceIsoGroup")
        return super().ReduceIsoGroup(lst)

    def bonds(self):
        self.log.append("bonds")
        return super().bonds()


class NoBonds(Kestrane):
    """A molecule whose bond walk gives nothing."""

    def bonds(self):
        return iter(())


def test_graph_builds_through_the_subclass_setGraph():
    mol = Recording("CCO")
    mol.log.clear()
    graph = mol.graph
    assert mol.log == ["setGraph"]
    assert graph.number_of_edges() == 2
    mol.graph
    assert mol.log == ["setGraph"]  # cached until the molecule changes


@pytest.mark.parametrize("text,fullH,removes,renumbers", [
    ("[H]C([H])([H])[H]", 0, 4, 1),  # four hydrogens folded, one renumbering
    ("[H][H]", 0, 2, 1),
    ("CC", 0, 0, 0),  # nothing to fold
    ("C", 1, 0, 4),  # four hydrogens added, renumbered after each
])
def test_hydrogen_completion_removes_and_renumbers_through_the_subclass(text, fullH, removes, renumbers):
    mol = Recording(text, fullH=fullH)
    assert mol.log.count("remove") == removes
    assert mol.log.count("normalizeNumeros") == renumbers
    plain = Kestrane(text, fullH=fullH)
    assert [t.symbol for t in mol] == [t.symbol for t in plain]
    assert [t.numero for t in mol] == list(range(len(plain)))


@pytest.mark.parametrize("text", ["F/C=C/F", "C/C=C/C=C/C", "C/C(=N\\OC(=O)NC)/SC"])
def test_group_rule_splits_and_reduces_through_the_subclass(text):
    mol = Recording(text, isoalgo=QC.ISOALGO_0)
    assert "ReduceIsoGroup" in mol.log
    assert [t.iso for t in mol] == [t.iso for t in Kestrane(text, isoalgo=QC.ISOALGO_0)]


def test_group_rule_takes_the_subclass_split():
    class NoSplit(Kestrane):
        def splitIsoGroup(self, lst):
            return []

    class Split(Kestrane):
        pass

    text = "C/C=C/C=C/C"
    # Without the split the six marked atoms stay one group and are trimmed
    # as one: the values differ from the split groups'.
    split = [t.iso for t in Split(text, isoalgo=QC.ISOALGO_0)]
    nosplit = [t.iso for t in NoSplit(text, isoalgo=QC.ISOALGO_0)]
    assert split == [t.iso for t in Kestrane(text, isoalgo=QC.ISOALGO_0)]
    assert nosplit != split


@pytest.mark.parametrize("call,own_result", [
    (lambda m: m.ringClosureMax(), 1),
    (lambda m: (m.clearbrokens(), [b.broken for t in m for b in t.cbonds if b.broken])[1], []),
])
def test_ring_mark_walks_use_the_subclass_bonds(call, own_result):
    assert call(Kestrane("C1CC1")) == own_result
    mol = NoBonds("C1CC1")
    closures = [b.broken for t in mol for b in t.cbonds if b.broken]
    result = call(mol)
    # The subclass's walk gives no bond: nothing is reset, nothing is found.
    if own_result == 1:
        assert result == 0
    else:
        assert result == closures and closures


def test_model_ring_reset_uses_the_subclass_bonds():
    for cls, expect_cleared in ((Kestrane, True), (NoBonds, False)):
        mol = cls("C1CC1")
        for t in mol:
            for b in t.cbonds:
                b._modelbroken = 5
        mol.clearModelBrokens()
        assert mol._ringmodel == 0
        cleared = all(b.modelbroken == 0 for t in mol for b in t.cbonds)
        assert cleared is expect_cleared


def test_recording_subclass_walks_bonds_through_its_method():
    mol = Recording("C1CC1")
    mol.log.clear()
    assert mol.ringClosureMax() == 1
    mol.clearbrokens()
    mol.clearModelBrokens()
    assert mol.log == ["bonds", "bonds", "bonds"]
