// Structure and editing operations of a network.
#include "ferrix/network.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <iterator>
#include <random>

namespace ferrix {

namespace {
std::string upper(std::string s) {
    for (auto &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A link id sits once in a node's list.  Looked for from the end: links are
// removed most often in the reverse order of their making (the inputs of a
// copy isolated from the last one), which finds each at once instead of
// after every link made before it.
void eraseValue(std::vector<int> &v, int x) {
    // Searches from the end. next(it).base() converts the reverse iterator into a forward one at
    // the same element: for v = [3, 5, 7] and x = 5, the 5 is erased.
    auto it = std::find(v.rbegin(), v.rend(), x);
    if (it != v.rend()) v.erase(std::next(it).base());
}
}  // namespace

// Maps every subset sum of the constants to the OR of their flags. For {(1, A), (2, B)} this gives
// 0 → 0, 1 → A, 2 → B and 3 → A|B. At most 16 constants, which means 65,536 subsets.
FlagMap::FlagMap(const std::vector<std::pair<long long, unsigned>> &flags) {
    size_t n = flags.size();
    if (n > 16) throw NetError("too many style constants");
    for (size_t mask = 0; mask < (size_t(1) << n); ++mask) {
        long long s = 0;
        unsigned f = 0;
        for (size_t i = 0; i < n; ++i)
            if (mask & (size_t(1) << i)) {
                s += flags[i].first;
                f |= flags[i].second;
            }
        // emplace leaves an existing sum untouched, so the subset with the lowest mask keeps the
        // sum.
        sums_.emplace(s, f);  // the first decomposition wins on a clash
    }
}

bool FlagMap::lookup(long long sum, unsigned &flags) const {
    auto it = sums_.find(sum);
    if (it == sums_.end()) return false;
    flags = it->second;
    return true;
}

// Case-insensitive; an empty text also means linear.
Activation parseActivation(const std::string &text) {
    std::string t = upper(text);
    if (t.empty() || t == "LINEAR" || t == "LIN") return Activation::Linear;
    if (t == "TANH") return Activation::Tanh;
    if (t == "SIGMOID") return Activation::Sigmoid;
    throw NetError("unknown activation \"" + text + "\"");
}

const char *activationName(Activation a) {
    switch (a) {
        case Activation::Tanh: return "TANH";
        case Activation::Sigmoid: return "SIGMOID";
        // Linear gives the empty name, which parseActivation reads back as linear.
        default: return "";
    }
}

// One counter for the whole process, incremented atomically, so no two changes get the same stamp,
// whether in one network or in different networks on different threads.
void Network::inputsChanged() {
    static std::atomic<std::uint64_t> last{0};
    inputsStamp_ = ++last;
}

// The bias is node 0 with value 1.0 and sits in no layer. The two empty layers are the input and
// the output layer.
Network::Network() {
    inputsChanged();
    Node b;
    b.name = "bias";
    b.layer = BIAS_LAYER;
    b.value = 1.0;
    nodes_.push_back(b);
    bias_ = 0;
    layers_.resize(2);
}

Network::Network(const std::vector<std::string> &inputs, const std::vector<std::string> &outputs,
                 bool nosynapse)
    : Network() {
    for (const auto &n : inputs) layers_[0].nodes.push_back(newNode(n, 0, Activation::Linear));
    for (const auto &n : outputs) layers_[1].nodes.push_back(newNode(n, 1, Activation::Linear));
    // Unless nosynapse is set, every output gets a named link from every input and from the bias.
    if (!nosynapse) connectLayer(1, 0, true, true, false);
}

void Network::check() const {
    // Called first by nearly every method, so any use after release() throws ReleasedError.
    if (released_) throw ReleasedError("the network was released");
}

// Adds the node only to nodes_; the caller places its id in a layer.
int Network::newNode(const std::string &name, int layer, Activation act) {
    Node n;
    n.name = name;
    n.layer = layer;
    n.act = act;
    nodes_.push_back(std::move(n));
    return static_cast<int>(nodes_.size()) - 1;
}

int Network::layerLength(int layer) const {
    check();
    // The bias counts as a layer of one node.
    if (layer == BIAS_LAYER) return 1;
    if (layer < 0 || layer >= layerCount())
        throw NetIndexError("layer " + std::to_string(layer) + " out of range");
    return static_cast<int>(layers_[layer].nodes.size());
}

const std::string &Network::layerName(int layer) const {
    check();
    if (layer < 0 || layer >= layerCount())
        throw NetIndexError("layer " + std::to_string(layer) + " out of range");
    return layers_[layer].name;
}

int Network::nodeAt(int layer, int index) const {
    check();
    if (layer == BIAS_LAYER) {
        if (index != 0) throw NetIndexError("the bias layer holds node 0 only");
        return bias_;
    }
    if (layer < 0 || layer >= layerCount())
        throw NetIndexError("layer " + std::to_string(layer) + " out of range");
    const auto &v = layers_[layer].nodes;
    if (index < 0 || index >= static_cast<int>(v.size()))
        throw NetIndexError("node " + std::to_string(index) + " out of range in layer " +
                            std::to_string(layer));
    return v[index];
}

const Node &Network::node(int id) const {
    check();
    if (id < 0 || id >= static_cast<int>(nodes_.size()) || !nodes_[id].alive)
        throw NetIndexError("no node " + std::to_string(id));
    return nodes_[id];
}

Node &Network::node(int id) {
    // Shares the const lookup and its checks; a writable input node marks the inputs changed,
    // since its name may be rewritten.
    Node &n = const_cast<Node &>(static_cast<const Network *>(this)->node(id));
    if (n.layer == 0) inputsChanged();  // its name may be rewritten
    return n;
}

int Network::positionOf(int id) const {
    const Node &n = node(id);
    if (n.layer == BIAS_LAYER) return 0;
    const auto &v = layers_[n.layer].nodes;
    return static_cast<int>(std::find(v.begin(), v.end(), id) - v.begin());
}

// The bias is not included.
std::vector<int> Network::nodeOrder() const {
    check();
    std::vector<int> out;
    for (const auto &l : layers_) out.insert(out.end(), l.nodes.begin(), l.nodes.end());
    return out;
}

std::vector<std::string> Network::inputNames() const {
    check();
    std::vector<std::string> out;
    for (int id : layers_[0].nodes) out.push_back(nodes_[id].name);
    return out;
}

std::vector<std::string> Network::outputNames() const {
    check();
    std::vector<std::string> out;
    for (int id : layers_.back().nodes) out.push_back(nodes_[id].name);
    return out;
}

int Network::childCount(int layer, int index) const {
    return static_cast<int>(nodes_[nodeAt(layer, index)].children.size());
}

int Network::parentCount(int layer, int index) const {
    return static_cast<int>(nodes_[nodeAt(layer, index)].parents.size());
}

long long Network::info(InfoKey key, int a, int b) const {
    check();
    switch (key) {
        case InfoKey::InputCount: return inputCount();
        case InfoKey::LayerCount: return layerCount();
        case InfoKey::LayerLength: return layerLength(a);
        case InfoKey::Children: return childCount(a, b);
        case InfoKey::Parents: return parentCount(a, b);
        case InfoKey::OutputCount: return layerLength(layerCount() - 1);
        case InfoKey::ParamCount: return paramCount();
        // The count excludes the bias and dead nodes, since only layer members are counted.
        case InfoKey::NodeCount: return static_cast<long long>(nodeOrder().size());
        case InfoKey::LinkCount: return liveLinkCount();
    }
    return 0;
}

int Network::liveLinkCount() const {
    check();
    int n = 0;
    for (const auto &l : links_) n += l.alive ? 1 : 0;
    return n;
}

std::string Network::linkName(int id) const {
    // links_.at throws for an unknown id. Fixed links have no name, and a private slot gives its
    // "@" name.
    const Link &l = links_.at(id);
    return l.fixed() ? std::string() : params_[l.slot].name;
}

// ---- parameters -------------------------------------------------------------

std::vector<std::string> Network::paramNames() const {
    check();
    std::vector<std::string> out;
    out.reserve(params_.size());
    for (const auto &p : params_) out.push_back(p.name);
    return out;
}

std::vector<double> Network::paramValues() const {
    check();
    std::vector<double> out;
    out.reserve(params_.size());
    for (const auto &p : params_) out.push_back(p.value);
    return out;
}

void Network::setParamValues(const std::vector<double> &values) {
    check();
    // The whole vector is replaced in slot order; a length mismatch changes nothing.
    if (values.size() != params_.size())
        throw NetError("expected " + std::to_string(params_.size()) + " parameter values, got " +
                       std::to_string(values.size()));
    for (size_t i = 0; i < values.size(); ++i) params_[i].value = values[i];
}

// Builds the name index lazily on first need; compactParameters and newSlot keep it up to date
// afterwards.
void Network::indexParams() const {
    if (paramsIndexed_) return;
    paramIndex_.reserve(params_.size());
    for (size_t i = 0; i < params_.size(); ++i) paramIndex_.emplace(params_[i].name, static_cast<int>(i));
    paramsIndexed_ = true;
}

int Network::paramSlot(const std::string &name) const {
    check();
    indexParams();
    auto it = paramIndex_.find(name);
    return it == paramIndex_.end() ? -1 : it->second;
}

void Network::setParam(const std::string &name, double value) {
    int s = paramSlot(name);
    if (s < 0) throw NetError("no parameter named \"" + name + "\"");
    params_[s].value = value;
}

// Each slot gets a value drawn uniformly from ±scale/√(fan-in), where the fan-in is that of the
// last live link found using the slot. With fan-in 4 and scale 0.5 the range is ±0.25. A scale of
// 0 or below means 1, and the same seed gives the same values.
void Network::initWeights(std::uint64_t seed, double scale) {
    check();
    // Uniform in +-scale/sqrt(fan-in), the fan-in of a node the slot feeds.
    std::vector<int> fanin(params_.size(), 1);
    for (const auto &l : links_) {
        if (!l.alive || l.fixed()) continue;
        fanin[l.slot] = std::max<int>(1, static_cast<int>(nodes_[l.to].parents.size()));
    }
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    double s = scale > 0 ? scale : 1.0;
    for (size_t i = 0; i < params_.size(); ++i)
        params_[i].value = u(rng) * s / std::sqrt(static_cast<double>(fanin[i]));
}

// A name already in use returns its existing slot, which is how links share a weight; value is
// then ignored.
int Network::newSlot(const std::string *name, double value) {
    indexParams();
    if (name) {
        auto it = paramIndex_.find(*name);
        if (it != paramIndex_.end()) return it->second;
    }
    Param p;
    p.value = value;
    if (name) {
        p.name = *name;
    } else {
        // Private slot: a name no named link can take (names never start with '@').
        do {
            p.name = "@" + std::to_string(++anon_);
        } while (paramIndex_.count(p.name));
        p.named = false;
    }
    params_.push_back(p);
    int s = static_cast<int>(params_.size()) - 1;
    paramIndex_[params_[s].name] = s;
    return s;
}

// ---- links --------------------------------------------------------------------

int Network::linkIds(int from, int to, const std::string *name, unsigned style, double value) {
    // Neither self-links nor links into an input or the bias are allowed. Several links between
    // the same two nodes are accepted.
    if (from == to) throw NetError("a node cannot feed itself");
    const Node &t = nodes_[to];
    if (t.layer == 0) throw NetError("an input node cannot receive a link");
    if (t.layer == BIAS_LAYER) throw NetError("the bias node cannot receive a link");
    Link l;
    l.from = from;
    l.to = to;
    l.style = style;
    // A fixed link keeps its value; any other link reads its weight from a slot, new or shared by
    // name.
    if (style & LINK_FIXED) {
        l.value = value;
    } else {
        l.slot = newSlot(name, 0.0);
        l.value = 0.0;
    }
    links_.push_back(l);
    int id = static_cast<int>(links_.size()) - 1;
    nodes_[from].children.push_back(id);
    nodes_[to].parents.push_back(id);
    return id;
}

// The link stays in links_ as dead, so link ids stay valid until synapseAlign renumbers them; only
// the two node lists lose it.
void Network::killLink(int id) {
    Link &l = links_[id];
    if (!l.alive) return;
    l.alive = false;
    eraseValue(nodes_[l.from].children, id);
    eraseValue(nodes_[l.to].parents, id);
}

int Network::addLink(int ol, int oi, int tl, int ti, const std::string *name, unsigned style,
                     double value) {
    check();
    int from = nodeAt(ol, oi), to = nodeAt(tl, ti);
    // An empty name is treated as no name and gives a private slot.
    if (name && name->empty()) name = nullptr;
    // "@" is refused for named slots, because private slot names start with it.
    if (!(style & LINK_FIXED) && name && (*name)[0] == '@')
        throw NetError("link names may not start with '@'");
    return linkIds(from, to, name, style, value);
}

void Network::connectLayer(int layer, int origin, bool withBias, bool named, bool fixed1) {
    check();
    if (layer <= 0 || layer >= layerCount())
        throw NetIndexError("cannot connect layer " + std::to_string(layer));
    // An origin of -2 means the layer just before.
    if (origin == -2) origin = layer - 1;
    std::vector<int> sources;
    if (origin == BIAS_LAYER) {
        sources.push_back(bias_);
    } else {
        if (origin < 0 || origin >= layer)
            throw NetIndexError("origin layer " + std::to_string(origin) + " does not precede layer " +
                                std::to_string(layer));
        sources = layers_[origin].nodes;
        if (withBias) sources.push_back(bias_);
    }
    unsigned style = fixed1 ? LINK_FIXED : 0u;
    // A copy of the target list is iterated.
    std::vector<int> targets = layers_[layer].nodes;
    for (int to : targets) {
        for (int from : sources) {
            // Named links are called "<from>-<to>", so a repeated call reuses those slots; unnamed
            // links get one private slot each; fixed links get weight 1.0.
            if (named && !fixed1) {
                std::string nm = nodes_[from].name + "-" + nodes_[to].name;
                linkIds(from, to, &nm, style, 1.0);
            } else {
                linkIds(from, to, nullptr, style, 1.0);
            }
        }
    }
}

void Network::isolateInput(int index) {
    check();
    int id = nodeAt(0, index);
    // Every link leaves the input: its own list goes at once, not link by
    // link (a quadratic walk on an input feeding many nodes).
    std::vector<int> kids;
    // The list is swapped out before the kills, so eraseValue finds nothing left on the input's
    // side and only the targets' parent lists are searched.
    kids.swap(nodes_[id].children);
    for (int l : kids) killLink(l);
}

int Network::deleteLink(int tl, int ti, int ol, int oi) {
    check();
    int to = nodeAt(tl, ti), from = nodeAt(ol, oi);
    // Links are collected first, because killLink edits the parent list being scanned. The result
    // is the number of links removed.
    std::vector<int> doomed;
    for (int l : nodes_[to].parents)
        if (links_[l].from == from) doomed.push_back(l);
    for (int l : doomed) killLink(l);
    return static_cast<int>(doomed.size());
}

// ---- nodes and layers -----------------------------------------------------------

std::string Network::hiddenName(const std::string &layerName, int pos) const {
    // "h" at 2 gives "h_2", "h_" at 2 gives "h_2", and an empty name gives "2".
    if (layerName.empty() || layerName.back() == '_') return layerName + std::to_string(pos);
    return layerName + "_" + std::to_string(pos);
}

void Network::renumberLayers(int fromLayer) {
    for (int l = fromLayer; l < layerCount(); ++l)
        for (int id : layers_[l].nodes) nodes_[id].layer = l;
}

void Network::addLayer(const std::string &name, int index, int length, const std::string &activation) {
    check();
    // An index equal to layerCount inserts after the current output layer, so the new layer
    // becomes the output layer.
    if (index < 1 || index > layerCount())
        throw NetIndexError("a layer can be inserted at 1 .. " + std::to_string(layerCount()) +
                            ", not " + std::to_string(index));
    if (length < 0) throw NetError("negative layer length");
    Activation act = parseActivation(activation);
    Layer l;
    l.name = name;
    layers_.insert(layers_.begin() + index, l);
    // Layers after the insertion point move up by one, and their nodes' layer numbers are
    // renumbered to match.
    renumberLayers(index + 1);
    for (int i = 0; i < length; ++i)
        layers_[index].nodes.push_back(newNode(hiddenName(name, i), index, act));
}

void Network::addLayers(const std::vector<LayerSpec> &specs) {
    check();
    for (const auto &s : specs) addLayer(s.name, s.index, s.length, s.activation);
}

int Network::resolveLayer(int index, unsigned place) const {
    // With PLACE_FROM_END the index counts back from the last layer: 0 is the output layer.
    int l = (place & PLACE_FROM_END) ? layerCount() - 1 - index : index;
    if (l < 0 || l >= layerCount()) throw NetIndexError("layer " + std::to_string(index) + " out of range");
    return l;
}

void Network::dropLinks(int id) {
    Node &n = nodes_[id];
    std::vector<int> ls;
    // Both lists are emptied before any kill, so eraseValue on this node finds nothing and only
    // the other ends are searched.
    ls.swap(n.parents);
    ls.insert(ls.end(), n.children.begin(), n.children.end());
    n.children.clear();
    for (int l : ls) killLink(l);
}

void Network::killNode(int id) {
    dropLinks(id);
    // The node keeps its id and slot in nodes_ but is marked dead; the caller removes it from its
    // layer.
    nodes_[id].alive = false;
}

void Network::deleteLayer(int index, unsigned place) {
    check();
    int l = resolveLayer(index, place);
    if (l == 0) throw NetError("the input layer cannot be deleted");
    if (layerCount() <= 2) throw NetError("a network keeps at least an input and an output layer");
    // The nodes are killed first, then the layer is removed and the layers behind it are
    // renumbered down.
    for (int id : layers_[l].nodes) killNode(id);
    layers_.erase(layers_.begin() + l);
    renumberLayers(l);
    if (!(place & PLACE_KEEP_LINKS)) compactParameters();
}

void Network::setOutputParams(const std::string &activation) {
    check();
    setActivation(layerCount() - 1, activation);
}

void Network::setActivation(int layer, const std::string &activation) {
    check();
    Activation act = parseActivation(activation);
    if (layer < 0 || layer >= layerCount()) throw NetIndexError("layer out of range");
    for (int id : layers_[layer].nodes) nodes_[id].act = act;
}

void Network::moveNode(int layer, int index, int newlayer, int newindex, unsigned place) {
    check();
    if (layer == BIAS_LAYER || newlayer == BIAS_LAYER) throw NetError("the bias node cannot move");
    int id = nodeAt(layer, index);
    // The target layer is checked before the node is taken out of its layer.
    if (newlayer < 0 || newlayer >= layerCount()) throw NetIndexError("target layer out of range");
    auto &src = layers_[layer].nodes;
    // The node is removed before the new position is applied, so within one layer the position
    // counts the nodes that remain: moving a to 2 in [a, b, c] gives [b, c, a]. A bad position
    // puts the node back where it was and changes nothing else.
    src.erase(src.begin() + index);
    auto &dst = layers_[newlayer].nodes;
    if (newindex < 0 || newindex > static_cast<int>(dst.size())) {
        src.insert(src.begin() + index, id);
        throw NetIndexError("target position " + std::to_string(newindex) + " out of range");
    }
    dst.insert(dst.begin() + newindex, id);
    if (layer == 0 || newlayer == 0) inputsChanged();
    Node &n = nodes_[id];
    n.layer = newlayer;
    // Without PLACE_KEEP_LINKS the node loses every link. With it, a node moved into the input
    // layer still loses its incoming links.
    if (!(place & PLACE_KEEP_LINKS)) {
        dropLinks(id);
    } else if (newlayer == 0 && !n.parents.empty()) {
        std::vector<int> ls;
        ls.swap(n.parents);
        for (int l : ls) killLink(l);  // an input receives nothing
    }
}

// Only one side of gone is moved: its outgoing links with outputs set, otherwise its incoming
// links. gone itself stays in place. A moved link that would join keep to itself is killed
// instead.
void Network::mergeNode(int ol, int oi, int tl, int ti, bool outputs) {
    check();
    int keep = nodeAt(ol, oi), gone = nodeAt(tl, ti);
    if (keep == gone) throw NetError("a node cannot be merged into itself");
    // Every link leaves `gone`, moved or killed: its list goes at once (link
    // by link, a node of many links took their square).
    if (outputs) {
        std::vector<int> ls;
        ls.swap(nodes_[gone].children);
        for (int l : ls) {
            if (links_[l].to == keep) {
                // gone's list is already empty, so killLink only removes the link from keep's
                // parents.
                killLink(l);
                continue;
            }
            links_[l].from = keep;
            nodes_[keep].children.push_back(l);
        }
    } else {
        // keep must be able to receive the incoming links it takes over.
        if (nodes_[keep].layer <= 0) throw NetError("an input or the bias cannot receive links");
        std::vector<int> ls;
        ls.swap(nodes_[gone].parents);
        for (int l : ls) {
            if (links_[l].from == keep) {
                killLink(l);
                continue;
            }
            links_[l].to = keep;
            nodes_[keep].parents.push_back(l);
        }
    }
}

void Network::deleteNode(int layer, int index, unsigned place) {
    check();
    if (layer == BIAS_LAYER) throw NetError("the bias node cannot be deleted");
    int id = nodeAt(layer, index);
    // Links are dropped at once; unless PLACE_KEEP_LINKS is given, slots left unused are then
    // compacted away.
    killNode(id);
    auto &v = layers_[layer].nodes;
    v.erase(v.begin() + index);
    if (layer == 0) inputsChanged();
    if (!(place & PLACE_KEEP_LINKS)) compactParameters();
}

void Network::deleteInputs(const std::vector<int> &positions) {
    check();
    std::vector<int> &v = layers_[0].nodes;
    std::vector<char> gone(v.size(), 0);
    // Every position is checked, and a repeat is refused, before anything changes, so an error
    // leaves the network untouched.
    for (int p : positions) {
        if (p < 0 || p >= static_cast<int>(v.size()))
            throw NetIndexError("input " + std::to_string(p) + " out of range");
        if (gone[static_cast<size_t>(p)]) throw NetError("input " + std::to_string(p) + " given twice");
        gone[static_cast<size_t>(p)] = 1;
    }
    if (positions.empty()) return;
    size_t kept = 0;
    // Compacts the input list in place, keeping the order of the inputs that remain.
    for (size_t i = 0; i < v.size(); ++i) {
        if (gone[i])
            killNode(v[i]);
        else
            v[kept++] = v[i];
    }
    v.resize(kept);
    inputsChanged();
}

// ---- merge ------------------------------------------------------------------------

std::string Network::mergeModel(const Network &other, bool inputMerge, bool byName, bool shared,
                                int layerShift) {
    check();
    if (other.released_) return "merged model was released";
    if (&other == this) return "a model cannot be merged into itself";
    // The input of this network each input of the copy merges into: by
    // name, the first input of that name; otherwise the one at its position.
    std::vector<int> targets(other.layers_[0].nodes.size(), -1);
    if (inputMerge) {
        std::unordered_map<std::string, int> byNameIdx;
        if (byName)
            for (int k = 0; k < inputCount(); ++k) byNameIdx.emplace(nodes_[layers_[0].nodes[k]].name, k);
        for (int i = 0; i < static_cast<int>(targets.size()); ++i) {
            if (byName) {
                auto it = byNameIdx.find(other.nodes_[other.layers_[0].nodes[i]].name);
                if (it != byNameIdx.end()) targets[i] = it->second;
            } else if (i < inputCount()) {
                targets[i] = i;
            }
        }
    }
    return mergeModelAt(other, targets, shared, layerShift);
}

// Copies other's layers 1..n into this network at layers j + offset. A negative layerShift first
// opens that many empty layers after the input. For three layers here and two there, a shift of 0
// puts the copy's output into hidden layer 1 and a shift of 1 puts it into the output layer.
std::string Network::mergeModelAt(const Network &other, const std::vector<int> &inputs, bool shared,
                                  int layerShift) {
    check();
    indexParams();
    if (other.released_) return "merged model was released";
    if (&other == this) return "a model cannot be merged into itself";
    // Invalid arguments throw, while a merge that cannot fit returns a message; in both cases
    // nothing has changed yet.
    if (inputs.size() != other.layers_[0].nodes.size())
        throw NetError("one target input per input of the merged model is needed");
    for (int p : inputs)
        if (p < -1 || p >= inputCount()) throw NetIndexError("input " + std::to_string(p) + " out of range");
    int extra = other.layerCount() - 1;  // non-input layers of the copy
    int opening = layerShift < 0 ? -layerShift : 0;
    int offset = layerShift > 0 ? layerShift : 0;
    // For two layers here and three there, extra is 2 against 1, so the merge is refused unless
    // layerShift ≤ -1.
    if (extra + offset > layerCount() - 1 + opening)
        return "merged model has " + std::to_string(other.layerCount()) +
               " layers, too many for a target of " + std::to_string(layerCount()) + " layers";
    // Inputs first, so that a refused merge changes nothing.
    std::vector<int> map(other.nodes_.size(), -1);
    std::vector<std::pair<int, int>> newInputs;  // (other id, position in other)
    const auto &oin = other.layers_[0].nodes;
    for (int i = 0; i < static_cast<int>(oin.size()); ++i) {
        if (inputs[i] >= 0)
            map[oin[i]] = layers_[0].nodes[inputs[i]];
        else
            newInputs.emplace_back(oin[i], i);
    }
    // Open the layers next to the inputs.
    for (int k = 0; k < opening; ++k) {
        Layer l;
        layers_.insert(layers_.begin() + 1, l);
    }
    // Layers pushed back by the opened ones get their nodes renumbered.
    if (opening) renumberLayers(1);
    if (!newInputs.empty()) inputsChanged();
    for (auto &p : newInputs) {
        const Node &on = other.nodes_[p.first];
        int id = newNode(on.name, 0, on.act);
        nodes_[id].atom = on.atom;
        nodes_[id].value = on.value;
        layers_[0].nodes.push_back(id);
        map[p.first] = id;
    }
    // The copy's bias links are fed by this network's bias.
    map[other.bias_] = bias_;
    for (int j = 1; j < other.layerCount(); ++j) {
        int target = j + offset;
        for (int oid : other.layers_[j].nodes) {
            const Node &on = other.nodes_[oid];
            int id = newNode(on.name, target, on.act);
            nodes_[id].atom = on.atom;
            nodes_[id].value = on.value;
            layers_[target].nodes.push_back(id);
            map[oid] = id;
        }
    }
    // Parameter slots of the copy, resolved once each.
    std::vector<int> slotMap(other.params_.size(), -1);
    for (const auto &ol : other.links_) {
        if (!ol.alive) continue;
        Link l = ol;
        l.from = map[ol.from];
        l.to = map[ol.to];
        if (!ol.fixed()) {
            int &s = slotMap[ol.slot];
            if (s < 0) {
                const Param &op = other.params_[ol.slot];
                // When shared, a named slot joins the slot of the same name here and keeps this
                // network's value. A new name takes the copy's value.
                if (op.named && shared) {
                    auto it = paramIndex_.find(op.name);
                    s = it != paramIndex_.end() ? it->second : newSlot(&op.name, 0.0);
                    if (it == paramIndex_.end()) params_[s].value = op.value;
                } else if (op.named) {
                    std::string nm = op.name;
                    // When not shared, a taken name gets "#k" with the first free k: if "w" and
                    // "w#1" exist, the copy's "w" becomes "w#2".
                    for (int k = 1; paramIndex_.count(nm); ++k) nm = op.name + "#" + std::to_string(k);
                    s = newSlot(&nm, 0.0);
                    params_[s].value = op.value;
                } else {
                    s = newSlot(nullptr, 0.0);
                    params_[s].value = op.value;
                }
            }
            l.slot = s;
        }
        links_.push_back(l);
        int id = static_cast<int>(links_.size()) - 1;
        nodes_[l.from].children.push_back(id);
        nodes_[l.to].parents.push_back(id);
    }
    return std::string();
}

// Copies the network keeping only the inputs at positions, in that order, with every other layer.
// Only links whose ends are both kept are copied, and only the slots those links use.
Network Network::withInputs(const std::vector<int> &positions) const {
    check();
    Network out;
    out.layers_.assign(layers_.size(), Layer());
    for (size_t l = 0; l < layers_.size(); ++l) out.layers_[l].name = layers_[l].name;
    const Node &b = nodes_[bias_];
    out.nodes_[0].name = b.name;
    out.nodes_[0].atom = b.atom;
    out.nodes_[0].act = b.act;
    out.nodes_[0].value = b.value;
    // Ids and slots of the copy by those of this network, in flat tables: a
    // block of a large hidden count is tens of thousands of links, each
    // looked up at both ends and by its slot, which a hash table took
    // twice the time of a whole copy for.  The tables are kept from one cut
    // to the next and only the entries used are reset, so that a cut costs
    // what it keeps, not the inputs it leaves out (a unit of 100,000 degree
    // inputs is cut at every atom).
    struct Tables {
        std::vector<int> ids, slots;
    };
    // thread_local, so calls on different threads never share the tables.
    thread_local Tables tables;
    std::vector<int> &ids = tables.ids, &slots = tables.slots;
    if (ids.size() < nodes_.size()) ids.resize(nodes_.size(), -1);
    if (slots.size() < params_.size()) slots.resize(params_.size(), -1);
    std::vector<int> sources, kept;
    // The destructor resets only the entries this call set, on return and on a throw alike, so the
    // tables are all -1 again for the next call.
    struct Reset {
        const Network &net;
        std::vector<int> &ids, &slots;
        const std::vector<int> &sources, &kept;
        ~Reset() {
            for (int id : sources) ids[static_cast<size_t>(id)] = -1;
            for (int k : kept) {
                const Link &l = net.links_[static_cast<size_t>(k)];
                if (!l.fixed()) slots[static_cast<size_t>(l.slot)] = -1;
            }
        }
    } reset{*this, ids, slots, sources, kept};
    sources.push_back(bias_);
    ids[static_cast<size_t>(bias_)] = 0;
    size_t count = 1 + positions.size();
    for (int l = 1; l < layerCount(); ++l) count += layers_[static_cast<size_t>(l)].nodes.size();
    out.nodes_.reserve(count);
    sources.reserve(count);
    auto take = [&](int id, int layer) {
        const Node &n = nodes_[static_cast<size_t>(id)];
        const int copy = out.newNode(n.name, layer, n.act);
        out.nodes_[static_cast<size_t>(copy)].atom = n.atom;
        out.nodes_[static_cast<size_t>(copy)].value = n.value;
        out.layers_[static_cast<size_t>(layer)].nodes.push_back(copy);
        ids[static_cast<size_t>(id)] = copy;
        sources.push_back(id);
    };
    for (int p : positions) {
        const int id = nodeAt(0, p);
        // A set entry means the input was already taken.
        if (ids[static_cast<size_t>(id)] >= 0) throw NetError("input " + std::to_string(p) + " is kept twice");
        take(id, 0);
    }
    for (int l = 1; l < layerCount(); ++l)
        for (int id : layers_[static_cast<size_t>(l)].nodes) take(id, l);
    // The links leaving what is kept, in the order they were made, so that
    // a merge of the copy resolves its weights in the order of the whole.
    for (int id : sources)
        for (int k : nodes_[static_cast<size_t>(id)].children)
            if (ids[static_cast<size_t>(links_[static_cast<size_t>(k)].to)] >= 0) kept.push_back(k);
    // Link ids rise in the order the links were made, so sorting restores that order.
    std::sort(kept.begin(), kept.end());
    // Each node's lists sized once, and the parameters at most one a link.
    std::vector<int> leaving(out.nodes_.size(), 0), arriving(out.nodes_.size(), 0);
    for (int k : kept) {
        const Link &l = links_[static_cast<size_t>(k)];
        ++leaving[static_cast<size_t>(ids[static_cast<size_t>(l.from)])];
        ++arriving[static_cast<size_t>(ids[static_cast<size_t>(l.to)])];
    }
    for (size_t i = 0; i < out.nodes_.size(); ++i) {
        out.nodes_[i].children.reserve(static_cast<size_t>(leaving[i]));
        out.nodes_[i].parents.reserve(static_cast<size_t>(arriving[i]));
    }
    out.links_.reserve(kept.size());
    out.params_.reserve(kept.size());
    // The copy's name index is left empty and is built lazily on first use.
    out.paramsIndexed_ = false;
    for (int k : kept) {
        Link l = links_[static_cast<size_t>(k)];
        l.from = ids[static_cast<size_t>(l.from)];
        l.to = ids[static_cast<size_t>(l.to)];
        if (!l.fixed()) {
            // The first link to use a slot copies it, name and value, and later links reuse that
            // copy.
            int &s = slots[static_cast<size_t>(l.slot)];
            if (s < 0) {
                out.params_.push_back(params_[static_cast<size_t>(l.slot)]);
                s = static_cast<int>(out.params_.size()) - 1;
            }
            l.slot = s;
        }
        out.links_.push_back(l);
        const int id = static_cast<int>(out.links_.size()) - 1;
        out.nodes_[static_cast<size_t>(l.from)].children.push_back(id);
        out.nodes_[static_cast<size_t>(l.to)].parents.push_back(id);
    }
    out.comments = comments;
    out.meta = meta;
    out.settings = settings;
    // The copy continues this network's private numbering.
    out.anon_ = anon_;
    return out;
}

// ---- housekeeping -----------------------------------------------------------------

void Network::compactParameters() {
    check();
    std::vector<int> used(params_.size(), 0);
    for (const auto &l : links_)
        if (l.alive && !l.fixed()) used[l.slot] = 1;
    std::vector<int> remap(params_.size(), -1);
    std::vector<Param> kept;
    for (size_t i = 0; i < params_.size(); ++i) {
        if (!used[i]) continue;
        remap[i] = static_cast<int>(kept.size());
        kept.push_back(std::move(params_[i]));
    }
    params_.swap(kept);
    paramIndex_.clear();
    paramsIndexed_ = true;
    for (size_t i = 0; i < params_.size(); ++i) paramIndex_[params_[i].name] = static_cast<int>(i);
    for (auto &l : links_)
        if (l.alive && !l.fixed()) l.slot = remap[l.slot];
}

// Removes dead links and numbers the live ones densely in their old order, so link ids held from
// before become invalid. Node lists are rebuilt in link order.
void Network::synapseAlign() {
    check();
    std::vector<int> remap(links_.size(), -1);
    std::vector<Link> kept;
    kept.reserve(links_.size());
    for (size_t i = 0; i < links_.size(); ++i) {
        if (!links_[i].alive) continue;
        remap[i] = static_cast<int>(kept.size());
        kept.push_back(links_[i]);
    }
    links_.swap(kept);
    for (auto &n : nodes_) {
        n.parents.clear();
        n.children.clear();
    }
    for (int i = 0; i < static_cast<int>(links_.size()); ++i) {
        nodes_[links_[i].from].children.push_back(i);
        nodes_[links_[i].to].parents.push_back(i);
    }
}

// Dead nodes keep their place in nodes_; only their strings are freed.
void Network::organize() {
    check();
    synapseAlign();
    // Dead nodes keep their ids (node handles stay valid) but lose their storage.
    for (auto &n : nodes_)
        if (!n.alive) {
            std::string().swap(n.name);
            std::string().swap(n.atom);
        }
}

// Checks only, changing nothing: every layer member is alive and carries its layer number, and
// every live link joins two live nodes.
void Network::reinit() {
    check();
    for (int l = 0; l < layerCount(); ++l)
        for (int id : layers_[l].nodes)
            if (!nodes_[id].alive || nodes_[id].layer != l)
                throw NetError("inconsistent network bookkeeping at layer " + std::to_string(l));
    for (size_t i = 0; i < links_.size(); ++i) {
        const Link &k = links_[i];
        if (!k.alive) continue;
        if (!nodes_[k.from].alive || !nodes_[k.to].alive)
            throw NetError("link " + std::to_string(i) + " refers to a deleted node");
    }
}

void Network::release() {
    // A new stamp, so anything keyed on the old one no longer matches.
    inputsChanged();
    // Swapping with empty containers frees their storage, which clear() would keep.
    std::vector<Node>().swap(nodes_);
    std::vector<Link>().swap(links_);
    std::vector<Param>().swap(params_);
    std::unordered_map<std::string, int>().swap(paramIndex_);
    paramsIndexed_ = true;
    std::vector<Layer>().swap(layers_);
    std::vector<std::string>().swap(comments);
    released_ = true;
}

}  // namespace ferrix
