#include "analysis.hpp"

#include <algorithm>
#include <cstdint>

namespace korvel::kestrane {
namespace analysis {

namespace {

// Row p lists q exactly when row q lists p (each as a set).  Rows as short
// as an atom's bonds are scanned; long ones are compared sorted.
bool symmetric_adjacency(std::size_t n, const std::vector<std::vector<std::size_t>> &succ) {
    constexpr std::size_t short_row = 32;
    bool all_short = true;
    for (std::size_t p = 0; p < n && all_short; ++p) all_short = succ[p].size() <= short_row;
    if (all_short) {
        for (std::size_t p = 0; p < n; ++p)
            for (std::size_t q : succ[p])
                if (q >= n || std::find(succ[q].begin(), succ[q].end(), p) == succ[q].end()) return false;
        return true;
    }
    std::vector<std::vector<std::size_t>> pred(n);
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t q : succ[p]) pred[q].push_back(p);
    for (std::size_t p = 0; p < n; ++p) {
        std::vector<std::size_t> a = succ[p], b = pred[p];
        std::sort(a.begin(), a.end());
        a.erase(std::unique(a.begin(), a.end()), a.end());
        std::sort(b.begin(), b.end());
        b.erase(std::unique(b.begin(), b.end()), b.end());
        if (a != b) return false;
    }
    return true;
}

}  // namespace

// The same distances for a symmetric matrix of at most 64 rows, all rows
// at once: the atoms within d + 1 of s are those within d of s or of one of
// its neighbours, one word per row.
template <typename T>
DistanceFill fill_small(std::size_t n, const std::vector<std::vector<std::size_t>> &succ, T *dist, long long cap) {
    DistanceFill out;
    std::uint64_t within[64], next[64];
    const std::uint64_t all = n == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << n) - 1;
    // Only the rows still growing are looked at: a row that gained nothing
    // in a round holds its whole part, and gains nothing again.
    std::size_t active[64], live = n;
    for (std::size_t s = 0; s < n; ++s) {
        within[s] = std::uint64_t(1) << s;
        active[s] = s;
    }
    for (long long d = 1; d <= cap && live; ++d) {
        for (std::size_t i = 0; i < live; ++i) {
            const std::size_t s = active[i];
            std::uint64_t w = within[s];
            for (std::size_t q : succ[s]) w |= within[q];
            next[s] = w;
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < live; ++i) {
            const std::size_t s = active[i];
            std::uint64_t fresh = next[s] & ~within[s];
            if (!fresh) continue;
            out.largest = d;
            T *row = dist + s * n;
            while (fresh) {
                row[__builtin_ctzll(fresh)] = static_cast<T>(d);
                fresh &= fresh - 1;
            }
            within[s] = next[s];
            if (within[s] != all) active[kept++] = s;
        }
        live = kept;
    }
    for (std::size_t s = 0; s < n; ++s)
        if (within[s] != all) out.complete = false;
    return out;
}

template <typename T>
DistanceFill fill_distances(std::size_t n, const std::vector<std::vector<std::size_t>> &succ,
                            T *dist, long long cap) {
    if (n <= 64 && cap >= 0 && symmetric_adjacency(n, succ)) return fill_small(n, succ, dist, cap);
    // Breadth-first search from every row.  A shortest walk of length d means
    // A^d has a non-zero entry and no smaller power has one, so these are
    // exactly the exponents the power loop would record; the search stops at
    // the last exponent the loop may reach.  The source itself is never given
    // a length: the diagonal is never written.
    DistanceFill out;
    const bool symmetric = symmetric_adjacency(n, succ);
    std::vector<long long> level(n, 0);
    std::vector<std::size_t> stamp(n, 0);  // s + 1 once reached from s
    std::vector<std::size_t> queue;
    queue.reserve(n);
    for (std::size_t s = 0; s < n; ++s) {
        const std::size_t mark = s + 1;
        queue.clear();
        stamp[s] = mark;
        queue.push_back(s);
        level[s] = 0;
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const std::size_t x = queue[head];
            if (level[x] >= cap) break;  // queue levels only grow
            for (std::size_t q : succ[x]) {
                if (stamp[q] == mark) continue;
                stamp[q] = mark;
                level[q] = level[x] + 1;
                queue.push_back(q);
            }
        }
        // With a symmetric matrix the walk from s to q is as long as the one
        // from q to s, so the whole row comes from this one search; otherwise
        // only the lower triangle does, and is mirrored below.
        T *row = dist + s * n;
        std::size_t known = 0;
        for (std::size_t k = 1; k < queue.size(); ++k) {
            const std::size_t q = queue[k];
            if (!symmetric && q > s) continue;
            row[q] = static_cast<T>(level[q]);
            out.largest = std::max(out.largest, level[q]);
            if (q < s) ++known;
        }
        if (known < s) out.complete = false;
    }
    if (!symmetric) {
        constexpr std::size_t block = 64;
        for (std::size_t bi = 0; bi < n; bi += block)
            for (std::size_t bj = 0; bj <= bi; bj += block)
                for (std::size_t i = bi; i < std::min(n, bi + block); ++i)
                    for (std::size_t j = bj; j < std::min(i, bj + block); ++j)
                        if (dist[i * n + j]) dist[j * n + i] = dist[i * n + j];
    }
    return out;
}

template DistanceFill fill_distances<std::int32_t>(std::size_t, const std::vector<std::vector<std::size_t>> &,
                                                   std::int32_t *, long long);
template DistanceFill fill_distances<std::int64_t>(std::size_t, const std::vector<std::vector<std::size_t>> &,
                                                   std::int64_t *, long long);

StartChoice choose_start(const std::vector<StartAtom> &atoms) {
    StartChoice out;
    const long long count = static_cast<long long>(atoms.size());
    // Eccentricity of every atom other than hydrogen.
    std::vector<std::pair<long long, long long>> dmax;  // (largest entry, numero)
    for (const auto &a : atoms) {
        if (a.hydrogen) continue;
        dmax.emplace_back(a.eccentricity, a.numero);
    }
    if (dmax.empty()) {
        out.no_heavy_atom = true;
        return out;
    }
    long long top = dmax.front().first;
    for (const auto &p : dmax) top = std::max(top, p.first);
    std::vector<long long> max_map;
    for (const auto &p : dmax)
        if (p.first == top) max_map.push_back(p.second);

    // Candidates are the atoms at those numbers, taken as list positions.
    std::vector<std::size_t> terminals;
    for (long long num : max_map) {
        long long pos = num < 0 ? num + count : num;
        if (pos < 0 || pos >= count) {
            out.bad_numero = true;
            return out;
        }
        terminals.push_back(static_cast<std::size_t>(pos));
    }

    auto unique_max = [&](const std::vector<long long> &values) -> std::optional<long long> {
        long long best = *std::max_element(values.begin(), values.end());
        if (std::count(values.begin(), values.end(), best) != 1) return std::nullopt;
        auto at = std::find(values.begin(), values.end(), best) - values.begin();
        return max_map[static_cast<std::size_t>(at)];
    };

    std::vector<long long> sums, squares;
    for (std::size_t pos : terminals) {
        sums.push_back(atoms[pos].sum);
        squares.push_back(atoms[pos].square_sum);
    }
    if (auto r = unique_max(sums)) {
        out.decided = r;
        return out;
    }
    if (auto r = unique_max(squares)) {
        out.decided = r;
        return out;
    }

    std::vector<std::size_t> single, aromatic;
    for (std::size_t pos : terminals) {
        if (atoms[pos].first_bond == FirstBond::Single) single.push_back(pos);
        if (atoms[pos].first_bond == FirstBond::Aromatic) aromatic.push_back(pos);
    }
    if (!single.empty())
        out.tied = single;
    else if (!aromatic.empty())
        out.tied = aromatic;
    else
        out.tied = terminals;
    return out;
}

std::vector<std::size_t> lowest_class_candidates(const std::vector<long long> &classes,
                                                 const std::vector<bool> &allowed,
                                                 long long cmax) {
    // Scanning classes 0, 1, ... cmax and stopping at the first one that
    // gathers an atom is the same as taking the lowest such class.
    long long best = -1;
    for (std::size_t p = 0; p < classes.size(); ++p) {
        const long long c = classes[p];
        if (!allowed[p] || c < 0 || c > cmax) continue;
        if (best < 0 || c < best) best = c;
    }
    std::vector<std::size_t> out;
    if (best < 0) return out;
    for (std::size_t p = 0; p < classes.size(); ++p)
        if (allowed[p] && classes[p] == best) out.push_back(p);
    return out;
}

std::vector<std::vector<std::size_t>> layers_from_row(const std::vector<long long> &row) {
    long long dmax = row.empty() ? 0 : *std::max_element(row.begin(), row.end());
    std::vector<std::vector<std::size_t>> layers;
    if (dmax < 0) return layers;
    layers.resize(static_cast<std::size_t>(dmax) + 1);
    for (std::size_t p = 0; p < row.size(); ++p) {
        if (row[p] >= 0) layers[static_cast<std::size_t>(row[p])].push_back(p);
    }
    return layers;
}

}  // namespace analysis
}  // namespace korvel::kestrane
