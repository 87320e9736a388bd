// The molecule's bond walk: every bond once, at the first of its atoms in
// token order, each token's bonds in its own order.  The token list and the
// bond lists are read as the walk advances.
#pragma once

#include <pybind11/pybind11.h>

#include <unordered_set>
#include <vector>

namespace kestrane {

template <typename F>
void walk_bonds(const py::handle &mol, F &&visit) {
    std::unordered_set<PyObject *> seen;
    std::vector<py::object> keep;  // holds every bond given, so no address is reused meanwhile
    for (py::handle tok : mol) {
        for (py::handle b : tok.attr("cbonds")) {
            if (!seen.insert(b.ptr()).second) continue;
            keep.push_back(py::reinterpret_borrow<py::object>(b));
            visit(keep.back());
        }
    }
}

}  // namespace kestrane
