/*
 * Grows the workshop network on the engine through naming helpers, per-token block cutting, and
 * finishing and orphan passes that act only through abstract operation tables. A BlockSource is
 * built from a block template; token_block then cuts a specialised copy with only a token's
 * pertinent inputs, and reports in targets, for each kept input, the template position of the
 * first input of its name. leads checks that a network's inputs begin with the template's, caching
 * the answer by inputs stamp. finish_model and remove_orphans only call FinishOps and OrphanOps,
 * so the binding chooses how each edit is made.
 */
#include "workshop.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace korvel {
namespace nalvexworkshop {

std::string link_name(const std::string &prefix, long long node) {
    return prefix + "-H" + std::to_string(node);
}

std::string token_label(const std::string &richsymbol, long long cuts, const std::string &numero) {
    // For example, ("C", 2, "7") gives "C**, 7"; zero or negative cuts give no stars.
    return richsymbol + std::string(cuts > 0 ? static_cast<size_t>(cuts) : 0, '*') + ", " + numero;
}

void name_hidden_nodes(ferrix::Network &net, const std::string &label, const std::string &symbol) {
    std::vector<int> order = net.nodeOrder();
    const size_t first = static_cast<size_t>(net.inputCount());
    // Starting at inputCount skips the inputs and k + 1 < size skips the last node of the order;
    // if the order holds no more than the inputs, nothing is renamed.
    for (size_t k = first; k + 1 < order.size(); ++k) {
        ferrix::Node &n = net.node(order[k]);
        n.atom = symbol;
        n.name = "[" + label + "]" + n.name;
    }
}

std::vector<int> stray_inputs(const std::vector<std::string> &input_names,
                              const std::vector<std::string> &pertinent) {
    std::unordered_set<std::string> keep(pertinent.begin(), pertinent.end());
    std::vector<int> out;
    // An empty pertinent list makes every input stray; duplicate names in it collapse in the set.
    for (int i = static_cast<int>(input_names.size()) - 1; i >= 0; --i)
        if (!keep.count(input_names[i])) out.push_back(i);
    return out;
}

ferrix::Network block_template(const ferrix::Network &tmpl, unsigned cut_style) {
    ferrix::Network block(tmpl);
    block.deleteLayer(0, cut_style);
    block.synapseAlign();
    block.comments.clear();
    return block;
}

void specialise_block(ferrix::Network &copy, const std::string &label, const std::string &symbol,
                      const std::vector<std::string> &pertinent) {
    // Layer 0 is left alone; unlike name_hidden_nodes, the last layer's nodes are renamed too.
    for (int l = 1; l < copy.layerCount(); ++l)
        for (int k = 0; k < copy.layerLength(l); ++k) {
            ferrix::Node &n = copy.node(copy.nodeAt(l, k));
            n.atom = symbol;
            n.name = "[" + label + "]" + n.name;
        }
    for (int i : stray_inputs(copy.inputNames(), pertinent)) copy.isolateInput(i);
}

BlockSource::BlockSource(ferrix::Network block) : block_(std::move(block)) {
    const int n = block_.inputCount();
    first_.reserve(static_cast<size_t>(n));
    next_.assign(static_cast<size_t>(n), -1);
    std::unordered_map<std::string, int> last;
    for (int i = 0; i < n; ++i) {
        const std::string &name = block_.node(block_.nodeAt(0, i)).name;
        auto made = first_.emplace(name, i);
        // Names A,B,A,A at 0..3 give first_[A]=0 and the chain next_[0]=2, next_[2]=3,
        // next_[3]=-1.
        if (made.second) continue;
        // A name met again (rare): chained from the input of that name before it.
        auto at = last.emplace(name, made.first->second).first;
        next_[static_cast<size_t>(at->second)] = i;
        at->second = i;
    }
}

ferrix::Network BlockSource::token_block(const std::string &label, const std::string &symbol,
                                         const std::vector<std::string> &pertinent,
                                         std::vector<int> &targets) const {
    std::vector<std::pair<int, int>> kept;  // (position, first position of its name)
    std::unordered_set<std::string> seen;
    for (const std::string &name : pertinent) {
        auto it = first_.find(name);
        // Names absent from the block, or repeated in pertinent, are skipped, so no position is
        // kept twice.
        if (it == first_.end() || !seen.insert(name).second) continue;
        for (int p = it->second; p >= 0; p = next_[static_cast<size_t>(p)]) kept.emplace_back(p, it->second);
    }
    // Sorting on position keeps the template's input order; with the names above and pertinent {B,
    // A}, positions become 0,1,2,3 and targets 0,1,0,0.
    std::sort(kept.begin(), kept.end());
    std::vector<int> positions;
    targets.clear();
    for (const auto &k : kept) {
        positions.push_back(k.first);
        targets.push_back(k.second);
    }
    ferrix::Network copy = block_.withInputs(positions);
    specialise_block(copy, label, symbol, pertinent);
    return copy;
}

bool BlockSource::leads(const ferrix::Network &net) const {
    // Only a successful check stores the stamp, so a network that failed is compared again on
    // every call.
    if (net.inputsStamp() == led_) return true;
    const int n = block_.inputCount();
    if (net.inputCount() < n) return false;
    for (int i = 0; i < n; ++i)
        if (net.node(net.nodeAt(0, i)).name != block_.node(block_.nodeAt(0, i)).name) return false;
    led_ = net.inputsStamp();
    return true;
}

void finish_model(FinishOps &ops, long long keepend, bool compact, Fold fold) {
    const long long ni = ops.input_count();
    if (keepend < ni) {
        // The kept inputs are the last ones (the sticker inputs): only the
        // constant inputs before them are looked at.
        std::vector<long long> dead;
        // With 5 inputs and keepend 2, inputs 2, 1, 0 are checked, and dead holds them highest
        // first.
        for (long long i = ni - 1 - keepend; i >= 0; --i)
            if (!ops.input_has_children(i)) dead.push_back(i);
        ops.delete_dead_inputs(dead);
        if (compact) {
            if (fold == Fold::Layer1) ops.comment("constant inputs integrated in layer 1");
            else if (fold == Fold::Bias) ops.comment("constant inputs integrated in bias");
            if (keepend) ops.comment("keepend=" + std::to_string(keepend));
            if (fold == Fold::Layer1) {
                ops.insert_layer1();
                while (ops.input_count() > keepend) {
                    // The input moved is the last one before the kept ones, e.g. 4 inputs and
                    // keepend 1 move input 2.
                    ops.move_input_to_layer1(ops.input_count() - keepend - 1);
                    ops.link_bias_to_layer1();
                }
            } else if (fold == Fold::Bias) {
                ops.fold_into_bias(keepend);
            }
        }
    }
    // These two steps run even when keepend is not below the input count.
    ops.compact_parameters();
    ops.set_bias_one();
}

void remove_orphans(OrphanOps &ops, bool singlelayer) {
    const long long lc = ops.layer_count();
    const long long step = singlelayer ? 1 : 2;
    // The first and last layers are never scanned; without singlelayer only layers 1, 3, 5 and so
    // on are, each from its last node down.
    for (long long layer = 1; layer < lc - 1; layer += step) {
        const long long len = ops.layer_length(layer);
        for (long long node = len - 1; node >= 0; --node) {
            if (ops.has_parents(layer, node)) continue;
            if (!ops.is_carbon(layer, node)) ops.delete_node(layer, node);
        }
    }
}

}  // namespace nalvexworkshop
}  // namespace korvel
