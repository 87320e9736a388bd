/*
 * Shared helpers of the qxprograms bindings, used while reading a base of rows and refusing bad
 * ones. Row helpers find a row's line number, its cell count, and where its target cell sits
 * against the title row. Others detect name or SMILES cells holding line ends, tabs or blanks, or
 * cells that swallowed later lines through an open quote. Each refusal raises the module's
 * QXProgramError with a message built from these findings, and `import_names` copies attributes of
 * a module into `m`.
 */
#include "qxprograms_common.hpp"

#include "base_rows.hpp"

#include <algorithm>

namespace korvel::qxprograms {

// Built on the first call and shared by every later one, so every helper reaches the same module
// home.
ModuleHome &home() {
    static ModuleHome module_home;
    return module_home;
}

void set_qglobal(const char *name, const py::handle &value) {
    // Writes straight into the module's `__dict__`, so the value is seen as a module global by
    // code that reads it through `qglobal` or as an attribute.
    check_status(PyDict_SetItemString(home().module().attr("__dict__").ptr(), name, value.ptr()));
}

// Only a ferrix DataSource has a file name worth naming; any other iterable of rows gives None.
py::object reader_file(const py::object &rows) {
    py::object source = py::module_::import("ferrix.datareader.excelsource").attr("DataSource");
    if (py::isinstance(rows, source)) return rows.attr("filename");
    return py::none();
}

py::object row_line(const py::object &rows, long long k) {
    long long at = 0;
    if (try_exact_int(py::getattr(rows, "line", py::none()), at) && at > 0) return py::int_(at);
    return py::int_(k + 1);
}

// A `cellcount` is used only when it is a whole number from 0 up to below the row's length: with
// length 5, cellcount 3 gives 3, but cellcount 7 or -1 gives 5.
Py_ssize_t cells_read(const py::object &row) {
    const Py_ssize_t length = PyObject_Length(row.ptr());
    if (length < 0) throw py::error_already_set();
    long long n = 0;
    if (try_exact_int(py::getattr(row, "cellcount", py::none()), n) && n >= 0 && n < length)
        return static_cast<Py_ssize_t>(n);
    return length;
}

namespace {

// A cell with nothing in it: an empty text, or white space alone.
bool blank_cell(const py::handle &cell) {
    // Numbers and other non-text cells count as filled, whatever their value.
    if (!PyUnicode_Check(cell.ptr())) return false;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(cell.ptr());
    const int kind = PyUnicode_KIND(cell.ptr());
    const void *data = PyUnicode_DATA(cell.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

// A line's cells, and its cells up to its last one that is not empty.
LineShape shape_of(const py::object &cells) {
    // Trailing blank cells are trimmed from `filled` only: ["a", "b", " ", ""] gives 4 cells, 2
    // filled.
    const Py_ssize_t n = PyObject_Length(cells.ptr());
    if (n < 0) throw py::error_already_set();
    LineShape shape{n, n};
    while (shape.filled > 0 && blank_cell(checked(PySequence_GetItem(cells.ptr(), shape.filled - 1))))
        --shape.filled;
    return shape;
}

// The line a column-choosing reader read the row from (`linecells`), or
// null.
py::object line_of(const py::object &row) {
    // Exact lists and tuples are plain rows from the reader, so no attribute lookup is tried on
    // them.
    if (PyList_CheckExact(row.ptr()) || PyTuple_CheckExact(row.ptr())) return py::object();  // no attributes
    py::object line = py::getattr(row, "linecells", py::none());
    return PyList_Check(line.ptr()) ? line : py::object();
}

}  // namespace

// Shapes come from the whole read lines when the reader kept them, else from the rows themselves,
// so that blank trailing cells are judged on what the file held.
RowColumns row_columns_of(const py::object &row, const py::object &titlerow) {
    py::object line = line_of(row), titleline = line_of(titlerow);
    RowColumns r;
    r.columns = title_columns(shape_of(titleline ? titleline : titlerow));
    r.cells = row_columns(shape_of(line ? line : row), r.columns);
    // With a kept line the target is the row's last cell; without it, the last filled cell, so a
    // row whose trailing cells are blank still points at a real cell.
    if (line) {
        const Py_ssize_t n = PyObject_Length(row.ptr());
        if (n < 0) throw py::error_already_set();
        r.target = n - 1;
    } else {
        r.target = r.cells - 1;
    }
    // Clamped so that an empty row still names cell 0 rather than -1.
    if (r.target < 0) r.target = 0;
    return r;
}

Py_ssize_t refuse_row_without_its_target(const py::object &row, const py::object &titlerow, const py::object &line,
                                         const py::object &name, const py::object &delimiter) {
    // Fewer than three cells cannot hold a name, a SMILES and a target, whatever the titles say.
    const Py_ssize_t held = cells_read(row);
    if (held < 3)
        raise_str(qglobal("QXProgramError"),
                  pyformat_str("line %s of the base has %s cells: a name, a SMILES and a target are needed%s",
                               py::make_tuple(line, written_cells(row, held), short_row_detail(row, delimiter))));
    const RowColumns shape = row_columns_of(row, titlerow);
    // Only a row whose shape agrees with the title row gets its target index back; every other
    // case ends in the refusal below.
    if (shape.agree()) return shape.target;
    // Taken by position, the target of such a row would be another
    // column's value, or a cell no title names.
    const Py_ssize_t titled = PyObject_Length(titlerow.ptr());
    if (titled < 0) throw py::error_already_set();
    const bool chosen = bool(line_of(row));
    // With a kept line the title row itself is indexed, else the title columns that
    // `title_columns` counted.
    const Py_ssize_t last_title = chosen ? titled - 1 : shape.columns - 1;
    py::object last = checked(PySequence_GetItem(row.ptr(), shape.target));
    // The title is quoted only when its index falls inside the title row.
    py::object under = last_title >= 0 && last_title < titled
                           ? pyformat_str(" under the last title %r",
                                          py::make_tuple(checked(PySequence_GetItem(titlerow.ptr(), last_title))))
                           : py::str("");
    raise_str(qglobal("QXProgramError"),
              pyformat_str(chosen
                               ? "line %s of the base%s: the line has %d cells and the title line %d, so the cell read "
                                 "as its target, %r, is not the target%s; give each row a cell per title%s"
                               : "line %s of the base%s: the row has %d cells and the title row %d, so its last cell "
                                 "%r is not the target%s; give each row a cell per title%s",
                           py::make_tuple(line, name.is_none() ? py::str("") : pyformat_str(", model %s", py::make_tuple(name)),
                                          shape.cells, shape.columns, last, under,
                                          shape.cells < shape.columns ? short_row_detail(row, delimiter) : py::str(""))));
}

py::object cell_as_text(const py::object &cell) {
    PyObject *o = cell.ptr();
    // Booleans are ints in Python but are left as they are: 42 becomes "42", True stays True.
    if ((PyLong_Check(o) && !PyBool_Check(o)) || PyFloat_Check(o)) return py::str(cell);
    return cell;
}

CellFaultText name_or_smiles_fault(const py::object &name, const py::object &smiles) {
    const py::object *cells[2] = {&name, &smiles};
    CellCheck found[2];
    for (int k = 0; k < 2; ++k) {
        PyObject *o = cells[k]->ptr();
        if (!PyUnicode_Check(o)) continue;
        const int kind = PyUnicode_KIND(o);
        // `check_cell` is told which cell is the SMILES (k == 1), so it can apply that cell's
        // rules.
        const void *data = PyUnicode_DATA(o);
        found[k] = check_cell(static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)),
                              [&](std::size_t i) { return static_cast<char32_t>(PyUnicode_READ(kind, data, i)); },
                              k == 1);
    }
    // A row of one cell holding a tab is a line of another delimiter, which
    // the row's own refusal names.
    if (!PyUnicode_Check(smiles.ptr()) && found[0].fault != CellFault::line_end) found[0] = CellCheck{};
    // A line end first: the rows it took in are the fault, wherever the
    // other cell's is.
    int k = found[0].fault == CellFault::line_end ? 0 : found[1].fault == CellFault::line_end ? 1
          : found[0].fault != CellFault::none ? 0 : found[1].fault != CellFault::none ? 1 : -1;
    // An empty result (k < 0) means neither cell is at fault.
    CellFaultText out;
    if (k < 0) return out;
    out.cell = k;
    const py::object &text = *cells[k];
    const CellCheck &c = found[k];
    const char *what = k == 0 ? "name" : "SMILES";
    // Every fault other than a line end or a tab is reported as a blank.
    out.kind = c.fault == CellFault::line_end ? "line end" : c.fault == CellFault::tab ? "tab" : "blank";
    switch (c.fault) {
    case CellFault::line_end:
        out.text = pyformat_str(
            "the %s holds %s (in a file of delimited cells, a '\"' opens a cell that only the next '\"' closes, "
            "and the lines between become part of it): a %s is one line",
            py::make_tuple(what, c.lines == 1 ? py::str("a line end") : pyformat_str("%d line ends", py::make_tuple(c.lines)),
                           what));
        break;
    case CellFault::tab:
        // For a SMILES the message shows the prefix up to the tab (c.at), which is what would be
        // read in its place.
        out.text = k == 0 ? pyformat_str("the name %r holds a tab, which would shift the columns of an output that "
                                         "tabs separate: a name holds no tab",
                                         py::make_tuple(text))
                          : pyformat_str("the SMILES %r holds a tab: a SMILES ends at its first blank or tab, so %r "
                                         "would be read in its place",
                                         py::make_tuple(text, text[py::slice(0, static_cast<Py_ssize_t>(c.at), 1)]));
        break;
    default:
        out.text = pyformat_str("the SMILES %r holds a blank: a SMILES ends at its first blank or tab, so %r would "
                                "be read in its place",
                                py::make_tuple(text, text[py::slice(0, static_cast<Py_ssize_t>(c.at), 1)]));
    }
    return out;
}

py::object text_delimiter(const py::object &rows) {
    py::object source = py::module_::import("ferrix.datareader.excelsource").attr("DataSource");
    // Workbooks have no text delimiter, and neither do other row sources, so both give None.
    if (!py::isinstance(rows, source) || truth(rows.attr("isworkbook"))) return py::none();
    return rows.attr("delimiter");
}

CellFaultText swallowing_cell(const py::object &row, const py::object &delimiter, Py_ssize_t first, bool title) {
    CellFaultText out;
    // Only a single-character delimiter can be matched against cell characters; anything else
    // finds no fault.
    if (!PyUnicode_Check(delimiter.ptr()) || PyUnicode_GET_LENGTH(delimiter.ptr()) != 1) return out;
    const char32_t sep = static_cast<char32_t>(PyUnicode_READ_CHAR(delimiter.ptr(), 0));
    py::object whole = line_of(row);
    // The whole read line is searched when it was kept, so a swallowing cell in an unselected
    // column is still found.
    const py::object &cells = whole ? whole : row;
    const Py_ssize_t n = PyObject_Length(cells.ptr());
    if (n < 0) throw py::error_already_set();
    // `first` lets callers skip cells already checked elsewhere; the first cell that swallowed
    // lines is the one reported.
    for (Py_ssize_t k = first; k < n; ++k) {
        py::object cell = checked(PySequence_GetItem(cells.ptr(), k));
        PyObject *o = cell.ptr();
        if (!PyUnicode_Check(o)) continue;
        const int kind = PyUnicode_KIND(o);
        const void *data = PyUnicode_DATA(o);
        const std::size_t lines = swallowed_lines(
            static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)),
            [&](std::size_t i) { return static_cast<char32_t>(PyUnicode_READ(kind, data, i)); }, sep);
        if (!lines) continue;
        // Clamped so that a huge column index still fits the int field.
        out.cell = static_cast<int>(std::min<Py_ssize_t>(k, 1 << 30));
        out.kind = "line end";
        out.text = pyformat_str(
            "%s cell of column %d holds %s and %r after %s (in a file of delimited cells, a '\"' opens a cell "
            "that only the next '\"' closes, and the lines between become part of it): the rows on those lines "
            "would be lost; remove the '\"' that opens the cell, or close it in the same cell",
            py::make_tuple(title ? "the title row's" : "the", k + 1,
                           lines == 1 ? py::str("a line end") : pyformat_str("%d line ends", py::make_tuple(lines)),
                           delimiter, lines == 1 ? "it" : "them"));
        return out;
    }
    return out;
}

void refuse_swallowing_title(const py::object &row, const py::object &delimiter, const py::object &line) {
    // Every cell of the title row is searched from column 0, and the message says it is the title
    // row's cell.
    if (CellFaultText fault = swallowing_cell(row, delimiter, 0, true))
        raise_str(qglobal("QXProgramError"), pyformat_str("line %s of the base: %s", py::make_tuple(line, fault.text)));
}

void refuse_cell(const CellFaultText &fault, const py::object &line, const py::object &name) {
    // The model name is left out when the fault is in the name cell itself (cell 0), since that
    // name is the text at fault.
    raise_str(qglobal("QXProgramError"),
              pyformat_str("line %s of the base%s: %s",
                           py::make_tuple(line, fault.cell == 0 ? py::str("") : pyformat_str(", model %s", py::make_tuple(name)),
                                          fault.text)));
}

Py_ssize_t written_cells(const py::object &row, Py_ssize_t held) {
    // A reader's `rowcells`, when present, is what the line held before column choosing, so its
    // length is what the file wrote.
    py::object cells = py::getattr(row, "rowcells", py::none());
    return cells.is_none() ? held : py::len(cells);
}

py::str short_row_detail(const py::object &row, const py::object &delimiter) {
    // Kept as Python texts: a cell may hold characters no UTF-8 text can.
    py::list parts;
    try {
        py::object cells = py::getattr(row, "rowcells", py::none());
        // The row's own delimiter, when it has one, is the one named as used.
        py::list line = cells.is_none() ? py::list(row) : py::list(cells);
        const Py_ssize_t n = py::len(line);
        py::object used = py::getattr(row, "delimiter", py::none());
        if (used.is_none()) used = delimiter;
        if (n == 1 && PyUnicode_Check(line[0].ptr())) {
            py::object text = line[0];
            // A single text cell containing another common delimiter suggests the wrong one was
            // used; the one in use is skipped and the first match ends the search.
            for (const char *other : {",", "\t", ";", "|"}) {
                py::str candidate(other);
                if (!used.is_none() && py_eq(used, candidate)) continue;
                int found = PySequence_Contains(text.ptr(), candidate.ptr());
                if (found < 0) throw py::error_already_set();
                if (!found) continue;
                parts.append(used.is_none()
                                 ? pyformat_str("; the line %r looks separated by %r", py::make_tuple(text, candidate))
                                 : pyformat_str("; the line %r is read with the delimiter %r but looks separated by %r",
                                                py::make_tuple(text, used, candidate)));
                break;
            }
        }
        // A line split at the wrong delimiter lacks every column after the
        // first: the delimiter alone is the fault worth naming.
        if (py::len(parts) == 0) {
            py::list read, missing;
            // Columns are compared with the cell count n, so with columns (1, 2, 5) and 3 cells,
            // column 5 is named as missing.
            for (py::handle c : py::getattr(row, "columns", py::tuple())) {
                read.append(py::str(c));
                if (py_gt(py::reinterpret_borrow<py::object>(c), py::int_(n))) missing.append(py::str(c));
            }
            if (py::len(missing) > 0)
                parts.append(pyformat_str("; the columns %s are read, and the line has no column %s",
                                          py::make_tuple(py::str(", ").attr("join")(read),
                                                         py::str(", ").attr("join")(missing))));
        }
    } catch (py::error_already_set &e) {
        // A row that cannot be looked into has nothing to add.
        if (!e.matches(PyExc_Exception)) throw;
        return py::str("");
    }
    // Empty when nothing suspicious was found, so callers can append it to a message
    // unconditionally.
    return py::str("").attr("join")(parts);
}

void import_names(py::module_ m, const char *module, const std::vector<const char *> &names) {
    py::module_ mod = py::module_::import(module);
    for (const char *n : names) {
        PyObject *v = PyObject_GetAttrString(mod.ptr(), n);
        if (!v) {
            // Only a missing attribute becomes an ImportError worded like Python's own from-import
            // failure; any other error from the lookup propagates as it is.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            raise(PyExc_ImportError, std::string("cannot import name '") + n + "' from '" + module + "'");
        }
        // The new reference from PyObject_GetAttrString is stolen, so it is released with the
        // attribute's old value or the module.
        m.attr(n) = py::reinterpret_steal<py::object>(v);
    }
}

}  // namespace korvel::qxprograms
