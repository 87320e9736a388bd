// Atom ranks of a molecule graph: classes refined by the neighbours'
// classes until they stop splitting, and the total order of a writing walk
// (the start atom set apart, remaining ties broken one atom at a time).
// Atoms are numbered 0..n-1; no Python type appears here.
#pragma once

#include <vector>

namespace korvel::kestrane::ranking {

// Bonds in compressed rows: the neighbours of atom i are nbr[start[i]] ..
// nbr[start[i + 1] - 1], joined by bonds of type bond[k].
struct Graph {
    std::vector<int> start{0};
    std::vector<int> nbr;
    std::vector<int> bond;
    int size() const { return static_cast<int>(start.size()) - 1; }
};

// Dense ranks (0 .. classes-1) after refinement from dense `initial` ranks.
// Each round relabels every atom by (its rank, the sorted pairs (bond type,
// neighbour rank)) and ranks the labels in order, until a round splits no
// class; only the atoms next to a class that split are looked at again, so a
// round costs what it changes.
std::vector<int> refine(const Graph &g, const std::vector<int> &initial);

// Ranks seen from `root`: `root` ranks first among equals, the classes are
// refined, then, while classes of several atoms remain, the lowest-numbered
// atom of the lowest such class is set apart and the classes refined again.
std::vector<int> order_from(const Graph &g, const std::vector<int> &initial, int root);

}  // namespace korvel::kestrane::ranking
