// The engine's refusals as every Python face shows them.  A NetError (a
// FormatError too) is a ValueError; an index out of range (std::out_of_range)
// and a released network (std::logic_error) keep pybind11's own IndexError
// and RuntimeError, unless a module registered a class of its own for them.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>

#include "ferrix/network.hpp"

namespace korvel::ferrixnet {

// A refusal's text quotes file names and names read from files: bytes that
// are not UTF-8 are kept as the interpreter keeps them in file names
// (surrogate escapes), not lost in a decoding error that hides the refusal.
inline void set_value_error(const char *what) {
    PyObject *text = PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::strlen(what)), "surrogateescape");
    if (!text) return;  // the decoding's own error stands
    PyErr_SetObject(PyExc_ValueError, text);
    Py_DECREF(text);
}

// Once for the library: its module made again (after an import that failed)
// would stack one more translator each time.
inline void register_engine_errors() {
    static bool registered = false;
    if (registered) return;
    pybind11::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const ferrix::NetError &e) {
            set_value_error(e.what());
        }
    });
    registered = true;
}

}  // namespace korvel::ferrixnet
