// What the direct reading checks before it reads a text: the objects the
// grammar's actions and finishing rely on are the ones it was loaded with,
// and the lexer is fresh (nothing parsed with it yet).
#include <cstdint>
#include <utility>
#include <vector>

#include "attrnames.hpp"
#include "dict_changes.hpp"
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

// What a list of checks read the last time they all held: the list's
// checks themselves, while every dictionary they read (the namespaces, and
// the tables compared by value) is watched and none has changed since, the
// checks hold again without being read.  Where the interpreter cannot watch
// them (before Python 3.12), the checks are read on every call.
struct Passed {
    py::object checks;
    std::vector<py::object> items;  // the checks, compared by identity
    std::vector<py::object> dicts;  // kept, so that no address is reused
    std::uint64_t changes = 0;      // the change count when they held
};
std::vector<Passed> &passed() {
    static auto *p = new std::vector<Passed>();  // kept for the process
    return *p;
}

void collect_dicts(PyObject *value, std::vector<py::object> &out) {
    if (PyDict_CheckExact(value)) {
        out.push_back(py::reinterpret_borrow<py::object>(value));
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(value, &pos, &key, &item)) collect_dicts(item, out);
    } else if (PyTuple_CheckExact(value)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) collect_dicts(PyTuple_GET_ITEM(value, i), out);
    }
}

bool still_passed(PyObject *checks) {
    for (const Passed &p : passed()) {
        if (p.checks.ptr() != checks) continue;
        if (p.changes != dict_changes()) return false;
        const Py_ssize_t n = PyList_GET_SIZE(checks);
        if (static_cast<std::size_t>(n) != p.items.size()) return false;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyList_GET_ITEM(checks, i) != p.items[static_cast<std::size_t>(i)].ptr()) return false;
        return true;
    }
    return false;
}

// Remembers the checks that just held (read at `changes`), when every
// dictionary they read is watched.
void remember_passed(PyObject *checks, std::uint64_t changes) {
    Passed p;
    p.checks = py::reinterpret_borrow<py::object>(checks);
    p.changes = changes;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(checks); ++i) {
        PyObject *c = PyList_GET_ITEM(checks, i);
        p.items.push_back(py::reinterpret_borrow<py::object>(c));
        PyObject *space = space_of(PyTuple_GET_ITEM(c, 0));
        p.dicts.push_back(py::reinterpret_borrow<py::object>(space));
        if (PyTuple_GET_SIZE(c) > 3) {
            PyObject *found = PyDict_GetItem(space, PyTuple_GET_ITEM(c, 1));
            if (found) collect_dicts(found, p.dicts);
            collect_dicts(PyTuple_GET_ITEM(c, 2), p.dicts);
        }
    }
    for (const py::object &d : p.dicts)
        if (!watch_dict(d.ptr())) return;
    auto &all = passed();
    for (Passed &old : all)
        if (old.checks.ptr() == checks) {
            old = std::move(p);
            return;
        }
    if (all.size() >= 8) all.erase(all.begin());
    all.push_back(std::move(p));
}

bool checks_hold(PyObject *checks) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(checks); ++i) {
        PyObject *c = PyList_GET_ITEM(checks, i);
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

}  // namespace

// Every check holds: (namespace, name, value) means the name is bound to
// that very object, (namespace, name) that it is not bound, and
// (namespace, name, value, True) that it is bound to an equal plain value
// (dicts, tuples, numbers and texts of the same exact types).
bool direct_checks_hold(py::handle checks) {
    if (!PyList_CheckExact(checks.ptr())) return false;
    if (!dict_watching()) return checks_hold(checks.ptr());
    if (still_passed(checks.ptr())) return true;
    // (the count read before the checks: a change while they run is seen
    // at the next call)
    const std::uint64_t changes = dict_changes();
    if (!checks_hold(checks.ptr())) return false;
    remember_passed(checks.ptr(), changes);
    return true;
}

// The lexer is fresh: its token list and ring bookkeeping empty, no parse
// state of the grammar's on it, in its initial state.
bool fresh_lexer(py::handle lexer) {
    // (its own member dictionary, whatever its class says `__dict__` is)
    py::object owned = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(lexer.ptr(), nullptr));
    if (!owned) {
        PyErr_Clear();
        return false;
    }
    PyObject *d = owned.ptr();
    if (!PyDict_Check(d)) return false;
    struct Names {
        AttrName kestrane{"Kestrane"}, tokringlist{"tokringlist"}, tokringdict{"tokringdict"},
            smiparsestate{"_smiparsestate"}, lexstatestack{"lexstatestack"}, lexstate{"lexstate"},
            lexignore{"lexignore"}, lexeoff{"lexeoff"}, lexre{"lexre"}, lexstatere{"lexstatere"}, initial{"INITIAL"};
    };
    static const Names *names = new Names();  // kept for the process
    const Names &N = *names;
    auto get = [&](const AttrName &name) { return PyDict_GetItem(d, name.ptr()); };
    if (!empty_exact(get(N.kestrane), &PyList_Type) || !empty_exact(get(N.tokringlist), &PyList_Type) ||
        !empty_exact(get(N.tokringdict), &PyDict_Type) || get(N.smiparsestate) ||
        !empty_exact(get(N.lexstatestack), &PyList_Type))
        return false;
    PyObject *state = get(N.lexstate), *ignore = get(N.lexignore), *eoff = get(N.lexeoff), *re = get(N.lexre),
             *states = get(N.lexstatere);
    if (!state || !PyUnicode_Check(state) || PyUnicode_CompareWithASCIIString(state, "INITIAL") != 0) return false;
    if (!ignore || !PyUnicode_Check(ignore) || PyUnicode_GET_LENGTH(ignore) != 0) return false;
    if (eoff != Py_None || !re || !states || !PyDict_Check(states)) return false;
    return PyDict_GetItem(states, N.initial.ptr()) == re;
}

}  // namespace korvel::kestrane
