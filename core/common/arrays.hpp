// numpy integer arrays to and from plain C++ integers.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "conversions.hpp"
#include "errors.hpp"
#include "imports.hpp"

namespace korvel {
namespace py = pybind11;

// numpy's dtype of the interpreter's `int` (its default integer), made once.
inline const py::dtype &default_int_dtype() {
    static py::dtype *dt = new py::dtype(py::module_::import("numpy").attr("dtype")(builtin("int")));
    return *dt;
}

// A new numpy array of the default integer type, filled from `values`
// (row-major).
inline py::array int_array(const std::vector<py::ssize_t> &shape, const long long *values) {
    py::array a(default_int_dtype(), shape);
    const py::ssize_t size = a.size();
    if (a.itemsize() == 8) {
        auto *dst = static_cast<std::int64_t *>(a.mutable_data());
        for (py::ssize_t i = 0; i < size; ++i) dst[i] = static_cast<std::int64_t>(values[i]);
    } else {
        auto *dst = static_cast<std::int32_t *>(a.mutable_data());
        for (py::ssize_t i = 0; i < size; ++i) dst[i] = static_cast<std::int32_t>(values[i]);
    }
    return a;
}

// A row of integers: a one-dimensional numpy array read directly, anything
// else item by item through the interpreter, whose errors pass unchanged.
inline std::vector<long long> read_int_row(const py::handle &row) {
    if (py::isinstance<py::array>(row)) {
        auto arr = py::array_t<long long, py::array::c_style | py::array::forcecast>::ensure(row);
        if (arr && arr.ndim() == 1) {
            std::vector<long long> out(static_cast<std::size_t>(arr.size()));
            if (!out.empty()) std::memcpy(out.data(), arr.data(), out.size() * sizeof(long long));
            return out;
        }
    }
    py::object items = checked(PySequence_List(row.ptr()));
    std::vector<long long> out;
    for (py::handle v : items) out.push_back(as_index(v));
    return out;
}

}  // namespace korvel
