// Shared plumbing of the qxprograms binding files: the module's globals,
// read at the moment of use so that callers who rebind them are honoured,
// and small Python operations with the interpreter's own semantics.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "pyhelpers.hpp"

namespace korvel::qxprograms {
namespace py = pybind11;

// The module object, set once by the module assembly before any function
// is created.
void set_module(py::module_ m);

// A module global as it stands now.
py::object qglobal(const char *name);
void set_qglobal(const char *name, const py::handle &value);

// `getattr(C, name)` on the modelling library's constants, read at use.
inline py::object cconst(const char *name) { return qglobal("C").attr(name); }

inline bool truth(const py::handle &o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool compare(const py::handle &a, const py::handle &b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool py_eq(const py::handle &a, const py::handle &b) { return compare(a, b, Py_EQ); }

// `value % modulus == 0`, on C++ integers when the value is a plain int.
inline bool multiple_of(const py::handle &value, long modulus) {
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (!overflow && !(v == -1 && PyErr_Occurred())) return v % modulus == 0;
        PyErr_Clear();
    }
    PyObject *rem = PyNumber_Remainder(value.ptr(), py::int_(modulus).ptr());
    if (!rem) throw py::error_already_set();
    return py_eq(py::reinterpret_steal<py::object>(rem), py::int_(0));
}

// A new reference from the C API, or the pending Python error.
inline py::object steal(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// `iter(source)`, and its next item or a null object at the end.
inline py::object iterate(const py::handle &source) { return steal(PyObject_GetIter(source.ptr())); }
inline py::object next_or_null(const py::handle &it) {
    PyObject *v = PyIter_Next(it.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

// An integer-like value (int, bool, numpy integer) as a C++ integer.
inline long long as_integer(const py::handle &o) {
    py::object i = steal(PyNumber_Index(o.ptr()));
    long long v = PyLong_AsLongLong(i.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// The UTF-8 bytes of a Python text, lone surrogates kept.
inline std::string utf8(const py::handle &text) {
    py::object b = steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// `writer.write(text)`, its result ignored.
inline void write_to(const py::handle &writer, const py::handle &text) { writer.attr("write")(text); }

// `sys.stderr` as it is at this moment.
inline py::object current_stderr() { return qglobal("sys").attr("stderr"); }

// `from <module> import <names>`: binds each name in the module, failing
// with the interpreter's ImportError text when one is missing.
void from_import(py::module_ m, const char *module, const std::vector<const char *> &names);

// `import <module> as <alias>`.
void import_as(py::module_ m, const char *module, const char *alias);

}  // namespace korvel::qxprograms
