// The molecule's graph (built on demand, cached behind `invalid`), the ring
// closure bonds, the mass, the listing and the token comparison.
#include "bindings.hpp"
#include "kestrane_common.hpp"

namespace kestrane {

static py::object set_graph(py::object self) {
    py::object g = kglobal("nx").attr("Graph")(py::arg("name") = self.attr("name"));
    self.attr("_graph") = g;
    py::object add_edge = g.attr("add_edge");
    walk_bonds(self, [&](const py::object &bond) {
        py::object ends = bond.attr("atoms")();
        add_edge(*ends, py::arg("weight") = bond.attr("bondOrder"), py::arg("bond") = bond);
    });
    self.attr("invalid") = false;
    return self.attr("graph");
}

static py::object graph(py::object self) {
    if (truth(self.attr("invalid"))) set_graph(self);
    return self.attr("_graph");
}

static py::list get_broken_bonds(py::object self) {
    py::list out;
    for (py::handle tok : self) {
        for (py::handle b : tok.attr("cbonds")) {
            if (truth(b.attr("broken")) && !py_contains(out, b)) out.append(b);
        }
    }
    return out;
}

static py::object mass(py::object self) {
    try {
        py::object first = token_list(self)[py::int_(0)];
        return first.attr("fragmentweight")(py::list(), true, true);
    } catch (py::error_already_set &) {
        return py::int_(0);
    }
}

static py::object write(py::object self, py::object ff, py::args argv, py::kwargs kwd) {
    py::object cycles = kwd.attr("pop")("cycles", false);
    py::object w = ff.attr("write");
    py::object name = self.attr("name");
    if (truth(name)) w(name + py::str("\n"));
    py::object smiles = self.attr("smiles");
    if (truth(smiles)) w(smiles + py::str("\n"));
    py::tuple sl = argv.size() ? py::tuple(argv) : py::make_tuple(py::none());
    py::object sel = kglobal("islice")(token_list(self), *sl);
    for (py::handle tok : sel) w(py::str(tok));
    if (!truth(cycles)) return py::none();
    py::kwargs bondsKw, atomsKw;
    bondsKw["asBond"] = true;
    bondsKw["ordered"] = true;
    atomsKw["asBond"] = false;
    atomsKw["ordered"] = true;
    py::list asbonds = call_cycles(self, bondsKw);
    py::list asatoms = call_cycles(self, atomsKw);
    if (asbonds.size() == 0) return py::none();
    w("\nCycles :\n");
    py::str comma(",");
    for (size_t i = 0; i < asbonds.size(); ++i) {
        py::list atomtexts, bondtexts;
        for (py::handle a : asatoms[i]) atomtexts.append(py::repr(a));
        for (py::handle b : asbonds[i]) bondtexts.append(py::repr(b));
        w(py::str("\t(%s)\n").attr("__mod__")(comma.attr("join")(atomtexts)));
        w(py::str("\t(%s)\n").attr("__mod__")(comma.attr("join")(bondtexts)));
        w("\n");
    }
    return py::none();
}

static py::object print_all(py::object self, py::args argv, py::kwargs kwd) {
    py::object writer;
    if (kwd.contains("writer")) {
        writer = kwd.attr("pop")("writer");
    } else {
        writer = py::module_::import("sys").attr("stdout");
    }
    py::object wr = self.attr("write");
    return wr(writer, *argv, **kwd);
}

static py::str getdiff(py::object self, py::object target) {
    py::list lines;
    py::object mine = py::iter(token_list(self));
    py::object theirs = py::iter(target);
    long pos = 0;
    for (;;) {
        PyObject *a = PyIter_Next(mine.ptr());
        if (!a) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        py::object ta = py::reinterpret_steal<py::object>(a);
        PyObject *b = PyIter_Next(theirs.ptr());
        if (!b) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        py::object tb = py::reinterpret_steal<py::object>(b);
        py::object d = ta.attr("getdiff")(tb);
        if (truth(d)) lines.append(py::str("(%d) %s").attr("__mod__")(py::make_tuple(pos, d)));
        ++pos;
    }
    return py::str("\n").attr("join")(lines);
}

bool bind_graph_method(py::handle cls, const std::string &name) {
    if (name == "setGraph") {
        def_method(cls, "setGraph", &set_graph, py::doc("Build the molecule's graph from its bonds and cache it."));
    } else if (name == "graph") {
        py::cpp_function getter(&graph, py::name("graph"), py::arg("self"));
        py::setattr(cls, "graph", kglobal("Property")(getter));
    } else if (name == "getBrokenBonds") {
        def_method(cls, "getBrokenBonds", &get_broken_bonds, py::doc("The bonds marked as SMILES ring closures, each once."));
    } else if (name == "mass") {
        def_method(cls, "mass", &mass, py::doc("Weight of the molecule; 0 when it cannot be computed."));
    } else if (name == "printAll") {
        def_method(cls, "printAll", &print_all, py::doc("List the molecule on the keyword `writer` (standard output by default)."));
    } else if (name == "write") {
        def_method(cls, "write", &write, py::arg("ff"),
                   py::doc("List name, SMILES and tokens (an islice of them) on `ff`; with cycles=True also the rings."));
    } else if (name == "getdiff") {
        def_method(cls, "getdiff", &getdiff, py::arg("target"),
                   py::doc("Token by token differences with the tokens of `target`, one line each."));
    } else {
        return false;
    }
    return true;
}

}  // namespace kestrane
