// Compact, versioned binary form of a network (what pickling stores).
//
// Layout, all integers little-endian:
//   "FXNW" u16 version u16 0
//   meta (texts, flags, action, hidden), comments, settings
//   bias: name, value
//   layers: count, then per layer name, node count, nodes (name, atom, activation, value)
//   parameters: count, then name, named flag, value
//   links: count, then origin, target (canonical node numbers: 0 the bias,
//          then the nodes in layer order), style, slot (-1 fixed), value of a fixed link
//   private slot counter, CRC-32 of every byte before it, "END!"
// The checksum turns any damage that still parses (a flipped byte inside a
// text or a weight) into a clear refusal instead of a silently wrong model.
// Every text is UTF-8 both ways: the Python face hands texts out as str, so
// a text it could not decode is refused when the data is read, and never
// written in the first place.
// Dead nodes and links are not stored; restoring renumbers densely, so the
// form of a restored network is byte for byte the form it was restored from.
#include <array>
#include <cstring>

#include "ferrix/network.hpp"
#include "ferrix/utf8.hpp"

namespace ferrix {

namespace {
constexpr char MAGIC[4] = {'F', 'X', 'N', 'W'};
constexpr char TAIL[4] = {'E', 'N', 'D', '!'};
constexpr std::uint16_t VERSION = 2;

// CRC-32 (IEEE 802.3, reflected), table built once.
std::uint32_t crc32(const char *p, size_t n) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) c = table[(c ^ static_cast<unsigned char>(p[i])) & 0xffu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

class Writer {
public:
    std::string out;
    void u8(unsigned v) { out.push_back(static_cast<char>(v & 0xff)); }
    void u16(unsigned v) {
        u8(v);
        u8(v >> 8);
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) u8(v >> (8 * i));
    }
    void i64(long long v) {
        auto u = static_cast<std::uint64_t>(v);
        for (int i = 0; i < 8; ++i) u8(static_cast<unsigned>(u >> (8 * i)));
    }
    void f64(double d) {
        std::uint64_t u;
        std::memcpy(&u, &d, 8);
        i64(static_cast<long long>(u));
    }
    void str(const std::string &s, const char *what) {
        if (!isUtf8(s)) throw FormatError(std::string("cannot store a ") + what + " that is not UTF-8 text");
        u32(static_cast<std::uint32_t>(s.size()));
        out += s;
    }
    void raw(const char *p, size_t n) { out.append(p, n); }
};

class Reader {
public:
    Reader(std::string_view d) : d_(d) {}
    void need(size_t n, const char *what) {
        if (d_.size() - pos_ < n) throw FormatError(std::string("truncated network data (") + what + ")");
    }
    unsigned u8(const char *what) {
        need(1, what);
        return static_cast<unsigned char>(d_[pos_++]);
    }
    unsigned u16(const char *what) {
        unsigned a = u8(what);
        return a | (u8(what) << 8);
    }
    std::uint32_t u32(const char *what) {
        need(4, what);
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(u8(what)) << (8 * i);
        return v;
    }
    long long i64(const char *what) {
        need(8, what);
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(u8(what)) << (8 * i);
        return static_cast<long long>(v);
    }
    double f64(const char *what) {
        auto u = static_cast<std::uint64_t>(i64(what));
        double d;
        std::memcpy(&d, &u, 8);
        return d;
    }
    void skip(size_t n, const char *what) {
        need(n, what);
        pos_ += n;
    }
    void skipStr(const char *what) { skip(u32(what), what); }
    std::string str(const char *what) {
        std::uint32_t n = u32(what);
        need(n, what);
        std::string s(d_.substr(pos_, n));
        pos_ += n;
        if (!isUtf8(s)) throw FormatError(std::string("network data: ") + what + " is not UTF-8 text");
        return s;
    }
    // A count whose records take at least `minSize` bytes each.
    std::uint32_t count(size_t minSize, const char *what) {
        std::uint32_t n = u32(what);
        if (minSize && n > (d_.size() - pos_) / minSize)
            throw FormatError(std::string("network data announces more ") + what + " than it holds");
        return n;
    }
    void tag(const char (&t)[4], const char *what) {
        need(4, what);
        if (std::memcmp(d_.data() + pos_, t, 4) != 0)
            throw FormatError(std::string("network data: bad ") + what);
        pos_ += 4;
    }
    bool atEnd() const { return pos_ == d_.size(); }
    size_t pos() const { return pos_; }

private:
    std::string_view d_;
    size_t pos_ = 0;
};
}  // namespace

// Walks the form as fromBytes reads it, making nothing: what a network
// read from these bytes will hold is weighed before it is begun.
bool Network::shapeOfBytes(std::string_view data, Shape &shape) {
    try {
        Reader r(data);
        r.tag(MAGIC, "signature");
        if (r.u16("version") != VERSION) return false;
        r.u16("flags");
        r.skipStr("name");
        r.skipStr("smiles");
        r.skip(1, "doubt");
        for (int i = 0; i < 3; ++i) r.skipStr("driver text");
        r.skip(3 + 16, "flags");
        for (std::uint32_t i = 0, n = r.count(4, "comments"); i < n; ++i) r.skipStr("comment");
        r.skip(16 * static_cast<size_t>(r.count(16, "settings")), "settings");
        r.skipStr("bias name");
        r.skip(8, "bias value");
        Shape s;
        for (std::uint32_t li = 0, nl = r.count(8, "layers"); li < nl; ++li) {
            r.skipStr("layer name");
            const std::uint32_t nn = r.count(17, "nodes");
            for (std::uint32_t i = 0; i < nn; ++i) {
                r.skipStr("node name");
                r.skipStr("node atom");
                r.skip(9, "node");
            }
            s.nodes += nn;
        }
        for (std::uint32_t i = 0, np = r.count(13, "parameters"); i < np; ++i) {
            r.skipStr("parameter name");
            r.skip(9, "parameter");
        }
        s.links = r.count(13, "links");
        for (std::size_t i = 0; i < s.links; ++i) {
            r.skip(9, "link");
            if (r.u32("link slot") == 0xffffffffu) r.skip(8, "link value");
        }
        r.skip(8 + 4, "slot counter");
        r.tag(TAIL, "end mark");
        s.length = r.pos();
        shape = s;
        return true;
    } catch (const FormatError &) {
        return false;
    }
}

std::string Network::toBytes() const {
    check();
    Writer w;
    w.raw(MAGIC, 4);
    w.u16(VERSION);
    w.u16(0);
    w.str(meta.name, "name");
    w.str(meta.smiles, "smiles");
    w.u8(meta.doubt);
    w.str(meta.drvName, "driver name");
    w.str(meta.modelName, "model name");
    w.str(meta.drvSmiles, "driver smiles");
    w.u8(meta.drvDoubt);
    w.u8(meta.isLinear);
    w.u8(meta.noname);
    w.i64(meta.action);
    w.i64(meta.hidden);
    w.u32(static_cast<std::uint32_t>(comments.size()));
    for (const auto &c : comments) w.str(c, "comment");
    w.u32(static_cast<std::uint32_t>(settings.size()));
    for (const auto &kv : settings) {
        w.i64(kv.first);
        w.f64(kv.second);
    }
    const Node &b = nodes_[bias_];
    w.str(b.name, "bias name");
    w.f64(b.value);
    std::vector<std::uint32_t> number(nodes_.size(), 0);
    number[bias_] = 0;
    std::uint32_t k = 1;
    w.u32(static_cast<std::uint32_t>(layers_.size()));
    for (const auto &l : layers_) {
        w.str(l.name, "layer name");
        w.u32(static_cast<std::uint32_t>(l.nodes.size()));
        for (int id : l.nodes) {
            const Node &n = nodes_[id];
            number[id] = k++;
            w.str(n.name, "node name");
            w.str(n.atom, "node atom");
            w.u8(static_cast<unsigned>(n.act));
            w.f64(n.value);
        }
    }
    w.u32(static_cast<std::uint32_t>(params_.size()));
    for (const auto &p : params_) {
        w.str(p.name, "parameter name");
        w.u8(p.named);
        w.f64(p.value);
    }
    w.u32(static_cast<std::uint32_t>(liveLinkCount()));
    for (const auto &l : links_) {
        if (!l.alive) continue;
        w.u32(number[l.from]);
        w.u32(number[l.to]);
        w.u8(l.style);
        w.u32(static_cast<std::uint32_t>(l.slot));
        if (l.fixed()) w.f64(l.value);
    }
    w.i64(anon_);
    w.u32(crc32(w.out.data(), w.out.size()));
    w.raw(TAIL, 4);
    return w.out;
}

Network Network::fromBytes(const std::string &data) {
    Reader r(data);
    if (data.size() < 8 || std::memcmp(data.data(), MAGIC, 4) != 0)
        throw FormatError("not a ferrix network (bad signature)");
    r.tag(MAGIC, "signature");
    unsigned version = r.u16("version");
    if (version != VERSION)
        throw FormatError("network data of version " + std::to_string(version) +
                          ", this library reads version " + std::to_string(VERSION));
    r.u16("flags");
    Network net;
    net.layers_.clear();
    Meta &m = net.meta;
    m.name = r.str("name");
    m.smiles = r.str("smiles");
    m.doubt = r.u8("doubt") != 0;
    m.drvName = r.str("driver name");
    m.modelName = r.str("model name");
    m.drvSmiles = r.str("driver smiles");
    m.drvDoubt = r.u8("driver doubt") != 0;
    m.isLinear = r.u8("linear flag") != 0;
    m.noname = r.u8("noname flag") != 0;
    m.action = r.i64("action");
    m.hidden = r.i64("hidden");
    std::uint32_t nc = r.count(4, "comments");
    net.comments.reserve(nc);
    for (std::uint32_t i = 0; i < nc; ++i) net.comments.push_back(r.str("comment"));
    std::uint32_t ns = r.count(16, "settings");
    for (std::uint32_t i = 0; i < ns; ++i) {
        long long key = r.i64("setting");
        net.settings[key] = r.f64("setting");
    }
    net.nodes_[0].name = r.str("bias name");
    net.nodes_[0].value = r.f64("bias value");
    std::vector<int> ids{0};  // canonical number -> node id
    std::uint32_t nl = r.count(8, "layers");
    if (nl < 2) throw FormatError("network data holds fewer than two layers");
    for (std::uint32_t li = 0; li < nl; ++li) {
        Layer l;
        l.name = r.str("layer name");
        std::uint32_t nn = r.count(17, "nodes");
        for (std::uint32_t i = 0; i < nn; ++i) {
            std::string name = r.str("node name");
            std::string atom = r.str("node atom");
            unsigned a = r.u8("activation");
            if (a > 2) throw FormatError("unknown activation code " + std::to_string(a));
            int id = net.newNode(name, static_cast<int>(li), static_cast<Activation>(a));
            net.nodes_[id].atom = std::move(atom);
            net.nodes_[id].value = r.f64("node value");
            l.nodes.push_back(id);
            ids.push_back(id);
        }
        net.layers_.push_back(std::move(l));
    }
    std::uint32_t np = r.count(13, "parameters");
    net.params_.reserve(np);
    for (std::uint32_t i = 0; i < np; ++i) {
        Param p;
        p.name = r.str("parameter name");
        p.named = r.u8("parameter flag") != 0;
        p.value = r.f64("parameter value");
        if (!net.paramIndex_.emplace(p.name, static_cast<int>(i)).second)
            throw FormatError("parameter \"" + p.name + "\" stored twice");
        net.params_.push_back(std::move(p));
    }
    std::uint32_t nk = r.count(13, "links");
    net.links_.reserve(nk);
    for (std::uint32_t i = 0; i < nk; ++i) {
        std::uint32_t from = r.u32("link"), to = r.u32("link");
        unsigned style = r.u8("link style");
        auto slot = static_cast<std::int32_t>(r.u32("link slot"));
        if (from >= ids.size() || to >= ids.size() || from == to)
            throw FormatError("link " + std::to_string(i) + " refers to no valid node pair");
        Link l;
        l.from = ids[from];
        l.to = ids[to];
        l.style = style;
        if (net.nodes_[l.to].layer <= 0) throw FormatError("link into an input or the bias");
        if (slot < 0) {
            if (slot != -1) throw FormatError("bad parameter slot");
            l.value = r.f64("link value");
        } else {
            if (static_cast<std::uint32_t>(slot) >= np) throw FormatError("parameter slot out of range");
            l.slot = slot;
        }
        net.links_.push_back(l);
        net.nodes_[l.from].children.push_back(static_cast<int>(i));
        net.nodes_[l.to].parents.push_back(static_cast<int>(i));
    }
    net.anon_ = r.i64("slot counter");
    const size_t summed = r.pos();
    std::uint32_t stored = r.u32("checksum");
    r.tag(TAIL, "end mark");
    if (!r.atEnd()) throw FormatError("trailing bytes after the network data");
    if (stored != crc32(data.data(), summed))
        throw FormatError("network data is damaged (checksum mismatch)");
    return net;
}

}  // namespace ferrix
