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

// A row read for its target, whose target is the cell under the title
// row's last title: the row's last cell only when the row has a cell per
// title.  Refuses (QXProgramError) a row of fewer than a name, a SMILES and
// a target, or of other cells than the title row, naming its `line`, the
// molecule `name` (when read) and the counts.  `delimiter`: as for
// short_row_detail.
void refuse_row_without_its_target(const py::object &row, const py::object &titlerow, const py::object &line,
                                   const py::object &name, const py::object &delimiter);

// (the row's cells, the title row's) when they differ in number, else None.
py::object cells_unlike_titles(const py::object &row, const py::object &titlerow);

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
