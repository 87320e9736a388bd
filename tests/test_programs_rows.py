"""Rows of a base as plain lists: data tuples and targets, and one value
list per column."""

import pytest

from korvel.core import qxprograms
from korvel.core.kestrane import SmileParserError
from korvel.core.qxutils import floatex
from programs_support import Rows

TITLES = ["Name", "SMILES", "logS", "M"]


def base(n):
    return [list(TITLES)] + [[" m%d " % i, " C%s " % ("C" * i), "%d,5" % i, str(10 * i)] for i in range(1, n + 1)]


@pytest.mark.parametrize("maxmodel, converted, taken", [
    (3, 3, 5),     # titles, three molecules, and the row after them dropped
    (1, 1, 3),
    (10, 10, 11),  # exactly maxmodel molecules: the source ends first
    (0, 10, 11),
    (-1, 10, 11),
])
def test_maxmodel_limits_the_molecules(maxmodel, converted, taken):
    source = Rows(base(10))
    titles, data, targets = qxprograms.dataiterator2lists(source, maxmodel=maxmodel)
    assert titles is source.rows[0]
    assert [d[0] for d in data] == ["m%d" % i for i in range(1, converted + 1)]
    assert targets == [] and source.taken == taken


def test_rows_without_target():
    rows = base(2)
    titles, data, targets = qxprograms.dataiterator2lists(iter(rows), [1, 0])
    # name and SMILES are cells 0 and 1 whatever fmt holds, trimmed; the
    # values follow, converted
    assert data == [("m1", "CC", floatex("1,5"), 10.0), ("m2", "CCC", floatex("2,5"), 20.0)]
    assert targets == [] and len(rows[1]) == 4


def test_rows_with_target():
    rows = base(2)
    titles, data, targets = qxprograms.dataiterator2lists(rows, fmt=[0, 1, -1])
    # the target (last cell) stands third, converted, and leaves the row
    assert data == [("m1", "CC", 10.0, 1.5), ("m2", "CCC", 20.0, 2.5)]
    assert targets == [10.0, 20.0]
    assert [len(r) for r in rows[1:]] == [3, 3]


@pytest.mark.parametrize("source, expected", [
    ([["only", "titles"]], (["only", "titles"], [], [])),
    ((r for r in ()), ([], [], [])),
])
def test_sources_without_molecules(source, expected):
    assert qxprograms.dataiterator2lists(source) == expected


@pytest.mark.parametrize("rows, fmt, error", [
    ([], [0, 1], AssertionError),
    ([TITLES, ["m1"]], [0, 1], IndexError),
    ([TITLES, ["m1", None]], [0, 1], AttributeError),
    ([TITLES, ("m1", "C", 1.0, 2.0)], [0, 1, 2], AttributeError),
])
def test_rows_that_fail(rows, fmt, error):
    with pytest.raises(error):
        qxprograms.dataiterator2lists(rows, fmt)


@pytest.mark.parametrize("row, words", [
    # the target missing: the last cell is another column's value
    ([" m2 ", "CCC", "2,5"], "line 3 of the base, model m2: the row has 3 cells and the title row 4, so its last "
                             "cell '2,5' is not the target under the last title 'M'; give each row a cell per title"),
    # a cell past the titles
    (["m2", "CCC", "2,5", "20", "99"], "line 3 of the base, model m2: the row has 5 cells and the title row 4, so "
                                      "its last cell '99' is not the target under the last title 'M'"),
    # no target at all: the SMILES would be taken for it
    (["m2", "CCC"], "line 3 of the base has 2 cells: a name, a SMILES and a target are needed"),
])
def test_a_row_of_other_cells_than_the_titles_is_refused_when_a_target_is_taken(row, words):
    rows = base(1) + [row] + base(3)[3:]
    kept = [list(r) for r in rows]
    with pytest.raises(qxprograms.QXProgramError) as e:
        qxprograms.dataiterator2lists(rows, [0, 1, 2])
    assert words in str(e.value)
    assert rows[2:] == kept[2:]  # the refused row and those after it keep their cells
    # without a target the values are read as the row holds them
    data = qxprograms.dataiterator2lists(kept, [0, 1])[1]
    assert data[1] == tuple(c.strip() for c in row[:2]) + tuple(floatex(c) for c in row[2:])


def test_a_file_row_of_other_cells_is_named_by_its_line(tmp_path):
    from ferrix.datareader.excelsource import dataiterator
    path = tmp_path / "long.csv"
    path.write_text("n;s;a;t\n\na;CCO;1;1\n\nc;CCC;3;3;99\n")
    with pytest.raises(qxprograms.QXProgramError) as e:
        qxprograms.dataiterator2lists(dataiterator(str(path)), [0, 1, 2])
    assert str(e.value).startswith("line 5 of the base, model c: the row has 5 cells and the title row 4")


def test_parser_error_is_written_and_raised_again(capsys):
    class Cell(str):
        def strip(self):
            raise SmileParserError("Bad cell", "C(C", "", 3, 2)

    with pytest.raises(SmileParserError) as info:
        qxprograms.dataiterator2lists([TITLES, ["m1", Cell("C(C")]])
    err = info.value
    assert capsys.readouterr().err == err.msg


def test_columns_of_a_source_handed_in():
    rows = [["Name", "x", "y"], ["a", "1,5", 7], ["b", "?", 2.5], ["c", "3"]]
    cols = qxprograms.analysebaseproperties(rows)
    assert cols == [["Name", "a", "b", "c"], ["x", 1.5, "?", 3.0], ["y", 7.0, 2.5]]
    # a float cell stays the same object; a refused text stays the text
    assert cols[2][2] is rows[2][2] and cols[1][2] is rows[2][1]


@pytest.mark.parametrize("indexes, expected", [
    (None, [["t0", "a"], ["t1", 1.0], ["t2", "b"], ["t3", 2.0]]),
    ([], [["t0", "a"], ["t1", 1.0], ["t2", "b"], ["t3", 2.0]]),
    ([3, 1], [["t1", 1.0], ["t3", 2.0]]),
    ([-1], [[]]),
])
def test_chosen_columns(indexes, expected):
    rows = [["t0", "t1", "t2", "t3"], ["a", "1", "b", 2]]
    assert qxprograms.analysebaseproperties(rows, indexes=indexes) == expected


def test_columns_edge_cases():
    assert qxprograms.analysebaseproperties(iter(())) is None
    with pytest.raises(IndexError):
        qxprograms.analysebaseproperties([["a"], ["b", "c"]])


def test_columns_of_a_file(monkeypatch):
    seen = []

    def reader(filename, **kwargs):
        seen.append((filename, kwargs))
        return iter([["x", "y"], ["1", "2"]])

    monkeypatch.setattr(qxprograms, "dataiterator", reader)
    cols = qxprograms.analysebaseproperties([], "base.txt", "txt", "A1:B3", 2, "\u00e9;", [0, 1])
    assert cols == [["x", 1.0], ["y", 2.0]]
    assert seen == [("base.txt", {"filetype": "txt", "datarange": "A1:B3", "skipline": 2,
                                  "delimiter": b";", "indexes": [0, 1]})]
    with pytest.raises(AttributeError):
        qxprograms.analysebaseproperties(None, "base.txt", delimiter=b";")


def test_columns_of_a_real_file(tmp_path):
    path = tmp_path / "base.csv"
    path.write_text("Name;SMILES;logS\nm1;CCO;-0,5\nm2;CC;1.25\n")
    cols = qxprograms.analysebaseproperties(filename=str(path), indexes=[0, 2])
    assert cols == [["Name", "m1", "m2"], ["logS", -0.5, 1.25]]
