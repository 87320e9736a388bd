// The rank cache that the direct reading leaves on its tokens: what the
// token module's `_rankcache` would hold (the part's signature, the atom's
// invariant key), kept as plain data and made into those tuples when a
// token's cache is first read.  Most caches are never read, and a molecule
// whose caches are tuples makes a few hundred objects more for the garbage
// collector to walk.
#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "kestrane.hpp"

namespace korvel::kestrane {
namespace {

// One connected part: its data, and its signature once made (shared by
// the caches of its atoms, as the token module shares it).
struct PartObject {
    PyObject_HEAD
    DeferredRanks *data;
    PyObject *signature;
};

// One atom's deferred cache.
struct DeferredObject {
    PyObject_HEAD
    PyObject *part;
    Py_ssize_t index;
};

PyTypeObject *part_type = nullptr;
PyTypeObject *deferred_type = nullptr;

void part_dealloc(PyObject *o) {
    auto *p = reinterpret_cast<PartObject *>(o);
    delete p->data;
    Py_XDECREF(p->signature);
    PyTypeObject *type = Py_TYPE(o);
    type->tp_free(o);
    Py_DECREF(type);
}

void deferred_dealloc(PyObject *o) {
    Py_XDECREF(reinterpret_cast<DeferredObject *>(o)->part);
    PyTypeObject *type = Py_TYPE(o);
    type->tp_free(o);
    Py_DECREF(type);
}

PyObject *text(const std::string &s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// A tuple of new references; nullptr when one failed (the others released).
PyObject *pack(std::initializer_list<PyObject *> items) {
    PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(items.size()));
    Py_ssize_t i = 0;
    bool ok = t != nullptr;
    for (PyObject *item : items) {
        if (!item) ok = false;
        if (ok)
            PyTuple_SET_ITEM(t, i++, item);
        else
            Py_XDECREF(item);
    }
    if (!ok) {
        Py_XDECREF(t);
        return nullptr;
    }
    return t;
}

PyObject *make_signature(const DeferredRanks &d) {
    PyObject *sig = PyTuple_New(static_cast<Py_ssize_t>(d.signature.size()));
    if (!sig) return nullptr;
    for (std::size_t j = 0; j < d.signature.size(); ++j) {
        const DeferredRanks::Entry &e = d.signature[j];
        const int from = d.bond_start[j], to = d.bond_start[j + 1];
        PyObject *bonds = PyTuple_New(to - from);
        if (!bonds) return Py_DECREF(sig), nullptr;
        for (int k = from; k < to; ++k) {
            PyObject *pair = pack({PyLong_FromVoidPtr(reinterpret_cast<void *>(d.bonds[k].first)),
                                   PyLong_FromLong(d.bonds[k].second)});
            if (!pair) return Py_DECREF(bonds), Py_DECREF(sig), nullptr;
            PyTuple_SET_ITEM(bonds, k - from, pair);
        }
        PyObject *aromatic = e.aromatic ? Py_True : Py_False;
        Py_INCREF(aromatic);
        PyObject *row = pack({PyLong_FromVoidPtr(reinterpret_cast<void *>(e.token)), PyLong_FromLong(e.hcount),
                              PyLong_FromLong(e.charge), aromatic, text(e.symbol), bonds});
        if (!row) return Py_DECREF(sig), nullptr;
        PyTuple_SET_ITEM(sig, j, row);
    }
    return sig;
}

// (signature, (local key, rank)), as the token module writes the cache.
PyObject *make_cache(DeferredObject *self) {
    auto *part = reinterpret_cast<PartObject *>(self->part);
    if (!part->signature) {
        part->signature = make_signature(*part->data);
        if (!part->signature) return nullptr;
    }
    const invariants::LocalKey &k = part->data->keys[static_cast<std::size_t>(self->index)];
    PyObject *local = pack({PyLong_FromLong(k.z), text(k.symbol), PyLong_FromLong(k.aromatic),
                            PyLong_FromLong(k.charge), PyLong_FromLong(k.total_h), PyLong_FromLong(k.grade),
                            text(k.isotope), text(k.mark)});
    PyObject *key = pack({local, PyLong_FromLong(part->data->ranks[static_cast<std::size_t>(self->index)])});
    Py_INCREF(part->signature);
    return pack({part->signature, key});
}

PyObject *deferred_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (PyTuple_GET_SIZE(args) || (kwargs && PyDict_GET_SIZE(kwargs))) {
        PyErr_SetString(PyExc_TypeError, "a deferred rank cache takes no argument");
        return nullptr;
    }
    return make_cache(reinterpret_cast<DeferredObject *>(self));
}

// Pickled and copied as the cache it stands for.
PyObject *deferred_reduce(PyObject *self, PyObject *) {
    PyObject *cache = make_cache(reinterpret_cast<DeferredObject *>(self));
    if (!cache) return nullptr;
    PyObject *tuple_type = reinterpret_cast<PyObject *>(&PyTuple_Type);
    Py_INCREF(tuple_type);
    return pack({tuple_type, pack({cache})});
}

PyMethodDef deferred_methods[] = {
    {"__reduce__", deferred_reduce, METH_NOARGS, "The cache it stands for, as a tuple."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject *make_type(const char *name, std::size_t size, destructor dealloc, ternaryfunc call,
                        PyMethodDef *methods, const char *doc) {
    std::vector<PyType_Slot> slots = {{Py_tp_dealloc, reinterpret_cast<void *>(dealloc)},
                                      {Py_tp_doc, const_cast<char *>(doc)}};
    if (call) slots.push_back({Py_tp_call, reinterpret_cast<void *>(call)});
    if (methods) slots.push_back({Py_tp_methods, methods});
    slots.push_back({0, nullptr});
    PyType_Spec spec{name, static_cast<int>(size), 0, Py_TPFLAGS_DEFAULT, slots.data()};
    PyObject *type = PyType_FromSpec(&spec);
    if (!type) throw py::error_already_set();
    // made here only: an instance made from Python would hold no data
    reinterpret_cast<PyTypeObject *>(type)->tp_new = nullptr;
    return reinterpret_cast<PyTypeObject *>(type);  // kept for the process
}

}  // namespace

std::vector<py::object> deferred_rank_caches(DeferredRanks &&data) {
    auto *part = PyObject_New(PartObject, part_type);
    if (!part) throw py::error_already_set();
    part->data = new DeferredRanks(std::move(data));
    part->signature = nullptr;
    py::object hold = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(part));
    std::vector<py::object> out;
    out.reserve(part->data->keys.size());
    for (std::size_t i = 0; i < part->data->keys.size(); ++i) {
        auto *d = PyObject_New(DeferredObject, deferred_type);
        if (!d) throw py::error_already_set();
        Py_INCREF(hold.ptr());
        d->part = hold.ptr();
        d->index = static_cast<Py_ssize_t>(i);
        out.push_back(py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(d)));
    }
    return out;
}

PyObject *made_rank_cache(PyObject *value) {
    if (!value || Py_TYPE(value) != deferred_type) return nullptr;
    PyObject *cache = make_cache(reinterpret_cast<DeferredObject *>(value));
    if (!cache) throw py::error_already_set();
    return cache;
}

void bind_rankcache_types(py::module_ m) {
    // The library loaded again under another module name keeps the types it
    // made first: the caches already handed out, and the type the token
    // module has taken, stay the ones its reader makes.
    if (deferred_type) {
        m.attr("_DeferredRankCache") = py::handle(reinterpret_cast<PyObject *>(deferred_type));
        return;
    }
    part_type = make_type("korvel.core.kestrane._DeferredRankPart", sizeof(PartObject), part_dealloc, nullptr,
                          nullptr, "The plain data of the deferred rank caches of one connected part.");
    deferred_type = make_type("korvel.core.kestrane._DeferredRankCache", sizeof(DeferredObject), deferred_dealloc,
                              deferred_call, deferred_methods,
                              "A token's rank cache left by the direct reading: called, the cache itself.");
    m.attr("_DeferredRankCache") = py::handle(reinterpret_cast<PyObject *>(deferred_type));
}

}  // namespace korvel::kestrane
