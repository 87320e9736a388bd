/*
 * Builds the one-line connectivity string from a snapshot of the table, and classifies the tokens
 * of such a string when it is read back. connectivity_tokens first notes the cycle and degree
 * group values in entry order. It then collects atoms in rank order and the other keys in key
 * order as Pending tokens, and renders each one. The caller's is_atom_name decides how a token is
 * rendered, and the hidden count replaces -1 values. join_tokens and split_tokens join and cut at
 * '_', and classify_token gives each piece a verdict for the binding to store.
 */
#include "configstr.hpp"

#include <algorithm>

namespace korvel::qxtoolbox {

namespace {

// rfind from position 0 can only match at the start, so the test never scans the rest of the
// string; an empty prefix always matches.
bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// A pending token: a name and its value, or a bare atom symbol.
struct Pending {
    std::string name;
    // When true, the token is the name alone and value is not written.
    bool bare = false;
    long long value = 0;
};

// Value groups of the cycle or degree keys: distinct values in order of
// first appearance, each with the suffixes of its keys.
struct Groups {
    std::vector<long long> values;
    std::vector<std::vector<std::string>> suffixes;

    // Only records the value, so group order follows first appearance in entry order, while add
    // later fills suffixes in key order.
    void note(long long v) {
        if (std::find(values.begin(), values.end(), v) == values.end()) {
            values.push_back(v);
            suffixes.emplace_back();
        }
    }
    void add(long long v, std::string suffix) {
        // v is always present here: the first pass of connectivity_tokens notes every has_int
        // "ccl"/"dgr" entry, and add is only called for such entries.
        auto pos = std::find(values.begin(), values.end(), v) - values.begin();
        suffixes[static_cast<std::size_t>(pos)].push_back(std::move(suffix));
    }
};

// A group is full when its suffixes cover 1..count.
bool is_full(const std::vector<std::string> &suffixes,
             const std::function<long long(const std::string &)> &to_int) {
    // Each n from 1 to the suffix count must be matched by some suffix: {"2","1","3"} is full,
    // while {"1","3"} and {"1","1"} are not. An empty list counts as full.
    for (std::size_t n = 1; n <= suffixes.size(); ++n) {
        bool found = false;
        for (const auto &s : suffixes) {
            if (to_int(s) == static_cast<long long>(n)) {
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

// No separator: {"1","3"} gives "13", so the token reads "ccl13".
std::string joined(const std::vector<std::string> &parts) {
    std::string out;
    for (const auto &p : parts) out += p;
    return out;
}

// The chirality or isomer value that a key of value v asks for.
long long mark_max(long long v, const Hidden &hidden) {
    // With no hidden count, or a hidden count of 0, the mark is 1. Otherwise -1 asks for the
    // hidden count and other values are capped by it: with hidden 4, v=2 gives 2, v=7 gives 4 and
    // v=-1 gives 4.
    if (!hidden.truth()) return 1;
    long long h = *hidden.value;
    if (v == -1) return h;
    return v < h ? v : h;
}

}  // namespace

std::vector<std::string> connectivity_tokens(const std::vector<TableEntry> &entries,
                                             std::vector<AtomEntry> atoms, const Hidden &hidden,
                                             const std::function<bool(const std::string &)> &is_atom_name,
                                             const std::function<long long(const std::string &)> &to_int) {
    // First pass: group values in entry order, before any suffix is known.
    Groups cycles, degrees;
    for (const auto &e : entries) {
        if (!e.has_int) continue;
        if (starts_with(e.keyshort, "ccl"))
            cycles.note(e.value);
        else if (starts_with(e.keyshort, "dgr"))
            degrees.note(e.value);
    }

    std::vector<Pending> to_add;
    bool has_hydrogen = false;
    // Stable, so atoms of equal rank keep the order the snapshot gave them.
    std::stable_sort(atoms.begin(), atoms.end(),
                     [](const AtomEntry &a, const AtomEntry &b) { return a.rank < b.rank; });
    for (const auto &a : atoms) {
        const long long v = a.value;
        // A hydrogen with value -1, or with the hidden count as its value, is written as the bare
        // symbol. Any other nonzero value gets digits.
        if (a.hydrogen && v != 0) {
            // Linked to every hidden node: the bare symbol.
            if (v == -1 || hidden.equals(v))
                to_add.push_back({a.symbol, true, 0});
            else
                to_add.push_back({a.symbol, false, v});
            // Remembered because degree groups follow a looser rule when a hydrogen was written.
            has_hydrogen = true;
        } else if (hidden.equals(0) || (v != -1 && v != 0 && !hidden.equals(v))) {
            to_add.push_back({a.symbol, false, v});
        }
    }

    // Atoms were handled above and candidate counts are never written; the rest is sorted by full
    // key so the output order does not depend on entry order.
    std::vector<const TableEntry *> others;
    for (const auto &e : entries)
        if (!e.is_atom && !e.is_candidatecount) others.push_back(&e);
    std::stable_sort(others.begin(), others.end(),
                     [](const TableEntry *a, const TableEntry *b) { return a->key < b->key; });

    // Only the last nonzero chi and iso values in key order count, since each overwrites the mark.
    bool ok_chi = false, ok_iso = false;
    long long chimax = 0, isomax = 0;
    for (const TableEntry *e : others) {
        if (!e->has_int) continue;
        const long long v = e->value;
        const std::string &ks = e->keyshort;
        if (starts_with(ks, "chi")) {
            if (v != 0) {
                ok_chi = true;
                chimax = mark_max(v, hidden);
            }
        } else if (starts_with(ks, "iso")) {
            if (v != 0) {
                ok_iso = true;
                isomax = mark_max(v, hidden);
            }
        } else if (starts_with(ks, "ccl")) {
            // The ring-size suffix is the short key after "ccl", e.g. "5" for "ccl5".
            if (v != 0) cycles.add(v, ks.substr(3));
        } else if (starts_with(ks, "dgr")) {
            if (v != 0) degrees.add(v, ks.substr(3));
        } else if (v != 0) {
            // A value of -1 is kept here and replaced by the hidden count when rendered.
            to_add.push_back({ks, false, v});
        }
    }

    // iso is written before chi; a negative mark is left out when the hidden count is set.
    if (ok_iso && (isomax >= 0 || !hidden.truth())) to_add.push_back({"iso", false, isomax});
    if (ok_chi && (chimax >= 0 || !hidden.truth())) to_add.push_back({"chi", false, chimax});

    for (std::size_t k = 0; k < cycles.values.size(); ++k) {
        const long long g = cycles.values[k];
        const auto &s = cycles.suffixes[k];
        // Group 0 is never written, and group -1 only with a nonzero hidden count. Suffixes
        // {"5","6"} with value 2 become "ccl56" and then "ccl562"; a full group becomes "ccls".
        if (g != 0 && (g != -1 || hidden.truth()))
            to_add.push_back({is_full(s, to_int) ? std::string("ccls") : "ccl" + joined(s), false, g});
    }
    for (std::size_t k = 0; k < degrees.values.size(); ++k) {
        const long long g = degrees.values[k];
        const auto &s = degrees.suffixes[k];
        // With a hydrogen, any nonzero group is written when the hidden count is set. Without one,
        // -1 and the hidden count itself are also skipped. Degree keys read "dgr", but tokens are
        // written as "grd".
        const bool cond = has_hydrogen ? (hidden.truth() && g != 0)
                                       : (hidden.truth() && g != -1 && !hidden.equals(g));
        if (g != 0 && cond)
            to_add.push_back({is_full(s, to_int) ? std::string("grds") : "grd" + joined(s), false, g});
        else if (g == -1 && !hidden.truth())
            to_add.push_back({is_full(s, to_int) ? std::string("grds") : "grd" + joined(s), false, 1});
    }

    std::vector<std::string> tokens;
    for (const auto &p : to_add) {
        // Atom tokens drop negative values. Non-atom -1 values take the hidden digits, and a
        // hidden count of 0 still supplies "0"; only a missing count throws.
        if (is_atom_name(p.name)) {
            if (p.bare)
                tokens.push_back(p.name);
            else if (p.value >= 0)
                tokens.push_back(p.name + std::to_string(p.value));
        } else if (p.value == -1) {
            if (!hidden.value) throw HiddenNeeded();
            tokens.push_back(p.name + std::to_string(*hidden.value));
        } else {
            tokens.push_back(p.name + std::to_string(p.value));
        }
    }
    return tokens;
}

// {"C2","mol1"} gives "C2_mol1"; an empty list gives an empty string.
std::string join_tokens(const std::vector<std::string> &tokens) {
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i) out += '_';
        out += tokens[i];
    }
    return out;
}

std::vector<std::u32string> split_tokens(const std::u32string &text) {
    // Starts with one empty piece, so "a__b" gives {"a","","b"} and a trailing '_' adds an empty
    // last piece.
    std::vector<std::u32string> out(1);
    for (char32_t c : text) {
        if (c == U'_')
            out.emplace_back();
        else
            out.back().push_back(c);
    }
    return out;
}

std::size_t leading_letters(const std::u32string &token, const std::function<bool(char32_t)> &is_letter) {
    // Stops at the first non-letter: "Si3" gives 2.
    std::size_t n = 0;
    while (n < token.size() && is_letter(token[n])) ++n;
    return n;
}

// The rules are tried in order, and the first match decides.
TokenVerdict classify_token(const std::u32string &token, const IsIntText &is_int, bool grademax_true) {
    TokenVerdict v;
    auto tail = [&](std::size_t from) { return from <= token.size() ? token.substr(from) : std::u32string(); };
    if (token == U"Class") {
        v.kind = TokenVerdict::Class;
        v.key = U"Class";
        return v;
    }
    // A token that is a bare integer stores nothing.
    if (is_int(token)) return v;
    // The shortest key wins: "Si3" fails at cut 1 ("i3") and gives key "Si", text "3"; "mol0"
    // gives key "mol", text "0" rather than Mol.
    for (std::size_t cut = 1; cut <= 3; ++cut) {
        if (cut > token.size()) break;
        std::u32string rest = tail(cut);
        if (!is_int(rest)) continue;
        std::u32string key = token.substr(0, cut);
        // "grd231" gives degree digits "23", each with value "1"; "grd5" is ignored.
        if (cut == 3 && (key == U"grd" || key == U"dgr")) {
            // Degree digits run together, then the value character; a
            // lone character names no degree and stores nothing.
            if (rest.size() >= 2) {
                v.kind = TokenVerdict::DegreeGroup;
                v.digits = rest.substr(0, rest.size() - 1);
                v.text = rest.substr(rest.size() - 1);
            }
            return v;
        }
        v.kind = TokenVerdict::IntValue;
        v.key = std::move(key);
        v.text = std::move(rest);
        return v;
    }
    const std::u32string head3 = token.substr(0, std::min<std::size_t>(3, token.size()));
    // "grd23-1" gives digits "23": the key's 3 characters and the trailing "-1" are cut off.
    if (token.size() > 3 && (head3 == U"grd" || head3 == U"dgr") &&
        token.compare(token.size() - 2, 2, U"-1") == 0) {
        v.kind = TokenVerdict::DegreeHidden;
        v.digits = token.substr(3, token.size() - 5);
        return v;
    }
    if (token == U"mol") {
        v.kind = TokenVerdict::Mol;
        v.key = U"mol";
        return v;
    }
    if (token == U"Cn") {
        v.kind = TokenVerdict::Central;
        v.key = U"central";
        return v;
    }
    // Only a single value character follows the prefix, e.g. "grds1" gives text "1".
    if (grademax_true && token.size() == 5) {
        const std::u32string head4 = token.substr(0, 4);
        if (head4 == U"grds" || head4 == U"dgrs") {
            v.kind = TokenVerdict::AllDegrees;
            v.text = token.substr(4, 1);
        }
    }
    return v;
}

// Bytes are read as unsigned char, so the result does not depend on whether char is signed; each
// byte is xored in before the multiply.
std::uint64_t stable_hash64(const std::string &bytes) {
    std::uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace korvel::qxtoolbox
