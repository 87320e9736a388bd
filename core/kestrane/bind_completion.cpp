// Completion of a parsed molecule: chirality normalisation, hydrogens made
// explicit or folded (with the chirality correction of their holders), the
// cis/trans isomer values; token removal and renumbering.
#include <optional>
#include <tuple>
#include <unordered_map>

#include "attrnames.hpp"
#include "isogroups.hpp"
#include "kestrane.hpp"

namespace korvel::kestrane {

namespace {

// The token class's answers, for the isomer rules.  The group steps of a
// molecule of a subclass go through its own methods.
class PyIsoAtoms : public IsoAtoms {
public:
    explicit PyIsoAtoms(py::handle mol = py::handle()) {
        if (mol && !is_own_molecule(mol)) mol_ = py::reinterpret_borrow<py::object>(mol);
    }
    int id(const py::handle &t) { return ids_.of(t); }
    const py::object &obj(int k) const { return ids_.objects[k]; }

    bool bonded(int a, int b) override { return truth(obj(a).attr("hasbondto")(obj(b))); }
    bool double_bonded(int a, int b) override { return truth(obj(a).attr("hasbondto")(obj(b), 2)); }
    bool heavier(int a, int b, int excluded) override {
        py::list ea, eb;
        ea.append(obj(excluded));
        eb.append(obj(excluded));
        py::object wa = obj(a).attr("fragmentweight")(ea);
        py::object wb = obj(b).attr("fragmentweight")(eb);
        return py_gt(wa, wb);
    }
    bool isolated(int a) override { return truth(obj(a).attr("isolatediso")); }
    std::vector<int> neighbours(int a) override {
        std::vector<int> out;
        for (py::handle n : obj(a).attr("_bonds")) out.push_back(id(n));
        return out;
    }
    void negate_raw(int a) override {
        obj(a).attr("_rawiso") = checked(PyNumber_Negative(obj(a).attr("_rawiso").ptr()));
    }
    void copy_raw(int from, int to) override { obj(to).attr("_rawiso") = obj(from).attr("_rawiso"); }
    bool same_raw(int a, int b) override { return py_eq(obj(a).attr("rawiso"), obj(b).attr("rawiso")); }
    void set_iso(int a, int value) override { obj(a).attr("_iso") = value; }

    IsoGroup split(IsoGroup &group) override {
        if (!mol_) return IsoAtoms::split(group);
        py::list lst = as_list(group);
        IsoGroup part = ids_of(mol_.attr("splitIsoGroup")(lst));
        group = ids_of(lst);
        return part;
    }
    void reduce(IsoGroup &group) override {
        if (!mol_) return IsoAtoms::reduce(group);
        py::list lst = as_list(group);
        mol_.attr("ReduceIsoGroup")(lst);
        group = ids_of(lst);
    }

    // A group as a Python list of tokens, and back.
    py::list as_list(const IsoGroup &group) const {
        py::list lst;
        for (int k : group) lst.append(obj(k));
        return lst;
    }
    IsoGroup ids_of(const py::handle &lst) {
        IsoGroup ids;
        for (py::handle t : lst) ids.push_back(id(t));
        return ids;
    }

private:
    ObjectIds ids_;
    py::object mol_;  // set for a molecule of a subclass
};

// Renumbering and removal as the molecule offers them: directly for the
// module's own class, through the molecule's methods for a subclass.
void renumber(const py::handle &self) {
    if (is_own_molecule(self))
        normalize_numeros(self);
    else
        self.attr("normalizeNumeros")();
}
void take_out(const py::handle &self, const py::handle &token) {
    if (is_own_molecule(self))
        remove_token(self, token);
    else
        self.attr("remove")(token);
}

long list_index(const py::object &lst, const py::handle &item) {
    return lst.attr("index")(item).cast<long>();
}

// The token module as imported now (read from the imported modules first:
// an import statement's machinery, run for every hydrogen made, cost more
// than the rest of making it).
py::module_ token_module_of_completion() {
    static const AttrName name("korvel.core.smitokens");
    if (PyObject *m = PyImport_GetModule(name.ptr())) return py::reinterpret_steal<py::module_>(m);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import("korvel.core.smitokens");
}

// True when every token's number is its place in the list (as the grammar
// delivers them).
bool numbered_by_place(const py::object &tokens) {
    if (!PyList_CheckExact(tokens.ptr())) return false;
    Py_ssize_t i = 0;
    for (py::handle t : tokens) {
        py::object n = t.attr("numero");
        if (!PyLong_CheckExact(n.ptr()) || PyLong_AsSsize_t(n.ptr()) != i++) return false;
    }
    return true;
}

// True when every token is an instance of the token class itself (no
// subclass whose members could read the list or the numbers meanwhile).
bool plain_tokens(const py::object &tokens, const py::object &token_class) {
    for (py::handle t : tokens)
        if (Py_TYPE(t.ptr()) != reinterpret_cast<PyTypeObject *>(token_class.ptr())) return false;
    return true;
}

// The token class as the module imported it, with the members the
// completion reads of every token: a token of exactly that class, while
// the class still holds them and reads its attributes the usual way, gives
// `chiral` 0 when its `_chiralclass` is None and `rawiso` as `_rawiso`,
// which are then read directly.
struct StockTokens {
    PyTypeObject *cls = nullptr;
    PyObject *chiral = nullptr, *rawiso = nullptr;  // kept for the process
    // what making hydrogens reads of a holder: `valence - grade` less its
    // hydrogen atoms is then its `_hcount`, and `hcount` is `_hcount`
    PyObject *valence = nullptr, *grade = nullptr, *hcount = nullptr;
};
StockTokens &stock_tokens() {
    static StockTokens stock;
    return stock;
}
// The class still is as taken; then `of_stock(t)` tells a token of it.
bool stock_class_holds() {
    const StockTokens &s = stock_tokens();
    return s.cls && s.cls->tp_getattro == PyObject_GenericGetAttr && class_entry(s.cls, "chiral") == s.chiral &&
           class_entry(s.cls, "rawiso") == s.rawiso;
}
// ... and its members that count hydrogens too.
bool stock_counts_hold() {
    const StockTokens &s = stock_tokens();
    return stock_class_holds() && s.valence && class_entry(s.cls, "valence") == s.valence &&
           class_entry(s.cls, "grade") == s.grade && class_entry(s.cls, "hcount") == s.hcount;
}
bool of_stock(const py::handle &t) { return Py_TYPE(t.ptr()) == stock_tokens().cls; }

// What `SmiToken(mol, -1, "H").setcbondto(holder)` runs, as the module
// imported it: the token class's constructor and `setcbondto`, the bond
// class that one makes (its module's `SmiBond`) and its constructor, the
// bond module's helpers that hold the bond's atoms, and how each class
// makes and sets its instances.
struct StockHydrogens {
    PyObject *init = nullptr, *setcbondto = nullptr, *token_globals = nullptr;  // kept for the process
    PyObject *bond_cls = nullptr, *bond_init = nullptr, *bond_globals = nullptr;
    PyObject *hold = nullptr, *owned = nullptr, *kinned = nullptr, *ref = nullptr;
    newfunc token_new = nullptr, bond_new = nullptr;
};
StockHydrogens &stock_hydrogens() {
    static StockHydrogens stock;
    return stock;
}

// Names read and written on every token, interned once.
struct Names {
    AttrName chiral{"chiral"}, chiralclass{"_chiralclass"}, rawiso{"rawiso"}, raw{"_rawiso"}, symbol{"symbol"},
        normalize{"normalizeChiral"}, iso{"_iso"}, invalid{"invalid"}, cbonds{"cbonds"}, linkedto{"linkedto"},
        hcount{"hcount"}, hcount_{"_hcount"}, valence{"valence"}, grade{"grade"}, setcbondto{"setcbondto"},
        absolute{"_absolutechiral"}, numero{"numero"}, numero_{"_numero"}, direction{"direction"},
        haschirality{"_haschirality"}, mol{"_mol"}, aromatic{"_aromatic"}, bracket{"bracket"}, charge{"charge"},
        mass{"_atomicMass"}, applidata{"applidata"}, chiralnumber{"_chiralnumber"}, isolated{"isolatediso"},
        distances{"_SmiToken__distances"}, dindex{"_distanceIndex"}, written{"written"}, firstlayer{"firstlayer"},
        lastlayer{"lastlayer"}, firstnode{"firstnode"}, kin{"_kin"}, atoms{"_atoms"}, bond_type{"bondType"},
        broken{"_broken"}, modelbroken{"_modelbroken"};
};
const Names &names() {
    static const Names *n = new Names();  // kept for the process
    return *n;
}

// The truth of a token's `chiral`, as the token module tells it without
// ranking the whole molecule where it can: a stock token without
// chirality class has none (the module's own first answer).
bool has_chirality(const py::handle &token, bool stock) {
    if (stock && of_stock(token)) {
        PyObject *cls = PyObject_GetAttr(token.ptr(), names().chiralclass.ptr());
        if (cls) {
            const bool none = cls == Py_None;
            Py_DECREF(cls);
            if (none) return false;
        } else {
            PyErr_Clear();  // the module's function raises it again
        }
    }
    return truth(get_attr(token_module_of_completion(), names().haschirality)(token));
}

// `o.name(arg)`, without a bound method made.
py::object call_method(const py::handle &o, const AttrName &name, const py::handle &arg) {
    return checked(PyObject_CallMethodOneArg(o.ptr(), name.ptr(), arg.ptr()));
}

// The molecule's tokens one at a time, as `for t in self` gives them: the
// token list itself for the module's own class (each step reads the list
// as it stands), the molecule's iteration otherwise.
template <typename F>
void each_token(const py::object &self, bool own, F &&visit) {
    if (!own) {
        for (py::handle t : self) visit(t);
        return;
    }
    py::object lst = token_list(self);
    if (!PyList_Check(lst.ptr())) {
        for (py::handle t : lst) visit(t);
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lst.ptr()); ++i) {
        py::object t = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(lst.ptr(), i));
        visit(t);
    }
}

// `t.chiral` is true; for a stock token without chirality class, known
// without the property's call.
bool chiral_true(const py::handle &t, bool stock) {
    if (stock && of_stock(t)) {
        PyObject *cls = PyObject_GetAttr(t.ptr(), names().chiralclass.ptr());
        if (cls) {
            const bool none = cls == Py_None;
            Py_DECREF(cls);
            if (none) return false;
        } else {
            PyErr_Clear();  // the property raises it again
        }
    }
    return truth(get_attr(t, names().chiral));
}

// `a == b` for a value read and a small integer.
bool equals_int(const py::object &value, long v) {
    long long x = 0;
    if (try_exact_int(value, x)) return x == v;
    return py_eq(value, py::int_(v));
}

bool is_hydrogen(const py::handle &t) {
    py::object symbol = get_attr(t, names().symbol);
    if (PyUnicode_CheckExact(symbol.ptr())) return PyUnicode_CompareWithASCIIString(symbol.ptr(), "H") == 0;
    return py_eq(symbol, py::str("H"));
}

// While nothing that the atom invariants read changes (the chirality marks
// re-expressed: each stereo centre reads its neighbours' keys; the bond
// lists sorted and the cis/trans marks read), the token module takes the
// molecule's keys once.
class FrozenInvariants {
public:
    explicit FrozenInvariants(const py::handle &self) {
        py::module_ mod = token_module_of_completion();
        if (truth(mod.attr("_freezeinvariants")(token_list(self)))) thaw_ = mod.attr("_thawinvariants");
    }
    ~FrozenInvariants() {
        if (!thaw_) return;
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyObject *r = PyObject_CallNoArgs(thaw_.ptr());
        if (r) Py_DECREF(r); else PyErr_Clear();
        PyErr_Restore(type, value, trace);
    }
    FrozenInvariants(const FrozenInvariants &) = delete;
    FrozenInvariants &operator=(const FrozenInvariants &) = delete;

private:
    py::object thaw_;
};

// Hydrogen atoms made as `SmiToken(mol, -1, "H").setcbondto(holder)` makes
// them, where every piece of that is the stock one: the token's members set
// in the constructor's order, the bond's slots, and the pair by which the
// bond holds the two atoms of a molecule (weakly, both in the holder's kin
// list), its references left out of the collector's walks as the direct
// reading leaves them.  Made through the classes, the hydrogens of a small
// molecule cost about as much as reading its text.
class HydrogenMaker {
public:
    // Usable for a molecule `mol` when `token_class` and everything it runs
    // are as taken.
    HydrogenMaker(const py::handle &mol, const py::object &token_class) : mol_(mol) {
        const StockTokens &st = stock_tokens();
        const StockHydrogens &h = stock_hydrogens();
        if (!h.init || token_class.ptr() != reinterpret_cast<PyObject *>(st.cls)) return;
        PyTypeObject *tok = st.cls, *bond = reinterpret_cast<PyTypeObject *>(h.bond_cls);
        if (class_entry(tok, "__init__") != h.init || class_entry(tok, "setcbondto") != h.setcbondto ||
            PyDict_GetItemString(h.token_globals, "SmiBond") != h.bond_cls ||
            class_entry(bond, "__init__") != h.bond_init || PyDict_GetItemString(h.bond_globals, "_hold") != h.hold ||
            PyDict_GetItemString(h.bond_globals, "_owned") != h.owned ||
            PyDict_GetItemString(h.bond_globals, "_kinned") != h.kinned ||
            PyDict_GetItemString(h.bond_globals, "_ref") != h.ref)
            return;
        if (tok->tp_new != h.token_new || bond->tp_new != h.bond_new || tok->tp_setattro != PyObject_GenericSetAttr ||
            tok->tp_getattro != PyObject_GenericGetAttr || bond->tp_setattro != PyObject_GenericSetAttr ||
            !PyType_SUPPORTS_WEAKREFS(tok))
            return;
        const Names &N = names();
        auto kin = slot_of(py::handle(reinterpret_cast<PyObject *>(tok)), N.kin);
        auto atoms = slot_of(py::handle(h.bond_cls), N.atoms), type = slot_of(py::handle(h.bond_cls), N.bond_type),
             direction = slot_of(py::handle(h.bond_cls), N.direction),
             broken = slot_of(py::handle(h.bond_cls), N.broken),
             modelbroken = slot_of(py::handle(h.bond_cls), N.modelbroken);
        // slots all (the kin slot makes the token one of a molecule's atoms)
        for (const auto *slot : {&kin, &atoms, &type, &direction, &broken, &modelbroken})
            if (!*slot || Py_TYPE((*slot)->descr) != &PyMemberDescr_Type) return;
        // the constructor's defaults beyond (mol, numero, symbol): no
        // hydrogen count, charge, isotope or class, not in brackets, its
        // aromaticity from its symbol; and `setcbondto`'s (type, direction)
        PyObject *defaults = PyFunction_GetDefaults(h.init), *bonding = PyFunction_GetDefaults(h.setcbondto);
        if (!defaults || !PyTuple_CheckExact(defaults) || PyTuple_GET_SIZE(defaults) != 9 || !bonding ||
            !PyTuple_CheckExact(bonding) || PyTuple_GET_SIZE(bonding) != 2 || PyFunction_GetKwDefaults(h.init) ||
            PyFunction_GetKwDefaults(h.setcbondto))
            return;
        for (Py_ssize_t i = 3; i < 7; ++i)
            if (!exact_zero(PyTuple_GET_ITEM(defaults, i))) return;
        if (PyTuple_GET_ITEM(defaults, 7) != Py_False || PyTuple_GET_ITEM(defaults, 8) != Py_None) return;
        isotope_ = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(defaults, 5));
        applidata_ = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(defaults, 6));
        bond_type_ = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(bonding, 0));
        bond_direction_ = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(bonding, 1));
        kin_ = *kin;
        atoms_ = *atoms;
        type_ = *type;
        direction_ = *direction;
        broken_ = *broken;
        modelbroken_ = *modelbroken;
        usable_ = true;
    }

    // (hydrogen, bond) bonded to `holder`; nothing where the holder is not
    // a stock token of a molecule holding its atoms by a kin list (the
    // classes then make it).
    std::optional<std::pair<py::object, py::object>> make(const py::handle &holder) {
        if (!usable_ || !of_stock(holder)) return std::nullopt;
        const Names &N = names();
        PyObject *T = holder.ptr();
        // the holder's kin list, or a new one for a holder of a molecule
        // without bonds yet (as `_hold` makes it)
        py::object kin = py::reinterpret_steal<py::object>(Py_TYPE(kin_.descr)->tp_descr_get(kin_.descr, T, nullptr));
        const bool new_kin = !kin;
        if (!kin) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            py::object mol = py::reinterpret_steal<py::object>(PyObject_GetAttr(T, N.mol.ptr()));
            if (!mol) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                PyErr_Clear();
            }
            if (!mol || mol.is_none()) return std::nullopt;
            kin = checked(PyList_New(0));
        } else if (!PyList_CheckExact(kin.ptr())) {
            return std::nullopt;
        }
        py::object cbonds = get_attr(holder, N.cbonds);
        if (!PyList_CheckExact(cbonds.ptr())) return std::nullopt;

        static PyObject *zero = PyLong_FromLong(0);  // a small integer: never freed
        static PyObject *minus_one = PyLong_FromLong(-1);
        static PyObject *H = PyUnicode_InternFromString("H");
        py::object hyd = new_instance(py::handle(reinterpret_cast<PyObject *>(stock_tokens().cls)));
        PyObject *o = hyd.ptr();
        py::object own = checked(PyList_New(0));
        set(o, N.mol, mol_.ptr());
        set(o, N.numero_, minus_one);
        set(o, N.symbol, H);
        set(o, N.aromatic, Py_False);
        set(o, N.bracket, Py_False);
        set(o, N.cbonds, own.ptr());
        set(o, N.hcount_, zero);
        set(o, N.charge, zero);
        set(o, N.mass, isotope_.ptr());
        set(o, N.applidata, applidata_.ptr());
        set(o, N.chiralclass, Py_None);
        set(o, N.chiralnumber, zero);
        set(o, N.absolute, Py_None);
        set(o, N.raw, zero);
        set(o, N.iso, zero);
        set(o, N.isolated, Py_False);
        set(o, N.distances, Py_None);
        set(o, N.dindex, zero);
        set(o, N.written, Py_False);
        set(o, N.firstlayer, zero);
        set(o, N.lastlayer, zero);
        set(o, N.firstnode, zero);
        // the bond holds the hydrogen first, as `hyd.setcbondto(holder)`
        if (new_kin) {
            if (PyList_Append(kin.ptr(), T) < 0) throw py::error_already_set();
            kin_(T, kin.ptr());
        }
        if (PyList_Append(kin.ptr(), o) < 0) throw py::error_already_set();
        kin_(o, kin.ptr());
        py::object pair = checked(PyTuple_Pack(2, leaf_weakref(o).ptr(), leaf_weakref(T).ptr()));
        PyObject_GC_UnTrack(pair.ptr());  // (two leaves, as the direct reading leaves them)
        py::object bond = new_instance(py::handle(stock_hydrogens().bond_cls));
        atoms_(bond.ptr(), pair.ptr());
        type_(bond.ptr(), bond_type_.ptr());
        direction_(bond.ptr(), bond_direction_.ptr());
        broken_(bond.ptr(), zero);
        modelbroken_(bond.ptr(), zero);
        if (PyList_Append(own.ptr(), bond.ptr()) < 0 || PyList_Append(cbonds.ptr(), bond.ptr()) < 0)
            throw py::error_already_set();
        return std::make_pair(std::move(hyd), std::move(bond));
    }

private:
    static bool exact_zero(PyObject *v) {
        if (!PyLong_CheckExact(v)) return false;
        int overflow = 0;
        return PyLong_AsLongAndOverflow(v, &overflow) == 0 && !overflow;
    }
    static void set(PyObject *obj, const AttrName &name, PyObject *value) {
        if (PyObject_GenericSetAttr(obj, name.ptr(), value) < 0) throw py::error_already_set();
    }

    py::handle mol_;
    bool usable_ = false;
    py::object isotope_, applidata_, bond_type_, bond_direction_;
    Slot kin_, atoms_, type_, direction_, broken_, modelbroken_;
};

void full_hydrogens(const py::object &self) {
    const Names &N = names();
    py::object tokens = token_list(self);
    py::object token_class = module_global("SmiToken");
    py::object absolute = module_global("_12absolute");
    const bool stock = stock_class_holds(), counts = stock && stock_counts_hold();
    std::vector<py::object> holders;
    bool added = false;
    // A hydrogen atom holding hydrogens of its own ("[HH]") gives them too,
    // so that it is the same molecule as "[H][H]"; other hydrogen atoms
    // have none to give.
    for (py::handle t : self)
        if (!is_hydrogen(t) || truth(get_attr(t, N.hcount_))) holders.push_back(py::reinterpret_borrow<py::object>(t));
    // Each new hydrogen goes right after its holder, the last made first,
    // and the numbers follow the places.  For the module's own molecule of
    // plain tokens numbered by place, the list is rebuilt once at the end
    // (inserting and renumbering per hydrogen made long molecules
    // quadratic); otherwise hydrogen by hydrogen, through the molecule.
    const bool batched = is_own_molecule(self) && numbered_by_place(tokens) &&
                         plain_tokens(tokens, token_class) && PyType_Check(token_class.ptr());
    std::unordered_map<PyObject *, std::vector<py::object>> made;  // holder -> its hydrogens, in order
    HydrogenMaker maker(self, token_class);
    const py::int_ minus_one(-1), one(1);
    const py::str H("H");
    for (const py::object &T : holders) {
        const bool hydrogen = is_hydrogen(T);
        // the holder's own counts read once where its class is the stock one
        const bool plain = counts && of_stock(T);
        py::object missing;
        if (hydrogen) {
            missing = get_attr(T, N.hcount_);
        } else {
            long h = 0;
            bool texts = true;  // every neighbour's symbol a plain text
            for (py::handle b : get_attr(T, N.cbonds)) {
                py::object symbol = get_attr(call_method(b, N.linkedto, T), N.symbol);
                if (!PyUnicode_CheckExact(symbol.ptr())) {
                    texts = false;
                    if (py_eq(symbol, H)) ++h;
                } else if (PyUnicode_CompareWithASCIIString(symbol.ptr(), "H") == 0) {
                    ++h;
                }
            }
            py::object own = plain && texts ? get_attr(T, N.hcount_) : py::object();
            if (own && PyLong_CheckExact(own.ptr())) {
                // valence (bonds + _hcount) less grade (bonds to other
                // than hydrogen atoms) less the hydrogen atoms
                missing = own;
            } else {
                missing = checked(PyNumber_Subtract(
                    checked(PyNumber_Subtract(get_attr(T, N.valence).ptr(), get_attr(T, N.grade).ptr())).ptr(),
                    py::int_(h).ptr()));
            }
        }
        // Counted as the interpreter's range() would: integers only.
        const Py_ssize_t n = checked(PyNumber_Index(missing.ptr())).cast<Py_ssize_t>();
        for (Py_ssize_t k = 0; k < n; ++k) {
            py::object hyd, B;
            if (auto made_here = maker.make(T)) {
                std::tie(hyd, B) = std::move(*made_here);
            } else {
                PyObject *args[] = {nullptr, self.ptr(), minus_one.ptr(), H.ptr()};
                hyd = checked(
                    PyObject_Vectorcall(token_class.ptr(), args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
                B = call_method(hyd, N.setcbondto, T);
            }
            if (has_chirality(T, stock)) {
                long i = list_index(get_attr(T, N.cbonds), B);
                set_attr(T, N.absolute, absolute(get_attr(T, N.absolute), (i + 1) % 2));
            }
            if (batched) {
                made[T.ptr()].push_back(hyd);
            } else {
                py::object pos = checked(PyNumber_Add(get_attr(T, N.numero).ptr(), one.ptr()));
                tokens.attr("insert")(pos, hyd);
            }
            if (hydrogen || truth(get_attr(T, plain ? N.hcount_ : N.hcount)))
                set_attr(T, N.hcount_, checked(PyNumber_InPlaceAdd(get_attr(T, N.hcount_).ptr(), minus_one.ptr())));
            if (!batched) renumber(self);
            added = true;
        }
    }
    if (batched && added) {
        py::list rebuilt;
        for (py::handle t : py::list(tokens)) {
            rebuilt.append(t);
            auto found = made.find(t.ptr());
            if (found == made.end()) continue;
            for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) rebuilt.append(*it);
        }
        check_status(PySequence_SetSlice(tokens.ptr(), 0, PY_SSIZE_T_MAX, rebuilt.ptr()));
        normalize_numeros(self);
    }
    // The marks are read now that every hydrogen is an atom (construction
    // leaves them as written; a molecule completed again has them read
    // already, by ranks that may have counted fewer hydrogens): the isomer
    // values, and the walk the group rule takes, follow the molecule and
    // not which hydrogens the text wrote.
    bool marked = false;
    each_token(self, is_own_molecule(self), [&](const py::handle &t) {
        if (marked) return;
        for (py::handle b : get_attr(t, N.cbonds))
            if (truth(get_attr(b, N.direction))) { marked = true; return; }
    });
    // the bond lists sorted and the marks read take the atom invariants of
    // the molecule as it now stands once
    std::optional<FrozenInvariants> frozen;
    if (marked && added && is_own_molecule(self)) frozen.emplace(self);
    // New hydrogens were appended to their holders' bond lists; put those
    // lists back in the order of atom invariants, so that the molecule does
    // not depend on how its text was written (canonical SMILES relies on it).
    if (added) token_module_of_completion().attr("sortBonds")(tokens);
    if (marked) module_global("smiparserspec").attr("_remark")(tokens_of(self));
}

void fold_hydrogens(const py::object &self, bool own) {
    py::object absolute = module_global("_12absolute");
    std::vector<py::object> hyds;
    each_token(self, own, [&](const py::handle &t) {
        if (is_hydrogen(t)) hyds.push_back(py::reinterpret_borrow<py::object>(t));
    });
    // a folded hydrogen that gave a double bond its side takes that side
    // with it, and the marks were placed by ranks that counted the written
    // hydrogens as atoms: the marks are then read again without them
    bool marked = false;
    for (const py::object &hyd : hyds) {
        if (truth(hyd.attr("hcount"))) {
            py::object cb = hyd.attr("cbonds");
            if (truth(cb)) {
                py::object B = cb[py::int_(0)];
                if (truth(B.attr("direction"))) marked = true;
                py::object holder = B.attr("linkedto")(hyd);
                iadd_attr(holder, "_hcount", py::int_(1));
                long i = list_index(holder.attr("cbonds"), B);
                if (has_chirality(holder, stock_class_holds()))
                    holder.attr("_absolutechiral") = absolute(holder.attr("_absolutechiral"), i % 2);
            }
        }
        take_out(self, hyd);
    }
    if (!hyds.empty()) renumber(self);
    if (!marked && !hyds.empty()) {
        each_token(self, own, [&](const py::handle &t) {
            if (marked) return;
            py::object cb = t.attr("cbonds");
            for (py::handle b : cb)
                if (truth(b.attr("direction"))) { marked = true; return; }
        });
    }
    if (marked) module_global("smiparserspec").attr("_remark")(tokens_of(self));
}

void isomer_step(const py::object &self, const py::object &isoalgo, bool own, bool stock) {
    if (py_eq(isoalgo, module_global("QC").attr("ISOALGO_PAIR"))) {
        const Names &N = names();
        each_token(self, own, [&](const py::handle &t) {
            py::object r = get_attr(t, stock && of_stock(t) ? N.raw : N.rawiso);
            if (equals_int(r, 1))
                set_attr(t, N.iso, py::int_(1));
            else if (equals_int(r, -1))
                set_attr(t, N.iso, py::int_(2));
        });
        return;
    }
    PyIsoAtoms atoms(self);
    py::list found;
    for (py::handle t : self)
        if (truth(t.attr("rawiso"))) found.append(t);
    if (found.empty()) return;
    // The groups are made along the chains of marked atoms, as a text
    // written along them lists the atoms: which atoms get the values then
    // does not follow the order of the text read.
    std::vector<int> marked;
    for (py::handle t : token_module_of_completion().attr("markOrder")(found, self)) marked.push_back(atoms.id(t));
    iso_groups(atoms, marked);
}

bool any_bond_marked(const py::object &self, bool own) {
    bool marked = false;
    each_token(self, own, [&](const py::handle &t) {
        if (marked) return;
        for (py::handle b : get_attr(t, names().cbonds))
            if (truth(get_attr(b, names().direction))) {
                marked = true;
                return;
            }
    });
    return marked;
}

// Re-expresses every chirality mark on its atom's bonds.  Returns whether
// some mark may name nothing (a centre whose neighbours the keys do not all
// tell apart, a mark the text cannot carry), read while the keys are taken
// once; only then does the completion look for them.
bool normalize_chirality(const py::object &self, bool own) {
    // taken once the first chiral atom is met: most molecules have none
    std::optional<FrozenInvariants> frozen;
    const bool stock = stock_class_holds();
    bool marks = false;
    each_token(self, own, [&](const py::handle &t) {
        if (!chiral_true(t, stock)) return;
        marks = true;
        if (own && !frozen) frozen.emplace(self);
        get_attr(t, names().normalize)();
    });
    return marks && !truth(token_module_of_completion().attr("_surecentres")(tokens_of(self)));
}

// A tetrahedral mark that names no stereo feature of the molecule as it now
// stands (two alike neighbours that no other mark tells apart, more
// hydrogens than the mark names, a deuterium folded away) is taken away, as
// the marks of an open cis/trans bond are: however the molecule was
// spelled, marked there or not, it then has one text and one network.
// Taking one away may leave a double bond open (its ends' branches no
// longer told apart), and an opened bond may void another centre: the
// cis/trans marks are read again and the centres looked at again until
// nothing more goes.
void drop_meaningless_marks(const py::object &self, bool own) {
    const Names &N = names();
    py::object find = token_module_of_completion().attr("_meaninglessmarks");
    const py::int_ zero(0);
    while (true) {
        py::object found = find(tokens_of(self));
        if (!truth(found)) return;
        for (py::handle t : found) {
            set_attr(t, N.chiralclass, py::none());
            set_attr(t, N.chiralnumber, zero);
            set_attr(t, N.absolute, py::none());
        }
        if (!any_bond_marked(self, own)) return;
        module_global("smiparserspec").attr("_remark")(tokens_of(self));
    }
}

void postprocess(py::object self, py::object isoalgo, py::object full_h) {
    set_attr(self, names().invalid, py::bool_(true));
    const bool own = is_own_molecule(self);
    const bool unsure = normalize_chirality(self, own);
    if (truth(full_h))
        full_hydrogens(self);
    else
        fold_hydrogens(self, own);
    if (unsure) drop_meaningless_marks(self, own);
    isomer_step(self, isoalgo, own, stock_class_holds());
}

// Make the Python list `lst` hold the group's members, in place.
void set_members(const py::handle &lst, const IsoGroup &g, const PyIsoAtoms &atoms) {
    check_status(PySequence_SetSlice(lst.ptr(), 0, PY_SSIZE_T_MAX, atoms.as_list(g).ptr()));
}

py::list split_iso_group_method(py::object /*self*/, py::object lst) {
    PyIsoAtoms atoms;
    IsoGroup g = atoms.ids_of(lst);
    IsoGroup part = split_iso_group(atoms, g);
    if (part.empty()) return py::list();
    set_members(lst, g, atoms);
    return atoms.as_list(part);
}

void reduce_iso_group_method(py::object /*self*/, py::object lst) {
    PyIsoAtoms atoms;
    IsoGroup g = atoms.ids_of(lst);
    if (g.size() <= 4) return;
    reduce_iso_group(atoms, g);
    set_members(lst, g, atoms);
}

// These two methods' documentation strings are their own texts, with no
// signature line in front.
template <typename F, typename... Extra>
MethodEntry method_without_signature(const char *name, F f, Extra... extra) {
    return MethodEntry{name, [f, extra...](py::handle cls, const char *as) {
                           py::options bare;
                           bare.disable_function_signatures();
                           def_method(cls, as, f, extra...);
                       }};
}

}  // namespace

void normalize_numeros(const py::handle &self) {
    py::object tokens = token_list(self);
    Py_ssize_t i = 0;
    for (py::handle t : tokens) set_attr(t, names().numero_, py::int_(i++));
}

void remove_token(const py::handle &self, const py::handle &target) {
    py::object tokens = token_list(self);
    // A token that is not in the molecule fails before any neighbour loses
    // a bond, with the list's own error.
    if (!py_contains(tokens, target)) tokens.attr("remove")(target);
    for (py::handle b : target.attr("cbonds")) b.attr("linkedto")(target).attr("cbonds").attr("remove")(b);
    tokens.attr("remove")(target);
    self.attr("invalid") = true;
}

void take_stock_tokens(py::module_ m) {
    StockTokens &s = stock_tokens();
    undo_if_import_fails([previous = s] { stock_tokens() = previous; });
    py::object cls = m.attr("SmiToken");
    if (!PyType_Check(cls.ptr())) return;
    s.cls = reinterpret_cast<PyTypeObject *>(cls.ptr());
    Py_INCREF(cls.ptr());
    s.chiral = class_entry(s.cls, "chiral");
    s.rawiso = class_entry(s.cls, "rawiso");
    Py_XINCREF(s.chiral);
    Py_XINCREF(s.rawiso);
    s.valence = class_entry(s.cls, "valence");
    s.grade = class_entry(s.cls, "grade");
    s.hcount = class_entry(s.cls, "hcount");
    if (!s.valence || !s.grade || !s.hcount) {
        s.valence = s.grade = s.hcount = nullptr;
    } else {
        Py_INCREF(s.valence);
        Py_INCREF(s.grade);
        Py_INCREF(s.hcount);
    }
    if (!s.chiral || !s.rawiso) s.cls = nullptr;
    if (!s.cls) return;
    // what making a hydrogen runs (left unset where the classes are not
    // plain Python classes of functions: hydrogens are then made through them)
    StockHydrogens &h = stock_hydrogens();
    PyObject *init = class_entry(s.cls, "__init__"), *bonding = class_entry(s.cls, "setcbondto");
    if (!init || !bonding || !PyFunction_Check(init) || !PyFunction_Check(bonding)) return;
    PyObject *globals = PyFunction_GetGlobals(bonding);
    PyObject *bond_cls = globals ? PyDict_GetItemString(globals, "SmiBond") : nullptr;
    if (!bond_cls || !PyType_Check(bond_cls)) return;
    PyObject *bond_init = class_entry(reinterpret_cast<PyTypeObject *>(bond_cls), "__init__");
    if (!bond_init || !PyFunction_Check(bond_init)) return;
    PyObject *bond_globals = PyFunction_GetGlobals(bond_init);
    PyObject *helpers[4] = {PyDict_GetItemString(bond_globals, "_hold"), PyDict_GetItemString(bond_globals, "_owned"),
                            PyDict_GetItemString(bond_globals, "_kinned"), PyDict_GetItemString(bond_globals, "_ref")};
    for (PyObject *x : helpers)
        if (!x) return;
    for (PyObject *x : {init, bonding, globals, bond_cls, bond_init, bond_globals, helpers[0], helpers[1], helpers[2],
                        helpers[3]})
        Py_INCREF(x);
    h.init = init;
    h.setcbondto = bonding;
    h.token_globals = globals;
    h.bond_cls = bond_cls;
    h.bond_init = bond_init;
    h.bond_globals = bond_globals;
    h.hold = helpers[0];
    h.owned = helpers[1];
    h.kinned = helpers[2];
    h.ref = helpers[3];
    h.token_new = s.cls->tp_new;
    h.bond_new = reinterpret_cast<PyTypeObject *>(bond_cls)->tp_new;
}

MethodTable completion_methods() {
    return {
        method("remove", [](py::object self, py::object target) { remove_token(self, target); },
               py::arg("target"), py::doc("Take `target` out of the molecule, unlinking it from its neighbours.")),
        method("normalizeNumeros", [](py::object self) { normalize_numeros(self); },
               py::doc("Renumber the tokens by their position in the list.")),
        method("postprocess", &postprocess, py::arg("isoalgo") = module_global("QC").attr("ISOALGO_0"),
               py::arg("fullH") = false,
               py::doc("Complete the parsed molecule: chirality, hydrogens (explicit with full_h, else "
                       "folded), isomer values.")),
        method_without_signature("splitIsoGroup", &split_iso_group_method, py::arg("lst"),
                                 py::doc("Splitting of concatenated iso groups.\n\nC/C(=N\\OC(=O)NC)/SC")),
        method_without_signature("ReduceIsoGroup", &reduce_iso_group_method, py::arg("lst"),
                                 py::doc("Recherche et elimination des marquage iso excedentaires")),
    };
}

}  // namespace korvel::kestrane
