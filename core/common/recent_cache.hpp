// The caches of what the last calls read (unit models, templates, their
// decoded blocks), trimmed to a bound: the most recent entry whatever its
// size, so that the molecules of one base sharing a unit model find it, and
// the others while together they hold at most `budget` bytes.  A caller's
// large bytes, read and dropped, otherwise stayed behind several at a time
// (eight units of 37 MB left 1.25 GB in use).
#pragma once

#include <cstddef>
#include <vector>

namespace korvel {

constexpr std::size_t RECENT_BUDGET = std::size_t(16) << 20;

// `entries` most recent first; `size_of(entry)` the bytes it holds.
template <class Entry, class SizeOf>
void trim_recent(std::vector<Entry> &entries, std::size_t most, SizeOf size_of) {
    std::size_t kept = entries.empty() ? 0 : 1, held = 0;
    for (; kept < entries.size() && kept < most; ++kept) {
        held += size_of(entries[kept]);
        if (held > RECENT_BUDGET) break;
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
}

}  // namespace korvel
