// Configuration strings: the canonical one-line text of a connectivity table
// (tokens joined by "_"), its lenient reader's token rules, and the stable
// hash of the text.  Plain C++: the binding reads the Python table once into
// the snapshot below and turns the reader's verdicts into stores.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::qxtoolbox {

// ---------------------------------------------------------------- writer

// One entry of the table as the writer needs it (texts in UTF-8).
struct TableEntry {
    std::string key;
    bool has_int = false;     // isint(value)
    long long value = 0;      // int(value) when has_int
    std::string keyshort;     // key2short(key) when has_int
    bool is_atom = false;     // capitalised key is an atom symbol
    bool is_candidatecount = false;
};

// One atom of the table, after later spellings replaced earlier ones.
struct AtomEntry {
    std::string symbol;  // capitalised
    long long rank = 0;  // position in the atom table
    bool hydrogen = false;
    long long value = 0;  // int(value)
};

// The hidden count: an integer, or None (false, equal to no value, and
// unusable where a token needs its digits).
struct Hidden {
    std::optional<long long> value;
    bool truth() const { return value && *value != 0; }
    bool equals(long long v) const { return value && *value == v; }
};

// Thrown when a token must show the hidden count and there is none; the
// binding turns it into the interpreter's "%d" error.
struct HiddenNeeded : std::runtime_error {
    HiddenNeeded() : std::runtime_error("hidden count needed") {}
};

// Tokens of the atoms and other keys (everything before the central-atom
// token), in writing order.
// `is_atom_name` tells the atom symbols among token names; `to_int` is the
// interpreter's integer conversion of a ring-size or degree suffix.
std::vector<std::string> connectivity_tokens(const std::vector<TableEntry> &entries,
                                             std::vector<AtomEntry> atoms, const Hidden &hidden,
                                             const std::function<bool(const std::string &)> &is_atom_name,
                                             const std::function<long long(const std::string &)> &to_int);

std::string join_tokens(const std::vector<std::string> &tokens);

// ---------------------------------------------------------------- reader

std::vector<std::u32string> split_tokens(const std::u32string &text);

// What one token of the second pass stands for.
struct TokenVerdict {
    enum Kind {
        Ignore,         // matches no rule
        Class,          // "Class" = True
        IntValue,       // key = int(text)
        DegreeGroup,    // each of `digits` names a degree; value the text `text`
        DegreeHidden,   // each of `digits` names a degree; value the hidden argument
        Mol,            // "mol" = True
        Central,        // "central" = "" (the empty central list)
        AllDegrees,     // degrees 1..grademax = the text `text`
    } kind = Ignore;
    std::u32string key;
    std::u32string text;
    std::u32string digits;
};

using IsIntText = std::function<bool(const std::u32string &)>;

TokenVerdict classify_token(const std::u32string &token, const IsIntText &is_int, bool grademax_true);

// Length of the leading run of letters of a token (the symbol part of an
// atom token).
std::size_t leading_letters(const std::u32string &token, const std::function<bool(char32_t)> &is_letter);

// ---------------------------------------------------------------- hash

// 64-bit FNV-1a of the bytes: the same value in every process and on every
// platform, so stored hash texts can be matched in later runs.
std::uint64_t stable_hash64(const std::string &bytes);

}  // namespace korvel::qxtoolbox
