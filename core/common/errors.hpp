// Raising Python exceptions from C++ with the class and the text exactly as
// given, and taking results of the C API with their errors.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace korvel {
namespace py = pybind11;

// Raise `exc_type(text)` as a Python exception.  Throwing
// error_already_set keeps the class and the text exactly as given instead of
// letting pybind11 translate a C++ exception into RuntimeError.
[[noreturn]] inline void raise(py::handle exc_type, const std::string &text) {
    PyErr_SetObject(exc_type.ptr(), py::str(text).ptr());
    throw py::error_already_set();
}

// Raise `exc_type(text)` with a Python text exactly as it is (every
// character kept, lone surrogates included).
[[noreturn]] inline void raise_str(py::handle exc_type, const py::str &text) {
    PyErr_SetObject(exc_type.ptr(), text.ptr());
    throw py::error_already_set();
}

// Raise `exc_type(*args)` for exceptions whose args are not a single text.
[[noreturn]] inline void raise_args(py::handle exc_type, const py::tuple &args) {
    py::object exc = py::reinterpret_borrow<py::object>(exc_type)(*args);
    PyErr_SetObject(exc_type.ptr(), exc.ptr());
    throw py::error_already_set();
}

// Raise `exc_type()` without arguments, as a bare `raise AssertionError` or
// a failed `assert` does.
[[noreturn]] inline void raise_bare(py::handle exc_type) {
    PyErr_SetNone(exc_type.ptr());
    throw py::error_already_set();
}

// The new reference a C API call returned, or its pending Python error
// thrown when it returned NULL.
inline py::object checked(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// An error of the program, as against a request to stop: a KeyboardInterrupt
// (any exception that is not an Exception) is never taken for a failure that
// a fallback answers.
inline bool is_error(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

// Throw the pending Python error when a C API status says it failed.
inline void check_status(int status) {
    if (status < 0) throw py::error_already_set();
}

}  // namespace korvel
