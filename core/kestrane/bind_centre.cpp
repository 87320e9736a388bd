// Distance classes, the central atom and the layered skeleton with its
// model ring cuts.
#include <cmath>
#include <unordered_set>
#include <pybind11/numpy.h>

#include "analysis.hpp"
#include "arrays.hpp"
#include "kestrane.hpp"

namespace korvel::kestrane {
namespace {

using namespace pybind11::literals;

py::object tally_distance_indexes(py::object self, py::object outputindex) {
    py::list toks = tokens_of(self);
    py::object maximum = py::int_(-1), minimum = py::int_(36863);
    for (py::handle tok : toks) {
        py::object di = tok.attr("distanceIndex");
        if (compare(di, maximum, Py_GT)) maximum = di;
        if (compare(di, minimum, Py_LT)) minimum = di;
    }
    py::int_ one(1);
    py::object top_plain = checked(PyNumber_Add(maximum.ptr(), one.ptr()));
    for (py::handle tok : toks) {
        if (py_eq(tok.attr("valence"), one)) tok.attr("_distanceIndex") = top_plain;
        py::object cur = tok.attr("_distanceIndex");
        tok.attr("_distanceIndex") = checked(PyNumber_InPlaceSubtract(cur.ptr(), minimum.ptr()));
    }
    if (!truth(outputindex)) return self;
    py::object top = checked(PyNumber_Subtract(top_plain.ptr(), minimum.ptr()));
    if (compare(outputindex, one, Py_GE)) return py::make_tuple(self, top);
    return py::none();
}

// An integer class value, or -1 for a value that equals no class number.
long long class_value(const py::handle &h) {
    PyObject *i = PyNumber_Index(h.ptr());
    if (i) {
        long long v = PyLong_AsLongLong(i);
        Py_DECREF(i);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return -1;
        }
        return v;
    }
    PyErr_Clear();
    if (PyFloat_Check(h.ptr())) {
        double d = PyFloat_AsDouble(h.ptr());
        if (std::floor(d) == d && d >= 0 && d < 9.0e18) return static_cast<long long>(d);
    }
    return -1;
}

py::object central_atom(py::object self, py::object cmax, py::object centraux) {
    py::list toks = tokens_of(self);
    py::int_ one(1), three(3);
    for (py::handle tok : toks) {
        py::object mark = tok.attr("applidata");
        if (py_eq(mark, one) || py_eq(mark, three)) return py::reinterpret_borrow<py::object>(tok);
    }
    if (centraux.is_none()) return py::none();
    if (!truth(cmax)) {
        py::list classes;
        for (py::handle tok : toks) classes.append(tok.attr("distanceIndex"));
        cmax = builtin("max")(classes);
        if (!truth(cmax)) return list_item(toks, 0);
    }
    if (PyObject_Length(centraux.ptr()) == 0) {
        for (py::handle tok : toks) {
            py::object sym = tok.attr("symbol");
            if (!py_contains(centraux, sym)) centraux.attr("append")(sym);
        }
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    const long long top = as_index(cmax);
    std::vector<long long> classes;
    std::vector<bool> allowed;
    for (py::handle tok : toks) {
        classes.push_back(class_value(tok.attr("distanceIndex")));
        allowed.push_back(py_contains(centraux, tok.attr("symbol")));
    }
    auto cand = analysis::lowest_class_candidates(classes, allowed, top);
    if (cand.empty()) return py::none();
    py::list picked;
    for (std::size_t p : cand) picked.append(toks[p]);
    py::list ordered = sorted_by_key(picked, module_global("tokenKeyValue"));
    return ordered[0];
}

// ---------------------------------------------------------------------------
// Layered skeleton

py::object layered_skeleton(py::object self, py::object central, py::object coupurecycles) {
    py::object row_obj = central.attr("distances");
    builtin("max")(row_obj);  // an empty row fails as the maximum of nothing
    const std::vector<long long> row = read_int_row(row_obj);
    py::list toks = tokens_of(self);
    const auto layers = analysis::layers_from_row(row);

    // Which positions each token's bonds reach, and (when cutting) which
    // bonds were already cut on entry.
    const bool cutting = truth(coupurecycles);
    MolView view = molecule_view(self, cutting ? VIEW_MODELBROKEN : VIEW_BASIC);
    const auto neighbours = view.graph.neighbours(true);
    std::vector<std::unordered_set<std::size_t>> adj(neighbours.size());
    for (std::size_t p = 0; p < neighbours.size(); ++p)
        for (int q : neighbours[p]) adj[p].insert(static_cast<std::size_t>(q));
    py::list skeleton;
    for (const auto &layer : layers) {
        py::list l;
        for (std::size_t p : layer) l.append(list_item(toks, static_cast<long long>(p)));
        skeleton.append(l);
    }
    auto bonded = [&](std::size_t x, std::size_t y) { return adj[x].count(y) > 0; };
    const auto ends = analysis::ring_ends(layers, bonded);

    auto tok_at = [&](std::size_t p) { return toks[p]; };
    // Which of two atoms a ring end gives up: the one `bestof` prefers, but
    // between atoms alike in the graph when the central atom is one of
    // several alike, the first in the order of the molecule seen from the
    // central atom: the spelling picked that atom among its alike ones, and
    // the cuts must follow it, not the text.  Made at the first ring end
    // that needs it; the invariant keys it brings spare `bestof` its own.
    py::object keys, ranks;
    auto lookup = [](const py::object &table, const py::object &key) -> PyObject * {
        PyObject *v = PyDict_GetItemWithError(table.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return v;
    };
    auto preferred = [&](const py::object &a, const py::object &b) -> py::object {
        if (!keys) {
            py::tuple order = py::module_::import("korvel.core.smitokens").attr("_ringcutorder")(central);
            keys = order[0];
            ranks = order[1];
        }
        py::object ida = checked(PyLong_FromVoidPtr(a.ptr())), idb = checked(PyLong_FromVoidPtr(b.ptr()));
        PyObject *ka = lookup(keys, ida), *kb = ka ? lookup(keys, idb) : nullptr;
        // atoms of another part than the central atom's: as `bestof` says
        if (!ka || !kb) return a.attr("bestof")(b);
        if (compare(py::handle(kb), py::handle(ka), Py_LT)) return b;
        if (compare(py::handle(ka), py::handle(kb), Py_LT)) return a;
        PyObject *ra = ranks.is_none() ? nullptr : lookup(ranks, ida);
        PyObject *rb = ra ? lookup(ranks, idb) : nullptr;
        if (!ra || !rb) return a.attr("bestof")(b);
        return compare(py::handle(rb), py::handle(ra), Py_LT) ? b : a;
    };
    auto cut_on_entry = [&](const py::object &bond) {
        const int k = view.bond_index(bond);
        return k >= 0 && view.graph.bonds[static_cast<std::size_t>(k)].modelbroken != 0;
    };
    if (cutting) {
        py::int_ one(1);
        for (const auto &e : ends) {
            if (!e.converging) {
                py::object bond = tok_at(e.a).attr("getBondTo")(tok_at(e.b));
                if (!truth(bond)) continue;
                py::object num = iadd_attr(self, "_ringmodel", one);
                bond.attr("_modelbroken") = num;
            } else {
                py::object w = tok_at(e.w), u = tok_at(e.a), v = tok_at(e.b);
                py::object bu = w.attr("getBondTo")(u);
                py::object bv = w.attr("getBondTo")(v);
                if (!truth(bu) || !truth(bv)) continue;
                py::object num = iadd_attr(self, "_ringmodel", one);
                // A ring already opened at one of the two bonds (a forced
                // opening made before this call) is numbered there: cutting
                // the other bond as well would cut w off from the centre.
                const bool cu = cut_on_entry(bu), cv = cut_on_entry(bv);
                bool take_u;
                if (cu != cv)
                    take_u = cu;
                else
                    take_u = preferred(u, v).is(u);
                if (take_u)
                    bu.attr("_modelbroken") = num;
                else
                    bv.attr("_modelbroken") = num;
            }
        }
        return std::move(skeleton);
    }

    // Moving variant: each same-layer ring end sends one of its atoms into a
    // layer of its own just before its layer.  An atom that an earlier end
    // of the same layer already moved out is left where it went.
    std::vector<py::list> layer_objs;
    for (py::handle l : skeleton) layer_objs.push_back(py::reinterpret_borrow<py::list>(l));
    for (const auto &e : ends) {
        if (e.converging) continue;
        py::object a = tok_at(e.a), b = tok_at(e.b);
        if (!truth(a.attr("getBondTo")(b))) continue;
        py::list L = layer_objs[e.layer];
        py::object t = preferred(a, b);
        if (!py_contains(L, t)) continue;
        L.attr("remove")(t);
        py::object where = skeleton.attr("index")(L);
        py::list single;
        single.append(t);
        skeleton.attr("insert")(where, single);
    }
    return std::move(skeleton);
}

}  // namespace

MethodTable centre_methods() {
    return {
        method("tallyDistanceIndexes", &tally_distance_indexes, py::arg("outputindex") = 0),
        method("getCentralAtom", &central_atom, py::arg("cmax") = 0, py::arg("centraux") = py::none()),
        method("getskeleton", &layered_skeleton, py::arg("central"), py::arg("coupurecycles") = 1),
    };
}

}  // namespace korvel::kestrane
