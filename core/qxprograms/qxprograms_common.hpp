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
