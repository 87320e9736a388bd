/*
 * Ranks the atoms of a molecule within each connected part and orders every atom's bonds by those
 * ranks. rank_atoms turns local keys into dense ranks and hands them to rank_parts, which lists
 * each atom's edges in compressed rows, gathers every part by a breadth-first walk from its
 * lowest-numbered atom, numbers the part's atoms 0.. in increasing order and refines their ranks
 * through ranking::refine on a graph of that part alone. sort_bonds then reads the resulting
 * ranks.
 */
#include "invariants.hpp"

#include <algorithm>
#include <numeric>

#include "ranking.hpp"
#include "short_sort.hpp"

namespace korvel::kestrane::invariants {

Ranked rank_atoms(const std::vector<LocalKey> &keys, const std::vector<Edge> &edges) {
    return rank_parts(key_ranks(keys), edges);
}

Ranked rank_parts(const std::vector<int> &key_rank, const std::vector<Edge> &edges) {
    const int n = static_cast<int>(key_rank.size());
    // every atom's edges in edge order, in compressed rows
    std::vector<int> first(n + 1, 0), listed(2 * edges.size());
    for (const Edge &e : edges) {
        ++first[e.first + 1];
        ++first[e.second + 1];
    }
    for (int a = 0; a < n; ++a) first[a + 1] += first[a];
    {
        // Each row's cursor advances as it is filled, so every row keeps the edges in edge order.
        std::vector<int> at(first.begin(), first.end() - 1);
        for (int e = 0; e < static_cast<int>(edges.size()); ++e) {
            listed[at[edges[e].first]++] = e;
            listed[at[edges[e].second]++] = e;
        }
    }
    auto around = [&](int a) {
        return std::make_pair(listed.begin() + first[a], listed.begin() + first[a + 1]);
    };
    Ranked out;
    out.component.assign(n, -1);
    out.rank.assign(n, 0);
    std::vector<int> local(n, 0);  // atom -> index within its part
    // Seeds rise, so parts are numbered in the order of their first atom.
    for (int seed = 0; seed < n; ++seed) {
        if (out.component[seed] >= 0) continue;
        const int c = static_cast<int>(out.members.size());
        std::vector<int> part{seed};
        out.component[seed] = c;
        // The part grows while it is read, making this a breadth-first walk.
        for (std::size_t k = 0; k < part.size(); ++k)
            for (auto [it, end] = around(part[k]); it != end; ++it) {
                const int e = *it;
                const int o = edges[e].first == part[k] ? edges[e].second : edges[e].first;
                if (out.component[o] < 0) {
                    out.component[o] = c;
                    part.push_back(o);
                }
            }
        // Sorting makes local indices follow atom numbers and members increasing.
        std::sort(part.begin(), part.end());
        for (int i = 0; i < static_cast<int>(part.size()); ++i) local[part[i]] = i;
        // refinement reads only the order of the initial ranks
        std::vector<int> initial(part.size());
        for (std::size_t i = 0; i < part.size(); ++i) initial[i] = key_rank[part[i]];
        ranking::Graph g;
        // Rows use local indices, so the refined graph holds only this part.
        g.start.clear();
        g.start.push_back(0);
        for (int a : part) {
            for (auto [it, end] = around(a); it != end; ++it) {
                const int e = *it;
                const int o = edges[e].first == a ? edges[e].second : edges[e].first;
                g.nbr.push_back(local[o]);
                g.bond.push_back(edges[e].type);
            }
            g.start.push_back(static_cast<int>(g.nbr.size()));
        }
        const std::vector<int> r = ranking::refine(g, initial);
        for (int i = 0; i < static_cast<int>(part.size()); ++i) out.rank[part[i]] = r[i];
        out.members.push_back(std::move(part));
    }
    return out;
}

void sort_bonds(std::vector<std::vector<int>> &bonds_of, const std::vector<Edge> &edges,
                const std::vector<int> &rank) {
    for (int a = 0; a < static_cast<int>(bonds_of.size()); ++a) {
        auto other = [&](int e) { return edges[e].first == a ? edges[e].second : edges[e].first; };
        // Stable: bonds equal in type and in the other end's rank keep their given order.
        stable_sort_short(bonds_of[a].begin(), bonds_of[a].end(), [&](int x, int y) {
            if (edges[x].type != edges[y].type) return edges[x].type < edges[y].type;
            return rank[other(x)] < rank[other(y)];
        });
    }
}

}  // namespace korvel::kestrane::invariants
