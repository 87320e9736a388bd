// Python values to C++ numbers with the interpreter's own rules and errors.
#pragma once

#include <pybind11/pybind11.h>

#include "errors.hpp"

namespace korvel {
namespace py = pybind11;

// The integer of an index-like object (int, bool, numpy integer), as
// `operator.index` reads it; its TypeError or OverflowError passes on.
inline long long as_index(const py::handle &h) {
    py::object i = checked(PyNumber_Index(h.ptr()));
    long long v = PyLong_AsLongLong(i.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// The integer of an index-like object in `out`; false, with nothing
// raised, when the object has no `__index__`.
inline bool try_index(const py::handle &h, long long &out) {
    if (!PyIndex_Check(h.ptr())) return false;
    out = as_index(h);
    return true;
}

}  // namespace korvel
