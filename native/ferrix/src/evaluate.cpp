// Forward evaluation and reverse pass (gradient of the first output with
// respect to every parameter slot).
#include <cmath>

#include "ferrix/network.hpp"

namespace ferrix {

// Kahn's algorithm over the bias and every node held in a layer. For one input feeding one output,
// plus a bias link, the order is [bias, in, out] with pending 0, 0 and 2. Both roots are pushed,
// in reverse, onto the stack, so bias pops first, then in, and then out drops to zero.
std::vector<int> Network::topoOrder() const {
    check();
    // Kahn's order over live nodes; the layer order gives the tie break, so a
    // plain layered network is evaluated layer by layer.
    std::vector<int> order = nodeOrder();
    // The bias belongs to no layer, so it is put in front; its links are counted among the parents
    // of the nodes it feeds.
    order.insert(order.begin(), bias_);
    std::vector<int> pending(nodes_.size(), 0);
    // pending counts the parents whose values are not yet known; killed links are gone from the
    // parent lists and are not counted.
    for (int id : order) pending[id] = static_cast<int>(nodes_[id].parents.size());
    std::vector<int> out;
    out.reserve(order.size());
    std::vector<int> ready;
    for (auto it = order.rbegin(); it != order.rend(); ++it)
        if (pending[*it] == 0) ready.push_back(*it);
    // `ready` is a stack; pushing in reverse keeps the layer order for roots.
    std::vector<char> done(nodes_.size(), 0);
    while (!ready.empty()) {
        int id = ready.back();
        ready.pop_back();
        out.push_back(id);
        done[id] = 1;
        const auto &kids = nodes_[id].children;
        // Children are pushed in reverse so that the first-made child is popped first among those
        // released by one node.
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
            int to = links_[*it].to;
            if (--pending[to] == 0) ready.push_back(to);
        }
    }
    // A node on a cycle, or fed from one, never reaches zero pending and so never enters out.
    if (out.size() != order.size()) throw NetError("the network holds a cycle of links");
    return out;
}

namespace {
inline double act(Activation a, double s) {
    switch (a) {
        case Activation::Tanh: return std::tanh(s);
        case Activation::Sigmoid: return 1.0 / (1.0 + std::exp(-s));
        default: return s;
    }
}
// Takes the activation's output, not its sum: tanh' = 1 - tanh² and sigmoid' = σ(1 - σ), so the
// forward values serve the reverse pass directly.
inline double dact(Activation a, double v) {
    switch (a) {
        case Activation::Tanh: return 1.0 - v * v;
        case Activation::Sigmoid: return v * (1.0 - v);
        default: return 1.0;
    }
}
}  // namespace

Evaluation Network::evaluate(const std::vector<double> &inputs, bool withGradient) const {
    return evaluate(inputs, paramValues(), withGradient);
}

Evaluation Network::evaluate(const std::vector<double> &inputs, const std::vector<double> &p,
                             bool withGradient) const {
    check();
    // p is the full slot vector, one value per parameter, read by each link's slot.
    if (p.size() != params_.size())
        throw NetError("expected " + std::to_string(params_.size()) + " parameter values");
    const auto &in = layers_[0].nodes;
    // An empty inputs vector is allowed and means the values stored on the input nodes are used.
    if (!inputs.empty() && inputs.size() != in.size())
        throw NetError("expected " + std::to_string(in.size()) + " input values, got " +
                       std::to_string(inputs.size()));
    std::vector<int> order = topoOrder();
    std::vector<double> v(nodes_.size(), 0.0);
    v[bias_] = nodes_[bias_].value;
    for (size_t i = 0; i < in.size(); ++i) v[in[i]] = inputs.empty() ? nodes_[in[i]].value : inputs[i];
    for (int id : order) {
        const Node &n = nodes_[id];
        // Nodes of layer 0 or below keep the values set above.
        if (n.layer <= 0) continue;
        double s = 0.0;
        for (int l : n.parents) {
            const Link &k = links_[l];
            s += (k.fixed() ? k.value : p[k.slot]) * v[k.from];
        }
        v[id] = act(n.act, s);
    }
    Evaluation r;
    for (int id : layers_.back().nodes) r.outputs.push_back(v[id]);
    if (withGradient) {
        r.gradient.assign(params_.size(), 0.0);
        // With no output node the gradient stays all zeros.
        if (layers_.back().nodes.empty()) return r;
        std::vector<double> g(nodes_.size(), 0.0);
        // Seeds d(output 0)/d(output 0) = 1; only output 0 is differentiated.
        g[layers_.back().nodes[0]] = 1.0;
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            const Node &n = nodes_[*it];
            // A zero entry marks a node that output 0 does not depend on, so its parents gain
            // nothing from it.
            if (n.layer <= 0 || g[*it] == 0.0) continue;
            // d is the gradient with respect to the node's weighted sum, before activation.
            double d = g[*it] * dact(n.act, v[*it]);
            for (int l : n.parents) {
                const Link &k = links_[l];
                // A slot shared by several links sums the contribution of each of them.
                if (!k.fixed()) r.gradient[k.slot] += d * v[k.from];
                g[k.from] += d * (k.fixed() ? k.value : p[k.slot]);
            }
        }
    }
    return r;
}

}  // namespace ferrix
