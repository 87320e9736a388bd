// Walks over a molecule's bonds and atoms (lazy, like generators), the two
// resets of ring marks, the largest ring-closure number and the charges.
#include <unordered_set>

#include "kestrane.hpp"
#include "module_init.hpp"

namespace korvel::kestrane {

namespace {

// bonds(): every bond once, at the first of its atoms in token order.
struct BondGenerator {
    py::object mol;
    py::object tokens;  // iterator over the molecule, made at the first step
    py::object cbonds;  // iterator over the current token's bonds
    std::unordered_set<PyObject *> seen;
    std::vector<py::object> keep;
    bool done = false;

    py::object next() {
        if (done) throw py::stop_iteration();
        if (!tokens) tokens = py::iter(mol);
        for (;;) {
            if (cbonds) {
                py::object b = next_or_null(cbonds);
                if (b) {
                    if (!seen.insert(b.ptr()).second) continue;
                    keep.push_back(b);
                    return b;
                }
                cbonds = py::object();
            }
            py::object tok = next_or_null(tokens);
            if (!tok) {
                done = true;
                mol = tokens = py::object();
                throw py::stop_iteration();
            }
            cbonds = py::iter(tok.attr("cbonds"));
        }
    }
};

// atomgen(singleton): atom symbols in token order, each once with singleton.
struct AtomGenerator {
    py::object mol;
    py::object singleton;
    py::object tokens;
    py::list given;
    bool done = false;

    py::object next() {
        if (done) throw py::stop_iteration();
        if (!tokens) tokens = py::iter(token_list(mol));
        for (;;) {
            py::object tok = next_or_null(tokens);
            if (!tok) {
                done = true;
                mol = tokens = py::object();
                throw py::stop_iteration();
            }
            py::object sym = tok.attr("symbol");
            if (!truth(singleton)) return sym;
            if (py_contains(given, sym)) continue;
            given.append(sym);
            return sym;
        }
    }
};

py::list charge_list(py::object self) {
    py::list out;
    for (py::handle t : token_list(self)) {
        py::object c = t.attr("charge");
        if (!truth(c)) continue;
        py::str text(c);
        if (!py_contains(out, text)) out.append(text);
    }
    return out;
}

// The resets and the maximum walk the bonds as `bonds()` gives them.
void clear_model_brokens(py::object self) {
    self.attr("_ringmodel") = 0;
    each_bond(self, [](const py::object &b) { b.attr("_modelbroken") = 0; });
}

void clear_brokens(py::object self) {
    self.attr("_ringsmiles") = 0;
    each_bond(self, [](const py::object &b) { b.attr("_broken") = 0; });
}

py::object ring_closure_max(py::object self) {
    py::object best = py::int_(0);
    each_bond(self, [&](const py::object &b) {
        py::object v = b.attr("broken");
        if (py_gt(v, best)) best = v;
    });
    return best;
}

AtomGenerator atomgen(py::object self, py::object singleton) {
    AtomGenerator g;
    g.mol = self;
    g.singleton = singleton;
    return g;
}

BondGenerator bonds(py::object self) {
    BondGenerator g;
    g.mol = self;
    return g;
}

}  // namespace

void init_walk_types(py::module_ m) {
    // The types live for the whole process (made once, even when the module
    // is loaded again under another name); they are not part of the
    // module's names.
    korvel::native_class<py::class_<BondGenerator>>(m, "_bondgenerator", [](py::class_<BondGenerator> &cls) {
        cls.def("__iter__", [](py::object self) { return self; })
            .def("__next__", [](BondGenerator &g) { return g.next(); });
    });
    korvel::native_class<py::class_<AtomGenerator>>(m, "_atomgenerator", [](py::class_<AtomGenerator> &cls) {
        cls.def("__iter__", [](py::object self) { return self; })
            .def("__next__", [](AtomGenerator &g) { return g.next(); });
    });
    py::delattr(m, "_bondgenerator");
    py::delattr(m, "_atomgenerator");
}

MethodTable walk_methods() {
    return {
        method("getChargeList", &charge_list, py::doc("The molecule's distinct non-zero charges, as texts.")),
        method("atomgen", &atomgen, py::arg("singleton") = true,
               py::doc("Atom symbols in token order; each once with `singleton`.")),
        method("clearModelBrokens", &clear_model_brokens, py::doc("Reset the model ring cuts.")),
        method("clearbrokens", &clear_brokens, py::doc("Reset the SMILES ring-closure numbers.")),
        method("bonds", &bonds, py::doc("Every bond of the molecule once, in token order.")),
        method("ringClosureMax", &ring_closure_max,
               py::doc("The largest SMILES ring-closure number, 0 when none.")),
    };
}

}  // namespace korvel::kestrane
