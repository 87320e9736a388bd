// Stable sorting of the short ranges a molecule is made of (an atom's
// bonds, the members of one class): std::stable_sort asks for a buffer, an
// allocation even for a range of one, which on a molecule of a few dozen
// atoms costs more than the sort.  No Python type here.
#pragma once

#include <algorithm>
#include <iterator>
#include <utility>

namespace korvel::kestrane {

// Orders [first, last) as std::stable_sort would: insertion in place up to
// `short_range` items, std::stable_sort beyond.
template <typename It, typename Less>
void stable_sort_short(It first, It last, Less less) {
    constexpr std::ptrdiff_t short_range = 24;
    if (last - first > short_range) {
        std::stable_sort(first, last, less);
        return;
    }
    if (first == last) return;
    for (It i = std::next(first); i != last; ++i) {
        auto x = std::move(*i);
        It j = i;
        while (j != first && less(x, *std::prev(j))) {
            *j = std::move(*std::prev(j));
            --j;
        }
        *j = std::move(x);
    }
}

}  // namespace korvel::kestrane
