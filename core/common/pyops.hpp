// Python operations as the interpreter performs them (truth, comparisons,
// membership, in-place addition, unpacking, iteration, `%` formatting,
// `with` blocks), for compiled code that must behave exactly as
// Python code would.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors.hpp"

namespace korvel {
namespace py = pybind11;

// `bool(o)`.
inline bool truth(const py::handle &o) {
    int r = PyObject_IsTrue(o.ptr());
    check_status(r);
    return r == 1;
}

// `a <op> b` tested for truth; op is Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE.
inline bool compare(const py::handle &a, const py::handle &b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    check_status(r);
    return r == 1;
}
inline bool py_eq(const py::handle &a, const py::handle &b) { return compare(a, b, Py_EQ); }
inline bool py_gt(const py::handle &a, const py::handle &b) { return compare(a, b, Py_GT); }

// `item in container`.
inline bool py_contains(const py::handle &container, const py::handle &item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    check_status(r);
    return r == 1;
}

// `mapping[key]` and `mapping[key] = value`.
inline py::object py_getitem(const py::handle &mapping, const py::handle &key) {
    return checked(PyObject_GetItem(mapping.ptr(), key.ptr()));
}
inline void py_setitem(const py::handle &mapping, const py::handle &key, const py::handle &value) {
    check_status(PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()));
}

// `obj.name += delta`; returns the new value.
inline py::object iadd_attr(const py::handle &obj, const char *name, const py::handle &delta) {
    py::object cur = obj.attr(name);
    py::object res = checked(PyNumber_InPlaceAdd(cur.ptr(), delta.ptr()));
    obj.attr(name) = res;
    return res;
}

// `mapping[key] += delta`.
inline void iadd_item(const py::handle &mapping, const py::handle &key, const py::handle &delta) {
    py::object cur = checked(PyObject_GetItem(mapping.ptr(), key.ptr()));
    py::object res = checked(PyNumber_InPlaceAdd(cur.ptr(), delta.ptr()));
    check_status(PyObject_SetItem(mapping.ptr(), key.ptr(), res.ptr()));
}

// `lst[pos]` on a list, negative positions counted from the end, with the
// list's own IndexError.
inline py::object list_item(const py::list &lst, long long pos) {
    const long long n = static_cast<long long>(lst.size());
    if (pos < 0) pos += n;
    if (pos < 0 || pos >= n) raise(PyExc_IndexError, "list index out of range");
    return lst[static_cast<std::size_t>(pos)];
}

// The next item of a Python iterator; a null object at its end.
inline py::object next_or_null(const py::handle &it) {
    PyObject *o = PyIter_Next(it.ptr());
    if (!o) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(o);
}

// Python's tuple unpacking `a, b, c = value`, with its error texts.
inline std::vector<py::object> unpack(const py::handle &value, std::size_t count) {
    PyObject *raw_it = PyObject_GetIter(value.ptr());
    if (!raw_it) {
        // Only "not iterable" gets the unpacking text; other errors pass on.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        raise(PyExc_TypeError,
              std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name + " object");
    }
    py::object it = py::reinterpret_steal<py::object>(raw_it);
    std::vector<py::object> out;
    for (py::object item = next_or_null(it); item; item = next_or_null(it)) {
        if (out.size() == count)
            raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(count) + ")");
        out.push_back(std::move(item));
    }
    if (out.size() < count) {
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(count) +
                                    ", got " + std::to_string(out.size()) + ")");
    }
    return out;
}

// Python's `fmt % args`, with the interpreter's own rules and errors.
inline std::string pyformat(const std::string &fmt, const py::tuple &args) {
    return py::str(fmt).attr("__mod__")(args).cast<std::string>();
}

template <typename... Args>
inline std::string pyformat(const std::string &fmt, Args &&...args) {
    // Bound to a const reference so that the tuple overload above is chosen
    // (an rvalue tuple would pick this template again, without end).
    const py::tuple packed = py::make_tuple(std::forward<Args>(args)...);
    return pyformat(fmt, packed);
}

// Python's `fmt % args` kept as a Python text: every character of the
// arguments survives (lone surrogates included), which a round trip through
// std::string would not allow.
inline py::str pyformat_str(const std::string &fmt, const py::tuple &args) {
    return py::str(fmt).attr("__mod__")(args);
}

// Run `body()` inside `with cm:`.  The body's Python exception reaches
// __exit__ and passes on unchanged unless __exit__ returns a true value.
// Returns the body's result (a default-constructed one when suppressed).
template <typename Body>
auto with_context(const py::object &cm, Body &&body) -> decltype(body(py::object())) {
    using R = decltype(body(py::object()));
    py::object type_cm = py::type::of(cm);
    py::object enter = type_cm.attr("__enter__");
    py::object exit = type_cm.attr("__exit__");
    py::object value = enter(cm);
    try {
        if constexpr (std::is_void_v<R>) {
            body(value);
            exit(cm, py::none(), py::none(), py::none());
            return;
        } else {
            R result = body(value);
            exit(cm, py::none(), py::none(), py::none());
            return result;
        }
    } catch (py::error_already_set &e) {
        py::object etype = e.type(), evalue = e.value(), etb = e.trace();
        // An exception raised from C++ may carry no traceback yet.
        if (!etb) etb = py::none();
        bool suppress = py::bool_(exit(cm, etype, evalue, etb));
        if (!suppress) throw;
        if constexpr (!std::is_void_v<R>) return R();
    }
}

}  // namespace korvel
