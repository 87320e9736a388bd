"""Extreme rows and extreme lower-triangle entries of a matrix."""
import numpy as np
import pytest

import korvel.core.qxtoolbox as qx


def column_matrix(values):
    """Rows [k, value] so that column 1 holds the ranking keys."""
    return np.array([[k, v] for k, v in enumerate(values)])


def ranked_names(result):
    return [[name for name, _ in part] for part in result]


# (column-1 values, names, nb, indextest, names in the max list, names in the min list)
ROW_CASES = [
    ([4, 9, -2, 7, 0, 5], "abcdef", 2, 1, "bd", "ec"),
    ([4, 9, -2, 7, 0], "abcde", 10, 1, "bd", "ec"),     # capped to half the rows; "a" in neither
    ([3, 1, 4, 2], "abcd", 2, 1, "ca", "db"),
    ([5, 5, 5], ["r1", "r2", "r3"], 1, 1, ["r1"], ["r3"]),  # ties keep row order
    ([1, 3, 2, 0], "abcd", 1, -1, "b", "d"),             # last column
    ([1, 3, 2, 0, 9, 8], "abc", 3, 1, "bca", "bca"),     # fewer names than rows
    ([], "", 10, 1, "", ""),
]


@pytest.mark.parametrize("values, names, nb, indextest, top, bottom", ROW_CASES)
def test_extreme_rows(values, names, nb, indextest, top, bottom):
    mat = column_matrix(values) if values else np.zeros((0, 2))
    result = qx.getMinMaxMatrix(mat, names, nb=nb, indextest=indextest)
    assert ranked_names(result) == [list(top), list(bottom)]


def test_extreme_rows_are_views_of_the_matrix_paired_with_their_names():
    mat = column_matrix([4, 9, -2, 7])
    names = [("n", 1), ("n", 2), ("n", 3), ("n", 4)]
    top, bottom = qx.getMinMaxMatrix(mat, names, 1, 1)
    assert top[0][0] is names[1] and top[0][1].base is mat
    assert bottom[0][0] is names[2] and list(bottom[0][1]) == [2, -2]


def reference_sym(mat, nb, withdiag):
    n = mat.shape[0]
    nb = min(nb, n // 2)
    cells = [(i, j, abs(mat[i, j])) for i in range(n) for j in range(i + 1 if withdiag else i)]
    ranked = [(i, j) for i, j, _ in sorted(cells, key=lambda c: c[2], reverse=True)]
    return (ranked[:nb], ranked[-nb:]) if nb > 0 else ([], [])


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64, np.int16, object])
@pytest.mark.parametrize("withdiag", [True, False])
def test_extreme_entries_match_the_stable_ranking(dtype, withdiag):
    rng = np.random.default_rng(7)
    for n in (1, 2, 3, 5, 8, 13, 40):
        # few distinct values, both signs: many ties
        mat = rng.integers(-3, 4, size=(n, n)).astype(dtype)
        for nb in (1, 2, 4, 10):
            got = qx.getMinMaxMatrixSym(mat, nb=nb, withdiag=withdiag)
            assert got == reference_sym(mat, nb, withdiag)


@pytest.mark.parametrize("mat, nb, withdiag, expected", [
    (np.ones((3, 3)), 1, True, ([(0, 0)], [(2, 2)])),
    (np.array([[0, 9, 9], [-5, 1, 9], [3, 0, 2]]), 1, False, ([(1, 0)], [(2, 1)])),  # upper triangle unread
    (np.arange(9.0).reshape(3, 3), 10, True, ([(2, 2)], [(0, 0)])),
    (np.array([[1.0, 0], [2, 3]]), 1, False, ([(1, 0)], [(1, 0)])),
])
def test_extreme_entries(mat, nb, withdiag, expected):
    assert qx.getMinMaxMatrixSym(mat, nb=nb, withdiag=withdiag) == expected


@pytest.mark.parametrize("call, error, text", [
    (lambda: qx.getMinMaxMatrixSym(np.zeros((2, 3))), TypeError,
     "getMinMaxMatrixSym first param must be a square symetric matrix"),
    (lambda: qx.getMinMaxMatrixSym(np.zeros(3)), ValueError, None),
    (lambda: qx.getMinMaxMatrix(np.zeros(3), "abc"), ValueError, None),
    (lambda: qx.getMinMaxMatrix([[1, 2]], "a"), AttributeError, None),
    (lambda: qx.getMinMaxMatrix(np.zeros((2, 2)), "ab", indextest=5), IndexError, None),
    (lambda: qx.getMinMaxMatrix(np.zeros((2, 2)), "ab", 1, 0, 9), TypeError, None),
])
def test_extremes_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    if text is not None:
        assert str(info.value) == text
