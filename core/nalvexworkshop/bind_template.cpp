// The workshop constructor: unit parameters read and normalised in place
// (the caller's connectivity table and atom list), the per-atom template
// network with its inputs, hidden layers and named input links, and the
// pickled template.
#include <pybind11/stl.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "bindings.hpp"
#include "memory_room.hpp"
#include "workshop.hpp"
#include "ws_common.hpp"

namespace korvel {
namespace nalvexworkshop {

namespace {

// `a <op> b` as the interpreter gives it (the result object, not its truth).
py::object rich_compare(py::handle a, py::handle b, int op) {
    return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// `connect[key]`, or `missing` when making the key or reading it fails.  A
// plain dictionary is read without raising its KeyError: a unit of many
// degrees looks up as many keys the table mostly lacks.
template <typename MakeKey>
py::object lookup(py::handle connect, MakeKey &&make_key, py::object missing) {
    try {
        py::object key = make_key();
        if (PyDict_CheckExact(connect.ptr())) {
            PyObject *v = PyDict_GetItemWithError(connect.ptr(), key.ptr());
            if (v) return py::reinterpret_borrow<py::object>(v);
            if (PyErr_Occurred()) throw py::error_already_set();
            return missing;
        }
        return connect[key];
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

// A table's value for a key, read without running the table's own code (a
// default dictionary would add the key): nullptr for a key it lacks, a key
// that cannot be made, or a table that is no dictionary.
PyObject *peek(py::handle connect, const std::function<py::object()> &make_key) {
    if (!PyDict_Check(connect.ptr())) return nullptr;
    try {
        py::object key = make_key();
        PyObject *v = PyDict_GetItemWithError(connect.ptr(), key.ptr());
        if (!v) PyErr_Clear();  // unhashable: the linking finds no value either
        return v;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return nullptr;
    }
}

// The links an input gets from its table value, as the linking below makes
// them: none for 0, every node of the first hidden layer for -1 (a key the
// table lacks), and a value held to 1 .. that many nodes otherwise.
double links_of(PyObject *value, double nodes) {
    if (!PyLong_Check(value)) {
        const int t = PyObject_IsTrue(value);
        if (t < 0) PyErr_Clear();
        return t > 0 ? 1 : 0;
    }
    const double v = PyLong_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // beyond a double: held to the nodes
        return nodes;
    }
    if (v == 0) return 0;
    if (v == -1) return nodes;
    return std::min(std::max(v, 1.0), nodes);
}

// Refuses, before any input is made, a template network (with the unit
// model it is made for) that the process's memory cannot hold: its inputs,
// its hidden layers and the links the connectivity table asks for.
void refuse_unbuildable(const py::object &connect, const py::list &atoms, const py::object &chargelist,
                        const py::object &stickerlist, const py::object &hidden, long long length, bool single,
                        bool actionC1, bool isomer, bool chirality, long long maxgrade) {
    // The nodes of each hidden layer.
    const double h = single ? 1.0 : std::max(1.0, static_cast<double>(length));
    py::int_ minus_one(-1);
    auto linked = [&](const std::function<py::object()> &make_key, PyObject *missing) {
        PyObject *v = peek(connect, make_key);
        return links_of(v ? v : missing, h);
    };
    double inputs = 0, links = 0;
    long long position = 0;
    for (py::handle sym : atoms) {
        ++inputs;
        if (position++ == 0 && !actionC1) continue;
        links += linked([&] { return py::reinterpret_borrow<py::object>(sym); }, minus_one.ptr());
    }
    const std::pair<const char *, bool> marks[] = {{"isokey", isomer}, {"chikey", chirality}};
    py::int_ zero(0);
    for (const auto &mark : marks) {
        if (!mark.second) continue;
        inputs += 2;
        py::object keyfn = wglobal(mark.first);
        const double shared = linked([&] { return keyfn(0); }, zero.ptr());
        for (int v = 1; v <= 2; ++v)
            links += shared ? shared : linked([&] { return keyfn(v); }, minus_one.ptr());
    }
    const double degrees = std::max(0.0, static_cast<double>(maxgrade) - 1);
    inputs += degrees;
    if (degrees <= 4096) {
        py::object gradekey = wglobal("gradekey");
        for (long long d = 2; d <= static_cast<long long>(degrees) + 1; ++d)
            links += linked([&] { return gradekey(d); }, minus_one.ptr());
    } else {
        // Too many to look up one by one: a table of n keys holds at most n
        // of them, and every other one is linked to every node.
        const Py_ssize_t keys = PyObject_Size(connect.ptr());
        if (keys < 0) PyErr_Clear();
        links += std::max(0.0, degrees - static_cast<double>(std::max<Py_ssize_t>(keys, 0))) * h;
    }
    for (const py::object *family : {&chargelist, &stickerlist}) {
        if (!PyList_Check(family->ptr()) && !PyTuple_Check(family->ptr())) continue;
        for (py::handle item : *family) {
            ++inputs;
            links += linked([&] { return py::reinterpret_borrow<py::object>(item); }, minus_one.ptr());
        }
    }
    // Hidden layers, output and bias, and the layers' own links (the single
    // node fed by the bias, and the output by it and the bias).
    const double nodes = inputs + (single ? 1 : 2 * h) + 2;
    links += single ? 3 : h * h + 2 * h + 1;
    const double estimate = memory::NETWORK_LINK * links + memory::NETWORK_NODE * nodes +
                            memory::UNIT_SAVED_COPIES * (memory::SAVED_LINK * links + memory::SAVED_NODE * nodes);
    if (estimate < memory::CHECKED_FROM) return;
    char counts[160];
    if (single)
        std::snprintf(counts, sizeof counts, "%.0f inputs, one hidden node, %.0f links", inputs, links);
    else
        std::snprintf(counts, sizeof counts, "%.0f inputs, two layers of %.0f hidden node%s, %.0f links", inputs,
                      h, h == 1 ? "" : "s", links);
    const std::string refusal = memory::beyond_room(
        estimate, "the unit network of maxgrade " + std::to_string(maxgrade) + " and hidden " +
                      py::repr(hidden).cast<std::string>() + " (" + counts + ")");
    if (!refusal.empty()) korvel::raise(PyExc_MemoryError, refusal);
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
    {
        // Past a long long, a count too: refused below, naming it, as any
        // count of more inputs than a network holds.
        py::object count = checked(PyNumber_Index(maxgrade_i.ptr()));
        int overflow = 0;
        L.maxgrade = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
        if (L.maxgrade == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow < 0) korvel::raise_out_of_range("maxgrade", LLONG_MIN, LLONG_MAX, maxgrade_i);
        if (overflow > 0) L.maxgrade = LLONG_MAX;
    }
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
    // A count no layer holds is refused by name before any size is weighed.
    py::object length = py::int_(korvel::int_in(self.attr("hidden"), "hidden", INT_MIN, INT_MAX));
    refuse_unbuildable(connect, py::list(inlist[py::slice(0, py::len(atoms), 1)]), chargelist, stickerlist, hidden,
                       as_index(length), truth(single), L.actionC1, L.isomer != 0, L.chirality != 0, L.maxgrade);
    for (long long k = 2; k <= L.maxgrade; ++k) inlist.append(wglobal("gradekey")(k));
    inlist.attr("extend")(chargelist);
    inlist.attr("extend")(stickerlist);

    py::object LayerData = wglobal("LayerData");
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
