/*
 * Works on rings given as lists of caller-chosen atom ids, where numero[id] is the atom's number.
 * Rings passed through sorted_ring can then be ordered by ring_order. A cyclic ring can be walked
 * by ring_walk, and ring_pairs turns that sequence into its neighbouring pairs. The functions
 * share no state.
 */
#include "rings.hpp"

#include <algorithm>
#include <numeric>

namespace korvel::kestrane {

Ring sorted_ring(const Ring &ring, const std::vector<long> &numero) {
    Ring out(ring);
    std::stable_sort(out.begin(), out.end(), [&](int x, int y) { return numero[x] < numero[y]; });
    return out;
}

std::vector<int> ring_order(const std::vector<Ring> &sorted_rings, const std::vector<long> &numero) {
    std::vector<int> order(sorted_rings.size());
    std::iota(order.begin(), order.end(), 0);
    auto key = [&](const Ring &r) {
        std::vector<long> k;
        // Rings shorter than three give shorter keys, and a key that is a prefix of another
        // compares lower, so {1,2} comes before {1,2,5}.
        for (size_t i = 0; i < r.size() && i < 3; ++i) k.push_back(numero[r[i]]);
        return k;
    };
    std::stable_sort(order.begin(), order.end(),
                     [&](int x, int y) { return key(sorted_rings[x]) < key(sorted_rings[y]); });
    return order;
}

Ring ring_walk(const Ring &cyclic, const std::vector<long> &numero) {
    const size_t n = cyclic.size();
    // With fewer than three atoms there is no direction to choose.
    if (n < 3) return cyclic;
    size_t start = 0;
    for (size_t i = 1; i < n; ++i)
        if (numero[cyclic[i]] < numero[cyclic[start]]) start = i;
    const int next = cyclic[(start + 1) % n];
    const int prev = cyclic[(start + n - 1) % n];
    // Go towards the lower-numbered neighbour; on a tie keep the ring's own direction.
    const bool forward = !(numero[prev] < numero[next]);
    Ring out;
    out.reserve(n);
    for (size_t k = 0; k < n; ++k) {
        size_t idx = forward ? (start + k) % n : (start + n - k) % n;
        out.push_back(cyclic[idx]);
    }
    return out;
}

std::vector<std::pair<int, int>> ring_pairs(const Ring &atoms) {
    std::vector<std::pair<int, int>> out;
    const size_t n = atoms.size();
    if (n == 0) return out;
    for (size_t i = 0; i + 1 < n; ++i) out.emplace_back(atoms[i], atoms[i + 1]);
    // A single atom yields the pair (a, a).
    out.emplace_back(atoms[n - 1], atoms[0]);
    return out;
}

std::vector<int> shared_bonds(const std::vector<std::vector<int>> &bond_rings) {
    std::vector<int> out;
    for (size_t i = 0; i + 1 < bond_rings.size(); ++i)
        for (int b : bond_rings[i])
            for (size_t j = i + 1; j < bond_rings.size(); ++j)
                for (int c : bond_rings[j])
                    if (c == b) out.push_back(c);
    return out;
}

}  // namespace korvel::kestrane
