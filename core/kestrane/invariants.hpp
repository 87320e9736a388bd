// Order-free invariants of the atoms of a molecule: each atom's local key
// (element, symbol, aromaticity, charge, hydrogens, degree, isotope and
// class texts) and its rank within its connected part, refined by the
// neighbours' ranks; the bond order these give every atom.  Shared by the
// parse's finishing and the canonical writer.  No Python type here.
#pragma once

#include <string>
#include <tuple>
#include <vector>

namespace korvel::kestrane::invariants {

// An atom's own invariants, compared field by field in this order.
struct LocalKey {
    long z = 0;             // atomic number (999 for an unknown symbol)
    std::string symbol;
    int aromatic = 0;
    long charge = 0;
    long total_h = 0;       // hydrogens with or without atoms of their own
    long grade = 0;         // neighbours that are not hydrogen atoms
    std::string isotope;    // "" when none
    std::string mark;       // atom class text, "" when none

    bool operator<(const LocalKey &o) const {
        return std::tie(z, symbol, aromatic, charge, total_h, grade, isotope, mark) <
               std::tie(o.z, o.symbol, o.aromatic, o.charge, o.total_h, o.grade, o.isotope, o.mark);
    }
    bool operator==(const LocalKey &o) const { return !(*this < o) && !(o < *this); }
};

struct Edge {
    int first, second, type;
};

// Connected parts and ranks: `component[a]` numbers the part of atom a
// (parts numbered in the order of their first atom), `members[c]` lists its
// atoms in increasing order, `rank[a]` is a's dense rank within its part
// after refinement from the dense ranks of the local keys.  Within one part
// the rank orders atoms as their (local key, rank) pairs do.
struct Ranked {
    std::vector<int> component;
    std::vector<std::vector<int>> members;
    std::vector<int> rank;
};
Ranked rank_atoms(const std::vector<LocalKey> &keys, const std::vector<Edge> &edges);

// Dense ranks (0 .. classes-1) of the local keys over every atom.
std::vector<int> key_ranks(const std::vector<LocalKey> &keys);

// As rank_atoms, from ranks that order the atoms as their local keys do
// (key_ranks' own): only their order within each part counts.
Ranked rank_parts(const std::vector<int> &key_rank, const std::vector<Edge> &edges);

// Every atom's bonds (edge indices, in the order given) sorted, stably, by
// bond type and then by the rank of the atom at the other end.
void sort_bonds(std::vector<std::vector<int>> &bonds_of, const std::vector<Edge> &edges,
                const std::vector<int> &rank);

}  // namespace korvel::kestrane::invariants
