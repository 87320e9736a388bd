"""Who keeps the objects of a molecule: the atoms own their bonds and a bond
holds the atoms of a molecule weakly; everything of a molecule a caller can
store into stays walked by the collector; every atom a caller can still
reach keeps its neighbours, and a dropped molecule is freed whole, whatever
was done to it."""
import copy
import gc
import pickle
import weakref

import pytest

from korvel.core import bonds as B
from korvel.core import smiparserspec
from korvel.core.kestrane import Kestrane
from korvel.core.smitokens import SmiToken


def _grammar(text):
    # (put back as it was, even when the direct reader is not yet set up:
    # a "read" left at None would turn it off for the tests that follow)
    with pytest.MonkeyPatch.context() as m:
        m.setitem(smiparserspec._DIRECT, "read", None)
        return Kestrane(text)


def _popped(text):
    mol = Kestrane(text)
    out = mol.pop()
    return mol, [out]


def _free_neighbour(text):
    mol = Kestrane(text)
    free = SmiToken(None, 9, "N")
    mol[0].setcbondto(free)
    return mol, [free]


def _made(how, text):
    """(molecule, tokens of it outside its list) made the way `how` says."""
    if how == "read":
        return Kestrane(text), []
    if how == "fullH":
        return Kestrane(text, fullH=1), []
    if how == "grammar":
        return _grammar(text), []
    if how == "popped":
        return _popped(text)
    if how == "free neighbour":
        return _free_neighbour(text)
    if how == "deep copy":
        return copy.deepcopy(list(Kestrane(text))), []
    if how == "pickle":
        return pickle.loads(pickle.dumps(list(Kestrane(text)))), []
    raise AssertionError(how)


HOWS = ["read", "fullH", "grammar", "popped", "free neighbour", "deep copy", "pickle"]


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("text", ["OCC(=O)c1ccccc1[C@@H](F)Cl", "F/C=C/C1CC1.[Na+]", "[H]C([H])([H])O"])
def test_a_dropped_molecule_is_freed_whole(how, text):
    mol, outside = _made(how, text)
    refs = [weakref.ref(t) for t in list(mol) + outside]
    refs += [weakref.ref(b) for t in list(mol) + outside for b in t.cbonds]
    del mol, outside
    gc.collect()
    gc.collect()  # a free token's own cycle is found once the molecule is gone
    assert [r for r in refs if r() is not None] == []


@pytest.mark.parametrize("how", ["read", "grammar", "fullH"])
def test_everything_of_a_molecule_a_caller_can_store_into_is_walked_by_the_collector(how):
    mol = _made(how, "OCC(=O)c1ccccc1[C@@H](F)Cl")[0]
    toks = list(mol)
    bonds = list({id(b): b for t in toks for b in t.cbonds}.values())
    parser = mol.parser
    stored = toks + [t.cbonds for t in toks] + bonds + [mol._Kestrane__smitokens, toks[0]._kin]
    stored += [mol.lexer, parser, parser.symstack, parser.statestack] + list(parser.symstack)
    assert [o for o in stored if not gc.is_tracked(o)] == []
    # (a member dictionary is walked as soon as it holds a container)
    toks[0].x = []
    assert gc.is_tracked(vars(toks[0]))
    # only the weak references a bond holds its atoms by, which hold
    # nothing, may be left out
    assert all(type(x) is weakref.ref for b in bonds for x in b._atoms)


def _owner_kept_on_an_atom(mol):
    mol[0].setcbondto(SmiToken(mol, -1, "Na"))  # an atom that holds the molecule


def _chiral_neighbours(mol):
    # two atoms that name each other: a cycle between atoms alone
    a, b = mol[1], mol[2]
    a._absolutechiral = (1, (b, None))
    b._absolutechiral = (1, (a, None))


def _token_added(mol):
    mol.append(SmiToken(mol._Kestrane__smitokens, len(mol), "Cl"))
    mol[0].setcbondto(mol[-1])


@pytest.mark.parametrize("change", [_owner_kept_on_an_atom, _chiral_neighbours, _token_added])
def test_a_molecule_changed_after_reading_is_still_freed_whole(change):
    mol = Kestrane("OCC(=O)c1ccccc1N")
    change(mol)
    gc.collect()
    refs = [weakref.ref(mol), weakref.ref(mol.lexer)] + [weakref.ref(t) for t in mol]
    del mol
    gc.collect()
    assert [r for r in refs if r() is not None] == []


@pytest.mark.parametrize("how", ["read", "grammar", "fullH"])
def test_an_atom_held_alone_keeps_its_neighbours(how):
    mol = _made(how, "OC(N)C=O")[0]
    atom = next(t for t in mol if t.symbol == "C")  # the one bonded to O and N
    del mol
    gc.collect()
    assert sorted(b.linkedto(atom).symbol for b in atom.cbonds if b.linkedto(atom).symbol != "H") \
        == ["C", "N", "O"]
    assert all(atom in b.atoms() for b in atom.cbonds)


@pytest.mark.parametrize("how", ["read", "grammar"])
def test_an_atom_taken_out_of_the_list_lives_while_its_bond_is_held(how):
    mol = _made(how, "OCCO")[0]
    carbon = mol[2]
    mol.pop()
    gc.collect()
    bond = carbon.cbonds[-1]
    assert bond.linkedto(carbon).symbol == "O"
    assert [t.symbol for t in bond.atoms()] == ["C", "O"]


def test_free_standing_tokens_are_kept_by_their_bond():
    a = SmiToken(None, 0, "C")
    a.setcbondto(SmiToken(None, 1, "O"))
    gc.collect()
    assert a.cbonds[0].linkedto(a).symbol == "O"


def test_a_bond_kept_without_its_molecule_says_so():
    bond = Kestrane("CCO")[0].cbonds[0]
    gc.collect()
    for call in (bond.atoms, lambda: bond.linkedto(None), lambda: bond.symbolFrom(None),
                 lambda: pickle.dumps(bond)):
        with pytest.raises(ReferenceError, match="gone with their molecule"):
            call()
    assert "gone" in repr(bond)


@pytest.mark.parametrize("copier", [
    copy.deepcopy, lambda m: pickle.loads(pickle.dumps(m)), lambda m: pickle.loads(pickle.dumps(m, 0)),
], ids=["deepcopy", "pickle", "pickle0"])
def test_copies_of_a_molecule_bond_their_own_atoms(copier):
    own = list(Kestrane("C/C=C/[C@@H](F)c1ccccc1"))
    copied = copier(own)
    place = {id(t): i for i, t in enumerate(copied)}
    for t, c in zip(own, copied):
        assert [b.linkedto(c) in copied for b in c.cbonds] == [True] * len(c.cbonds)
        assert [[place[id(a)] for a in b.atoms()] for b in c.cbonds] \
            == [[a.numero for a in b.atoms()] for b in t.cbonds]
        assert [(b.bondType, b.direction, b.broken) for b in c.cbonds] \
            == [(b.bondType, b.direction, b.broken) for b in t.cbonds]
    del own
    gc.collect()
    assert copied[0].cbonds[0].linkedto(copied[0]) is copied[1]


def test_a_bond_pickled_with_its_atoms_in_the_pair_reads_back():
    # the layout of bonds pickled when the pair held the atoms themselves
    own = list(Kestrane("CO"))
    bond = own[0].cbonds[0]
    assert bond.__getstate__()[1]["_atoms"] == tuple(own)
    read = B.SmiBond.__new__(B.SmiBond)
    read.__setstate__((None, {"_atoms": tuple(own), "bondType": 2, "direction": 0,
                              "_broken": 0, "_modelbroken": 0}))
    assert read.atoms() == tuple(own) and read.bondOrder == 2


def _layout_of_copy(copied, own, alone=None):
    """Faults in how a copied molecule holds its atoms, as a list of texts
    (`alone`: the bond handed back by a copy of that bond alone, which holds
    its atoms as such)."""
    faults = []
    mine, theirs = {id(t) for t in copied}, {id(t) for t in own}
    bonded = [t for t in copied if t.cbonds]
    bonds = {id(b): b for t in bonded for b in t.cbonds if b is not alone}.values()
    if not all(type(x) is weakref.ref for b in bonds for x in b._atoms):
        faults.append("a bond holds an atom as such")
    if any(id(a) not in mine for b in bonds for a in b.atoms()):
        faults.append("a bond refers to an atom not of the copy")
    if len({id(t._kin) for t in bonded}) != 1:
        faults.append("more than one kin list")
    if any(id(a) not in mine or id(a) in theirs for t in bonded for a in t._kin):
        faults.append("a kin list holds an atom not of the copy")
    return faults


COPIERS = {
    "deepcopy": copy.deepcopy,
    "deepcopy of one bond": lambda m: list(copy.deepcopy(m[3].cbonds[0]).atoms()[0]._mol),
    "deepcopy of one token": lambda m: list(copy.deepcopy(m[3])._mol),
    "pickle of one token": lambda m: list(pickle.loads(pickle.dumps(m[3]))._mol),
}
COPIERS.update({"pickle%d" % p: (lambda p: lambda m: pickle.loads(pickle.dumps(m, p)))(p)
                for p in range(pickle.HIGHEST_PROTOCOL + 1)})


@pytest.mark.parametrize("copier", list(COPIERS))
@pytest.mark.parametrize("text", ["C/C=C/[C@@H](F)c1ccccc1.[Na+]", "c1ccc2cc3ccccc3cc2c1CCOC1CC1"])
@pytest.mark.parametrize("order", ["as read", "reversed"])
def test_a_copy_holds_its_own_atoms_as_the_reader_does(copier, text, order):
    # Copies and pickles fill a bond before or after its atoms, as the
    # molecule is walked; either way the copy ends held as a read molecule is.
    own = list(Kestrane(text))
    if order == "reversed":
        own = own[::-1]
    copied = COPIERS[copier](own)
    alone = None
    if copier == "deepcopy of one bond":
        alone = {t.numero: t for t in copied}[own[3].numero].cbonds[0]
        assert all(type(x) is not weakref.ref for x in alone._atoms)
    assert _layout_of_copy(copied, own, alone) == []
    del alone
    refs = [weakref.ref(t) for t in copied]
    del copied
    gc.collect()
    assert [r for r in refs if r() is not None] == []


def test_two_molecules_joined_by_a_bond_share_one_kin_list():
    first, second = Kestrane("CCO"), Kestrane("NC=O")
    first[2].setcbondto(second[0])
    assert first[0]._kin is second[2]._kin
    assert sorted(t.symbol for t in first[0]._kin) == ["C", "C", "C", "N", "O", "O"]
    held = second[2]
    del first, second
    gc.collect()
    # the atom held keeps, through the new bond, the first molecule too
    walked, todo = set(), [held]
    while todo:
        t = todo.pop()
        if id(t) not in walked:
            walked.add(id(t))
            todo.extend(b.linkedto(t) for b in t.cbonds)
    assert len(walked) == 6


def test_the_parser_of_a_read_molecule_parses_again():
    mol = Kestrane("c1ccccc1O")
    lexer = mol.lexer
    lexer.Kestrane, lexer.tokringlist, lexer.tokringdict = [], [], {}
    mol.parser.parse("CCN", lexer=lexer)
    assert [t.symbol for t in lexer.Kestrane] == ["C", "C", "N"]
    assert [s.type for s in mol.parser.symstack] == ["$end", "smiles"]
    # and the molecule, its lexer and parser still go
    refs = [weakref.ref(o) for o in (mol, lexer, mol.parser)]
    del mol, lexer
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


@pytest.mark.parametrize("copier", [copy.deepcopy] + [
    (lambda p: lambda b: pickle.loads(pickle.dumps(b, p)))(p) for p in range(pickle.HIGHEST_PROTOCOL + 1)
], ids=["deepcopy"] + ["pickle%d" % p for p in range(pickle.HIGHEST_PROTOCOL + 1)])
def test_a_bond_copied_on_its_own_keeps_its_copied_molecule(copier):
    # the copy of a lone bond is the caller's only way to the molecule copied with it
    own = list(Kestrane("C/C=C/[C@@H](F)c1ccccc1"))
    bond = own[1].cbonds[1]
    copied = copier(bond)
    gc.collect()
    first, second = copied.atoms()
    assert (first.symbol, second.symbol, copied.bondType) == ("C", "C", bond.bondType)
    assert copied in first.cbonds and copied.linkedto(first) is second
    assert len(list(first._mol)) == len(own)
    assert {id(a) for a in copied.atoms()}.isdisjoint(id(t) for t in own)


# Run in a child so that a crash of the collector shows as a signal rather
# than taking the test run down.  What a caller hangs on the lexer or the
# parser a molecule keeps (those are left out of the collector) may keep
# them alive, but dropping, re-reading and collecting never crashes.
_HUNG_ON_THE_READER = r"""
import gc, sys, threading, weakref
from korvel.core import smiparserspec
from korvel.core.kestrane import Kestrane
if sys.argv[1] == "grammar":
    smiparserspec._DIRECT["read"] = None
gc.callbacks.append(lambda phase, info: gc.get_objects(generation=0))
texts = ["c1ccccc1-c1ccccc1", "C[C@H](N)C(=O)O", "C/C=C/Cl", "[Na+].[Cl-]"]
hangs = [
    lambda m: setattr(m.lexer, "me", m.lexer),
    lambda m: setattr(m.lexer, "x", [m.lexer, {}]),
    lambda m: setattr(m.parser, "me", m.parser),
    lambda m: (setattr(m.lexer, "p", m.parser), setattr(m.parser, "lx", m.lexer)),
    lambda m: setattr(m.lexer, "mol", m),
    lambda m: setattr(m.parser, "f", m.getSmiles),
    lambda m: setattr(m.parser, "atoms", list(m)),
]
def work(rounds):
    for i in range(rounds):
        mol = Kestrane(texts[i % len(texts)])
        hangs[i % len(hangs)](mol)
        if i % 3 == 0:
            mol.lexer.Kestrane, mol.lexer.tokringlist, mol.lexer.tokringdict = [], [], {}
            mol.parser.parse("CC(=O)c1ccccc1-c1ccncc1", lexer=mol.lexer)
        kept = list(mol)[0] if i % 2 else None
        del mol
        if i % 5 == 0:
            gc.collect()
        del kept
threads = [threading.Thread(target=work, args=(150,)) for _ in range(3)]
for t in threads:
    t.start()
work(150)
for t in threads:
    t.join()
gc.collect()
# a molecule with nothing hung on its reader still goes whole
mol = Kestrane("c1ccccc1-c1ccccc1")
refs = [weakref.ref(o) for o in (mol, mol.lexer, mol.parser, list(mol)[0])]
del mol
gc.collect()
assert [r() for r in refs] == [None] * 4
print("ok")
"""


@pytest.mark.parametrize("reader", ["direct", "grammar"])
def test_objects_hung_on_a_kept_reader_never_crash_the_collector(reader):
    import os
    import subprocess
    import sys
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-X", "dev", "-c", _HUNG_ON_THE_READER, reader],
                          capture_output=True, text=True, env=env, timeout=300)
    assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
    assert done.stdout.strip() == "ok"


def _anatomy(mol):
    """What a molecule is made of, its atoms and bonds named by their
    places: every member of every atom in the order it was set, the atoms of
    its kin list, and each bond's atoms (held weakly or as such) and members."""
    toks = list(mol)
    place = {id(t): i for i, t in enumerate(toks)}
    bonds = {}
    for t in toks:
        for b in t.cbonds:
            bonds.setdefault(id(b), len(bonds))

    def name(v):
        if v is mol:
            return "molecule"
        if id(v) in place:
            return ("atom", place[id(v)])
        if id(v) in bonds:
            return ("bond", bonds[id(v)])
        if type(v) in (list, tuple):
            return type(v)(name(x) for x in v)
        return v

    atoms = [([(k, name(v)) for k, v in vars(t).items()], name(getattr(t, "_kin", None))) for t in toks]
    held = {id(b): b for t in toks for b in t.cbonds}.values()
    links = [(name(b.atoms()), [type(x) is weakref.ref for x in b._atoms], b.bondType, b.direction, b._broken,
              b._modelbroken) for b in held]
    return atoms, links


HYDROGENS = ["CC(=O)O", "C[C@H](F)Cl", "[C@@H](F)(Cl)Br", "N[C@@H]1CC[C@H](O)CC1", "F/C=C/C", "[H]/C=C/C",
             "[2H]C([2H])C", "C", "O.N", "[NH4+]", "[CH3-]", "[HH]", "[H][H]", "[H]", "[Na+].[Cl-]", "c1ccncc1",
             "CC1=C(C)\\C(C)=C(C)\\C(C)=C(C)\\C(C)=C\\1C"]


@pytest.mark.parametrize("how", ["read", "grammar"])
def test_the_hydrogens_the_completion_makes_are_made_as_the_classes_make_them(how, monkeypatch):
    # the completion makes each hydrogen atom itself while the token and
    # bond classes are the stock ones; a class changed (here a method only
    # wrapped), the classes make them: the same molecule either way
    def made(text):
        return _grammar_full(text) if how == "grammar" else Kestrane(text, fullH=1)

    def loose(mol):  # hydrogen bonds whose pair the collector does not walk
        return sum(not gc.is_tracked(t.cbonds[0]._atoms) for t in mol if t.symbol == "H" and t.cbonds)

    here = [made(text) for text in HYDROGENS]
    bonding = SmiToken.setcbondto
    monkeypatch.setattr(SmiToken, "setcbondto", lambda self, *a, **k: bonding(self, *a, **k))
    through = [made(text) for text in HYDROGENS]
    assert [_anatomy(m) for m in here] == [_anatomy(m) for m in through]
    # (the pairs of its hydrogens' bonds left out of the walks, as the
    # direct reading leaves them: the completion made them)
    assert sum(map(loose, here)) > sum(map(loose, through))


def _grammar_full(text):
    with pytest.MonkeyPatch.context() as m:
        m.setitem(smiparserspec._DIRECT, "read", None)
        return Kestrane(text, fullH=1)
