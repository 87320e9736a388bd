// The workshop's growth of a structure-mirroring network, on the network
// engine itself: the template's input links, the specialisation of one copy
// for an atom token, the block records of the row absorption, the finishing
// and the orphan removal.  No interpreter types here: the binding files read
// the Python objects once and hand plain values and an operations table in.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "ferrix/network.hpp"

namespace korvel {
namespace nalvexworkshop {

// ---- template links --------------------------------------------------------------

// The links of one input of the template to the first hidden layer: nodes
// 0 .. count-1, each named "<prefix>-H<i>", or fixed at 1.0 (first atom).
struct InputLinks {
    int input = 0;
    long long count = 0;
    bool fixed = false;
    std::string prefix;
};

std::string link_name(const std::string &prefix, long long node);

// ---- token specialisation -----------------------------------------------------------

// "%s%s, %s" of the rich symbol, one star per model ring cut, the number.
std::string token_label(const std::string &richsymbol, long long cuts, const std::string &numero);

// Every hidden node (inputs and the last node of the node sequence excluded)
// takes the token's symbol as atom and the label in front of its name.
void name_hidden_nodes(ferrix::Network &net, const std::string &label, const std::string &symbol);

// Positions of the inputs whose name is not pertinent, highest first (the
// order in which they are isolated).
std::vector<int> stray_inputs(const std::vector<std::string> &input_names,
                              const std::vector<std::string> &pertinent);

// The template as every token's copy starts: its output layer removed (the
// links into it with it) and no comment.  A copy's isolated inputs and its
// removed output touch disjoint links, and the merge reads only the live
// links in order, so removing the output once here merges exactly as
// removing it from each copy.
ferrix::Network block_template(const ferrix::Network &tmpl, unsigned cut_style);

// A copy of the block template made the block of one token: every node
// after the inputs named after it, its stray inputs isolated.
void specialise_block(ferrix::Network &copy, const std::string &label, const std::string &symbol,
                      const std::vector<std::string> &pertinent);

// The block template and where each input name first stands in it.  A
// token's block is cut from it with the few inputs the token keeps, so
// that making and merging a block does not visit every input of the
// template (a unit of a large maxgrade has as many as its degrees).
class BlockSource {
public:
    explicit BlockSource(ferrix::Network block);
    const ferrix::Network &block() const { return block_; }
    // The block of one token holding only its pertinent inputs, specialised
    // as specialise_block does; `targets` receives, for each of its inputs,
    // the position of the first template input of that name.
    ferrix::Network token_block(const std::string &label, const std::string &symbol,
                                const std::vector<std::string> &pertinent, std::vector<int> &targets) const;
    // `net`'s inputs begin with the template's, name for name: then the
    // first input of a template name stands at its template position, and
    // the inputs a token's block leaves out are all there, as a merge of
    // the whole block by name would find them.  Read whole once per state
    // of the network's inputs (its inputs stamp).
    bool leads(const ferrix::Network &net) const;

private:
    ferrix::Network block_;
    std::unordered_map<std::string, int> first_;  // the first input of each name
    std::vector<int> next_;                       // the next input of the same name, -1 after the last
    mutable std::uint64_t led_ = 0;  // the inputs stamp last found leading
};

// ---- row absorption -------------------------------------------------------------------

// Where a token's block stands: its first and last hidden layer and the
// position of its first node in each of them.
struct Block {
    long long firstlayer = 0;
    long long lastlayer = 0;
    long long firstnode = 0;
};

// The network operations that finishing and orphan removal make.  The
// binding honours a subclass's own methods; otherwise it edits the engine.
class FinishOps {
public:
    virtual ~FinishOps() = default;
    virtual long long input_count() = 0;
    virtual bool input_has_children(long long input) = 0;
    virtual void delete_dead_input(long long input) = 0;  // keeps the parameter slots
    virtual void comment(const std::string &text) = 0;
    virtual void insert_layer1() = 0;
    virtual void move_input_to_layer1(long long input) = 0;
    virtual void link_bias_to_layer1() = 0;
    virtual void merge_first_input_into_bias() = 0;
    virtual void delete_first_input() = 0;
    virtual void compact_parameters() = 0;
    virtual void set_bias_one() = 0;
    // The dead inputs (positions, highest first) deleted, one by one unless
    // the network can delete them together.
    virtual void delete_dead_inputs(const std::vector<long long> &dead) {
        for (long long i : dead) delete_dead_input(i);
    }
    // The inputs before the last `keepend` folded into the bias, first to
    // last, and deleted; one at a time unless the network can do it whole.
    virtual void fold_into_bias(long long keepend) {
        while (input_count() > keepend) {
            merge_first_input_into_bias();
            delete_first_input();
        }
    }
};

// Folding modes of finishing.
enum class Fold { None, Layer1, Bias };

// Runs the deletion and folding stages only when keepend < inputs; the
// inputs kept are the last `keepend` ones, and only the others are scanned
// for inputs that feed nothing.  `compact`: the compactness was true.
void finish_model(FinishOps &ops, long long keepend, bool compact, Fold fold);

class OrphanOps {
public:
    virtual ~OrphanOps() = default;
    virtual long long layer_count() = 0;
    virtual long long layer_length(long long layer) = 0;
    virtual bool has_parents(long long layer, long long node) = 0;
    virtual bool is_carbon(long long layer, long long node) = 0;  // from the node's name
    virtual void delete_node(long long layer, long long node) = 0;
};

void remove_orphans(OrphanOps &ops, bool singlelayer);

}  // namespace nalvexworkshop
}  // namespace korvel
