"""A refused or interrupted export leaves the file it would have replaced
byte for byte as it was: every cell is checked as it is written, and the
workbook is put in place (temporary, sync, rename) only once the whole call
went through."""
import io
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import numpy as np
import openpyxl
import pytest

import korvel.core.qxtoolbox as qx
from ferrix.datareader._excel import Excel, ExcelCsv

SOURCE = np.array([[1.0, 2.0], [3.0, 4.0]])


class Extra:
    """The `extra` block of saveNpsToXl, failing with `error` once it wrote."""

    def __init__(self, error=None):
        self.error = error

    def save(self, xl, lrow):
        xl.write(["extra"])
        if self.error is not None:
            raise self.error


def interrupted_headers():
    yield ["a", "b"]
    raise KeyboardInterrupt


def too_low(path):
    with Excel(path) as xl:
        xl.write(SOURCE)
        xl.write([[1.0]], row=1048576, col=0)


REFUSALS = {
    "wider than a sheet": (lambda p: qx.saveNpToXl(p, np.zeros((1, 16385))),
                           ValueError, "column 16385 is outside the sheet"),
    "below the last row": (too_low, ValueError, "row 1048577, column 1 is outside the sheet"),
    "header text longer than a cell": (lambda p: qx.saveNpToXl(p, SOURCE, ["x" * 32768]),
                                       ValueError, "32768 characters .* longer than the 32767"),
    "text longer than a cell in UTF-16 units": (lambda p: qx.saveNpToXl(p, [["\U0001F600" * 16384]]),
                                                ValueError, "32768 characters .* longer than the 32767"),
    "number too large for a cell": (lambda p: qx.saveNpToXl(p, [[1.0, 10 ** 400]]),
                                    ValueError, "row 1, column 2 is too large"),
    "text the workbook cannot encode": (lambda p: qx.saveNpToXl(p, [["caf\udce9"]]),
                                        ValueError, "row 1, column 1 holds '\\\\udce9'"),
    "a source that is not a triple": (lambda p: qx.saveNpsToXl(p, [(SOURCE, None, None), (SOURCE, None)]),
                                      ValueError, "not enough values"),
    "a source list that is no list": (lambda p: qx.saveNpsToXl(p, 3), TypeError, None),
    "interrupted in the extra block": (lambda p: qx.saveNpsToXl(p, [(SOURCE, None, None)],
                                                                extra=Extra(KeyboardInterrupt())),
                                       KeyboardInterrupt, None),
    "interrupted between two matrices": (lambda p: qx.saveNpsToXl(p, [(SOURCE, None, None)] * 3,
                                                                  headers=interrupted_headers()),
                                         KeyboardInterrupt, None),
}


@pytest.mark.parametrize("export, error, match", list(REFUSALS.values()), ids=list(REFUSALS))
def test_a_refused_or_interrupted_export_leaves_the_earlier_workbook(tmp_path, capsys, export, error, match):
    path = tmp_path / "w.xlsx"
    qx.saveNpToXl(str(path), np.eye(3))
    before = path.read_bytes()
    with pytest.raises(error, match=match):
        export(str(path))
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["w.xlsx"]
    capsys.readouterr()


def test_a_cell_the_workbook_cannot_hold_refuses_its_matrix_not_the_series(tmp_path, capsys):
    # The matrix is refused where it is written, printed, and the others
    # written: not the whole workbook lost when the file is made at the end.
    path = tmp_path / "many.xlsx"
    qx.saveNpsToXl(str(path), [(SOURCE, None, None), (np.array([[1, 10 ** 400]], dtype=object), None, None),
                               (SOURCE * 2, None, None)],
                   headers=[["caf\udce9", "x"], [], []], lefters=[["r1", "r2"], ["big"], ["r1", "r2"]],
                   sheets=["a", "b", "c"])
    printed = capsys.readouterr().out.splitlines()
    assert len(printed) == 2
    assert "sheet 'a': the text at row 1, column 2 holds '\\udce9'" in printed[0]
    assert "sheet 'b': the number at row 1, column 3 is too large for a cell" in printed[1]
    book = openpyxl.load_workbook(path)
    assert book.sheetnames == ["c"]
    assert [[c.value for c in row] for row in book["c"].iter_rows()] == [["r1", 2, 4], ["r2", 6, 8]]


def test_a_sheet_name_holding_a_byte_kept_as_an_escape_is_made_valid(tmp_path):
    qx.saveNpToXl(str(tmp_path / "s.xlsx"), SOURCE, sheet="caf\udce9")
    assert openpyxl.load_workbook(tmp_path / "s.xlsx").sheetnames == ["caf_"]


PUT_IN_PLACE = """
import signal, sys
import numpy as np
import korvel.core.qxtoolbox as qx
signal.signal(signal.SIGINT, signal.default_int_handler)
qx.saveNpsToXl(sys.argv[1], [(np.eye(40), None, None)] * 3)
"""


def test_a_ctrl_c_while_the_workbook_is_put_in_place_leaves_the_earlier_one(tmp_path):
    # Ctrl-C comes as the workbook is written beside the earlier one, the
    # interpreter let go: it is dropped before it takes the earlier one's place.
    from temporaries_support import stepping_in
    path = tmp_path / "w.xlsx"
    qx.saveNpToXl(str(path), np.eye(3))
    before = path.read_bytes()
    child = subprocess.run([sys.executable, "-c", PUT_IN_PLACE, str(path)], timeout=120, capture_output=True,
                           text=True, env=stepping_in(tmp_path, at="write", do="interrupt"))
    assert "KeyboardInterrupt" in child.stderr
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["w.xlsx"]


INTERRUPTED_EXPORT = """
import os, signal, sys
import numpy as np
import korvel.core.qxtoolbox as qx

# A job started in the background inherits SIGINT ignored: Ctrl-C's
# handler is installed here, as an interactive run has it.
signal.signal(signal.SIGINT, signal.default_int_handler)

class Extra:
    def save(self, xl, lrow):
        xl.write(["extra"])
        os.kill(os.getpid(), signal.SIGINT)

qx.saveNpsToXl(sys.argv[1], [(np.eye(40), None, None)] * 3, extra=Extra())
"""


def test_a_ctrl_c_during_an_export_leaves_the_earlier_workbook(tmp_path):
    path = tmp_path / "w.xlsx"
    qx.saveNpToXl(str(path), np.eye(3))
    before = path.read_bytes()
    env = dict(os.environ)
    root = str(Path(qx.__file__).resolve().parents[2])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [root, env.get("PYTHONPATH")]))
    child = subprocess.run([sys.executable, "-c", INTERRUPTED_EXPORT, str(path)], env=env, timeout=120,
                           capture_output=True, text=True)
    assert "KeyboardInterrupt" in child.stderr
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["w.xlsx"]


def test_a_csv_export_checks_every_sheet_file_before_replacing_any(tmp_path):
    (tmp_path / "out_a.csv").write_bytes(b"earlier\r\n")
    (tmp_path / "out_b.csv").mkdir()
    xl = ExcelCsv(str(tmp_path / "out.csv"))
    for name in ("a", "b"):
        xl.add_worksheet(name)
        xl.write(SOURCE)
    with pytest.raises(IsADirectoryError):
        xl.close()
    assert (tmp_path / "out_a.csv").read_bytes() == b"earlier\r\n"
    assert sorted(os.listdir(tmp_path)) == ["out_a.csv", "out_b.csv"]


FULL_DISK_CSV = """
import sys
import numpy as np
import korvel.core.qxtoolbox as qx
from ferrix.datareader._excel import ExcelCsv
qx.Excel = ExcelCsv
try:
    qx.saveNpsToXl(sys.argv[1], [(np.full((2, 2), 1.0), None, None), (np.full((60, 60), 2.0), None, None),
                                 (np.full((2, 2), 3.0), None, None)], sheets=["a", "b", "c"])
except OSError as exc:
    print(exc.errno, exc.filename)
"""


def test_a_csv_export_on_a_full_disk_leaves_every_sheet_file_as_it_was(tmp_path):
    # The first sheet's file took its place before the second met the
    # full disk: a new "a" beside an old "b" and "c".
    from temporaries_support import stepping_in
    names = ["out_a.csv", "out_b.csv", "out_c.csv"]
    for name in names:
        (tmp_path / name).write_bytes(b"earlier " + name.encode())
    run = subprocess.run([sys.executable, "-c", FULL_DISK_CSV, str(tmp_path / "out.csv")], capture_output=True,
                         text=True, timeout=120, env=stepping_in(tmp_path, room=2000))
    assert run.stdout == "28 %s\n" % (tmp_path / "out_b.csv"), run.stderr
    for name in names:
        assert (tmp_path / name).read_bytes() == b"earlier " + name.encode()
    assert sorted(os.listdir(tmp_path)) == names


def test_csv_sheets_keep_a_file_each_and_the_bytes_a_reader_kept(tmp_path):
    # "a b" and "a_b" both made "out_a_b.csv": the second replaced the first.
    with ExcelCsv(str(tmp_path / "out.csv")) as xl:
        for name, text in (("a b", "first"), ("a_b", "caf\udce9")):
            xl.add_worksheet(name)
            xl.write([text])
    assert (tmp_path / "out_a_b.csv").read_bytes() == b"first\r\n"
    assert (tmp_path / "out_a_b(2).csv").read_bytes() == b"caf\xe9\r\n"
    with pytest.raises(ValueError, match="holds '\\\\ud800'"):
        with ExcelCsv(str(tmp_path / "out.csv")) as xl:
            xl.write(["lone \ud800"])
    assert sorted(os.listdir(tmp_path)) == ["out_a_b(2).csv", "out_a_b.csv"]


# One matrix of saveNpsToXl the workbook cannot hold: its arguments (source,
# header row, row labels), the printed refusal, and the rows a sheet holds
# for the test (a sheet of 1048576 rows takes seconds to fill; the writer's
# own bound, lowered, refuses the same way).
BAD_MATRICES = {
    "too wide": ((np.zeros((1, 16385)), ["h1", "h2"], ["r1"]), "the cell at row 2, column 16385 is outside the sheet", None),
    "too tall": ((np.zeros((40, 1)), ["h1"], ["r1"]), "the cell at row 41, column 2 is outside the sheet, which holds 40 rows",
                 40),
    "a title of 40,000 characters": ((SOURCE, ["h1", "x" * 40000], ["r1", "r2"]),
                                     "the text of 40000 characters at row 1, column 3 is longer", None),
    "a text holding a stray byte": (([["caf\udce9", 2.0]], ["h1", "h2"], ["r1"]),
                                    "the text at row 2, column 2 holds '\\\\udce9'", None),
}


@pytest.fixture(params=list(BAD_MATRICES.values()), ids=list(BAD_MATRICES))
def bad_matrix(request, monkeypatch):
    matrix, refusal, rows = request.param
    if rows is not None:
        monkeypatch.setattr(Excel, "_limits", (rows,) + Excel._limits[1:])
    return matrix, refusal


def save_matrices(path, matrices, sheets, **kwargs):
    return qx.saveNpsToXl(str(path), [(m[0], None, None) for m in matrices], headers=[m[1] for m in matrices],
                          lefters=[m[2] for m in matrices], sheets=sheets, **kwargs)


def refusals(printed, sheets, refusal):
    lines = printed.splitlines()
    assert len(lines) == len(sheets)
    for line, sheet in zip(lines, sheets):
        assert re.search(r"sheet %r: %s" % (sheet, refusal), line), line


@pytest.mark.parametrize("name", ["w.xlsx", "w.csv"])
@pytest.mark.parametrize("titled", [False, True], ids=["", "titled"])
def test_an_export_whose_every_matrix_is_refused_leaves_the_earlier_file(tmp_path, capsys, bad_matrix, name,
                                                                          titled):
    # Each matrix is printed and skipped; with none left the file is not
    # touched, neither emptied nor replaced by a workbook of bare sheets.
    matrix, refusal = bad_matrix
    path = tmp_path / name
    qx.saveNpToXl(str(path), np.eye(3) * 7)
    before = path.read_bytes()
    capsys.readouterr()
    kwargs = {"sourceTitles": ["Results"], "extra": Extra()} if titled else {}
    assert save_matrices(path, [matrix, matrix], ["a", "b"], **kwargs) is None
    # The title moves the matrix a row down.
    refusals(capsys.readouterr().out, ["a", "b"], re.sub(r"row \d+", r"row \\d+", refusal) if titled else refusal)
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == [name]


def test_a_title_no_cell_holds_refuses_every_matrix_and_leaves_the_earlier_file(tmp_path, capsys):
    path = tmp_path / "w.xlsx"
    qx.saveNpToXl(str(path), np.eye(3) * 7)
    before = path.read_bytes()
    capsys.readouterr()
    qx.saveNpsToXl(str(path), [(SOURCE, None, None)] * 2, sourceTitles=["t" * 40000], sheets=["a", "b"])
    refusals(capsys.readouterr().out, ["a", "b"], "the text of 40000 characters at row 1, column 1 is longer")
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["w.xlsx"]


GOOD = (SOURCE, ["h1", "h2"], ["r1", "r2"])


def sheet_rows(path):
    book = openpyxl.load_workbook(io.BytesIO(path.read_bytes()))
    return {name: [[c.value for c in row] for row in book[name].iter_rows()] for name in book.sheetnames}


@pytest.mark.parametrize("name", ["w.xlsx", "w.csv"])
def test_a_refused_matrix_between_two_good_ones_leaves_no_sheet(tmp_path, capsys, bad_matrix, name):
    matrix, refusal = bad_matrix
    path = tmp_path / name
    qx.saveNpToXl(str(path), np.eye(3) * 7)
    capsys.readouterr()
    save_matrices(path, [GOOD, matrix, (SOURCE * 2,) + GOOD[1:]], ["a", "b", "c"])
    refusals(capsys.readouterr().out, ["b"], refusal)
    table = [[None, "h1", "h2"], ["r1", 1, 2], ["r2", 3, 4]]
    assert sheet_rows(path) == {"a": table, "c": [table[0]] + [[r[0]] + [v * 2 for v in r[1:]] for r in table[1:]]}
    assert os.listdir(tmp_path) == [name]


def test_a_failed_extra_block_keeps_what_it_wrote_unless_every_matrix_is_refused(tmp_path, capsys):
    # The caller's block fails only when run, after its own writes: its
    # sheet stays beside the matrices written, and goes with the rest when
    # none is.
    path = tmp_path / "w.xlsx"
    qx.saveNpsToXl(str(path), [(SOURCE, None, None)], extra=Extra(ValueError("no extra today")), sheets=["a"])
    assert capsys.readouterr().out == "no extra today\n"
    assert sheet_rows(path) == {"ExtraSheet": [["extra"]], "a": [[1, 2], [3, 4]]}
    before = path.read_bytes()
    qx.saveNpsToXl(str(path), [(np.zeros((1, 16385)), None, None)], extra=Extra(ValueError("no extra today")))
    assert capsys.readouterr().out.splitlines()[0] == "no extra today"
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["w.xlsx"]


def cells_of(path, sheet):
    """{(row, col): value} of a sheet, 0-based."""
    ws = openpyxl.load_workbook(io.BytesIO(path.read_bytes()))[sheet]
    return {(c.row - 1, c.column - 1): c.value for row in ws.iter_rows() for c in row if c.value is not None}


TABLE = np.array([[1.0, 2.0, 0.5], [3.0, 4.0, 0.25], [5.0, 6.0, 0.75]])

# A block after an accepted matrix that fails, or failed: the call's
# arguments, what is printed, and the cell where the matrix begins.
AFTER_THE_MATRIX = {
    "no row labels and extremes": (dict(sources=[(TABLE, None, None)], minmax=1), "", (0, 0)),
    # The parameter matrix's title is the third: "list index out of range"
    # said nothing of what was missing.
    "two source titles beside a parameter matrix": (
        dict(sources=[(TABLE, np.eye(2), None)], sourceTitles=["Main", "extra"], header=["a", "b", "c"]),
        "parameter matrix of source 1 (sheet 'r'): sourceTitles holds 2 titles and the parameter matrix's title is "
        "its third (the first is the main title, the second is not read): give it a third, empty for no title\n",
        (2, 0)),
    # ... refused before the parameter matrix's own sheet is added: no
    # empty sheet is left behind.
    "two source titles beside a parameter matrix of its own sheet": (
        dict(sources=[(TABLE, np.eye(2), None)], sourceTitles=["Main", "extra"], shortTitles=["p", "c"],
             header=["a", "b", "c"]),
        "parameter matrix of source 1 (sheet 'r'): sourceTitles holds 2 titles and the parameter matrix's title is "
        "its third (the first is the main title, the second is not read): give it a third, empty for no title\n",
        (2, 0)),
    "one source title beside a parameter matrix": (
        dict(sources=[(TABLE, np.eye(2), None)], sourceTitles=["a"], header=["a", "b", "c"]),
        "parameter matrix of source 1 (sheet 'r'): sourceTitles holds 1 title and the parameter matrix's title is "
        "its third (the first is the main title, the second is not read): give it a third, empty for no title\n",
        (2, 0)),
    # Extremes naming a row past the last label: "list index out of range".
    "a parameter matrix of more rows than labels, with extremes": (
        dict(sources=[(TABLE, np.eye(3), None)], header=["b", "c"], minmax=1),
        "absolute extremes of the parameter matrix of source 1 (sheet 'r'): the parameter matrix has 3 rows and 2 "
        "labels (the last items of the header row): its extremes name every row by its label\n", (1, 0)),
    "a projection matrix of more rows than row labels, with extremes": (
        dict(sources=[(TABLE, None, np.eye(3))], lefter=["m1", "m2"], minmax=1),
        "absolute extremes of the projection matrix of source 1 (sheet 'r'): the projection matrix has 3 rows and "
        "2 row labels: its extremes name every row by its label\n", (0, 1)),
    "a projection matrix with more rows than columns": (
        dict(sources=[(TABLE, None, np.ones((3, 2)))], lefter=["m1", "m2", "m3"]),
        "leverage statistics of source 1 (sheet 'r'): index 2 is out of bounds for axis 0 with size 2\n", (0, 1)),
    "a projection matrix that is not square, with extremes": (
        dict(sources=[(TABLE, None, np.ones((3, 4)))], minmax=1),
        "absolute extremes of the projection matrix of source 1 (sheet 'r'): getMinMaxMatrixSym first param "
        "must be a square symetric matrix\n", (0, 0)),
}


@pytest.mark.parametrize("kwargs, printed, corner", list(AFTER_THE_MATRIX.values()), ids=list(AFTER_THE_MATRIX))
def test_an_accepted_matrix_stays_when_a_block_after_it_fails(tmp_path, capsys, kwargs, printed, corner):
    # The block's failure took the matrix back: the earlier workbook (of 7s)
    # stayed, looking like the new export.
    path = tmp_path / "r.xlsx"
    qx.saveNpToXl(str(path), np.full((2, 2), 7.0))
    capsys.readouterr()
    qx.saveNpsToXl(str(path), sheets=["r"], **kwargs)
    assert capsys.readouterr().out == printed
    assert openpyxl.load_workbook(path).sheetnames == ["r"]
    cells = cells_of(path, "r")
    row, col = corner
    assert [[cells.get((row + i, col + j)) for j in range(3)] for i in range(3)] == TABLE.tolist()


@pytest.mark.parametrize("projection, source", [(np.eye(2), TABLE), (np.eye(4), TABLE), (np.eye(2), TABLE.tolist()),
                                                (np.eye(2).tolist(), TABLE)],
                         ids=["fewer rows", "more rows", "a list of rows", "a projection given as a list of rows"])
def test_a_projection_matrix_of_another_count_of_rows_writes_no_leverage(tmp_path, capsys, projection, source):
    """A 2 x 2 projection matrix beside a table of 3 molecules was written
    without a word: 2 leverages for 3 molecules."""
    path = tmp_path / "r.xlsx"
    qx.saveNpsToXl(str(path), [(source, None, projection)], shortTitles=["proj"], lefter=["m1", "m2", "m3"],
                   sheets=["r"])
    n = len(projection)
    assert capsys.readouterr().out == (
        "leverage statistics of source 1 (sheet 'r'): the projection matrix has %d rows (shape (%d, %d)) and its "
        "source matrix 3%s: it needs a row per row of the source\n"
        % (n, n, n, " (shape (3, 3))" if isinstance(source, np.ndarray) else ""))
    # the matrix, its labels, and no leverage sheet or cell
    assert openpyxl.load_workbook(path).sheetnames == ["r"]
    assert cells_of(path, "r") == {**{(i, 0): "m%d" % (i + 1) for i in range(3)},
                                   **{(i, j + 1): TABLE[i][j] for i in range(3) for j in range(3)}}


def test_extremes_without_row_labels_name_the_rows_by_number(tmp_path, capsys):
    path = tmp_path / "r.xlsx"
    qx.saveNpsToXl(str(path), [(TABLE, None, np.array([[1.0, 0.2, -0.7], [0.2, 1.0, 0.4], [-0.7, 0.4, 1.0]]))],
                   sheets=["r"], minmax=1)
    assert capsys.readouterr().out == ""
    cells = cells_of(path, "r")
    # the rows of largest and smallest leverage (column 3), then the
    # off-diagonal elements of largest and smallest absolute value
    assert [cells.get((6, j)) for j in range(4)] == ["3", 5, 6, 0.75]
    assert [cells.get((7, j)) for j in range(4)] == ["2", 3, 4, 0.25]
    assert [cells.get((14, j)) for j in range(3)] == ["3", "1", "-0.7"]
    assert [cells.get((15, j)) for j in range(3)] == ["2", "1", "0.2"]


def test_a_failed_block_names_its_source_and_the_next_source_is_written(tmp_path, capsys):
    path = tmp_path / "r.xlsx"
    qx.saveNpsToXl(str(path), [(TABLE, None, None), (TABLE, np.eye(2), None), (TABLE * 2, None, None)],
                   sourceTitles=["Main"], header=["a", "b", "c"], sheets=["one"])
    assert capsys.readouterr().out == (
        "parameter matrix of source 2 (sheet ''): sourceTitles holds 1 title and the parameter matrix's title is its "
        "third (the first is the main title, the second is not read): give it a third, empty for no title\n")
    book = openpyxl.load_workbook(path)
    assert len(book.sheetnames) == 3
    assert cells_of(path, book.sheetnames[2])[(2, 0)] == 2.0
