// Completion of a parsed molecule: chirality normalisation, hydrogens made
// explicit or folded (with the chirality correction of their holders), the
// cis/trans isomer values; token removal and renumbering.
#include <unordered_map>

#include "bindings.hpp"
#include "isogroups.hpp"
#include "kestrane_common.hpp"

namespace kestrane {

namespace {

py::object checked(PyObject *o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// The token class's answers, for the isomer rules.
class PyIsoAtoms : public IsoAtoms {
public:
    int id(const py::handle &t) { return ids_.of(t); }
    const py::object &obj(int k) const { return ids_.objects[k]; }

    bool bonded(int a, int b) override { return truth(obj(a).attr("hasbondto")(obj(b))); }
    bool doubleBonded(int a, int b) override { return truth(obj(a).attr("hasbondto")(obj(b), 2)); }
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
    void negateRaw(int a) override {
        obj(a).attr("_rawiso") = checked(PyNumber_Negative(obj(a).attr("_rawiso").ptr()));
    }
    void copyRaw(int from, int to) override { obj(to).attr("_rawiso") = obj(from).attr("_rawiso"); }
    bool sameRaw(int a, int b) override { return py_eq(obj(a).attr("rawiso"), obj(b).attr("rawiso")); }
    void setIso(int a, int value) override { obj(a).attr("_iso") = value; }

private:
    ObjectIds ids_;
};

// `obj.name += delta` as the interpreter does it.
void add_to_attr(const py::handle &obj, const char *name, long delta) {
    py::object cur = obj.attr(name);
    obj.attr(name) = checked(PyNumber_InPlaceAdd(cur.ptr(), py::int_(delta).ptr()));
}

long list_index(const py::object &lst, const py::handle &item) {
    return lst.attr("index")(item).cast<long>();
}

void full_hydrogens(const py::object &self) {
    py::object tokens = token_list(self);
    py::object SmiToken = kglobal("SmiToken");
    py::object absolute = kglobal("_12absolute");
    py::str H("H");
    std::vector<py::object> heavy;
    bool added = false;
    for (py::handle t : self)
        if (!py_eq(t.attr("symbol"), H)) heavy.push_back(py::reinterpret_borrow<py::object>(t));
    for (const py::object &T : heavy) {
        long h = 0;
        for (py::handle b : T.attr("cbonds"))
            if (py_eq(b.attr("linkedto")(T).attr("symbol"), H)) ++h;
        py::object missing = checked(PyNumber_Subtract(
            checked(PyNumber_Subtract(T.attr("valence").ptr(), T.attr("grade").ptr())).ptr(), py::int_(h).ptr()));
        // Counted as the interpreter's range() would: integers only.
        const Py_ssize_t n = checked(PyNumber_Index(missing.ptr())).cast<Py_ssize_t>();
        for (Py_ssize_t k = 0; k < n; ++k) {
            py::object hyd = SmiToken(self, -1, "H");
            py::object B = hyd.attr("setcbondto")(T);
            if (truth(T.attr("chiral"))) {
                long i = list_index(T.attr("cbonds"), B);
                T.attr("_absolutechiral") = absolute(T.attr("_absolutechiral"), (i + 1) % 2);
            }
            py::object pos = checked(PyNumber_Add(T.attr("numero").ptr(), py::int_(1).ptr()));
            tokens.attr("insert")(pos, hyd);
            if (truth(T.attr("hcount"))) add_to_attr(T, "_hcount", -1);
            normalize_numeros(self);
            added = true;
        }
    }
    // New hydrogens were appended to their holders' bond lists; put those
    // lists back in the order of atom invariants, so that the molecule does
    // not depend on how its text was written (canonical SMILES relies on it).
    if (added) py::module_::import("korvel.core.smitokens").attr("sortBonds")(tokens);
}

void fold_hydrogens(const py::object &self) {
    py::object absolute = kglobal("_12absolute");
    py::str H("H");
    std::vector<py::object> hyds;
    for (py::handle t : self)
        if (py_eq(t.attr("symbol"), H)) hyds.push_back(py::reinterpret_borrow<py::object>(t));
    for (const py::object &hyd : hyds) {
        if (truth(hyd.attr("hcount"))) {
            py::object cb = hyd.attr("cbonds");
            if (truth(cb)) {
                py::object B = cb[py::int_(0)];
                py::object holder = B.attr("linkedto")(hyd);
                add_to_attr(holder, "_hcount", 1);
                long i = list_index(holder.attr("cbonds"), B);
                if (truth(holder.attr("chiral")))
                    holder.attr("_absolutechiral") = absolute(holder.attr("_absolutechiral"), i % 2);
            }
        }
        remove_token(self, hyd);
    }
    if (!hyds.empty()) normalize_numeros(self);
}

void isomer_step(const py::object &self, const py::object &isoalgo) {
    if (py_eq(isoalgo, kglobal("QC").attr("ISOALGO_PAIR"))) {
        py::int_ one(1), minus(-1);
        for (py::handle t : self) {
            py::object r = t.attr("rawiso");
            if (py_eq(r, one))
                t.attr("_iso") = 1;
            else if (py_eq(r, minus))
                t.attr("_iso") = 2;
        }
        return;
    }
    PyIsoAtoms atoms;
    std::vector<int> marked;
    for (py::handle t : self)
        if (truth(t.attr("rawiso"))) marked.push_back(atoms.id(t));
    if (!marked.empty()) iso_groups(atoms, marked);
}

void postprocess(py::object self, py::object isoalgo, py::object fullH) {
    self.attr("invalid") = true;
    for (py::handle t : self)
        if (truth(t.attr("chiral"))) t.attr("normalizeChiral")();
    if (truth(fullH))
        full_hydrogens(self);
    else
        fold_hydrogens(self);
    isomer_step(self, isoalgo);
}

// A group handed in as a Python list: ids in order.
std::vector<int> group_ids(PyIsoAtoms &atoms, const py::object &lst) {
    std::vector<int> ids;
    for (py::handle t : lst) ids.push_back(atoms.id(t));
    return ids;
}

// Make the Python list `lst` hold the group's members, in place.
void set_members(const py::object &lst, const IsoGroup &g, const PyIsoAtoms &atoms) {
    py::list members;
    for (int id : g) members.append(atoms.obj(id));
    if (PySequence_SetSlice(lst.ptr(), 0, PY_SSIZE_T_MAX, members.ptr()) < 0) throw py::error_already_set();
}

py::list split_iso_group_py(py::object self, py::object lst) {
    (void)self;
    PyIsoAtoms atoms;
    IsoGroup g = group_ids(atoms, lst);
    IsoGroup part = split_iso_group(atoms, g);
    py::list out;
    if (part.empty()) return out;
    set_members(lst, g, atoms);
    for (int id : part) out.append(atoms.obj(id));
    return out;
}

void reduce_iso_group_py(py::object self, py::object lst) {
    (void)self;
    PyIsoAtoms atoms;
    IsoGroup g = group_ids(atoms, lst);
    if (g.size() <= 4) return;
    reduce_iso_group(atoms, g);
    set_members(lst, g, atoms);
}

}  // namespace

void normalize_numeros(const py::handle &self) {
    py::object tokens = token_list(self);
    Py_ssize_t i = 0;
    for (py::handle t : tokens) t.attr("_numero") = i++;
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

bool bind_completion_method(py::handle cls, const std::string &name) {
    if (name == "remove") {
        def_method(
            cls, "remove", [](py::object self, py::object target) { remove_token(self, target); },
            py::arg("target"), py::doc("Take `target` out of the molecule, unlinking it from its neighbours."));
    } else if (name == "normalizeNumeros") {
        def_method(
            cls, "normalizeNumeros", [](py::object self) { normalize_numeros(self); },
            py::doc("Renumber the tokens by their position in the list."));
    } else if (name == "postprocess") {
        def_method(cls, "postprocess", &postprocess, py::arg("isoalgo") = kglobal("QC").attr("ISOALGO_0"),
                   py::arg("fullH") = false,
                   py::doc("Complete the parsed molecule: chirality, hydrogens (explicit with fullH, else folded), isomer values."));
    } else if (name == "splitIsoGroup") {
        // These two documentation strings are the methods' own texts, with
        // no signature line in front.
        py::options bare;
        bare.disable_function_signatures();
        def_method(cls, "splitIsoGroup", &split_iso_group_py, py::arg("lst"),
                   py::doc("Splitting of concatenated iso groups.\n\nC/C(=N\\OC(=O)NC)/SC"));
    } else if (name == "ReduceIsoGroup") {
        py::options bare;
        bare.disable_function_signatures();
        def_method(cls, "ReduceIsoGroup", &reduce_iso_group_py, py::arg("lst"),
                   py::doc("Recherche et elimination des marquage iso excedentaires"));
    } else {
        return false;
    }
    return true;
}

}  // namespace kestrane
