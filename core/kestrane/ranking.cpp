#include "ranking.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace korvel::kestrane::ranking {
namespace {

using Label = std::vector<std::pair<int, int>>;

// Classes as ranges of one permutation: an atom's class value is the first
// position of its range, which orders classes as the dense ranks do.
struct Partition {
    std::vector<int> cls;    // atom -> first position of its class
    std::vector<int> perm;   // positions -> atoms, grouped by class
    std::vector<int> size;   // first position -> class size
    std::vector<int> where;  // atom -> its position in perm
    std::vector<int> stamp;  // atom -> round in which it was last touched
    int round = 0;

    explicit Partition(const std::vector<int> &dense) {
        const int n = static_cast<int>(dense.size());
        perm.resize(n);
        std::iota(perm.begin(), perm.end(), 0);
        std::stable_sort(perm.begin(), perm.end(), [&](int a, int b) { return dense[a] < dense[b]; });
        cls.assign(n, 0);
        size.assign(n, 0);
        where.assign(n, 0);
        stamp.assign(n, -1);
        for (int p = 0; p < n; ++p) {
            const int a = perm[p];
            where[a] = p;
            cls[a] = (p > 0 && dense[perm[p - 1]] == dense[a]) ? cls[perm[p - 1]] : p;
            ++size[cls[a]];
        }
    }

    Label label(const Graph &g, int a) const {
        Label out;
        out.reserve(g.start[a + 1] - g.start[a]);
        for (int k = g.start[a]; k < g.start[a + 1]; ++k) out.emplace_back(g.bond[k], cls[g.nbr[k]]);
        std::sort(out.begin(), out.end());
        return out;
    }

    std::vector<int> dense() const {
        std::vector<int> out(cls.size());
        int rank = -1, last = -1;
        for (int a : perm) {
            if (cls[a] != last) {
                last = cls[a];
                ++rank;
            }
            out[a] = rank;
        }
        return out;
    }
};

// One class to split this round: its touched atoms (and, standing for all
// the others, one untouched atom) with their labels.
struct Split {
    int first;
    std::vector<std::pair<Label, int>> members;  // atom, or -1 for the rest
    int rest = 0;                                // untouched atoms
};

// Refines until stable; `changed` holds the atoms whose class changed last.
void settle(const Graph &g, Partition &P, std::vector<int> changed, bool everything) {
    const int n = g.size();
    while (everything || !changed.empty()) {
        ++P.round;
        std::vector<int> touched;
        if (everything) {
            touched.resize(n);
            std::iota(touched.begin(), touched.end(), 0);
            for (int a : touched) P.stamp[a] = P.round;
            everything = false;
        } else {
            for (int a : changed)
                for (int k = g.start[a]; k < g.start[a + 1]; ++k) {
                    const int b = g.nbr[k];
                    if (P.stamp[b] != P.round && P.size[P.cls[b]] > 1) {
                        P.stamp[b] = P.round;
                        touched.push_back(b);
                    }
                }
        }
        changed.clear();
        std::sort(touched.begin(), touched.end(), [&](int a, int b) {
            return P.cls[a] != P.cls[b] ? P.cls[a] < P.cls[b] : a < b;
        });
        // Labels first, from the classes as they stood at the round's start.
        std::vector<Split> splits;
        for (std::size_t i = 0; i < touched.size();) {
            const int first = P.cls[touched[i]];
            std::size_t j = i;
            while (j < touched.size() && P.cls[touched[j]] == first) ++j;
            const int csize = P.size[first];
            if (csize > 1) {
                Split s{first, {}, csize - static_cast<int>(j - i)};
                for (std::size_t k = i; k < j; ++k) s.members.emplace_back(P.label(g, touched[k]), touched[k]);
                if (s.rest > 0) {
                    for (int p = first; p < first + csize; ++p) {
                        if (P.stamp[P.perm[p]] != P.round) {
                            s.members.emplace_back(P.label(g, P.perm[p]), -1);
                            break;
                        }
                    }
                }
                splits.push_back(std::move(s));
            }
            i = j;
        }
        for (Split &s : splits) {
            std::stable_sort(s.members.begin(), s.members.end(),
                             [](const auto &x, const auto &y) { return x.first < y.first; });
            if (s.members.front().first == s.members.back().first) continue;  // no split
            const int csize = P.size[s.first];
            std::vector<int> rest;
            if (s.rest > 0) {
                for (int p = s.first; p < s.first + csize; ++p)
                    if (P.stamp[P.perm[p]] != P.round) rest.push_back(P.perm[p]);
            }
            // groups of equal labels, in label order
            std::vector<std::vector<int>> groups;
            int restgroup = -1;
            for (std::size_t k = 0; k < s.members.size(); ++k) {
                if (k == 0 || s.members[k].first != s.members[k - 1].first) groups.emplace_back();
                if (s.members[k].second < 0) {
                    restgroup = static_cast<int>(groups.size()) - 1;
                    groups.back().insert(groups.back().end(), rest.begin(), rest.end());
                } else {
                    groups.back().push_back(s.members[k].second);
                }
            }
            // The atoms of one group, all but the biggest, are what the
            // next round starts from: a class that had the same count of
            // neighbours in the old class still has it in the biggest part.
            int skip = restgroup;
            if (skip < 0) {
                skip = 0;
                for (std::size_t k = 1; k < groups.size(); ++k)
                    if (groups[k].size() > groups[skip].size()) skip = static_cast<int>(k);
            }
            int pos = s.first;
            for (std::size_t k = 0; k < groups.size(); ++k) {
                const int gfirst = pos;
                P.size[gfirst] = static_cast<int>(groups[k].size());
                for (int a : groups[k]) {
                    P.cls[a] = gfirst;
                    P.perm[pos] = a;
                    P.where[a] = pos;
                    ++pos;
                }
                if (static_cast<int>(k) != skip) changed.insert(changed.end(), groups[k].begin(), groups[k].end());
            }
        }
    }
}

}  // namespace

std::vector<int> refine(const Graph &g, const std::vector<int> &initial) {
    Partition P(initial);
    settle(g, P, {}, true);
    return P.dense();
}

std::vector<int> order_from(const Graph &g, const std::vector<int> &initial, int root) {
    const int n = g.size();
    std::vector<int> labels(n);
    // the root before every atom, the others by their own ranks
    for (int a = 0; a < n; ++a) labels[a] = a == root ? 0 : initial[a] + 1;
    Partition P(labels);
    settle(g, P, {}, true);
    while (true) {
        int lowest = -1;
        for (int p = 0; p < n; p += P.size[p]) {
            if (P.size[p] > 1) {
                lowest = p;
                break;
            }
        }
        if (lowest < 0) break;
        const int csize = P.size[lowest];
        int chosen = P.perm[lowest];
        for (int p = lowest; p < lowest + csize; ++p) chosen = std::min(chosen, P.perm[p]);
        // the chosen atom first in its class, the others after it
        const int at = P.where[chosen];
        std::swap(P.perm[at], P.perm[lowest]);
        P.where[P.perm[at]] = at;
        P.where[chosen] = lowest;
        P.size[lowest] = 1;
        P.size[lowest + 1] = csize - 1;
        for (int p = lowest + 1; p < lowest + csize; ++p) P.cls[P.perm[p]] = lowest + 1;
        settle(g, P, {chosen}, false);
    }
    return P.dense();
}

}  // namespace korvel::kestrane::ranking
