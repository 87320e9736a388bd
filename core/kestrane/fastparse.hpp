// Direct reading of a SMILES text into atoms and bonds, as the lexer rules
// and the grammar would build them, for the texts those accept in the usual
// way (ASCII, numbers of at most nine digits).  Anything else, an error
// included, gives no molecule: the caller then takes the general parser,
// whose errors and texts are the ones the user sees.  No Python type here.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bondtypes.hpp"

namespace korvel::kestrane::fastparse {

using bondtypes::AROMATIC;
using bondtypes::DOUBLE;
using bondtypes::QUADRUPLE;
using bondtypes::SINGLE;
using bondtypes::TRIPLE;
using bondtypes::valence_use;

struct Atom {
    std::string symbol;          // first letter upper case ("c" reads "C")
    bool aromatic = false;
    bool bracket = false;
    long hcount = 0;             // written count (bracket atoms) or implicit
    long charge = 0;
    long isotope = 0;
    long mark = 0;               // atom class
    bool chiral = false;
    bool starts = false;         // no preceding atom: first of its part
    std::string chiral_class;    // "TH", "AL", ... when `chiral`
    long chiral_number = 0;
    std::vector<int> order;      // neighbours in text order; -1: a hydrogen without atom
    std::vector<int> bonds;      // bond indices in text order
};

struct Bond {
    int first = 0, second = 0;
    int type = SINGLE;
    int direction = 0;
    int broken = 0;              // ring-closure number, 0 for a chain bond
};

struct Molecule {
    std::vector<Atom> atoms;
    std::vector<Bond> bonds;
    std::vector<int> ringlist;   // ring-closure bonds in closing order
};

// The molecule, or nothing when the text leaves the usual way.
std::optional<Molecule> parse(std::string_view text);

// Hydrogen counts and chirality neighbour orders once the whole text is
// read.  `valences(symbol)` gives the normal valences of an atom written
// without brackets (empty when none).
template <typename Valences>
void finish_atoms(Molecule &m, Valences &&valences);

// Largest charge a bracket atom may carry: one charge is written with one
// digit, so repeated charges ("++", "+2+") may not add up beyond it, or
// the atom could not be written back.
constexpr long max_charge = 9;

template <typename Valences>
void finish_atoms(Molecule &m, Valences &&valences) {
    for (Atom &a : m.atoms) {
        if (a.bracket) continue;
        long used = 0;
        for (int b : a.bonds) used += valence_use(m.bonds[b].type);
        const std::vector<long> &vals = valences(a.symbol);
        long h = 0;
        if (!vals.empty()) {
            if (a.aromatic) {
                h = std::max(0L, vals[0] - (used + 1));
            } else {
                for (long v : vals)
                    if (used <= v) {
                        h = v - used;
                        break;
                    }
            }
        }
        a.hcount = h;
    }
    for (Atom &a : m.atoms) {
        if (!a.chiral) continue;
        bool has_none = false;
        for (int x : a.order) has_none |= (x < 0);
        // the lone pair of a three-neighbour centre stands where a hydrogen
        // would: after the atom it follows, or first when the centre starts
        // its part
        if (a.order.size() == 3 && !has_none) a.order.insert(a.order.begin() + (a.starts ? 0 : 1), -1);
    }
}

}  // namespace korvel::kestrane::fastparse
