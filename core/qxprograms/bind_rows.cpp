// Rows of a base as plain lists: data tuples with their targets for the
// model creators, and one value list per column to inspect a base.
#include <vector>

#include "bindings.hpp"
#include "assertions.hpp"
#include "qxprograms_common.hpp"

namespace korvel::qxprograms {
namespace {

// `row[i]`.
py::object item(const py::handle &row, Py_ssize_t i) {
    return checked(PyObject_GetItem(row.ptr(), py::int_(i).ptr()));
}

// Where a row is, for its refusal: its line, and the title row and the
// delimiter when the row is read for its target.
struct RowPlace {
    py::object line, titlerow, delimiter;
    bool with_target;
    // The delimiter of a file of delimited text (text_delimiter), by
    // which a cell that took rows in is told; None for other rows.
    py::object split_at;
};

// One molecule row as its data tuple: trimmed name and SMILES, then the
// target (the cell under the last title, taken off the caller's row with
// the empty cells after it) when the rows carry one, then the other
// values.  The converted target is also `*target`.  A row read for its
// target must hold a cell per title.
py::tuple data_entry(const py::object &row, const RowPlace &place, py::object *target) {
    py::list entry;
    entry.append(cell_as_text(item(row, 0)).attr("strip")());
    entry.append(cell_as_text(item(row, 1)).attr("strip")());
    // A line of one cell that a column format padded has no SMILES.
    if (CellFaultText fault = name_or_smiles_fault(entry[0], cells_read(row) >= 2 ? py::object(entry[1]) : py::object(py::none())))
        refuse_cell(fault, place.line, entry[0]);
    if (CellFaultText fault = swallowing_cell(row, place.split_at, 0, false)) refuse_cell(fault, place.line, entry[0]);
    py::object floatex = qglobal("floatex");
    if (place.with_target) {
        const Py_ssize_t at =
            refuse_row_without_its_target(row, place.titlerow, place.line, entry[0], place.delimiter);
        // Only empty cells follow the target: they go with it.
        for (Py_ssize_t n = PyObject_Length(row.ptr()); n > at + 1; --n) row.attr("pop")();
        *target = floatex(row.attr("pop")());
        entry.append(*target);
    }
    Py_ssize_t n = PyObject_Length(row.ptr());
    if (n < 0) throw py::error_already_set();
    for (Py_ssize_t i = 2; i < n; ++i) entry.append(floatex(item(row, i)));
    return py::tuple(entry);
}

py::tuple dataiterator2lists(py::object iterator, py::object fmt, py::object maxmodel) {
    check_assert(truth(iterator));
    py::list datalist, targetlist;
    py::object titlerow = py::list();
    Py_ssize_t fmt_len = PyObject_Length(fmt.ptr());
    if (fmt_len < 0) throw py::error_already_set();
    const bool with_target = fmt_len > 2;
    const bool limited = compare(maxmodel, py::int_(0), Py_GT);

    py::object it = iterate(iterator);
    // The delimiter a file reader splits the lines at, to name in a refusal.
    py::object delimiter = py::getattr(iterator, "delimiter", py::none());
    py::object split_at = text_delimiter(iterator);
    long long k = 0;
    for (py::object row = next_or_null(it); row; row = next_or_null(it), ++k) {
        if (k == 0) {
            refuse_swallowing_title(row, split_at, row_line(iterator, k));
            titlerow = row;
            continue;
        }
        // Rows 1..maxmodel are the first `maxmodel` molecules; the row
        // after them is taken and dropped, as model-set creation does.
        if (limited && compare(py::int_(k), maxmodel, Py_GT)) break;
        try {
            py::object target;
            RowPlace place{row_line(iterator, k), titlerow, delimiter, with_target, split_at};
            datalist.append(data_entry(row, place, &target));
            if (with_target) targetlist.append(target);
        } catch (py::error_already_set &e) {
            if (e.matches(qglobal("SmileParserError")))
                write_to(current_stderr(), e.value().attr("msg"));
            throw;
        }
    }
    return py::make_tuple(titlerow, datalist, targetlist);
}

// A cell as a value: texts through floatex in its strict form, other cells
// through float(); a cell that refuses stays as it is.
py::object column_value(const py::handle &cell, const py::handle &isstr, const py::handle &floatex) {
    PyObject *r;
    if (truth(isstr(cell)))
        r = PyObject_CallFunctionObjArgs(floatex.ptr(), cell.ptr(), Py_True, nullptr);
    else
        r = PyNumber_Float(cell.ptr());
    if (r) return py::reinterpret_steal<py::object>(r);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return py::reinterpret_borrow<py::object>(cell);
}

py::object analysebaseproperties(py::object iterator, py::object filename, py::object filetype,
                                 py::object datarange, py::object skipline, py::object delimiter,
                                 py::object indexes) {
    py::object source;
    bool filtering = false;
    if (!truth(iterator)) {
        py::object ascii = delimiter.attr("encode")("ascii", "ignore");
        source = qglobal("dataiterator")(filename, py::arg("filetype") = filetype,
                                         py::arg("datarange") = datarange, py::arg("skipline") = skipline,
                                         py::arg("delimiter") = ascii, py::arg("indexes") = indexes);
    } else {
        source = iterator;
        filtering = !indexes.is_none() && truth(indexes);
    }
    py::object isstr = qglobal("isstr"), floatex = qglobal("floatex");

    py::object result = py::none();
    std::vector<py::list> columns;
    std::vector<signed char> kept;  // per column index: -1 unknown, 0 skipped, 1 kept
    py::object it = iterate(source);
    bool first = true;
    for (py::object row = next_or_null(it); row; row = next_or_null(it)) {
        if (first) {
            Py_ssize_t n = PyObject_Length((filtering ? indexes : row).ptr());
            if (n < 0) throw py::error_already_set();
            py::list lists;
            for (Py_ssize_t j = 0; j < n; ++j) {
                columns.emplace_back();
                lists.append(columns.back());
            }
            result = lists;
            first = false;
        }
        std::size_t j = 0;
        py::object cells = iterate(row);
        std::size_t column = 0;
        for (py::object cell = next_or_null(cells); cell; cell = next_or_null(cells), ++column) {
            if (filtering) {
                if (column >= kept.size()) kept.resize(column + 1, -1);
                if (kept[column] < 0) {
                    int r = PySequence_Contains(indexes.ptr(), py::int_(column).ptr());
                    if (r < 0) throw py::error_already_set();
                    kept[column] = static_cast<signed char>(r);
                }
                if (!kept[column]) continue;
            }
            if (j >= columns.size()) korvel::raise(PyExc_IndexError, "list index out of range");
            columns[j++].append(column_value(cell, isstr, floatex));
        }
    }
    return result;
}

}  // namespace

void bind_rows(py::module_ m) {
    py::list fmt;
    fmt.append(0);
    fmt.append(1);
    def_function_with_defaults(m, "dataiterator2lists", {"iterator", "fmt", "maxmodel"}, py::make_tuple(fmt, -1),
                               &dataiterator2lists,
                               "Read the rows of a base (the first one is the title row) into plain lists.\n"
                               "Returns (title row, one (name, SMILES[, target], values...) tuple per molecule,\n"
                               "targets); the target, the last cell, is taken when `fmt` has more than two entries,\n"
                               "from rows of a cell per title.");
    // The rules by which a base's rows are read, for the package's Python
    // readers.
    m.def(
        "_rowcolumns",
        [](const py::object &row, const py::object &titlerow) {
            const RowColumns r = row_columns_of(row, titlerow);
            return py::make_tuple(r.cells, r.columns, r.target);
        },
        py::arg("row"), py::arg("titlerow"),
        "_rowcolumns(row, titlerow)\n\n"
        "(the row's cells, the base's columns, the index of the row's target cell) as the file's lines\n"
        "hold them: empty titles at the end of the title row are no columns past the name, the SMILES\n"
        "and the target, and a row's empty cells at its end count only up to the columns.  A row\n"
        "whose cells are not the columns is refused when a target is taken (the index is then that\n"
        "of its last cell counted).  A column-format reader's row counts the cells of its file line.");
    m.def(
        "_cellfault",
        [](const py::object &row, const py::object &delimiter, bool title) -> py::object {
            if (title) {
                CellFaultText fault = swallowing_cell(row, delimiter, 0, true);
                return fault ? py::object(py::make_tuple(fault.cell, fault.kind, fault.text)) : py::object(py::none());
            }
            const Py_ssize_t n = cells_read(row);
            if (n == 0) return py::none();
            auto trimmed = [&](Py_ssize_t i) -> py::object {
                py::object cell = cell_as_text(item(row, i));
                return PyUnicode_Check(cell.ptr()) ? py::object(cell.attr("strip")()) : py::object(py::none());
            };
            py::object name = trimmed(0);
            CellFaultText fault = name_or_smiles_fault(name, n > 1 ? trimmed(1) : py::object(py::none()));
            if (!fault) fault = swallowing_cell(row, delimiter, 0, false);
            if (!fault) return py::none();
            return py::make_tuple(fault.cell, fault.kind, fault.text);
        },
        py::arg("row"), py::arg("delimiter") = py::none(), py::arg("title") = false,
        "_cellfault(row, delimiter=None, title=False)\n\n"
        "(0 for the name or 1 for the SMILES, 'line end', 'tab' or 'blank', what is wrong) when the\n"
        "trimmed name or SMILES cell of a molecule row holds a line end (rows swallowed by a quote), a\n"
        "tab (output columns shifted), or the SMILES a blank (the SMILES cut there); None when neither\n"
        "does.  A tab in a row of one cell is left to the row's other refusals (a line of another\n"
        "delimiter).  With the file's `delimiter`, any other cell holding a line end with the delimiter\n"
        "after it (rows a quote took in) is refused too, its column's index first; with `title`, the\n"
        "row is the title row, and only that is looked for.");
}

void bind_properties(py::module_ m) {
    def_function_with_defaults(
        m, "analysebaseproperties",
        {"iterator", "filename", "filetype", "datarange", "skipline", "delimiter", "indexes"},
        py::make_tuple(py::none(), "", "csv", "", 0, ";", py::list()), &analysebaseproperties,
        "The columns of a base (rows given, or the file `filename`), for a look at its values.\n"
        "Returns one list per column (or per column of `indexes`), title first, numbers converted;\n"
        "None when the source has no row.");
}

}  // namespace korvel::qxprograms
