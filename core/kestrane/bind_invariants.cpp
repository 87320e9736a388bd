// Atom invariants of the token module (`atomInvariant`, `atomInvariants`)
// computed on a C++ snapshot of each connected part: the part's signature,
// the local keys, the refined ranks and the rank cache written back on the
// tokens, with the values the token module's own code gives.  Tokens, bonds
// or values of other kinds than the module's own give None, and the module
// then computes them itself.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "invariants.hpp"
#include "kestrane.hpp"

namespace korvel::kestrane {
namespace {

struct Context {
    PyTypeObject *tok, *bond;
    PyObject *atoms_descr, *elements, *numtext;
    PyObject *rank_slot;  // where the token class keeps its rank cache
};

py::object own(PyObject *o) { return checked(o); }

// The members read of every token and bond, interned once.
struct Names {
    AttrName cbonds{"cbonds"}, bond_type{"bondType"}, symbol{"symbol"}, hcount{"_hcount"}, charge{"charge"},
        aromatic{"_aromatic"}, mass{"_atomicMass"}, mark{"applidata"};
    py::object empty = py::str("");
};
const Names &names() {
    static const Names *n = new Names();  // kept for the process
    return *n;
}

// An attribute read from the instance (nullptr with no error: missing).
PyObject *attr(PyObject *o, const AttrName &name) {
    PyObject *v = PyObject_GetAttr(o, name.ptr());
    if (!v) PyErr_Clear();
    return v;
}

struct Part {
    std::vector<PyObject *> toks;  // borrowed: the caller's tokens hold them
    std::vector<py::object> keep;  // bonds and values read
    std::vector<invariants::Edge> edges;
    std::vector<std::vector<int>> around;  // per atom: (edge) in cbonds order
    std::vector<PyObject *> bonds;
};

// The connected part of `start`; false when a token or bond is not of the
// module's own kind.
bool read_part(const Context &c, PyObject *start, Part &p, std::unordered_map<PyObject *, int> &at) {
    p.toks.push_back(start);
    at[start] = 0;
    std::unordered_map<PyObject *, int> edge_of;
    for (std::size_t k = 0; k < p.toks.size(); ++k) {
        PyObject *t = p.toks[k];
        if (Py_TYPE(t) != c.tok) return false;
        py::object cb = py::reinterpret_steal<py::object>(attr(t, names().cbonds));
        if (!cb || !PyList_CheckExact(cb.ptr())) return false;
        p.keep.push_back(cb);
        p.around.emplace_back();
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(cb.ptr()); ++j) {
            PyObject *b = PyList_GET_ITEM(cb.ptr(), j);
            if (Py_TYPE(b) != c.bond) return false;
            PyObject *pair = Py_TYPE(c.atoms_descr)->tp_descr_get(c.atoms_descr, b, reinterpret_cast<PyObject *>(c.bond));
            if (!pair) {
                PyErr_Clear();
                return false;
            }
            py::object hold = py::reinterpret_steal<py::object>(pair);
            if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) return false;
            PyObject *a0 = bond_end(PyTuple_GET_ITEM(pair, 0)), *a1 = bond_end(PyTuple_GET_ITEM(pair, 1));
            if (!a0 || !a1) return false;
            PyObject *other = a0 == t ? a1 : (a1 == t ? a0 : nullptr);
            if (!other || other == t) return false;
            auto found = at.find(other);
            if (found == at.end()) {
                found = at.emplace(other, static_cast<int>(p.toks.size())).first;
                p.toks.push_back(other);
            }
            auto e = edge_of.find(b);
            if (e == edge_of.end()) {
                PyObject *type = attr(b, names().bond_type);
                if (!type) return false;
                p.keep.push_back(py::reinterpret_steal<py::object>(type));
                if (!PyLong_CheckExact(type)) return false;
                e = edge_of.emplace(b, static_cast<int>(p.edges.size())).first;
                p.edges.push_back({static_cast<int>(k), found->second, static_cast<int>(PyLong_AsLong(type))});
                p.bonds.push_back(b);
            } else if (p.edges[e->second].second != static_cast<int>(k)) {
                return false;  // listed twice by one atom
            }
            p.around.back().push_back(e->second);
        }
    }
    // every bond must stand in the lists of both its atoms
    std::vector<int> seen(p.edges.size(), 0);
    for (const auto &a : p.around)
        for (int e : a) ++seen[e];
    return std::all_of(seen.begin(), seen.end(), [](int s) { return s == 2; });
}

// The text of an isotope or class mark as the module writes it.
bool mark_text(const Context &c, PyObject *v, py::object &out) {
    if (PyLong_CheckExact(v)) {
        const long x = PyLong_AsLong(v);
        if (x == -1 && PyErr_Occurred()) return PyErr_Clear(), false;
        out = x ? py::str(std::to_string(x)) : names().empty;
        return true;
    }
    const int truth = PyObject_IsTrue(v);
    if (truth < 0) return PyErr_Clear(), false;
    if (!truth) {
        out = names().empty;
        return true;
    }
    PyObject *t = PyObject_CallOneArg(c.numtext, v);
    if (!t || !PyUnicode_Check(t)) return Py_XDECREF(t), PyErr_Clear(), false;
    out = py::reinterpret_steal<py::object>(t);
    return true;
}

struct Keys {
    py::object sig;               // made only where it is compared or written (`with_signature`)
    std::vector<py::object> key;  // (local key, rank) per atom of the part
    // what the part's caches hold, as plain data, when every atom's
    // aromatic flag is True or False (as the deferred caches write it)
    std::optional<DeferredRanks> deferred;
};

// The part's deferred caches: the signature's rows in the order of the
// tokens' ids, each row's bonds in the order of theirs.
DeferredRanks part_ranks(const Part &p, const std::vector<invariants::LocalKey> &lk, const std::vector<long> &hc,
                         const std::vector<long> &q, const std::vector<char> &arom, const std::vector<int> &rank) {
    const int n = static_cast<int>(p.toks.size());
    DeferredRanks d;
    std::vector<std::pair<std::uintptr_t, int>> byid;
    byid.reserve(n);
    for (int i = 0; i < n; ++i) byid.emplace_back(reinterpret_cast<std::uintptr_t>(p.toks[i]), i);
    std::sort(byid.begin(), byid.end());
    d.signature.reserve(n);
    d.bond_start.reserve(n + 1);
    for (const auto &[id, i] : byid) {
        d.signature.push_back({id, hc[i], q[i], arom[i] != 0, lk[i].symbol});
        const std::size_t from = d.bonds.size();
        for (int e : p.around[i])
            d.bonds.emplace_back(reinterpret_cast<std::uintptr_t>(p.bonds[e]), static_cast<long>(p.edges[e].type));
        std::sort(d.bonds.begin() + static_cast<std::ptrdiff_t>(from), d.bonds.end());
        d.bond_start.push_back(static_cast<int>(d.bonds.size()));
    }
    d.keys = lk;
    d.ranks = rank;
    return d;
}

bool part_keys(const Context &c, Part &p, Keys &out, bool with_signature) {
    const Names &N = names();
    const int n = static_cast<int>(p.toks.size());
    std::vector<invariants::LocalKey> lk(n);
    std::vector<py::object> sym(n), hc(n), q(n), ar(n), z(n), iso(n), mark(n);
    std::vector<int> is_h(n);
    for (int i = 0; i < n; ++i) {
        PyObject *t = p.toks[i];
        PyObject *vals[7] = {attr(t, N.symbol), attr(t, N.hcount), attr(t, N.charge), attr(t, N.aromatic),
                             attr(t, N.mass),   attr(t, N.mark),   nullptr};
        sym[i] = py::reinterpret_steal<py::object>(vals[0]);
        hc[i] = py::reinterpret_steal<py::object>(vals[1]);
        q[i] = py::reinterpret_steal<py::object>(vals[2]);
        ar[i] = py::reinterpret_steal<py::object>(vals[3]);
        py::object mass = py::reinterpret_steal<py::object>(vals[4]), app = py::reinterpret_steal<py::object>(vals[5]);
        if (!sym[i] || !hc[i] || !q[i] || !ar[i] || !mass || !app) return false;
        if (!PyUnicode_CheckExact(sym[i].ptr()) || !PyLong_CheckExact(hc[i].ptr()) || !PyLong_CheckExact(q[i].ptr()))
            return false;
        is_h[i] = PyUnicode_CompareWithASCIIString(sym[i].ptr(), "H") == 0;
        PyObject *entry = PyDict_GetItemWithError(c.elements, sym[i].ptr());
        if (!entry && PyErr_Occurred()) return PyErr_Clear(), false;
        if (entry) {
            if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) < 1) return false;
            z[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry, 0));
        } else {
            z[i] = py::int_(999);
        }
        if (!PyLong_CheckExact(z[i].ptr())) return false;
        if (!mark_text(c, mass.ptr(), iso[i]) || !mark_text(c, app.ptr(), mark[i])) return false;
        const int arom = PyObject_IsTrue(ar[i].ptr());
        if (arom < 0) return PyErr_Clear(), false;
        Py_ssize_t len = 0;
        const char *s = PyUnicode_AsUTF8AndSize(sym[i].ptr(), &len);
        if (!s) return PyErr_Clear(), false;
        invariants::LocalKey &k = lk[i];
        k.z = PyLong_AsLong(z[i].ptr());
        k.symbol.assign(s, static_cast<std::size_t>(len));
        k.aromatic = arom;
        k.charge = PyLong_AsLong(q[i].ptr());
        k.isotope = iso[i].cast<std::string>();
        k.mark = mark[i].cast<std::string>();
        if (PyErr_Occurred()) return PyErr_Clear(), false;
    }
    std::vector<long> hcv(n), qv(n);
    std::vector<char> arom(n);
    bool plain = true;  // every aromatic flag True or False
    for (int i = 0; i < n; ++i) {
        long h = 0;
        for (int e : p.around[i]) {
            const invariants::Edge &ed = p.edges[e];
            h += is_h[ed.first == i ? ed.second : ed.first];
        }
        hcv[i] = PyLong_AsLong(hc[i].ptr());
        qv[i] = PyLong_AsLong(q[i].ptr());
        if (PyErr_Occurred()) return PyErr_Clear(), false;
        arom[i] = static_cast<char>(ar[i].ptr() == Py_True);
        if (ar[i].ptr() != Py_True && ar[i].ptr() != Py_False) plain = false;
        lk[i].total_h = hcv[i] + h;
        lk[i].grade = static_cast<long>(p.around[i].size()) - h;
    }
    const invariants::Ranked r = invariants::rank_atoms(lk, p.edges);
    // one local key tuple for the atoms alike in it (the hydrogens)
    const std::vector<int> local_rank = invariants::key_ranks(lk);
    std::vector<py::object> locals(n);
    out.key.resize(n);
    for (int i = 0; i < n; ++i) {
        py::object &local = locals[local_rank[i]];
        if (!local)
            local = py::make_tuple(z[i], sym[i], py::int_(lk[i].aromatic), q[i], py::int_(lk[i].total_h),
                                   py::int_(lk[i].grade), iso[i], mark[i]);
        out.key[i] = py::make_tuple(local, py::int_(r.rank[i]));
    }
    if (!with_signature && plain) {
        out.deferred = part_ranks(p, lk, hcv, qv, arom, r.rank);
        return true;
    }
    // the part's signature, ordered by the tokens' ids
    std::vector<int> byid(n);
    for (int i = 0; i < n; ++i) byid[i] = i;
    std::sort(byid.begin(), byid.end(), [&](int a, int b) {
        return reinterpret_cast<std::uintptr_t>(p.toks[a]) < reinterpret_cast<std::uintptr_t>(p.toks[b]);
    });
    py::tuple sig(n);
    for (int j = 0; j < n; ++j) {
        const int i = byid[j];
        std::vector<int> es = p.around[i];
        std::sort(es.begin(), es.end(), [&](int a, int b) {
            return reinterpret_cast<std::uintptr_t>(p.bonds[a]) < reinterpret_cast<std::uintptr_t>(p.bonds[b]);
        });
        py::tuple bt(es.size());
        for (std::size_t k = 0; k < es.size(); ++k)
            PyTuple_SET_ITEM(bt.ptr(), k,
                             py::make_tuple(own(PyLong_FromVoidPtr(p.bonds[es[k]])), py::int_(p.edges[es[k]].type))
                                 .release()
                                 .ptr());
        PyTuple_SET_ITEM(sig.ptr(), j,
                         py::make_tuple(own(PyLong_FromVoidPtr(p.toks[i])), hc[i], q[i], ar[i], sym[i], bt).release().ptr());
    }
    out.sig = sig;
    return true;
}

Context context(py::handle tokcls, py::handle bondcls, py::handle elements, py::handle numtext) {
    PyObject *d = class_entry(reinterpret_cast<PyTypeObject *>(bondcls.ptr()), "_atoms");
    PyObject *r = class_entry(reinterpret_cast<PyTypeObject *>(tokcls.ptr()), "_rankheld");
    return Context{reinterpret_cast<PyTypeObject *>(tokcls.ptr()), reinterpret_cast<PyTypeObject *>(bondcls.ptr()), d,
                   elements.ptr(), numtext.ptr(), r};
}

bool usable(const Context &c, py::handle checks) {
    return c.atoms_descr && Py_TYPE(c.atoms_descr)->tp_descr_get && c.rank_slot &&
           Py_TYPE(c.rank_slot)->tp_descr_get && Py_TYPE(c.rank_slot)->tp_descr_set && PyDict_Check(c.elements) &&
           direct_checks_hold(checks);
}

// The checks hold: the token class's `_rankcache` reads and writes its
// slot, which is read and written here directly.  Deferred caches, where
// the part has them, become the same tuples when first read (most are
// never read, and as tuples they were a few hundred objects more for the
// garbage collector to walk).
void write_cache(const Context &c, Part &p, Keys &k) {
    const bool deferred = k.deferred.has_value();
    std::vector<py::object> caches;
    if (deferred) caches = deferred_rank_caches(std::move(*k.deferred));
    for (std::size_t i = 0; i < p.toks.size(); ++i) {
        py::object cache = deferred ? caches[i] : py::object(py::make_tuple(k.sig, k.key[i]));
        if (Py_TYPE(c.rank_slot)->tp_descr_set(c.rank_slot, p.toks[i], cache.ptr()) < 0)
            throw py::error_already_set();
    }
}

// A token's rank cache as `_rankcache` reads it (a deferred one made, and
// kept, now); nothing when it has none.
py::object read_cache(const Context &c, PyObject *token) {
    PyObject *value = Py_TYPE(c.rank_slot)->tp_descr_get(c.rank_slot, token, reinterpret_cast<PyObject *>(c.tok));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    py::object held = py::reinterpret_steal<py::object>(value);
    if (PyObject *made = made_rank_cache(value)) {
        held = py::reinterpret_steal<py::object>(made);
        if (Py_TYPE(c.rank_slot)->tp_descr_set(c.rank_slot, token, made) < 0) throw py::error_already_set();
    }
    return held;
}

// atomInvariants(tokens): {id: key}, or None.
py::object atom_invariants(py::handle tokens, py::handle checks, py::handle tokcls, py::handle bondcls,
                           py::handle elements, py::handle numtext) {
    if (!PyType_Check(tokcls.ptr()) || !PyType_Check(bondcls.ptr()) || !PyList_CheckExact(tokens.ptr()))
        return py::none();
    const Context c = context(tokcls, bondcls, elements, numtext);
    if (!usable(c, checks)) return py::none();
    std::vector<Part> parts;
    std::vector<Keys> keys;
    std::unordered_map<PyObject *, int> done;
    py::list hold(tokens.attr("copy")());  // the tokens stay alive meanwhile
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hold.ptr()); ++i) {
        PyObject *t = PyList_GET_ITEM(hold.ptr(), i);
        if (done.count(t)) continue;
        std::unordered_map<PyObject *, int> at;
        Part p;
        if (!read_part(c, t, p, at)) return py::none();
        Keys k;
        if (!part_keys(c, p, k, false)) return py::none();
        for (PyObject *u : p.toks) done[u] = 1;
        parts.push_back(std::move(p));
        keys.push_back(std::move(k));
    }
    py::dict out;
    for (std::size_t j = 0; j < parts.size(); ++j) {
        write_cache(c, parts[j], keys[j]);
        for (std::size_t i = 0; i < parts[j].toks.size(); ++i)
            out[own(PyLong_FromVoidPtr(parts[j].toks[i]))] = keys[j].key[i];
    }
    count_compiled(CompiledPath::Invariants);
    return out;
}

// atomInvariant(token): the key, or None.
py::object atom_invariant(py::handle token, py::handle checks, py::handle tokcls, py::handle bondcls,
                          py::handle elements, py::handle numtext) {
    if (!PyType_Check(tokcls.ptr()) || !PyType_Check(bondcls.ptr())) return py::none();
    const Context c = context(tokcls, bondcls, elements, numtext);
    if (!usable(c, checks)) return py::none();
    std::unordered_map<PyObject *, int> at;
    Part p;
    if (!read_part(c, token.ptr(), p, at)) return py::none();
    py::object cache = read_cache(c, token.ptr());
    Keys k;
    if (!part_keys(c, p, k, true)) return py::none();
    count_compiled(CompiledPath::Invariant);
    if (cache && !cache.is_none()) {
        py::object first = own(PySequence_GetItem(cache.ptr(), 0));
        if (py_eq(first, k.sig)) return own(PySequence_GetItem(cache.ptr(), 1));
    }
    write_cache(c, p, k);
    return k.key[0];
}

}  // namespace

void bind_invariant_functions(py::module_ m) {
    m.def("_atominvariants", &atom_invariants, py::arg("tokens"), py::arg("checks"), py::arg("tokenclass"),
          py::arg("bondclass"), py::arg("elements"), py::arg("numtext"),
          "The invariant keys of a token list by id, each part ranked once and its rank cache written; "
          "None when the tokens are not of the token module's own kind.");
    m.def("_atominvariant", &atom_invariant, py::arg("token"), py::arg("checks"), py::arg("tokenclass"),
          py::arg("bondclass"), py::arg("elements"), py::arg("numtext"),
          "The invariant key of one token, from its rank cache while its part is unchanged; None when "
          "the tokens are not of the token module's own kind.");
}

}  // namespace korvel::kestrane
