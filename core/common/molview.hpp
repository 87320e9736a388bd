// A snapshot of a molecule's Python token list as plain C++ arrays
// (MolGraph and per-atom values), together with the way back to the Python
// tokens and bonds.  Take a snapshot, compute on plain data, then reach the
// objects through `tokens[i]` and `bonds[k]` to write results back once.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "molgraph.hpp"

namespace korvel {
namespace py = pybind11;

// Which members to read besides the connectivity (each costs Python calls).
enum ViewFields : unsigned {
    VIEW_BASIC = 0,               // tokens, bonds and who is bonded to whom
    VIEW_ORDER = 1u << 0,         // bond.bondOrder   -> MolBond::order
    VIEW_TYPE = 1u << 1,          // bond.bondType    -> MolBond::kind
    VIEW_BROKEN = 1u << 2,        // bond.broken      -> MolBond::broken
    VIEW_MODELBROKEN = 1u << 3,   // bond.modelbroken -> MolBond::modelbroken
    VIEW_NUMERO = 1u << 4,        // token.numero     -> MolView::numeros
    VIEW_SYMBOL = 1u << 5,        // token.symbol     -> MolView::symbols
    VIEW_COUNTS = 1u << 6,        // token.charge, grade, iso, chiral -> MolView::counts
};

// The bond type constants of the bond module, as the caller holds them now
// (a module global may be rebound); a null one matches nothing.
struct BondKinds {
    py::object single_bond, double_bond, aromatic_bond;
    BondKind of(const py::handle &bond_type) const;
};

// Per-atom integer values read with VIEW_COUNTS.
struct AtomCounts {
    long long charge = 0, grade = 0, iso = 0, chiral = 0;
};

class MolView {
public:
    MolGraph graph;
    std::vector<py::object> tokens;    // token objects by position in the token list
    std::vector<py::object> bonds;     // bond objects, same order as graph.bonds
    std::vector<long> numeros;         // filled with VIEW_NUMERO
    std::vector<std::string> symbols;  // filled with VIEW_SYMBOL
    std::vector<AtomCounts> counts;    // filled with VIEW_COUNTS

    // Position of a token object in the token list, -1 when absent.
    int position(const py::handle &token) const;
    // Index of a bond object in `bonds`, -1 when absent.
    int bond_index(const py::handle &bond) const;

private:
    friend MolView snapshot(const py::handle &, unsigned, const BondKinds &);
    std::unordered_map<PyObject *, int> token_index_;
    std::unordered_map<PyObject *, int> bond_index_;
};

// Snapshot of the token list `tokens` (a molecule's own list, in order):
// every bond once, in the order of the bond walk, with MolBond::a the token
// where the walk meets it first.  VIEW_TYPE compares bond types with
// `kinds`.  Python errors of the members read pass out unchanged; the
// integers of VIEW_NUMERO and VIEW_COUNTS are read as `operator.index`
// reads them.
MolView snapshot(const py::handle &tokens, unsigned fields = VIEW_BASIC, const BondKinds &kinds = BondKinds());

}  // namespace korvel
