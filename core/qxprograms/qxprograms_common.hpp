// Shared plumbing of the qxprograms binding files: the module's globals,
// read at the moment of use so that callers who rebind them are honoured,
// and small Python operations the module repeats.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "pyhelpers.hpp"

namespace korvel::qxprograms {
namespace py = pybind11;

// The module whose globals the functions read, set when the module is made.
ModuleHome &home();

// A module global as it stands now.
inline py::object qglobal(const char *name) { return home().global(name); }
void set_qglobal(const char *name, const py::handle &value);

// `getattr(C, name)` on the modelling library's constants, read at use.
inline py::object cconst(const char *name) { return qglobal("C").attr(name); }

// `iter(source)`.
inline py::object iterate(const py::handle &source) { return checked(PyObject_GetIter(source.ptr())); }

// `value % modulus == 0`, on C++ integers when the value is a plain int.
inline bool multiple_of(const py::handle &value, long modulus) {
    long long v = 0;
    if (try_exact_int(value, v)) return v % modulus == 0;
    py::object rem = checked(PyNumber_Remainder(value.ptr(), py::int_(modulus).ptr()));
    return py_eq(rem, py::int_(0));
}

// `writer.write(text)`, its result ignored.
inline void write_to(const py::handle &writer, const py::handle &text) { writer.attr("write")(text); }

// `sys.stderr` as it is at this moment.
inline py::object current_stderr() { return qglobal("sys").attr("stderr"); }

// A short row of a base as the user wrote it, for its refusal to name: the
// number of cells of the file's line (a column-format reader keeps them;
// `held` for any other row), and the rest of the refusal's text: the
// columns read that the line lacks, and the delimiter the line is really
// split by when it is one cell holding another one.  `delimiter` stands for
// the one the rows were read with when the row does not say (None: not
// known).  The detail is empty when there is nothing to add.
Py_ssize_t written_cells(const py::object &row, Py_ssize_t held);
py::str short_row_detail(const py::object &row, const py::object &delimiter);

// The line of molecule row `k` (the title row is row 0) as an editor shows
// it: the file reader's own count (which sees the empty lines it skips),
// else the title row's 1 and one line per row.
py::object row_line(const py::object &rows, long long k);

// The cells a row is read with: a column-format reader pads the columns a
// file row lacks with empty cells and tells how many it found (`cellcount`).
Py_ssize_t cells_read(const py::object &row);

// A row read against its title row: its cells and the base's columns, as
// the file's lines hold them (base_rows.hpp: the title row's empty titles
// at its end are no columns; a row's empty cells at its end count only up
// to the columns), and the index of its target cell when the two agree:
// the cell under the last title.  A reader that chose columns (a column
// format, `indexes`, the columns of a data range) hands the file's whole
// line with the row (`linecells`): the line is counted, so that a line of
// other cells than the title line is told although the cells chosen are as
// many, and the target is the last cell chosen.
struct RowColumns {
    Py_ssize_t cells = 0, columns = 0, target = 0;
    bool agree() const { return cells == columns; }
};
RowColumns row_columns_of(const py::object &row, const py::object &titlerow);

// A row read for its target, whose target is the cell under the title
// row's last title (row_columns_of).  Refuses (QXProgramError) a row of
// fewer than a name, a SMILES and a target, or of other cells than the
// title row, naming its `line`, the molecule `name` (when read) and the
// counts; returns the index of the target cell.  `delimiter`: as for
// short_row_detail.
Py_ssize_t refuse_row_without_its_target(const py::object &row, const py::object &titlerow, const py::object &line,
                                         const py::object &name, const py::object &delimiter);

// A name or SMILES cell read as text: a number (a workbook's name cell
// 101) as its text, anything else as it is.
py::object cell_as_text(const py::object &cell);

// The first fault of a molecule row's trimmed name and SMILES (`smiles`
// None when the row has no SMILES cell) that would cut the row or swallow
// or shift others (base_rows.hpp), as a text, with its cell (0 the name, 1
// the SMILES); cell -1 when there is none.  Cells that are no texts are
// left to the reader's own errors.
struct CellFaultText {
    int cell = -1;
    const char *kind = "";  // "line end", "tab" or "blank"
    py::object text;
    explicit operator bool() const { return cell >= 0; }
};
CellFaultText name_or_smiles_fault(const py::object &name, const py::object &smiles);

// The delimiter the rows' lines were split at when they come from the
// library's reader of delimited text (ferrix.datareader), where a quote
// can take rows into a cell; None for any other rows (a workbook's, a
// caller's lists).
py::object text_delimiter(const py::object &rows);

// The first cell of a line from `first` on (the file's whole line when a
// reader chose columns from it, so that a column not read is looked at
// too) that holds a line end with `delimiter` after it: rows a quote took
// into it, which no reader would see (base_rows.hpp).  Its cell is the
// column's index; none when `delimiter` is None.  `title`: the line is the
// title row.
CellFaultText swallowing_cell(const py::object &row, const py::object &delimiter, Py_ssize_t first, bool title);

// Refuses (QXProgramError) a title row on `line` that took rows in
// (swallowing_cell).
void refuse_swallowing_title(const py::object &row, const py::object &delimiter, const py::object &line);

// The refusal of such a row by a creator: QXProgramError naming its line
// and, when the fault is not in the name, its molecule.
[[noreturn]] void refuse_cell(const CellFaultText &fault, const py::object &line, const py::object &name);

// The file the rows come from when they are the library's own file reader
// (ferrix.datareader), which tells it; None for any other rows.  An output
// of a call is checked against it before it is written.
py::object reader_file(const py::object &rows);

// `from <module> import <names>` with no fallback: binds each name in the
// module, failing with the interpreter's ImportError text when one is
// missing.
void import_names(py::module_ m, const char *module, const std::vector<const char *> &names);

// `import <module> as <alias>`.
inline void import_as(py::module_ m, const char *module, const char *alias) {
    m.attr(alias) = py::module_::import(module);
}

}  // namespace korvel::qxprograms
