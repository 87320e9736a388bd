#include "analysis.hpp"

#include <algorithm>
#include <deque>

namespace korvel::kestrane {
namespace analysis {

std::vector<long long> directed_walk_lengths(std::size_t n,
                                             const std::vector<std::vector<std::size_t>> &succ) {
    // Breadth-first search from every row.  A shortest walk of length d means
    // A^d has a non-zero entry and no smaller power has one, so these are
    // exactly the exponents the power loop would record.  The source itself
    // is reached again only through a cycle of length >= 2; its entry stays 0
    // because the diagonal is never written.
    std::vector<long long> walks(n * n, unreachable);
    std::deque<std::size_t> queue;
    std::vector<long long> seen(n);
    for (std::size_t s = 0; s < n; ++s) {
        std::fill(seen.begin(), seen.end(), unreachable);
        queue.clear();
        for (std::size_t q : succ[s]) {
            if (seen[q] == unreachable) {
                seen[q] = 1;
                queue.push_back(q);
            }
        }
        while (!queue.empty()) {
            std::size_t x = queue.front();
            queue.pop_front();
            for (std::size_t q : succ[x]) {
                if (seen[q] == unreachable) {
                    seen[q] = seen[x] + 1;
                    queue.push_back(q);
                }
            }
        }
        std::copy(seen.begin(), seen.end(), walks.begin() + static_cast<std::ptrdiff_t>(s * n));
    }
    return walks;
}

long long exponent_needed(std::size_t n, const std::vector<long long> &walks) {
    long long needed = 1;
    for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) needed = std::max(needed, walks[i * n + j]);
    }
    return needed;
}

DistanceTable distances_at(std::size_t n, const std::vector<long long> &walks, long long index) {
    DistanceTable t;
    t.n = n;
    t.dist.assign(n * n, 0);
    t.index = index;
    for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            const long long d = walks[i * n + j];
            if (d <= t.index) {
                t.dist[i * n + j] = d;
                t.dist[j * n + i] = d;
            }
        }
    }
    return t;
}

StartChoice choose_start(const std::vector<StartAtom> &atoms) {
    StartChoice out;
    const long long count = static_cast<long long>(atoms.size());
    // Eccentricity of every atom other than hydrogen.
    std::vector<std::pair<long long, long long>> dmax;  // (largest entry, numero)
    for (const auto &a : atoms) {
        if (a.hydrogen) continue;
        long long m = a.row.empty() ? 0 : *std::max_element(a.row.begin(), a.row.end());
        dmax.emplace_back(m, a.numero);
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
        long long s = 0, s2 = 0;
        for (long long d : atoms[pos].row) {
            s += d;
            s2 += d * d;
        }
        sums.push_back(s);
        squares.push_back(s2);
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
