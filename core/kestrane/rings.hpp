// Ring arrangement on plain ids: sorting the atoms of a ring by number,
// ordering rings, walking a ring along its own bonds, and the bonds that
// pairs of rings share.  Atoms and bonds are ids chosen by the caller;
// `numero[id]` is an atom's number.
#pragma once

#include <utility>
#include <vector>

namespace korvel::kestrane {

using Ring = std::vector<int>;

// The ring's atoms sorted by ascending number (stable).
Ring sorted_ring(const Ring &ring, const std::vector<long> &numero);

// Positions of the rings (each given with its atoms already sorted) in
// ascending order of the numbers of their three lowest atoms (stable).
std::vector<int> ring_order(const std::vector<Ring> &sorted_rings, const std::vector<long> &numero);

// The atoms of a ring given in ring order (each bonded to the next, the last
// to the first), walked from the lowest-numbered atom towards the lower
// numbered of its two ring neighbours.  When the ring's atoms sorted by
// number already follow the ring, this is that sorted order.
Ring ring_walk(const Ring &cyclic, const std::vector<long> &numero);

// Neighbouring pairs of a ring's atom sequence, the closing pair last.
std::vector<std::pair<int, int>> ring_pairs(const Ring &atoms);

// For every pair of rings i < j, every bond of ring i (in its order) that
// ring j holds too, once per pair.
std::vector<int> shared_bonds(const std::vector<std::vector<int>> &bond_rings);

}  // namespace korvel::kestrane
