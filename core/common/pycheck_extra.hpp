// Checks that compiled code makes the way Python code would: `assert`
// statements (skipped under `python -O`) and exact tuple unpacking.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace korvel {
namespace py = pybind11;

// True unless the interpreter runs optimised (`-O`), where Python drops its
// `assert` statements.
inline bool assertions_enabled() {
    py::object optimize = py::module_::import("sys").attr("flags").attr("optimize");
    return PyLong_AsLong(optimize.ptr()) == 0;
}

// The bare AssertionError of a failed `assert` statement.
[[noreturn]] inline void fail_assert() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

// `assert condition`, for a condition already computed.
inline void check_assert(bool condition) {
    if (!condition && assertions_enabled()) fail_assert();
}

// `a, b, ... = value` for exactly `count` names, with the interpreter's
// error texts.
inline std::vector<py::object> unpack_exact(const py::handle &value, std::size_t count) {
    PyObject *raw_it = PyObject_GetIter(value.ptr());
    if (!raw_it) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    py::object it = py::reinterpret_steal<py::object>(raw_it);
    std::vector<py::object> out;
    out.reserve(count);
    while (PyObject *item = PyIter_Next(it.ptr())) {
        if (out.size() == count) {
            Py_DECREF(item);
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", count);
            throw py::error_already_set();
        }
        out.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (out.size() < count) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", count, out.size());
        throw py::error_already_set();
    }
    return out;
}

}  // namespace korvel
