/*
 * Finds the positions of the largest and smallest keys of a matrix, either streamed through
 * ExtremesCollector, which holds two bounded heaps, or by sorting indexes with a caller
 * comparator. It also maps a position in a lower triangle to its cell and computes per-row
 * leverage statistics.
 */
#include "export_minmax.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace korvel::qxtoolbox {

namespace {

using Item = ExtremesCollector::Item;

// Total order of the descending ranking: larger keys first, NaN last,
// ties in position order.
bool ranks_before(const Item &a, const Item &b) {
    // A strict total order: NaN after every number, and equal keys (including 0.0 and -0.0) by
    // position, so no two items compare equal.
    const bool na = std::isnan(a.key), nb = std::isnan(b.key);
    if (na != nb) return !na;
    if (!na && a.key != b.key) return a.key > b.key;
    return a.pos < b.pos;
}

// The reversed ranking, so the bottom heap keeps the last-ranked items.
bool ranks_after(const Item &a, const Item &b) { return ranks_before(b, a); }

// Keep in `heap` the `keep` entries that come first under `order`; the
// front of the heap is the one to give up next.
template <typename Order>
void offer(std::vector<Item> &heap, std::size_t keep, const Item &item, Order order) {
    // Under order, the heap's front is the kept item that ranks last, i.e. the one to evict; a new
    // item replaces it only when it ranks before it.
    if (heap.size() < keep) {
        heap.push_back(item);
        std::push_heap(heap.begin(), heap.end(), order);
    } else if (order(item, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), order);
        heap.back() = item;
        std::push_heap(heap.begin(), heap.end(), order);
    }
}

std::vector<std::size_t> positions_in_ranking(std::vector<Item> items) {
    // Both lists come out in descending ranking, so the min list ends with the smallest key.
    std::sort(items.begin(), items.end(), ranks_before);
    std::vector<std::size_t> out;
    out.reserve(items.size());
    for (const auto &it : items) out.push_back(it.pos);
    return out;
}

}  // namespace

ExtremesCollector::ExtremesCollector(long long nb) : keep_(nb > 0 ? static_cast<std::size_t>(nb) : 0) {}

void ExtremesCollector::push(double key) {
    // The position is taken before the keep check, so positions count every pushed key.
    const Item item{key, count_++};
    if (keep_ == 0) return;
    offer(top_, keep_, item, ranks_before);
    // Keys 3, 1, 2 with nb=2 give top positions [0,2] and bottom positions [2,1].
    offer(bottom_, keep_, item, ranks_after);
}

Extremes ExtremesCollector::finish() const { return Extremes{positions_in_ranking(top_), positions_in_ranking(bottom_)}; }

std::pair<std::size_t, std::size_t> lower_triangle_cell(std::size_t position, bool with_diagonal) {
    // Row i starts at i(i+1)/2 with the diagonal, at i(i-1)/2 without.
    auto start = [&](std::size_t i) { return with_diagonal ? i * (i + 1) / 2 : i * (i - 1) / 2; };
    const double p = static_cast<double>(position);
    // A square-root estimate of the row, corrected by the loops below for rounding. With the
    // diagonal, position 4 gives sqrt(33)≈5.74, row 2, start 3, cell (2,1); without it, row 3,
    // start 3, cell (3,1).
    auto row = static_cast<std::size_t>(with_diagonal ? (std::sqrt(8 * p + 1) - 1) / 2 : (std::sqrt(8 * p + 1) + 1) / 2);
    while (row > 0 && start(row) > position) --row;
    while (start(row + 1) <= position) ++row;
    return {row, position - start(row)};
}

Extremes ordered_extremes(std::size_t count, long long nb,
                          const std::function<bool(std::size_t, std::size_t)> &key_less) {
    Extremes out;
    if (nb <= 0 || count == 0) return out;
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(nb), count);
    std::vector<std::size_t> idx(count);
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    // Swapped arguments give a stable descending sort, so equal keys keep index order.
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return key_less(b, a); });
    out.max_list.assign(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k));
    // k is capped at count, so with nb above count/2 the two lists share positions.
    out.min_list.assign(idx.end() - static_cast<std::ptrdiff_t>(k), idx.end());
    return out;
}

std::vector<LeverageRow> leverage_rows(const double *data, std::size_t rows, std::size_t cols) {
    std::vector<LeverageRow> out;
    const std::size_t n = std::min(rows, cols);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double *row = data + i * cols;
        LeverageRow r;
        r.hii = row[i];
        r.has_others = cols > 1;
        if (r.has_others) {
            // std::min and std::max can pass over a NaN depending on argument order, so NaN is
            // tracked separately and forced into min and max; the mean takes it through the sum.
            double sum = 0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
            bool nan = false;
            for (std::size_t j = 0; j < cols; ++j) {
                if (j == i) continue;
                const double a = std::fabs(row[j]);
                if (std::isnan(a)) nan = true;
                sum += a;
                lo = std::min(lo, a);
                hi = std::max(hi, a);
            }
            // Divided by the cols-1 off-diagonal entries; a single-column row keeps zeros with
            // has_others false.
            r.mean = sum / static_cast<double>(cols - 1);
            r.min = nan ? std::nan("") : lo;
            r.max = nan ? std::nan("") : hi;
        }
        out.push_back(r);
    }
    return out;
}

}  // namespace korvel::qxtoolbox
