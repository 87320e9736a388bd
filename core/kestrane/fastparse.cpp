/*
 * Reads a SMILES string straight into a Molecule of atoms and bonds, and returns nothing for any
 * text outside the subset it handles, so that the general parser can take that text. parse() first
 * turns away any byte above 0x7F. A Reader then cuts the text at its first blank or tab and
 * descends through it recursively: chain() joins branched atoms with bonds and dots,
 * branched_atom() takes ring numbers and parenthesised branches, and atom() and bracket() read one
 * atom. add_atom() and ringbond() append to the shared atom and bond lists, while prev_, the
 * pending bond and the open ring table carry state between calls. After a full read with every
 * ring number closed, single_bridges() turns aromatic bonds that lie on no ring into single ones.
 */
#include "fastparse.hpp"

#include <array>
#include <cstring>
#include <vector>

namespace korvel::kestrane::fastparse {
namespace {

// The longest number read here; longer ones go to the general parser.
constexpr std::size_t max_digits = 9;
// Branches nest by recursion here: deeper ones go to the general parser,
// whose stack is its own.
constexpr int max_depth = 500;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// `c` is one of `set`; a NUL of the text is none (strchr would find the
// set's own terminator).
bool one_of(char c, const char *set) { return c && std::strchr(set, c) != nullptr; }
// The seven characters accepted as a bond symbol; each has an entry in ring_symbol, so bond() and
// ringbond() always find a type for them.
bool is_bond_char(char c) { return one_of(c, "/\\=#$~-"); }

// Element symbols inside brackets, tried in this order, the first that
// matches winning (as the rule's alternatives are): a leading character or
// class, then an optional or required second character.
struct SymbolRule {
    const char *first;   // characters allowed first
    const char *second;  // characters allowed second ("" none)
    bool optional;       // the second character may be missing
};
// Order counts: "Sc" matches the S rule's second set and is read as one two-letter symbol, and
// when a required second character is absent the loop goes on and, finding no other rule for that
// letter, the symbol fails.
constexpr std::array<SymbolRule, 26> symbol_rules = {{
    {"C", "laroudsemf", true}, {"O", "s", true},         {"N", "eaibdpos", true}, {"S", "icernbmg", true},
    {"P", "drmtboau", true},   {"H", "eofgas", true},    {"cnop", "", true},      {"s", "e", true},
    {"a", "s", false},         {"A", "lrsgutcm", false}, {"B", "eraik", true},    {"D", "ys", true},
    {"E", "urs", false},       {"F", "erm", true},       {"G", "aed", false},     {"I", "nr", true},
    {"K", "r", true},          {"L", "iaur", false},     {"M", "gnodt", false},   {"R", "buhenafg", false},
    {"T", "icebmalh", false},  {"UVW", "", true},        {"X", "e", false},       {"Y", "b", true},
    {"Z", "nr", false},        {"*", "", true},
}};

// Returns the length of the element symbol at i, or 0 when none matches. "Cl" gives 2, "Cx" gives
// 1 because C's second letter is optional, and "Ax" gives 0 because A needs one of its listed
// seconds. An empty second set never matches because one_of rejects NUL, and past the end next is
// NUL too.
std::size_t match_symbol(std::string_view s, std::size_t i) {
    if (i >= s.size()) return 0;
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    for (const SymbolRule &r : symbol_rules) {
        if (!one_of(c, r.first)) continue;
        if (one_of(next, r.second)) return 2;
        if (r.optional) return 1;
    }
    return 0;
}

// The text after "@" that the chirality rule takes (0: "@" alone).
std::size_t match_chiral_tail(std::string_view s, std::size_t i) {
    // i is just past the first '@'. "@@" gives 1, "@TH2" gives 3 and "@TB15" gives 4, since TB
    // runs to 20 and OH to 30. "@TB21" gives 3 and leaves the '1' for bracket() to reject.
    auto at = [&](std::size_t k) { return k < s.size() ? s[k] : '\0'; };
    const char a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
    if (a == '@') return 1;
    if (a == 'T' && b == 'H' && one_of(c, "12")) return 3;
    if (a == 'A' && b == 'L' && one_of(c, "12")) return 3;
    if (a == 'S' && b == 'P' && one_of(c, "123")) return 3;
    if (a == 'T' && b == 'B') {
        if (c == '1') return is_digit(d) ? 4 : 3;
        if (c == '2') return d == '0' ? 4 : 3;
        if (one_of(c, "3456789")) return 3;
    }
    if (a == 'O' && b == 'H') {
        if (c == '1' || c == '2') return is_digit(d) ? 4 : 3;
        if (c == '3') return d == '0' ? 4 : 3;
        if (one_of(c, "456789")) return 3;
    }
    return 0;
}

// Gives the plain decimal value, or nothing for empty text, a non-digit or more than max_digits
// digits; nine digits stay below 10^9, inside a long.
std::optional<long> number(std::string_view digits) {
    if (digits.empty() || digits.size() > max_digits) return std::nullopt;
    long v = 0;
    for (char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Bond type and direction of a ring-closure symbol ('\0': none written).
struct RingSymbol {
    int type;
    int direction;
};
// '/' and '\' are single bonds with direction +1 and -1; any other character, NUL among them,
// gives nothing.
std::optional<RingSymbol> ring_symbol(char c) {
    switch (c) {
    case '-': return RingSymbol{SINGLE, 0};
    case '=': return RingSymbol{DOUBLE, 0};
    case '#': return RingSymbol{TRIPLE, 0};
    case '$': return RingSymbol{QUADRUPLE, 0};
    case '/': return RingSymbol{SINGLE, 1};
    case '\\': return RingSymbol{SINGLE, -1};
    case '~': return RingSymbol{AROMATIC, 0};
    default: return std::nullopt;
    }
}

// One ring number awaiting its closure: the opening atom, the bond symbol written before the
// opening digit, and slot, the index in that atom's order where a -2 placeholder waits for the
// closing atom.
struct OpenRing {
    int atom = -1;  // -1: the number is not open
    char symbol = 0;
    std::size_t slot = 0;
};

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {
        // a blank or tab starts a title that the lexer throws away
        const std::size_t cut = s_.find_first_of(" \t");
        if (cut != std::string_view::npos) s_ = s_.substr(0, cut);
        // at most one atom per character, and about as many bonds
        m.atoms.reserve(s_.size());
        m.bonds.reserve(s_.size());
    }

    // Succeeds only when the whole cut text is read as one chain and no ring number is left open;
    // "C1CC", for example, fails on the open 1.
    bool run() {
        if (!chain()) return false;
        if (i_ != s_.size()) return false;
        return open_count_ == 0;
    }

    // The molecule built so far; parse() moves it out after run() succeeds.
    Molecule m;

private:
    std::string_view s_;
    std::size_t i_ = 0;
    // The atom the next atom bonds to: -1 at the start and after a dot, and restored from stack_
    // when a branch closes.
    int prev_ = -1;
    // Set by bond() until add_atom() consumes the symbol; a dot clears it.
    bool pending_ = false;
    int pending_type_ = SINGLE, pending_dir_ = 0;
    std::vector<int> stack_;
    int depth_ = 0;
    // Indexed by the ring number, 0 to 99. A closed entry is reset, so the same number may open
    // again.
    std::array<OpenRing, 100> open_;  // ring numbers are one digit or "%" and two
    int open_count_ = 0;
    // Counts closures, so the closing bonds get broken = 1, 2, ... in the order the rings close.
    int closures_ = 0;

    // Past the end this gives '\0', which no test here accepts, so every reader stops there
    // without a bounds check of its own.
    char peek(std::size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }

    // The organic-subset letters; 'C' and 'B' also start Cl and Br.
    bool atom_start() const {
        const char c = peek();
        return c == '[' || one_of(c, "CBcnospNOFPSIH");
    }

    // An RNUM token at the current place: its length, 0 when none.
    std::size_t ring_token() const {
        // A bond symbol may lead: "1" gives 1, "=1" gives 2, "%12" gives 3 and "-%12" gives 4,
        // while "%1" followed by a non-digit gives 0.
        std::size_t k = is_bond_char(peek()) ? 1 : 0;
        if (is_digit(peek(k))) return k + 1;
        if (peek(k) == '%' && is_digit(peek(k + 1)) && is_digit(peek(k + 2))) return k + 3;
        return 0;
    }

    // Atoms follow one another directly as an implicit bond, after a bond symbol, or after a dot;
    // anything else ends the chain and is left for run() or the enclosing branch to check.
    bool chain() {
        if (!branched_atom()) return false;
        for (;;) {
            const char c = peek();
            if (is_bond_char(c) && !ring_token()) {
                if (!bond()) return false;
                if (!branched_atom()) return false;
            } else if (c == '.') {
                dot();
                if (!branched_atom()) return false;
            } else if (atom_start()) {
                if (!branched_atom()) return false;
            } else {
                return true;  // end, ')' or something the caller judges
            }
        }
    }

    // Records the bond symbol for the next atom, keeping a direction only on single bonds. A
    // second symbol right after it, as in "C==C", fails because the next atom() sees a bond
    // character.
    bool bond() {
        const auto r = ring_symbol(peek());
        if (!r) return false;
        ++i_;
        pending_ = true;
        pending_type_ = r->type;
        pending_dir_ = r->type == SINGLE ? r->direction : 0;
        return true;
    }

    void dot() {
        ++i_;
        prev_ = -1;
        pending_ = false;
    }

    // After its atom, ring numbers and branches may come in any order and number. Each '(' saves
    // prev_, so after ')' the next atom bonds to this atom rather than to the branch's last atom.
    // A branch may begin with a bond or a dot, and it must close with no bond left pending.
    bool branched_atom() {
        if (!atom()) return false;
        for (;;) {
            if (std::size_t len = ring_token()) {
                if (!ringbond(len)) return false;
            } else if (peek() == '(') {
                if (++depth_ > max_depth) return false;
                ++i_;
                stack_.push_back(prev_);
                const char c = peek();
                if (is_bond_char(c) && !ring_token()) {
                    if (!bond()) return false;
                } else if (c == '.') {
                    dot();
                }
                if (!chain()) return false;
                if (peek() != ')' || pending_) return false;
                ++i_;
                --depth_;
                prev_ = stack_.back();
                stack_.pop_back();
            } else {
                return true;
            }
        }
    }

    // Cl and Br are tried before C and B, so "Cl" is chlorine and not carbon followed by l. A
    // lower-case first letter is stored upper-cased with aromatic set, so "c" and "[se]" become
    // "C" and "Se".
    bool atom() {
        Atom a;
        const char c = peek();
        if (c == '[') {
            ++i_;
            if (!bracket(a)) return false;
        } else if (c == 'C' && peek(1) == 'l') {
            a.symbol = "Cl";
            i_ += 2;
        } else if (c == 'B' && peek(1) == 'r') {
            a.symbol = "Br";
            i_ += 2;
        } else if (one_of(c, "cnospNOFPSIH")) {
            a.symbol = std::string(1, c);
            ++i_;
        } else if (c == 'C' || c == 'B') {
            a.symbol = std::string(1, c);
            ++i_;
        } else {
            return false;
        }
        // a lower-case first letter makes an aromatic atom
        a.aromatic = a.symbol[0] >= 'a' && a.symbol[0] <= 'z';
        if (a.aromatic) a.symbol[0] = static_cast<char>(a.symbol[0] - 'a' + 'A');
        return add_atom(std::move(a));
    }

    // Reads after '[': an optional isotope, then the symbol, then H count, charge, chirality and
    // atom class in any order, each at most once, up to ']'. Any other character fails, including
    // the NUL of a missing ']'.
    bool bracket(Atom &a) {
        a.bracket = true;
        std::size_t k = i_;
        while (k < s_.size() && is_digit(s_[k])) ++k;
        if (k > i_) {
            const auto iso = number(s_.substr(i_, k - i_));
            if (!iso) return false;
            a.isotope = *iso;
            i_ = k;
        }
        const std::size_t len = match_symbol(s_, i_);
        if (!len) return false;
        a.symbol = std::string(s_.substr(i_, len));
        i_ += len;
        bool seen_h = false, seen_chiral = false, seen_class = false, seen_charge = false;
        for (;;) {
            const char c = peek();
            if (c == ']') {
                ++i_;
                return true;
            }
            if (c == 'H') {
                if (seen_h) return false;
                seen_h = true;
                // Only one digit is read, so "H12" takes H1 and then fails on the '2'.
                if (is_digit(peek(1))) {
                    a.hcount = peek(1) - '0';
                    i_ += 2;
                } else {
                    a.hcount = 1;
                    ++i_;
                }
            } else if (c == '+' || c == '-') {
                long value;
                const char n = peek(1);
                if (is_digit(n)) {
                    value = (c == '+' ? 1 : -1) * (n - '0');
                    i_ += 2;
                } else if (n == c) {
                    value = c == '+' ? 2 : -2;
                    i_ += 2;
                } else {
                    value = c == '+' ? 1 : -1;
                    ++i_;
                }
                if (seen_charge) {
                    // "+++" reads as two charge tokens; mixed signs make no sense
                    if (a.charge * value < 0 || value == 0 || a.charge == 0) return false;
                    value += a.charge;
                    if (value > max_charge || value < -max_charge) return false;
                }
                seen_charge = true;
                a.charge = value;
            } else if (c == '@') {
                if (seen_chiral) return false;
                seen_chiral = true;
                // No tail means "@", read as TH1, and a tail of 1 means "@@", read as TH2.
                // Otherwise the two letters are the class and the digits after them the number, so
                // "@OH25" gives OH and 25.
                const std::size_t tail = match_chiral_tail(s_, i_ + 1);
                a.chiral = true;
                if (tail == 0 || (tail == 1)) {
                    a.chiral_class = "TH";
                    a.chiral_number = tail == 0 ? 1 : 2;
                } else {
                    a.chiral_class = std::string(s_.substr(i_ + 1, 2));
                    a.chiral_number = *number(s_.substr(i_ + 3, tail - 2));
                }
                i_ += 1 + tail;
            } else if (c == ':') {
                // The atom class needs at least one digit; ":" alone gets nothing from number()
                // and fails.
                if (seen_class) return false;
                seen_class = true;
                std::size_t e = i_ + 1;
                while (e < s_.size() && is_digit(s_[e])) ++e;
                const auto mark = number(s_.substr(i_ + 1, e - i_ - 1));
                if (!mark) return false;
                a.mark = *mark;
                i_ = e;
            } else {
                return false;
            }
        }
    }

    // Appends the atom and, when prev_ exists, the bond from that atom. order lists neighbours as
    // written: the preceding atom first, then -1 for each bracket hydrogen, -2 for each ring
    // number until it closes, and later neighbours as they are pushed here and by ringbond(). A
    // bond symbol with no atom before it fails, and an atom with no atom before it starts a
    // component.
    bool add_atom(Atom a) {
        const int me = static_cast<int>(m.atoms.size());
        const long hydrogens = a.hcount;
        if (prev_ >= 0) {
            Bond b;
            b.first = prev_;
            b.second = me;
            if (pending_) {
                b.type = pending_type_;
                b.direction = pending_dir_;
                // a cis/trans mark says where a substituent stands, not what
                // the bond is: between aromatic atoms it is the bond that no
                // symbol would give
                if (b.direction && m.atoms[prev_].aromatic && a.aromatic) b.type = AROMATIC;
            } else {
                // With no symbol, two aromatic atoms get an aromatic bond and every other pair a
                // single one; single_bridges() may later reverse the first case.
                b.type = (m.atoms[prev_].aromatic && a.aromatic) ? AROMATIC : SINGLE;
            }
            const int k = static_cast<int>(m.bonds.size());
            m.bonds.push_back(b);
            m.atoms[prev_].bonds.push_back(k);
            m.atoms[prev_].order.push_back(me);
            a.bonds.push_back(k);
            a.order.push_back(prev_);
        } else if (pending_) {
            return false;
        } else {
            a.starts = true;
        }
        // a hydrogen written inside the brackets follows the preceding atom
        a.order.insert(a.order.end(), static_cast<std::size_t>(hydrogens), -1);
        m.atoms.push_back(std::move(a));
        prev_ = me;
        pending_ = false;
        return true;
    }

    // Opens or closes ring number num at the current atom. Opening stores a placeholder in the
    // atom's order. Closing frees the number at once, rejects a ring to the same atom or to an
    // atom already bonded to the opener, and adds the bond from opener to closer.
    bool ringbond(std::size_t len) {
        const std::string_view tok = s_.substr(i_, len);
        i_ += len;
        const char symbol = is_bond_char(tok[0]) ? tok[0] : '\0';
        std::string_view digits = symbol ? tok.substr(1) : tok;
        if (digits[0] == '%') digits.remove_prefix(1);
        const long num = *number(digits);
        const int atom = prev_;
        if (atom < 0 || num < 0 || num >= static_cast<long>(open_.size())) return false;
        OpenRing &entry = open_[static_cast<std::size_t>(num)];
        if (entry.atom < 0) {
            Atom &a = m.atoms[atom];
            entry = OpenRing{atom, symbol, a.order.size()};
            ++open_count_;
            a.order.push_back(-2);  // filled when the ring closes
            return true;
        }
        const OpenRing ring = entry;
        entry = OpenRing{};
        --open_count_;
        if (ring.atom == atom) return false;
        for (int b : m.atoms[ring.atom].bonds) {
            const Bond &x = m.bonds[b];
            if (x.first == atom || x.second == atom) return false;
        }
        // the symbol at the opening digit reads from the opening atom, the
        // one at the closing digit from the closing atom
        const auto os = ring_symbol(ring.symbol), cs = ring_symbol(symbol);
        Bond b;
        b.first = ring.atom;
        b.second = atom;
        if (!os && !cs) {
            b.type = (m.atoms[ring.atom].aromatic && m.atoms[atom].aromatic) ? AROMATIC : SINGLE;
        } else if (os && cs) {
            if (os->type != cs->type) return false;
            if (os->direction) {
                b.type = os->type;
                b.direction = os->direction;
            } else {
                b.type = cs->type;
                b.direction = -cs->direction;
            }
        } else if (os) {
            b.type = os->type;
            b.direction = os->direction;
        } else {
            b.type = cs->type;
            b.direction = -cs->direction;
        }
        if (b.direction && m.atoms[ring.atom].aromatic && m.atoms[atom].aromatic) b.type = AROMATIC;
        // Each closure bond is numbered by closure order, and ringlist keeps the closure bonds in
        // that same order.
        b.broken = ++closures_;
        const int k = static_cast<int>(m.bonds.size());
        m.bonds.push_back(b);
        m.atoms[ring.atom].bonds.push_back(k);
        m.atoms[atom].bonds.push_back(k);
        // The opener's placeholder gets the closer's index, and the closer lists the opener at its
        // own current place.
        m.atoms[ring.atom].order[ring.slot] = atom;
        m.atoms[atom].order.push_back(ring.atom);
        m.ringlist.push_back(k);
        return true;
    }
};

}  // namespace

// A bond between two aromatic atoms that lies on no ring (the bond joining
// the rings of a biaryl) cannot be aromatic: it is single, whether the text
// writes it `-` or leaves it implicit, so both spellings make one molecule.
// The bridges are found by one depth-first walk (lowest reachable entry).
namespace {
// The walk is iterative: each Frame holds an atom, the bond that reached it and the next of its
// bonds to try. entry is the visit number, and low is the smallest entry reachable without going
// back along via. When a child's low exceeds its parent's entry, the bond between them lies on no
// ring.
void single_bridges(Molecule &m) {
    const int n = static_cast<int>(m.atoms.size());
    bool any = false;
    for (const Bond &b : m.bonds) any |= (b.type == AROMATIC);
    // With no aromatic bond there is nothing to demote.
    if (!any) return;
    std::vector<int> entry(n, -1), low(n, 0);
    struct Frame { int atom, via; std::size_t next; };
    std::vector<Frame> stack;
    int clock = 0;
    for (int root = 0; root < n; ++root) {
        if (entry[root] >= 0) continue;
        entry[root] = low[root] = clock++;
        stack.push_back({root, -1, 0});
        while (!stack.empty()) {
            // Taken afresh on each pass, because push_back may move the stack and leave an older
            // reference dangling.
            Frame &f = stack.back();
            const std::vector<int> &bonds = m.atoms[f.atom].bonds;
            if (f.next < bonds.size()) {
                const int b = bonds[f.next++];
                // Skipped by bond index rather than by atom, so only the tree bond itself is
                // ignored.
                if (b == f.via) continue;
                const Bond &bond = m.bonds[b];
                const int other = bond.first == f.atom ? bond.second : bond.first;
                if (entry[other] < 0) {
                    entry[other] = low[other] = clock++;
                    stack.push_back({other, b, 0});
                } else {
                    low[f.atom] = std::min(low[f.atom], entry[other]);
                }
                continue;
            }
            // Copied before pop_back, which ends the frame's life.
            const Frame done = f;
            stack.pop_back();
            // The root has no bond above it to test.
            if (stack.empty()) break;
            const int parent = stack.back().atom;
            low[parent] = std::min(low[parent], low[done.atom]);
            Bond &via = m.bonds[done.via];
            if (low[done.atom] > entry[parent] && via.type == AROMATIC && m.atoms[via.first].aromatic &&
                m.atoms[via.second].aromatic)
                via.type = SINGLE;
        }
    }
}
}  // namespace

// Any byte from 0x80 up turns the text away before reading, and any failure of the reader also
// gives nothing.
std::optional<Molecule> parse(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    Reader r(text);
    if (!r.run()) return std::nullopt;
    single_bridges(r.m);
    return std::move(r.m);
}

}  // namespace korvel::kestrane::fastparse
