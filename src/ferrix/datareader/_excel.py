"""Workbook writers with a cursor: .xlsx (XlsxWriter) and CSV.

The writer keeps a current sheet and a cursor (`currow`, `curcol`, counted
from 0).  `write` puts a row, a table or named rows at the cursor (or at a
given row and column):

- a list or tuple of cells is one row, written to the right;
- a two-dimensional array, or a list of rows, is written downwards;
- a named row, the pair (label, row of values), is the label followed by
  the values;
- numpy scalars are written as numbers, numpy.ma's masked value as an empty
  cell, NaN and infinities as spreadsheet errors.

After a write with `newline=True` the cursor is on the row below the last
row written, back in the column where the write began.  Without it, the
cursor stays on the last row written: after its last cell when one row of
cells was written (the next write continues the row), back in the column
where the write began when a table was written (a matrix or a list of rows,
named rows included), so that moving one row down starts a table right
under it.  A negative column counts as column 0.  A cell written twice
keeps the last value.  A write that would put a cell the file cannot
hold (a row before the first, a text the file's encoding cannot hold;
for a workbook, past its last row or column, a text longer than a cell
holds, a number too large for one) raises ValueError before any of its
cells is put.  Sheet names are made valid (31 characters at most, none
of []:*?/\\ nor a byte kept as an escape, not empty) and unique instead
of failing.  With several sheets, ExcelCsv writes a file per sheet, each
checked and written before the first is replaced.

The file is checked when the writer is made (a missing folder raises
FileNotFoundError at once, not after the work) and replaced whole when the
writer is closed: a failure or a kill while it is written leaves the
previous file as it was.  A writer left by an exception (a refusal, an
interrupt) as a context manager writes nothing: the previous file stays,
and so does one closed with `discard`.  The sheets added inside an
`all_or_nothing` block that raises are taken out again: a refused part of
an export leaves no sheet of its own behind.
"""
import contextlib
import csv
import errno
import io
import numbers
import os
import re
import sys

from ferrix.util.filereplace import check_replaceable, replace_file, replace_files

__all__ = ["Excel", "ExcelXP", "ExcelCsv", "validsheetname"]

# The characters a sheet name may not hold, and the lone surrogates (bytes a
# reader kept as escapes) that the workbook's encoding cannot hold.
_BAD_SHEET_CHARS = re.compile("[\\[\\]:*?/\\\\\ud800-\udfff]")
_MAX_SHEET = 31

_loaded = {}  # numpy and numpy.ma, whole, once the process has loaded them


def _made(name):
    """The module `name` once the process has loaded it, None before: no
    value can be of its classes then.  The writer imports neither numpy
    nor numpy.ma (a process may no longer read its own files by the time
    it writes: it changed user)."""
    module = _loaded.get(name)
    if module is None and name in sys.modules:
        from ferrix._ferrixnet import import_whole
        module = _loaded[name] = import_whole(name)
    return module


def _np():
    return _made("numpy")


def validsheetname(name, taken=()):
    """A valid sheet name close to `name`, not in `taken` (case ignored)."""
    # The workbook format refuses a name that begins or ends with "'",
    # also once the name is cut to its longest length.
    base = _BAD_SHEET_CHARS.sub("_", "%s" % (name,)).strip("'")
    base = base[:_MAX_SHEET].rstrip("'")
    if not base:
        base = "Sheet"
    used = {t.lower() for t in taken}
    if base.lower() not in used and name:
        return base
    n = 2 if name else len(taken) + 1
    while True:
        suffix = "(%d)" % n if name else "%d" % n
        candidate = base[:_MAX_SHEET - len(suffix)].rstrip("'") + suffix
        if candidate.lower() not in used:
            return candidate
        n += 1


def _utf16_length(text):
    """Length of `text` as the workbook counts it: in UTF-16 units."""
    return len(text) + sum(1 for ch in text if ord(ch) > 0xFFFF)


def _isseq(obj):
    np = _np()
    return isinstance(obj, (list, tuple)) or (np is not None and isinstance(obj, np.ndarray))


def _cell(value):
    """Plain Python value of a cell (None for an empty cell)."""
    ma = _made("numpy.ma")
    if value is None or (ma is not None and value is ma.masked):
        return None
    np = _np()
    if np is not None and isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8", "replace")
    if isinstance(value, (str, bool, numbers.Number)):
        return value
    return str(value)


def _rowcells(row):
    """Cells of one row: a named row gives its label then its values."""
    np = _np()
    if np is not None and isinstance(row, np.ndarray):
        ma = _made("numpy.ma")
        if ma is not None and isinstance(row, ma.MaskedArray):
            return [None if m else _cell(v) for v, m in
                    zip(np.ravel(row.data), np.ravel(ma.getmaskarray(row)))]
        return [_cell(v) for v in np.ravel(row)]
    if isinstance(row, (list, tuple)):
        if len(row) == 2 and not _isseq(row[0]) and _isseq(row[1]):
            return [_cell(row[0])] + _rowcells(row[1])
        cells = []
        for item in row:
            if _isseq(item):
                cells.extend(_rowcells(item))
            else:
                cells.append(_cell(item))
        return cells
    return [_cell(row)]


def _istable(obj):
    """True when `obj` is written as a table rather than as one row."""
    np = _np()
    if np is not None and isinstance(obj, np.ndarray):
        return obj.ndim >= 2
    if isinstance(obj, (list, tuple)):
        if len(obj) == 2 and not _isseq(obj[0]) and _isseq(obj[1]):
            return False                      # one named row
        return bool(obj) and all(_isseq(item) for item in obj)
    return False


def _rows(obj):
    """List of rows (lists of cells) that `obj` stands for."""
    np = _np()
    if np is not None and isinstance(obj, np.ndarray):
        if obj.ndim == 0:
            return [[_cell(obj.item())]]
        if obj.ndim == 1:
            return [_rowcells(obj)]
        return [_rowcells(r) for r in obj]
    if isinstance(obj, (list, tuple)):
        if len(obj) == 2 and not _isseq(obj[0]) and _isseq(obj[1]):
            return [_rowcells(obj)]           # one named row
        if obj and all(_isseq(item) for item in obj):
            return [_rowcells(item) for item in obj]
        return [_rowcells(obj)]
    return [[_cell(obj)]]


class _Sheet(object):
    def __init__(self, name):
        self.name = name
        self.cells = {}

    def put(self, row, col, value):
        self.cells[(row, max(col, 0))] = value

    def grid(self):
        if not self.cells:
            return []
        nrow = max(r for r, _ in self.cells) + 1
        ncol = max(c for _, c in self.cells) + 1
        out = [[None] * ncol for _ in range(nrow)]
        for (r, c), v in self.cells.items():
            out[r][c] = v
        return out


class _CursorWriter(object):
    """Sheets of cells with a cursor; subclasses write the file at close."""

    def __init__(self, filename, sheet=None):
        self.filename = os.fspath(filename)
        # Fail before the export is computed, as opening the file would.
        self._check()
        self.sheets = []
        self._current = None
        self.currow = 0
        self.curcol = 0
        self.closed = False
        if sheet is not None:
            self.add_worksheet(sheet)

    # context -----------------------------------------------------------
    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self.close()
        else:
            # A refused or interrupted export leaves the previous file whole,
            # not replaced by the part written before the failure.
            self.discard()
        return False

    @contextlib.contextmanager
    def all_or_nothing(self):
        """Keep the sheets the block adds only if it ends without raising.

        When it raises, they are removed, the current sheet and the cursor
        are as they were before it, and the exception passes on.  Cells the
        block puts into a sheet that was there before are not taken back:
        such a block begins with `add_worksheet`."""
        count, current, row, col = len(self.sheets), self._current, self.currow, self.curcol
        try:
            yield self
        except BaseException:
            del self.sheets[count:]
            self._current, self.currow, self.curcol = current, row, col
            raise

    # sheets --------------------------------------------------------------
    @property
    def sheetnames(self):
        return [s.name for s in self.sheets]

    def add_worksheet(self, name=""):
        """Add a sheet after the others and make it current; cursor at (0, 0)."""
        sheet = _Sheet(validsheetname(name, self.sheetnames))
        self.sheets.append(sheet)
        self._current = sheet
        self.currow = 0
        self.curcol = 0
        return sheet.name

    def _sheet(self):
        if self._current is None:
            self.add_worksheet("")
        return self._current

    # writing ---------------------------------------------------------------
    # The file format's bounds: (rows, columns, characters of a text cell),
    # None where the format has none.
    _limits = None
    # How texts are encoded in the file: a text it cannot encode is refused.
    _errors = "strict"

    def _refuse_outside(self, sheet, placed):
        """Refuse, before any of them is put, cells the file could not hold:
        the workbook library would drop or cut them without a word, or fail
        only when the file is made, after the whole export."""
        rows, cols, chars = self._limits or (None, None, None)
        for r, c, value in placed:
            if r < 0:
                raise ValueError("%s, sheet %r: row %d is before the first row" % (self.filename, sheet.name, r))
            if rows is not None and (r >= rows or c >= cols):
                raise ValueError("%s, sheet %r: the cell at row %d, column %d is outside the sheet, which holds "
                                 "%d rows and %d columns" % (self.filename, sheet.name, r + 1, c + 1, rows, cols))
            if value.__class__ is not float:
                self._refuse_value(sheet, r, c, value, chars)

    def _refuse_value(self, sheet, r, c, value, chars):
        if isinstance(value, str):
            if not value.isascii():
                try:
                    value.encode("utf-8", self._errors)
                except UnicodeEncodeError as exc:
                    raise ValueError("%s, sheet %r: the text at row %d, column %d holds %r, which the file "
                                     "cannot hold" % (self.filename, sheet.name, r + 1, c + 1,
                                                      value[exc.start:exc.end])) from None
            if chars is not None and len(value) > chars // 2 and _utf16_length(value) > chars:
                raise ValueError("%s, sheet %r: the text of %d characters at row %d, column %d is longer than "
                                 "the %d a cell holds" % (self.filename, sheet.name, _utf16_length(value), r + 1,
                                                          c + 1, chars))
        elif chars is not None and isinstance(value, numbers.Real) and not isinstance(value, bool):
            try:
                float(value)
            except OverflowError:
                raise ValueError("%s, sheet %r: the number at row %d, column %d is too large for a cell"
                                 % (self.filename, sheet.name, r + 1, c + 1)) from None

    def _put_rows(self, rows, row, col, newline, triangle=0, table=False):
        sheet = self._sheet()
        col = max(int(col), 0)
        last_row, last_col = row, col
        placed = []
        for i, cells in enumerate(rows):
            for j, value in enumerate(cells):
                if triangle == 1 and j < i:
                    continue
                if triangle == 2 and j > i:
                    continue
                if value is not None:
                    placed.append((row + i, col + j, value))
            last_row = row + i
            last_col = col + len(cells)
        self._refuse_outside(sheet, placed)
        for r, c, value in placed:
            sheet.put(r, c, value)
        if newline:
            self.currow = last_row + 1
            self.curcol = col
        else:
            self.currow = last_row
            self.curcol = col if table else last_col

    def write(self, obj, row=None, col=None, newline=False, triangle=0):
        """Write `obj` at the cursor, or at (`row`, `col`).

        `triangle` 1 keeps the upper triangle of a matrix (diagonal
        included), 2 the lower triangle (diagonal included); 0 all cells.
        """
        r = self.currow if row is None else int(row)
        c = self.curcol if col is None else int(col)
        self._put_rows(_rows(obj), r, c, newline, int(triangle or 0), _istable(obj))

    def write_row(self, cells, newline=False):
        """Write the cells across the cursor row."""
        self._put_rows([_rowcells(list(cells))], self.currow, self.curcol, newline)

    def write_col(self, cells):
        """Write the cells down the cursor column; the cursor ends below them."""
        sheet = self._sheet()
        col = max(int(self.curcol), 0)
        r = self.currow
        placed = []
        for value in cells:
            value = _cell(value) if not _isseq(value) else ", ".join(map(str, value))
            if value is not None:
                placed.append((r, col, value))
            r += 1
        self._refuse_outside(sheet, placed)
        for pr, pc, value in placed:
            sheet.put(pr, pc, value)
        self.currow = r

    def close(self):
        if self.closed:
            return
        self.closed = True
        self._save()

    def discard(self):
        """Close without writing anything: the file stays as it was."""
        self.closed = True

    def _check(self):
        """Raise the error that writing the file would meet at the end."""
        check_replaceable(self.filename)

    def _save(self):
        raise NotImplementedError


class Excel(_CursorWriter):
    """Writer of an .xlsx workbook, saved when the writer is closed."""

    _limits = (1048576, 16384, 32767)

    def _save(self):
        import xlsxwriter
        data = io.BytesIO()
        wb = xlsxwriter.Workbook(data, {"in_memory": True,
                                        "nan_inf_to_errors": True,
                                        "strings_to_numbers": False,
                                        "strings_to_formulas": False,
                                        "strings_to_urls": False})
        try:
            sheets = self.sheets or [_Sheet("Sheet1")]
            for sheet in sheets:
                ws = wb.add_worksheet(sheet.name)
                for (r, c), v in sorted(sheet.cells.items()):
                    if isinstance(v, bool):
                        put = ws.write_boolean(r, c, v)
                    elif isinstance(v, numbers.Real):
                        put = ws.write_number(r, c, float(v) if not isinstance(v, int) else v)
                    else:
                        put = ws.write_string(r, c, "%s" % (v,))
                    # The cells were checked when written; a library that
                    # still drops or cuts one fails the export here, before
                    # the file is touched.
                    if put:
                        raise ValueError("%s, sheet %r: the cell at row %d, column %d could not be written "
                                         "whole" % (self.filename, sheet.name, r + 1, c + 1))
        finally:
            wb.close()
        replace_file(self.filename, data.getvalue())


class ExcelXP(Excel):
    """Same workbook writer, under the name of the older file flavour."""


class ExcelCsv(_CursorWriter):
    """Writer of CSV files: one file per sheet.

    With one sheet the file is `filename` itself (".csv" added when it has
    no extension); with several, each sheet goes to "<stem>_<sheet>.csv".
    """

    # Texts are written back in UTF-8 with the bytes a reader kept as
    # escapes as they were.
    _errors = "surrogateescape"

    def __init__(self, filename, sheet=None, delimiter=";"):
        self.delimiter = delimiter
        super().__init__(filename, sheet)

    def _check(self):
        # The names of the files of several sheets are known only at the
        # end: the folder is what can be checked.
        folder = os.path.dirname(os.path.abspath(self.filename))
        if not os.path.isdir(folder):
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), self.filename)

    def _paths(self, sheets):
        """The file of each sheet; sheets whose names differ only in the
        characters a file name leaves out get "(2)", "(3)"...: none
        replaces another's file."""
        stem, ext = os.path.splitext(self.filename)
        ext = ext or ".csv"
        if len(sheets) == 1:
            return [stem + ext]
        paths, taken = [], set()
        for sheet in sheets:
            part = re.sub(r"[^\w()-]", "_", sheet.name)
            path, n = "%s_%s%s" % (stem, part, ext), 2
            while path.lower() in taken:
                path, n = "%s_%s(%d)%s" % (stem, part, n, ext), n + 1
            taken.add(path.lower())
            paths.append(path)
        return paths

    def _save(self):
        sheets = self.sheets or [_Sheet("Sheet1")]
        files = []
        for sheet, path in zip(sheets, self._paths(sheets)):
            text = io.StringIO(newline="")
            w = csv.writer(text, delimiter=self.delimiter)
            for row in sheet.grid():
                w.writerow(["" if v is None else v for v in row])
            files.append((path, text.getvalue().encode("utf-8", self._errors)))
        # All of them or none: every file is checked and written before the
        # first takes its place.
        replace_files(files)
