"""Topological distances of molecules and the power-step helper adj2dist."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from smiles_graph import read_esol

from korvel.core import kestrane
Kestrane = kestrane.Kestrane


def reference_distances(mol, includebroken=False, maxiter=1000):
    """The distances as successive powers of the adjacency matrix give them
    (entries kept as 0/1 so that nothing overflows)."""
    toks = list(mol)
    n = len(toks)
    madj = np.zeros((n, n), dtype=int)
    for p, tok in enumerate(toks):
        for bond in tok.cbonds:
            if not includebroken and bond.modelbroken:
                continue
            madj[p, bond.linkedto(tok).numero] = 1
    dist = np.zeros((n, n), dtype=int)
    power = madj.copy()
    index = 1

    def step(k):
        done = True
        for i in range(n):
            for j in range(i):
                if dist[i, j] == 0 and power[i, j]:
                    dist[i, j] = dist[j, i] = k
                if dist[i, j] == 0:
                    done = False
        return done

    done = step(1)
    while not done and index < maxiter:
        index += 1
        power = ((power @ madj) > 0).astype(int)
        done = step(index)
    return dist, index


def ring_bond(mol, i, j):
    return mol[i].getBondTo(mol[j])


@pytest.mark.parametrize(
    "smiles, kwargs, expected, index",
    [
        ("C", {}, [[0]], 1),
        ("CC", {}, [[0, 1], [1, 0]], 1),
        ("CCCC", {}, [[abs(p - q) for q in range(4)] for p in range(4)], 3),
        ("CCCC", {"maxiter": 2},
         [[0, 1, 2, 0], [1, 0, 1, 2], [2, 1, 0, 1], [0, 2, 1, 0]], 2),
        ("CC(C)C", {}, [[0, 1, 2, 2], [1, 0, 1, 1], [2, 1, 0, 2], [2, 1, 2, 0]], 2),
        ("C1CC1", {}, [[0, 1, 1], [1, 0, 1], [1, 1, 0]], 1),
        ("C.C", {}, [[0, 0], [0, 0]], 1000),
        ("C.C", {"maxiter": 5}, [[0, 0], [0, 0]], 5),
        ("C.C", {"maxiter": 0}, [[0, 0], [0, 0]], 1),
        ("C.C", {"maxiter": -5}, [[0, 0], [0, 0]], 1),
        # the loop goes on while the exponent is below the limit
        ("CCCC", {"maxiter": 2.5}, [[abs(p - q) for q in range(4)] for p in range(4)], 3),
        ("C.C", {"maxiter": 2.5}, [[0, 0], [0, 0]], 3),
        ("CC.C", {"maxiter": 3}, [[0, 1, 0], [1, 0, 0], [0, 0, 0]], 3),
        # limits beyond 64-bit integers: the first integer exponent not below
        ("C.C", {"maxiter": 10**30}, [[0, 0], [0, 0]], 10**30),
        ("C.C", {"maxiter": 1e30}, [[0, 0], [0, 0]], int(1e30)),
        ("CCC", {"maxiter": 10**30}, [[0, 1, 2], [1, 0, 1], [2, 1, 0]], 2),
    ],
)
def test_distance_matrix_and_index(smiles, kwargs, expected, index):
    mol = Kestrane(smiles)
    dist = mol.computedistances(**kwargs)
    assert isinstance(dist, np.ndarray)
    assert dist.dtype == np.dtype(int)
    assert dist.tolist() == expected
    assert mol.computedistancesindex == index
    for p, tok in enumerate(mol):
        assert tok.distances.tolist() == expected[p]
        assert tok._distances.tolist() == expected[p]


def test_ring_of_six_and_model_cut():
    mol = Kestrane("C1CCCCC1")
    dist = mol.computedistances()
    assert dist.max() == 3 and mol.computedistancesindex == 3
    ring_bond(mol, 0, 5)._modelbroken = 1
    dist = mol.computedistances()
    assert mol.computedistancesindex == 5
    assert dist.tolist() == [[abs(p - q) for q in range(6)] for p in range(6)]
    # one positional argument is includebroken: the cut bond counts again
    dist = mol.computedistances(True)
    assert dist.max() == 3 and mol.computedistancesindex == 3


def test_rows_are_copies_and_rewritten():
    mol = Kestrane("CCO")
    dist = mol.computedistances()
    mol[0]._distances[1] = 99
    assert dist[0, 1] == 1 and mol[1].distances[0] == 1
    first = mol[2].distances
    mol.computedistances(maxiter=1)
    assert mol.computedistancesindex == 1
    assert mol[2].distances is not first
    assert mol[2].distances.tolist() == [0, 1, 0]


def test_empty_molecule_sets_nothing():
    mol = Kestrane("C")
    mol.pop()
    assert mol.computedistances() is None
    assert not hasattr(mol, "computedistancesindex")


def test_too_many_arguments():
    mol = Kestrane("CC")
    with pytest.raises(TypeError):
        mol.computedistances(False, 10, 3)
    with pytest.raises(TypeError):
        mol.computedistances(limit=3)


def test_matches_matrix_powers_on_real_molecules():
    smiles = read_esol()[::7]
    for k, s in enumerate(smiles):
        mol = Kestrane(s)
        maxiter = (1000, 3, 2)[k % 3]
        got = mol.computedistances(maxiter=maxiter)
        want, index = reference_distances(mol, maxiter=maxiter)
        assert np.array_equal(got, want), s
        assert mol.computedistancesindex == index, s


# ----------------------------------------------------------------------
# adj2dist


def test_adj2dist_small_sizes_write_nothing():
    for size in (0, 1):
        d = np.zeros((2, 2), dtype=int)
        assert kestrane.adj2dist(np.ones((2, 2), dtype=int), d, 4, size) is True
        assert not d.any()


@pytest.mark.parametrize("dtype", [int, np.int32, np.float64])
def test_adj2dist_writes_first_reached_pairs(dtype):
    power = np.array([[0, 1, 0], [1, 0, 1], [0, 1, 0]], dtype=int)
    dist = np.zeros((3, 3), dtype=dtype)
    assert not kestrane.adj2dist(power, dist, 1, 3)
    assert dist.tolist() == [[0, 1, 0], [1, 0, 1], [0, 1, 0]]
    power2 = power @ power
    assert kestrane.adj2dist(power2, dist, 2, 3)
    # pairs already known keep their first distance
    assert dist.tolist() == [[0, 1, 2], [1, 0, 1], [2, 1, 0]]


def test_adj2dist_reads_only_the_lower_triangle():
    power = np.triu(np.ones((3, 3), dtype=int), 1)
    dist = np.zeros((3, 3), dtype=int)
    assert not kestrane.adj2dist(power, dist, 1, 3)
    assert not dist.any()


def test_adj2dist_keywords():
    dist = np.zeros((2, 2), dtype=int)
    res = kestrane.adj2dist(Mnadj=np.ones((2, 2)), MDist=dist, ind=7, ll=2)
    assert res and dist.tolist() == [[0, 7], [7, 0]]


# ----------------------------------------------------------------------
# what a call keeps: the matrix and one row per token, nothing more


def linked(kind, n):
    """A chain or n separate atoms, linked atom by atom (quicker than
    building a long chain from its text)."""
    mol = Kestrane(".".join(["C"] * n))
    if kind == "chain":
        for i in range(n - 1):
            mol[i].setcbondto(mol[i + 1])
    return mol


@pytest.mark.parametrize(
    "kind, n, maxiter, row_type, index",
    [
        ("parts", 5, 1000, np.int8, 1000),       # no distance at all
        ("chain", 128, 1000, np.int8, 127),      # largest distance 127
        ("chain", 129, 1000, np.int16, 128),
        ("chain", 300, 1000, np.int16, 299),
        ("chain", 300, 100, np.int8, 100),       # farther pairs stay 0
        ("chain", 300, 127.5, np.int16, 128),
    ],
)
def test_rows_take_the_smallest_type_that_holds_them(kind, n, maxiter, row_type, index):
    mol = linked(kind, n)
    dist = mol.computedistances(maxiter=maxiter)
    assert dist.dtype == np.dtype(int)
    assert mol.computedistancesindex == index
    want, want_index = reference_distances(mol, maxiter=maxiter) if n < 200 else (None, index)
    if want is not None:
        assert np.array_equal(dist, want)
        assert want_index == index
    if kind == "chain":
        expected = np.abs(np.subtract.outer(np.arange(n), np.arange(n)))
        expected[expected > index] = 0
        assert np.array_equal(dist, expected)
    for p, tok in enumerate(mol):
        assert tok.distances.dtype == row_type
        assert np.array_equal(tok.distances, dist[p])
        assert tok.distanceIndex == dist[p].max()
    # signed, so that differences of distances keep their sign
    assert (mol[0].distances - mol[-1].distances).min() < 0 or kind == "parts"


@pytest.mark.parametrize("maxiter", [1000, 2, 1])
def test_bond_listed_by_one_atom_only(maxiter):
    # the adjacency matrix is then not symmetric: row p's bonds decide the
    # lower-triangle pairs of p, and the matrix is filled symmetrically
    mol = Kestrane("CC(C)CCO")
    bond = mol[3].getBondTo(mol[4])
    mol[3].cbonds.remove(bond)
    got = mol.computedistances(maxiter=maxiter)
    want, index = reference_distances(mol, maxiter=maxiter)
    assert np.array_equal(got, want)
    assert np.array_equal(got, got.T)
    assert mol.computedistancesindex == index


@pytest.mark.parametrize("smiles, fails", [("C", False), ("CC", False), ("C1CC1", False),
                                           ("CCC", True), ("C.C", True)])
def test_limit_read_only_when_some_pair_is_not_bonded(smiles, fails):
    mol = Kestrane(smiles)
    if fails:
        with pytest.raises(TypeError):
            mol.computedistances(maxiter="many")
    else:
        mol.computedistances(maxiter="many")
        assert mol.computedistancesindex == 1


MEMORY_CHILD = """
import sys
import numpy as np
from korvel.core.kestrane import Kestrane

def high_water():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

kind, n = sys.argv[1], int(sys.argv[2])
mol = Kestrane(".".join(["C"] * n))
if kind == "chain":
    for i in range(n - 1):
        mol[i].setcbondto(mol[i + 1])
before = high_water()
dist = mol.computedistances(maxiter=2 * n)
print(high_water() - before, dist.itemsize, mol[0].distances.itemsize)
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads the process's peak memory")
@pytest.mark.parametrize("kind, n", [("chain", 2500), ("parts", 3000)])
def test_memory_is_the_matrix_and_the_rows(tmp_path, kind, n):
    script = tmp_path / "child.py"
    script.write_text(MEMORY_CHILD)
    env = dict(os.environ)
    root = str(Path(kestrane.__file__).resolve().parents[2])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    out = subprocess.run([sys.executable, str(script), kind, str(n)], env=env, capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    added, matrix_item, row_item = (int(v) for v in out.stdout.split())
    kept = (matrix_item + row_item) * n * n
    # the matrix and the rows, and no other table of the same size
    assert added < kept * 1.25 + 16 * 2**20, (added, kept)


ROOM_CHILD = """
import resource, sys
from korvel.core.kestrane import Kestrane
import numpy  # loaded at first use: here, not inside the room given

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024

big, small = int(sys.argv[1]), int(sys.argv[2])
mols = Kestrane("C" * big), Kestrane("C" * small)
# room for the matrix of the big molecule, not for its rows as well
limit = status("VmSize:") + int(big * big * 8 * 1.1)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
before = status("VmHWM:")
try:
    mols[0].computedistances(maxiter=2 * big)
    print("built")
except MemoryError as e:
    print(e)
print(status("VmHWM:") - before)
print(mols[1].computedistances(maxiter=2 * small).shape[0])
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads the process's memory")
def test_distances_no_memory_holds_are_refused_before_any_is_made(tmp_path):
    # The matrix was made and filled, then the rows failed: the whole
    # matrix taken for nothing, or the process killed when the machine's
    # memory, not a limit, ran out first.
    script = tmp_path / "child.py"
    script.write_text(ROOM_CHILD)
    env = dict(os.environ)
    root = str(Path(kestrane.__file__).resolve().parents[2])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    out = subprocess.run([sys.executable, str(script), "6000", "3000"], env=env, capture_output=True,
                         text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    refusal, added, small = out.stdout.splitlines()
    assert refusal.startswith("the distances of a molecule of 6000 atoms would take about 360.0 MB, more than "
                              "can be built in this process's memory (")
    assert "under its address-space limit" in refusal
    assert int(added) < 16 * 2**20
    assert small == "3000"  # a molecule that fits is built under the same limit


def _rings_and_a_part(n):
    """A chain with a ring closed every few atoms, and a part of two atoms
    on its own: n atoms in all."""
    atoms = ["C"] * (n - 2)
    digit = 0
    for i in range(0, n - 8, 7):
        digit = digit % 9 + 1
        atoms[i] += str(digit)
        atoms[i + 4] += str(digit)
    return "".join(atoms) + ".CO"


@pytest.mark.parametrize("n", [3, 63, 64, 65, 90])
@pytest.mark.parametrize("maxiter", [1000, 5, 1])
def test_matches_matrix_powers_around_one_word_of_atoms(n, maxiter):
    mol = Kestrane(_rings_and_a_part(n))
    assert len(mol) == n
    got = mol.computedistances(maxiter=maxiter)
    want, index = reference_distances(mol, maxiter=maxiter)
    assert np.array_equal(got, want)
    assert mol.computedistancesindex == index
    joined = Kestrane(_rings_and_a_part(n).replace(".", ""))
    got = joined.computedistances(includebroken=True, maxiter=maxiter)
    want, index = reference_distances(joined, includebroken=True, maxiter=maxiter)
    assert np.array_equal(got, want) and joined.computedistancesindex == index
