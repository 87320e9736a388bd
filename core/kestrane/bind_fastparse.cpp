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

// A slot of a class, written through its descriptor.
struct Slot {
    PyObject *descr = nullptr;  // borrowed: the class holds it, and the checks that it stays
    void operator()(PyObject *obj, PyObject *value) const {
        if (Py_TYPE(descr)->tp_descr_set(descr, obj, value) < 0) throw py::error_already_set();
    }
};
std::optional<Slot> slot_of(const py::handle &cls, const AttrName &name) {
    PyObject *dict = reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict;
    PyObject *d = dict ? PyDict_GetItem(dict, name.ptr()) : nullptr;
    if (!d || !Py_TYPE(d)->tp_descr_set) return std::nullopt;
    return Slot{d};
}

// An object left out of the collector's walks: it is on no reference cycle
// (a bond holds its atoms weakly, a bond list holds bonds only, a weak
// reference without callback holds nothing), so reference counting frees it
// and the collections of a long run need not visit it.
py::object untracked(py::object o) {
    PyObject_GC_UnTrack(o.ptr());
    return o;
}

// The atoms of a molecule just read (either way), when they are exactly
// its kin list, are left out of the collector's walks too, for the life of
// the lexer that read them (the molecule keeps it): they are held in
// cycles (each atom holds the token list and the kin list that hold it),
// but while the lexer lives its token list keeps them anyway.
// When the lexer goes, a callback of a weak reference to it puts the kin
// list, every atom of it and its member dictionary back under the
// collector, so that whatever cycles they are in by then are freed as any
// others.  An atom that may lead back to the molecule (a hydrogen made for
// it holds it) puts them back at once, as it joins the kin list (module
// bonds): otherwise the molecule, held in a cycle through atoms the
// collector does not see, would never go.  Two registries, keyed by
// address, keep each reference alive until then and lead from either to
// the other (one callback serves every reference).
struct Untracked {
    PyObject *refs = PyDict_New();  // kin list -> weak reference
    PyObject *kins = PyDict_New();  // weak reference -> kin list
    PyObject *parsers = PyDict_New();  // kin list -> weak reference to the parser
};
Untracked &untracked_kins() {
    static Untracked *u = new Untracked();  // kept for the process
    if (!u->refs || !u->kins || !u->parsers) throw py::error_already_set();
    return *u;
}

void track_again(PyObject *o) {
    if (o && PyObject_IS_GC(o) && !PyObject_GC_IsTracked(o)) PyObject_GC_Track(o);
}

// The entry of `key` taken out of `dict` (a new reference), or null.
py::object take(PyObject *dict, PyObject *key) {
    py::object k = steal(PyLong_FromVoidPtr(key));
    PyObject *value = PyDict_GetItemWithError(dict, k.ptr());  // borrowed
    if (!value) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    py::object held = py::reinterpret_borrow<py::object>(value);
    if (PyDict_DelItem(dict, k.ptr()) < 0) throw py::error_already_set();
    return held;
}

// The object a weak reference names, with its member dictionary, back
// under the collector, if it still lives.
void track_reader(PyObject *ref) {
    PyObject *o = PyWeakref_GetObject(ref);  // borrowed; None once gone
    if (!o || o == Py_None) return;
    track_again(o);
    PyObject **dict = _PyObject_GetDictPtr(o);
    if (dict) track_again(*dict);
}

// A kin list, every atom of it and its member dictionary back under the
// collector, with the lexer and parser that read them, and the list out
// of the registries.
void track_kin_again(PyObject *kin) {
    track_again(kin);
    // (an index walk: tracking runs no code, but the size is read each time)
    for (Py_ssize_t i = 0; PyList_Check(kin) && i < PyList_GET_SIZE(kin); ++i) {
        PyObject *atom = PyList_GET_ITEM(kin, i);
        track_again(atom);
        PyObject **dict = _PyObject_GetDictPtr(atom);
        if (dict) track_again(*dict);
    }
    Untracked &u = untracked_kins();
    py::object ref = take(u.refs, kin);
    if (ref) {
        take(u.kins, ref.ptr());
        track_reader(ref.ptr());  // (gone already when called for its death)
    }
    py::object parser = take(u.parsers, kin);
    if (parser) track_reader(parser.ptr());
}

// The callback.
PyObject *lexer_gone(PyObject *, PyObject *ref) {
    try {
        py::object keep = py::reinterpret_borrow<py::object>(ref);  // the registry may hold its last reference
        py::object kin = take(untracked_kins().kins, ref);
        if (kin) track_kin_again(kin.ptr());
    } catch (py::error_already_set &e) {
        e.restore();
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Registers the kin list `kin` to be put back under the collector when
// `lexer` goes, then leaves it, its atoms and their dictionaries out; nothing
// for a lexer without weak references.
bool untrack_while_alive(PyObject *lexer, PyObject *kin) {
    static PyMethodDef def = {"_lexer_gone", lexer_gone, METH_O, nullptr};
    static PyObject *callback = PyCFunction_New(&def, nullptr);  // kept for the process
    if (!callback) throw py::error_already_set();
    if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(lexer))) return false;
    Untracked &u = untracked_kins();
    py::object ref = steal(PyWeakref_NewRef(lexer, callback));
    py::object rkey = steal(PyLong_FromVoidPtr(ref.ptr())), kkey = steal(PyLong_FromVoidPtr(kin));
    if (PyDict_SetItem(u.kins, rkey.ptr(), kin) < 0) throw py::error_already_set();
    if (PyDict_SetItem(u.refs, kkey.ptr(), ref.ptr()) < 0) {
        PyDict_DelItem(u.kins, rkey.ptr());
        throw py::error_already_set();
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kin); ++i) {
        PyObject *atom = PyList_GET_ITEM(kin, i);
        PyObject **dict = _PyObject_GetDictPtr(atom);
        if (dict && *dict && PyObject_GC_IsTracked(*dict)) PyObject_GC_UnTrack(*dict);
        if (PyObject_GC_IsTracked(atom)) PyObject_GC_UnTrack(atom);
    }
    if (PyObject_GC_IsTracked(kin)) PyObject_GC_UnTrack(kin);
    // the reference holds only the process-long callback
    if (PyObject_GC_IsTracked(ref.ptr())) PyObject_GC_UnTrack(ref.ptr());
    return true;
}

}  // namespace

bool leave_out_read_atoms(py::handle tokens, py::handle lexer) {
    static const AttrName kin_name{"_kin"};
    PyObject *list = tokens.ptr();
    if (!PyList_CheckExact(list) || PyList_GET_SIZE(list) == 0) return false;
    const Py_ssize_t n = PyList_GET_SIZE(list);
    py::object kin = py::reinterpret_steal<py::object>(PyObject_GetAttr(PyList_GET_ITEM(list, 0), kin_name.ptr()));
    if (!kin) {
        PyErr_Clear();
        return false;
    }
    if (!PyList_CheckExact(kin.ptr()) || PyList_GET_SIZE(kin.ptr()) != n) return false;
    std::vector<PyObject *> atoms(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *atom = PyList_GET_ITEM(list, i);
        if (!PyObject_IS_GC(atom)) return false;
        PyObject *own = PyObject_GetAttr(atom, kin_name.ptr());
        if (!own) {
            PyErr_Clear();
            return false;
        }
        Py_DECREF(own);  // the atom holds it
        if (own != kin.ptr()) return false;
        atoms[i] = atom;
    }
    // (the lookups ran no code that changes either list: slots, read plainly)
    if (PyList_GET_SIZE(list) != n || PyList_GET_SIZE(kin.ptr()) != n) return false;
    std::sort(atoms.begin(), atoms.end());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!std::binary_search(atoms.begin(), atoms.end(), PyList_GET_ITEM(kin.ptr(), i))) return false;
    return untrack_while_alive(lexer.ptr(), kin.ptr());
}

namespace {

// Objects left out of the collector when nothing they hold can lead back
// to them: each holds only objects outside the collector (numbers, texts,
// None), its own class, a member dictionary of such values, or objects given
// before it in the same call (the end symbols and the stacks a parse leaves
// in its parser).
struct PlainCheck {
    PyObject *self;
    const std::vector<PyObject *> *done;
    std::vector<PyObject *> dicts;
    bool ok = true;
};
int plain_referent(PyObject *o, void *arg) {
    auto *c = static_cast<PlainCheck *>(arg);
    if (!o || !PyObject_IS_GC(o) || o == reinterpret_cast<PyObject *>(Py_TYPE(c->self))) return 0;
    if (std::find(c->done->begin(), c->done->end(), o) != c->done->end()) return 0;
    if (PyDict_CheckExact(o) && c->dicts.empty()) {
        PyObject **own = _PyObject_GetDictPtr(c->self);
        if (own && *own == o) {
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(o, &pos, &key, &value))
                if (PyObject_IS_GC(key) || PyObject_IS_GC(value)) c->ok = false;
            c->dicts.push_back(o);
            return 0;
        }
    }
    c->ok = false;
    return 0;
}
void leave_plain(py::handle objects) {
    if (!PyTuple_Check(objects.ptr())) return;
    std::vector<PyObject *> done;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(objects.ptr()); ++i) {
        PyObject *o = PyTuple_GET_ITEM(objects.ptr(), i);
        if (!PyObject_IS_GC(o) || !PyObject_GC_IsTracked(o)) continue;
        PlainCheck check{o, &done, {}, true};
        traverseproc visit = Py_TYPE(o)->tp_traverse;
        if (!visit || visit(o, plain_referent, &check) != 0 || !check.ok) continue;
        for (PyObject *d : check.dicts)
            if (PyObject_GC_IsTracked(d)) PyObject_GC_UnTrack(d);
        PyObject_GC_UnTrack(o);
        done.push_back(o);
    }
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
        cb[i] = untracked(steal(PyList_New(0)));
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
        held[i] = untracked(steal(PyWeakref_NewRef(o, nullptr)));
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
        py::object pair = untracked(steal(PyTuple_Pack(2, held[b.first].ptr(), held[b.second].ptr())));
        (*s_atoms)(o.ptr(), pair.ptr());
        (*s_type)(o.ptr(), num(b.type).ptr());
        (*s_dir)(o.ptr(), num(b.direction).ptr());
        (*s_broken)(o.ptr(), num(b.broken).ptr());
        (*s_model)(o.ptr(), zero);
        marked |= b.direction != 0;
        bobj[k] = untracked(std::move(o));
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
    m.def("_leaveplain", [](py::args objects) { leave_plain(objects); },
          "Leave out of the garbage collector each object given that holds only numbers, texts, None, "
          "its class, a member dictionary of such values, or objects given before it.");
    m.def(
        "_trackagain", [](py::handle kin) { track_kin_again(kin.ptr()); }, py::arg("kin"),
        "Put the atoms of the kin list `kin` back under the garbage collector, with their member "
        "dictionaries (a molecule joined by atoms that may lead back to it).");
}

}  // namespace korvel::kestrane

namespace korvel::kestrane {

// The lexer and the parser a molecule keeps, out of the collector's walks
// with its atoms: neither leads back to the molecule (the parser's `token`
// is the lexer's bound method, the lexer holds the token list), and the
// molecule, on no cycle itself, frees them by reference counting.  They
// are put back with the atoms, when an atom that may lead back to the
// molecule joins them (the lexer holds their token list).  (The bound
// method stays walked: its type's deallocation assumes it is.)
void leave_out_reader(py::handle tokens, py::handle lexer, py::handle parser) {
    static const AttrName kin_name{"_kin"};
    if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(parser.ptr())) || !PyList_CheckExact(tokens.ptr()) ||
        PyList_GET_SIZE(tokens.ptr()) == 0)
        return;
    py::object kin = py::reinterpret_steal<py::object>(PyObject_GetAttr(PyList_GET_ITEM(tokens.ptr(), 0), kin_name.ptr()));
    if (!kin) throw py::error_already_set();
    Untracked &u = untracked_kins();
    py::object ref = steal(PyWeakref_NewRef(parser.ptr(), nullptr));
    py::object key = steal(PyLong_FromVoidPtr(kin.ptr()));
    if (PyDict_SetItem(u.parsers, key.ptr(), ref.ptr()) < 0) throw py::error_already_set();
    auto leave = [](PyObject *o) {
        if (!o || !PyObject_IS_GC(o) || !PyObject_GC_IsTracked(o)) return;
        PyObject **dict = _PyObject_GetDictPtr(o);
        if (dict && *dict && PyObject_GC_IsTracked(*dict)) PyObject_GC_UnTrack(*dict);
        PyObject_GC_UnTrack(o);
    };
    leave(ref.ptr());  // it holds nothing
    leave(lexer.ptr());
    leave(parser.ptr());
}

}  // namespace korvel::kestrane
