// numpy integer arrays to and from plain C++ integers.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "conversions.hpp"
#include "errors.hpp"
#include "imports.hpp"
#include "whole_imports.hpp"

namespace korvel {
namespace py = pybind11;

namespace arrays_detail {
inline bool &numpy_is_ready() {
    static bool ready = false;
    return ready;
}
}  // namespace arrays_detail

// numpy made whole and pybind11's view of its C API looked up, once for
// this library: called before anything makes or reads an array (pybind11
// would import numpy itself, a Ctrl-C meanwhile leaving it half made).
inline void numpy_ready() {
    if (arrays_detail::numpy_is_ready()) return;
    import_whole("numpy", [](const py::object &) {
        py::detail::npy_api::get();
        arrays_detail::numpy_is_ready() = true;
    });
}

// Whether `obj` is a numpy array; numpy is not loaded for an object that
// cannot be one.
inline bool is_numpy_array(const py::handle &obj) {
    if (!arrays_detail::numpy_is_ready()) {
        if (!whole_if_loaded("numpy")) return false;
        numpy_ready();
    }
    return py::isinstance<py::array>(obj);
}

// numpy's dtype of the interpreter's `int` (its default integer), made once.
inline const py::dtype &default_int_dtype() {
    static py::dtype *dt = nullptr;
    if (!dt) {
        numpy_ready();
        dt = new py::dtype(import_whole("numpy").attr("dtype")(builtin("int")));
    }
    return *dt;
}

// A new numpy array of the default integer type, filled from `values`
// (row-major).
inline py::array int_array(const std::vector<py::ssize_t> &shape, const long long *values) {
    numpy_ready();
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

// A new zero-filled numpy array (numpy's own zeroed allocation, so untouched
// pages cost nothing until written; a small one is cleared here).
inline py::array zeros_array(const py::dtype &dtype, const std::vector<py::ssize_t> &shape) {
    numpy_ready();
    constexpr py::ssize_t small = py::ssize_t(1) << 16;
    py::ssize_t bytes = dtype.itemsize();
    for (py::ssize_t d : shape) bytes = d >= 0 && (d == 0 || bytes <= small / d) ? bytes * d : small + 1;
    if (bytes <= small && shape.size() <= 8) {
        // made as `py::array(dtype, shape)` makes it, without its vectors of
        // shape and strides: a molecule's writing makes one
        auto &api = py::detail::npy_api::get();
        Py_intptr_t dims[8];
        for (std::size_t i = 0; i < shape.size(); ++i) dims[i] = static_cast<Py_intptr_t>(shape[i]);
        Py_INCREF(dtype.ptr());  // taken by the constructor
        py::array a = py::reinterpret_steal<py::array>(api.PyArray_NewFromDescr_(
            api.PyArray_Type_, dtype.ptr(), static_cast<int>(shape.size()), dims, nullptr, nullptr, 0, nullptr));
        if (!a) throw py::error_already_set();
        if (a.nbytes()) std::memset(a.mutable_data(), 0, static_cast<std::size_t>(a.nbytes()));
        return a;
    }
    py::tuple dims(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) dims[i] = py::int_(shape[i]);
    return import_whole("numpy").attr("zeros")(dims, py::arg("dtype") = dtype);
}

// The smallest signed numpy integer type holding 0 .. `largest` (signed, so
// that differences of its values keep their sign).
inline py::dtype smallest_int_dtype(long long largest) {
    numpy_ready();
    if (largest <= INT8_MAX) return py::dtype::of<std::int8_t>();
    if (largest <= INT16_MAX) return py::dtype::of<std::int16_t>();
    if (largest <= INT32_MAX) return py::dtype::of<std::int32_t>();
    return py::dtype::of<std::int64_t>();
}

// A new one-dimensional array of `dtype` (one of the types above) holding
// `size` values that it is known to hold.
template <typename T>
py::array narrowed_row(const py::dtype &dtype, const T *values, py::ssize_t size) {
    // made as `py::array(dtype, {size})` makes it, without its shape vectors:
    // a molecule's writing makes one row per atom
    numpy_ready();
    auto &api = py::detail::npy_api::get();
    Py_intptr_t dims[1] = {static_cast<Py_intptr_t>(size)};
    Py_INCREF(dtype.ptr());  // taken by the constructor
    py::array row = py::reinterpret_steal<py::array>(
        api.PyArray_NewFromDescr_(api.PyArray_Type_, dtype.ptr(), 1, dims, nullptr, nullptr, 0, nullptr));
    if (!row) throw py::error_already_set();
    auto fill = [&](auto *dst) {
        using D = std::remove_pointer_t<decltype(dst)>;
        for (py::ssize_t i = 0; i < size; ++i) dst[i] = static_cast<D>(values[i]);
    };
    switch (row.itemsize()) {
        case 1: fill(static_cast<std::int8_t *>(row.mutable_data())); break;
        case 2: fill(static_cast<std::int16_t *>(row.mutable_data())); break;
        case 4: fill(static_cast<std::int32_t *>(row.mutable_data())); break;
        default: fill(static_cast<std::int64_t *>(row.mutable_data())); break;
    }
    return row;
}

// A row of integers: a one-dimensional numpy array read directly, anything
// else item by item through the interpreter, whose errors pass unchanged.
inline std::vector<long long> read_int_row(const py::handle &row) {
    if (is_numpy_array(row)) {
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
