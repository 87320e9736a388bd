// Molecule analysis on plain C++ data: topological distances, the start
// atom of canonical SMILES, distance-class candidates of the central atom and
// the layered skeleton with its ring ends.  Atoms are numbered by their
// position in the molecule's token list; no Python type appears here.
#pragma once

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
struct DistanceTable {
    std::size_t n = 0;
    std::vector<long long> dist;  // n * n, row-major; 0 = none / diagonal
    long long index = 1;          // exponent of the last power examined
    long long at(std::size_t i, std::size_t j) const { return dist[i * n + j]; }
};

// Shortest walk lengths from every row: what the first non-zero entry of
// A^k gives, without the walk counts (which overflow) and without the
// products that can no longer change anything.
std::vector<long long> directed_walk_lengths(std::size_t n,
                                             const std::vector<std::vector<std::size_t>> &succ);

// The exponent at which every lower-triangle pair is known (the largest of
// their walk lengths, at least 1), `unreachable` when some pair never is.
// The power loop stops at the smaller of this and the caller's cap.
constexpr long long unreachable = std::numeric_limits<long long>::max();
long long exponent_needed(std::size_t n, const std::vector<long long> &walks);

// The distance matrix at the final exponent `index`: lower-triangle walk
// lengths written symmetrically, pairs beyond `index` left 0.
DistanceTable distances_at(std::size_t n, const std::vector<long long> &walks, long long index);


// ---------------------------------------------------------------------------
// Start atom of canonical SMILES

enum class FirstBond { None, Single, Aromatic, Other };

struct StartAtom {
    long long numero = 0;                 // the atom's own number
    bool hydrogen = false;
    std::vector<long long> row;           // its distance row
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
