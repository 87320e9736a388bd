// How the rows of a base are read against their title row, and what makes
// a name or SMILES cell unreadable as one row's: plain C++, shared by every
// reader of bases (creation, dataiterator2lists, the analysis, and the
// own-base scripts through qxprograms).
#pragma once

#include <algorithm>
#include <cstddef>

namespace korvel::qxprograms {

// A line of a base as it was written: its cells, and its cells up to the
// last one that is not empty (white space alone is empty).
struct LineShape {
    std::ptrdiff_t cells = 0;
    std::ptrdiff_t filled = 0;
};

// A name, a SMILES and a target.
constexpr std::ptrdiff_t kRowColumns = 3;

// The columns of a base: its title row's cells, less the empty titles at
// its end ("Name;SMILES;logS;" has three columns); an untitled column
// within the first three is still the name's, the SMILES' or the target's
// ("Name;SMILES;" has three).
inline std::ptrdiff_t title_columns(const LineShape &titles) {
    return std::max(titles.filled, std::min(titles.cells, kRowColumns));
}

// The cells a row holds under `columns`: empty cells at its end, past its
// last value, count only up to the columns (a row may leave the empty cell
// of an untitled last column out, or give it).
inline std::ptrdiff_t row_columns(const LineShape &row, std::ptrdiff_t columns) {
    return std::max(row.filled, std::min(row.cells, columns));
}

// Characters a text is broken into lines at (Python's str.splitlines).
inline bool is_line_end(char32_t c) {
    return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == U'\x1c' || c == U'\x1d' ||
           c == U'\x1e' || c == U'\x85' || c == U'\u2028' || c == U'\u2029';
}

// Why a trimmed name or SMILES cell cannot be one row's: a line end (a
// quote in a delimited file opens a cell that only the next quote closes,
// and takes the rows between into it), a tab in a name (it would shift
// the columns of an output that tabs separate), a blank or tab inside a
// SMILES (the SMILES ends there: the rest would be dropped).
enum class CellFault { none, line_end, tab, blank };

struct CellCheck {
    CellFault fault = CellFault::none;
    std::size_t at = 0;     // where the first offending character is
    std::size_t lines = 0;  // the line ends the cell holds (CR LF counted once)
};

// `text` read as code points by `at(i)`, i < `length`.
template <typename At>
CellCheck check_cell(std::size_t length, At at, bool smiles) {
    CellCheck check;
    for (std::size_t i = 0; i < length; ++i) {
        const char32_t c = at(i);
        if (is_line_end(c)) {
            if (check.fault != CellFault::line_end) check = CellCheck{CellFault::line_end, i, 0};
            if (!(c == U'\r' && i + 1 < length && at(i + 1) == U'\n')) ++check.lines;
        } else if (check.fault == CellFault::none && (c == U'\t' || (smiles && c == U' '))) {
            check.fault = c == U'\t' ? CellFault::tab : CellFault::blank;
            check.at = i;
        }
    }
    return check;
}

// The line ends of a cell (`text` read as code points by `at(i)`, i <
// `length`) that holds the delimiter after one of them: in a delimited
// file, what a quote took into the cell up to the next quote, rows of
// cells the reader never sees; 0 for any other cell (a note written on two
// lines holds no delimiter past its line end).
template <typename At>
std::size_t swallowed_lines(std::size_t length, At at, char32_t delimiter) {
    std::size_t lines = 0;
    bool swallowed = false;
    for (std::size_t i = 0; i < length; ++i) {
        const char32_t c = at(i);
        if (is_line_end(c)) {
            if (!(c == U'\r' && i + 1 < length && at(i + 1) == U'\n')) ++lines;
        } else if (c == delimiter && lines > 0) {
            swallowed = true;
        }
    }
    return swallowed ? lines : 0;
}

}  // namespace korvel::qxprograms
