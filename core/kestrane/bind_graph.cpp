// The molecule's graph (built on demand, cached behind `invalid`), the ring
// closure bonds, the mass, the listing and the token comparison.
#include "kestrane.hpp"

namespace korvel::kestrane {

namespace {

// Builds a fresh graph from the `nx` global's `Graph`, named after the molecule, with one edge per
// bond met by `walk_bonds`. Each edge carries the bond's `bondOrder` as `weight` and the bond
// itself. The result is returned by reading back the `graph` attribute.
py::object set_graph(py::object self) {
    py::object g = module_global("nx").attr("Graph")(py::arg("name") = self.attr("name"));
    self.attr("_graph") = g;
    py::object add_edge = g.attr("add_edge");
    walk_bonds(self, [&](const py::object &bond) {
        py::object ends = bond.attr("atoms")();
        add_edge(*ends, py::arg("weight") = bond.attr("bondOrder"), py::arg("bond") = bond);
    });
    // `invalid` is cleared only after every edge is added. If `walk_bonds` raises, the molecule
    // stays invalid and the next read of `graph` rebuilds it.
    self.attr("invalid") = false;
    return self.attr("graph");
}

py::object graph(py::object self) {
    if (truth(self.attr("invalid"))) {
        // The molecule's own kind is rebuilt directly; any other object goes through its
        // `setGraph` attribute, so a replacement method takes effect.
        if (is_own_molecule(self))
            set_graph(self);
        else
            self.attr("setGraph")();
    }
    return self.attr("_graph");
}

py::list get_broken_bonds(py::object self) {
    py::list out;
    for (py::handle tok : self) {
        for (py::handle b : tok.attr("cbonds")) {
            // A bond listed in the `cbonds` of both its tokens is kept once, in first-seen order.
            // `py_contains` scans the list, so the check grows with the number of broken bonds.
            if (truth(b.attr("broken")) && !py_contains(out, b)) out.append(b);
        }
    }
    return out;
}

py::object mass(py::object self) {
    try {
        // Any Python error gives 0, including indexing an empty token list.
        py::object first = token_list(self)[py::int_(0)];
        return first.attr("fragmentweight")(py::list(), true, true);
    } catch (py::error_already_set &) {
        return py::int_(0);
    }
}

py::object write(py::object self, py::object ff, py::args argv, py::kwargs kwd) {
    // `cycles` is popped from the keywords; the other keywords are not read here.
    py::object cycles = kwd.attr("pop")("cycles", false);
    py::object w = ff.attr("write");
    py::object name = self.attr("name");
    if (truth(name)) w(name + py::str("\n"));
    py::object smiles = self.attr("smiles");
    if (truth(smiles)) w(smiles + py::str("\n"));
    // With no positional arguments, `islice(tokens, None)` lists every token. For example,
    // `write(ff, 2, 5)` lists tokens 2, 3 and 4.
    py::tuple sl = argv.size() ? py::tuple(argv) : py::make_tuple(py::none());
    py::object sel = module_global("islice")(token_list(self), *sl);
    for (py::handle tok : sel) w(py::str(tok));
    if (!truth(cycles)) return py::none();
    py::kwargs bonds_kw, atoms_kw;
    bonds_kw["asBond"] = true;
    bonds_kw["ordered"] = true;
    atoms_kw["asBond"] = false;
    atoms_kw["ordered"] = true;
    // Both lists are asked for with `ordered=True`, and the loop writes the i-th atom cycle above
    // the i-th bond cycle.
    py::list asbonds = call_cycles(self, bonds_kw);
    py::list asatoms = call_cycles(self, atoms_kw);
    // With no ring, nothing follows the tokens, not even the heading.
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

py::object print_all(py::object self, py::args argv, py::kwargs kwd) {
    py::object writer;
    if (kwd.contains("writer")) {
        // `writer` is popped so it never reaches `write` as a keyword, while the others, such as
        // `cycles`, pass through.
        writer = kwd.attr("pop")("writer");
    } else {
        writer = py::module_::import("sys").attr("stdout");
    }
    py::object wr = self.attr("write");
    return wr(writer, *argv, **kwd);
}

// Compares the two sequences in step and stops at the shorter one. `pos` counts compared pairs, so
// "(3) ..." is the fourth pair. Only non-empty differences give a line, so identical tokens give
// an empty string.
py::str getdiff(py::object self, py::object target) {
    py::list lines;
    py::object mine = py::iter(token_list(self));
    py::object theirs = py::iter(target);
    long pos = 0;
    for (;;) {
        py::object ta = next_or_null(mine);
        if (!ta) break;
        py::object tb = next_or_null(theirs);
        if (!tb) break;
        py::object d = ta.attr("getdiff")(tb);
        if (truth(d)) lines.append(py::str("(%d) %s").attr("__mod__")(py::make_tuple(pos, d)));
        ++pos;
    }
    return py::str("\n").attr("join")(lines);
}

}  // namespace

MethodTable graph_methods() {
    return {
        method("setGraph", &set_graph, py::doc("Build the molecule's graph from its bonds and cache it.")),
        {"graph",
         [](py::handle cls, const char *name) {
             py::cpp_function getter(&graph, py::name(name), py::arg("self"));
             py::setattr(cls, name, module_global("Property")(getter));
         }},
        method("getBrokenBonds", &get_broken_bonds, py::doc("The bonds marked as SMILES ring closures, each once.")),
        method("mass", &mass, py::doc("Weight of the molecule; 0 when it cannot be computed.")),
        method("printAll", &print_all,
               py::doc("List the molecule on the keyword `writer` (standard output by default).")),
        method("write", &write, py::arg("ff"),
               py::doc("List name, SMILES and tokens (an islice of them) on `ff`; with cycles=True also the "
                       "rings.")),
        method("getdiff", &getdiff, py::arg("target"),
               py::doc("Token by token differences with the tokens of `target`, one line each.")),
    };
}

}  // namespace korvel::kestrane
