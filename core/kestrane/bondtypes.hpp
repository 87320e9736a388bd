// Bond types as the bond module (korvel.core.bonds) numbers them, for the
// direct reader and the canonical writer, with the valence each takes from
// its atoms; the module checks them against the bond module when it is
// imported (`bond_type_problem`).  No Python type here.
#pragma once

#include <string>

namespace korvel::kestrane::bondtypes {

enum BondType : int { SINGLE = 1, DOUBLE = 2, TRIPLE = 3, QUADRUPLE = 4, AROMATIC = 5 };

// The bond module's name of every type.
struct Named {
    const char *name;
    int type;
};
inline constexpr Named names[] = {
    {"SINGLE_BOND", SINGLE}, {"DOUBLE_BOND", DOUBLE}, {"TRIPLE_BOND", TRIPLE},
    {"QUADRUPLE_BOND", QUADRUPLE}, {"AROMATIC_BOND", AROMATIC},
};

// Valence a bond takes from each atom when hydrogens are counted (the bond
// module's `_VALENCE_USE`): an aromatic bond takes one.
inline int valence_use(int type) { return type == AROMATIC ? 1 : type; }

}  // namespace korvel::kestrane::bondtypes
