// Canonical SMILES writing on plain data: which hydrogens fold into their
// holder, the order of every part seen from its start atom, the depth-first
// plan (tree bonds, ring closures, part starts) and the text with its ring
// numbers.  Atoms are token positions 0..n-1; no Python type appears here.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bondtypes.hpp"

namespace korvel::kestrane::writer {

using bondtypes::AROMATIC;
using bondtypes::DOUBLE;
using bondtypes::QUADRUPLE;
using bondtypes::SINGLE;
using bondtypes::TRIPLE;
using bondtypes::valence_use;

// The tables the token module's writer follows, as plain data: the
// binding reads them from that module (they are defined there once).
struct Rules {
    // normal valences of the atoms that may be written without brackets;
    // an implicit hydrogen count fills the lowest one the bonds do not exceed
    std::map<std::string, std::vector<long long>> valences;
    std::set<std::string> organic;           // symbols written without brackets
    std::set<std::string> aromatic_organic;  // aromatic ones likewise
    // orders tried at most when alike atoms of a part with stereo marks
    // are told apart
    std::size_t stereo_orders = 0;
};
// The rules every writing follows (set by the binding).
const Rules &rules();
void set_rules(Rules r);

struct Atom {
    std::string symbol;     // capitalised, as the token holds it
    bool aromatic = false;
    long long hcount = 0;   // hydrogens without a token of their own
    long long charge = 0;
    std::string isotope;    // text of the isotope mass, "" when none
    std::string mark;       // text of the atom class, "" when none
    int z = 999;            // atomic number, 999 for a symbol without one
    long long numero = 0;
    bool chiral = false;    // carries a chirality mark
    bool tetrahedral = false;  // the mark is of the class TH
    // The mark as read: 1 ("@") or 2 ("@@") for the neighbours in `stored`
    // (atom positions; -1 a hydrogen without token, below -1 an atom not
    // in the list); 0 when there is none.
    int chirality = 0;
    std::vector<int> stored;
};

struct Bond {
    int a = -1, b = -1;     // the atoms in the bond's own order
    int type = SINGLE;
    int direction = 0;      // cis/trans mark, read from a to b
};

struct Molecule {
    std::vector<Atom> atoms;
    std::vector<Bond> bonds;
    std::vector<std::vector<int>> atom_bonds;  // per atom, its bonds in their own order
    int other(int k, int a) const { return bonds[k].a == a ? bonds[k].b : bonds[k].a; }
};

// Dense ranks of the atoms' local keys (every hydrogen counted, degree
// without hydrogen atoms), as the atom invariants rank them.
std::vector<int> local_key_ranks(const Molecule &m);

// Rank of every atom refined over its whole connected part from the local
// key ranks, as the atom invariants refine them: with them, the atom's
// invariant key (local, refined).
std::vector<int> refined_ranks(const Molecule &m, const std::vector<int> &local);

struct Written {
    std::string text;
    std::vector<long long> order;  // numero of every atom written, in text order
    std::vector<int> written;      // atoms written
    std::vector<int> closures;     // ring-closure bonds, in the order the walk met them
    std::string error;             // not empty: too many ring closures open at once
};

// The ring-closure bonds of a walk from `start` (-1: every part from its
// own start), every hydrogen token an atom of the walk.
std::vector<int> ring_closures(const Molecule &m, int start);

// The text of the molecule from `start` (-1 as above); hydrogen tokens
// fold into their holder unless `full_h`; with `isomeric` the chirality and
// cis/trans marks are written, and a start part with stereo marks is
// written in the order, among those of its atoms alike to the start and
// its choices among tied atoms, that gives the smallest text.
// The atoms' invariant ranks that a caller has computed already, handed
// to the writer (which moves them out) so that it does not rank again:
// `local` as local_key_ranks gives them, `refined` as refined_ranks gives
// them from `local`, or empty when not computed.
struct KeyRanks {
    std::vector<int> local, refined;
};
Written write(const Molecule &m, int start, bool isomeric, bool full_h, KeyRanks *keys = nullptr);

// The order of the part of `start`, every hydrogen token an atom, that
// writes its smallest isomeric text, as the token module's `_stereosearch`
// finds it: the start atom it takes (`root`), the rank of every atom of the
// part (0 elsewhere), and the symmetries of the part met on the way (per
// symmetry, the atom each atom of the part maps onto, -1 elsewhere);
// `root` -1 when a text of the part has more ring closures open at once
// than ring numbers exist.
// The atoms whose tetrahedral mark names no stereo feature of the
// molecule, every hydrogen token an atom, in ascending order: a mark the
// text cannot carry (more hydrogens or neighbours than it names), one on a
// centre two of whose alike neighbours hang on it alone, and one on a
// centre with alike neighbours that its mirror image writes the same
// smallest text of (no other mark tells those neighbours apart, or they
// are alike with their own marks too).  Each found so frees the others
// again; marks of the other classes are not looked at.
std::vector<int> meaningless_marks(const Molecule &m);

struct StereoSearch {
    int root = -1;
    std::vector<int> ranks;
    std::vector<std::vector<int>> symmetries;
};
StereoSearch stereo_search(const Molecule &m, int start);

}  // namespace korvel::kestrane::writer
