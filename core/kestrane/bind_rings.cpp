// Rings of the molecule (the cycle basis of its graph) as atom lists, bond
// lists or shared bonds; ring-closure candidates; kekulisation.
#include <unordered_map>

#include "kestrane.hpp"
#include "rings.hpp"

namespace korvel::kestrane {

namespace {

// The two hashes are combined so that order matters, and (u, v) and (v, u) usually land apart. For
// that reason each edge is stored below in both directions.
struct PairHash {
    size_t operator()(const std::pair<PyObject *, PyObject *> &p) const {
        return std::hash<PyObject *>()(p.first) * 31u ^ std::hash<PyObject *>()(p.second);
    }
};

py::list to_list(const std::vector<int> &ids, const ObjectIds &table) {
    py::list out;
    for (int i : ids) out.append(table.objects[i]);
    return out;
}

}  // namespace

// Atoms get dense ids from the cycle basis via `atoms.of`, and `atoms.objects[id]` maps them back.
// Every later step works on these ids.
py::list molecule_cycles(const py::handle &self, bool ordered, bool as_bond, bool common_bonds) {
    py::object nx = module_global("nx");
    py::object basis = nx.attr("cycle_basis")(self.attr("graph"));
    ObjectIds atoms;
    std::vector<Ring> rings;  // in ring order, as the basis gives them
    for (py::handle r : basis) {
        Ring ring;
        for (py::handle a : r) ring.push_back(atoms.of(a));
        rings.push_back(std::move(ring));
    }
    // numero is filled only when ordered is set, and ring_walk below reads it only in that case.
    std::vector<long> numero;
    std::vector<Ring> lists = rings;  // atom lists handed out
    // Each ring's atom list is sorted by numero for output, and ring_order orders the rings. The
    // unsorted cyclic rings are reordered the same way so that the bond walk below stays aligned
    // with `lists`.
    if (ordered) {
        numero.resize(atoms.objects.size());
        for (size_t i = 0; i < atoms.objects.size(); ++i) numero[i] = atoms.objects[i].attr("numero").cast<long>();
        std::vector<Ring> sorted;
        for (const Ring &r : rings) sorted.push_back(sorted_ring(r, numero));
        std::vector<int> order = ring_order(sorted, numero);
        std::vector<Ring> cyclic;
        lists.clear();
        for (int k : order) {
            lists.push_back(sorted[k]);
            cyclic.push_back(rings[k]);
        }
        rings.swap(cyclic);
    }
    if (!as_bond && !common_bonds) {
        py::list out;
        for (const Ring &r : lists) out.append(to_list(r, atoms));
        return out;
    }
    // Bonds between neighbouring ring atoms, through the graph's "bond" edge
    // attribute in either direction.
    py::dict edges = module_global("nx").attr("get_edge_attributes")(self.attr("graph"), "bond");
    // The keys are raw pointers. They remain valid because `edges` holds the objects until the
    // function returns.
    std::unordered_map<std::pair<PyObject *, PyObject *>, PyObject *, PairHash> emap;
    for (auto item : edges) {
        py::tuple key = py::reinterpret_borrow<py::tuple>(item.first);
        PyObject *u = key[0].ptr(), *v = key[1].ptr();
        // The listed direction is assigned and the mirror is only emplaced. So when both (u, v)
        // and (v, u) are listed, each keeps its own bond.
        emap[{u, v}] = item.second.ptr();
        emap.emplace(std::make_pair(v, u), item.second.ptr());
    }
    ObjectIds bonds;
    std::vector<std::vector<int>> bond_rings;
    for (const Ring &cyc : rings) {
        // Ordered rings are walked along their own bonds from their lowest
        // numbered atom: their atoms sorted by number need not follow the
        // ring (bridged and fused systems).
        Ring seq = ordered ? ring_walk(cyc, numero) : cyc;
        std::vector<int> br;
        for (auto &pr : ring_pairs(seq)) {
            const py::object &u = atoms.objects[pr.first];
            const py::object &v = atoms.objects[pr.second];
            auto it = emap.find({u.ptr(), v.ptr()});
            // An atom pair with no "bond" edge raises KeyError carrying the (u, v) tuple.
            if (it == emap.end()) {
                py::tuple key = py::make_tuple(u, v);
                PyErr_SetObject(PyExc_KeyError, key.ptr());
                throw py::error_already_set();
            }
            // The same bond object met in two rings gets a single id, so rings can be compared by
            // their bond ids.
            br.push_back(bonds.of(it->second));
        }
        bond_rings.push_back(std::move(br));
    }
    py::list out;
    // commonBonds takes precedence over asBond.
    if (common_bonds) {
        for (int b : shared_bonds(bond_rings)) out.append(bonds.objects[b]);
    } else {
        for (const auto &br : bond_rings) out.append(to_list(br, bonds));
    }
    return out;
}

// The call goes through the attribute, so a `cycles` rebound on the object or its class is the one
// used.
py::list call_cycles(const py::handle &self, const py::kwargs &kw) {
    return py::list(self.attr("cycles")(**kw));
}

namespace {
py::kwargs ring_keywords(bool ordered, bool as_bond) {
    py::kwargs kw;
    kw["ordered"] = ordered;
    kw["asBond"] = as_bond;
    return kw;
}

py::list cycles(py::object self, py::object ordered, py::object as_bond, py::object common_bonds) {
    return molecule_cycles(self, truth(ordered), truth(as_bond), truth(common_bonds));
}

// Takes the ordered bond rings and the shared bonds. For each ring it keeps the bonds no other
// ring shares and sorts them with keyForClosure.
py::list closure_candidates(py::object self) {
    py::kwargs first;
    first["asBond"] = true;
    first["ordered"] = true;
    py::list rings = call_cycles(self, first);
    py::kwargs second;
    second["commonBonds"] = true;
    py::list shared = call_cycles(self, second);
    py::object sorted = builtin("sorted");
    py::object key = module_global("keyForClosure");
    py::list out;
    for (py::handle ring : rings) {
        py::list own;
        for (py::handle b : ring) {
            if (!py_contains(shared, b)) own.append(b);
        }
        // A ring whose bonds are all shared still yields one candidate, its first bond.
        if (own.size() == 0) own.append(ring[py::int_(0)]);
        out.append(sorted(own, py::arg("key") = key));
    }
    return out;
}

void kekulize(py::object self, py::object action) {
    // Both lists come from ordered calls, so bond ring i and atom ring i are the same ring. n
    // guards against differing lengths.
    py::list bond_rings = call_cycles(self, ring_keywords(true, true));
    py::list atom_rings = call_cycles(self, ring_keywords(true, false));
    py::object single = module_global("SINGLE_BOND");
    py::object dbl = module_global("DOUBLE_BOND");
    py::object arom = module_global("AROMATIC_BOND");
    const bool kek = truth(action);
    const size_t n = std::min(bond_rings.size(), atom_rings.size());
    for (size_t i = 0; i < n; ++i) {
        py::list bl(bond_rings[i]);
        py::list al(atom_rings[i]);
        const bool even = bl.size() % 2 == 0;
        // Kekulisation applies only to an even ring whose atoms are all aromatic and whose bonds
        // are all aromatic. Bonds then alternate starting with a double bond, so a six-ring
        // becomes D S D S D S.
        if (kek) {
            bool ok = true;
            for (py::handle a : al)
                if (!truth(a.attr("aromatic"))) { ok = false; break; }
            if (ok && !even) ok = false;
            if (ok) {
                for (py::handle b : bl)
                    if (!py_eq(b.attr("bondType"), arom)) { ok = false; break; }
            }
            if (!ok) continue;
            for (py::handle a : al) a.attr("_aromatic") = false;
            size_t k = 0;
            for (py::handle b : bl) b.attr("bondType") = (k++ % 2 == 0) ? dbl : single;
        } else {
            // Aromatisation needs an even ring whose first two bonds are one single and one
            // double. Only those two bonds are checked before every bond is set aromatic.
            if (!even || bl.size() < 2) continue;
            py::object first = bl[0].attr("bondType");
            py::object second = bl[1].attr("bondType");
            auto sd = [&](const py::object &t) { return py_eq(t, single) || py_eq(t, dbl); };
            if (py_eq(first, second) || !sd(first) || !sd(second)) continue;
            for (py::handle a : al) a.attr("aromatic") = true;
            for (py::handle b : bl) b.attr("bondType") = arom;
        }
    }
}

}  // namespace

MethodTable ring_methods() {
    return {
        method("cycles", &cycles, py::arg("ordered") = false, py::arg("asBond") = false,
               py::arg("commonBonds") = false,
               py::doc("Rings of the molecule's cycle basis: atom lists, bond lists (asBond) or the bonds two "
                       "rings share (commonBonds); sorted with `ordered`.")),
        method("closureCandidates", &closure_candidates,
               py::doc("For every ring, the bonds that belong to it alone, sorted by the closure key.")),
        method("kekulize", &kekulize, py::arg("action") = false,
               py::doc("Kekulise aromatic rings (action true) or aromatise alternating rings (action "
                       "false).")),
    };
}

}  // namespace korvel::kestrane
