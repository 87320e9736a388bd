// Order-free invariants of the atoms of a molecule: each atom's local key
// (element, symbol, aromaticity, charge, hydrogens, degree, isotope and
// class texts) and its rank within its connected part, refined by the
// neighbours' ranks; the bond order these give every atom.  Shared by the
// parse's finishing and the canonical writer.  No Python type here.
#pragma once

#include <algorithm>
#include <numeric>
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

    // field by field, each text compared once
    bool operator<(const LocalKey &o) const {
        if (z != o.z) return z < o.z;
        if (const int c = symbol.compare(o.symbol)) return c < 0;
        if (aromatic != o.aromatic) return aromatic < o.aromatic;
        if (charge != o.charge) return charge < o.charge;
        if (total_h != o.total_h) return total_h < o.total_h;
        if (grade != o.grade) return grade < o.grade;
        if (const int c = isotope.compare(o.isotope)) return c < 0;
        return mark.compare(o.mark) < 0;
    }
    bool operator==(const LocalKey &o) const {
        return z == o.z && aromatic == o.aromatic && charge == o.charge && total_h == o.total_h && grade == o.grade &&
               symbol == o.symbol && isotope == o.isotope && mark == o.mark;
    }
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

// Dense ranks (0 .. classes-1) of any ordered keys, one per atom: equal
// keys share a rank.
template <class Key>
std::vector<int> dense_ranks(const std::vector<Key> &keys) {
    const int n = static_cast<int>(keys.size());
    std::vector<int> idx(n);
    std::iota(idx.begin(), idx.end(), 0);
    std::sort(idx.begin(), idx.end(), [&](int x, int y) { return keys[x] < keys[y]; });
    std::vector<int> out(n, 0);
    int r = -1;
    for (int i = 0; i < n; ++i) {
        if (i == 0 || keys[idx[i - 1]] < keys[idx[i]]) ++r;
        out[idx[i]] = r;
    }
    return out;
}

// Dense ranks of the local keys over every atom.
inline std::vector<int> key_ranks(const std::vector<LocalKey> &keys) { return dense_ranks(keys); }

// As rank_atoms, from ranks that order the atoms as their local keys do
// (key_ranks' own): only their order within each part counts.
Ranked rank_parts(const std::vector<int> &key_rank, const std::vector<Edge> &edges);

// Every atom's bonds (edge indices, in the order given) sorted, stably, by
// bond type and then by the rank of the atom at the other end.
void sort_bonds(std::vector<std::vector<int>> &bonds_of, const std::vector<Edge> &edges,
                const std::vector<int> &rank);

}  // namespace korvel::kestrane::invariants
