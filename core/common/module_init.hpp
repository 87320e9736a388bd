// The making of a compiled module on import: whole, or nothing of it left.
//
// The entry PYBIND11_MODULE writes turns every error met while the module is
// made into ImportError "initialization failed", a Ctrl-C included, and what
// the failed making set for the process stayed: the same import made again
// in the process (as a notebook does after an interrupt) found it and made a
// module that failed later (NameError) or not at all.  KORVEL_MODULE is the
// same entry (multi-phase, a module made whole handed back whole when it is
// imported again), except that
// - a KeyboardInterrupt, or any exception that is not an Exception
//   (SystemExit...), goes on as itself; an error still goes on as ImportError
//   "initialization failed" caused by it, as callers have always caught it;
// - what the making set for the process and declared with
//   undo_if_import_fails is taken back, last first;
// - the classes pybind11 registers for a C++ type (native_class) and the
//   exception classes of C++ exceptions (native_exception) are made once for
//   the process: pybind11 refuses a second registration, so a making again
//   binds the class made first.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "errors.hpp"

namespace korvel {
namespace py = pybind11;

namespace module_making {

using UndoSteps = std::vector<std::function<void()>>;

// The undo steps of the module this library is making now; null between
// imports.  Each library has its own (hidden symbols): a module made inside
// another's making keeps its steps apart.
inline UndoSteps *&running() {
    static UndoSteps *steps = nullptr;
    return steps;
}

// The modules this library has made whole, with the name each was imported
// under, kept for the process.
struct Made {
    PyObject *name;
    PyObject *module;
};
inline std::vector<Made> &made_modules() {
    static auto *made = new std::vector<Made>();
    return *made;
}

inline void take_back(UndoSteps &steps) {
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        try {
            (*step)();
        } catch (py::error_already_set &e) {
            e.discard_as_unraisable("undoing a failed import");
        } catch (...) {
            // the steps only give back references and pointers
        }
    }
    steps.clear();
}

// Py_mod_create: the module made whole before under this name, or a new one.
inline PyObject *create(PyObject *spec, PyModuleDef *) {
    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    for (const Made &made : made_modules()) {
        const int same = PyObject_RichCompareBool(made.name, name, Py_EQ);
        if (same < 0) {
            Py_DECREF(name);
            return nullptr;
        }
        if (same) {
            Py_DECREF(name);
            Py_INCREF(made.module);
            return made.module;
        }
    }
    PyObject *module = PyModule_NewObject(name);
    Py_DECREF(name);
    return module;
}

// What PyInit_<name> returns: the module's definition, pybind11's own state
// made first (as pybind11's entry makes it).
inline PyObject *definition(PyModuleDef *def) {
    try {
        PYBIND11_ENSURE_INTERNALS_READY
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }
    return PyModuleDef_Init(def);
}

// The steps of one making, current while it runs.
class Running {
public:
    explicit Running(UndoSteps &steps) : outer_(std::exchange(running(), &steps)) {}
    ~Running() { running() = outer_; }
    Running(const Running &) = delete;
    Running &operator=(const Running &) = delete;

private:
    UndoSteps *outer_;
};

// Py_mod_exec: runs `make` on the module, unless it was made whole before.
inline int exec(PyObject *pm, void (*make)(py::module_ &)) {
    for (const Made &made : made_modules())
        if (made.module == pm) return 0;
    UndoSteps steps;
    try {
        PYBIND11_ENSURE_INTERNALS_READY
        Running making(steps);
        py::module_ m = py::reinterpret_borrow<py::module_>(pm);
        make(m);
        py::object name = m.attr("__spec__").attr("name");
        made_modules().push_back({name.ptr(), m.ptr()});
        name.release();
        m.inc_ref();
        return 0;
    } catch (py::error_already_set &e) {
        take_back(steps);
        if (is_error(e))
            py::raise_from(e, PyExc_ImportError, "initialization failed");
        else
            e.restore();  // a Ctrl-C is no failure of the module
    } catch (const std::exception &e) {
        take_back(steps);
        PyErr_SetString(PyExc_ImportError, e.what());
    } catch (...) {
        take_back(steps);
        PyErr_SetString(PyExc_ImportError, "initialization failed");
    }
    return -1;
}

}  // namespace module_making

// `undo` is run if the module being made now fails: code that changes state
// kept for the process while its module is made declares how to give it back.
// Outside a making it is dropped.
inline void undo_if_import_fails(std::function<void()> undo) {
    if (module_making::UndoSteps *steps = module_making::running()) steps->push_back(std::move(undo));
}

// The class pybind11 registered for the C++ type T, kept for the process.
template <typename T>
PyObject *&made_class() {
    static PyObject *cls = nullptr;
    return cls;
}

// `Class cls(m, name, extra...)` with `define(cls)` putting its members on
// it, the first time; the class made then, bound on `m` as `name`, after.
template <typename Class, typename Define, typename... Extra>
void native_class(py::module_ m, const char *name, Define &&define, const Extra &...extra) {
    PyObject *&made = made_class<typename Class::type>();
    if (made) {
        m.attr(name) = py::handle(made);
        return;
    }
    Class cls(m, name, extra...);
    define(cls);
    made = cls.release().ptr();
}

// The exception class of the C++ exception E, kept for the process.
template <typename E>
PyObject *&made_exception() {
    static PyObject *cls = nullptr;
    return cls;
}

// pybind11's register_exception (register_local_exception when
// `module_local`): the class `name` derived from `base` on `m`, and E thrown
// by the library's code raised as it with E's text; made once, bound on `m`
// after.
template <typename E>
void native_exception(py::module_ m, const char *name, py::handle base, bool module_local) {
    PyObject *&made = made_exception<E>();
    if (made) {
        m.attr(name) = py::handle(made);
        return;
    }
    py::exception<E> cls(m, name, base);
    auto translate = [](std::exception_ptr p) {
        if (!p) return;
        try {
            std::rethrow_exception(p);
        } catch (const E &e) {
            py::set_error(made_exception<E>(), e.what());
        }
    };
    if (module_local)
        py::register_local_exception_translator(translate);
    else
        py::register_exception_translator(translate);
    made = cls.release().ptr();
}

}  // namespace korvel

#ifdef Py_mod_multiple_interpreters
#define KORVEL_MODULE_INTERPRETERS {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define KORVEL_MODULE_INTERPRETERS
#endif

// The entry of the compiled module `name`, made by the body that follows
// with the module as `variable`; used as PYBIND11_MODULE(name, variable).
#define KORVEL_MODULE(name, variable)                                                                           \
    static void korvel_make_##name(::pybind11::module_ &);                                                      \
    static int korvel_exec_##name(PyObject *m) { return ::korvel::module_making::exec(m, &korvel_make_##name); } \
    PYBIND11_PLUGIN_IMPL(name) {                                                                                \
        PYBIND11_CHECK_PYTHON_VERSION                                                                           \
        static PyModuleDef_Slot slots[] = {                                                                     \
            {Py_mod_create, reinterpret_cast<void *>(&::korvel::module_making::create)},                        \
            {Py_mod_exec, reinterpret_cast<void *>(&korvel_exec_##name)},                                       \
            KORVEL_MODULE_INTERPRETERS{0, nullptr}};                                                            \
        static PyModuleDef def{PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots, nullptr, nullptr,     \
                               nullptr};                                                                        \
        return ::korvel::module_making::definition(&def);                                                       \
    }                                                                                                           \
    static void korvel_make_##name(::pybind11::module_ &variable)
