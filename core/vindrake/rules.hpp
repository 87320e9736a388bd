// SMILES lexer rules: the token set, the expression tables and the value
// each rule computes from its matched text.  Plain C++: the Python side
// (token objects, lexer states, module globals) lives in the binding files.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::vindrake {

// ---------------------------------------------------------------- tables

inline constexpr std::array<const char *, 14> token_names = {
    "ISOTOPE", "SYMBOL", "HCOUNT", "CHARGE", "CHIRAL", "END_ATOM", "BEGIN_ATOM",
    "BOND",    "ORGANIC", "OPEN",  "CLOSE",  "DOT",    "CLASS",    "RNUM"};

// Atoms that may be written without brackets.  Order matters: the first
// alternative that matches wins, so "Cl?" makes Cl chlorine, never C + l.
inline constexpr std::array<const char *, 3> organic_list = {"Cl?", "Br?", "[cnospNOFPSIH]"};

// Every accepted element symbol, in the order the alternatives are tried
// (Sc is scandium, Cs caesium, Co cobalt, Os osmium, se aromatic selenium).
inline constexpr std::array<const char *, 25> atoms_list = {
    "C[laroudsemf]?", "Os?",   "N[eaibdpos]?", "S[icernbmg]?", "P[drmtboau]?",
    "H[eofgas]?",     "[cnop]", "se?",         "as",           "A[lrsgutcm]",
    "B[eraik]?",      "D[ys]?", "E[urs]",      "F[erm]?",      "G[aed]",
    "I[nr]?",         "Kr?",    "L[iaur]",     "M[gnodt]",     "R[buhenafg]",
    "T[icebmalh]",    "[UVW]",  "Xe",          "Yb?",          "Z[nr]"};

// The wildcard atom, accepted only inside brackets.
inline constexpr const char *wildcard_alternative = "\\*";

struct LexerState {
    const char *name;
    const char *kind;
};
// Inside a bracket atom: "pre" before the element symbol, "post" after it
// up to and including "]".
inline constexpr const char *initial_state = "INITIAL";
inline constexpr const char *before_symbol_state = "pre";
inline constexpr const char *after_symbol_state = "post";
inline constexpr std::array<LexerState, 2> lexer_states = {
    {{before_symbol_state, "exclusive"}, {after_symbol_state, "exclusive"}}};

struct ChargeSymbol {
    const char *text;
    int charge;
};
inline constexpr std::array<ChargeSymbol, 4> charge_symbols = {{{"+", 1}, {"++", 2}, {"-", -1}, {"--", -2}}};

struct BondSymbol {
    const char *symbol;
    double order;         // 1.5 for "~", whole numbers otherwise
    bool integral_order;  // the order is handed out as an integer
    int direction;        // 1 for "/", -1 for "\", 0 otherwise
};
inline constexpr std::array<BondSymbol, 7> bond_symbols = {{{"-", 1, true, 0},
                                                           {"=", 2, true, 0},
                                                           {"#", 3, true, 0},
                                                           {"$", 4, true, 0},
                                                           {"/", 1, true, 1},
                                                           {"\\", 1, true, -1},
                                                           {"~", 1.5, false, 0}}};

// Regular expressions of the rules (function rules get them as docstrings).
namespace pattern {
inline constexpr const char *begin_atom = R"(\[)";
inline constexpr const char *isotope = R"(\d+)";
inline constexpr const char *hcount = R"(H\d?)";
inline constexpr const char *charge = R"(\+([0-9]|\+)?|-([0-9]|-)?)";
inline constexpr const char *chiral =
    R"(@(@|TH[12]|AL[12]|SP[123]|TB(1[0-9]?|20?|[3-9])|OH(1[0-9]?|2[0-9]?|30?|[4-9]))?)";
inline constexpr const char *atom_class = R"(:\d+)";
inline constexpr const char *end_atom = R"(\])";
inline constexpr const char *ring_number = R"([/\\=#$~-]?(\d|%\d\d))";
inline constexpr const char *bond = R"([/\\=#$~-])";
// A blank or tab starts a title that runs to the end of the input.
inline constexpr const char *comment = R"([ \t](.|\n)*)";
inline constexpr const char *open = R"(\()";
inline constexpr const char *close = R"(\))";
inline constexpr const char *dot = R"(\.)";
}  // namespace pattern

inline constexpr const char *lexer_error_format = "Lexer error: %s; %s; %d; %d";
inline constexpr const char *implicit_bond = "imp";

// The alternatives of a table joined by "|".
template <typename Table>
std::string join_alternatives(const Table &table) {
    std::string out;
    for (const char *item : table) {
        if (!out.empty()) out += '|';
        out += item;
    }
    return out;
}

// ------------------------------------------------------- value computations
//
// Rules see the matched text as code points.  Positions and lengths are in
// code points, and slices clamp the way Python slicing does.

using Text = std::u32string_view;

struct Span {
    std::size_t pos = 0;
    std::size_t len = 0;
};

// text[start:stop] with Python's clamping.
Span slice(Text text, std::size_t start, std::size_t stop);

// An integer of a token value: either known here, or the integer that
// Python's int() reads from `span`.  The \d of the expressions also matches
// decimal digits of other scripts, and those are left to int(), which reads
// them; so is anything the expressions cannot match, so that int() reports it.
struct Integer {
    std::optional<long> value;
    Span span;
};
Integer integer_of(Text text, Span span);
inline Integer known(long v) { return Integer{v, Span{}}; }

// "H" counts one hydrogen, "H<d>" counts d.  Empty when the text has no
// second character to read (the lexer never hands such a text).
std::optional<Integer> hydrogen_count(Text text);

// A charge written with a sign and a digit ("+3", "-0"); the sign-only forms
// come from the charge table before this is asked.
Integer signed_charge(Text text);

// "@" and "@@" are the tetrahedral classes 1 and 2; otherwise the two letters
// after "@" name the class and the rest is its number (@TB12: TB, 12).
struct Chirality {
    std::optional<Span> cls;  // empty: the tetrahedral class "TH"
    Integer number;
};
Chirality chirality(Text text);

// The atom class is the text after ":".
Span atom_class(Text text);

// A ring closure: an optional bond symbol, then one digit or "%" and two
// digits.  Empty for a length the expression cannot match.
struct RingClosure {
    std::optional<Span> bond;  // empty: no bond written ("imp")
    Integer number;
};
std::optional<RingClosure> ring_closure(Text text);

}  // namespace korvel::vindrake
