#include "assembly.hpp"

#include <algorithm>

namespace korvel {
namespace qxmodel {

RingOpenings pair_ring_openings(const std::vector<int> &marked) {
    RingOpenings r;
    int last = -1;
    bool start = true;
    for (int pos : marked) {
        if (start) {
            last = pos;
        } else if (last >= 0) {
            r.pairs.emplace_back(last, pos);
            last = -1;
        }
        start = !start;
    }
    r.unpaired = last;
    return r;
}

long long cap_from_count(long long count, bool mol1) {
    if (!mol1) return count;
    return count - 1 > 0 ? count - 1 : 0;
}

long long model_dimension(long long hidden, long long stickers,
                          const std::vector<std::pair<std::string, long long>> &table) {
    long long dim = hidden * (hidden + 2 + stickers) + 1;
    for (const auto &kv : table) {
        if (kv.first == "C" || kv.first == "dgr1") continue;
        long long v = kv.second == -1 ? std::max<long long>(hidden, 1) : kv.second;
        if (v > 0) dim += v;
    }
    return dim;
}

}  // namespace qxmodel
}  // namespace korvel
