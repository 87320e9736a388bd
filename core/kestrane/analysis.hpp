// Molecule analysis on plain C++ data: topological distances, the start
// atom of canonical SMILES, distance-class candidates of the central atom and
// the layered skeleton with its ring ends.  Atoms are numbered by their
// position in the molecule's token list; no Python type appears here.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace korvel::kestrane {
namespace analysis {

// ---------------------------------------------------------------------------
// Topological distances

// Distances as successive powers of the adjacency matrix would find them.
// `succ[p]` lists the columns set in row p of the adjacency matrix (the
// atoms that row p's bonds reach); the matrix need not be symmetric.
//
// The distances are written straight into the caller's zero-filled n x n
// row-major matrix, so that no other n x n table is ever held: entries
// (i, j) and (j, i), i > j, receive the shortest walk length from i to j, the
// first exponent whose power has a non-zero entry there, when it is at most
// `cap` (the last exponent the power loop may reach); the diagonal, pairs no
// walk joins and pairs farther apart than `cap` stay 0.  Entries are only
// ever written where they are not 0, so the pages of a sparse result are
// never touched.
struct DistanceFill {
    bool complete = true;     // every pair got its distance within `cap`
    long long largest = 0;    // largest entry written
};
constexpr long long no_cap = std::numeric_limits<long long>::max();

template <typename T>
DistanceFill fill_distances(std::size_t n, const std::vector<std::vector<std::size_t>> &succ,
                            T *dist, long long cap);

// ---------------------------------------------------------------------------
// Start atom of canonical SMILES

enum class FirstBond { None, Single, Aromatic, Other };

struct StartAtom {
    long long numero = 0;                 // the atom's own number
    bool hydrogen = false;
    // what the ladder reads of the atom's distance row
    long long eccentricity = 0;           // largest entry, 0 for an empty row
    long long sum = 0;
    long long square_sum = 0;
    FirstBond first_bond = FirstBond::None;
};

// Result of the ladder that does not need a sort key: either a decided
// numero, or the candidate positions (into the atom list) still tied, in
// list order, for the caller's stable key sort.
struct StartChoice {
    std::optional<long long> decided;
    std::vector<std::size_t> tied;
    bool no_heavy_atom = false;           // nothing to take the maximum of
    bool bad_numero = false;              // a numero that is no position
};

// Eccentricity, distance sums, squared sums, first-bond type.  Candidates
// without any bond (separate ions) pass neither bond filter and go to the
// key sort with the others.
StartChoice choose_start(const std::vector<StartAtom> &atoms);

// The ladder's inputs of the atoms 0..n-1, as `source` gives them:
// `hydrogen(p)`, then for an atom other than hydrogen `numero(p)` and
// `distances(p, take)` (take(d) for every entry of its distance row), then
// `first_bond(p)`.
template <typename Source>
std::vector<StartAtom> start_atoms(std::size_t n, Source &&source) {
    std::vector<StartAtom> atoms(n);
    for (std::size_t p = 0; p < n; ++p) {
        StartAtom &a = atoms[p];
        a.hydrogen = source.hydrogen(p);
        if (!a.hydrogen) {
            a.numero = source.numero(p);
            bool any = false;
            source.distances(p, [&](long long d) {
                a.sum += d;
                a.square_sum += d * d;
                a.eccentricity = any ? std::max(a.eccentricity, d) : d;
                any = true;
            });
        }
        a.first_bond = source.first_bond(p);
    }
    return atoms;
}

// ---------------------------------------------------------------------------
// Central atom

// Positions, in list order, of the lowest class in [0, cmax] that holds an
// allowed atom; empty when none does.
std::vector<std::size_t> lowest_class_candidates(const std::vector<long long> &classes,
                                                 const std::vector<bool> &allowed,
                                                 long long cmax);

// ---------------------------------------------------------------------------
// Layered skeleton

// Layer k: the positions whose entry in the central row equals k, in order;
// k runs from 0 to the row's largest entry.
std::vector<std::vector<std::size_t>> layers_from_row(const std::vector<long long> &row);

// One ring end: same-layer (a bonded pair of one layer) or converging (an
// atom bonded to two atoms of the layer before it).  Atoms are positions.
struct RingEnd {
    std::size_t layer = 0;     // index of the layer that closes the ring
    std::size_t a = 0;         // same-layer: earlier atom; converging: u
    std::size_t b = 0;         // same-layer: later atom;   converging: v
    std::size_t w = 0;         // converging only
    bool converging = false;
};

// `bonded(x, y)` tells whether position x has a bond to position y.
template <typename Bonded>
std::vector<RingEnd> ring_ends(const std::vector<std::vector<std::size_t>> &layers,
                               Bonded bonded) {
    std::vector<RingEnd> ends;
    const std::vector<std::size_t> *prev = nullptr;
    for (std::size_t li = 0; li < layers.size(); ++li) {
        const auto &layer = layers[li];
        for (std::size_t wi = 0; wi < layer.size(); ++wi) {
            const std::size_t w = layer[wi];
            for (std::size_t xi = wi + 1; xi < layer.size(); ++xi) {
                if (bonded(w, layer[xi])) ends.push_back({li, w, layer[xi], 0, false});
            }
            if (!prev) continue;
            for (std::size_t ui = 0; ui < prev->size(); ++ui) {
                for (std::size_t vi = ui + 1; vi < prev->size(); ++vi) {
                    const std::size_t u = (*prev)[ui], v = (*prev)[vi];
                    const bool bu = bonded(w, u);
                    const bool bv = bonded(w, v);
                    if (bu && bv) ends.push_back({li, u, v, w, true});
                }
            }
        }
        prev = &layer;
    }
    return ends;
}

}  // namespace analysis
}  // namespace korvel::kestrane
