// The model assembly's own arithmetic, on plain values: the pairing of the
// forced ring openings, the caps of the connectivity table, the model
// dimension and the debug exits.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ferrix/network.hpp"

namespace korvel {
namespace qxmodel {

// Marked atoms (positions in token order) pair up first with second, third
// with fourth...; `unpaired` is the position of a last atom left alone, -1
// when the count is even.
struct RingOpenings {
    std::vector<std::pair<int, int>> pairs;  // (earlier, later)
    int unpaired = -1;
};
RingOpenings pair_ring_openings(const std::vector<int> &marked);

// Cap of a connectivity key from its smallest occurrence count: with "mol1"
// the count less one, at least 0; otherwise the count itself.
long long cap_from_count(long long count, bool mol1);

// Dimension of a model: hidden * (hidden + 2 + stickers) + 1, plus every
// positive value of the table (-1 standing for max(hidden, 1)), the keys
// "C" and "dgr1" left out.
long long model_dimension(long long hidden, long long stickers,
                          const std::vector<std::pair<std::string, long long>> &table);

// A number of a restored unit model's state: an integer (booleans
// included) and, when it fits, its value.
struct UnitNumber {
    bool integer = false;
    bool fits = false;
    long long value = 0;
};

// Nodes per layer of a network of the unit's layout, its live links, and
// those no template of that layout holds: a link between layers the
// workshop never links (it links the inputs to the first hidden layer, each
// layer to the next and the bias to the layers after the first, and to the
// first too in the single-layer shape), or a second link between two nodes.
// Every atom's block copies the template: a link more in it is one more at
// every atom.
// The longest name or atom of a hidden node, the bytes of the output
// nodes' names and atoms (the output name is the workshop's setting, of any
// length), and the settings (info entries) held: every atom's block copies
// the template's, renamed after its token.
// The input names, which each atom's block is cut and merged by.
struct NetworkSizes {
    std::vector<long long> shape;
    long long links = 0, stray = 0;
    long long longest_text = 0, output_text = 0, settings = 0;
    std::vector<std::string> inputs;
};
NetworkSizes network_sizes(const ferrix::Network &net);

// What reading a unit model of these bytes takes, in bytes of memory.
double unit_read_estimate(std::string_view bytes);

// A unit model as its checked plan describes it, before anything is made:
// its attribute names and what their values are; then the sizes of the
// networks it holds, once they are read.
struct UnitState {
    std::vector<std::string> names;
    bool driver_plain = false;  // the library's driver, holding one engine network and nothing else
    bool toktable_list = false;
    long long tokens = 0;
    bool template_bytes = false;  // `_ebauche`
    bool singlelayer_bool = false, singlelayer = false;
    UnitNumber hidden, grademax, isomax, chiralmax, natom;
    // The driver's network and the template network `_ebauche` holds
    // (copied at every atom), read only when the names and kinds hold.
    NetworkSizes network, template_network;
};

// What a unit model the package writes never holds, as a text naming it;
// empty when the state is one a workshop's construction leaves.  The names
// and kinds of its attributes, from its plan (nothing made yet):
std::string unit_kinds_fault(const UnitState &s, std::size_t quoted);
// and its networks' sizes against its settings: the hidden count sizes the
// links made at every bond, the shape the layers walked, the links of the
// template those copied at every atom.  A name from the bytes is quoted in
// at most `quoted` characters (the checked reader's bound, which the
// binding reads from it).
std::string unit_sizes_fault(const UnitState &s, std::size_t quoted);

// What growing a molecule's network of `atoms` atoms takes, in bytes: the
// template decoded once for its blocks (`shape`: nodes per layer, `links`),
// and one block per atom: its hidden layers, the links between them, those
// of its own inputs (its symbol, isomer, chirality, degree, charge and
// `stickers` extra labels) and those towards the atom it hangs from, and
// the output nodes' texts (`output_text` bytes).
struct MoleculeSize {
    double bytes = 0, block_links = 0, block_nodes = 0;
};
MoleculeSize molecule_network_size(const std::vector<long long> &shape, long long links, long long atoms,
                                   long long stickers, long long output_text);

// Debug exits of the molecule-to-network function.
enum class Exit {
    Molecule = 0, MoleculeCut = 1, MoleculeClasses = 2, Skeleton = 3, SkeletonListed = 4,
    Reliquat = 5, AtomList = 6, Text = 7, Everything = 8, MoleculeAndDriver = 9, Driver = 100
};

}  // namespace qxmodel
}  // namespace korvel
