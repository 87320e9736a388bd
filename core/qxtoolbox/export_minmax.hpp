// Extremes of a matrix and the leverage statistics of a projection matrix,
// on plain C++ data.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace korvel::qxtoolbox {

// Positions of the `nb` entries at each end of the stable descending
// ranking of keys (equal keys keep their order; NaN ranks below every
// number).  The max list is largest first; the min list keeps the ranking's
// order, so the smallest key comes last.  nb <= 0 gives two empty lists.
struct Extremes {
    std::vector<std::size_t> max_list;
    std::vector<std::size_t> min_list;
};

// Keys are pushed one at a time (their positions count from 0); only the
// entries that can still reach either list are kept, so a large triangle
// never has to be held in memory.
class ExtremesCollector {
public:
    explicit ExtremesCollector(long long nb);
    void push(double key);
    Extremes finish() const;

    struct Item {
        double key;
        std::size_t pos;
    };

private:
    std::size_t keep_ = 0, count_ = 0;
    std::vector<Item> top_, bottom_;  // heaps: worst kept entry at the front
};

// Cell (row, column) of the position-th entry of a lower triangle walked
// row by row, with or without the diagonal.
std::pair<std::size_t, std::size_t> lower_triangle_cell(std::size_t position, bool with_diagonal);

// The same ranking for keys that only a caller-given less-than compares.
Extremes ordered_extremes(std::size_t count, long long nb,
                          const std::function<bool(std::size_t, std::size_t)> &key_less);

// Leverage row of a projection matrix: the diagonal element and the mean,
// minimum and maximum of the absolute values of the other entries of the row.
struct LeverageRow {
    double hii = 0;
    bool has_others = false;  // false: a row with no other entry
    double mean = 0, min = 0, max = 0;
};

// Rows of a row-major rows x cols matrix, in order; row i needs column i,
// so rows from index `cols` on cannot be computed and are not returned.
std::vector<LeverageRow> leverage_rows(const double *data, std::size_t rows, std::size_t cols);

}  // namespace korvel::qxtoolbox
