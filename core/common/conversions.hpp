// Python values to C++ numbers with the interpreter's own rules and errors.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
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

// The OverflowError of an integer parameter beyond its range, naming both,
// where a cast to the C++ type would only say it could not cast.
[[noreturn]] inline void raise_out_of_range(const char *name, long long lo, long long hi, const py::handle &value) {
    raise(PyExc_OverflowError, std::string(name) + " must be an integer from " + std::to_string(lo) + " to " +
                                   std::to_string(hi) + ", not " + py::repr(value).cast<std::string>());
}

namespace detail {
// `integer` (a Python int) as a C++ integer within [lo, hi].
inline long long in_range(const py::object &integer, const char *name, long long lo, long long hi) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || v < lo || v > hi) raise_out_of_range(name, lo, hi, integer);
    return v;
}
}  // namespace detail

// The integer of an index-like object given as the parameter `name`, within
// [lo, hi]: the interpreter's TypeError for what has no __index__ (a numpy
// array of more than one value among them), OverflowError naming the
// parameter and its range beyond it.
inline long long index_in(const py::handle &h, const char *name, long long lo, long long hi) {
    return detail::in_range(checked(PyNumber_Index(h.ptr())), name, lo, hi);
}

// The same within the range of the C++ integer type T (at most long long's).
template <typename T>
T index_as(const py::handle &h, const char *name) {
    static_assert(sizeof(T) <= sizeof(long long) && std::numeric_limits<T>::is_signed, "a signed type");
    return static_cast<T>(index_in(h, name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

// `int(value)` given as the parameter `name`, within [lo, hi], with the
// interpreter's errors and the same OverflowError beyond the range.
inline long long int_in(const py::handle &h, const char *name, long long lo, long long hi) {
    return detail::in_range(checked(PyNumber_Long(h.ptr())), name, lo, hi);
}

// The integer of an index-like object given as the parameter `name`, from 0
// to 2**64 - 1 (a seed), with the same errors.
inline std::uint64_t index_u64(const py::handle &h, const char *name) {
    py::object i = checked(PyNumber_Index(h.ptr()));
    unsigned long long v = PyLong_AsUnsignedLongLong(i.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_OverflowError, std::string(name) + " must be an integer from 0 to " +
                                       std::to_string(std::numeric_limits<std::uint64_t>::max()) + ", not " +
                                       py::repr(i).cast<std::string>());
    }
    return static_cast<std::uint64_t>(v);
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

// A configuration given as a path (a text, bytes or a path object), a
// number or array data (a numpy array or scalar) where a configuration
// object is expected: TypeError naming the parameter, before a text's
// missing methods would be reported as some attribute error, or an array's
// truth test as "ambiguous".
inline void refuse_foreign_config(const py::handle &config, const char *name) {
    PyObject *o = config.ptr();
    const bool path = PyUnicode_Check(o) || PyBytes_Check(o) || PyObject_HasAttrString(o, "__fspath__");
    if (!path && !PyNumber_Check(o) && !PyObject_HasAttrString(o, "__array__")) return;
    raise_str(PyExc_TypeError,
              py::str("{} must be a configuration object (defaultedConfigParser), not {} {!r}{}")
                  .format(name, py::type::of(config).attr("__name__"), config,
                          path ? ": read the file first, as defaultedConfigParser(path) does" : ""));
}

// Whether a configuration was given, by the caller's truth test (None or an
// empty text: none); array data is refused before that test, a path after.
inline bool config_given(const py::handle &config, const char *name) {
    if (PyObject_HasAttrString(config.ptr(), "__array__")) refuse_foreign_config(config, name);
    const int given = PyObject_IsTrue(config.ptr());
    if (given < 0) throw py::error_already_set();
    if (given) refuse_foreign_config(config, name);
    return given != 0;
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
