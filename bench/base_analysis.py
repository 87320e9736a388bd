"""Speed of the base analysis against the work it cannot avoid, run in the
same process: the same molecules parsed and analysed by a plain Python loop
(`Kestrane(smiles)`, with the analysis's parse settings, then `analyse`), with nothing added up.  A ratio near 1
means reading the rows, adding up the statistics, the report and the CSV
file cost next to nothing beside the parsing.

    python3 bench/base_analysis.py
"""

import io
import os
import tempfile
from pathlib import Path

import measured  # noqa: F401  (first: the build it measures)
from korvel.core import qxprograms
from korvel import qxconstants as QC
from korvel.core.kestrane import Kestrane
from timing import best_of

DATA = Path(__file__).resolve().parents[1] / "tests" / "data"


def rows_of_esol():
    lines = (DATA / "esol_subset500.csv").read_text().splitlines()[1:]
    return [["m%d" % i] + line.rsplit(",", 1) for i, line in enumerate(lines)]


def reference(rows, fullH):
    res, grade, iso, chiral = [], 0, 0, 0
    for row in rows:
        mol = Kestrane(row[1].strip(), isoalgo=QC.ISOALGO_0, fullH=fullH)
        res, grade, iso, chiral = mol.analyse(res, grade, iso, chiral)[:4]


def main():
    print(measured.banner())
    rows = rows_of_esol()
    with tempfile.TemporaryDirectory() as tmp:
        target = os.path.join(tmp, "molecules.csv")
        for fullH in (0, 1):
            ref = best_of(lambda: reference(rows, fullH))
            ours = best_of(lambda: qxprograms.analysebase(rows, logstream=io.StringIO(), targetfilename=target,
                                                       fullH=fullH))
            print("analysebase, %d molecules, fullH=%d: %.3f s, parse+analyse loop %.3f s, ratio %.2f"
                  % (len(rows), fullH, ours, ref, ours / ref))


if __name__ == "__main__":
    main()
