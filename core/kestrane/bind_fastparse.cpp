// The direct parse: a SMILES text read in C++ into the molecule's token
// list, its ring-closure bookkeeping and its finished atoms (hydrogens,
// chirality neighbour orders, bond order, rank cache, left deferred), as
// the grammar and its finishing would leave them.  The grammar module decides when this may
// serve (its own rules, tables and classes in force) and falls back on the
// general parser whenever this gives None.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "attrnames.hpp"
#include "fastparse.hpp"
#include "invariants.hpp"
#include "kestrane.hpp"

namespace korvel::kestrane {
namespace {

using fastparse::Molecule;

py::object steal(PyObject *o) { return checked(o); }
py::object num(long v) { return steal(PyLong_FromLong(v)); }

// Names of the token attributes, in the order the token class sets them,
// interned: every store then finds its key by identity.
struct Names {
    AttrName mol{"_mol"}, numero{"_numero"}, symbol{"symbol"}, aromatic{"_aromatic"}, bracket{"bracket"},
        cbonds{"cbonds"}, hcount{"_hcount"}, charge{"charge"}, mass{"_atomicMass"}, applidata{"applidata"},
        chiralclass{"_chiralclass"}, chiralnumber{"_chiralnumber"}, absolute{"_absolutechiral"}, rawiso{"_rawiso"},
        iso{"_iso"}, isolated{"isolatediso"}, distances{"_SmiToken__distances"}, dindex{"_distanceIndex"},
        written{"written"}, firstlayer{"firstlayer"}, lastlayer{"lastlayer"}, firstnode{"firstnode"},
        kestrane{"Kestrane"}, ringlist{"tokringlist"}, rankheld{"_rankheld"}, kin{"_kin"}, atoms{"_atoms"}, type{"bondType"},
        direction{"direction"}, broken{"_broken"}, modelbroken{"_modelbroken"};
};
const Names &names() {
    static const Names *n = new Names();  // kept for the process
    return *n;
}

void set(PyObject *obj, const AttrName &name, PyObject *value) {
    if (PyObject_GenericSetAttr(obj, name.ptr(), value) < 0) throw py::error_already_set();
}

}  // namespace

std::optional<Slot> slot_of(const py::handle &cls, const AttrName &name) {
    PyObject *dict = reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict;
    PyObject *d = dict ? PyDict_GetItem(dict, name.ptr()) : nullptr;
    if (!d || !Py_TYPE(d)->tp_descr_set) return std::nullopt;
    return Slot{d};
}

// A weak reference without callback holds no reference at all, and never
// will (its callback is fixed when it is made): no cycle can pass through
// it, so it is left out of the collector's walks, and a tuple of such
// references with it.  Everything else the reader makes stays walked: a
// caller may store anything in an atom, a bond, a list or the reader.
py::object leaf_weakref(PyObject *o) {
    py::object ref = steal(PyWeakref_NewRef(o, nullptr));
    if (PyObject_GC_IsTracked(ref.ptr())) PyObject_GC_UnTrack(ref.ptr());
    return ref;
}

py::object new_instance(const py::handle &cls) {
    static PyObject *empty = PyTuple_New(0);
    PyTypeObject *t = reinterpret_cast<PyTypeObject *>(cls.ptr());
    return steal(t->tp_new(t, empty, nullptr));
}

namespace {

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

// The deferred rank caches of one connected part: its signature ordered
// by the ids of the tokens and bonds just made.
DeferredRanks part_ranks(const Molecule &m, const std::vector<int> &part, const std::vector<py::object> &toks,
                         const std::vector<py::object> &bobj, const std::vector<invariants::LocalKey> &keys,
                         const std::vector<int> &rank) {
    DeferredRanks d;
    std::vector<std::pair<std::uintptr_t, int>> byid;
    byid.reserve(part.size());
    for (int a : part) byid.emplace_back(reinterpret_cast<std::uintptr_t>(toks[a].ptr()), a);
    std::sort(byid.begin(), byid.end());
    d.signature.reserve(part.size());
    d.bond_start.reserve(part.size() + 1);
    for (const auto &[id, a] : byid) {
        const fastparse::Atom &atom = m.atoms[a];
        d.signature.push_back({id, atom.hcount, atom.charge, atom.aromatic, atom.symbol});
        const std::size_t from = d.bonds.size();
        for (int k : atom.bonds)
            d.bonds.emplace_back(reinterpret_cast<std::uintptr_t>(bobj[k].ptr()), m.bonds[k].type);
        std::sort(d.bonds.begin() + static_cast<std::ptrdiff_t>(from), d.bonds.end());
        d.bond_start.push_back(static_cast<int>(d.bonds.size()));
    }
    d.keys.reserve(part.size());
    d.ranks.reserve(part.size());
    for (int a : part) {
        d.keys.push_back(keys[a]);
        d.ranks.push_back(rank[a]);
    }
    return d;
}

// (par, marked) or None.
py::object fast_parse(py::handle text, py::handle lexer, py::handle checks, py::handle tokcls, py::handle bondcls,
                      py::dict elements, py::dict valences) {
    if (!PyUnicode_CheckExact(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr())) return py::none();
    if (!PyType_Check(tokcls.ptr()) || !PyType_Check(bondcls.ptr())) return py::none();
    if (!PyType_SUPPORTS_WEAKREFS(reinterpret_cast<PyTypeObject *>(tokcls.ptr())) ||
        !PyType_IS_GC(reinterpret_cast<PyTypeObject *>(bondcls.ptr())))
        return py::none();
    if (!direct_checks_hold(checks) || !fresh_lexer(lexer)) return py::none();
    // where the token class keeps its rank cache, and the bond class its members
    const Names &N = names();
    const std::optional<Slot> s_rank = slot_of(tokcls, N.rankheld), s_kin = slot_of(tokcls, N.kin),
                              s_atoms = slot_of(bondcls, N.atoms),
                              s_type = slot_of(bondcls, N.type), s_dir = slot_of(bondcls, N.direction),
                              s_broken = slot_of(bondcls, N.broken), s_model = slot_of(bondcls, N.modelbroken);
    if (!s_rank || !s_kin || !s_atoms || !s_type || !s_dir || !s_broken || !s_model) return py::none();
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
    // Local keys and atomic numbers as the element table gives them now;
    // one text object per symbol.
    std::vector<invariants::LocalKey> keys(n);
    std::vector<PyObject *> sobj(n);  // borrowed from `symbols`
    std::map<std::string, std::pair<long, py::object>> symbols;
    for (int i = 0; i < n; ++i) {
        const fastparse::Atom &a = m.atoms[i];
        auto it = symbols.find(a.symbol);
        if (it == symbols.end()) {
            PyObject *entry = PyDict_GetItemString(elements.ptr(), a.symbol.c_str());
            long z = 999;
            if (entry) {
                py::object zv = py::reinterpret_steal<py::object>(PySequence_GetItem(entry, 0));
                if (!zv || !PyLong_CheckExact(zv.ptr())) {
                    PyErr_Clear();
                    return py::none();
                }
                z = PyLong_AsLong(zv.ptr());
                if (z == -1 && PyErr_Occurred()) {
                    PyErr_Clear();
                    return py::none();
                }
            }
            py::object sym = steal(
                PyUnicode_FromStringAndSize(a.symbol.data(), static_cast<Py_ssize_t>(a.symbol.size())));
            it = symbols.emplace(a.symbol, std::make_pair(z, std::move(sym))).first;
        }
        sobj[i] = it->second.second.ptr();
        invariants::LocalKey &k = keys[i];
        k.z = it->second.first;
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
    py::object tokens = get_attr(lexer, N.kestrane);
    std::vector<py::object> toks(n), cb(n), held(n);
    // The molecule's kin list: what keeps the atoms that bonds hold weakly.
    py::object kin = steal(PyList_New(n));
    PyObject *zero = PyLong_FromLong(0);  // a small integer: never freed
    for (int i = 0; i < n; ++i) {
        const fastparse::Atom &a = m.atoms[i];
        py::object t = new_instance(tokcls);
        PyObject *o = t.ptr();
        cb[i] = steal(PyList_New(0));
        set(o, N.mol, tokens.ptr());
        set(o, N.numero, num(i).ptr());
        set(o, N.symbol, sobj[i]);
        set(o, N.aromatic, a.aromatic ? Py_True : Py_False);
        set(o, N.bracket, a.bracket ? Py_True : Py_False);
        set(o, N.cbonds, cb[i].ptr());
        set(o, N.hcount, num(a.hcount).ptr());
        set(o, N.charge, num(a.charge).ptr());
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
        held[i] = leaf_weakref(o);
        (*s_kin)(o, kin.ptr());
        Py_INCREF(o);
        PyList_SET_ITEM(kin.ptr(), i, o);
        toks[i] = std::move(t);
    }
    std::vector<py::object> bobj(m.bonds.size());
    bool marked = false;
    for (std::size_t k = 0; k < m.bonds.size(); ++k) {
        const fastparse::Bond &b = m.bonds[k];
        py::object o = new_instance(bondcls);
        py::object pair = steal(PyTuple_Pack(2, held[b.first].ptr(), held[b.second].ptr()));
        PyObject_GC_UnTrack(pair.ptr());  // (two leaves: what the collector would do on its first pass)
        (*s_atoms)(o.ptr(), pair.ptr());
        (*s_type)(o.ptr(), num(b.type).ptr());
        (*s_dir)(o.ptr(), num(b.direction).ptr());
        (*s_broken)(o.ptr(), num(b.broken).ptr());
        (*s_model)(o.ptr(), zero);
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
    // The rank caches, made into tuples only when read.
    for (const std::vector<int> &part : ranked.members) {
        std::vector<py::object> caches =
            deferred_rank_caches(part_ranks(m, part, toks, bobj, keys, ranked.rank));
        for (std::size_t j = 0; j < part.size(); ++j) (*s_rank)(toks[part[j]].ptr(), caches[j].ptr());
    }
    for (int i = 0; i < n; ++i)
        if (PyList_Append(tokens.ptr(), toks[i].ptr()) < 0) throw py::error_already_set();
    py::object ringlist = get_attr(lexer, N.ringlist);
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
