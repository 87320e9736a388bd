// Outside modules imported where the package first needs them, whole.
//
// numpy and networkx cost most of a second of CPU to load, and a process
// that never makes an array or a graph need not pay it: they are imported
// on first use, not when a module is made.  But neither can be made again
// in the process once a Ctrl-C has cut its making (numpy's core loads once;
// networkx finds its functions already registered), so every import of
// them runs with the interrupt held back until it is whole, then handed to
// the handler it was meant for.  The module globals that name them (`np`,
// `nx`, `ma`) are bound on first read: through the module's __getattr__
// for a caller, through `global` for the compiled code.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "module_init.hpp"

namespace korvel {
namespace py = pybind11;

// While it lives, a Ctrl-C is noted instead of handled; `release()` puts the
// handler back and hands it what came meanwhile (its KeyboardInterrupt
// raised there).  Between `let_through()` and `hold()` a Ctrl-C goes to the
// handler at once: one handler serves the whole life, since setting a
// handler first runs the one pending, so a hold taken up again by setting
// one could be cut as it is set.  Only a handler set from Python is held,
// and only on the main thread, the one that runs it: an ignored SIGINT
// stays ignored, a default one still ends the process (nothing half made
// outlives it), and another thread is never interrupted by it.  The
// interpreter's built-in signal module serves, which a process that can no
// longer read its own files (it changed user) still has.
class InterruptsHeldBack {
public:
    InterruptsHeldBack() {
        py::module_ signal = py::module_::import("_signal");
        py::object sigint = signal.attr("SIGINT");
        py::object handler = signal.attr("getsignal")(sigint);
        if (!PyCallable_Check(handler.ptr())) return;
        auto state = std::make_shared<State>();
        state->handler = handler;
        py::cpp_function take([state](py::object signum, py::object frame) {
            if (!state->holding) return state->handler(signum, frame);
            if (!state->noted) state->noted = py::make_tuple(signum, frame);
            return py::object(py::none());
        });
        try {
            signal.attr("signal")(sigint, take);
        } catch (py::error_already_set &e) {
            if (e.matches(PyExc_ValueError)) return;  // not the main thread
            throw;
        }
        signal_ = std::move(signal);
        sigint_ = std::move(sigint);
        state_ = std::move(state);
    }
    ~InterruptsHeldBack() {
        if (!state_) return;
        // left by a C++ error: the handler back at least, the error kept
        state_->holding = true;
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyObject *done = PyObject_CallMethod(signal_.ptr(), "signal", "OO", sigint_.ptr(), state_->handler.ptr());
        if (!done) PyErr_WriteUnraisable(signal_.ptr());
        Py_XDECREF(done);
        PyErr_Restore(type, value, trace);
    }
    InterruptsHeldBack(const InterruptsHeldBack &) = delete;
    InterruptsHeldBack &operator=(const InterruptsHeldBack &) = delete;

    // A Ctrl-C goes to the handler from now on; the one held, now.
    void let_through() {
        if (!state_) return;
        // one the system delivered as the hold ended is held first
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        state_->holding = false;
        hand_on(*state_);
    }
    void hold() {
        if (state_) state_->holding = true;
    }
    void release() {
        if (!state_) return;
        std::shared_ptr<State> state = std::move(state_);
        state->holding = true;
        try {
            signal_.attr("signal")(sigint_, state->handler);
        } catch (py::error_already_set &) {
            state->holding = false;  // still set if it could not be put back: it passes all on
            throw;
        }
        hand_on(*state);
    }

private:
    struct State {
        py::object handler;
        py::object noted;  // (signum, frame) of the first Ctrl-C held
        bool holding = true;
    };
    static void hand_on(State &state) {
        if (!state.noted) return;
        py::tuple noted = py::reinterpret_steal<py::tuple>(state.noted.release());
        state.handler(noted[0], noted[1]);
    }
    py::object signal_, sigint_;
    std::shared_ptr<State> state_;
};

namespace whole_imports {

// The modules this library has imported whole.
inline std::vector<std::string> &made() {
    static auto *names = new std::vector<std::string>();
    return *names;
}

}  // namespace whole_imports

// `import <name>` (the module itself, a submodule too), whole; `then` runs
// on it before a Ctrl-C held meanwhile is handed on.
inline py::object import_whole(const std::string &name, const std::function<void(const py::object &)> &then = {}) {
    std::vector<std::string> &made = whole_imports::made();
    const bool before = std::find(made.begin(), made.end(), name) != made.end();
    if (before && !then) {
        if (PyObject *module = PyImport_GetModule(py::str(name).ptr())) return py::reinterpret_steal<py::object>(module);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    InterruptsHeldBack held;
    py::object module;
    try {
        module = py::module_::import(name.c_str());
        if (then) then(module);
    } catch (py::error_already_set &) {
        held.release();
        throw;
    }
    if (!before) made.push_back(name);
    held.release();
    return module;
}

// The outside module `name`, whole, when the process has loaded it; a null
// object otherwise: an object of its classes cannot exist before.
inline py::object whole_if_loaded(const std::string &name) {
    PyObject *loaded = PyImport_GetModule(py::str(name).ptr());
    if (!loaded) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    Py_DECREF(loaded);
    return import_whole(name);
}

namespace whole_imports {

// A module global waiting for its first read.
struct Pending {
    PyObject *dict;  // the module's own dictionary, kept with the module made
    std::string name;
    std::vector<std::string> modules;  // the first that is found is bound
};

inline std::vector<Pending> &pending() {
    static auto *entries = new std::vector<Pending>();
    return *entries;
}

inline std::vector<Pending>::iterator find(PyObject *dict, const std::string &name) {
    return std::find_if(pending().begin(), pending().end(),
                        [&](const Pending &p) { return p.dict == dict && p.name == name; });
}

}  // namespace whole_imports

// The global `name` of the module whose dictionary is `dict`, imported and
// bound now if it waits for its first read; a null object otherwise.
inline py::object bind_on_first_read(PyObject *dict, const std::string &name) {
    auto entry = whole_imports::find(dict, name);
    if (entry == whole_imports::pending().end()) return py::object();
    const std::vector<std::string> modules = entry->modules;
    py::object value;
    for (std::size_t i = 0; !value; ++i) {
        try {
            import_whole(modules[i], [&](const py::object &made) {
                value = made;
                check_status(PyDict_SetItemString(dict, name.c_str(), made.ptr()));
                // another thread may have read it meanwhile
                auto again = whole_imports::find(dict, name);
                if (again != whole_imports::pending().end()) whole_imports::pending().erase(again);
            });
        } catch (py::error_already_set &e) {
            if (value || i + 1 == modules.size() || !e.matches(PyExc_ImportError)) throw;
        }
    }
    return value;
}

namespace whole_imports {

// The module's __getattr__: a global waiting for its first read, bound now;
// `__all__`, asked by `from <module> import *`, binds them all first so
// that the names the module binds are there to take.
inline py::object module_getattr(const py::weakref &module, PyObject *dict, const py::str &name) {
    const std::string text = name;
    if (py::object value = bind_on_first_read(dict, text)) return value;
    if (text == "__all__") {
        std::vector<std::string> waiting;
        for (const Pending &p : pending())
            if (p.dict == dict) waiting.push_back(p.name);
        for (const std::string &n : waiting) bind_on_first_read(dict, n);
    }
    // the interpreter's own error for a module
    PyObject *module_name = PyDict_GetItemString(dict, "__name__");
    py::str message = module_name && PyUnicode_Check(module_name)
                          ? py::str("module '{}' has no attribute '{}'").format(py::handle(module_name), name)
                          : py::str("module has no attribute '{}'").format(name);
    py::object error = py::reinterpret_borrow<py::object>(PyExc_AttributeError)(message);
#if PY_VERSION_HEX >= 0x030A0000
    error.attr("name") = name;
    error.attr("obj") = module();
#endif
    PyErr_SetObject(PyExc_AttributeError, error.ptr());
    throw py::error_already_set();
}

// The module's __dir__: its names, those waiting for their first read too.
inline py::list module_dir(PyObject *dict) {
    py::object keys = checked(PyDict_Keys(dict));
    py::list names = py::reinterpret_borrow<py::list>(keys);
    for (const Pending &p : pending())
        if (p.dict == dict && !PyDict_GetItemString(dict, p.name.c_str())) names.append(py::str(p.name));
    return names;
}

}  // namespace whole_imports

// Binds the global `name` of the module being made to the outside module
// imported whole when the name is first read: the first of `modules` found
// (a module not found is ImportError).  Until then the module's dictionary
// does not hold it.
inline void bind_lazily(py::module_ m, const char *name, std::vector<std::string> modules) {
    PyObject *dict = PyModule_GetDict(m.ptr());
    if (!dict) throw py::error_already_set();
    auto &pending = whole_imports::pending();
    const bool first = std::none_of(pending.begin(), pending.end(),
                                    [&](const whole_imports::Pending &p) { return p.dict == dict; });
    if (first) {
        py::weakref self(m);
        m.attr("__getattr__") = py::cpp_function(
            [self, dict](const py::str &attr) { return whole_imports::module_getattr(self, dict, attr); },
            py::name("__getattr__"), py::arg("name"));
        m.attr("__dir__") = py::cpp_function([dict]() { return whole_imports::module_dir(dict); },
                                             py::name("__dir__"));
    }
    pending.push_back({dict, name, std::move(modules)});
    undo_if_import_fails([dict, n = std::string(name)] {
        auto entry = whole_imports::find(dict, n);
        if (entry != whole_imports::pending().end()) whole_imports::pending().erase(entry);
    });
}

}  // namespace korvel
