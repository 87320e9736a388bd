#include "export_minmax.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace korvel::qxtoolbox {

namespace {

// Total order of the descending ranking: larger keys first, NaN last,
// ties in position order.
struct RanksBefore {
    const std::vector<double> *keys;
    bool operator()(std::size_t a, std::size_t b) const {
        const double ka = (*keys)[a], kb = (*keys)[b];
        const bool na = std::isnan(ka), nb = std::isnan(kb);
        if (na != nb) return !na;
        if (!na && ka != kb) return ka > kb;
        return a < b;
    }
};

}  // namespace

Extremes numeric_extremes(const std::vector<double> &keys, long long nb) {
    Extremes out;
    if (nb <= 0 || keys.empty()) return out;
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(nb), keys.size());
    std::vector<std::size_t> idx(keys.size());
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    RanksBefore before{&keys};

    std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k), idx.end(), before);
    out.max_list.assign(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k));

    // The last k of the ranking: the first k of the reversed order, turned back.
    std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k), idx.end(),
                      [&](std::size_t a, std::size_t b) { return before(b, a); });
    out.min_list.assign(idx.rbegin() + static_cast<std::ptrdiff_t>(idx.size() - k), idx.rend());
    return out;
}

Extremes ordered_extremes(std::size_t count, long long nb,
                          const std::function<bool(std::size_t, std::size_t)> &key_less) {
    Extremes out;
    if (nb <= 0 || count == 0) return out;
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(nb), count);
    std::vector<std::size_t> idx(count);
    std::iota(idx.begin(), idx.end(), std::size_t{0});
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return key_less(b, a); });
    out.max_list.assign(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k));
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
            r.mean = sum / static_cast<double>(cols - 1);
            r.min = nan ? std::nan("") : lo;
            r.max = nan ? std::nan("") : hi;
        }
        out.push_back(r);
    }
    return out;
}

}  // namespace korvel::qxtoolbox
