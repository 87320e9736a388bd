// Text forms of a network: the NML listing and the XML document.
#include <cstdio>
#include <sstream>

#include "ferrix/network.hpp"

namespace ferrix {

namespace {
std::string num(double d) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return buf;
}

// Only quote, backslash and newline are escaped, so a"b becomes "a\"b". Carriage returns, tabs and
// other bytes pass through as they are.
std::string quoted(const std::string &s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') o.push_back('\\');
        if (c == '\n') {
            o += "\\n";
            continue;
        }
        o.push_back(c);
    }
    return o + "\"";
}

// Newline, carriage return and tab become character references so that attribute values keep them.
// Other bytes below 0x20 become '?'. Bytes of 0x80 and above count as unsigned here, so UTF-8
// sequences pass through unchanged.
std::string xmlEscape(const std::string &s) {
    std::string o;
    for (char c : s) {
        switch (c) {
            case '&': o += "&amp;"; break;
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '"': o += "&quot;"; break;
            case '\'': o += "&apos;"; break;
            case '\n': o += "&#10;"; break;
            case '\r': o += "&#13;"; break;
            case '\t': o += "&#9;"; break;
            default:
                // Control characters are not allowed in XML 1.0 at all.
                if (static_cast<unsigned char>(c) < 0x20) o += "?";
                else o.push_back(c);
        }
    }
    return o;
}

// "layer:position" of a node, "bias" for the bias.
std::string place(const Network &net, int id) {
    const Node &n = net.node(id);
    // The bias node has no numbered layer, so links from it name it by this word instead of
    // layer:position.
    if (n.layer == BIAS_LAYER) return "bias";
    return std::to_string(n.layer) + ":" + std::to_string(net.positionOf(id));
}
}  // namespace

std::string Network::toNML() const {
    // check() runs before anything is written, so a network that fails it produces no listing.
    check();
    std::ostringstream o;
    o << "NML 1\n";
    o << "model " << quoted(meta.name) << " driver " << quoted(meta.drvName) << " modelname "
      << quoted(meta.modelName) << "\n";
    // The smiles line is written only when there is one.
    if (!meta.smiles.empty()) o << "smiles " << quoted(meta.smiles) << "\n";
    // Comment text is written raw after "# ". A comment holding a newline would therefore start a
    // new, unmarked line.
    for (const auto &c : comments) o << "# " << c << "\n";
    o << "bias " << quoted(nodes_[bias_].name) << " " << num(nodes_[bias_].value) << "\n";
    o << "layers " << layerCount() << "\n";
    for (int l = 0; l < layerCount(); ++l) {
        o << "layer " << l << " " << quoted(layers_[l].name) << " " << layers_[l].nodes.size() << "\n";
        for (size_t i = 0; i < layers_[l].nodes.size(); ++i) {
            const Node &n = nodes_[layers_[l].nodes[i]];
            o << "  node " << l << ":" << i << " " << quoted(n.name);
            if (!n.atom.empty()) o << " atom " << quoted(n.atom);
            // Linear is the only activation left unwritten, so a node line with no activation word
            // stands for a linear node.
            if (n.act != Activation::Linear) o << " " << activationName(n.act);
            o << "\n";
        }
    }
    o << "parameters " << params_.size() << "\n";
    for (size_t i = 0; i < params_.size(); ++i)
        o << "  param " << i << " " << quoted(params_[i].name) << " " << num(params_[i].value) << "\n";
    o << "links " << liveLinkCount() << "\n";
    // Links are listed by walking each layer's nodes in order and then each node's parents, so
    // they come grouped by the node they feed. That node is given as layer:position, not by its
    // id.
    for (int l = 0; l < layerCount(); ++l)
        for (int id : layers_[l].nodes)
            for (int k : nodes_[id].parents) {
                const Link &x = links_[k];
                o << "  link " << place(*this, x.from) << " -> " << l << ":" << positionOf(id);
                // A fixed link carries its value. Any other link carries both the slot index and
                // the name of its parameter.
                if (x.fixed()) o << " fixed " << num(x.value);
                else o << " param " << x.slot << " " << quoted(params_[x.slot].name);
                o << "\n";
            }
    return o.str();
}

std::string Network::toXML() const {
    check();
    std::ostringstream o;
    o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // Unlike the NML listing, smiles is always written, even when empty. The two flags are written
    // as 1 or 0, and hidden is written without escaping.
    o << "<network name=\"" << xmlEscape(meta.name) << "\" driver=\"" << xmlEscape(meta.drvName)
      << "\" modelname=\"" << xmlEscape(meta.modelName) << "\" smiles=\"" << xmlEscape(meta.smiles)
      << "\" hidden=\"" << meta.hidden << "\" linear=\"" << (meta.isLinear ? 1 : 0) << "\" doubt=\""
      << (meta.doubt ? 1 : 0) << "\">\n";
    for (const auto &c : comments) o << "  <comment>" << xmlEscape(c) << "</comment>\n";
    o << "  <bias name=\"" << xmlEscape(nodes_[bias_].name) << "\" value=\"" << num(nodes_[bias_].value)
      << "\"/>\n";
    for (int l = 0; l < layerCount(); ++l) {
        o << "  <layer index=\"" << l << "\" name=\"" << xmlEscape(layers_[l].name) << "\" length=\""
          << layers_[l].nodes.size() << "\">\n";
        for (size_t i = 0; i < layers_[l].nodes.size(); ++i) {
            const Node &n = nodes_[layers_[l].nodes[i]];
            // Every node carries its atom, activation and value attributes, even when they are
            // empty or linear.
            o << "    <node index=\"" << i << "\" name=\"" << xmlEscape(n.name) << "\" atom=\""
              << xmlEscape(n.atom) << "\" activation=\"" << activationName(n.act) << "\" value=\""
              << num(n.value) << "\"/>\n";
        }
        o << "  </layer>\n";
    }
    o << "  <parameters count=\"" << params_.size() << "\">\n";
    for (size_t i = 0; i < params_.size(); ++i)
        o << "    <param index=\"" << i << "\" name=\"" << xmlEscape(params_[i].name) << "\" value=\""
          << num(params_[i].value) << "\"/>\n";
    o << "  </parameters>\n";
    o << "  <links count=\"" << liveLinkCount() << "\">\n";
    for (int l = 0; l < layerCount(); ++l)
        for (int id : layers_[l].nodes)
            for (int k : nodes_[id].parents) {
                const Link &x = links_[k];
                o << "    <link from=\"" << place(*this, x.from) << "\" to=\"" << l << ":" << positionOf(id)
                  << "\"";
                if (x.fixed()) o << " fixed=\"" << num(x.value) << "\"";
                else o << " param=\"" << xmlEscape(params_[x.slot].name) << "\"";
                o << "/>\n";
            }
    o << "  </links>\n</network>\n";
    return o.str();
}

}  // namespace ferrix
