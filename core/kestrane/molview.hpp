// A snapshot of a molecule's Python token list as plain C++ arrays
// (MolGraph), together with the way back to the Python tokens and bonds.
// Take a snapshot, compute on `graph`, then reach the objects through
// `tokens[i]` and `bonds[k]` to write results back.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "molgraph.hpp"

namespace kestrane {
namespace py = pybind11;

// Which members to read besides the connectivity (each costs Python calls).
enum ViewFields : unsigned {
    VIEW_BASIC = 0,            // tokens, bonds and who is bonded to whom
    VIEW_ORDER = 1u << 0,      // bond.bondOrder -> MolBond::order
    VIEW_TYPE = 1u << 1,       // bond.bondType  -> MolBond::kind
    VIEW_BROKEN = 1u << 2,     // bond.broken    -> MolBond::broken
    VIEW_MODELBROKEN = 1u << 3,// bond.modelbroken -> MolBond::modelbroken
    VIEW_NUMERO = 1u << 4,     // token.numero   -> MolView::numeros
    VIEW_SYMBOL = 1u << 5,     // token.symbol   -> MolView::symbols
    VIEW_ALL = 0x3fu,
};

struct MolView {
    MolGraph graph;
    std::vector<py::object> tokens;  // token objects by position in the token list
    std::vector<py::object> bonds;   // bond objects, same order as graph.bonds
    std::vector<long> numeros;       // filled with VIEW_NUMERO
    std::vector<std::string> symbols;  // filled with VIEW_SYMBOL

    // Position of a token object in the token list, -1 when absent.
    int position(const py::handle &token) const;
    // Index of a bond object in `bonds`, -1 when absent.
    int bondIndex(const py::handle &bond) const;

    std::unordered_map<PyObject *, int> tokenIndex_;
    std::unordered_map<PyObject *, int> bondIndex_;
};

// Snapshot of the molecule `mol` (a Kestrane): its private token list in
// order; every bond once, in the order of the bond walk, with MolBond::a the
// token where the walk meets it first.  Python errors of the members read
// pass out unchanged.
MolView snapshot(const py::handle &mol, unsigned fields = VIEW_BASIC);

// BondKind of a bond type value, compared with the bond module's constants
// as the module holds them now.
int bond_kind(const py::handle &bondType);

}  // namespace kestrane
