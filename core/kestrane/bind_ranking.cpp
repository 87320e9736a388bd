// Atom ranks for the token module's invariants and writing order: the
// graph comes as compressed rows of plain integers, the ranks go back as a
// list.
#include <limits>

#include "kestrane.hpp"
#include "ranking.hpp"

namespace korvel::kestrane {
namespace {

// Copies any sequence into a fresh list and converts each item to a C long. A non-integer item
// raises the Python error that the conversion sets. Values outside int raise OverflowError, with
// `what` naming the argument.
std::vector<int> int_list(py::handle seq, const char *what) {
    py::object owned = checked(PySequence_List(seq.ptr()));
    py::list items = py::reinterpret_borrow<py::list>(owned);
    std::vector<int> out;
    out.reserve(items.size());
    for (py::handle item : items) {
        const long v = PyLong_AsLong(item.ptr());
        // -1 is both a valid value and PyLong_AsLong's error return, so only a pending error marks
        // a failure.
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) raise(PyExc_OverflowError, std::string(what) + ": value out of range");
        out.push_back(static_cast<int>(v));
    }
    return out;
}

// Checks the compressed rows before any ranking runs. The loop reads start[i + 1] for every i
// below size(), so start needs one more entry than there are atoms.
ranking::Graph graph_of(py::handle start, py::handle nbr, py::handle bond) {
    ranking::Graph g;
    g.start = int_list(start, "start");
    g.nbr = int_list(nbr, "nbr");
    g.bond = int_list(bond, "bond");
    const int n = g.size();
    // Rows must begin at 0 and end at the number of neighbour entries, and bond must run alongside
    // nbr. For example, start [0,2,3,3] with three nbr and three bond entries passes.
    if (n < 0 || g.start.front() != 0 || g.nbr.size() != g.bond.size() ||
        static_cast<std::size_t>(g.start.back()) != g.nbr.size())
        raise(PyExc_ValueError, "malformed bond rows");
    // Offsets may repeat but never fall, because a falling offset would give a row of negative
    // length.
    for (int i = 0; i < n; ++i)
        if (g.start[i] > g.start[i + 1]) raise(PyExc_ValueError, "malformed bond rows");
    // Every neighbour must be an atom index in [0, n).
    for (int b : g.nbr)
        if (b < 0 || b >= n) raise(PyExc_ValueError, "neighbour out of range");
    return g;
}

py::list to_list(const std::vector<int> &v) {
    py::list out(v.size());
    // PyList_SET_ITEM fills the preallocated slot and takes over the new reference.
    for (std::size_t i = 0; i < v.size(); ++i) PyList_SET_ITEM(out.ptr(), i, PyLong_FromLong(v[i]));
    return out;
}

std::vector<int> ranks_of(py::handle initial, int n) {
    std::vector<int> r = int_list(initial, "initial");
    // The initial ranks must give exactly one value per atom.
    if (static_cast<int>(r.size()) != n) raise(PyExc_ValueError, "one initial rank per atom");
    return r;
}

py::list refine_ranks(py::handle start, py::handle nbr, py::handle bond, py::handle initial) {
    ranking::Graph g = graph_of(start, nbr, bond);
    return to_list(ranking::refine(g, ranks_of(initial, g.size())));
}

py::list order_ranks(py::handle start, py::handle nbr, py::handle bond, py::handle initial, int root) {
    ranking::Graph g = graph_of(start, nbr, bond);
    if (root < 0 || root >= g.size()) raise(PyExc_ValueError, "root out of range");
    return to_list(ranking::order_from(g, ranks_of(initial, g.size()), root));
}

}  // namespace

void bind_ranking_functions(py::module_ m) {
    m.def("_refineranks", &refine_ranks, py::arg("start"), py::arg("nbr"), py::arg("bond"),
          py::arg("initial"), "Dense atom ranks refined by the neighbours' ranks until stable.");
    m.def("_orderranks", &order_ranks, py::arg("start"), py::arg("nbr"), py::arg("bond"),
          py::arg("initial"), py::arg("root"),
          "Total order of the atoms seen from `root`, ties broken one atom at a time.");
}

}  // namespace korvel::kestrane
