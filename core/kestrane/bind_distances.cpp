// Topological distances of a molecule and the start atom of its canonical
// SMILES: the molecule is read once into a snapshot, analysis.cpp computes,
// and the results go back onto the molecule and its tokens.
#include <algorithm>
#include <cmath>
#include <optional>
#include <pybind11/numpy.h>

#include "analysis.hpp"
#include "arrays.hpp"
#include "attrnames.hpp"
#include "errors.hpp"
#include "kestrane.hpp"
#include "memory_room.hpp"

namespace korvel::kestrane {
namespace {

using namespace pybind11::literals;

// Columns of the adjacency matrix, row by row: the numbers of the atoms that
// each token's counted bonds reach.
std::vector<std::vector<std::size_t>> adjacency_rows(const py::handle &self, bool includebroken) {
    MolView view = molecule_view(self, includebroken ? VIEW_BASIC : VIEW_MODELBROKEN);
    const std::size_t n = view.tokens.size();
    const long long size = static_cast<long long>(n);
    // Numbers are read only from the atoms that a counted bond reaches.
    std::vector<long long> numeros(n);
    std::vector<bool> known(n, false);
    // The module's own tokens show their number through a property over
    // `_numero`: read it there.
    static const AttrName numero_name("numero"), own_numero_name("_numero");
    PyTypeObject *own = reinterpret_cast<PyTypeObject *>(module_global("SmiToken").ptr());
    auto numero_at = [&](int o) {
        const auto at = static_cast<std::size_t>(o);
        if (!known[at]) {
            const py::object &tok = view.tokens[at];
            numeros[at] = as_index(get_attr(tok, Py_TYPE(tok.ptr()) == own ? own_numero_name : numero_name));
            known[at] = true;
        }
        return numeros[at];
    };
    std::vector<std::vector<std::size_t>> succ(n);
    for (std::size_t p = 0; p < n; ++p) {
        for (int k : view.graph.atom_bonds[p]) {
            if (!includebroken && view.graph.bonds[k].modelbroken != 0) continue;
            const int o = view.graph.other(k, static_cast<int>(p));
            // A bond to an atom the token list no longer holds is what a
            // plain list operation (pop, del) leaves on the neighbours.
            if (o < 0) {
                py::object gone = view.bonds[k].attr("linkedto")(view.tokens[p]).attr("numero");
                raise(PyExc_IndexError, "the atom at position " + std::to_string(p) + " is bonded to atom number " +
                                            py::str(gone).cast<std::string>() +
                                            ", which is not one of the molecule's " + std::to_string(n) +
                                            " atoms: an atom taken out of the token list (pop, del) leaves "
                                            "its bonds on its neighbours; remove() takes it out with them");
            }
            long long q = numero_at(o);
            if (q < -size || q >= size) {
                raise(PyExc_IndexError, "the atom at position " + std::to_string(o) + " has the number " +
                                            std::to_string(q) + ", which is no position of the molecule's " +
                                            std::to_string(n) + renumber_atoms);
            }
            if (q < 0) q += size;
            succ[p].push_back(static_cast<std::size_t>(q));
        }
    }
    return succ;
}

// The power loop goes on while the exponent is below `maxiter`: the first
// integer exponent that is not below it ends the loop (at least 1).
long long exponent_cap(const py::handle &maxiter) {
    py::int_ one(1);
    if (!compare(one, maxiter, Py_LT)) return 1;
    if (PyLong_Check(maxiter.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(maxiter.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        return overflow ? analysis::no_cap : v;
    }
    double d = PyFloat_AsDouble(maxiter.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!(d < 9.0e18)) return analysis::no_cap;
    return static_cast<long long>(std::ceil(d));
}

// The distance matrix in numpy's default integer (the element type the
// matrix has always had) and, for every token, a copy of its row in the
// smallest integer type that holds the molecule's distances: the matrix and
// the rows are all that is kept.
template <typename T>
py::object store_distances(py::object self, py::list toks, const std::vector<std::vector<std::size_t>> &succ,
                           const py::object &maxiter) {
    const std::size_t n = toks.size();
    const auto side = static_cast<py::ssize_t>(n);
    // The limit is only looked at when some pair is not joined by one bond
    // (the loop's first test then fails); a limit that cannot be read fails
    // only then.
    std::optional<py::error_already_set> bad_limit;
    long long cap = analysis::no_cap;
    try {
        cap = exponent_cap(maxiter);
    } catch (py::error_already_set &e) {
        bad_limit = std::move(e);
    }
    // The matrix and the rows grow with the square of the atom count, which
    // the caller's text sets: a molecule whose distances the process cannot
    // hold is refused before any of it is made (the machine's memory would
    // otherwise be filled until the process is killed).
    const double pairs = static_cast<double>(n) * static_cast<double>(n);
    const double estimate =
        pairs * static_cast<double>(sizeof(T) + smallest_int_dtype(static_cast<long long>(n)).itemsize());
    if (estimate >= memory::CHECKED_FROM) {
        const std::string refusal =
            memory::beyond_room(estimate, "the distances of a molecule of " + std::to_string(n) + " atoms");
        if (!refusal.empty()) raise(PyExc_MemoryError, refusal);
    }
    py::array mdist = zeros_array(default_int_dtype(), {side, side});
    T *dist = static_cast<T *>(mdist.mutable_data());
    const analysis::DistanceFill fill = analysis::fill_distances(n, succ, dist, cap);
    if (bad_limit && (!fill.complete || fill.largest > 1)) throw std::move(*bad_limit);
    // Every pair known: the loop ends at the largest distance; otherwise it
    // runs to the limit.
    const long long index = fill.complete ? std::max(1LL, fill.largest) : cap;

    // A limit beyond the C++ integers: the loop would end at the first
    // integer exponent not below it.
    py::object index_value = py::int_(index);
    if (!fill.complete && cap == analysis::no_cap) {
        if (PyLong_Check(maxiter.ptr()))
            index_value = py::reinterpret_steal<py::object>(checked(PyNumber_Index(maxiter.ptr())));
        else if (std::isfinite(PyFloat_AsDouble(maxiter.ptr())))
            index_value = py::module_::import("math").attr("ceil")(maxiter);
    }
    static const AttrName index_attr("computedistancesindex");
    set_attr(self, index_attr, index_value);
    const py::dtype row_type = smallest_int_dtype(fill.largest);
    // The token class's own setter keeps the row and its largest entry; for
    // its own tokens both are set here, the largest entry known already.
    static const AttrName row_name("_SmiToken__distances"), index_name("_distanceIndex"),
        setter_name("_distances"), token_name("SmiToken");
    PyTypeObject *own = reinterpret_cast<PyTypeObject *>(module_global(token_name).ptr());
    for (std::size_t p = 0; p < n; ++p) {
        py::object row = narrowed_row(row_type, dist + p * n, side);
        // held while its attributes are set: a setter may change the list
        const py::object tok = toks[p];
        if (Py_TYPE(tok.ptr()) != own) {
            set_attr(tok, setter_name, row);
            continue;
        }
        const T *r = dist + p * n;
        const T largest = *std::max_element(r, r + n);
        set_attr(tok, row_name, row);
        set_attr(tok, index_name, py::int_(static_cast<long long>(largest)));
    }
    return std::move(mdist);
}

py::object compute_distances(py::object self, py::object includebroken, py::object maxiter) {
    py::list toks = tokens_of(self);
    const std::size_t n = toks.size();
    if (n == 0) return py::none();
    const auto succ = adjacency_rows(self, truth(includebroken));
    if (default_int_dtype().itemsize() == 8) return store_distances<std::int64_t>(self, toks, succ, maxiter);
    return store_distances<std::int32_t>(self, toks, succ, maxiter);
}

// One step of the power loop on caller-supplied matrices.
py::object adj_to_dist(py::object power, py::object dist, py::object ind, py::object ll) {
    const long long size = as_index(ll);
    if (size < 2) return py::bool_(true);

    // Fast path: numpy integer matrices and an integer exponent.
    bool fast = is_numpy_array(dist) && is_numpy_array(power) && PyLong_Check(ind.ptr());
    if (fast) {
        py::array d = py::reinterpret_borrow<py::array>(dist);
        py::array a = py::reinterpret_borrow<py::array>(power);
        fast = d.ndim() == 2 && a.ndim() == 2 && d.writeable() &&
               d.shape(0) >= size && d.shape(1) >= size && a.shape(0) >= size &&
               a.shape(1) >= size && d.dtype().kind() == 'i' &&
               (d.itemsize() == 8 || d.itemsize() == 4);
    }
    if (fast) {
        py::array d = py::reinterpret_borrow<py::array>(dist);
        // Only whether a power entry is zero matters.
        py::array nz = import_whole("numpy").attr("not_equal")(power, 0);
        auto nzv = nz.cast<py::array_t<bool, py::array::forcecast>>().unchecked<2>();
        const long long value = PyLong_AsLongLong(ind.ptr());
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        const bool wide = d.itemsize() == 8;
        char *base = static_cast<char *>(d.mutable_data());
        const auto s0 = d.strides(0), s1 = d.strides(1);
        auto get = [&](long long i, long long j) -> long long {
            char *p = base + i * s0 + j * s1;
            return wide ? *reinterpret_cast<std::int64_t *>(p) : *reinterpret_cast<std::int32_t *>(p);
        };
        auto put = [&](long long i, long long j, long long v) {
            char *p = base + i * s0 + j * s1;
            if (wide)
                *reinterpret_cast<std::int64_t *>(p) = v;
            else
                *reinterpret_cast<std::int32_t *>(p) = static_cast<std::int32_t>(v);
        };
        bool running = true;
        long long ri = size - 1, rj = size - 2;
        for (long long i = 0; i < size; ++i) {
            for (long long j = 0; j < i; ++j) {
                if (get(i, j) == 0 && nzv(i, j)) {
                    put(i, j, value);
                    put(j, i, value);
                }
                if (running && get(i, j) == 0) {
                    running = false;
                    ri = i;
                    rj = j;
                }
            }
        }
        return dist[py::make_tuple(ri, rj)];
    }

    // Any other matrices: the same walk through item access.
    py::object running = py::bool_(true);
    bool run_true = true;
    for (long long i = 0; i < size; ++i) {
        for (long long j = 0; j < i; ++j) {
            py::tuple key = py::make_tuple(i, j);
            py::object cur = dist[key];
            if (!truth(cur) && truth(power[key])) {
                dist[key] = ind;
                dist[py::make_tuple(j, i)] = ind;
            }
            if (run_true) {
                running = dist[key];
                run_true = truth(running);
            }
        }
    }
    return running;
}

// ---------------------------------------------------------------------------
// Start atom of canonical SMILES

// The start-atom ladder's inputs as a molecule's tokens give them.
struct ViewStartSource {
    const MolView &view;
    bool hydrogen(std::size_t p) const { return view.symbols[p] == "H"; }
    long long numero(std::size_t p) const { return as_index(view.tokens[p].attr("numero")); }
    template <typename Take>
    void distances(std::size_t p, Take &&take) const {
        // one row at a time: only its summary is kept
        for (long long d : read_int_row(view.tokens[p].attr("_distances"))) take(d);
    }
    analysis::FirstBond first_bond(std::size_t p) const {
        const auto &own = view.graph.atom_bonds[p];
        if (own.empty()) return analysis::FirstBond::None;  // an ion on its own: no first bond
        switch (view.graph.bonds[own.front()].kind) {
            case BondKind::Single: return analysis::FirstBond::Single;
            case BondKind::Aromatic: return analysis::FirstBond::Aromatic;
            default: return analysis::FirstBond::Other;
        }
    }
};

py::object smiles_start(py::object self) {
    py::list toks = tokens_of(self);
    for (py::handle tok : toks) {
        if (starts_text(tok.attr("applidata"))) return tok.attr("numero");
    }
    MolView view = molecule_view(self, VIEW_TYPE | VIEW_SYMBOL);
    const std::vector<analysis::StartAtom> atoms = analysis::start_atoms(view.tokens.size(), ViewStartSource{view});
    analysis::StartChoice choice = analysis::choose_start(atoms);
    if (choice.no_heavy_atom) raise(PyExc_ValueError, toks.size() ? no_start_atom : no_atom_to_write);
    if (choice.bad_numero)
        raise(PyExc_IndexError,
              "an atom's number is no position of the molecule's " + std::to_string(toks.size()) + renumber_atoms);
    if (choice.decided) return py::int_(*choice.decided);
    py::object keyfn = module_global("keyForChiral");
    if (is_own_chiral_key(keyfn)) {
        // the module's own key: the invariant keys of the whole list at once
        if (auto keys = own_invariant_keys(toks)) {
            std::vector<std::size_t> tied(choice.tied.begin(), choice.tied.end());
            std::stable_sort(tied.begin(), tied.end(),
                             [&](std::size_t x, std::size_t y) { return (*keys)[x] < (*keys)[y]; });
            return toks[tied.front()].attr("numero");
        }
    }
    py::list cands;
    for (std::size_t pos : choice.tied) cands.append(toks[pos]);
    py::list ordered = sorted_by_key(cands, keyfn);
    return ordered[0].attr("numero");
}

}  // namespace

py::object store_molecule_distances(py::object self, py::list toks, const std::vector<std::vector<std::size_t>> &succ) {
    const py::int_ maxiter(1000);
    if (default_int_dtype().itemsize() == 8) return store_distances<std::int64_t>(self, toks, succ, maxiter);
    return store_distances<std::int32_t>(self, toks, succ, maxiter);
}

MethodTable distance_methods() {
    return {
        method("computedistances", &compute_distances, py::arg("includebroken") = false, py::arg("maxiter") = 1000),
        method("getSmilesStart", &smiles_start),
    };
}

void bind_distance_functions(py::module_ m) {
    m.def("adj2dist", &adj_to_dist, py::arg("Mnadj"), py::arg("MDist"), py::arg("ind"), py::arg("ll"));
}

}  // namespace korvel::kestrane
