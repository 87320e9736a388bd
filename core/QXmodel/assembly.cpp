#include "assembly.hpp"

#include <algorithm>

#include "memory_room.hpp"
#include "pickle_plan.hpp"

namespace korvel {
namespace qxmodel {

RingOpenings pair_ring_openings(const std::vector<int> &marked) {
    RingOpenings r;
    int last = -1;
    bool start = true;
    for (int pos : marked) {
        if (start) {
            last = pos;
        } else if (last >= 0) {
            r.pairs.emplace_back(last, pos);
            last = -1;
        }
        start = !start;
    }
    r.unpaired = last;
    return r;
}

long long cap_from_count(long long count, bool mol1) {
    if (!mol1) return count;
    return count - 1 > 0 ? count - 1 : 0;
}

long long model_dimension(long long hidden, long long stickers,
                          const std::vector<std::pair<std::string, long long>> &table) {
    long long dim = hidden * (hidden + 2 + stickers) + 1;
    for (const auto &kv : table) {
        if (kv.first == "C" || kv.first == "dgr1") continue;
        long long v = kv.second == -1 ? std::max<long long>(hidden, 1) : kv.second;
        if (v > 0) dim += v;
    }
    return dim;
}

// What reading a unit model for a molecule's network takes (memory_room's
// rule): its networks (its main model's, and its template's, pickled in
// its bytes), found in them under any protocol, each weighed by the nodes
// and links it holds, or the walk of its pickle, with the copies of its
// bytes, and the plain data the workshop holds beside them.  Bytes in which
// no network is found, or left unsearched, are weighed by the most per byte.
double unit_read_estimate(std::string_view bytes) {
    const ferrix::Network::PickledShapes found = ferrix::Network::shapesInPickle(bytes);
    std::vector<memory::PickledNetwork> pickled;
    std::vector<std::size_t> spelled;
    double networks = 0;
    for (const ferrix::Network::Shape &shape : found.networks) {
        pickled.push_back(memory::PickledNetwork::of(shape));
        spelled.push_back(shape.at);
        networks += memory::UNIT_READ_NODE * static_cast<double>(shape.nodes) +
                    memory::UNIT_READ_LINK * static_cast<double>(shape.links);
    }
    const double length = static_cast<double>(bytes.size());
    if (pickled.empty()) return memory::UNIT_READ_BYTE * length;
    return memory::UNIT_READ_COPIES * length + std::max(networks, memory::pickle_walk(pickled)) +
           memory::UNIT_READ_BYTE * static_cast<double>(found.unsearched) + memory::pickle_plain(bytes, spelled);
}

namespace {

// The longest name or atom a hidden node may have: the workshop names them
// after their layer and position ("H1_12").  The output's name is a
// setting of the workshop, of any length: its bytes are counted in the
// molecule's estimate instead.
const long long unit_node_text = 64;

const char *const unit_attributes[] = {"driver", "toktable", "grademax", "isomax", "chiralmax",
                                       "hidden", "singlelayer", "natom", "_ebauche"};

std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (const auto &n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// A name from a caller's bytes as a refusal quotes it: printable ASCII as
// it is and every other byte as \xNN, at most `limit` characters of that,
// so that the text stays short and valid whatever the name holds.
std::string quoted_name(const std::string &name, std::size_t limit) {
    std::string out;
    std::size_t i = 0;
    for (; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool plain = c >= 0x20 && c < 0x7f;
        if (out.size() + (plain ? 1 : 4) > limit) break;
        if (plain) {
            out += static_cast<char>(c);
        } else {
            const char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return i < name.size() ? out + "..." : out;
}

// The first few names, quoted, and how many more there are.
std::string quoted_names(const std::vector<std::string> &names, std::size_t limit) {
    const std::size_t listed = 5;
    std::vector<std::string> shown_names;
    for (std::size_t i = 0; i < names.size() && i < listed; ++i) shown_names.push_back(quoted_name(names[i], limit));
    std::string out = joined(shown_names);
    if (names.size() > listed) out += " and " + std::to_string(names.size() - listed) + " more";
    return out;
}

std::string joined_sizes(const std::vector<long long> &sizes) {
    std::vector<std::string> texts;
    for (long long n : sizes) texts.push_back(std::to_string(n));
    return joined(texts);
}

std::string shown(const UnitNumber &n) {
    return n.fits ? std::to_string(n.value) : std::string("out of range");
}

}  // namespace

MoleculeSize molecule_network_size(const std::vector<long long> &shape, long long links, long long atoms,
                                   long long stickers, long long output_text) {
    MoleculeSize m;
    if (shape.size() < 3) return m;
    const std::size_t last = shape.size() - 2;  // the last hidden layer
    const double pertinent = std::min(static_cast<double>(shape[0]), 5.0 + static_cast<double>(stickers));
    double all_nodes = 0;
    for (long long n : shape) all_nodes += static_cast<double>(n);
    m.block_links = pertinent * static_cast<double>(shape[1]) + static_cast<double>(shape[last]);
    for (std::size_t k = 1; k <= last; ++k) {
        m.block_nodes += static_cast<double>(shape[k]);
        if (k < last) m.block_links += static_cast<double>(shape[k] + 1) * static_cast<double>(shape[k + 1]);
    }
    // The template the blocks are cut from (decoded, then copied less its
    // inputs), then the blocks.
    m.bytes = memory::NETWORK_LINK * static_cast<double>(links) + memory::NETWORK_NODE * all_nodes +
              static_cast<double>(atoms) * (memory::BLOCK_LINK * m.block_links +
                                            memory::NETWORK_NODE * m.block_nodes + memory::BLOCK_ATOM +
                                            static_cast<double>(output_text));
    return m;
}

NetworkSizes network_sizes(const ferrix::Network &net) {
    NetworkSizes n;
    const int layers = net.layerCount();
    for (int k = 0; k < layers; ++k) n.shape.push_back(net.layerLength(k));
    // Layer of each node (the bias's is -1); a node of no layer joins none.
    std::vector<int> layer_of;
    for (int k = 0; k < layers; ++k)
        for (int i = 0; i < net.layerLength(k); ++i) {
            const int id = net.nodeAt(k, i);
            if (id >= static_cast<int>(layer_of.size())) layer_of.resize(static_cast<std::size_t>(id) + 1, -2);
            layer_of[static_cast<std::size_t>(id)] = k;
        }
    const int bias = net.biasId();
    if (bias >= static_cast<int>(layer_of.size())) layer_of.resize(static_cast<std::size_t>(bias) + 1, -2);
    layer_of[static_cast<std::size_t>(bias)] = -1;
    auto layer = [&](int id) { return id >= 0 && id < static_cast<int>(layer_of.size()) ? layer_of[id] : -2; };
    auto allowed = [&](int from, int to) {
        if (to < 1) return false;
        if (from == -1) return to >= 2 || layers == 3;
        return from >= 0 && to == from + 1;
    };
    // Each node's parents, one link from each origin at most.
    std::vector<int> origins;
    for (int k = 1; k < layers; ++k)
        for (int i = 0; i < net.layerLength(k); ++i) {
            const ferrix::Node &node = net.node(net.nodeAt(k, i));
            if (k == layers - 1)
                n.output_text += static_cast<long long>(node.name.size() + node.atom.size());
            else
                n.longest_text = std::max({n.longest_text, static_cast<long long>(node.name.size()),
                                           static_cast<long long>(node.atom.size())});
            origins.clear();
            for (int id : node.parents) {
                const ferrix::Link &link = net.link(id);
                if (!link.alive) continue;
                ++n.links;
                if (!allowed(layer(link.from), k)) {
                    ++n.stray;
                    continue;
                }
                origins.push_back(link.from);
            }
            std::sort(origins.begin(), origins.end());
            n.stray += static_cast<long long>(origins.end() - std::unique(origins.begin(), origins.end()));
        }
    n.settings = static_cast<long long>(net.settings.size());
    n.inputs = net.inputNames();
    return n;
}

std::string unit_kinds_fault(const UnitState &s, std::size_t quoted) {
    std::vector<std::string> unknown, missing;
    for (const auto &n : s.names)
        if (std::find(std::begin(unit_attributes), std::end(unit_attributes), n) == std::end(unit_attributes))
            unknown.push_back(n);
    for (const char *a : unit_attributes)
        if (std::find(s.names.begin(), s.names.end(), a) == s.names.end()) missing.push_back(a);
    if (!unknown.empty()) return "it holds " + quoted_names(unknown, quoted) + ", which a unit model never holds";
    if (!missing.empty()) return "it lacks " + joined(missing);
    if (!s.driver_plain) return "its driver is not the library's network driver holding one network";
    if (!s.toktable_list || s.tokens != 0) return "its toktable is not an empty list (a unit model holds no token yet)";
    if (!s.template_bytes) return "its _ebauche is not the pickled template (bytes)";
    if (!s.singlelayer_bool) return "its singlelayer is not True or False";
    const std::pair<const char *, const UnitNumber *> numbers[] = {
        {"hidden", &s.hidden}, {"grademax", &s.grademax}, {"isomax", &s.isomax},
        {"chiralmax", &s.chiralmax}, {"natom", &s.natom}};
    for (const auto &n : numbers)
        if (!n.second->integer) return std::string("its ") + n.first + " is not an integer";
    return std::string();
}

std::string unit_sizes_fault(const UnitState &s, std::size_t quoted) {
    const std::vector<long long> &shape = s.network.shape;
    const long long layers = static_cast<long long>(shape.size());
    const long long expected_layers = s.singlelayer ? 3 : 4;
    if (layers != expected_layers)
        return std::string("its network has ") + std::to_string(layers) + " layers, not the " +
               std::to_string(expected_layers) + " of the " + (s.singlelayer ? "single-layer" : "two-layer") +
               " shape";
    const long long inputs = shape[0], layer1 = shape[1];
    if (!s.hidden.fits || s.hidden.value != layer1)
        return "its hidden count is " + shown(s.hidden) + ", but its network's first hidden layer has " +
               std::to_string(layer1) + " nodes";
    for (const UnitNumber *mark : {&s.isomax, &s.chiralmax})
        if (!mark->fits || (mark->value != 0 && mark->value != 3))
            return std::string("its ") + (mark == &s.isomax ? "isomax" : "chiralmax") + " is " + shown(*mark) +
                   ", not 0 or 3";
    if (!s.natom.fits || s.natom.value < 0 || s.natom.value > inputs)
        return "its natom is " + shown(s.natom) + ", but its network has " + std::to_string(inputs) + " inputs";
    if (!s.grademax.fits || s.grademax.value > inputs + 1)
        return "its grademax is " + shown(s.grademax) + ", but its network has " + std::to_string(inputs) +
               " inputs";
    // The inputs its settings make (atoms, isomer and chirality marks,
    // degrees); charges and extra labels come after them.
    const long long own = s.natom.value + (s.isomax.value ? 2 : 0) + (s.chiralmax.value ? 2 : 0) +
                          std::max(0LL, s.grademax.value - 1);
    if (own > inputs)
        return "its settings make " + std::to_string(own) + " inputs (natom " + std::to_string(s.natom.value) +
               ", isomax " + std::to_string(s.isomax.value) + ", chiralmax " + std::to_string(s.chiralmax.value) +
               ", grademax " + std::to_string(s.grademax.value) + "), but its network has " +
               std::to_string(inputs) + " inputs";
    // One hidden layer of one node, or two of `hidden` nodes; one output.
    std::vector<long long> made{inputs, layer1};
    if (!s.singlelayer) made.push_back(layer1);
    made.push_back(1);
    if (shape != made)
        return "its network has layers of " + joined_sizes(shape) + " nodes, not the " + joined_sizes(made) +
               " its settings make";
    // Every atom gets a copy of the template, linked as the network's own
    // sizes say: a template of any other shape would be copied at any size.
    if (s.template_network.shape != shape)
        return "its template network has layers of " + joined_sizes(s.template_network.shape) + " nodes, not the " +
               joined_sizes(shape) + " of its network";
    const long long most = inputs * layer1 + (s.singlelayer ? 3 : layer1 * layer1 + 2 * layer1 + 1);
    const std::string layout = std::to_string(inputs) + " inputs and " +
                               (s.singlelayer ? std::string("one hidden node")
                                              : "two layers of " + std::to_string(layer1) + " hidden node" +
                                                    (layer1 == 1 ? "" : "s"));
    const std::pair<const char *, const NetworkSizes *> networks[] = {{"its network", &s.network},
                                                                      {"its template network", &s.template_network}};
    for (const auto &n : networks)
        if (n.second->stray)
            return std::string(n.first) + " has " + std::to_string(n.second->links) + " links, " +
                   std::to_string(n.second->stray) + " of them beyond what its settings make (at most " +
                   std::to_string(most) + " links, for " + layout + ")";
    // Each atom's block is cut from the template and merged at the inputs
    // of the same names, in place: a template whose inputs are not its
    // network's (the workshop writes the same) would merge every input of
    // the template at every atom.
    if (s.template_network.inputs != s.network.inputs) {
        std::size_t k = 0;
        while (s.template_network.inputs[k] == s.network.inputs[k]) ++k;
        return "its template network's input " + std::to_string(k) + " is '" +
               quoted_name(s.template_network.inputs[k], quoted) + "', its network's '" +
               quoted_name(s.network.inputs[k], quoted) +
               "' (the workshop gives both the same inputs)";
    }
    // What every atom's block copies besides the links: the names of the
    // template's hidden nodes (the workshop's are a layer name and a
    // number) and its info entries (the workshop sets none).
    const NetworkSizes &t = s.template_network;
    if (t.longest_text > unit_node_text)
        return "its template network gives a hidden node a name or atom of " + std::to_string(t.longest_text) +
               " bytes (the workshop's take at most " + std::to_string(unit_node_text) + ")";
    if (t.settings)
        return "its template network holds " + std::to_string(t.settings) + " info entries (the workshop's holds none)";
    return std::string();
}

}  // namespace qxmodel
}  // namespace korvel
