// getMinMaxMatrix and getMinMaxMatrixSym: the rows or lower-triangle
// entries at both ends of a matrix's ranking.  Numeric arrays are ranked
// from a C++ copy of their values; any other matrix through the
// interpreter's comparisons.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>
#include <vector>

#include "arrays.hpp"
#include "export_minmax.hpp"
#include "functions.hpp"
#include "pyhelpers.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace korvel::qxtoolbox {
namespace {

// The count after the cap: at most half the rows.
long long capped_count(const py::object &n_rows, const py::object &nb) {
    // Floor division through Python accepts any numeric row count. For 7 rows, half is 3: nb 10
    // gives 3 and nb 2 gives 2. On a tie, nb is kept.
    py::object half = checked(PyNumber_FloorDivide(n_rows.ptr(), py::int_(2).ptr()));
    return as_index(compare(half, nb, Py_LT) ? half : nb);
}

// Values of a real numeric array that a double holds exactly, or nothing.
bool exact_as_double(const py::handle &mat) {
    // Booleans, floats of up to 8 bytes and integers of up to 4 bytes all fit a double's 53-bit
    // mantissa. Wider integers and long doubles take the interpreter path, where converting could
    // merge distinct values and change the ranking.
    if (!is_numpy_array(mat)) return false;
    py::dtype dt = py::reinterpret_borrow<py::array>(mat).dtype();
    const char kind = dt.kind();
    const auto size = dt.itemsize();
    return kind == 'b' || (kind == 'f' && size <= 8) || ((kind == 'i' || kind == 'u') && size <= 4);
}

// Returns the pair (maxima, minima), each position mapped through entry.
py::tuple extremes_result(const Extremes &ex, const std::function<py::object(std::size_t)> &entry) {
    py::list hi, lo;
    for (std::size_t i : ex.max_list) hi.append(entry(i));
    for (std::size_t i : ex.min_list) lo.append(entry(i));
    return py::make_tuple(hi, lo);
}

py::tuple get_min_max_matrix(const py::object &mat, const py::object &names, const py::object &nb,
                             const py::object &indextest) {
    auto shape = unpack(mat.attr("shape"), 2);
    const long long count = capped_count(shape[0], nb);
    std::vector<py::object> rows, labels, keys;
    // Rows and names are read in step. The loop ends when either runs out, so rows past the last
    // name are dropped and never ranked.
    py::object it_rows = checked(PyObject_GetIter(mat.ptr()));
    py::object it_names = checked(PyObject_GetIter(names.ptr()));
    while (true) {
        PyObject *row = PyIter_Next(it_rows.ptr());
        if (!row) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        py::object r = py::reinterpret_steal<py::object>(row);
        PyObject *name = PyIter_Next(it_names.ptr());
        if (!name) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        rows.push_back(r);
        labels.push_back(py::reinterpret_steal<py::object>(name));
    }
    // Keys are read only after pairing; a row without item indextest raises here.
    for (const auto &r : rows) keys.push_back(py_getitem(r, indextest));
    // Keys are compared with Python's <, so any mutually orderable keys rank.
    Extremes ex = ordered_extremes(rows.size(), count, [&](std::size_t a, std::size_t b) {
        return compare(keys[a], keys[b], Py_LT);
    });
    return extremes_result(ex, [&](std::size_t i) { return py::object(py::make_tuple(labels[i], rows[i])); });
}

// Only squareness is tested; the upper triangle is never read.
py::tuple get_min_max_matrix_sym(const py::object &mat, const py::object &nb, const py::object &withdiag) {
    auto shape = unpack(mat.attr("shape"), 2);
    if (compare(shape[0], shape[1], Py_NE))
        raise(PyExc_TypeError, "getMinMaxMatrixSym first param must be a square symetric matrix");
    const long long count = capped_count(shape[0], nb);
    const auto n = static_cast<std::size_t>(as_index(shape[0]));
    const bool diag = truth(withdiag);

    // Candidates: the lower triangle row by row, each position standing for
    // its cell (row, column).
    Extremes ex;
    // forcecast copies into contiguous C-order doubles, which the flat index i * n + j needs. For
    // n 3 without the diagonal, the candidates are (1,0), (2,0), (2,1) at positions 0 to 2, and
    // the cap is floor(3/2) = 1.
    if (exact_as_double(mat)) {
        auto values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(mat);
        if (!values) throw py::error_already_set();
        const double *d = values.data();
        ExtremesCollector collect(count);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < (diag ? i + 1 : i); ++j) collect.push(std::fabs(d[i * n + j]));
        ex = collect.finish();
    } else {
        // Each cell is fetched by an (i, j) index and passed through abs, so any element with
        // __abs__ and < ranks.
        std::vector<py::object> keys;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < (diag ? i + 1 : i); ++j)
                keys.push_back(checked(PyNumber_Absolute(py_getitem(mat, py::make_tuple(i, j)).ptr())));
        ex = ordered_extremes(keys.size(), count, [&](std::size_t a, std::size_t b) {
            return compare(keys[a], keys[b], Py_LT);
        });
    }
    // lower_triangle_cell must follow the same row-by-row order as both loops above, or positions
    // would name the wrong cells.
    return extremes_result(ex, [&](std::size_t k) {
        auto cell = lower_triangle_cell(k, diag);
        return py::object(py::make_tuple(cell.first, cell.second));
    });
}

}  // namespace

namespace detail {

void def_getMinMaxMatrix(py::module_ &m) {
    m.def("getMinMaxMatrix", &get_min_max_matrix, "Mat"_a, "names"_a, "nb"_a = 10, "indextest"_a = 0);
}

void def_getMinMaxMatrixSym(py::module_ &m) {
    // withdiag defaults to true here.
    m.def("getMinMaxMatrixSym", &get_min_max_matrix_sym, "Mat"_a, "nb"_a = 10, "withdiag"_a = true);
}

}  // namespace detail
}  // namespace korvel::qxtoolbox
