#include "qxprograms_common.hpp"

namespace korvel::qxprograms {

namespace {
// Held for the life of the process: the functions of the module read its
// globals until the interpreter ends.
PyObject *g_globals = nullptr;
}  // namespace

void set_module(py::module_ m) {
    PyObject *globals = m.attr("__dict__").ptr();
    Py_INCREF(globals);
    Py_XDECREF(g_globals);
    g_globals = globals;
}

py::object qglobal(const char *name) { return korvel::global(py::handle(g_globals), name); }

void set_qglobal(const char *name, const py::handle &value) {
    if (PyDict_SetItemString(g_globals, name, value.ptr()) < 0) throw py::error_already_set();
}

void from_import(py::module_ m, const char *module, const std::vector<const char *> &names) {
    py::module_ mod = py::module_::import(module);
    for (const char *n : names) {
        PyObject *v = PyObject_GetAttrString(mod.ptr(), n);
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            korvel::raise(PyExc_ImportError,
                          std::string("cannot import name '") + n + "' from '" + module + "'");
        }
        m.attr(n) = py::reinterpret_steal<py::object>(v);
    }
}

void import_as(py::module_ m, const char *module, const char *alias) {
    m.attr(alias) = py::module_::import(module);
}

}  // namespace korvel::qxprograms
