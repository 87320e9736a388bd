// Python values to C++ numbers with the interpreter's own rules and errors.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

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

// The value of a plain int (no subclass, no bool) that fits 64 bits, in
// `out`; false, with nothing raised, for anything else.
inline bool try_exact_int(const py::handle &h, long long &out) {
    if (!PyLong_CheckExact(h.ptr())) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    return !overflow;
}

// `int(value)`, with the interpreter's errors.
inline py::object py_int(const py::handle &value) { return checked(PyNumber_Long(value.ptr())); }

// `int(value)` as a 64-bit integer (OverflowError beyond).
inline long long py_int64(const py::handle &value) {
    py::object i = py_int(value);
    long long v = PyLong_AsLongLong(i.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// UTF-8 bytes of a text; lone surrogates survive ("surrogatepass"), so
// any text makes the round trip through C++ unchanged.
inline std::string utf8_of(const py::handle &text) {
    py::object bytes = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

inline py::str text_of_utf8(const std::string &s) {
    PyObject *t = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(t);
}

}  // namespace korvel
