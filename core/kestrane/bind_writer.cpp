// The canonical writer on the token module's own atoms and bonds: the token
// list is read once into plain data, writer.cpp plans and writes, and the
// ring-closure numbers and written marks go back onto the bonds and tokens.
// Anything the plain data cannot stand for (another token or bond class,
// values of other types) gives None, and the token module writes the text
// itself.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "analysis.hpp"
#include "arrays.hpp"
#include "attrnames.hpp"
#include "dict_changes.hpp"
#include "kestrane.hpp"
#include "writer.hpp"
#include "writer_snapshot.hpp"

namespace korvel::kestrane {
namespace {

// Leaves the tokens' written marks and the bonds' ring-closure numbers as
// the text uses them; the atom-order list.
py::list write_back(const Snapshot &s, const writer::Written &w) {
    if (!w.error.empty()) {
        PyErr_SetString(token_module().attr("_TooManyRings").ptr(), w.error.c_str());
        throw py::error_already_set();
    }
    static const AttrName written_name("written"), broken_name("_broken");
    std::vector<char> done(s.tokens.size(), 0);
    for (int t : w.written) done[t] = 1;
    for (std::size_t t = 0; t < s.tokens.size(); ++t)
        set_attr(s.tokens[t], written_name, done[t] ? Py_True : Py_False);
    std::vector<int> number(s.bonds.size(), 0);
    for (std::size_t i = 0; i < w.closures.size(); ++i) number[w.closures[i]] = static_cast<int>(i) + 1;
    for (std::size_t k = 0; k < s.bonds.size(); ++k) set_attr(s.bonds[k], broken_name, py::int_(number[k]));
    py::list order(w.order.size());
    for (std::size_t i = 0; i < w.order.size(); ++i)
        PyList_SET_ITEM(order.ptr(), i, PyLong_FromLongLong(w.order[i]));
    return order;
}

// The start-atom ladder's inputs as the snapshot and the distance matrix
// just computed give them.
struct MatrixStartSource {
    const Snapshot &s;
    const std::int64_t *dist;
    std::size_t n;
    bool numbered;
    const std::vector<std::vector<int>> &parts;
    const std::vector<int> &part_of;
    bool hydrogen(std::size_t p) const { return s.mol.atoms[p].symbol == "H"; }
    long long numero(std::size_t p) const { return s.mol.atoms[p].numero; }
    template <typename Take>
    void distances(std::size_t p, Take &&take) const {
        const std::int64_t *row = dist + p * n;
        if (numbered) {
            for (int q : parts[part_of[p]]) take(row[q]);
        } else {
            for (std::size_t q = 0; q < n; ++q) take(row[q]);
        }
    }
    analysis::FirstBond first_bond(std::size_t p) const {
        const auto &own = s.mol.atom_bonds[p];
        if (own.empty()) return analysis::FirstBond::None;
        const int type = s.mol.bonds[own.front()].type;
        return type == writer::SINGLE     ? analysis::FirstBond::Single
               : type == writer::AROMATIC ? analysis::FirstBond::Aromatic
                                          : analysis::FirstBond::Other;
    }
};

// The start atom from the distance matrix just computed (every row a
// token's row), as the start-atom ladder picks it; -1 when the ladder
// would fail.  `keys` holds the local key ranks; the refined ranks that a
// tie needs are left there for the writer.
int start_from(const Snapshot &s, const py::handle &matrix, writer::KeyRanks &keys) {
    const std::size_t n = s.tokens.size();
    // the writer takes the token at the index of the chosen atom's number
    auto index_of = [n](long long numero) {
        if (numero < 0) numero += static_cast<long long>(n);
        return numero < 0 || numero >= static_cast<long long>(n) ? -1 : static_cast<int>(numero);
    };
    if (s.marked_start >= 0) return index_of(s.mol.atoms[s.marked_start].numero);
    if (!is_numpy_array(matrix)) return -1;
    py::array m = py::reinterpret_borrow<py::array>(matrix);
    if (m.ndim() != 2 || m.dtype().kind() != 'i' || m.itemsize() != 8 || static_cast<std::size_t>(m.shape(0)) != n ||
        static_cast<std::size_t>(m.shape(1)) != n || !(m.flags() & py::array::c_style))
        return -1;
    static const AttrName single_name("SINGLE_BOND"), aromatic_name("AROMATIC_BOND");
    if (!py_eq(module_global(single_name), py::int_(static_cast<int>(writer::SINGLE))) ||
        !py_eq(module_global(aromatic_name), py::int_(static_cast<int>(writer::AROMATIC))))
        return -1;
    const auto *dist = static_cast<const std::int64_t *>(m.data());
    // With every token numbered by its place, a row is 0 outside the
    // atom's own part (no bond reaches there): only the part is read.
    bool numbered = true;
    for (std::size_t p = 0; p < n && numbered; ++p) numbered = s.mol.atoms[p].numero == static_cast<long long>(p);
    std::vector<std::vector<int>> parts;
    std::vector<int> part_of(n, -1);
    if (numbered) {
        for (std::size_t seed = 0; seed < n; ++seed) {
            if (part_of[seed] >= 0) continue;
            const int id = static_cast<int>(parts.size());
            parts.push_back({static_cast<int>(seed)});
            part_of[seed] = id;
            for (std::size_t i = 0; i < parts.back().size(); ++i) {
                const int t = parts.back()[i];
                for (int k : s.mol.atom_bonds[t]) {
                    const int nb = s.mol.other(k, t);
                    if (part_of[nb] < 0) {
                        part_of[nb] = id;
                        parts[id].push_back(nb);
                    }
                }
            }
        }
    }
    const std::vector<analysis::StartAtom> atoms =
        analysis::start_atoms(n, MatrixStartSource{s, dist, n, numbered, parts, part_of});
    analysis::StartChoice choice = analysis::choose_start(atoms);
    if (choice.no_heavy_atom || choice.bad_numero) return -1;
    long long numero = 0;
    if (choice.decided) {
        numero = *choice.decided;
    } else {
        static const AttrName key_name("keyForChiral");
        if (!is_own_chiral_key(module_global(key_name))) return -1;
        const std::vector<int> &local = keys.local;
        if (keys.refined.empty()) keys.refined = writer::refined_ranks(s.mol, local);
        const std::vector<int> &refined = keys.refined;
        std::vector<std::size_t> tied = choice.tied;
        std::stable_sort(tied.begin(), tied.end(), [&](std::size_t x, std::size_t y) {
            return std::make_pair(local[x], refined[x]) < std::make_pair(local[y], refined[y]);
        });
        numero = s.mol.atoms[tied.front()].numero;
    }
    return index_of(numero);
}

// The token module's tables that the writer follows, as last read into
// its rules: read again whenever one of them is rebound or a dictionary or
// set among them is changed in place (compared with a copy of it as read).
struct RuleTables {
    PyObject *valences = nullptr, *organic = nullptr, *aromatic = nullptr, *orders = nullptr;
    std::vector<py::object> keep;  // the tables read, so no address is reused meanwhile
    std::vector<std::pair<PyObject *, py::object>> copies;  // (mutable table, its content as read)
    // every mutable table is watched, and none has changed since the change
    // count `changes` when they were last found equal to their copies
    bool watched = false;
    std::uint64_t changes = 0;
    bool usable = false;
};

// PySet_CheckExact came with Python 3.10; this reads the same on 3.9.
bool is_exact_set(PyObject *o) { return Py_TYPE(o) == &PySet_Type; }

// A copy of a table that can change in place (a dictionary or a set), or
// nothing for one that cannot.
py::object content_of(PyObject *table) {
    PyObject *copy = nullptr;
    if (PyDict_CheckExact(table)) copy = PyDict_Copy(table);
    else if (is_exact_set(table)) copy = PyFrozenSet_New(table);
    else return py::object();
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(copy);
}

bool unchanged(RuleTables &t) {
    if (t.watched && t.changes == dict_changes()) return true;  // not changed since found equal
    const std::uint64_t changes = dict_changes();
    for (const auto &[table, copy] : t.copies) {
        const int same = PyObject_RichCompareBool(table, copy.ptr(), Py_EQ);
        if (same < 0) PyErr_Clear();
        if (same != 1) return false;
    }
    t.changes = changes;
    return true;
}
RuleTables &rule_tables() {
    static RuleTables *t = new RuleTables();  // kept for the process
    return *t;
}

bool read_symbols(PyObject *table, std::set<std::string> &out) {
    if (!table || (!PyFrozenSet_CheckExact(table) && !is_exact_set(table))) return false;
    for (py::handle item : py::reinterpret_borrow<py::object>(table)) {
        if (!PyUnicode_CheckExact(item.ptr())) return false;
        out.insert(utf8_of(item));
    }
    return true;
}

bool read_rules(PyObject *valences, PyObject *organic, PyObject *aromatic, PyObject *orders, writer::Rules &r) {
    if (!valences || !PyDict_CheckExact(valences)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(valences, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || !PyTuple_CheckExact(value)) return false;
        std::vector<long long> vals;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(value); ++k) {
            long long v = 0;
            if (!try_exact_int(PyTuple_GET_ITEM(value, k), v)) return false;
            vals.push_back(v);
        }
        r.valences[utf8_of(key)] = std::move(vals);
    }
    long long limit = 0;
    if (!orders || !try_exact_int(orders, limit) || limit < 1) return false;
    r.stereo_orders = static_cast<std::size_t>(limit);
    return read_symbols(organic, r.organic) && read_symbols(aromatic, r.aromatic_organic);
}

// True when the writer's rules are those of the token module's tables as
// they stand (read again if one was rebound); false when a table holds what
// the plain rules cannot stand for, and the token module writes.
bool rules_follow(const py::object &token_mod) {
    PyObject *space = PyModule_GetDict(token_mod.ptr());  // borrowed
    if (!space) {
        PyErr_Clear();
        return false;
    }
    static const AttrName valences_name("_VALENCES"), organic_name("ORGANIC_SUBSET"),
        aromatic_name("AROMATIC_ORGANIC"), orders_name("_STEREO_ORDERS");
    // absent (or unreadable) is as no table
    auto entry = [space](const AttrName &name) {
        PyObject *v = PyDict_GetItemWithError(space, name.ptr());
        if (!v) PyErr_Clear();
        return v;
    };
    PyObject *valences = entry(valences_name), *organic = entry(organic_name), *aromatic = entry(aromatic_name),
             *orders = entry(orders_name);
    RuleTables &t = rule_tables();
    if (valences == t.valences && organic == t.organic && aromatic == t.aromatic && orders == t.orders &&
        unchanged(t))
        return t.usable;
    writer::Rules r;
    t.usable = read_rules(valences, organic, aromatic, orders, r);
    if (t.usable) writer::set_rules(std::move(r));
    t.valences = valences;
    t.organic = organic;
    t.aromatic = aromatic;
    t.orders = orders;
    t.keep.clear();
    t.copies.clear();
    t.changes = dict_changes();
    t.watched = true;
    for (PyObject *o : {valences, organic, aromatic, orders}) {
        if (!o) continue;
        t.keep.push_back(py::reinterpret_borrow<py::object>(o));
        if (py::object copy = content_of(o)) {
            // a set cannot be watched: it is compared on every writing
            t.watched = t.watched && watch_dict(o);
            t.copies.emplace_back(o, std::move(copy));
        }
    }
    return t.usable;
}

// (text, atom-order list, ring closures) of the molecule from `start`, the
// bonds' `_broken` and the tokens' `written` left as the text uses them;
// None when the token module must write it.
py::object write_tokens(py::handle tokens, py::handle start, bool isomeric, bool full_h) {
    const py::object smitokens = token_module();
    if (!rules_follow(smitokens)) return py::none();
    std::optional<Snapshot> s = read_molecule(tokens, smitokens);
    if (!s) return py::none();
    writer::Written w = writer::write(s->mol, start_of(*s, start), isomeric, full_h);
    py::list order = write_back(*s, w);
    count_compiled(CompiledPath::TokenWriter);
    return py::make_tuple(text_of_utf8(w.text), order, py::int_(w.closures.size()));
}

// The ring-closure bonds of the walk from `start`, every token an atom of
// it, in the order met; None when the token module must walk.
py::object ring_closure_bonds(py::handle tokens, py::handle start) {
    std::optional<Snapshot> s = read_molecule(tokens);
    if (!s) return py::none();
    py::list out;
    for (int k : writer::ring_closures(s->mol, start_of(*s, start))) out.append(s->bonds[k]);
    count_compiled(CompiledPath::RingClosures);
    return std::move(out);
}

// (root token, rank of every token in list order, symmetries as lists of
// the position each token maps onto, -1 for none) of the order that writes
// the smallest isomeric text of the part of `start`, every token an atom;
// None when the token module must search (the list holds what the plain
// data cannot stand for, or a text of the part cannot be written).
py::object stereo_search_tokens(py::handle tokens, py::handle start) {
    const py::object smitokens = token_module();
    if (!rules_follow(smitokens)) return py::none();
    std::optional<Snapshot> s = read_molecule(tokens, smitokens);
    if (!s) return py::none();
    const int at = start_of(*s, start);
    if (at < 0) return py::none();
    const writer::StereoSearch found = writer::stereo_search(s->mol, at);
    if (found.root < 0) return py::none();
    const std::size_t n = s->tokens.size();
    py::list ranks(n);
    for (std::size_t i = 0; i < n; ++i) ranks[i] = py::int_(found.ranks[i]);
    py::list symmetries;
    for (const std::vector<int> &image : found.symmetries) {
        py::list row(n);
        for (std::size_t i = 0; i < n; ++i) row[i] = py::int_(image[i]);
        symmetries.append(row);
    }
    count_compiled(CompiledPath::StereoSearch);
    return py::make_tuple(s->tokens[static_cast<std::size_t>(found.root)], ranks, symmetries);
}

// The tokens whose tetrahedral mark names no stereo feature of the
// molecule, in list order (writer::meaningless_marks); None when the token
// module must look for them.
py::object meaningless_mark_tokens(py::handle tokens) {
    const py::object smitokens = token_module();
    if (!rules_follow(smitokens)) return py::none();
    std::optional<Snapshot> s = read_molecule(tokens, smitokens);
    if (!s) return py::none();
    py::list out;
    for (int t : writer::meaningless_marks(s->mol)) out.append(s->tokens[static_cast<std::size_t>(t)]);
    count_compiled(CompiledPath::MeaninglessMarks);
    return std::move(out);
}

py::object &own_chiral_key() {
    static py::object key;
    return key;
}

// The methods a writing calls through the molecule and its start token, as
// the classes held them when the module was made.
struct OwnMethod {
    PyTypeObject *cls;
    PyObject *name;  // interned, kept for the process
    PyObject *original;
};
std::vector<OwnMethod> &own_methods() {
    static std::vector<OwnMethod> methods;
    return methods;
}

}  // namespace

bool own_writer_methods() {
    for (const OwnMethod &m : own_methods())
        if (class_entry(m.cls, m.name) != m.original) return false;
    return true;
}

namespace {

// True when the object's own attributes hold one of `names`: a method put
// on the instance, which a call through the instance takes.
bool instance_holds(const py::handle &obj, std::initializer_list<const AttrName *> names) {
    static const AttrName dict_name("__dict__");
    PyObject *dict = PyObject_GetAttr(obj.ptr(), dict_name.ptr());
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    bool held = false;
    if (PyDict_Check(dict)) {
        for (const AttrName *name : names)
            if (PyDict_GetItemWithError(dict, name->ptr())) {
                held = true;
                break;
            }
        if (PyErr_Occurred()) PyErr_Clear();
    }
    Py_DECREF(dict);
    return held;
}

}  // namespace

namespace {

const AttrName &write_name() {
    static const AttrName *name = new AttrName("getSmiles");  // kept for the process
    return *name;
}

const AttrName &populate_name() {
    static const AttrName *name = new AttrName("populatebrokenbonds");  // kept for the process
    return *name;
}

PyTypeObject *own_token_class() {
    static const AttrName token_name("SmiToken");
    return reinterpret_cast<PyTypeObject *>(module_global(token_name).ptr());
}

// True when a call of `name` through `tok` takes the token class's own
// method (not one of a subclass, nor one put on the token).
bool takes_own(const py::handle &tok, const AttrName &name) {
    PyObject *original = class_entry(own_token_class(), name.ptr());
    PyObject *found = PyObject_GetAttr(tok.ptr(), name.ptr());
    if (!found) {
        PyErr_Clear();  // the methods' way raises it
        return false;
    }
    const bool own =
        PyMethod_Check(found) && PyMethod_GET_SELF(found) == tok.ptr() && PyMethod_GET_FUNCTION(found) == original;
    Py_DECREF(found);
    return own;
}

}  // namespace

bool every_token_writes_own(const py::list &tokens) {
    for (py::handle tok : tokens)
        if (!takes_own(tok, write_name()) || !takes_own(tok, populate_name())) return false;
    return true;
}

bool no_instance_writer_methods(const py::handle &mol, const py::list &tokens) {
    static const AttrName start_name("getSmilesStart"), recreate_name("recreatebrokenbonds"),
        distances_name("computedistances"), clear_name("clearbrokens");
    if (instance_holds(mol, {&start_name, &recreate_name, &distances_name, &clear_name})) return false;
    // The writer and ring walk that a writing calls through a token (a
    // subclass's, or one put on the token, reads the preparation's numbers)
    // must be the token class's own: the ring walk of the first token, the
    // writer of the start token (looked at once the start is known, by
    // `write_own_molecule`), and both of every token of another class,
    // which the compiled writing leaves to the methods.
    if (tokens.size() > 0 && !takes_own(tokens[0], populate_name())) return false;
    PyTypeObject *token_class = own_token_class();
    for (py::handle tok : tokens)
        if (Py_TYPE(tok.ptr()) != token_class &&
            (!takes_own(tok, write_name()) || !takes_own(tok, populate_name())))
            return false;
    return true;
}

py::object write_own_molecule(const py::handle &mol, const py::list &tokens, bool isomeric, bool full_h,
                              bool &start_writes) {
    start_writes = false;
    if (!own_writer_methods()) return py::none();
    const py::object smitokens = token_module();
    if (!rules_follow(smitokens)) return py::none();
    std::optional<Snapshot> s = read_molecule(tokens, smitokens);
    if (!s) return py::none();
    // the adjacency rows of the distances: the numbers of the atoms that
    // each token's bonds reach, every bond counted
    const std::size_t n = s->tokens.size();
    const long long size = static_cast<long long>(n);
    // (rows taken from the last writing of this thread, so that their room
    // is reused; a writing started meanwhile finds none and makes its own;
    // only the first n rows are read)
    thread_local std::vector<std::vector<std::size_t>> spare_rows;
    std::vector<std::vector<std::size_t>> succ;
    succ.swap(spare_rows);
    if (succ.size() < n) succ.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
        succ[p].clear();
        for (int k : s->mol.atom_bonds[p]) {
            long long q = s->mol.atoms[s->mol.other(k, static_cast<int>(p))].numero;
            if (q < -size || q >= size) return py::none();  // the methods' way raises
            succ[p].push_back(static_cast<std::size_t>(q < 0 ? q + size : q));
        }
    }
    py::object matrix = store_molecule_distances(py::reinterpret_borrow<py::object>(mol), tokens, succ);
    if (succ.size() <= 4096) spare_rows.swap(succ);  // kept unless a giant's
    // the invariant ranks that a tie for the start and the writer both read
    writer::KeyRanks keys;
    keys.local = writer::local_key_ranks(s->mol);
    const int start = start_from(*s, matrix, keys);
    if (start < 0) return py::none();
    // a writer put on the start token is called, after the preparation
    if (!takes_own(s->tokens[static_cast<std::size_t>(start)], write_name())) {
        start_writes = true;
        return py::none();
    }
    writer::Written w = writer::write(s->mol, start, isomeric, full_h, &keys);
    if (!w.error.empty()) return py::none();  // raised by the methods' way, after its resets
    py::list order = write_back(*s, w);
    static const AttrName count_name("_ringsmiles");
    set_attr(mol, count_name, py::int_(w.closures.size()));
    count_compiled(CompiledPath::MoleculeWriter);
    return py::make_tuple(text_of_utf8(w.text), order);
}

std::optional<std::vector<std::pair<int, int>>> own_invariant_keys(const py::handle &tokens) {
    std::optional<Snapshot> s = read_molecule(tokens);
    if (!s) return std::nullopt;
    const std::vector<int> local = writer::local_key_ranks(s->mol);
    const std::vector<int> refined = writer::refined_ranks(s->mol, local);
    std::vector<std::pair<int, int>> keys(local.size());
    for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = {local[i], refined[i]};
    return keys;
}

bool is_own_chiral_key(const py::handle &keyfn) {
    return own_chiral_key() && keyfn.ptr() == own_chiral_key().ptr();
}

void bind_writer_functions(py::module_ m) {
    // the writer's tables are the token module's: read now, and a module
    // whose tables cannot be read fails its import
    if (!rules_follow(token_module()))
        raise(PyExc_ImportError, "kestrane: the token module's writer tables (_VALENCES, ORGANIC_SUBSET, "
                                 "AROMATIC_ORGANIC, _STEREO_ORDERS) cannot be read");
    // the sort key the module imported, before any caller could rebind it
    undo_if_import_fails([previous = own_chiral_key()] { own_chiral_key() = previous; });
    own_chiral_key() = m.attr("keyForChiral");
    own_chiral_key().inc_ref();  // kept for the process, like the module's types
    undo_if_import_fails([kept = own_methods().size()] {
        std::vector<OwnMethod> &methods = own_methods();
        for (std::size_t i = kept; i < methods.size(); ++i) {
            Py_XDECREF(methods[i].original);
            Py_DECREF(methods[i].name);
        }
        methods.resize(kept);
    });
    PyTypeObject *mol_class = reinterpret_cast<PyTypeObject *>(m.attr("Kestrane").ptr());
    PyTypeObject *token_class = reinterpret_cast<PyTypeObject *>(m.attr("SmiToken").ptr());
    for (auto [cls, name] : {std::pair{mol_class, "getSmilesStart"}, std::pair{mol_class, "recreatebrokenbonds"},
                             std::pair{mol_class, "computedistances"}, std::pair{mol_class, "clearbrokens"},
                             std::pair{token_class, "getSmiles"}, std::pair{token_class, "populatebrokenbonds"}}) {
        PyObject *entry = class_entry(cls, name);
        Py_XINCREF(entry);  // kept for the process
        PyObject *interned = PyUnicode_InternFromString(name);
        if (!interned) throw py::error_already_set();
        own_methods().push_back({cls, interned, entry});
    }
    m.def("_writesmiles", &write_tokens, py::arg("tokens"), py::arg("start"), py::arg("isomeric"),
          py::arg("fullH"), "Canonical text of a token list from `start`, or None.");
    m.def("_ringclosures", &ring_closure_bonds, py::arg("tokens"), py::arg("start"),
          "Ring-closure bonds of the writing walk from `start`, or None.");
    m.def("_stereosearch", &stereo_search_tokens, py::arg("tokens"), py::arg("start"),
          "Start token, ranks and symmetries of the smallest isomeric text of the part of `start`, or None.");
    m.def("_meaninglessmarks", &meaningless_mark_tokens, py::arg("tokens"),
          "The tokens whose tetrahedral mark names no stereo feature of the molecule, or None.");
}

}  // namespace korvel::kestrane
