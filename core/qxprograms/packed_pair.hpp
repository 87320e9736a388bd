// Two 32-bit integers that the training engine packs into the 8 bytes of a
// double (criterion "largest parameter correlation"): the first in bytes 0
// to 3, the second in bytes 4 to 7, in memory order.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>

namespace korvel::qxprograms {

inline std::pair<std::int32_t, std::int32_t> unpack_pair(double value) {
    static_assert(sizeof(double) == 2 * sizeof(std::int32_t), "a double holds two 32-bit integers");
    std::int32_t halves[2];
    std::memcpy(halves, &value, sizeof halves);
    return {halves[0], halves[1]};
}

}  // namespace korvel::qxprograms
