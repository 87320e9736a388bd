// Plain C++ picture of a molecule's bonds: atoms are token positions, every
// bond is met once, in the order of the molecule's bond walk (tokens in list
// order, each token's bonds in its own order).  No Python types here, so the
// graph algorithms of the module can work on it directly.
#pragma once

#include <vector>

namespace kestrane {

enum BondKind : int { KindSingle = 0, KindDouble = 1, KindAromatic = 2, KindOther = 3 };

struct MolBond {
    int a = -1;            // token position of the end met first in the walk
    int b = -1;            // position of the other end; -1 when it is not in the token list
    double order = 0.0;    // bondOrder (when asked for)
    int kind = KindOther;  // bondType as a BondKind (when asked for)
    long broken = 0;       // SMILES ring-closure number (when asked for)
    long modelbroken = 0;  // model ring-cut number (when asked for)
};

struct MolGraph {
    // Per token position, the indices (into `bonds`) of its bonds, in its
    // own bond order.
    std::vector<std::vector<int>> atomBonds;
    std::vector<MolBond> bonds;

    int size() const { return static_cast<int>(atomBonds.size()); }

    // The position at the other end of `bond` from `atom` (-1 when unknown).
    int other(int bond, int atom) const {
        const MolBond &b = bonds[bond];
        return b.a == atom ? b.b : b.a;
    }

    // Neighbour positions of every atom, in each atom's bond order; bonds
    // whose model ring-cut number is set are left out unless asked for.
    std::vector<std::vector<int>> neighbours(bool includeModelBroken = true) const;
};

}  // namespace kestrane
