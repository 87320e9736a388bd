// Small Python operations with the interpreter's own rules and error texts:
// names looked up like a function body does (module globals, then the
// built-ins), truth tests, rich comparisons, `a, b, c = value` unpacking and
// lossless text <-> UTF-8 conversion.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "pyhelpers.hpp"

namespace korvel {
namespace py = pybind11;

// `name` as a function body sees it: the module dictionary first, then the
// built-ins; NameError with the interpreter's text when neither holds it.
inline py::object global_or_builtin(const py::handle &globals, const char *name) {
    PyObject *v = PyDict_GetItemString(globals.ptr(), name);
    if (!v) {
        PyObject *builtins = PyEval_GetBuiltins();
        if (builtins) v = PyDict_GetItemString(builtins, name);
    }
    if (!v) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(v);
}

inline bool py_truth(const py::handle &o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// `a <op> b` as a truth value (op is Py_LT, Py_EQ, ...).
inline bool py_compare(const py::handle &a, const py::handle &b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Python's `a, b, ... = value`, with its error texts.
inline std::vector<py::object> py_unpack(const py::handle &value, std::size_t count) {
    PyObject *raw_it = PyObject_GetIter(value.ptr());
    if (!raw_it) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError,
              std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name + " object");
    }
    py::object it = py::reinterpret_steal<py::object>(raw_it);
    std::vector<py::object> out;
    while (true) {
        PyObject *item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        if (out.size() == count) {
            Py_DECREF(item);
            raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(count) + ")");
        }
        out.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (out.size() < count) {
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(count) +
                                    ", got " + std::to_string(out.size()) + ")");
    }
    return out;
}

// UTF-8 bytes of a text; lone surrogates survive ("surrogatepass"), so
// any text makes the round trip through C++ unchanged.
inline std::string utf8_of(const py::handle &text) {
    PyObject *b = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!b) throw py::error_already_set();
    py::object bytes = py::reinterpret_steal<py::object>(b);
    return std::string(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
}

inline py::str text_of_utf8(const std::string &s) {
    PyObject *t = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(t);
}

// A new reference from the C API, or the pending Python error thrown.
inline py::object py_steal(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// `item in container`, `mapping[key]` and `mapping[key] = value`.
inline bool py_contains(const py::handle &container, const py::handle &item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline py::object py_getitem(const py::handle &mapping, const py::handle &key) {
    return py_steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}
inline void py_setitem(const py::handle &mapping, const py::handle &key, const py::handle &value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// `int(value)`, with the interpreter's errors.
inline py::object py_int(const py::handle &value) { return py_steal(PyNumber_Long(value.ptr())); }

// `int(value)` as a 64-bit integer (OverflowError beyond).
inline long long py_int64(const py::handle &value) {
    py::object i = py_int(value);
    long long v = PyLong_AsLongLong(i.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Integer value of an object that the interpreter accepts as an index
// (int, bool, numpy integers); OverflowError beyond 64 bits.
inline long long py_index_value(const py::handle &o) {
    PyObject *i = PyNumber_Index(o.ptr());
    if (!i) throw py::error_already_set();
    py::object holder = py::reinterpret_steal<py::object>(i);
    long long v = PyLong_AsLongLong(i);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

}  // namespace korvel
