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
#include <algorithm>
#include <array>
#include <cmath>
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

namespace {

// How a form's bytes stand where the shape walk reads them: as they are, or
// as the pickler writes bytes below protocol 3, the latin-1 text of their
// bytes, in UTF-8 (protocols 1 and 2: a byte from 0x80 takes two) or
// raw-unicode-escaped (protocol 0: "\uXXXX" stands for one, the pickler
// writing so every backslash, line end, carriage return and zero byte).
enum class Spelling { Bytes, Utf8, Escaped };

class SpelledReader {
public:
    SpelledReader(std::string_view d, Spelling s) : d_(d), s_(s) {}
    unsigned u8(const char *what) {
        if (pos_ >= d_.size()) truncated(what);
        const auto c = static_cast<unsigned char>(d_[pos_]);
        if (s_ == Spelling::Bytes || (c < 0x80 && (c != '\\' || s_ == Spelling::Utf8))) {
            if (s_ == Spelling::Escaped && c == '\n') truncated(what);  // the text's end
            ++pos_;
            ++read_;
            return c;
        }
        if (s_ == Spelling::Utf8) {
            // U+0080 to U+00FF, the only characters beyond ASCII a latin-1 text holds
            if ((c != 0xc2 && c != 0xc3) || pos_ + 1 >= d_.size()) truncated(what);
            const auto n = static_cast<unsigned char>(d_[pos_ + 1]);
            if ((n & 0xc0) != 0x80) truncated(what);
            pos_ += 2;
            ++read_;
            return ((c & 0x03u) << 6) | (n & 0x3fu);
        }
        if (c == '\\' && pos_ + 1 < d_.size() && (d_[pos_ + 1] == 'u' || d_[pos_ + 1] == 'U')) {
            const std::size_t digits = d_[pos_ + 1] == 'u' ? 4 : 8;
            if (d_.size() - pos_ < 2 + digits) truncated(what);
            unsigned long v = 0;
            for (std::size_t i = 0; i < digits; ++i) {
                const char h = d_[pos_ + 2 + i];
                const int x = h >= '0' && h <= '9' ? h - '0'
                              : h >= 'a' && h <= 'f' ? h - 'a' + 10
                              : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                     : -1;
                if (x < 0) truncated(what);
                v = v << 4 | static_cast<unsigned>(x);
            }
            if (v > 0xff) truncated(what);  // no byte of a latin-1 text
            pos_ += 2 + digits;
            ++read_;
            return static_cast<unsigned>(v);
        }
        ++pos_;
        ++read_;
        return c;
    }
    std::uint32_t u32(const char *what) {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(u8(what)) << (8 * i);
        return v;
    }
    void skip(std::size_t n, const char *what) {
        if (s_ == Spelling::Bytes) {
            if (d_.size() - pos_ < n) truncated(what);
            pos_ += n;
            read_ += n;
            return;
        }
        if (d_.size() - pos_ < n) truncated(what);  // a byte takes one at least
        for (std::size_t i = 0; i < n; ++i) u8(what);
    }
    // A text's length, skipped.
    std::uint32_t text(const char *what) {
        const std::uint32_t n = u32(what);
        skip(n, what);
        return n;
    }
    // A count whose records take at least `minSize` bytes each.
    std::uint32_t count(std::size_t minSize, const char *what) {
        const std::uint32_t n = u32(what);
        if (minSize && n > (d_.size() - pos_) / minSize)
            throw FormatError(std::string("network data announces more ") + what + " than it holds");
        return n;
    }
    void tag(const char (&t)[4], const char *what) {
        for (char c : t)
            if (u8(what) != static_cast<unsigned char>(c)) throw FormatError(std::string("network data: bad ") + what);
    }
    std::size_t pos() const { return pos_; }    // spelled
    std::size_t read() const { return read_; }  // bytes of the form

private:
    [[noreturn]] static void truncated(const char *what) {
        throw FormatError(std::string("truncated network data (") + what + ")");
    }
    std::string_view d_;
    Spelling s_;
    std::size_t pos_ = 0, read_ = 0;
};

// What the engine's containers take as the allocator hands them out: a
// block of n bytes with its header, rounded to 16, 32 at least; and the
// capacity a vector grown one item at a time reaches.
double block(double n) { return std::max(32.0, std::ceil((n + 8) / 16) * 16); }
double grown(std::size_t n) {
    double c = 1;
    while (c < static_cast<double>(n)) c *= 2;
    return c;
}
// A text longer than the string keeps in itself takes a block of its own.
double textBlock(std::size_t n) { return n > 15 ? block(static_cast<double>(n) + 1) : 0; }

// The walk of a form as fromBytes reads it, making nothing, and what the
// network made from it holds at its largest: its nodes (their vector,
// grown one at a time, beside its half at the last growth), the layers'
// and numbering's vectors, the parameters with their index (a hashed node
// per name, which copies it, and its buckets, twice as many at a rehash),
// the links, each node's lists of links (grown one at a time: at most 8
// bytes a link and a block each), and every text too long to sit in its
// string.
// `reached`: how far the walk went, whether or not it found a form.
bool walkShape(std::string_view data, Spelling spelling, Network::Shape &shape, std::size_t &reached) {
    SpelledReader r(data, spelling);
    try {
        r.tag(MAGIC, "signature");
        const unsigned low = r.u8("version");
        if ((low | r.u8("version") << 8) != VERSION) return false;
        r.skip(2, "flags");
        double texts = 0;
        texts += textBlock(r.text("name"));
        texts += textBlock(r.text("smiles"));
        r.skip(1, "doubt");
        for (int i = 0; i < 3; ++i) texts += textBlock(r.text("driver text"));
        r.skip(3 + 16, "flags");
        const std::uint32_t nc = r.count(4, "comments");
        for (std::uint32_t i = 0; i < nc; ++i) texts += textBlock(r.text("comment"));
        r.skip(16 * static_cast<std::size_t>(r.count(16, "settings")), "settings");
        texts += textBlock(r.text("bias name"));
        r.skip(8, "bias value");
        Network::Shape s;
        double layerLists = 0;
        const std::uint32_t nl = r.count(8, "layers");
        for (std::uint32_t li = 0; li < nl; ++li) {
            texts += textBlock(r.text("layer name"));
            const std::uint32_t nn = r.count(17, "nodes");
            for (std::uint32_t i = 0; i < nn; ++i) {
                texts += textBlock(r.text("node name"));
                texts += textBlock(r.text("node atom"));
                r.skip(9, "node");
            }
            s.nodes += nn;
            layerLists += block(4 * grown(nn));
        }
        s.params = r.count(13, "parameters");
        double paramTexts = 0;
        for (std::size_t i = 0; i < s.params; ++i) {
            paramTexts += 2 * textBlock(r.text("parameter name"));
            r.skip(9, "parameter");
        }
        s.links = r.count(13, "links");
        for (std::size_t i = 0; i < s.links; ++i) {
            r.skip(9, "link");
            if (r.u32("link slot") == 0xffffffffu) r.skip(8, "link value");
        }
        r.skip(8 + 4, "slot counter");
        r.tag(TAIL, "end mark");
        s.spelled = r.pos();
        s.length = r.read();
        const double all = static_cast<double>(s.nodes) + 1;  // the bias
        const double nodeVector = block(sizeof(Node) * grown(s.nodes + 1));
        const double early = 1.5 * nodeVector + block(4 * grown(s.nodes + 1)) + layerLists +
                             1.5 * block(sizeof(Layer) * grown(nl)) + texts;
        const double hashed = sizeof(std::pair<const std::string, int>) + 2 * sizeof(void *);
        const double params = static_cast<double>(s.params);
        const double later = block(sizeof(Param) * params) + params * block(hashed) +
                             3 * block(sizeof(void *) * grown(s.params)) + paramTexts +
                             block(sizeof(Link) * static_cast<double>(s.links)) +
                             2 * (32 * all + 8 * static_cast<double>(s.links));
        s.made = std::max(early, early - 0.5 * nodeVector + later);
        // The earlier blocks of a vector grown by doubling join into one
        // that takes a later growth: at most half its last stays behind.
        s.left = 0.5 * (nodeVector + block(4 * grown(s.nodes + 1)));
        shape = s;
        reached = r.pos();
        return true;
    } catch (const FormatError &) {
        reached = r.pos();
        return false;
    }
}

}  // namespace

bool Network::shapeOfBytes(std::string_view data, Shape &shape) {
    std::size_t reached = 0;
    return walkShape(data, Spelling::Bytes, shape, reached);
}

Network::PickledShapes Network::shapesInPickle(std::string_view data) {
    static constexpr std::string_view signature(MAGIC, 4);
    PickledShapes out;
    // Walks that found no form are paid for by the bytes they went over,
    // within a few times the data: bytes made to hold a signature at every
    // step, each walked to their end, would take the square of their length.
    std::size_t spent = 0;
    for (std::size_t at = data.find(signature); at != std::string_view::npos; at = data.find(signature, at)) {
        if (spent > 4 * data.size()) {
            out.unsearched = data.size() - at;
            break;
        }
        Shape shape;
        std::size_t reached = 0;
        bool found = false;
        for (Spelling spelling : {Spelling::Bytes, Spelling::Utf8, Spelling::Escaped}) {
            if (walkShape(data.substr(at), spelling, shape, reached)) {
                shape.text = spelling != Spelling::Bytes;
                found = true;
                break;
            }
            spent += reached;
        }
        if (!found) {
            ++at;
            continue;
        }
        shape.at = at;
        at += shape.spelled;  // a network's own texts hold no other
        out.networks.push_back(shape);
    }
    return out;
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
