"""Row reader over delimited files and workbooks, and the workbook writers."""
import csv
import errno
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import openpyxl
import pytest

from ferrix.datareader._excel import Excel, ExcelCsv, ExcelXP, validsheetname
from ferrix.datareader.excelsource import dataiterator, parse_range

DATA = Path(__file__).resolve().parent / "data"

BASE = "Name;SMILES;logS;M\nm1; CCO ;-0.77;46.07\nm2;c1ccccc1;-1.6;78.11\n\nm3;C/C=C\\C;x;56.1\n"


@pytest.fixture
def base(tmp_path):
    path = tmp_path / "base.csv"
    path.write_text(BASE, encoding="utf-8")
    return str(path)


@pytest.mark.parametrize("delimiter", [";", b";"])
def test_rows_are_mutable_lists_of_all_cells(base, delimiter):
    rows = list(dataiterator(base, "csv", "", 0, delimiter))
    assert rows[0] == ["Name", "SMILES", "logS", "M"]
    assert rows[1] == ["m1", " CCO ", "-0.77", "46.07"]
    assert len(rows) == 4                  # the blank line is no row
    assert all(type(r) is list for r in rows)
    rows[1].pop()                          # the caller may shorten a row


@pytest.mark.parametrize("fmt,expected", [
    ([1, 2, 4], ["m1", " CCO ", "46.07"]),     # counted from 1: name, SMILES, target
    ([0, 1, 2], ["m1", " CCO ", "-0.77"]),     # a list holding 0 counts from 0
    ([2, 1], [" CCO ", "m1"]),
    ([1, 9], ["m1", ""]),                      # a missing column gives an empty cell
])
def test_column_format(base, fmt, expected):
    rows = list(dataiterator(base, "csv", "", 0, ";", fmt, titles=True))
    assert rows[1] == expected
    assert len(rows[0]) == len(fmt)
    # a padded row says how many of its cells the file held
    assert getattr(rows[1], "cellcount", len(fmt)) == len([c for c in fmt if c <= 4])


@pytest.mark.parametrize("indexes,expected", [
    ([3, 1], ["SMILES", "M"]),          # counted from 0, kept in the row's order
    ([1, 3], ["SMILES", "M"]),
    ([0, 7], ["Name"]),                 # a column the row lacks is left out
    ([-1], []),                         # a negative index never matches
    ([], ["Name", "SMILES", "logS", "M"]),
])
def test_indexes_filter_like_a_caller_filtering_rows(base, indexes, expected):
    rows = list(dataiterator(base, filetype="csv", datarange="", skipline=0,
                             delimiter=b";", indexes=indexes))
    assert rows[0] == expected
    assert len(rows) == 4


def test_skipline_and_reiteration(base):
    it = dataiterator(base, "csv", "", 1, ";", [0, 1, 2])
    first = list(it)
    assert first[0][0] == "m1"
    assert list(it) == first               # every pass reads the file again
    assert bool(it)
    assert list(it.iterData(True)) == first


def test_data_range_on_text(base):
    rows = list(dataiterator(base, "csv", "B2:C3", 0, ";"))
    assert rows == [[" CCO ", "-0.77"], ["c1ccccc1", "-1.6"]]


@pytest.mark.parametrize("text,expected", [
    ("", (None, None, None, None, None)),
    ("A1:D20", (None, 0, 19, 0, 3)),
    ("Feuil1!B2:C", ("Feuil1", 1, None, 1, 2)),
    ("3:10", (None, 2, 9, None, None)),
    ("AA1", (None, 0, 0, 26, 26)),
])
def test_parse_range(text, expected):
    assert parse_range(text) == expected


@pytest.mark.parametrize("text, column", [
    ("XFD1", (16383, 16383)),
    ("A1:XFD3", (0, 16383)),
    ("xfd:xfd", (16383, 16383)),
])
def test_the_last_column_of_a_spreadsheet_is_a_column(text, column):
    assert parse_range(text)[3:] == column


@pytest.mark.parametrize("text, letters", [
    ("XFE1", "XFE"),
    ("A1:AAAA2", "AAAA"),
    ("Feuil1!" + "Z" * 2000 + "1", "Z" * 2000),
], ids=["XFE", "AAAA", "2000 letters"])
def test_a_column_past_the_last_of_a_spreadsheet_is_refused(text, letters):
    """It used to be any number: 2,000 letters gave one of 2,800 digits."""
    with pytest.raises(ValueError) as e:
        parse_range(text)
    assert str(e.value) == ("Invalid data range: %r: the column %s is past the last column of a spreadsheet (XFD)"
                            % (text, letters))


@pytest.mark.parametrize("kwargs,error", [
    ({"delimiter": ";;"}, ValueError),
    ({"delimiter": "é".encode("ascii", "ignore") + b"ab"}, ValueError),
    ({"delimiter": "é".encode("ascii", "ignore")}, ValueError),   # nothing left after ASCII
    ({"datarange": "A1:B2:C3"}, ValueError),
])
def test_bad_arguments(base, kwargs, error):
    with pytest.raises(error):
        dataiterator(base, **kwargs)


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        dataiterator(str(tmp_path / "none.csv"))


def test_a_folder_is_called_a_folder(tmp_path):
    """It was "Data file not found" for a folder that is there."""
    with pytest.raises(IsADirectoryError) as e:
        dataiterator(str(tmp_path))
    assert str(e.value) == "Data file is a folder, not a file: %s" % tmp_path


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="POSIX pipes")
@pytest.mark.parametrize("make", ["fifo", "device"])
def test_a_pipe_or_a_device_is_called_no_regular_file(tmp_path, make):
    """Both were "Data file not found", though they are there."""
    if make == "fifo":
        path = str(tmp_path / "base.csv")
        os.mkfifo(path)
    else:
        path = os.devnull
    with pytest.raises(OSError) as e:
        dataiterator(path)
    assert str(e.value) == "Data file is not a regular file (a pipe, a device or a socket): %s" % path


@pytest.mark.parametrize("before, row, line", [
    ("Name;SMILES\nm1;CC\n", 3, 3),
    ('Name;SMILES\nm1;"C\nC"\n\n', 4, 5),     # a cell over two lines and an empty line before
])
def test_a_cell_longer_than_the_field_limit_names_its_row(tmp_path, before, row, line):
    path = tmp_path / "long.csv"
    path.write_text(before + "m2;" + "C" * 131073 + "\nm3;CO\n", encoding="utf-8")
    rows = iter(dataiterator(str(path)))
    assert next(rows) == ["Name", "SMILES"]
    with pytest.raises(csv.Error) as info:
        list(rows)
    assert str(info.value) == "%s, row %d (line %d): field larger than field limit (131072)" % (path, row, line)


@pytest.mark.parametrize("data, rows", [
    ("Nom;Masse\néthanol;46\n".encode("cp1252"), [["Nom", "Masse"], ["éthanol", "46"]]),
    # bytes that the Windows code page leaves undefined read as Latin-1, the
    # rest of the file still in that code page
    (b"Nom;Prix\n\x81thanol;12 \x80\n", [["Nom", "Prix"], ["\x81thanol", "12 €"]]),
    ("\ufeffNom;Masse\néthanol;46\n".encode("utf-8"), [["Nom", "Masse"], ["éthanol", "46"]]),
    # "Unicode text" as spreadsheets save it: UTF-16 after its byte order mark
    ("Nom;Masse\r\néthanol;46\r\n".encode("utf-16"), [["Nom", "Masse"], ["éthanol", "46"]]),
    ("Nom;Masse\néthanol;46\n".encode("utf-16-be").join([b"\xfe\xff", b""]), [["Nom", "Masse"], ["éthanol", "46"]]),
    ("Nom;Masse\néthanol;46\n".encode("utf-32"), [["Nom", "Masse"], ["éthanol", "46"]]),
])
def test_a_file_is_read_in_one_encoding(tmp_path, data, rows):
    """A file of the Windows code page (Latin-1 text), a UTF-8 file, or one
    whose byte order mark names UTF-16 or UTF-32."""
    path = tmp_path / "l1.csv"
    path.write_bytes(data)
    assert list(dataiterator(str(path))) == rows


def test_a_utf8_file_with_a_byte_that_is_not_utf8_is_refused_with_its_line(tmp_path):
    """One stray byte does not make the whole file read in another encoding,
    its valid accented text turned into other characters: the file is
    refused with the line of the byte, and reads as the caller says when
    its encoding is given."""
    path = tmp_path / "mixed.csv"
    path.write_bytes("Nom;Masse\néthanol;46\nbenzène;78\n".encode("utf-8") + b"caf\xe9ine;194\n")
    with pytest.raises(UnicodeDecodeError, match=r"byte 0xe9 .*" + re.escape(str(path)) + ", line 4: "):
        list(dataiterator(str(path)))
    assert list(dataiterator(str(path), encoding="cp1252"))[1] == ["Ã©thanol", "46"]


def test_a_cut_utf16_file_is_refused_by_name(tmp_path):
    path = tmp_path / "cut.csv"
    path.write_bytes("Nom;Masse\néthanol;46\n".encode("utf-16")[:-1])
    with pytest.raises(UnicodeDecodeError, match=re.escape(str(path)) + ": the file begins with the byte order "
                       "mark of UTF-16, but is cut or damaged"):
        list(dataiterator(str(path)))


WIDE = "Nom;SMILES;logS\néthanol;CCO;0.5\nbenzène;c1ccccc1;-1.6\n"


@pytest.mark.parametrize("encoding", ["utf-16-le", "utf-16-be", "utf-32-le", "utf-32-be"])
def test_wide_text_without_its_byte_order_mark_is_refused_naming_the_encoding(tmp_path, encoding):
    """Read as UTF-8 it was a NUL between letters: rows of noise, counted
    and read as the file's.  Given its encoding, it reads."""
    path = tmp_path / "wide.csv"
    path.write_bytes(WIDE.encode(encoding))
    with pytest.raises(UnicodeDecodeError) as e:
        list(dataiterator(str(path)))
    assert e.value.reason == ("%s: the file is %s text without a byte order mark (a NUL byte beside every letter): "
                              "save it as UTF-8 text" % (path, encoding.upper()))
    assert list(dataiterator(str(path), encoding=encoding))[2] == ["benzène", "c1ccccc1", "-1.6"]


def _workbook(path, rows):
    wb = openpyxl.Workbook()
    for row in rows:
        wb.active.append(row)
    wb.save(path)


@pytest.mark.parametrize("head, kind, hint", [
    (None, "a workbook (an .xlsx file is a zip archive)", True),
    (b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(500), "an .xls workbook (the older binary format)", False),
], ids=["xlsx", "xls"])
def test_a_workbook_read_as_text_is_named_a_workbook(tmp_path, head, kind, hint):
    """It was a codec error on some byte of the zip archive, or rows of
    noise when no byte looked like UTF-8 text."""
    path = tmp_path / ("base.xlsx" if head is None else "base.xls")
    if head is None:
        _workbook(str(path), [["Name", "SMILES", "logS"], ["m1", "CCO", -0.77]])
    else:
        path.write_bytes(head)
    with pytest.raises(UnicodeDecodeError) as e:
        list(dataiterator(str(path), "csv"))
    assert e.value.reason == ("%s is %s, not text with delimited cells: save it from the spreadsheet as text with "
                              "the cells separated by the delimiter%s"
                              % (path, kind, ', or read the workbook itself with filetype "xlsx"' if hint else ""))
    if head is None:
        assert list(dataiterator(str(path), "xlsx"))[1] == ["m1", "CCO", -0.77]


def test_the_reader_tells_the_line_each_row_begins_on(tmp_path):
    """As an editor numbers them: empty lines skipped, a cell over two
    lines, a range and skipped rows do not shift the count."""
    path = tmp_path / "base.csv"
    path.write_text('Name;SMILES\n\nm1;CCO\nm2;"C\nC"\n\n\nm3;CCN\n')
    source = dataiterator(str(path))
    assert [(source.line, row[0]) for row in source] == [(1, "Name"), (3, "m1"), (4, "m2"), (8, "m3")]
    source = dataiterator(str(path), skipline=3)
    assert [(source.line, row[0]) for row in source] == [(4, "m2"), (8, "m3")]
    source = dataiterator(str(path), "csv", "3:5")
    assert [(source.line, row[0]) for row in source] == [(3, "m1"), (4, "m2")]
    book = str(tmp_path / "base.xlsx")
    _workbook(book, [["Name", "SMILES"], [None, None], ["m1", "CCO"]])
    source = dataiterator(book, "xlsx")
    assert [(source.line, row[0]) for row in source] == [(1, "Name"), (3, "m1")]


@pytest.mark.parametrize("blank", ["   ", "\t", " ; ;\t", '"  ";', "\u00a0"])
def test_a_line_of_white_space_alone_is_an_empty_line(tmp_path, blank):
    """Skipped as an empty line or a line of delimiters is, not read as a
    row of one blank cell that refuses the whole base; the lines after it
    keep the editor's numbers."""
    path = tmp_path / "base.csv"
    path.write_text("Name;SMILES\n%s\nm1;CCO\n%s\nm2; CCN \n" % (blank, blank), encoding="utf-8")
    source = dataiterator(str(path))
    assert [(source.line, row) for row in source] == [(1, ["Name", "SMILES"]), (3, ["m1", "CCO"]),
                                                      (5, ["m2", " CCN "])]
    book = str(tmp_path / "base.xlsx")
    _workbook(book, [["Name", "SMILES"], ["  ", "\t"], ["m1", "CCO"]])
    source = dataiterator(book, "xlsx")
    assert [(source.line, row[0]) for row in source] == [(1, "Name"), (3, "m1")]


def test_workbook_source(tmp_path):
    path = str(tmp_path / "base.xlsx")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "data"
    for row in (["Name", "SMILES", "logS", "M"], ["m1", "CCO", -0.77, 46.07],
                ["m2", "CCN", None, 45.08]):
        ws.append(row)
    other = wb.create_sheet("other")
    other.append(["z"])
    wb.save(path)
    rows = list(dataiterator(path, "xlsx", "", 0, ";", [1, 2, 4], titles=True))
    assert rows == [["Name", "SMILES", "M"], ["m1", "CCO", 46.07], ["m2", "CCN", 45.08]]
    assert list(dataiterator(path, "", "other!A1"))[0] == ["z"]
    assert list(dataiterator(path, "xlsx", "", 1, ";"))[1] == ["m2", "CCN", "", 45.08]


def _declared(path, dimension):
    """The workbook at `path` rewritten to declare the size `dimension`."""
    import zipfile
    with zipfile.ZipFile(path) as z:
        parts = {name: z.read(name) for name in z.namelist()}
    sheet = "xl/worksheets/sheet1.xml"
    parts[sheet] = re.sub(rb'<dimension ref="[^"]*"\s*/>', b'<dimension ref="%s"/>' % dimension.encode(), parts[sheet])
    assert dimension.encode() in parts[sheet]
    with zipfile.ZipFile(path, "w") as z:
        for name, data in parts.items():
            z.writestr(name, data)


@pytest.mark.parametrize("dimension", ["A1:XFD3", "A1:C1048576"])
def test_a_workbook_is_read_as_its_cells_not_as_the_size_it_declares(tmp_path, dimension):
    """A workbook declaring the sheet's whole size (A1:XFD1048576, which
    some writers write) had each row padded to it: 16384 cells a row, and a
    base of three rows read for hours."""
    path = str(tmp_path / "b.xlsx")
    _workbook(path, [["Name", "SMILES", "logS"], ["m1", "CCO", -0.77], ["m2", "CCN", 1.5]])
    _declared(path, dimension)
    source = dataiterator(path, "xlsx")
    assert [(source.line, row) for row in source] == [
        (1, ["Name", "SMILES", "logS"]), (2, ["m1", "CCO", -0.77]), (3, ["m2", "CCN", 1.5])]
    # rows of a sheet are as wide as its widest, and keep their numbers
    _workbook(path, [["Name", "SMILES"], ["m1", "CCO", None, "note"], [], ["m2", "CCN"]])
    _declared(path, dimension)
    source = dataiterator(path, "xlsx")
    assert [(source.line, row) for row in source] == [
        (1, ["Name", "SMILES", "", ""]), (2, ["m1", "CCO", "", "note"]), (4, ["m2", "CCN", "", ""])]
    assert list(dataiterator(path, "xlsx", "A2:B4")) == [["m1", "CCO"], ["m2", "CCN"]]


def test_sample_base_with_the_demonstration_format():
    rows = list(dataiterator(str(DATA / "Base321logP+M.csv"), "csv", "", 0, ";",
                             [1, 2, 4], titles=True))
    assert rows[0] == ["Name", "SMILES", "M"]
    assert len(rows) == 322
    name, smiles, target = rows[1]
    assert name == "mol001" and smiles.startswith("OCC3") and float(target) > 0


# --- writers ---------------------------------------------------------------------

def _sheets(path):
    wb = openpyxl.load_workbook(path)
    return {ws.title: [list(r) for r in ws.iter_rows(values_only=True)] for ws in wb}


def test_workbook_written_and_read_back(tmp_path):
    path = str(tmp_path / "out.xlsx")
    mat = np.array([[1.0, 2.0], [3.0, 4.5]])
    with Excel(path, "res_train") as xl:
        xl.write(["a", "b"], newline=True)
        assert (xl.currow, xl.curcol) == (1, 0)
        xl.write(mat)
    assert _sheets(path) == {"res_train": [["a", "b"], [1, 2], [3, 4.5]]}


def test_cursor_rules(tmp_path):
    path = str(tmp_path / "cur.xlsx")
    with Excel(path) as xl:
        xl.add_worksheet("s")
        xl.currow, xl.curcol = 2, 3
        xl.write_row((1, 2), newline=True)
        assert (xl.currow, xl.curcol) == (3, 3)        # back to the starting column
        xl.write_row((5, 6), newline=True)
        xl.write([["x"], ["y"]])
        assert (xl.currow, xl.curcol) == (5, 3)        # a table: its last row, its first column
        xl.currow, xl.curcol = 0, 0
        xl.write_col(["l1", "l2", "l3"])
        assert (xl.currow, xl.curcol) == (3, 0)
        xl.write(["t"], 0, 1, newline=True)
        assert (xl.currow, xl.curcol) == (1, 1)
        xl.currow, xl.curcol = 0, -1
        xl.write(["neg"])          # negative column: column 0; the later value wins
    rows = _sheets(path)["s"]
    assert rows[0][:2] == ["neg", "t"]
    assert rows[1][0] == "l2" and rows[2][0] == "l3"
    assert rows[2][3:5] == [1, 2] and rows[3][3:5] == [5, 6]
    assert rows[4][3] == "x" and rows[5][3] == "y"


@pytest.mark.parametrize("first,second", [
    # named rows of the leverage extremes
    ([("m6", np.array([6.0, 0.9])), ("m5", np.array([5.0, 0.8]))],
     [("m2", np.array([2.0, 0.1]))]),
    # arrays of extremes rows (label, label, value), one row only in the first
    (np.asarray([("b", "a", "-0.25")]), np.asarray([("c", "a", "0.125"), ("c", "b", "0.25")])),
])
def test_tables_written_one_under_the_other(tmp_path, first, second):
    # A title continues its row; a table leaves the cursor in its first column,
    # so "one row down, write" puts the next table right under it.
    path = str(tmp_path / "stack.xlsx")
    with Excel(path, "s") as xl:
        xl.currow, xl.curcol = 1, 1
        xl.write(["title"])
        assert (xl.currow, xl.curcol) == (1, 2)
        xl.currow, xl.curcol = 2, 1
        xl.write(first)
        xl.currow += 1
        xl.write(second)
        assert xl.curcol == 1
    rows = _sheets(path)["s"]
    labels = [r[1] for r in rows[2:]]
    assert labels == [r[0] for r in list(first) + list(second)]
    assert all(r[0] is None for r in rows[2:])


def test_named_rows_numpy_scalars_and_masked_values(tmp_path):
    path = str(tmp_path / "cells.xlsx")
    named = [("m1", np.array([1.0, 2.0])), ("m2", np.array([3.0, 4.0]))]
    masked = np.ma.masked_array([1.0, 2.0, 3.0], mask=[0, 1, 0])
    with Excel(path) as xl:
        xl.add_worksheet("n")
        xl.write(named, newline=True)
        xl.write(("solo", [7, 8]), newline=True)
        xl.write_row((np.float64(0.5), np.ma.masked, np.int32(3), True), newline=True)
        xl.write(masked, newline=True)
        xl.write(np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), newline=True)
    rows = _sheets(path)["n"]
    assert rows[0][:3] == ["m1", 1, 2] and rows[1][:3] == ["m2", 3, 4]
    assert rows[2][:3] == ["solo", 7, 8]
    assert rows[3][:4] == [0.5, None, 3, True]
    assert rows[4][:3] == [1, None, 3]
    assert rows[5][:3] == [1, 2, 3] and rows[6][:3] == [4, 5, 6]


@pytest.mark.parametrize("triangle,expected", [
    (0, [[1, 2, 3], [4, 5, 6], [7, 8, 9]]),
    (2, [[1, None, None], [4, 5, None], [7, 8, 9]]),
    (1, [[1, 2, 3], [None, 5, 6], [None, None, 9]]),
])
def test_triangle_modes(tmp_path, triangle, expected):
    path = str(tmp_path / "tri.xlsx")
    with Excel(path, "t") as xl:
        xl.write(np.arange(1, 10).reshape(3, 3), triangle=triangle)
    assert _sheets(path)["t"] == expected


def test_sheet_names_made_valid_and_unique(tmp_path):
    path = str(tmp_path / "names.xlsx")
    with Excel(path) as xl:
        names = [xl.add_worksheet(n) for n in ("res", "res", "RES", "", "a/b:c", "x" * 40, "")]
    assert names[0] == "res" and names[1] == "res(2)" and names[2] == "RES(3)"
    assert names[4] == "a_b_c" and len(names[5]) == 31
    assert len({n.lower() for n in names}) == len(names)
    assert list(_sheets(path)) == names


@pytest.mark.parametrize("name,taken,expected", [
    ("ok", [], "ok"),
    ("ok", ["OK"], "ok(2)"),
    ("'quoted'", [], "quoted"),
    ("", ["Sheet1"], "Sheet2"),
    ("x" * 30 + "'abc", [], "x" * 30),                 # never ends with "'" once cut
    ("x" * 30 + "'abc", ["x" * 30], "x" * 28 + "(2)"),
])
def test_validsheetname(name, taken, expected):
    assert validsheetname(name, taken) == expected


def test_a_failed_export_leaves_the_earlier_workbook(tmp_path):
    path = str(tmp_path / "fail.xlsx")
    with Excel(path, "s") as xl:
        xl.write(["earlier"])
    with pytest.raises(RuntimeError):
        with Excel(path, "s") as xl:
            xl.write(["part"])
            raise RuntimeError("stop")
    assert _sheets(path)["s"] == [["earlier"]]


def test_cells_that_are_no_real_numbers_are_written_as_text(tmp_path):
    path = str(tmp_path / "cx.xlsx")
    with Excel(path, "s") as xl:
        xl.write([1 + 2j, np.complex128(3j), 2])
    assert _sheets(path)["s"][0] == ["(1+2j)", "3j", 2]


def _write_at(xl, cells, row, col):
    xl.write(cells, row, col)


def _write_col_at(xl, cells, row, col):
    xl.currow, xl.curcol = row, col
    xl.write_col(cells)


@pytest.mark.parametrize("writer, how, row, col, cells, fault", [
    (Excel, _write_at, 1048576, 0, [1], "row 1048577, column 1 is outside the sheet"),
    (Excel, _write_at, 0, 16383, [1, 2], "row 1, column 16385 is outside the sheet"),
    (Excel, _write_at, 2, 1, ["x" * 32768], "text of 32768 characters at row 3, column 2"),
    (Excel, _write_col_at, 1048575, 3, [1, 2], "row 1048577, column 4 is outside the sheet"),
    (Excel, _write_col_at, 0, 16384, ["a"], "row 1, column 16385 is outside the sheet"),
    (Excel, _write_at, -1, 0, [1], "row -1 is before the first row"),
    (ExcelCsv, _write_at, -1, 0, [1], "row -1 is before the first row"),
])
def test_a_cell_the_file_cannot_hold_is_refused_not_dropped(tmp_path, writer, how, row, col, cells, fault):
    # The workbook library drops such cells, or cuts such texts, without a
    # word: the export would look whole and lack them.
    path = str(tmp_path / "bounds.xlsx")
    with writer(path, "s") as xl:
        xl.write(["kept"])
        with pytest.raises(ValueError, match=re.escape(fault)) as refused:
            how(xl, cells, row, col)
        assert path in str(refused.value) and "'s'" in str(refused.value)
    # nothing of a refused write is put, not even the cells that would fit
    if writer is Excel:
        assert _sheets(path)["s"] == [["kept"]]
    else:
        assert open(path).read().splitlines() == ["kept"]


def test_the_last_row_column_and_longest_text_of_a_sheet_are_kept(tmp_path):
    path = str(tmp_path / "edge.xlsx")
    with Excel(path, "s") as xl:
        xl.write(["y" * 32767], 0, 0)
        xl.write([7], 1048575, 16383)
    ws = openpyxl.load_workbook(path)["s"]
    assert ws.cell(1, 1).value == "y" * 32767 and ws.cell(1048576, 16384).value == 7


def test_nan_cells_do_not_break_the_file(tmp_path):
    path = str(tmp_path / "nan.xlsx")
    with ExcelXP(path, "s") as xl:
        xl.write([float("nan"), 1.0, float("inf")])
    row = _sheets(path)["s"][0]
    assert row[1] == 1 and len(row) == 3


def test_csv_writer(tmp_path):
    one = tmp_path / "one.csv"
    with ExcelCsv(str(one), "s") as xl:
        xl.write([["a", 1], ["b", 2.5]])
    assert one.read_text(encoding="utf-8").splitlines() == ["a;1", "b;2.5"]
    many = tmp_path / "many.csv"
    with ExcelCsv(str(many)) as xl:
        xl.add_worksheet("x")
        xl.write(["1"])
        xl.add_worksheet("y/z")
        xl.write(["2"])
    assert sorted(os.listdir(str(tmp_path))) == ["many_x.csv", "many_y_z.csv", "one.csv"]


@pytest.mark.parametrize("writer", [Excel, ExcelCsv])
def test_a_writer_into_a_missing_folder_fails_when_it_is_made(tmp_path, writer):
    with pytest.raises(FileNotFoundError):
        writer(str(tmp_path / "none" / "out.xlsx"))
    assert list(tmp_path.iterdir()) == []


ON_A_FULL_DISK = """
import sys
from ferrix.datareader._excel import Excel, ExcelCsv
try:
    with {"Excel": Excel, "ExcelCsv": ExcelCsv}[sys.argv[1]](sys.argv[2], "s") as xl:
        xl.write([1, 2])
except OSError as exc:
    print(exc.errno, exc.filename)
"""


@pytest.mark.parametrize("writer, name", [("Excel", "w.xlsx"), ("ExcelCsv", "w.csv")])
def test_a_writer_that_fails_while_saving_leaves_the_earlier_file(tmp_path, writer, name):
    from temporaries_support import stepping_in
    path = tmp_path / name
    path.write_bytes(b"earlier")
    run = subprocess.run([sys.executable, "-c", ON_A_FULL_DISK, writer, str(path)], env=stepping_in(tmp_path, room=0),
                         capture_output=True, text=True, timeout=120)
    assert run.stdout == "%d %s\n" % (errno.ENOSPC, path), run.stderr
    assert path.read_bytes() == b"earlier" and os.listdir(tmp_path) == [name]
