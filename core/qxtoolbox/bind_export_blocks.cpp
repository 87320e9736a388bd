// The blocks written after each matrix of saveNpsToXl: leverage extremes,
// leverage statistics and absolute extremes of the projection matrix, then
// the parameter matrix with its labels and extremes.  Every block starts
// below what the sheet already holds (rowend) and returns the cursor to the
// iteration's saved row (cur); a column left of 0 is taken as 0.  Without
// row labels the extremes name the rows by their numbers, from 1.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>

#include "arrays.hpp"
#include "bind_export.hpp"
#include "export_minmax.hpp"
#include "pyhelpers.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace korvel::qxtoolbox {
namespace {

py::list one_cell(const py::object &v) {
    py::list l;
    l.append(v);
    return l;
}

void move_down(const py::object &xl, long long rows) { set_cursor(xl, cursor_row(xl) + rows); }

long long label_column(const ExportIteration &it) { return std::max(it.col0 - 1, 0LL); }

// The row labels of the iteration, or the numbers "1", "2"... of the rows of
// `mat` when it has none.
py::object row_labels(const ExportIteration &it, const py::object &mat) {
    if (truth(it.left)) return it.left;
    py::list numbers;
    const Py_ssize_t rows = py::len(mat);
    for (Py_ssize_t i = 1; i <= rows; ++i) numbers.append(py::str(std::to_string(i)));
    return numbers;
}

// "<last part of the sheet name>_<short title>": the name of a block's own sheet.
void add_block_sheet(ExportIteration &it, const py::object &short_title) {
    py::object parts = it.sheet.attr("split")("_");
    py::object last = parts[py::int_(-1)];
    it.xl.attr("add_worksheet")(pyformat_str("%s_%s", py::make_tuple(last, short_title)));
}

// The length of `obj`, or -1 when it has none: an ordinary error is dropped
// (what reads the object later names it), an interrupt goes on.
Py_ssize_t length_if_any(const py::object &obj) {
    const Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
    }
    return n;
}

// Refuses, before either list is written, extremes that would name a row
// past the last label: said as the counts, not as an index out of range.
void check_labels_reach(const py::list (&pairs)[2], const py::object &labels, const py::object &mat,
                        const char *matrix, const char *labels_are) {
    const Py_ssize_t count = length_if_any(labels);
    if (count < 0) return;
    for (const py::list &list : pairs)
        for (py::handle val : list)
            for (int end = 0; end < 2; ++end) {
                long long index = 0;
                if (!try_exact_int(val[py::int_(end)], index) || index < count) continue;
                raise_str(PyExc_IndexError,
                          pyformat_str("the %s has %d rows and %d %s: its extremes name every row by its label",
                                       py::make_tuple(matrix, py::len(mat), count, labels_are)));
            }
}

// The two arrays of extremes rows (label i, label j, element) of a matrix.
void write_absolute_extremes(ExportIteration &it, const py::object &mat, const py::object &labels,
                             const char *matrix, const char *labels_are) {
    py::object &xl = it.xl;
    set_cursor(xl, it.rowend + 1);
    set_column(xl, 0);
    xl.attr("write")(one_cell(it.minmaxst));
    set_column(xl, label_column(it));
    py::object res = global_or_builtin(it.globals, "getMinMaxMatrixSym")(mat, "nb"_a = it.minmax,
                                                                          "withdiag"_a = false);
    // Read once: the check and the arrays see the same pairs.
    const py::list pairs[2] = {py::list(res[py::int_(0)]), py::list(res[py::int_(1)])};
    check_labels_reach(pairs, labels, mat, matrix, labels_are);
    py::object asarray = global_or_builtin(it.globals, "np").attr("asarray");
    py::object arrays[2];
    for (int k = 0; k < 2; ++k) {
        py::list rows;
        for (py::handle val : pairs[k]) {
            py::object i = val[py::int_(0)], j = val[py::int_(1)];
            rows.append(py::make_tuple(py_getitem(labels, i),
                                       py_getitem(labels, j),
                                       py_getitem(mat, val)));
        }
        arrays[k] = asarray(rows);
    }
    move_down(xl, 1);
    xl.attr("write")(arrays[0]);
    move_down(xl, 1);
    xl.attr("write")(arrays[1]);
    it.rowend = cursor_row(xl);
    set_cursor(xl, it.cur);
}

// A projection matrix has a row per row of its source matrix (a molecule
// each): one of another count would set leverages beside other molecules,
// or leave some without one.  Refused, naming both shapes, before the
// block writes anything; a matrix that does not read as numbers is named
// when its rows are read.
void check_projection_rows(ExportIteration &it) {
    const Py_ssize_t rows = length_if_any(it.source);
    if (rows < 0) return;
    py::object np = global_or_builtin(it.globals, "np");
    py::object shape;
    try {
        shape = np.attr("shape")(it.projMat);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return;
    }
    if (py::len(shape) != 2 || py_eq(shape[py::int_(0)], py::int_(rows))) return;
    py::object source_shape = py::str("");
    if (py::hasattr(it.source, "shape")) {
        try {
            source_shape = pyformat_str(" (shape %s)", py::make_tuple(np.attr("shape")(it.source)));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    raise_str(PyExc_ValueError,
              pyformat_str("the projection matrix has %s rows (shape %s) and its source matrix %d%s: it needs a row "
                           "per row of the source",
                           py::make_tuple(shape[py::int_(0)], shape, rows, source_shape)));
}

// The parameter matrix's title, item 2 of sourceTitles (None when
// sourceTitles is false), read before the block adds its sheet: titles too
// few for it are refused as such, not as an index out of range.
py::object parameter_title(const ExportIteration &it) {
    if (!truth(it.sourceTitles)) return py::none();
    try {
        return it.sourceTitles[py::int_(2)];
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_IndexError)) throw;
        const Py_ssize_t titles = length_if_any(it.sourceTitles);
        if (titles < 0 || titles >= 3) throw;
        raise_str(PyExc_IndexError,
                  pyformat_str("sourceTitles holds %d %s and the parameter matrix's title is its third (the first is "
                               "the main title, the second is not read): give it a third, empty for no title",
                               py::make_tuple(titles, titles == 1 ? "title" : "titles")));
    }
}

void write_statistics(ExportIteration &it) {
    py::object &xl = it.xl;
    const bool labelled = truth(it.left);
    // The headings stand over the values: right of the labels when there are any.
    set_cursor(xl, it.rowend + 1);
    set_column(xl, labelled ? it.col0 + 1 : it.col0);
    py::list headings;
    for (const char *h : {"leverage", "mean(abs(hij))", "min(abs(hij))", "max(abs(hij))"}) headings.append(h);
    xl.attr("write")(headings, "newline"_a = true);
    set_column(xl, it.col0);
    if (labelled) {
        it.cur = cursor_row(xl);
        xl.attr("write_col")(it.left);
        set_column(xl, cursor_column(xl) + 1);
        it.rowend = cursor_row(xl);
        set_cursor(xl, it.cur);
    }
    py::object np = global_or_builtin(it.globals, "np");
    py::object values = np.attr("asarray")(it.projMat, "dtype"_a = np.attr("float64"));
    numpy_ready();
    auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
    if (!arr) throw py::error_already_set();
    if (arr.ndim() != 2) raise(PyExc_ValueError, "the projection matrix must be two-dimensional");
    const auto rows = static_cast<std::size_t>(arr.shape(0)), cols = static_cast<std::size_t>(arr.shape(1));
    py::object masked = global_or_builtin(it.globals, "ma").attr("masked");
    for (const LeverageRow &r : leverage_rows(arr.data(), rows, cols)) {
        py::tuple cells = r.has_others ? py::tuple(py::make_tuple(r.hii, r.mean, r.min, r.max))
                                       : py::tuple(py::make_tuple(r.hii, masked, masked, masked));
        xl.attr("write_row")(cells, "newline"_a = true);
    }
    if (rows > cols)
        raise(PyExc_IndexError, "index " + std::to_string(cols) + " is out of bounds for axis 0 with size " +
                                    std::to_string(cols));
    it.rowend = std::max(it.rowend, cursor_row(xl));
}

}  // namespace

void write_leverage_blocks(ExportIteration &it) {
    py::object &xl = it.xl;
    const bool extremes = truth(it.minmax);
    if (extremes) {
        it.block = "leverage extremes";
        it.minmaxst = pyformat_str("leverages %d max & %d min", py::make_tuple(it.minmax, it.minmax));
        set_cursor(xl, it.rowend + 1);
        set_column(xl, label_column(it));
        xl.attr("write")(one_cell(it.minmaxst));
        move_down(xl, 2);
        if (truth(it.head)) xl.attr("write")(it.head, "newline"_a = true);
        set_column(xl, label_column(it));
        py::object res = global_or_builtin(it.globals, "getMinMaxMatrix")(it.source, row_labels(it, it.source),
                                                                          "nb"_a = it.minmax, "indextest"_a = 2);
        xl.attr("write")(res[py::int_(0)]);
        move_down(xl, 1);
        xl.attr("write")(res[py::int_(1)]);
        it.rowend = cursor_row(xl);
        set_cursor(xl, it.cur);
    }
    it.block = "leverage statistics";
    it.minmaxst = pyformat_str("absolute %d max & %d min", py::make_tuple(it.minmax, it.minmax));
    if (it.projMat.is_none()) return;
    check_projection_rows(it);
    if (!it.shortTitles.is_none() && py::len(it.shortTitles) > 0) add_block_sheet(it, it.shortTitles[py::int_(0)]);
    write_statistics(it);
    if (!extremes) return;
    it.block = "absolute extremes of the projection matrix";
    write_absolute_extremes(it, it.projMat, row_labels(it, it.projMat), "projection matrix", "row labels");
}

void write_parameter_block(ExportIteration &it) {
    if (it.dispMat.is_none()) return;
    it.block = "parameter matrix";
    py::object &xl = it.xl;
    py::object title = parameter_title(it);
    if (!it.shortTitles.is_none() && py::len(it.shortTitles) >= 2) {
        add_block_sheet(it, it.shortTitles[py::int_(1)]);
        it.col0 = 1;
        it.rowend = 0;
    }
    const long long n = as_index(it.dispMat.attr("shape")[py::int_(0)]);
    // The last n items of the header row (none when n is 0).
    py::object labels = py::list();
    if (n > 0) {
        py::object last_n = checked(PySlice_New(py::int_(-n).ptr(), Py_None, Py_None));
        labels = py_getitem(it.head, last_n);
    }
    set_cursor(xl, it.rowend + 1);
    set_column(xl, it.col0);
    if (truth(title)) {
        set_column(xl, 0);
        xl.attr("write")(one_cell(title), "newline"_a = true);
        set_column(xl, it.col0);
    }
    if (py::len(labels) > 0) {
        // Labels across the top over the matrix columns and down the column
        // at its left, whatever column the writer returns to after a row.
        const long long label_col = label_column(it);
        set_column(xl, label_col + 1);
        xl.attr("write_row")(labels, "newline"_a = true);
        it.cur = cursor_row(xl);
        set_column(xl, label_col);
        xl.attr("write_col")(labels);
        set_column(xl, label_col + 1);
        it.rowend = cursor_row(xl);
        set_cursor(xl, it.cur);
    }
    xl.attr("write")(it.dispMat, "triangle"_a = 2);
    it.rowend = std::max(it.rowend, cursor_row(xl) + 1);
    if (!truth(it.minmax)) return;
    it.block = "absolute extremes of the parameter matrix";
    write_absolute_extremes(it, it.dispMat, labels, "parameter matrix", "labels (the last items of the header row)");
}

}  // namespace korvel::qxtoolbox
