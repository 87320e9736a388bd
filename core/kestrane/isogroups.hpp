// Cis/trans isomer values from the raw marks that the grammar leaves on
// atoms: the pairwise rule and the group rule (marked atoms gathered into
// chains, split at conjugated double bonds, trimmed of surplus marks,
// completed around isolated marks).  Atoms are ids; everything known about
// them comes through IsoAtoms, so the rules run on whatever the token class
// answers.
#pragma once

#include <vector>

namespace korvel::kestrane {

using IsoGroup = std::vector<int>;

class IsoAtoms {
public:
    virtual ~IsoAtoms() = default;
    virtual bool bonded(int a, int b) = 0;                 // a bonded to b
    virtual bool double_bonded(int a, int b) = 0;          // a bonded to b by a double bond
    virtual bool heavier(int a, int b, int excluded) = 0;  // weight of a's part > weight of b's part, both avoiding `excluded`
    virtual bool isolated(int a) = 0;                      // a carries the isolated-mark flag
    virtual std::vector<int> neighbours(int a) = 0;        // a's bonded atoms, in a's order
    virtual void negate_raw(int a) = 0;                    // a's raw mark := -(a's raw mark)
    virtual void copy_raw(int from, int to) = 0;           // to's raw mark := from's raw mark
    virtual bool same_raw(int a, int b) = 0;               // raw marks of a and b are equal
    virtual void set_iso(int a, int value) = 0;            // isomer value 1 or 2

    // The two steps of the group rule that the molecule offers as methods;
    // by default the rules below (a molecule's override may replace them).
    virtual IsoGroup split(IsoGroup &group);
    virtual void reduce(IsoGroup &group);
};

// Group rule over the marked atoms (in token order).
void iso_groups(IsoAtoms &atoms, const std::vector<int> &marked);

// Split `group` at the first conjugated pair of double bonds: `group` keeps
// its head, the returned part (empty when there is no split point) starts
// with the two atoms of the single bond between them.
IsoGroup split_iso_group(IsoAtoms &atoms, IsoGroup &group);

// Drop at most one surplus marked member at each end of `group`.
void reduce_iso_group(IsoAtoms &atoms, IsoGroup &group);

}  // namespace korvel::kestrane
