"""The base analysis: statistics over a base of SMILES, the French report,
the per-molecule CSV file and the seventeen-value result."""

import csv
import os
import signal
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest

from korvel.core import qxprograms
from korvel.core import atoms
from korvel.core.atoms import keyAtoms
from korvel.core.qxutils import chargekey, chikey, gradekey, isokey
from smiles_graph import DATA, Graph
from programs_support import Rows

BASE321 = DATA / "Base321logP+M.csv"


class Writer(object):
    def __init__(self):
        self.texts = []

    def write(self, text):
        self.texts.append(text)


def expected_report(result):
    res, grade, occurs, occurmols, cycles, count = (result[0], result[1], result[4], result[5],
                                                    result[6], result[8] - 1)
    lines = ["Analyse de base de données de smiles\n", "champs: \n", "%d modèles\n" % count, "Occurences:\n"]
    lines += ["\t%s\t%d\t%d\n" % (a, occurs[a], occurmols[a]) for a in res]
    lines += ["\tgrd(%d)\t%d\n" % (i, occurs[gradekey(i)]) for i in range(1, grade + 1)]
    lines += ["\tiso(%d)\t%d\n" % (i, occurs[isokey(i)]) for i in (1, 2)]
    lines += ["\tchi(%d)\t%d\n" % (i, occurs[chikey(i)]) for i in (1, 2)]
    lines += ["\tcycles(%d) = %d\n" % kv for kv in cycles.items()]
    return lines


def test_base321_matches_an_independent_count(tmp_path):
    target = tmp_path / "molecules.csv"
    log = Writer()
    r = qxprograms.analysebase(filename=str(BASE321), logstream=log, targetfilename=str(target),
                               titlesfirst=True, fullH=0)
    assert len(r) == 17
    with open(BASE321, newline="") as f:
        rows = list(csv.reader(f, delimiter=";"))
    titles, rows = rows[0], rows[1:]

    occurs, occurmols, cycles, charges = Counter(), Counter(), Counter(), []
    elements, grade = set(), 0
    for row in rows:
        g = Graph(row[1])
        keys = Counter()
        for i, atom in enumerate(g.atoms):
            keys[atom.element] += 1
            keys[gradekey(g.degree(i))] += 1
            elements.add(atom.element)
            grade = max(grade, g.degree(i))
            if atom.charge:
                keys[chargekey(atom.charge)] += 1
                charges += [] if chargekey(atom.charge) in charges else [chargekey(atom.charge)]
        occurs.update(keys)
        occurmols.update(set(keys))
        cycles[g.ring_closures] += 1

    res, rgrade, iso, chiral, rocc, rmols, rcycles, delimiter, n = r[:9]
    assert res == sorted(elements, key=keyAtoms) and rgrade == grade
    assert (delimiter, n, r[13], r[14], r[15], r[16]) == (";", 321, titles[:3], None, charges, [])
    marks = {isokey(i) for i in (1, 2)} | {chikey(i) for i in (1, 2)}
    assert {k: v for k, v in rocc.items() if v and k not in marks} == dict(occurs)
    assert {k: v for k, v in rmols.items() if v and k not in marks} == dict(occurmols)
    assert dict(rcycles) == dict(cycles)
    assert rocc["never seen"] == 0  # count tables come back as count tables
    assert r[9] == [row[0] for row in rows] and r[10] == [row[1] for row in rows]
    assert r[11] == [float(row[2]) for row in rows]
    assert len(r[12]) == 321 and sum(sum(t.values()) for t in r[12]) == sum(occurs.values()) + sum(
        rocc[k] for k in marks)
    assert log.texts == expected_report(r)
    assert log.texts[2] == "320 modèles\n"

    with open(target, newline="") as f:
        written = list(csv.reader(f, delimiter=";"))
    assert written == [[str(i)] + row[:3] for i, row in enumerate(rows, 1)]


def run_fixture(tmp_path, **kwargs):
    rows = [
        ["m1", " CCO ", "1.5"],
        ["m2", "C&C", "2", "3"],          # rejected by the lexer
        ["m3"],                           # no SMILES cell
        ["m4", None, "1"],                # a SMILES cell that is no text
        ["m5", "C(C"],                    # rejected by the grammar
        ["m 6;\"x\"", "c1ccccc1", "0,5"],
        ["m7", "CC"],
        ["m8", "CCC"],                    # taken and dropped by maxlength
        ["m9", "CCCC"],                   # never taken
    ]
    source = Rows(rows)
    target = tmp_path / "out.csv"
    result = qxprograms.analysebase(source, maxlength=7, targetfilename=str(target), **kwargs)
    return source, result, target.read_bytes()


def test_errors_missing_cells_and_the_stop(tmp_path, capsys):
    source, r, written = run_fixture(tmp_path)
    errors = [
        "IndexError in SmileParser: C&C, , line: 1, name: m2",
        "Unreadable row 2: IndexError: list index out of range",
        "Unreadable row 3: AttributeError: 'NoneType' object has no attribute 'strip'",
        "Unexpected end of SMILES: C(C, , line: 4, pos: 3",
    ]
    assert r[16] == errors
    assert capsys.readouterr().err == "".join(e + "\n" for e in errors)
    # rows that could not be read leave no entry; parse errors keep theirs
    assert r[9] == ["m1", "m2", "m5", 'm 6;"x"', "m7"]
    assert r[10] == ["CCO", "C&C", "C(C", "c1ccccc1", "CC"]
    assert r[11] == [1.5, [2.0, 3.0], [], 0.5, []]
    assert len(r[12]) == 3
    assert (r[8], r[14], source.taken) == (8, 7, 8)
    assert dict(r[6]) == {0: 2, 1: 1}
    assert written == (b'1;m1; CCO ;1.5\r\n'
                       b'2;"m 6;""x""";c1ccccc1;0,5\r\n'
                       b'3;m7;CC\r\n')


def test_rows_of_one_ring_count(tmp_path):
    _, r, written = run_fixture(tmp_path, cyclemax=1)
    assert written == b'1;"m 6;""x""";c1ccccc1;0,5\r\n'
    assert len(r[12]) == 3


@pytest.mark.parametrize("rows, kwargs, count_line, n, baselimit, titles", [
    ([], {}, "-1 modèles\n", 0, None, []),
    ([["Name", "SMILES"]], {"titlesfirst": True}, "-1 modèles\n", 0, None, ["Name", "SMILES"]),
    ([["m1", "C"], ["m2", "N"], ["m3", "O"]], {"maxlength": 0}, "0 modèles\n", 1, 0, []),
    ([["m1", "C"], ["m2", "N"], ["m3", "O"]], {"maxlength": -1}, "0 modèles\n", 1, 0, []),
    ([["m1", "C"], ["m2", "N"], ["m3", "O"]], {"maxlength": 3}, "2 modèles\n", 3, None, []),
    ([["m1", "C"], ["m2", "N"], ["m3", "O"]], {"maxlength": 2}, "2 modèles\n", 3, 2, []),
])
def test_counts_and_limits(rows, kwargs, count_line, n, baselimit, titles):
    log = Writer()
    r = qxprograms.analysebase(iter(rows), logstream=log, **kwargs)
    assert (log.texts[2], r[8], r[14], r[13]) == (count_line, n, baselimit, titles)
    assert log.texts == expected_report(r)


def test_empty_source_result():
    r = qxprograms.analysebase(iter([]))
    assert r == ([], 0, 0, 0, {}, {}, {}, ";", 0, [], [], [], [], [], None, [], [])
    # the report reads absent keys, which adds them with 0
    r = qxprograms.analysebase(iter([]), logstream=Writer())
    assert dict(r[4]) == {k: 0 for k in (isokey(1), isokey(2), chikey(1), chikey(2))}


def test_report_keys_only_with_a_report():
    rows = [["m1", "CCC"], ["m2", "[NH4+]"]]
    quiet = qxprograms.analysebase(rows, fullH=0)
    loud = qxprograms.analysebase(rows, logstream=Writer(), fullH=0)
    assert quiet[:4] == loud[:4] and isokey(1) not in quiet[4]
    added = set(loud[4]) - set(quiet[4])
    assert added == {isokey(1), isokey(2), chikey(1), chikey(2)}
    assert all(loud[4][k] == 0 for k in added)
    assert quiet[15] == [chargekey(1)]


def test_delimiter_kept_to_ascii(tmp_path):
    target = tmp_path / "out.csv"
    r = qxprograms.analysebase([["m1", "C", 1.0]], delimiter="\u00e9,", targetfilename=str(target))
    assert r[7] == "," and target.read_bytes() == b"1,m1,C,1.0\r\n"
    # a delimiter that is not one character is refused before the file is touched
    target.write_text("old")
    with pytest.raises(TypeError):
        qxprograms.analysebase([["m1", "C"]], delimiter=";;", targetfilename=str(target))
    assert target.read_bytes() == b"old" and os.listdir(tmp_path) == ["out.csv"]


def test_missing_atoms_are_refused_before_the_csv_file_is_replaced(tmp_path, monkeypatch):
    monkeypatch.setattr(atoms, "Atomes", [a for a in atoms.Atomes if a != "Cl"])
    target = tmp_path / "out.csv"
    target.write_bytes(b"1;old;C\r\n")
    log = Writer()
    with pytest.raises(qxprograms.QXProgramError) as info:
        qxprograms.analysebase([["m1", "CCl"], ["m2", "CC"]], logstream=log, targetfilename=str(target))
    assert info.value.message == ("You must integrate the atoms ['Cl'] in the Atomes list. \n"
                                  "Use the \"addatom\" function")
    assert log.texts == []
    assert target.read_bytes() == b"1;old;C\r\n" and os.listdir(tmp_path) == ["out.csv"]


@pytest.mark.parametrize("error", [ValueError("not a parse error"), KeyboardInterrupt()],
                         ids=["another error", "an interrupt"])
def test_other_errors_end_the_analysis_leaving_the_earlier_file(tmp_path, monkeypatch, error):
    real = qxprograms.Kestrane

    def molecule(smiles, **kwargs):
        if smiles == "boom":
            raise error
        return real(smiles, **kwargs)

    monkeypatch.setattr(qxprograms, "Kestrane", molecule)
    target = tmp_path / "out.csv"
    target.write_bytes(b"1;old;C\r\n")
    with pytest.raises(type(error)):
        qxprograms.analysebase([["m1", "CC"], ["m2", "boom"], ["m3", "CC"]], targetfilename=str(target))
    assert target.read_bytes() == b"1;old;C\r\n" and os.listdir(tmp_path) == ["out.csv"]
    # and no file where there was none
    with pytest.raises(type(error)):
        qxprograms.analysebase([["m1", "CC"], ["m2", "boom"]], targetfilename=str(tmp_path / "new.csv"))
    assert os.listdir(tmp_path) == ["out.csv"]
    with pytest.raises(FileNotFoundError):
        qxprograms.analysebase([["m1", "CC"]], targetfilename=str(tmp_path / "no" / "such.csv"))


# The CSV file named as the base itself (the same file by any name) would
# take its place: the base became its own analysis.
SAME_FILE = {
    "the same name": lambda base: str(base),
    "another spelling": lambda base: os.path.join(str(base.parent), ".", "..", base.parent.name, base.name),
    "a relative name": lambda base: os.path.relpath(str(base)),
    "a symbolic link": lambda base: (base.parent / "link.csv").symlink_to(base) or str(base.parent / "link.csv"),
    "a hard link": lambda base: os.link(str(base), str(base.parent / "hard.csv")) or str(base.parent / "hard.csv"),
    "bytes": lambda base: os.fsencode(str(base)),
}


@pytest.mark.parametrize("spelling", SAME_FILE)
@pytest.mark.parametrize("given", ["file", "reader"])
def test_the_base_itself_is_refused_as_the_csv_file(tmp_path, spelling, given):
    """Whether the base is named (`filename`) or read by the library's
    reader handed in as the rows: refused before anything is written,
    naming both, the base left byte for byte."""
    from ferrix.datareader.excelsource import dataiterator
    base = tmp_path / "base.csv"
    content = b"name;smiles;t\r\nm1;CCO;1.5\r\nm2;c1ccccc1;2\r\n"
    base.write_bytes(content)
    target = SAME_FILE[spelling](base)
    before = sorted(os.listdir(tmp_path))
    kwargs = dict(filename=str(base)) if given == "file" else dict(iterator=dataiterator(str(base), skipline=1))
    with pytest.raises(ValueError) as info:
        qxprograms.analysebase(targetfilename=target, skipline=1, **kwargs)
    assert str(info.value) == ("targetfilename %r is the base file %r itself: its analysis would take the place of "
                               "the base; nothing was written, name another file" % (target, str(base)))
    assert base.read_bytes() == content and sorted(os.listdir(tmp_path)) == before
    # another file is written as ever, the base as it was
    r = qxprograms.analysebase(targetfilename=str(tmp_path / "out.csv"), skipline=1, **kwargs)
    assert r[8] == 2 and (tmp_path / "out.csv").read_bytes().startswith(b"1;m1;CCO;1.5\r\n")
    assert base.read_bytes() == content


def test_a_file_name_with_a_nul_is_refused(tmp_path):
    # cut at the NUL, the name would write another file
    with pytest.raises(ValueError, match="embedded null byte"):
        qxprograms.analysebase([["m1", "CC"]], targetfilename=str(tmp_path / "out.csv\x00.txt"))
    assert list(tmp_path.iterdir()) == []


def test_detailed_parse_error_fields(monkeypatch):
    def molecule(smiles, **kwargs):
        raise SyntaxError("A;B;P;X;M;extra")

    monkeypatch.setattr(qxprograms, "Kestrane", molecule)
    r = qxprograms.analysebase([["m0", "C"], ["m1", "C"]])
    # the row number is the line; without one (0) no line is written
    assert r[16] == ["M: A, B, pos: P", "M: A, B, line: 1, pos: P"]


def test_a_source_is_required(tmp_path):
    with pytest.raises(AssertionError):
        qxprograms.analysebase()
    with pytest.raises(AssertionError):
        qxprograms.analysebase([], filename=str(tmp_path / "none.csv"))


KILLED_ANALYSIS = """
import os, signal, sys
from korvel.core import qxprograms

def rows():
    for i in range(400):
        if i == 300:
            os.kill(os.getpid(), signal.SIGKILL)
        yield ["m%d" % i, "CCO"]

qxprograms.analysebase(rows(), targetfilename=sys.argv[1])
"""


def test_an_analysis_killed_midway_leaves_the_earlier_csv_file_whole(tmp_path):
    target = tmp_path / "out.csv"
    target.write_bytes(b"1;old;C\r\n")
    env = dict(os.environ)
    root = str(Path(qxprograms.__file__).resolve().parents[2])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    child = subprocess.run([sys.executable, "-c", KILLED_ANALYSIS, str(target)], env=env, timeout=120)
    assert child.returncode == -signal.SIGKILL
    assert target.read_bytes() == b"1;old;C\r\n"
    # the killed writer's temporary had no name yet: nothing is left of it
    assert os.listdir(tmp_path) == ["out.csv"]
    qxprograms.analysebase([["m1", "CC"]], targetfilename=str(target))
    assert os.listdir(tmp_path) == ["out.csv"] and target.read_bytes() == b"1;m1;CC\r\n"


def test_a_cell_longer_than_the_field_limit_names_its_row(tmp_path):
    base = tmp_path / "base.csv"
    base.write_text("name;smiles\nm1;CC\nm2;" + "C" * 140000 + "\nm3;CO\n", encoding="utf-8")
    with pytest.raises(csv.Error, match=r"base\.csv, row 3 \(line 3\): field larger than field limit"):
        qxprograms.analysebase(filename=str(base), titlesfirst=True)
