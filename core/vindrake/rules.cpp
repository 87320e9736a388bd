/*
 * Works on matched token text as code points. slice clamps like Python slicing. integer_of reads
 * an optional sign followed by ASCII digits. The rule helpers choose spans within the token text
 * and pass them to integer_of, which leaves only the span when it cannot find a value.
 */
#include "rules.hpp"

#include <algorithm>

namespace korvel::vindrake {

Span slice(Text text, std::size_t start, std::size_t stop) {
    start = std::min(start, text.size());
    // A stop below start becomes start: slice("ab", 3, 1) clamps start to 2 and gives Span{2, 0}.
    stop = std::min(std::max(stop, start), text.size());
    return Span{start, stop - start};
}

Integer integer_of(Text text, Span span) {
    Integer result{std::nullopt, span};
    Text digits = text.substr(span.pos, span.len);
    bool negative = false;
    if (!digits.empty() && (digits.front() == U'+' || digits.front() == U'-')) {
        negative = digits.front() == U'-';
        digits.remove_prefix(1);
    }
    // Longer numbers than the expressions allow go to int() as well.
    if (digits.empty() || digits.size() > 18) return result;
    long value = 0;
    for (char32_t c : digits) {
        // Any character other than an ASCII digit leaves value empty, while the span stays set for
        // int().
        if (c < U'0' || c > U'9') return result;
        value = value * 10 + static_cast<long>(c - U'0');
    }
    result.value = negative ? -value : value;
    return result;
}

std::optional<Integer> hydrogen_count(Text text) {
    if (text == U"H") return known(1);
    if (text.size() < 2) return std::nullopt;
    return integer_of(text, Span{1, 1});
}

Integer signed_charge(Text text) { return integer_of(text, Span{0, text.size()}); }

Chirality chirality(Text text) {
    if (text == U"@") return Chirality{std::nullopt, known(1)};
    if (text == U"@@") return Chirality{std::nullopt, known(2)};
    // "@TB12" gives the class span {1, 2}, which is "TB", and the number from span {3, 2}, which
    // is 12.
    return Chirality{slice(text, 1, 3), integer_of(text, slice(text, 3, text.size()))};
}

Span atom_class(Text text) { return slice(text, 1, text.size()); }

std::optional<RingClosure> ring_closure(Text text) {
    switch (text.size()) {
    case 1:  // 1
        return RingClosure{std::nullopt, integer_of(text, Span{0, 1})};
    case 2:  // =1
        return RingClosure{Span{0, 1}, integer_of(text, Span{1, 1})};
    case 3:  // %12
        return RingClosure{std::nullopt, integer_of(text, Span{1, 2})};
    case 4:  // =%12
        return RingClosure{Span{0, 1}, integer_of(text, Span{2, 2})};
    default:
        return std::nullopt;
    }
}

}  // namespace korvel::vindrake
