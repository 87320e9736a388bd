#include "writer.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>
#include <utility>

#include "ranking.hpp"

namespace korvel::kestrane::writer {
namespace {

// Normal valences of the atoms that may be written without brackets.
std::vector<int> valences_of(const std::string &s) {
    if (s == "B") return {3};
    if (s == "C" || s == "Si" || s == "Ge") return {4};
    if (s == "N" || s == "P" || s == "As") return {3, 5};
    if (s == "O") return {2};
    if (s == "S" || s == "Se" || s == "Te") return {2, 4, 6};
    if (s == "F" || s == "Cl" || s == "Br" || s == "I" || s == "H" || s == "At") return {1};
    return {};
}

long long implicit_h(const std::string &symbol, bool aromatic, long long used) {
    const std::vector<int> v = valences_of(symbol);
    if (v.empty()) return 0;
    if (aromatic) return std::max(0LL, v[0] - (used + 1));
    for (int x : v)
        if (used <= x) return x - used;
    return 0;
}

bool organic_symbol(const std::string &s, bool aromatic) {
    if (aromatic) return s == "C" || s == "N" || s == "O" || s == "S" || s == "P";
    return s == "B" || s == "C" || s == "N" || s == "O" || s == "P" || s == "S" || s == "F" ||
           s == "Cl" || s == "Br" || s == "I";
}

int valence_use(int type) { return type == AROMATIC ? 1 : type; }

std::string rich_symbol(const Atom &a) {
    if (!a.aromatic || a.symbol == "*") return a.symbol;
    std::string s = a.symbol;
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string digit_text(int d) { return d < 10 ? std::to_string(d) : "%" + std::to_string(d); }

struct TooManyRings {
    std::string message;
};

}  // namespace

std::vector<int> refined_ranks(const Molecule &m, const std::vector<int> &local) {
    const int n = static_cast<int>(m.atoms.size());
    std::vector<int> refined(n, -1), where(n, -1);
    for (int seed = 0; seed < n; ++seed) {
        if (where[seed] >= 0) continue;
        std::vector<int> comp{seed};
        where[seed] = 0;
        for (std::size_t i = 0; i < comp.size(); ++i)
            for (int k : m.atom_bonds[comp[i]]) {
                const int nb = m.other(k, comp[i]);
                if (where[nb] < 0) {
                    where[nb] = static_cast<int>(comp.size());
                    comp.push_back(nb);
                }
            }
        ranking::Graph g;
        g.start.reserve(comp.size() + 1);
        std::vector<int> initial;
        initial.reserve(comp.size());
        for (int t : comp) {
            for (int k : m.atom_bonds[t]) {
                g.nbr.push_back(where[m.other(k, t)]);
                g.bond.push_back(m.bonds[k].type);
            }
            g.start.push_back(static_cast<int>(g.nbr.size()));
            initial.push_back(local[t]);
        }
        const std::vector<int> r = ranking::refine(g, initial);
        for (std::size_t i = 0; i < comp.size(); ++i) refined[comp[i]] = r[i];
    }
    return refined;
}

namespace {

class Plan {
public:
    Plan(const Molecule &m, bool isomeric, bool full_h)
        : m_(m), isomeric_(isomeric), n_(static_cast<int>(m.atoms.size())), member_(n_, 1), extra_h_(n_, 0),
          grade_(n_, 0), local_(local_key_ranks(m)), rank_(n_, 0), index_(n_, -1), seen_(n_, 0) {
        for (int t = 0; t < n_; ++t)
            for (int k : m_.atom_bonds[t])
                if (m_.atoms[m_.other(k, t)].symbol != "H") ++grade_[t];
        if (!full_h) {
            for (int t = 0; t < n_; ++t) {
                if (!foldable(t)) continue;
                member_[t] = 0;
                ++extra_h_[m_.other(m_.atom_bonds[t][0], t)];
            }
        }
    }

    void walk(int start);
    Written emit();
    void heavy_last();

    std::vector<int> closures;

private:
    bool foldable(int t) const {
        const Atom &a = m_.atoms[t];
        if (a.symbol != "H" || m_.atom_bonds[t].size() != 1 || a.charge || !a.isotope.empty()) return false;
        if (!a.mark.empty() || a.chiral) return false;
        const Bond &b = m_.bonds[m_.atom_bonds[t][0]];
        if (m_.atoms[m_.other(m_.atom_bonds[t][0], t)].symbol == "H" || b.type != SINGLE) return false;
        return !(isomeric_ && b.direction);
    }

    // The atoms of `root`'s part among the members, in the order the token
    // module's part search meets them (the tie-break of the order reads it).
    std::vector<int> part_of(int root);
    void order_part(int root);
    std::vector<std::vector<int>> part_order(const std::vector<int> &left);
    std::vector<int> sorted_bonds(int atom) const;
    void emit_from(int root, std::string &out, Written &w);
    int take_digit();
    std::string atom_text(int atom, bool organic_ok);

    const Molecule &m_;
    bool isomeric_;
    int n_;
    std::vector<char> member_;
    std::vector<int> extra_h_, grade_, local_, rank_, index_;
    std::vector<int> seen_;
    int stamp_ = 0;
    bool heavy_ = false;
    // the plan
    std::vector<std::vector<std::pair<int, int>>> children_;  // (bond, kid)
    std::vector<std::vector<int>> ringbonds_;
    std::vector<int> visitorder_, starts_, position_;
    // emission
    std::vector<int> digit_;  // per bond, its open ring number
    std::vector<int> free_;
    int next_digit_ = 1;
};

std::vector<int> Plan::part_of(int root) {
    ++stamp_;
    std::vector<int> order{root}, todo{root};
    seen_[root] = stamp_;
    while (!todo.empty()) {
        const int t = todo.back();
        todo.pop_back();
        for (int k : m_.atom_bonds[t]) {
            const int nb = m_.other(k, t);
            if (member_[nb] && seen_[nb] != stamp_) {
                seen_[nb] = stamp_;
                order.push_back(nb);
                todo.push_back(nb);
            }
        }
    }
    return order;
}

void Plan::order_part(int root) {
    const std::vector<int> part = part_of(root);
    for (std::size_t i = 0; i < part.size(); ++i) index_[part[i]] = static_cast<int>(i);
    ranking::Graph g;
    g.start.reserve(part.size() + 1);
    std::vector<int> initial;
    initial.reserve(part.size());
    for (int t : part) {
        for (int k : m_.atom_bonds[t]) {
            const int nb = m_.other(k, t);
            if (!member_[nb]) continue;
            g.nbr.push_back(index_[nb]);
            g.bond.push_back(m_.bonds[k].type);
        }
        g.start.push_back(static_cast<int>(g.nbr.size()));
        initial.push_back(local_[t]);
    }
    const std::vector<int> ranks = ranking::order_from(g, initial, index_[root]);
    for (std::size_t i = 0; i < part.size(); ++i) rank_[part[i]] = ranks[i];
}

std::vector<std::vector<int>> Plan::part_order(const std::vector<int> &left) {
    // Invariant keys: the local key, then the rank refined over the whole
    // connected part (hydrogen tokens included).
    const std::vector<int> refined = refined_ranks(m_, local_);
    using Key = std::pair<int, int>;
    struct Part {
        std::vector<int> atoms;
        std::vector<Key> keys;
    };
    std::vector<Part> parts;
    std::vector<char> pooled(n_, 0);
    for (int t : left) pooled[t] = 1;
    for (int seed : left) {
        if (!pooled[seed]) continue;
        Part p;
        p.atoms = part_of(seed);
        for (int t : p.atoms) {
            pooled[t] = 0;
            p.keys.emplace_back(local_[t], refined[t]);
        }
        std::sort(p.keys.begin(), p.keys.end());
        parts.push_back(std::move(p));
    }
    std::stable_sort(parts.begin(), parts.end(), [](const Part &x, const Part &y) {
        if (x.atoms.size() != y.atoms.size()) return x.atoms.size() > y.atoms.size();
        return x.keys < y.keys;
    });
    std::vector<std::vector<int>> out;
    out.reserve(parts.size());
    for (Part &p : parts) {
        // each part from its least connected atom, then the smallest key
        int best = p.atoms[0];
        for (int t : p.atoms) {
            if (std::make_tuple(grade_[t], local_[t], refined[t]) <
                std::make_tuple(grade_[best], local_[best], refined[best]))
                best = t;
        }
        p.atoms.insert(p.atoms.begin(), best);  // the root first
        out.push_back(std::move(p.atoms));
    }
    return out;
}

std::vector<int> Plan::sorted_bonds(int atom) const {
    std::vector<int> out;
    for (int k : m_.atom_bonds[atom])
        if (member_[m_.other(k, atom)]) out.push_back(k);
    std::stable_sort(out.begin(), out.end(), [&](int x, int y) {
        const int rx = rank_[m_.other(x, atom)], ry = rank_[m_.other(y, atom)];
        if (rx != ry) return rx < ry;
        return m_.bonds[x].type < m_.bonds[y].type;
    });
    return out;
}

void Plan::walk(int start) {
    children_.assign(n_, {});
    ringbonds_.assign(n_, {});
    visitorder_.clear();
    starts_.clear();
    closures.clear();
    std::vector<char> visited(n_, 0), used(m_.bonds.size(), 0);
    std::vector<std::vector<int>> order;
    std::size_t next_part = 0;
    bool ordered = false;
    bool first = true;
    struct Frame {
        int atom;
        std::vector<int> bonds;
        std::size_t at;
    };
    while (true) {
        int root = -1;
        if (first && start >= 0) {
            root = start;
        } else {
            if (!ordered) {
                std::vector<int> left;
                for (int t = 0; t < n_; ++t)
                    if (member_[t] && !visited[t]) left.push_back(t);
                order = part_order(left);
                ordered = true;
            }
            while (next_part < order.size()) {
                const std::vector<int> &p = order[next_part++];
                if (!visited[p[1]]) {
                    root = p[0];
                    break;
                }
            }
            if (root < 0) break;
        }
        first = false;
        order_part(root);
        starts_.push_back(root);
        visited[root] = 1;
        visitorder_.push_back(root);
        std::vector<Frame> stack;
        stack.push_back({root, sorted_bonds(root), 0});
        while (!stack.empty()) {
            Frame &f = stack.back();
            bool advanced = false;
            while (f.at < f.bonds.size()) {
                const int k = f.bonds[f.at++];
                if (used[k]) continue;
                const int atom = f.atom, nb = m_.other(k, atom);
                used[k] = 1;
                if (visited[nb]) {
                    ringbonds_[nb].push_back(k);
                    ringbonds_[atom].push_back(k);
                    closures.push_back(k);
                    continue;
                }
                visited[nb] = 1;
                visitorder_.push_back(nb);
                children_[atom].emplace_back(k, nb);
                stack.push_back({nb, sorted_bonds(nb), 0});
                advanced = true;
                break;
            }
            if (!advanced) stack.pop_back();
        }
    }
}

int Plan::take_digit() {
    if (!free_.empty()) {
        auto it = std::min_element(free_.begin(), free_.end());
        const int d = *it;
        free_.erase(it);
        return d;
    }
    const int d = next_digit_++;
    if (d >= 10 && !heavy_) throw TooManyRings{"ring closures open at once: " + std::to_string(d)};
    if (d < 100) return d;
    throw TooManyRings{"more than 99 ring closures open at once"};
}

std::string bond_symbol(const Molecule &m, int k, int from) {
    const Bond &b = m.bonds[k];
    const bool both = m.atoms[from].aromatic && m.atoms[m.other(k, from)].aromatic;
    switch (b.type) {
        case SINGLE: return both ? "-" : "";
        case AROMATIC: return both ? "" : "~";
        case DOUBLE: return "=";
        case TRIPLE: return "#";
        default: return "$";
    }
}

std::string Plan::atom_text(int atom, bool) {
    const Atom &a = m_.atoms[atom];
    const long long hcount = a.hcount + extra_h_[atom];
    if (!a.charge && a.isotope.empty() && a.mark.empty() && organic_symbol(a.symbol, a.aromatic)) {
        long long used = 0;
        for (int k : m_.atom_bonds[atom])
            if (member_[m_.other(k, atom)]) used += valence_use(m_.bonds[k].type);
        if (implicit_h(a.symbol, a.aromatic, used) == hcount) return rich_symbol(a);
    }
    std::string s = "[" + a.isotope + rich_symbol(a);
    if (hcount) s += hcount == 1 ? std::string("H") : "H" + std::to_string(hcount);
    if (a.charge) {
        const long long q = a.charge < 0 ? -a.charge : a.charge;
        s += a.charge > 0 ? "+" : "-";
        if (q != 1) s += std::to_string(q);
    }
    if (!a.mark.empty()) s += ":" + a.mark;
    return s + "]";
}

void Plan::emit_from(int root, std::string &out, Written &w) {
    // An explicit stack: branches may nest as deep as the molecule is long.
    enum Kind { ATOM, BOND, OPEN, CLOSE };
    struct Item {
        Kind kind;
        int a, b;  // ATOM: atom, bond in; BOND: bond, from atom
    };
    std::vector<Item> todo{{ATOM, root, -1}};
    std::vector<std::tuple<int, int, bool>> rings;  // bond, digit, opening
    while (!todo.empty()) {
        const Item it = todo.back();
        todo.pop_back();
        if (it.kind == OPEN) {
            out += '(';
            continue;
        }
        if (it.kind == CLOSE) {
            out += ')';
            continue;
        }
        if (it.kind == BOND) {
            out += bond_symbol(m_, it.a, it.b);
            continue;
        }
        const int atom = it.a;
        w.order.push_back(m_.atoms[atom].numero);
        w.written.push_back(atom);
        // ring bonds: closings by their number, then openings
        std::vector<std::pair<int, int>> closing;
        std::vector<int> opening;
        const int me = position_[atom];
        for (int k : ringbonds_[atom]) {
            if (position_[m_.other(k, atom)] < me)
                closing.emplace_back(digit_[k], k);
            else
                opening.push_back(k);
        }
        std::stable_sort(closing.begin(), closing.end(),
                         [](const auto &x, const auto &y) { return x.first < y.first; });
        out += atom_text(atom, true);
        for (const auto &c : closing) {
            free_.push_back(c.first);
            out += digit_text(c.first);
        }
        for (int k : opening) {
            const int d = take_digit();
            digit_[k] = d;
            out += bond_symbol(m_, k, atom) + digit_text(d);
        }
        const auto &kids = children_[atom];
        if (kids.empty()) continue;
        todo.push_back({ATOM, kids.back().second, kids.back().first});
        todo.push_back({BOND, kids.back().first, atom});
        for (std::size_t i = kids.size() - 1; i-- > 0;) {
            todo.push_back({CLOSE, -1, -1});
            todo.push_back({ATOM, kids[i].second, kids[i].first});
            todo.push_back({BOND, kids[i].first, atom});
            todo.push_back({OPEN, -1, -1});
        }
    }
}

Written Plan::emit() {
    position_.assign(n_, -1);
    for (std::size_t i = 0; i < visitorder_.size(); ++i) position_[visitorder_[i]] = static_cast<int>(i);
    digit_.assign(m_.bonds.size(), 0);
    free_.clear();
    next_digit_ = 1;
    Written w;
    for (std::size_t k = 0; k < starts_.size(); ++k) {
        if (k) w.text += '.';
        emit_from(starts_[k], w.text, w);
    }
    return w;
}

void Plan::heavy_last() {
    std::vector<int> size(n_, 0);
    for (auto it = visitorder_.rbegin(); it != visitorder_.rend(); ++it) {
        int s = 1;
        for (const auto &kid : children_[*it]) s += size[kid.second];
        size[*it] = s;
    }
    for (auto &kids : children_)
        std::stable_sort(kids.begin(), kids.end(),
                         [&](const auto &x, const auto &y) { return size[x.second] < size[y.second]; });
    std::vector<int> visit;
    for (int root : starts_) {
        std::vector<int> stack{root};
        while (!stack.empty()) {
            const int atom = stack.back();
            stack.pop_back();
            visit.push_back(atom);
            const auto &kids = children_[atom];
            for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(it->second);
        }
    }
    visitorder_ = std::move(visit);
    heavy_ = true;
}

}  // namespace

std::vector<int> local_key_ranks(const Molecule &m) {
    const int n = static_cast<int>(m.atoms.size());
    struct Key {
        int z;
        const std::string *symbol;
        int aromatic;
        long long charge, total_h, grade;
        const std::string *isotope, *mark;
        bool operator<(const Key &o) const {
            return std::tie(z, *symbol, aromatic, charge, total_h, grade, *isotope, *mark) <
                   std::tie(o.z, *o.symbol, o.aromatic, o.charge, o.total_h, o.grade, *o.isotope, *o.mark);
        }
        bool operator==(const Key &o) const { return !(*this < o) && !(o < *this); }
    };
    std::vector<Key> keys;
    keys.reserve(n);
    for (int t = 0; t < n; ++t) {
        const Atom &a = m.atoms[t];
        long long hn = 0, grade = 0;
        for (int k : m.atom_bonds[t]) (m.atoms[m.other(k, t)].symbol == "H" ? hn : grade) += 1;
        keys.push_back({a.z, &a.symbol, a.aromatic ? 1 : 0, a.charge, a.hcount + hn, grade, &a.isotope, &a.mark});
    }
    std::vector<int> idx(n);
    std::iota(idx.begin(), idx.end(), 0);
    std::sort(idx.begin(), idx.end(), [&](int x, int y) { return keys[x] < keys[y]; });
    std::vector<int> out(n, 0);
    int r = -1;
    for (int i = 0; i < n; ++i) {
        if (i == 0 || keys[idx[i - 1]] < keys[idx[i]]) ++r;
        out[idx[i]] = r;
    }
    return out;
}

std::vector<int> ring_closures(const Molecule &m, int start) {
    Plan plan(m, false, true);
    plan.walk(start);
    return plan.closures;
}

Written write(const Molecule &m, int start, bool isomeric, bool full_h) {
    Plan plan(m, isomeric, full_h);
    plan.walk(start);
    Written w;
    try {
        w = plan.emit();
    } catch (const TooManyRings &) {
        // only molecules the usual order cannot write take the other one
        plan.heavy_last();
        try {
            w = plan.emit();
        } catch (const TooManyRings &e) {
            Written failed;
            failed.error = e.message;
            return failed;
        }
    }
    w.closures = plan.closures;
    return w;
}

}  // namespace korvel::kestrane::writer
