// Module globals read at call time, so that callers who rebind one
// (module.flag = 0) are honoured by the compiled code.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "errors.hpp"
#include "module_init.hpp"
#include "whole_imports.hpp"

namespace korvel {
namespace py = pybind11;

// Read `name` from the module dictionary `globals` at call time (an outside
// module bound on first read is imported now).
inline py::object global(const py::handle &globals, const char *name) {
    PyObject *v = PyDict_GetItemString(globals.ptr(), name);
    if (!v) {
        if (py::object first = bind_on_first_read(globals.ptr(), name)) return first;
        raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    }
    return py::reinterpret_borrow<py::object>(v);
}

// `name` as a function body sees it: the module dictionary first, then the
// built-ins; NameError with the interpreter's text when neither holds it.
inline py::object global_or_builtin(const py::handle &globals, const char *name) {
    PyObject *v = PyDict_GetItemString(globals.ptr(), name);
    if (!v) {
        if (py::object first = bind_on_first_read(globals.ptr(), name)) return first;
        PyObject *builtins = PyEval_GetBuiltins();
        if (builtins) v = PyDict_GetItemString(builtins, name);
    }
    if (!v) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return py::reinterpret_borrow<py::object>(v);
}

// One module global, kept by name and read each time it is asked for.
class ModuleGlobal {
public:
    ModuleGlobal(py::module_ module, const char *name) : dict_(module.attr("__dict__")), name_(name) {}
    py::object get() const { return global(dict_, name_); }
    void set(py::handle value) const { dict_[py::str(name_)] = value; }
    bool truth() const { return py::bool_(get()); }

private:
    py::object dict_;
    const char *name_;
};

// The module object whose globals a module's compiled code reads, set once
// when the module is made.  A second load of the same library under another
// name (outside its package) builds its classes from its own globals inside
// an InitScope, then hands the lookups back to the module loaded first, so
// that the package's module keeps honouring its own globals.  A making that
// fails hands them back at once, to nothing for a first import: the import
// made again must not find the half-made module.
class ModuleHome {
public:
    py::module_ module() const {
        if (!module_) raise(PyExc_ImportError, "the import of the module did not complete");
        return py::reinterpret_borrow<py::module_>(module_);
    }
    py::object global(const char *name) const {
        if (!module_)
            raise(PyExc_NameError,
                  std::string("name '") + name + "' is not defined: the import of its module did not complete");
        // a module's own dictionary, as `__dict__` gives it
        if (PyModule_Check(module_)) return korvel::global(py::handle(PyModule_GetDict(module_)), name);
        return korvel::global(module().attr("__dict__"), name);
    }

    class InitScope {
    public:
        InitScope(ModuleHome &home, py::module_ m) : home_(home) {
            if (home.module_) previous_ = py::reinterpret_borrow<py::object>(home.module_);
            undo_if_import_fails([&home, previous = previous_] { home.set(previous); });
            home.set(m);
        }
        ~InitScope() {
            if (previous_) home_.set(previous_);
        }
        InitScope(const InitScope &) = delete;
        InitScope &operator=(const InitScope &) = delete;

    private:
        ModuleHome &home_;
        py::object previous_;
    };

private:
    void set(py::handle m) {
        Py_XINCREF(m.ptr());
        Py_XDECREF(module_);
        module_ = m.ptr();
    }
    PyObject *module_ = nullptr;
};

}  // namespace korvel
