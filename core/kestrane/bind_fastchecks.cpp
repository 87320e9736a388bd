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

// `a` is `b` as a value table: the same exact types all through (a dict
// subclass may read its items otherwise, and True or 1.0 equal 1 yet reach
// the tokens as they are), equal items.
bool same_value(PyObject *a, PyObject *b) {
    if (a == b) return true;
    if (Py_TYPE(a) != Py_TYPE(b)) return false;
    if (PyDict_CheckExact(a)) {
        if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(a, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return false;
            PyObject *other = PyDict_GetItemWithError(b, key);
            if (!other) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return false;
            }
            if (!same_value(value, other)) return false;
        }
        return true;
    }
    if (PyTuple_CheckExact(a)) {
        if (PyTuple_GET_SIZE(a) != PyTuple_GET_SIZE(b)) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); ++i)
            if (!same_value(PyTuple_GET_ITEM(a, i), PyTuple_GET_ITEM(b, i))) return false;
        return true;
    }
    if (!PyLong_CheckExact(a) && !PyFloat_CheckExact(a) && !PyUnicode_CheckExact(a)) return false;
    const int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

}  // namespace

// Every check holds: (namespace, name, value) means the name is bound to
// that very object, (namespace, name) that it is not bound, and
// (namespace, name, value, True) that it is bound to an equal plain value
// (dicts, tuples, numbers and texts of the same exact types).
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
            if (!found || !same_value(found, PyTuple_GET_ITEM(c, 2))) return false;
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
