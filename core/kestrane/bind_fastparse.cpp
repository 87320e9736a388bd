// The direct parse: a SMILES text read in C++ into the molecule's token
// list, its ring-closure bookkeeping and its finished atoms (hydrogens,
// chirality neighbour orders, bond order, rank cache), as the grammar and
// its finishing would leave them.  The grammar module decides when this may
// serve (its own rules, tables and classes in force) and falls back on the
// general parser whenever this gives None.
#include <map>
#include <string>
#include <vector>

#include "fastparse.hpp"
#include "invariants.hpp"
#include "kestrane.hpp"

namespace korvel::kestrane {
namespace {

using fastparse::Molecule;

py::object steal(PyObject *o) { return checked(o); }
py::object num(long v) { return steal(PyLong_FromLong(v)); }

// Names of the token attributes, in the order the token class sets them.
struct Names {
    py::object mol = py::str("_mol"), numero = py::str("_numero"), symbol = py::str("symbol"),
               aromatic = py::str("_aromatic"), bracket = py::str("bracket"), cbonds = py::str("cbonds"),
               hcount = py::str("_hcount"), charge = py::str("charge"), mass = py::str("_atomicMass"),
               applidata = py::str("applidata"), chiralclass = py::str("_chiralclass"),
               chiralnumber = py::str("_chiralnumber"), absolute = py::str("_absolutechiral"),
               rawiso = py::str("_rawiso"), iso = py::str("_iso"), isolated = py::str("isolatediso"),
               distances = py::str("_SmiToken__distances"), dindex = py::str("_distanceIndex"),
               written = py::str("written"), firstlayer = py::str("firstlayer"),
               lastlayer = py::str("lastlayer"), firstnode = py::str("firstnode"),
               rankcache = py::str("_rankcache");
};
const Names &names() {
    static const Names *n = new Names();  // kept for the process
    return *n;
}

void set(PyObject *obj, const py::object &name, PyObject *value) {
    if (PyObject_GenericSetAttr(obj, name.ptr(), value) < 0) throw py::error_already_set();
}

// A slot of the bond class, written through its descriptor.
struct Slot {
    py::object descr;
    void operator()(PyObject *obj, PyObject *value) const {
        if (Py_TYPE(descr.ptr())->tp_descr_set(descr.ptr(), obj, value) < 0) throw py::error_already_set();
    }
};
Slot slot_of(const py::handle &cls, const char *name) {
    PyObject *d = PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict, name);
    if (!d || !Py_TYPE(d)->tp_descr_set) raise(PyExc_TypeError, std::string("bond class without slot ") + name);
    return Slot{py::reinterpret_borrow<py::object>(d)};
}

py::object new_instance(const py::handle &cls) {
    static PyObject *empty = PyTuple_New(0);
    PyTypeObject *t = reinterpret_cast<PyTypeObject *>(cls.ptr());
    return steal(t->tp_new(t, empty, nullptr));
}

// Normal valences of a symbol, read from the token module's table now;
// nothing when one of them is not a plain integer (the general path then
// serves, so that whatever the table holds gives its own result).
struct ValenceTable {
    py::dict table;
    std::map<std::string, std::vector<long>> seen;
    bool ok = true;
    const std::vector<long> &operator()(const std::string &symbol) {
        auto it = seen.find(symbol);
        if (it != seen.end()) return it->second;
        std::vector<long> vals;
        PyObject *v = PyDict_GetItemString(table.ptr(), symbol.c_str());
        if (v && PyObject_IsTrue(v) == 1) {
            if (!PyTuple_CheckExact(v)) ok = false;
            else
                for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(v); ++k) {
                    PyObject *x = PyTuple_GET_ITEM(v, k);
                    if (!PyLong_CheckExact(x)) { ok = false; break; }
                    vals.push_back(PyLong_AsLong(x));
                }
        }
        return seen.emplace(symbol, std::move(vals)).first->second;
    }
};

std::string int_text(long v) { return v ? std::to_string(v) : std::string(); }

// (par, marked) or None.
py::object fast_parse(py::handle text, py::handle lexer, py::handle checks, py::handle tokcls, py::handle bondcls,
                      py::dict elements, py::dict valences) {
    if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr())) return py::none();
    if (!PyType_Check(tokcls.ptr()) || !PyType_Check(bondcls.ptr())) return py::none();
    if (!direct_checks_hold(checks) || !fresh_lexer(lexer)) return py::none();
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    std::optional<Molecule> parsed = fastparse::parse(std::string_view(data, static_cast<std::size_t>(size)));
    if (!parsed) return py::none();
    Molecule &m = *parsed;
    ValenceTable vt{valences, {}, true};
    fastparse::finish_atoms(m, vt);
    if (!vt.ok) return py::none();

    const int n = static_cast<int>(m.atoms.size());
    // Local keys and atomic numbers as the element table gives them now.
    std::vector<invariants::LocalKey> keys(n);
    std::vector<py::object> zobj(n);
    std::map<std::string, py::object> zof;
    for (int i = 0; i < n; ++i) {
        const fastparse::Atom &a = m.atoms[i];
        auto it = zof.find(a.symbol);
        if (it == zof.end()) {
            PyObject *entry = PyDict_GetItemString(elements.ptr(), a.symbol.c_str());
            py::object z = entry ? py::reinterpret_steal<py::object>(PySequence_GetItem(entry, 0)) : num(999);
            if (!z || !PyLong_CheckExact(z.ptr())) {
                PyErr_Clear();
                return py::none();
            }
            it = zof.emplace(a.symbol, z).first;
        }
        zobj[i] = it->second;
        invariants::LocalKey &k = keys[i];
        k.z = PyLong_AsLong(it->second.ptr());
        k.symbol = a.symbol;
        k.aromatic = a.aromatic ? 1 : 0;
        k.charge = a.charge;
        long hn = 0;
        for (int b : a.bonds) {
            const fastparse::Bond &bd = m.bonds[b];
            hn += m.atoms[bd.first == i ? bd.second : bd.first].symbol == "H";
        }
        k.total_h = a.hcount + hn;
        k.grade = static_cast<long>(a.bonds.size()) - hn;
        k.isotope = int_text(a.isotope);
        k.mark = int_text(a.mark);
    }
    std::vector<invariants::Edge> edges;
    edges.reserve(m.bonds.size());
    for (const fastparse::Bond &b : m.bonds) edges.push_back({b.first, b.second, b.type});
    const invariants::Ranked ranked = invariants::rank_atoms(keys, edges);
    std::vector<std::vector<int>> bonds_of(n);
    for (int i = 0; i < n; ++i) bonds_of[i] = m.atoms[i].bonds;
    invariants::sort_bonds(bonds_of, edges, ranked.rank);

    // The Python objects, in the token class's attribute order.
    const Names &N = names();
    py::object tokens = lexer.attr("Kestrane");
    std::vector<py::object> toks(n), cb(n);
    std::vector<py::object> hobj(n), qobj(n), sobj(n);
    PyObject *zero = PyLong_FromLong(0);
    py::object zero_h = py::reinterpret_steal<py::object>(zero);
    for (int i = 0; i < n; ++i) {
        const fastparse::Atom &a = m.atoms[i];
        py::object t = new_instance(tokcls);
        PyObject *o = t.ptr();
        sobj[i] = steal(PyUnicode_FromStringAndSize(a.symbol.data(), static_cast<Py_ssize_t>(a.symbol.size())));
        hobj[i] = num(a.hcount);
        qobj[i] = num(a.charge);
        cb[i] = steal(PyList_New(0));
        set(o, N.mol, tokens.ptr());
        set(o, N.numero, num(i).ptr());
        set(o, N.symbol, sobj[i].ptr());
        set(o, N.aromatic, a.aromatic ? Py_True : Py_False);
        set(o, N.bracket, a.bracket ? Py_True : Py_False);
        set(o, N.cbonds, cb[i].ptr());
        set(o, N.hcount, hobj[i].ptr());
        set(o, N.charge, qobj[i].ptr());
        set(o, N.mass, num(a.isotope).ptr());
        set(o, N.applidata, num(a.mark).ptr());
        if (a.chiral) {
            set(o, N.chiralclass, py::str(a.chiral_class).ptr());
            set(o, N.chiralnumber, num(a.chiral_number).ptr());
        } else {
            set(o, N.chiralclass, Py_None);
            set(o, N.chiralnumber, zero);
        }
        set(o, N.absolute, Py_None);
        set(o, N.rawiso, zero);
        set(o, N.iso, zero);
        set(o, N.isolated, Py_False);
        set(o, N.distances, Py_None);
        set(o, N.dindex, zero);
        set(o, N.written, Py_False);
        set(o, N.firstlayer, zero);
        set(o, N.lastlayer, zero);
        set(o, N.firstnode, zero);
        toks[i] = std::move(t);
    }
    const Slot s_atoms = slot_of(bondcls, "_atoms"), s_type = slot_of(bondcls, "bondType"),
               s_dir = slot_of(bondcls, "direction"), s_broken = slot_of(bondcls, "_broken"),
               s_model = slot_of(bondcls, "_modelbroken");
    std::vector<py::object> bobj(m.bonds.size()), tobj(m.bonds.size());
    bool marked = false;
    for (std::size_t k = 0; k < m.bonds.size(); ++k) {
        const fastparse::Bond &b = m.bonds[k];
        py::object o = new_instance(bondcls);
        py::object pair = steal(PyTuple_Pack(2, toks[b.first].ptr(), toks[b.second].ptr()));
        tobj[k] = num(b.type);
        s_atoms(o.ptr(), pair.ptr());
        s_type(o.ptr(), tobj[k].ptr());
        s_dir(o.ptr(), num(b.direction).ptr());
        s_broken(o.ptr(), num(b.broken).ptr());
        s_model(o.ptr(), zero);
        marked |= b.direction != 0;
        bobj[k] = std::move(o);
    }
    for (int i = 0; i < n; ++i) {
        for (int k : bonds_of[i])
            if (PyList_Append(cb[i].ptr(), bobj[k].ptr()) < 0) throw py::error_already_set();
        const fastparse::Atom &a = m.atoms[i];
        if (a.chiral && a.chiral_class == "TH" && (a.chiral_number == 1 || a.chiral_number == 2)) {
            py::tuple order(a.order.size());
            for (std::size_t j = 0; j < a.order.size(); ++j) {
                PyObject *x = a.order[j] < 0 ? Py_None : toks[a.order[j]].ptr();
                Py_INCREF(x);
                PyTuple_SET_ITEM(order.ptr(), j, x);
            }
            set(toks[i].ptr(), N.absolute, py::make_tuple(num(a.chiral_number), order).ptr());
        }
    }
    // The rank cache: the part's signature, then (local key, rank).
    for (const std::vector<int> &part : ranked.members) {
        std::vector<std::pair<std::uintptr_t, int>> byid;
        for (int a : part) byid.emplace_back(reinterpret_cast<std::uintptr_t>(toks[a].ptr()), a);
        std::sort(byid.begin(), byid.end());
        py::tuple sig(part.size());
        for (std::size_t j = 0; j < byid.size(); ++j) {
            const int a = byid[j].second;
            std::vector<std::pair<std::uintptr_t, int>> bids;
            for (int k : m.atoms[a].bonds) bids.emplace_back(reinterpret_cast<std::uintptr_t>(bobj[k].ptr()), k);
            std::sort(bids.begin(), bids.end());
            py::tuple bt(bids.size());
            for (std::size_t q = 0; q < bids.size(); ++q)
                PyTuple_SET_ITEM(bt.ptr(), q,
                                 py::make_tuple(steal(PyLong_FromVoidPtr(reinterpret_cast<void *>(bids[q].first))),
                                                tobj[bids[q].second]).release().ptr());
            PyObject *arom = m.atoms[a].aromatic ? Py_True : Py_False;
            PyTuple_SET_ITEM(sig.ptr(), j,
                             py::make_tuple(steal(PyLong_FromVoidPtr(toks[a].ptr())), hobj[a], qobj[a],
                                            py::handle(arom), sobj[a], bt).release().ptr());
        }
        for (int a : part) {
            const invariants::LocalKey &k = keys[a];
            py::tuple local = py::make_tuple(zobj[a], sobj[a], num(k.aromatic), qobj[a], num(k.total_h),
                                             num(k.grade), py::str(k.isotope), py::str(k.mark));
            set(toks[a].ptr(), N.rankcache,
                py::make_tuple(sig, py::make_tuple(local, num(ranked.rank[a]))).ptr());
        }
    }
    for (int i = 0; i < n; ++i)
        if (PyList_Append(tokens.ptr(), toks[i].ptr()) < 0) throw py::error_already_set();
    py::object ringlist = lexer.attr("tokringlist");
    for (int k : m.ringlist)
        if (PyList_Append(ringlist.ptr(), bobj[k].ptr()) < 0) throw py::error_already_set();
    count_compiled(CompiledPath::DirectReader);
    return py::make_tuple(num(PyList_GET_SIZE(tokens.ptr())), py::bool_(marked));
}

}  // namespace

void bind_fastparse_functions(py::module_ m) {
    m.def("_fastparse", &fast_parse, py::arg("text"), py::arg("lexer"), py::arg("checks"), py::arg("tokenclass"),
          py::arg("bondclass"), py::arg("elements"), py::arg("valences"),
          "Read `text` directly into the lexer's token list and ring bookkeeping, finished as the "
          "grammar leaves them, when every one of `checks` holds and the lexer is fresh; (result, marked) "
          "or None when the grammar must read it.");
}

}  // namespace korvel::kestrane
