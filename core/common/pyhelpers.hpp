// Helpers that let C++ modules behave exactly as Python code would:
// module globals read at call time, `%` formatting, exceptions of a given
// class with a given text, exceptions passed through unchanged, and
// context managers.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace korvel {
namespace py = pybind11;

// Raise `exc_type(text)` as a Python exception.  Throwing
// error_already_set keeps the class and the text exactly as given instead of
// letting pybind11 translate a C++ exception into RuntimeError.
[[noreturn]] inline void raise(py::handle exc_type, const std::string &text) {
    PyErr_SetObject(exc_type.ptr(), py::str(text).ptr());
    throw py::error_already_set();
}

// Raise `exc_type(*args)` for exceptions whose args are not a single text.
[[noreturn]] inline void raise_args(py::handle exc_type, const py::tuple &args) {
    py::object exc = py::reinterpret_borrow<py::object>(exc_type)(*args);
    PyErr_SetObject(exc_type.ptr(), exc.ptr());
    throw py::error_already_set();
}

// Raise an already built exception instance unchanged.
[[noreturn]] inline void raise_instance(const py::handle &exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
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

// Raise `exc_type(text)` with a Python text exactly as it is.
[[noreturn]] inline void raise_str(py::handle exc_type, const py::str &text) {
    PyErr_SetObject(exc_type.ptr(), text.ptr());
    throw py::error_already_set();
}

// A module global read each time it is asked for, so that callers who
// rebind it (module.flag = 0) are honoured by the compiled code.
class ModuleGlobal {
public:
    ModuleGlobal(py::module_ module, const char *name)
        : dict_(module.attr("__dict__")), name_(name) {}
    py::object get() const {
        PyObject *v = PyDict_GetItemString(dict_.ptr(), name_);
        if (!v) {
            raise(PyExc_NameError, std::string("name '") + name_ + "' is not defined");
        }
        return py::reinterpret_borrow<py::object>(v);
    }
    void set(py::handle value) const { dict_[py::str(name_)] = value; }
    bool truth() const { return py::bool_(get()); }

private:
    py::object dict_;
    const char *name_;
};

// Read `name` from the module dictionary `globals` at call time.
inline py::object global(const py::handle &globals, const char *name) {
    PyObject *v = PyDict_GetItemString(globals.ptr(), name);
    if (!v) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(v);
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
        bool suppress = py::bool_(exit(cm, etype, evalue, etb));
        if (!suppress) throw;
        if constexpr (!std::is_void_v<R>) return R();
    }
}

// Python's print(*args, file=file) with default separators.
inline void print_to(const py::object &file, const py::args &args) {
    py::print(*args, py::arg("file") = file);
}

}  // namespace korvel
