// What the direct reading checks before it reads a text: the objects the
// grammar's actions and finishing rely on are the ones it was loaded with,
// and the lexer is fresh (nothing parsed with it yet).
#include "kestrane.hpp"

namespace korvel::kestrane {
namespace {

// The namespace a check reads: a class's own dictionary, or a dictionary.
PyObject *space_of(PyObject *o) {
    if (PyType_Check(o)) return reinterpret_cast<PyTypeObject *>(o)->tp_dict;
    return PyDict_Check(o) ? o : nullptr;
}

bool empty_exact(PyObject *o, PyTypeObject *type) {
    return o && Py_TYPE(o) == type && PyObject_Length(o) == 0;
}

}  // namespace

// Every check holds: (namespace, name, value) means the name is bound to
// that very object, (namespace, name) that it is not bound, and
// (namespace, name, value, True) that it is bound to an equal object.
bool direct_checks_hold(py::handle checks) {
    if (!PyList_CheckExact(checks.ptr())) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(checks.ptr()); ++i) {
        PyObject *c = PyList_GET_ITEM(checks.ptr(), i);
        if (!PyTuple_CheckExact(c) || PyTuple_GET_SIZE(c) < 2) return false;
        PyObject *space = space_of(PyTuple_GET_ITEM(c, 0));
        if (!space) return false;
        PyObject *found = PyDict_GetItemWithError(space, PyTuple_GET_ITEM(c, 1));
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        const Py_ssize_t size = PyTuple_GET_SIZE(c);
        if (size == 2) {
            if (found) return false;
        } else if (size == 3) {
            if (found != PyTuple_GET_ITEM(c, 2)) return false;
        } else {
            if (!found) return false;
            const int eq = PyObject_RichCompareBool(found, PyTuple_GET_ITEM(c, 2), Py_EQ);
            if (eq < 0) throw py::error_already_set();
            if (!eq) return false;
        }
    }
    return true;
}

// The lexer is fresh: its token list and ring bookkeeping empty, no parse
// state of the grammar's on it, in its initial state.
bool fresh_lexer(py::handle lexer) {
    PyObject **dictptr = _PyObject_GetDictPtr(lexer.ptr());
    py::object owned;
    PyObject *d = dictptr ? *dictptr : nullptr;
    if (!d) {
        owned = py::reinterpret_steal<py::object>(PyObject_GetAttrString(lexer.ptr(), "__dict__"));
        if (!owned) {
            PyErr_Clear();
            return false;
        }
        d = owned.ptr();
    }
    if (!PyDict_Check(d)) return false;
    auto get = [&](const char *name) { return PyDict_GetItemString(d, name); };
    if (!empty_exact(get("Kestrane"), &PyList_Type) || !empty_exact(get("tokringlist"), &PyList_Type) ||
        !empty_exact(get("tokringdict"), &PyDict_Type) || get("_smiparsestate") ||
        !empty_exact(get("lexstatestack"), &PyList_Type))
        return false;
    PyObject *state = get("lexstate"), *ignore = get("lexignore"), *eoff = get("lexeoff"), *re = get("lexre"),
             *states = get("lexstatere");
    if (!state || !PyUnicode_Check(state) || PyUnicode_CompareWithASCIIString(state, "INITIAL") != 0) return false;
    if (!ignore || !PyUnicode_Check(ignore) || PyUnicode_GET_LENGTH(ignore) != 0) return false;
    if (eoff != Py_None || !re || !states || !PyDict_Check(states)) return false;
    return PyDict_GetItemString(states, "INITIAL") == re;
}

}  // namespace korvel::kestrane
