"""Row reader over delimited text files and .xlsx workbooks."""
import codecs
import csv
import io
import os
import re

__all__ = ["dataiterator", "DataSource", "ChosenRow", "PaddedRow", "parse_range"]

_XLSX_TYPES = ("xlsx", "xlsm", "excel", "xl", "xls")
_RANGE_RE = re.compile(
    r"^(?:(?P<sheet>[^!]+)!)?(?P<c1>[A-Za-z]*)(?P<r1>\d*)(?::(?P<c2>[A-Za-z]*)(?P<r2>\d*))?$")


# The last column a spreadsheet has (XFD).
_LAST_COLUMN = 16384


def _colnum(letters, datarange):
    n = 0
    for ch in letters.upper():
        n = n * 26 + (ord(ch) - 64)
        # Checked as it grows: a long run of letters would otherwise make a
        # number of thousands of digits.
        if n > _LAST_COLUMN:
            raise ValueError("Invalid data range: %r: the column %s is past the last column of a "
                             "spreadsheet (XFD)" % (datarange, letters.upper()))
    return n


def parse_range(datarange):
    """(sheet, first row, last row, first col, last col) of a range text.

    Rows and columns count from 0; None stands for "no bound".  Accepted
    forms: "", "A1:D20", "Sheet1!B2:C", "3:10" (rows), "A:C" (columns).
    """
    if not datarange:
        return (None, None, None, None, None)
    m = _RANGE_RE.match(datarange.strip())
    if m is None:
        raise ValueError("Invalid data range: %r" % (datarange,))
    sheet = m.group("sheet")
    c1, r1, c2, r2 = m.group("c1"), m.group("r1"), m.group("c2"), m.group("r2")
    if m.group("c2") is None and m.group("r2") is None:
        # A single cell or a single row/column.
        c2, r2 = c1, r1
    row0 = int(r1) - 1 if r1 else None
    row1 = int(r2) - 1 if r2 else None
    col0 = _colnum(c1, datarange) - 1 if c1 else None
    col1 = _colnum(c2, datarange) - 1 if c2 else None
    for v in (row0, row1, col0, col1):
        if v is not None and v < 0:
            raise ValueError("Invalid data range: %r" % (datarange,))
    return (sheet, row0, row1, col0, col1)


def _columns(datafmt):
    """0-based column positions of a column format, in the order given, or
    None for all.

    `datafmt` lists column numbers counted from 1, as a spreadsheet user
    numbers them ([1, 2, 4]: first, second and fourth column); a list that
    holds 0 is taken as counted from 0 ([0, 1, 2]).
    """
    if datafmt:
        cols = [int(i) for i in datafmt]
        if 0 in cols:
            return cols
        return [c - 1 for c in cols]
    return None


def _kept(indexes):
    """Set of 0-based column indexes to keep, or None for all."""
    if indexes:
        return {int(i) for i in indexes}
    return None


def _delimiter(delimiter):
    if isinstance(delimiter, (bytes, bytearray)):
        delimiter = bytes(delimiter).decode("ascii")
    if delimiter is None:
        delimiter = ";"
    if len(delimiter) != 1:
        raise ValueError("The delimiter must be one character, not %r" % (delimiter,))
    return delimiter


def _decoded(raw, filename):
    """Text of a delimited file whose encoding was not given, in one decoding.

    A file that begins with the byte order mark of UTF-16 or UTF-32 is read
    in that encoding (a damaged one refused, named); a UTF-8 file (a byte
    order mark dropped) is read as UTF-8; a file with
    no UTF-8 text beyond ASCII, as the Windows code page 1252 (Latin-1 text,
    the five bytes it leaves undefined read as Latin-1).  A file whose text
    is UTF-8 but holds a byte that is not is refused with that byte's line:
    reading it in another encoding would turn its valid accented text into
    other characters.
    """
    # A workbook read as text would fail on its first byte beyond ASCII, or
    # worse give rows of binary noise: named for what it is.
    for magic, kind in ((b"PK\x03\x04", "a workbook (an .xlsx file is a zip archive)"),
                        (b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", "an .xls workbook (the older binary format)")):
        if raw.startswith(magic):
            raise UnicodeDecodeError(
                "utf-8", raw, 0, len(magic),
                "%s is %s, not text with delimited cells: save it from the spreadsheet as text with the "
                "cells separated by the delimiter%s" % (filename, kind, _WORKBOOK_HINT if raw[:1] == b"P" else ""))
    # A byte order mark names its encoding: "Unicode text" as spreadsheets
    # save it is UTF-16, which read as bytes would be a NUL between letters.
    for bom, encoding in ((codecs.BOM_UTF32_LE, "utf-32"), (codecs.BOM_UTF32_BE, "utf-32"),
                          (codecs.BOM_UTF16_LE, "utf-16"), (codecs.BOM_UTF16_BE, "utf-16")):
        if raw.startswith(bom):
            try:
                return raw.decode(encoding)
            except UnicodeDecodeError as exc:
                raise UnicodeDecodeError(
                    exc.encoding, exc.object, exc.start, exc.end,
                    "%s: the file begins with the byte order mark of %s, but is cut or damaged near byte %d"
                    % (filename, encoding.upper(), exc.start)) from None
    wide = _unmarked_wide(raw)
    if wide:
        # Read as 8-bit text it would be rows of a NUL between letters,
        # counted and read as if they were the file's.
        raise UnicodeDecodeError(
            wide, raw, 0, 1,
            "%s: the file is %s text without a byte order mark (a NUL byte beside every letter): save it as "
            "UTF-8 text" % (filename, wide.upper()))
    try:
        return raw.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        fault = exc
    if not _UTF8_TEXT.search(raw.decode("utf-8", "surrogateescape")):
        return raw.decode("cp1252", "surrogateescape").translate(_CP1252_UNDEFINED)
    line = fault.object.count(b"\n", 0, fault.start) + 1
    raise UnicodeDecodeError(
        fault.encoding, fault.object, fault.start, fault.end,
        "%s, line %d: the file's other text is UTF-8; give the file's encoding to read it in another"
        % (filename, line))


def _unmarked_wide(raw):
    """The wide encoding ("utf-16-le"...) a file without a byte order mark
    is plainly in, or None: in its first block, a NUL byte in the high bytes
    of most characters of that encoding, and none in their low byte."""
    block = raw[:4096]
    if b"\x00" not in block:
        return None
    for encoding, width, high in (("utf-32-le", 4, (1, 2, 3)), ("utf-32-be", 4, (0, 1, 2)),
                                  ("utf-16-le", 2, (1,)), ("utf-16-be", 2, (0,))):
        head = block[:len(block) // width * width]
        lanes = [head[k::width] for k in range(width)]
        if head and all(lanes[k].count(0) * 2 > len(lanes[k]) for k in high) and \
                not any(lanes[k].count(0) for k in range(width) if k not in high):
            try:
                head.decode(encoding)
            except UnicodeDecodeError:
                continue
            return encoding
    return None


_WORKBOOK_HINT = ", or read the workbook itself with filetype \"xlsx\""

# Characters beyond ASCII that UTF-8 decoded (not the escapes of the bytes
# it could not).
_UTF8_TEXT = re.compile("[\u0080-\udc7f\udd00-\U0010ffff]")
# The bytes that code page 1252 leaves undefined, kept as escapes by its
# decoding, read as Latin-1.
_CP1252_UNDEFINED = {0xDC00 + b: b for b in (0x81, 0x8D, 0x8F, 0x90, 0x9D)}


def _blank(cell):
    """Whether a cell holds nothing: an empty text, or white space alone (a
    line of spaces or a tab is as empty to the user as an empty line)."""
    return isinstance(cell, str) and not cell.strip()


class ChosenRow(list):
    """A row read through a choice of columns (a column format, `indexes`,
    the columns of a data range): `linecells` holds the cells of the file's
    whole line, so that a reader taking a row's target by position can tell
    a line of other cells than the title line, although the cells chosen
    are as many."""

    def __init__(self, cells, linecells):
        list.__init__(self, cells)
        self.linecells = linecells


class PaddedRow(ChosenRow):
    """A row that lacked columns of the column format, padded with empty
    cells; `cellcount` tells how many of the format's cells the file row
    held, so a reader that needs them can refuse the row as short.  What
    the file row itself held is kept for that refusal to name: `rowcells`
    (its cells, as split at `delimiter`) and `columns` (the columns read,
    counted from 1)."""

    def __init__(self, cells, cellcount, rowcells=None, columns=(), delimiter=None, linecells=None):
        rowcells = list(cells) if rowcells is None else list(rowcells)
        ChosenRow.__init__(self, cells, rowcells if linecells is None else linecells)
        self.cellcount = cellcount
        self.rowcells = rowcells
        self.columns = tuple(columns)
        self.delimiter = delimiter


class DataSource(object):
    """Iterable over the rows of a base file; every pass re-reads the file.

    Each row is a new list of cells (texts for delimited files, the stored
    values for workbooks), reduced to the chosen columns (it is then a
    `ChosenRow`, which tells the shape of the file's line); a column of the
    column format that a row lacks gives an empty text (the row is then a
    `PaddedRow`).  Rows without any cell, or whose cells are all empty or
    white space alone, are skipped.  While a pass runs,
    `line` is where the row last yielded begins, as an editor numbers the
    file's lines (a workbook's rows), counted from 1.
    """

    line = None

    def __init__(self, filename, filetype="csv", datarange="", skipline=0,
                 delimiter=";", datafmt=None, titles=False, indexes=None,
                 encoding=None):
        self.filename = os.fspath(filename)
        self.filetype = (filetype or "").lower().lstrip(".")
        self.datarange = datarange or ""
        self.skipline = int(skipline or 0)
        self.delimiter = _delimiter(delimiter)
        self.kept = _kept(indexes)
        self.columns = None if self.kept is not None else _columns(datafmt)
        self.titles = bool(titles)
        self.encoding = encoding
        self._range = parse_range(self.datarange)
        if os.path.isdir(self.filename):
            raise IsADirectoryError("Data file is a folder, not a file: %s" % self.filename)
        if not os.path.isfile(self.filename):
            if os.path.exists(self.filename):
                # A pipe would be waited on, a device read without end.
                raise OSError("Data file is not a regular file (a pipe, a device or a socket): %s"
                              % self.filename)
            raise FileNotFoundError("Data file not found: %s" % self.filename)

    def __bool__(self):
        return True

    @property
    def isworkbook(self):
        if self.filetype in _XLSX_TYPES:
            return True
        return self.filetype in ("", "auto") and \
            self.filename.lower().endswith((".xlsx", ".xlsm"))

    def _rawrows(self):
        if self.isworkbook:
            return self._xlsxrows()
        return self._textrows()

    def _textrows(self):
        with open(self.filename, "rb") as f:
            raw = f.read()
        data = raw.decode(self.encoding) if self.encoding else _decoded(raw, self.filename)
        reader = csv.reader(io.StringIO(data, newline=""), delimiter=self.delimiter)
        number = 0
        while True:
            # A row begins on the line after the one the last row ended on
            # (a quoted cell may hold line ends; an empty line is a row).
            first = reader.line_num + 1
            try:
                row = next(reader)
            except StopIteration:
                return
            except csv.Error as exc:
                # The reader's own text names no place (a cell longer than
                # the field limit, say): the row and its line are named.
                raise csv.Error("%s, row %d (line %d): %s"
                                % (self.filename, number + 1, reader.line_num, exc)) from None
            number += 1
            yield first, row

    def _xlsxrows(self):
        import openpyxl
        wb = openpyxl.load_workbook(self.filename, read_only=True, data_only=True)
        try:
            sheet = self._range[0]
            ws = wb[sheet] if sheet else wb.worksheets[0]
            # The size the file declares (its dimension) is not trusted: a
            # dimension of A1:XFD1048576, which some writers declare, would
            # pad every row of a few rows' base to thousands of millions of
            # empty cells.  Rows are read as the sheet holds them, then
            # padded to the widest, as a sheet's rows all are.
            ws.reset_dimensions()
            rows = [[("" if v is None else v) for v in row] if row else None
                    for row in ws.iter_rows(values_only=True)]
        finally:
            wb.close()
        width = max((len(row) for row in rows if row), default=0)
        for number, row in enumerate(rows, 1):
            yield number, row + [""] * (width - len(row)) if row else []

    def __iter__(self):
        _, row0, row1, col0, col1 = self._range
        skip = self.skipline
        self.line = None
        chosen = col0 is not None or col1 is not None or self.kept is not None or self.columns is not None
        for number, (line, row) in enumerate(self._rawrows()):
            if row0 is not None and number < row0:
                continue
            if row1 is not None and number > row1:
                break
            # The file's line as written, before columns are chosen from it.
            whole = row
            if col0 is not None or col1 is not None:
                row = row[col0 or 0: None if col1 is None else col1 + 1]
            if skip > 0:
                skip -= 1
                continue
            if all(_blank(c) for c in row):
                continue
            if self.kept is not None:
                # The cells of the kept columns, in the row's own order, as
                # a caller filtering the rows itself would keep them.
                row = [cell for c, cell in enumerate(row) if c in self.kept]
            elif self.columns is not None:
                held = sum(1 for c in self.columns if 0 <= c < len(row))
                cells = [row[c] if 0 <= c < len(row) else "" for c in self.columns]
                row = cells if held == len(cells) else PaddedRow(
                    cells, held, row, [c + 1 for c in self.columns],
                    None if self.isworkbook else self.delimiter, whole)
            self.line = line
            if chosen and not isinstance(row, PaddedRow):
                row = ChosenRow(row, whole)
            yield row if chosen else list(row)

    def iterData(self, titles=True):
        """Iterator over the rows (the title row first when the file has one)."""
        return iter(self)


def dataiterator(filename, filetype="csv", datarange="", skipline=0, delimiter=";",
                 datafmt=None, titles=False, indexes=None, encoding=None):
    """Rows of a delimited text file or of an .xlsx workbook.

    `filetype`: "csv" (or any other text type) for delimited text, "xlsx"
    for a workbook ("" chooses by the file extension).  `datarange`: cells to
    read ("A1:D20", "Feuil1!A:C", "" for all).  `skipline`: rows skipped
    first.  `delimiter`: one character, text or bytes.  `datafmt`: the
    columns to keep, in that order (see `_columns`).  `indexes` (counted from
    0, taking precedence): the columns to keep, in the row's own order;
    columns a row lacks are left out.  `titles`: the first row read is the
    title row; it is yielded first, like any row.
    """
    return DataSource(filename, filetype, datarange, skipline, delimiter,
                      datafmt, titles, indexes, encoding)
