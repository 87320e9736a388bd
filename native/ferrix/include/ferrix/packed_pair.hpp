// The packed pair of the "largest parameter correlation" report: two signed
// 32-bit integers carried in the 8 bytes of a double, the first in bytes 0
// to 3 and the second in bytes 4 to 7, in memory order.  The trainer packs
// it; the training callbacks unpack it.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

namespace ferrix {

static_assert(sizeof(double) == 2 * sizeof(std::int32_t), "a double holds two 32-bit integers");

inline double pack_pair(std::int32_t first, std::int32_t second) {
    const std::int32_t halves[2] = {first, second};
    double packed;
    std::memcpy(&packed, halves, sizeof packed);
    return packed;
}

inline std::pair<std::int32_t, std::int32_t> unpack_pair(double packed) {
    std::int32_t halves[2];
    std::memcpy(halves, &packed, sizeof halves);
    return {halves[0], halves[1]};
}

}  // namespace ferrix
