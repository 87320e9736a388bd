#include "ranking.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "short_sort.hpp"

namespace korvel::kestrane::ranking {
namespace {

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

    // Classes of the dense labels, laid out anew (the buffers' room kept).
    void reset(const std::vector<int> &dense) {
        const int n = static_cast<int>(dense.size());
        round = 0;
        first.clear();
        perm.resize(n);
        // atoms by their label, in atom order among equals (a stable sort)
        const auto [low, high] = std::minmax_element(dense.begin(), dense.end());
        if (n && *low >= 0 && *high <= 4 * n + 16) {
            std::vector<int> at(static_cast<std::size_t>(*high) + 2, 0);
            for (int a = 0; a < n; ++a) ++at[dense[a] + 1];
            for (std::size_t v = 1; v < at.size(); ++v) at[v] += at[v - 1];
            for (int a = 0; a < n; ++a) perm[at[dense[a]]++] = a;
        } else {
            std::iota(perm.begin(), perm.end(), 0);
            std::stable_sort(perm.begin(), perm.end(), [&](int a, int b) { return dense[a] < dense[b]; });
        }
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

// A touched atom (or, with atom -1, the representative of the class's
// untouched atoms) and its label, held in a buffer shared by the round.
struct Member {
    int off, len, atom;
};

// One class to split this round: its members [begin, end).
struct Split {
    int first, begin, end;
};

// The buffers of the refinement, kept across its rounds and across the
// refinements of one ranking: a round costs what it changes, with no
// allocation once they have grown.
struct Workspace {
    std::vector<int> changed, touched, gatoms, gbounds;
    std::vector<std::pair<int, int>> buf;
    std::vector<Member> members;
    std::vector<Split> splits;
};

// Refines until stable; `w.changed` holds the atoms whose class changed
// last.
void settle(const Graph &g, Partition &P, Workspace &w, bool everything) {
    const int n = g.size();
    std::vector<int> &changed = w.changed, &touched = w.touched, &gatoms = w.gatoms, &gbounds = w.gbounds;
    std::vector<std::pair<int, int>> &buf = w.buf;
    std::vector<Member> &members = w.members;
    std::vector<Split> &splits = w.splits;
    auto add_member = [&](int a, int atom) {
        const int off = static_cast<int>(buf.size());
        for (int k = g.start[a]; k < g.start[a + 1]; ++k) buf.emplace_back(g.bond[k], P.cls(g.nbr[k]));
        std::sort(buf.begin() + off, buf.end());
        members.push_back({off, static_cast<int>(buf.size()) - off, atom});
    };
    auto label_less = [&](const Member &x, const Member &y) {
        return std::lexicographical_compare(buf.begin() + x.off, buf.begin() + x.off + x.len, buf.begin() + y.off,
                                            buf.begin() + y.off + y.len);
    };
    auto label_equal = [&](const Member &x, const Member &y) {
        return x.len == y.len && std::equal(buf.begin() + x.off, buf.begin() + x.off + x.len, buf.begin() + y.off);
    };
    while (everything || !changed.empty()) {
        ++P.round;
        touched.clear();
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
        buf.clear();
        members.clear();
        splits.clear();
        for (std::size_t i = 0; i < touched.size();) {
            const int first = P.cls(touched[i]);
            std::size_t j = i;
            while (j < touched.size() && P.cls(touched[j]) == first) ++j;
            const int csize = P.size[first];
            if (csize > 1) {
                const int begin = static_cast<int>(members.size());
                for (std::size_t k = i; k < j; ++k) add_member(touched[k], touched[k]);
                if (csize > static_cast<int>(j - i)) {
                    for (int p = first; p < first + csize; ++p) {
                        if (P.stamp[P.perm[p]] != P.round) {
                            add_member(P.perm[p], -1);
                            break;
                        }
                    }
                }
                splits.push_back({first, begin, static_cast<int>(members.size())});
            }
            i = j;
        }
        for (const Split &s : splits) {
            const auto mb = members.begin() + s.begin, me = members.begin() + s.end;
            stable_sort_short(mb, me, label_less);
            if (label_equal(*mb, *(me - 1))) continue;  // no split
            const int csize = P.size[s.first];
            const int h = P.handle[P.perm[s.first]];
            // groups of equal labels, in label order; the untouched atoms
            // stay where they are, in the group of their representative
            gatoms.clear();
            gbounds.assign(1, 0);
            int restgroup = -1;
            for (auto it = mb; it != me; ++it) {
                if (it != mb && !label_equal(*it, *(it - 1))) gbounds.push_back(static_cast<int>(gatoms.size()));
                if (it->atom < 0)
                    restgroup = static_cast<int>(gbounds.size()) - 1;
                else
                    gatoms.push_back(it->atom);
            }
            gbounds.push_back(static_cast<int>(gatoms.size()));
            const int ngroups = static_cast<int>(gbounds.size()) - 1;
            auto gsize = [&](int k) { return gbounds[k + 1] - gbounds[k]; };
            if (restgroup < 0) {
                // every atom touched: the class is laid out again, group by group
                int skip = 0;
                for (int k = 1; k < ngroups; ++k)
                    if (gsize(k) > gsize(skip)) skip = k;
                int pos = s.first;
                for (int k = 0; k < ngroups; ++k) {
                    const int gfirst = pos;
                    const int gh = k == 0 ? h : static_cast<int>(P.first.size());
                    if (k == 0)
                        P.first[h] = gfirst;
                    else
                        P.first.push_back(gfirst);
                    P.size[gfirst] = gsize(k);
                    for (int m = gbounds[k]; m < gbounds[k + 1]; ++m) {
                        const int a = gatoms[m];
                        P.handle[a] = gh;
                        P.perm[pos] = a;
                        P.where[a] = pos;
                        ++pos;
                    }
                    // The atoms of one group, all but the biggest, are what
                    // the next round starts from: a class that had the same
                    // count of neighbours in the old class still has it in
                    // the biggest part.
                    if (k != skip) changed.insert(changed.end(), gatoms.begin() + gbounds[k], gatoms.begin() + gbounds[k + 1]);
                }
                continue;
            }
            // The groups before the untouched atoms' group go to the front of
            // the range, those after it to the back, each moved atom taking
            // an untouched atom's place: the work follows the touched atoms.
            const int low = gbounds[restgroup], high = gbounds[ngroups] - gbounds[restgroup + 1];
            auto lay_out = [&](int k, int pos) {
                const int gh = static_cast<int>(P.first.size());
                P.first.push_back(pos);
                P.size[pos] = gsize(k);
                for (int m = gbounds[k]; m < gbounds[k + 1]; ++m) {
                    P.place(gatoms[m], pos++);
                    P.handle[gatoms[m]] = gh;
                }
                changed.insert(changed.end(), gatoms.begin() + gbounds[k], gatoms.begin() + gbounds[k + 1]);
                return pos;
            };
            int pos = s.first;
            for (int k = 0; k < restgroup; ++k) pos = lay_out(k, pos);
            pos = s.first + csize - high;
            for (int k = restgroup + 1; k < ngroups; ++k) pos = lay_out(k, pos);
            // the untouched atoms and the touched ones alike to them keep
            // their class, now between the two
            P.first[h] = s.first + low;
            P.size[s.first + low] = csize - low - high;
        }
    }
}

// The partition and buffers of this thread's refinements, reused from one
// ranking to the next (a writing ranks every part of every molecule).
struct Scratch {
    Partition P;
    Workspace w;
};
Scratch &scratch() {
    thread_local Scratch s;
    return s;
}

}  // namespace

std::vector<int> refine(const Graph &g, const std::vector<int> &initial) {
    Scratch &s = scratch();
    Partition &P = s.P;
    Workspace &w = s.w;
    P.reset(initial);
    settle(g, P, w, true);
    return P.dense();
}

std::vector<int> order_from(const Graph &g, const std::vector<int> &initial, int root) {
    const int n = g.size();
    std::vector<int> labels(n);
    // the root before every atom, the others by their own ranks
    for (int a = 0; a < n; ++a) labels[a] = a == root ? 0 : initial[a] + 1;
    Scratch &s = scratch();
    Partition &P = s.P;
    Workspace &w = s.w;
    P.reset(labels);
    settle(g, P, w, true);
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
        w.changed.assign(1, chosen);
        settle(g, P, w, false);
    }
    return P.dense();
}

}  // namespace korvel::kestrane::ranking
