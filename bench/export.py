"""Speed of the matrix extremes and of the workbook export against plain
Python/numpy references run in the same process, on projection matrices of
the size of real model sets (one row per molecule).

    python3 bench/export.py
"""

import os
import tempfile

import numpy as np

import measured  # noqa: F401  (first: the build it measures)
import korvel.core.qxtoolbox as qx
from timing import best_of


def reference_sym(mat, nb):
    """Stable descending ranking of the strict lower triangle by absolute value."""
    n = mat.shape[0]
    rows, cols = np.tril_indices(n, -1)
    order = np.argsort(-np.abs(mat[rows, cols]), kind="stable")
    pairs = list(zip(rows[order].tolist(), cols[order].tolist()))
    nb = min(nb, n // 2)
    return pairs[:nb], pairs[-nb:]


def reference_stats(proj):
    """The leverage statistics through numpy.ma, one row at a time."""
    out = []
    for ind, lig in enumerate(proj):
        mask = np.zeros(lig.shape)
        mask[ind] = 1
        lig2 = abs(np.ma.masked_array(lig, mask))
        out.append((lig[ind], np.mean(lig2), np.min(lig2), np.max(lig2)))
    return out


def main():
    print(measured.banner())
    rng = np.random.default_rng(1)
    for n in (300, 1000):
        x = rng.normal(size=(n, 5))
        proj = x @ np.linalg.pinv(x)
        assert qx.getMinMaxMatrixSym(proj, nb=10, withdiag=False) == reference_sym(proj, 10)
        ours = best_of(lambda: qx.getMinMaxMatrixSym(proj, nb=10, withdiag=False))
        ref = best_of(lambda: reference_sym(proj, 10))
        print("getMinMaxMatrixSym %4dx%-4d: %7.4f s, numpy argsort %7.4f s, ratio %.1fx"
              % (n, n, ours, ref, ref / ours))

        source = np.column_stack([rng.normal(size=n), rng.normal(size=n), np.diag(proj)])
        labels = ["mol%d" % i for i in range(n)]
        with tempfile.TemporaryDirectory() as tmp:
            export = os.path.join(tmp, "export.xlsx")
            single = os.path.join(tmp, "single.xlsx")
            ours = best_of(lambda: qx.saveNpsToXl(export, [(source, None, proj)], header=["obs", "calc", "lev"],
                                               lefter=labels, shortTitles=["proj"], minmax=10), 1)
            matrix = best_of(lambda: qx.saveNpToXl(single, source), 1)
        stats = best_of(lambda: reference_stats(proj), 1)
        print("saveNpsToXl with leverages %4d rows: %6.3f s; the same matrix alone %6.3f s (ratio %.1f); "
              "numpy.ma statistics alone %6.3f s" % (n, ours, matrix, ours / matrix, stats))


if __name__ == "__main__":
    main()
