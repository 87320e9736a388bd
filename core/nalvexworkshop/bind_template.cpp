// The workshop constructor: unit parameters read and normalised in place
// (the caller's connectivity table and atom list), the per-atom template
// network with its inputs, hidden layers and named input links, and the
// pickled template.
#include <pybind11/stl.h>

#include <climits>
#include <vector>

#include "bindings.hpp"
#include "workshop.hpp"
#include "ws_common.hpp"

namespace korvel {
namespace nalvexworkshop {

namespace {

// `a <op> b` as the interpreter gives it (the result object, not its truth).
py::object rich_compare(py::handle a, py::handle b, int op) {
    return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// `connect[key]`, or `missing` when making the key or reading it fails.
template <typename MakeKey>
py::object lookup(py::handle connect, MakeKey &&make_key, py::object missing) {
    try {
        return connect[make_key()];
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return missing;
    }
}

const char *const charge_keys[] = {"qp1", "qp2", "qp3", "qp4", "qm1", "qm2", "qm3", "pm4"};

bool is_charge_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    std::string k = key.cast<std::string>();
    for (const char *c : charge_keys)
        if (k == c) return true;
    return false;
}

// First half: parameters, atom list, inputs, layers, driver, first comments.
struct Layout {
    py::object atoms, connect, hidden, chargelist, stickerlist;
    long long isomer = 0, chirality = 0, maxgrade = 0;
    bool actionC1 = false;
};

Layout build_layout(py::object self, py::object cls, py::object atoms, py::object hidden, py::object maxgrade,
                    py::object isomer, py::object chirality, py::object connect, py::object classif,
                    py::object chargelist, py::object stickerlist, py::object outputname, py::object modelname) {
    py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PySuper_Type))(cls, self).attr("__init__")();
    Layout L;
    py::object maxgrade_i = py_int(maxgrade), isomer_i = py_int(isomer), chirality_i = py_int(chirality);
    L.actionC1 = truth(hidden);
    self.attr("toktable") = py::list();
    self.attr("grademax") = maxgrade_i;
    self.attr("isomax") = truth(isomer_i) ? 3 : 0;
    self.attr("chiralmax") = truth(chirality_i) ? 3 : 0;
    // Kept as plain numbers: the unit model pickles them, and its reader
    // takes plain data only (a numpy integer would make a unit model that the
    // package then refuses to restore).
    if (!PyLong_CheckExact(hidden.ptr()) && !PyBool_Check(hidden.ptr()) && PyIndex_Check(hidden.ptr()))
        hidden = checked(PyNumber_Index(hidden.ptr()));
    self.attr("hidden") = hidden;
    py::object single = py::bool_(truth(rich_compare(hidden, py::int_(1), Py_LT)));
    self.attr("singlelayer") = single;
    std::string afunc = "TANH";
    if (truth(single)) {
        self.attr("hidden") = 1;
        afunc = "";
    }
    if (PyLong_Check(atoms.ptr())) {
        long long n = as_index(atoms);
        py::object table = wglobal("Atomes");
        py::list made;
        for (long long i = 0; i < n; ++i) made.append(table[py::int_(i)]);
        atoms = made;
    } else if (PyUnicode_Check(atoms.ptr())) {
        atoms = atoms.attr("split")(",");
    }
    py::object own_hidden = self.attr("hidden");
    py::object fill = compare(own_hidden, py::int_(1), Py_GT) ? own_hidden : py::object(py::int_(1));
    for (py::handle key : py::iter(connect))
        if (py_eq(connect[key], py::int_(-1))) connect[key] = fill;
    auto zero = [&](py::handle k) {
        int in = PySequence_Contains(connect.ptr(), k.ptr());
        if (in < 0) throw py::error_already_set();
        return in == 1 && !truth(connect[k]);
    };
    // The walk is over a copy: removing from the list walked would skip the
    // atom after each removal and read past the shortened list.
    py::list walked = py::reinterpret_steal<py::list>(PySequence_List(atoms.ptr()));
    if (!walked) throw py::error_already_set();
    for (py::handle at : walked)
        if (zero(at) || zero(at.attr("lower")())) atoms.attr("pop")(atoms.attr("index")(at));
    self.attr("natom") = py::len(atoms);
    if (stickerlist.is_none()) stickerlist = py::list();
    if (chargelist.is_none()) {
        py::list collected;
        for (auto kv : connect.attr("items")()) {
            py::tuple item = py::reinterpret_borrow<py::tuple>(kv);
            if (truth(py_int(item[1])) && is_charge_key(item[0])) collected.append(item[0]);
        }
        chargelist = collected;
    }
    L.isomer = truth(isomer_i);
    L.chirality = truth(chirality_i);
    L.maxgrade = as_index(maxgrade_i);
    py::list inlist = py::reinterpret_steal<py::list>(PySequence_List(atoms.ptr()));
    if (!inlist) throw py::error_already_set();
    if (L.isomer) {
        inlist.append(wglobal("isokey")(1));
        inlist.append(wglobal("isokey")(2));
    }
    if (L.chirality) {
        inlist.append(wglobal("chikey")(1));
        inlist.append(wglobal("chikey")(2));
    }
    // A network counts its inputs in an int: a degree count past it makes a
    // unit that can never be built, input after input until memory runs out.
    long long others = static_cast<long long>(py::len(inlist));
    for (const py::object *more : {&chargelist, &stickerlist}) {
        const Py_ssize_t n = PyObject_Size(more->ptr());
        if (n < 0) PyErr_Clear();  // an iterable without a length: its items are counted when added
        else others += n;
    }
    if (L.maxgrade > static_cast<long long>(INT_MAX) - others + 1) {
        py::object inputs = checked(PyNumber_Add(maxgrade_i.ptr(), py::int_(others - 1).ptr()));
        korvel::raise(PyExc_OverflowError, "maxgrade " + py::str(maxgrade_i).cast<std::string>() +
                                               " gives the unit network " + py::str(inputs).cast<std::string>() +
                                               " inputs, more than a network holds (" + std::to_string(INT_MAX) +
                                               ")");
    }
    for (long long k = 2; k <= L.maxgrade; ++k) inlist.append(wglobal("gradekey")(k));
    inlist.attr("extend")(chargelist);
    inlist.attr("extend")(stickerlist);

    py::object LayerData = wglobal("LayerData");
    py::object length = py::int_(korvel::int_in(self.attr("hidden"), "hidden", INT_MIN, INT_MAX));
    py::object h1 = LayerData(py::arg("name") = truth(single) ? "_" : "H0", py::arg("index") = 1,
                              py::arg("length") = length, py::arg("activfunc") = "");
    py::object h2 = LayerData(py::arg("name") = "H1", py::arg("index") = 2, py::arg("length") = length,
                              py::arg("activfunc") = afunc);
    py::list layerlist;
    layerlist.append(h1);
    if (!truth(single)) layerlist.append(h2);
    const char *outfunc = truth(classif) ? "SIGMOID" : "";
    self.attr("driver") = wglobal("factory")(py::arg("inputs") = inlist, py::arg("modelname") = modelname,
                                             py::arg("outputs") = outputname, py::arg("nosynapse") = 1);
    self.attr("addLayers")(layerlist);
    self.attr("setOutputParams")(outfunc);
    py::object driver = self.attr("driver");
    driver.attr("addComment")(pyformat("python generated for nalvex %s", "(ferrixPy)"));
    if (truth(single))
        driver.attr("addComment")("linear single layer");
    else
        driver.attr("addComment")(pyformat_str("hiddenatom=%d", py::make_tuple(self.attr("hidden"))));
    L.atoms = atoms;
    L.connect = connect;
    L.hidden = hidden;
    L.chargelist = chargelist;
    L.stickerlist = stickerlist;
    return L;
}

// Second half: clipping, input links, layer connections, the template.
void link_template(py::object self, const Layout &L) {
    py::object connect = L.connect, hidden = L.hidden;
    py::object min = builtin("min"), max = builtin("max");
    for (py::handle key : py::iter(connect)) {
        py::object v = connect[key];
        if (truth(v)) connect[key] = max(min(v, hidden), 1);
    }
    py::object all = max(hidden, 1);
    auto count = [&](py::object cc, py::object if_all) {
        if (py_eq(cc, py::int_(-1))) cc = if_all;
        return as_index(cc);
    };
    Workshop ws(self);
    long long cur = -1;
    auto link_input = [&](long long cc, const std::string &prefix) {
        for (long long i = 0; i < cc; ++i) ws.add_named_link(0, cur, 1, i, link_name(prefix, i));
    };
    for (py::handle sym : py::iter(L.atoms)) {
        ++cur;
        if (cur == 0 && !L.actionC1) continue;
        long long cc = count(lookup(connect, [&] { return py::reinterpret_borrow<py::object>(sym); }, py::int_(-1)), all);
        if (cur == 0) {
            py::object fixe = constant("LS_FIXE");
            for (long long i = 0; i < cc; ++i) ws.add_styled_link(0, 0, 1, i, fixe, 1.0);
        } else {
            link_input(cc, py::str(sym).cast<std::string>());
        }
    }
    const std::pair<const char *, const char *> marks[] = {{"isokey", "Iso"}, {"chikey", "Chi"}};
    const bool present[] = {L.isomer != 0, L.chirality != 0};
    for (int f = 0; f < 2; ++f) {
        if (!present[f]) continue;
        py::object keyfn = wglobal(marks[f].first);
        long long shared = as_index(lookup(connect, [&] { return keyfn(0); }, py::int_(0)));
        for (int v = 1; v <= 2; ++v) {
            ++cur;
            long long cc = shared;
            if (!shared) cc = count(lookup(connect, [&] { return keyfn(v); }, py::int_(-1)), all);
            link_input(cc, marks[f].second + std::to_string(v));
        }
    }
    for (long long d = 2; d <= L.maxgrade; ++d) {
        ++cur;
        long long cc = count(lookup(connect, [&] { return wglobal("gradekey")(d); }, py::int_(-1)), all);
        link_input(cc, "D" + std::to_string(d));
    }
    for (py::handle item : py::iter(L.chargelist)) {
        ++cur;
        long long cc = count(lookup(connect, [&] { return py::reinterpret_borrow<py::object>(item); }, py::int_(-1)), all);
        link_input(cc, py::str(item).cast<std::string>());
    }
    for (py::handle item : py::iter(L.stickerlist)) {
        ++cur;
        long long cc = count(lookup(connect, [&] { return py::reinterpret_borrow<py::object>(item); }, py::int_(-1)),
                             self.attr("hidden"));
        link_input(cc, py::str(item).cast<std::string>());
    }
    py::object single = self.attr("singlelayer");
    if (truth(single)) {
        self.attr("connectLayer")(1, -1, py::arg("named") = 1);
        self.attr("connectLayer")(2, py::arg("withBias") = 1, py::arg("named") = 1);
    } else {
        self.attr("connectLayer")(2, py::arg("withBias") = 1, py::arg("named") = 1, py::arg("fixed1") = single);
        self.attr("connectLayer")(3, py::arg("withBias") = 1, py::arg("named") = 1);
    }
    py::object driver = self.attr("driver");
    driver.attr("mainModel").attr("synapseAlign")();
    driver.attr("mainModel").attr("hidden") = hidden;
    driver.attr("isLinear") = rich_compare(hidden, py::int_(0), Py_EQ);
    driver.attr("modelName") = "Unit";
    self.attr("_ebauche") = wglobal("pickle").attr("dumps")(self.attr("driver").attr("mainModel"));
    for (auto kv : connect.attr("items")()) {
        py::tuple item = py::reinterpret_borrow<py::tuple>(kv);
        if (compare(item[1], hidden, Py_LE) && !py_eq(item[1], py::int_(-1)))
            self.attr("driver").attr("addComment")(pyformat_str("connect['%s']=%d", py::make_tuple(item[0], item[1])));
    }
}

}  // namespace

MethodTable template_methods() {
    // The constructor reaches the base initialiser through super() of the
    // class it is put on.  Its defaults are made with the class: the table
    // `connectdef` names then, and two empty lists shared by every call.
    auto bind = [](py::handle cls, const char *as) {
        py::object klass = py::reinterpret_borrow<py::object>(cls);
        auto init = [klass](py::object self, py::object atoms, py::object hidden, py::object maxgrade,
                            py::object isomer, py::object chirality, py::object connect, py::object classif,
                            py::object chargelist, py::object stickerlist, py::object outputname,
                            py::object modelname, py::object) {
            Layout L = build_layout(self, klass, atoms, hidden, maxgrade, isomer, chirality, connect, classif,
                                    chargelist, stickerlist, outputname, modelname);
            link_template(self, L);
        };
        py::tuple defaults = py::make_tuple(3, 3, 1, 0, 0, wglobal("connectdef"), py::none(), py::list(), py::list(),
                                            "property", "", 0.0);
        const std::string qualname = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + as;
        py::setattr(cls, as,
                    make_function_with_defaults(cls.attr("__module__"), as, qualname,
                                                {"self", "atoms", "hidden", "maxgrade", "isomer", "chirality",
                                                 "connect", "classif", "chargelist", "stickerlist", "outputname",
                                                 "modelname", "defaultnodevalue"},
                                                defaults, py::cpp_function(init), nullptr));
    };
    return {MethodEntry{"__init__", bind}};
}

}  // namespace nalvexworkshop
}  // namespace korvel
