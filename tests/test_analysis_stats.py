"""Per-molecule statistics and their accumulation over a base."""

from collections import Counter

import pytest

from smiles_graph import Graph, read_base321

from korvel.core import kestrane
from korvel.core.atoms import keyAtoms
from korvel.core.qxutils import chargekey, chikey, gradekey, isokey

Kestrane = kestrane.Kestrane


@pytest.mark.parametrize(
    "smiles, atoms, maxgrade, counts, keys, cycles, charges",
    [
        ("C", ["C"], 0, {"C": 1, gradekey(0): 1}, ["C", gradekey(0)], 0, []),
        ("OCC", ["O", "C"], 2,
         {"O": 1, "C": 2, gradekey(1): 2, gradekey(2): 1},
         ["O", gradekey(1), "C", gradekey(2)], 0, []),
        ("C1CC1", ["C"], 2, {"C": 3, gradekey(2): 3}, ["C", gradekey(2)], 1, []),
        ("C1CC2CCC12", ["C"], 3, {"C": 6, gradekey(2): 4, gradekey(3): 2},
         ["C", gradekey(2), gradekey(3)], 2, []),
        ("[NH4+].[NH4+]", ["N"], 0, {"N": 2, gradekey(0): 2, chargekey(1): 2},
         [chargekey(1), "N", gradekey(0)], 0, [chargekey(1)]),
        ("[O-]C.[Na+]", ["O", "C", "Na"], 1,
         {"O": 1, "C": 1, "Na": 1, gradekey(1): 2, gradekey(0): 1,
          chargekey(-1): 1, chargekey(1): 1},
         [chargekey(-1), "O", gradekey(1), "C", chargekey(1), "Na", gradekey(0)],
         0, [chargekey(-1), chargekey(1)]),
    ],
)
def test_one_molecule(smiles, atoms, maxgrade, counts, keys, cycles, charges):
    mol = Kestrane(smiles)
    res = mol.analyseinitiale(True)
    assert len(res) == 8
    assert res[0] == atoms and res[1] == maxgrade
    assert (res[2], res[3]) == (0, 0)
    assert dict(res[4]) == counts
    assert res[4]["never seen"] == 0  # a missing key counts from 0
    assert res[5] == keys and res[6] == cycles and res[7] == charges
    short = mol.analyseinitiale()
    assert short == (res[0], res[1], res[2], res[3], res[6], res[7])


def test_isomer_and_chirality_maxima():
    mol = Kestrane("F/C=C/C[C@@H](N)O")
    res = mol.analyseinitiale(True)
    isos = [t.iso for t in mol if t.iso]
    chis = [t.chiral for t in mol if t.chiral]
    assert isos and chis
    assert res[2] == max(isos) and res[3] == max(chis)
    assert res[4][isokey(max(isos))] == isos.count(max(isos))
    assert res[4][chikey(max(chis))] == chis.count(max(chis))


def test_isomer_value_beyond_two_fails():
    mol = Kestrane("CC")
    mol[0]._iso = 3
    with pytest.raises(IndexError):
        mol.analyseinitiale()


def test_empty_molecule():
    mol = Kestrane("C")
    mol.pop()
    res = mol.analyseinitiale(True)
    assert res[0] == [] and res[1:4] == (0, 0, 0)
    assert dict(res[4]) == {} and res[5] == [] and res[6] == 0 and res[7] == []
    atoms = ["N", "C"]
    out = mol.analyse(atoms, 2, 1, 0)
    assert out[0] is atoms and atoms == ["C", "N"]
    assert out[1:4] == (2, 1, 0) and dict(out[4]) == {} and dict(out[5]) == {}


def test_analyse_accumulates_into_callers_objects():
    atoms = ["S"]
    occurs = Counter({"C": 5})
    occurmols = Counter({"C": 2})
    res = Kestrane("OCC").analyse(atoms, 5, 0, 0, 99, occurs, occurmols)
    assert res[0] is atoms and atoms == sorted(["S", "O", "C"], key=keyAtoms)
    assert res[1] == 5
    assert res[4] is occurs and occurs["C"] == 7 and occurs["O"] == 1
    assert res[5] is occurmols and occurmols["C"] == 3 and occurmols[gradekey(1)] == 1
    assert res[6:] == (0, [])
    res = Kestrane("OCC").analyse([], 0)
    assert res[1] == 2
    assert dict(res[5]) == {"O": 1, "C": 1, gradekey(1): 1, gradekey(2): 1}


def test_default_atom_list_is_shared():
    first = Kestrane("CO").analyse()
    second = Kestrane("[Se]").analyse()
    assert second[0] is first[0]
    assert {"C", "O", "Se"} <= set(second[0])
    assert second[0] == sorted(second[0], key=keyAtoms)


def test_base_totals_match_an_independent_count():
    atoms, grade, iso, chiral = [], 0, 0, 0
    totals, moltotals = Counter(), Counter()
    expected, expected_mols = Counter(), Counter()
    expected_grade = 0
    elements = set()
    for smiles in read_base321():
        mol = Kestrane(smiles)
        res = mol.analyse(atoms, grade, iso, chiral)
        atoms, grade, iso, chiral = res[:4]
        totals.update(res[4])
        moltotals.update(res[5])

        g = Graph(smiles)
        heavy = [i for i, a in enumerate(g.atoms) if a.element != "H"]
        keys = Counter()
        for i in heavy:
            keys[g.atoms[i].element] += 1
            elements.add(g.atoms[i].element)
            keys[gradekey(g.degree(i))] += 1
            if g.atoms[i].charge:
                keys[chargekey(g.atoms[i].charge)] += 1
            expected_grade = max(expected_grade, g.degree(i))
        expected.update(keys)
        expected_mols.update(set(keys))
        assert res[6] == g.ring_closures, smiles
        assert res[7] == list(dict.fromkeys(
            chargekey(g.atoms[i].charge) for i in heavy if g.atoms[i].charge)), smiles

    # isomer and chirality keys come on top of the structural ones
    structural = {k: v for k, v in totals.items()
                  if not any(k == isokey(n) or k == chikey(n) for n in (1, 2))}
    assert structural == dict(expected)
    assert {k: v for k, v in moltotals.items() if k in expected_mols} == dict(expected_mols)
    assert atoms == sorted(elements, key=keyAtoms)
    assert grade == expected_grade
