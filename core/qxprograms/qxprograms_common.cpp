#include "qxprograms_common.hpp"

namespace korvel::qxprograms {

ModuleHome &home() {
    static ModuleHome module_home;
    return module_home;
}

void set_qglobal(const char *name, const py::handle &value) {
    check_status(PyDict_SetItemString(home().module().attr("__dict__").ptr(), name, value.ptr()));
}

void import_names(py::module_ m, const char *module, const std::vector<const char *> &names) {
    py::module_ mod = py::module_::import(module);
    for (const char *n : names) {
        PyObject *v = PyObject_GetAttrString(mod.ptr(), n);
        if (!v) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            raise(PyExc_ImportError, std::string("cannot import name '") + n + "' from '" + module + "'");
        }
        m.attr(n) = py::reinterpret_steal<py::object>(v);
    }
}

}  // namespace korvel::qxprograms
