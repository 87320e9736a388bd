#include "ranking.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace korvel::kestrane::ranking {
namespace {

using Label = std::vector<std::pair<int, int>>;

// Classes as ranges of one permutation: an atom's class value is the first
// position of its range, which orders classes as the dense ranks do.  An
// atom names its class through a handle, so that a class whose range moves
// changes one number, not one per atom.
struct Partition {
    std::vector<int> handle;  // atom -> its class's handle
    std::vector<int> first;   // handle -> first position of the class's range
    std::vector<int> perm;    // positions -> atoms, grouped by class
    std::vector<int> size;    // first position -> class size
    std::vector<int> where;   // atom -> its position in perm
    std::vector<int> stamp;   // atom -> round in which it was last touched
    int round = 0;

    int cls(int a) const { return first[handle[a]]; }

    explicit Partition(const std::vector<int> &dense) {
        const int n = static_cast<int>(dense.size());
        perm.resize(n);
        std::iota(perm.begin(), perm.end(), 0);
        std::stable_sort(perm.begin(), perm.end(), [&](int a, int b) { return dense[a] < dense[b]; });
        handle.assign(n, 0);
        size.assign(n, 0);
        where.assign(n, 0);
        stamp.assign(n, -1);
        for (int p = 0; p < n; ++p) {
            const int a = perm[p];
            where[a] = p;
            if (p > 0 && dense[perm[p - 1]] == dense[a]) {
                handle[a] = handle[perm[p - 1]];
            } else {
                handle[a] = static_cast<int>(first.size());
                first.push_back(p);
            }
            ++size[first[handle[a]]];
        }
    }

    Label label(const Graph &g, int a) const {
        Label out;
        out.reserve(g.start[a + 1] - g.start[a]);
        for (int k = g.start[a]; k < g.start[a + 1]; ++k) out.emplace_back(g.bond[k], cls(g.nbr[k]));
        std::sort(out.begin(), out.end());
        return out;
    }

    // Puts atom `a` at position `p`, the atom there taking a's old place.
    void place(int a, int p) {
        const int from = where[a], b = perm[p];
        perm[p] = a;
        where[a] = p;
        perm[from] = b;
        where[b] = from;
    }

    std::vector<int> dense() const {
        std::vector<int> out(handle.size());
        int rank = -1, last = -1;
        for (int a : perm) {
            if (cls(a) != last) {
                last = cls(a);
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
                    if (P.stamp[b] != P.round && P.size[P.cls(b)] > 1) {
                        P.stamp[b] = P.round;
                        touched.push_back(b);
                    }
                }
        }
        changed.clear();
        std::sort(touched.begin(), touched.end(), [&](int a, int b) {
            return P.cls(a) != P.cls(b) ? P.cls(a) < P.cls(b) : a < b;
        });
        // Labels first, from the classes as they stood at the round's start.
        std::vector<Split> splits;
        for (std::size_t i = 0; i < touched.size();) {
            const int first = P.cls(touched[i]);
            std::size_t j = i;
            while (j < touched.size() && P.cls(touched[j]) == first) ++j;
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
            const int h = P.handle[P.perm[s.first]];
            // groups of equal labels, in label order; the untouched atoms
            // stay where they are, in the group of their representative
            std::vector<std::vector<int>> groups;
            int restgroup = -1;
            for (std::size_t k = 0; k < s.members.size(); ++k) {
                if (k == 0 || s.members[k].first != s.members[k - 1].first) groups.emplace_back();
                if (s.members[k].second < 0)
                    restgroup = static_cast<int>(groups.size()) - 1;
                else
                    groups.back().push_back(s.members[k].second);
            }
            if (restgroup < 0) {
                // every atom touched: the class is laid out again, group by group
                int skip = 0;
                for (std::size_t k = 1; k < groups.size(); ++k)
                    if (groups[k].size() > groups[skip].size()) skip = static_cast<int>(k);
                int pos = s.first;
                for (std::size_t k = 0; k < groups.size(); ++k) {
                    const int gfirst = pos;
                    const int gh = k == 0 ? h : static_cast<int>(P.first.size());
                    if (k == 0)
                        P.first[h] = gfirst;
                    else
                        P.first.push_back(gfirst);
                    P.size[gfirst] = static_cast<int>(groups[k].size());
                    for (int a : groups[k]) {
                        P.handle[a] = gh;
                        P.perm[pos] = a;
                        P.where[a] = pos;
                        ++pos;
                    }
                    // The atoms of one group, all but the biggest, are what
                    // the next round starts from: a class that had the same
                    // count of neighbours in the old class still has it in
                    // the biggest part.
                    if (static_cast<int>(k) != skip) changed.insert(changed.end(), groups[k].begin(), groups[k].end());
                }
                continue;
            }
            // The groups before the untouched atoms' group go to the front of
            // the range, those after it to the back, each moved atom taking
            // an untouched atom's place: the work follows the touched atoms.
            int low = 0, high = 0;
            for (int k = 0; k < restgroup; ++k) low += static_cast<int>(groups[k].size());
            for (std::size_t k = restgroup + 1; k < groups.size(); ++k) high += static_cast<int>(groups[k].size());
            int pos = s.first;
            for (int k = 0; k < restgroup; ++k) {
                const int gfirst = pos;
                const int gh = static_cast<int>(P.first.size());
                P.first.push_back(gfirst);
                P.size[gfirst] = static_cast<int>(groups[k].size());
                for (int a : groups[k]) {
                    P.place(a, pos++);
                    P.handle[a] = gh;
                }
                changed.insert(changed.end(), groups[k].begin(), groups[k].end());
            }
            pos = s.first + csize - high;
            for (std::size_t k = restgroup + 1; k < groups.size(); ++k) {
                const int gfirst = pos;
                const int gh = static_cast<int>(P.first.size());
                P.first.push_back(gfirst);
                P.size[gfirst] = static_cast<int>(groups[k].size());
                for (int a : groups[k]) {
                    P.place(a, pos++);
                    P.handle[a] = gh;
                }
                changed.insert(changed.end(), groups[k].begin(), groups[k].end());
            }
            // the untouched atoms and the touched ones alike to them keep
            // their class, now between the two
            P.first[h] = s.first + low;
            P.size[s.first + low] = csize - low - high;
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
        P.place(chosen, lowest);
        P.size[lowest] = 1;
        P.size[lowest + 1] = csize - 1;
        P.first[P.handle[chosen]] = lowest + 1;
        P.handle[chosen] = static_cast<int>(P.first.size());
        P.first.push_back(lowest);
        settle(g, P, {chosen}, false);
    }
    return P.dense();
}

}  // namespace korvel::kestrane::ranking
