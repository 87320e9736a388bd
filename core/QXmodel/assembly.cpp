#include "assembly.hpp"

#include <algorithm>

#include "memory_room.hpp"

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

namespace {

const char *const unit_attributes[] = {"driver", "toktable", "grademax", "isomax", "chiralmax",
                                       "hidden", "singlelayer", "natom", "_ebauche"};

std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (const auto &n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// A name from a caller's bytes as a refusal quotes it: its first bytes,
// printable ASCII as it is and every other byte as \xNN, so that the text
// stays short and valid whatever the name holds.
std::string quoted_name(const std::string &name) {
    const std::size_t limit = 40;
    std::string out;
    for (std::size_t i = 0; i < name.size() && i < limit; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            const char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return name.size() > limit ? out + "..." : out;
}

// The first few names, quoted, and how many more there are.
std::string quoted_names(const std::vector<std::string> &names) {
    const std::size_t listed = 5;
    std::vector<std::string> shown_names;
    for (std::size_t i = 0; i < names.size() && i < listed; ++i) shown_names.push_back(quoted_name(names[i]));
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
                                   long long stickers) {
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
    // The template and the copy being made of it, then the blocks.
    m.bytes = 2 * (memory::NETWORK_LINK * static_cast<double>(links) + memory::NETWORK_NODE * all_nodes) +
              static_cast<double>(atoms) * (memory::BLOCK_LINK * m.block_links +
                                            memory::NETWORK_NODE * m.block_nodes + memory::BLOCK_ATOM);
    return m;
}

std::string unit_state_fault(const UnitState &s) {
    std::vector<std::string> unknown, missing;
    for (const auto &n : s.names)
        if (std::find(std::begin(unit_attributes), std::end(unit_attributes), n) == std::end(unit_attributes))
            unknown.push_back(n);
    for (const char *a : unit_attributes)
        if (std::find(s.names.begin(), s.names.end(), a) == s.names.end()) missing.push_back(a);
    if (!unknown.empty()) return "it holds " + quoted_names(unknown) + ", which a unit model never holds";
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
    const long long shape = s.singlelayer ? 3 : 4;
    if (s.layers != shape)
        return std::string("its network has ") + std::to_string(s.layers) + " layers, not the " +
               std::to_string(shape) + " of the " + (s.singlelayer ? "single-layer" : "two-layer") + " shape";
    if (!s.hidden.fits || s.hidden.value != s.layer1)
        return "its hidden count is " + shown(s.hidden) + ", but its network's first hidden layer has " +
               std::to_string(s.layer1) + " nodes";
    for (const UnitNumber *mark : {&s.isomax, &s.chiralmax})
        if (!mark->fits || (mark->value != 0 && mark->value != 3))
            return std::string("its ") + (mark == &s.isomax ? "isomax" : "chiralmax") + " is " + shown(*mark) +
                   ", not 0 or 3";
    if (!s.natom.fits || s.natom.value < 0 || s.natom.value > s.inputs)
        return "its natom is " + shown(s.natom) + ", but its network has " + std::to_string(s.inputs) + " inputs";
    if (!s.grademax.fits || s.grademax.value > s.inputs + 1)
        return "its grademax is " + shown(s.grademax) + ", but its network has " + std::to_string(s.inputs) +
               " inputs";
    // Every atom gets a copy of the template, linked as the network's own
    // sizes say: a template of any other shape would be copied at any size.
    if (s.template_shape != s.shape)
        return "its template network has layers of " + joined_sizes(s.template_shape) + " nodes, not the " +
               joined_sizes(s.shape) + " of its network";
    return std::string();
}

}  // namespace qxmodel
}  // namespace korvel
