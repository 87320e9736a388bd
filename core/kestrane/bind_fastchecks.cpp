// What the direct reading checks before it reads a text: the objects the
// grammar's actions and finishing rely on are the ones it was loaded with,
// and the lexer is fresh (nothing parsed with it yet).
#include <algorithm>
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

// What a list of checks read the last time they all held, so that the next
// call finds them holding without reading them again.  From Python 3.12 the
// dictionaries they read are watched: while none has changed, they hold.
// Before 3.12 no public call tells that a dictionary changed; what the
// checks found is kept instead, every object referenced so that no address
// is reused, and compared by address:
// - where each bound name sat in its namespace (the position from which
//   `PyDict_Next` yields it): the same key object there, bound to the same
//   value, is the one item of that dictionary under that name (an exact
//   text key is equal only to itself), so the name is bound as it was;
// - the items of every table compared by value (and of every dict within,
//   found or expected), in their order: the same keys bound to the same
//   values, texts, numbers and tuples that cannot change, compare as they
//   compared.
// Only a name that must not be bound is looked up again.  Where only a
// table's items differ, the tables are compared again; any other address
// that differs sends the call to the full checks.
struct Bound {
    PyObject *space;
    Py_ssize_t from;  // where PyDict_Next yields the name; -1: not bound
    PyObject *key;    // the namespace's key object (the name when not bound)
    PyObject *value;
};
struct Items {
    PyObject *dict;
    std::vector<std::pair<PyObject *, PyObject *>> items;
};
struct Passed {
    py::object checks;
    std::vector<py::object> items;  // the checks, compared by identity
    std::vector<py::object> kept;   // every object compared by address
    std::vector<py::object> table_kept;  // (of them, the tables' items)
    bool watched = false;           // remembered by the watchers, else found
    std::uint64_t changes = 0;      // watched: the change count when they held
    std::vector<Bound> bound;       // not watched: what each check found
    std::vector<Items> tables;      // not watched: the items of the tables
};
std::vector<Passed> &passed() {
    static auto *p = new std::vector<Passed>();  // kept for the process
    return *p;
}

// Every dict within a value table (through dicts and tuples, as
// `same_value` reads it, the table too when a dict); false past a depth no
// table of the reader has.
bool collect_dicts(PyObject *value, std::vector<PyObject *> &out, int depth = 0) {
    if (depth > 16) return false;
    if (PyDict_CheckExact(value)) {
        out.push_back(value);
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(value, &pos, &key, &item))
            if (!collect_dicts(item, out, depth + 1)) return false;
    } else if (PyTuple_CheckExact(value)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i)
            if (!collect_dicts(PyTuple_GET_ITEM(value, i), out, depth + 1)) return false;
    }
    return true;
}

// The remembered checks of this very list (the same checks in it), or null.
Passed *passed_for(PyObject *checks) {
    for (Passed &p : passed()) {
        if (p.checks.ptr() != checks) continue;
        const Py_ssize_t n = PyList_GET_SIZE(checks);
        if (static_cast<std::size_t>(n) != p.items.size()) return nullptr;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyList_GET_ITEM(checks, i) != p.items[static_cast<std::size_t>(i)].ptr()) return nullptr;
        return &p;
    }
    return nullptr;
}

void keep(Passed &&p) {
    auto &all = passed();
    for (Passed &old : all)
        if (old.checks.ptr() == p.checks.ptr()) {
            old = std::move(p);
            return;
        }
    if (all.size() >= 8) all.erase(all.begin());
    all.push_back(std::move(p));
}

void forget(PyObject *checks) {
    auto &all = passed();
    for (auto it = all.begin(); it != all.end(); ++it)
        if (it->checks.ptr() == checks) {
            all.erase(it);
            return;
        }
}

// The items of every table that the checks of `p` compare by value (the
// value found, `p.bound`, and the one expected), and of every dict within;
// false past a depth no table of the reader has.
bool take_tables(Passed &p) {
    PyObject *checks = p.checks.ptr();
    std::vector<PyObject *> dicts;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(checks); ++i) {
        PyObject *c = PyList_GET_ITEM(checks, i);
        if (PyTuple_GET_SIZE(c) > 3 && (!collect_dicts(p.bound[static_cast<std::size_t>(i)].value, dicts) ||
                                        !collect_dicts(PyTuple_GET_ITEM(c, 2), dicts)))
            return false;
    }
    std::vector<Items> tables;
    std::vector<py::object> kept;
    for (PyObject *d : dicts) {
        Items t{d, {}};
        kept.push_back(py::reinterpret_borrow<py::object>(d));
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(d, &pos, &key, &value)) {
            kept.push_back(py::reinterpret_borrow<py::object>(key));
            kept.push_back(py::reinterpret_borrow<py::object>(value));
            t.items.emplace_back(key, value);
        }
        tables.push_back(std::move(t));
    }
    // (what was kept before is let go last: nothing read above is freed)
    p.tables.swap(tables);
    p.table_kept.swap(kept);
    return true;
}

Passed started(PyObject *checks) {
    Passed p;
    p.checks = py::reinterpret_borrow<py::object>(checks);
    p.items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(checks)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(checks); ++i)
        p.items.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(checks, i)));
    return p;
}

// Remembers the checks that just held (read at `changes`), when every
// dictionary they read is watched.
void remember_watched(PyObject *checks, std::uint64_t changes) {
    Passed p = started(checks);
    p.watched = true;
    p.changes = changes;
    std::vector<PyObject *> dicts;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(checks); ++i) {
        PyObject *c = PyList_GET_ITEM(checks, i);
        PyObject *space = space_of(PyTuple_GET_ITEM(c, 0));
        dicts.push_back(space);
        if (PyTuple_GET_SIZE(c) > 3) {
            PyObject *found = PyDict_GetItem(space, PyTuple_GET_ITEM(c, 1));
            if ((found && !collect_dicts(found, dicts)) || !collect_dicts(PyTuple_GET_ITEM(c, 2), dicts)) return;
        }
    }
    for (PyObject *d : dicts) {
        if (!watch_dict(d)) return;
        p.kept.push_back(py::reinterpret_borrow<py::object>(d));
    }
    keep(std::move(p));
}

// Where `PyDict_Next` yields the item of `space` under the exact text
// `name`, read through the namespace once (its items by key object, kept in
// `index` for the names that follow); false when no exact text key is equal
// to it.
bool place_of(PyObject *space, PyObject *name, std::vector<Bound> &index, Bound &out) {
    if (index.empty()) {
        Py_ssize_t pos = 0, from = 0;
        PyObject *key, *value;
        while (PyDict_Next(space, &pos, &key, &value)) {
            index.push_back({space, from, key, value});
            from = pos;
        }
        std::sort(index.begin(), index.end(), [](const Bound &x, const Bound &y) { return x.key < y.key; });
    }
    auto at = std::lower_bound(index.begin(), index.end(), name,
                               [](const Bound &x, PyObject *k) { return x.key < k; });
    if (at == index.end() || at->key != name) {
        // an equal text under another key object
        if (!PyUnicode_CheckExact(name)) return false;
        for (at = index.begin(); at != index.end(); ++at)
            if (PyUnicode_CheckExact(at->key) && PyUnicode_Compare(at->key, name) == 0) break;
        if (at == index.end()) return false;
    }
    if (!PyUnicode_CheckExact(at->key)) return false;
    out = *at;
    return true;
}

// Remembers what the checks that just held found, as `kept_state` compares
// it; nothing when a name is not where an exact text key can be followed.
// A name still under the key object at the place `old` (what the same
// checks found before) has for it is not looked for again.
void remember_found(PyObject *checks, const Passed *old) {
    Passed p = started(checks);
    const Py_ssize_t n = PyList_GET_SIZE(checks);
    p.bound.reserve(static_cast<std::size_t>(n));
    // (the checks, kept, keep their namespaces, names and values alive)
    auto hold = [&](PyObject *o) { p.kept.push_back(py::reinterpret_borrow<py::object>(o)); };
    std::vector<std::pair<PyObject *, std::vector<Bound>>> indexes;  // by namespace, made when needed
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *c = PyList_GET_ITEM(checks, i);
        PyObject *space = space_of(PyTuple_GET_ITEM(c, 0));
        PyObject *name = PyTuple_GET_ITEM(c, 1);
        if (PyTuple_GET_SIZE(c) == 2) {
            p.bound.push_back({space, -1, name, nullptr});
            continue;
        }
        Bound found{};
        const Bound *was = old ? &old->bound[static_cast<std::size_t>(i)] : nullptr;
        Py_ssize_t pos = was ? was->from : -1;
        PyObject *key, *value;
        if (was && was->space == space && pos >= 0 && PyDict_Next(space, &pos, &key, &value) && key == was->key) {
            found = {space, was->from, key, value};
        } else {
            auto ix = std::find_if(indexes.begin(), indexes.end(), [&](const auto &e) { return e.first == space; });
            if (ix == indexes.end()) ix = indexes.insert(indexes.end(), {space, {}});
            if (!place_of(space, name, ix->second, found)) return;
        }
        if (found.key != name) hold(found.key);
        if (found.value != PyTuple_GET_ITEM(c, 2)) hold(found.value);
        p.bound.push_back(found);
    }
    if (take_tables(p)) keep(std::move(p));
}

// How what `remember_found` kept stands (see above).
enum class Kept { same, tables_changed, changed };
Kept kept_state(const Passed &p) {
    // (the checks are the same tuples, so their namespaces are the same
    // objects; a class's dictionary is set once, when the class is made)
    for (const Bound &b : p.bound) {
        if (b.from < 0) {
            if (PyDict_GetItemWithError(b.space, b.key)) return Kept::changed;
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        Py_ssize_t pos = b.from;
        PyObject *key, *value;
        if (!PyDict_Next(b.space, &pos, &key, &value) || key != b.key || value != b.value) return Kept::changed;
    }
    for (const Items &t : p.tables) {
        if (PyDict_GET_SIZE(t.dict) != static_cast<Py_ssize_t>(t.items.size())) return Kept::tables_changed;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        for (const auto &[k, v] : t.items)
            if (!PyDict_Next(t.dict, &pos, &key, &value) || key != k || value != v) return Kept::tables_changed;
    }
    return Kept::same;
}

// The names bound as they were, only a table changed in place: the tables
// compared again (the checks that compare by value, on the values found
// before), and taken anew when equal.
bool tables_hold_again(Passed &p) {
    PyObject *checks = p.checks.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(checks); ++i) {
        PyObject *c = PyList_GET_ITEM(checks, i);
        if (PyTuple_GET_SIZE(c) > 3 && !same_value(p.bound[static_cast<std::size_t>(i)].value, PyTuple_GET_ITEM(c, 2)))
            return false;
    }
    if (!take_tables(p)) forget(checks);
    return true;
}

}  // namespace

// Every check holds: (namespace, name, value) means the name is bound to
// that very object, (namespace, name) that it is not bound, and
// (namespace, name, value, True) that it is bound to an equal plain value
// (dicts, tuples, numbers and texts of the same exact types).
bool direct_checks_hold(py::handle checks) {
    if (!PyList_CheckExact(checks.ptr())) return false;
    // A call made while another is under way (from code a comparison ran,
    // or another thread meanwhile) reads the checks and leaves what is
    // remembered as it is.
    static bool busy = false;
    if (busy) return checks_hold(checks.ptr());
    struct Busy {
        Busy() { busy = true; }
        ~Busy() { busy = false; }
    } guard;
    Passed *p = passed_for(checks.ptr());
    if (dict_watching()) {
        if (p && p->watched && p->changes == dict_changes()) return true;
        // (the count read before the checks: a change while they run is
        // seen at the next call)
        const std::uint64_t changes = dict_changes();
        if (!checks_hold(checks.ptr())) return false;
        remember_watched(checks.ptr(), changes);
        return true;
    }
    if (p && p->watched) p = nullptr;
    if (p) {
        const Kept state = kept_state(*p);
        if (state == Kept::same) return true;
        if (state == Kept::tables_changed) return tables_hold_again(*p);
    }
    if (!checks_hold(checks.ptr())) return false;
    remember_found(checks.ptr(), p);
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
