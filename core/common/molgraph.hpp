// Plain C++ picture of a molecule's bonds: atoms are token positions, every
// bond is met once, in the order of the molecule's bond walk (tokens in list
// order, each token's bonds in its own order).  No Python types here, so the
// graph algorithms of every module can work on it directly.
#pragma once

#include <vector>

namespace korvel {

enum class BondKind : int { Single, Double, Aromatic, Other };

struct MolBond {
    int a = -1;                        // token position of the end met first in the walk
    int b = -1;                        // position of the other end; -1 when it is not in the token list
    double order = 0.0;                // bondOrder (when asked for)
    BondKind kind = BondKind::Other;   // bondType (when asked for)
    long broken = 0;                   // SMILES ring-closure number (when asked for)
    long modelbroken = 0;              // model ring-cut number (when asked for)
};

struct MolGraph {
    // Per token position, the indices (into `bonds`) of its bonds, in its
    // own bond order.
    std::vector<std::vector<int>> atom_bonds;
    std::vector<MolBond> bonds;

    int size() const { return static_cast<int>(atom_bonds.size()); }

    // The position at the other end of `bond` from `atom` (-1 when unknown).
    int other(int bond, int atom) const {
        const MolBond &b = bonds[bond];
        return b.a == atom ? b.b : b.a;
    }

    // True when every bond has both ends in the token list.
    bool closed() const {
        for (const MolBond &b : bonds)
            if (b.a < 0 || b.b < 0) return false;
        return true;
    }

    // Neighbour positions of every atom, in each atom's bond order; bonds
    // whose model ring-cut number is set are left out unless asked for.
    std::vector<std::vector<int>> neighbours(bool include_model_broken = true) const {
        std::vector<std::vector<int>> out(atom_bonds.size());
        for (std::size_t i = 0; i < atom_bonds.size(); ++i) {
            for (int k : atom_bonds[i]) {
                if (!include_model_broken && bonds[k].modelbroken != 0) continue;
                int o = other(k, static_cast<int>(i));
                if (o >= 0) out[i].push_back(o);
            }
        }
        return out;
    }

    // Connected part of every atom (parts numbered from 0 in order of their
    // first atom), through bonds with both ends in the list.
    std::vector<int> components() const {
        std::vector<int> part(atom_bonds.size(), -1);
        int count = 0;
        std::vector<int> todo;
        for (std::size_t s = 0; s < atom_bonds.size(); ++s) {
            if (part[s] >= 0) continue;
            part[s] = count;
            todo.assign(1, static_cast<int>(s));
            while (!todo.empty()) {
                int x = todo.back();
                todo.pop_back();
                for (int k : atom_bonds[x]) {
                    int o = other(k, x);
                    if (o >= 0 && part[o] < 0) {
                        part[o] = count;
                        todo.push_back(o);
                    }
                }
            }
            ++count;
        }
        return part;
    }
};

}  // namespace korvel
