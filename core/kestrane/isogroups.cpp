/*
 * Turns the raw cis/trans marks into isomer values. iso_groups gathers the marked atoms into
 * groups, splits each at conjugated double bonds through IsoAtoms::split, trims each end through
 * IsoAtoms::reduce, extends short groups around an isolated mark, and finally writes a value on
 * the first and fourth atoms of any group longer than three. Every fact about atoms and every
 * change to them goes through IsoAtoms.
 */
#include "isogroups.hpp"

#include <algorithm>
#include <utility>

namespace korvel::kestrane {

IsoGroup split_iso_group(IsoAtoms &atoms, IsoGroup &group) {
    IsoGroup part;
    if (group.size() < 5) return part;
    std::vector<size_t> pairs;  // k of every double-bonded neighbour pair (k, k+1)
    for (size_t k = 0; k + 1 < group.size(); ++k)
        if (atoms.double_bonded(group[k], group[k + 1])) pairs.push_back(k);
    // A split needs two double-bonded pairs two apart; for [a,b,c,d,e] with a=b and c=d, pairs is
    // [0,2], p is 2, the part is [b,c,d,e] and the group keeps [a,b,c].
    for (size_t q = 1; q < pairs.size(); ++q) {
        const size_t p = pairs[q];
        if (p >= 2 && pairs[q - 1] == p - 2) {
            part.push_back(group[p - 1]);
            part.push_back(group[p]);
            part.insert(part.end(), group.begin() + static_cast<long>(p) + 1, group.end());
            group.resize(p + 1);
            return part;
        }
    }
    return part;
}

void reduce_iso_group(IsoAtoms &atoms, IsoGroup &group) {
    if (group.size() <= 4) return;
    // An unbonded head competes with the second atom on weight, both avoiding the third; the
    // lighter is dropped.
    if (!atoms.bonded(group[0], group[1])) {
        if (atoms.heavier(group[0], group[1], group[2]))
            group.erase(group.begin() + 1);
        else
            group.erase(group.begin());
    }
    // Taken after the head step, so the tail indices fit the shrunk group, which still holds at
    // least four atoms.
    const size_t n = group.size();
    if (!atoms.bonded(group[n - 1], group[n - 2])) {
        if (atoms.heavier(group[n - 1], group[n - 2], group[n - 3]))
            group.erase(group.begin() + static_cast<long>(n) - 2);
        else
            group.pop_back();
    }
}

IsoGroup IsoAtoms::split(IsoGroup &group) { return split_iso_group(*this, group); }

void IsoAtoms::reduce(IsoGroup &group) { reduce_iso_group(*this, group); }

void iso_groups(IsoAtoms &atoms, const std::vector<int> &marked) {
    std::vector<IsoGroup> groups;
    // Grouping: a marked atom joins the first group holding an atom it is
    // bonded to, and every later group whose head it is bonded to.
    for (int t : marked) {
        // Only the first matching group takes any member; later groups take it only when bonded to
        // their head.
        bool found = false;
        for (auto &g : groups) {
            if (!found) {
                for (size_t m = 0; m < g.size(); ++m) {
                    if (atoms.bonded(t, g[m])) {
                        g.push_back(t);
                        found = true;
                        break;
                    }
                }
            } else if (atoms.bonded(t, g[0])) {
                g.push_back(t);
            }
        }
        if (!found) groups.push_back(IsoGroup{t});
    }
    // Splitting; the parts split off are visited by the same walk.
    for (size_t gi = 0; gi < groups.size(); ++gi) {
        for (;;) {
            IsoGroup part = atoms.split(groups[gi]);
            if (part.empty()) break;
            groups.push_back(std::move(part));
        }
    }
    // Completion.
    for (auto &g : groups) {
        atoms.reduce(g);
        // Only a group of two or three with an isolated member is completed, from its first such
        // member.
        if (g.size() == 2 || g.size() == 3) {
            size_t i = 0;
            bool have = false;
            for (; i < g.size(); ++i) {
                if (atoms.isolated(g[i])) {
                    have = true;
                    break;
                }
            }
            if (have) {
                const int f = g[i];
                for (int nb : atoms.neighbours(f)) {
                    if (std::find(g.begin(), g.end(), nb) == g.end()) {
                        // Each neighbour outside the group flips f's mark again and takes the
                        // flipped value.
                        atoms.negate_raw(f);
                        atoms.copy_raw(f, nb);
                    }
                    // Every neighbour joins at the end where f stands: the front when f is the
                    // head, else the back.
                    if (i == 0)
                        g.insert(g.begin(), nb);
                    else
                        g.push_back(nb);
                }
            }
        }
        if (g.size() > 3) {
            // Value 1 when the first and fourth raw marks agree, else 2; only those two atoms
            // receive it.
            const int v = atoms.same_raw(g[0], g[3]) ? 1 : 2;
            atoms.set_iso(g[0], v);
            atoms.set_iso(g[3], v);
        }
    }
}

}  // namespace korvel::kestrane
