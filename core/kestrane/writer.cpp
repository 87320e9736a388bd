#include "writer.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <tuple>
#include <utility>

#include "invariants.hpp"
#include "ranking.hpp"
#include "short_sort.hpp"

namespace korvel::kestrane::writer {

namespace {
Rules &current_rules() {
    static Rules *r = new Rules();  // kept for the process
    return *r;
}
}  // namespace

const Rules &rules() { return current_rules(); }
void set_rules(Rules r) { current_rules() = std::move(r); }

namespace {

long long implicit_h(const std::string &symbol, bool aromatic, long long used) {
    const auto found = rules().valences.find(symbol);
    if (found == rules().valences.end() || found->second.empty()) return 0;
    const std::vector<long long> &v = found->second;
    if (aromatic) return std::max(0LL, v[0] - (used + 1));
    for (long long x : v)
        if (used <= x) return x - used;
    return 0;
}

bool organic_symbol(const std::string &s, bool aromatic) {
    return (aromatic ? rules().aromatic_organic : rules().organic).count(s) != 0;
}

bool is_h(const std::string &symbol) { return symbol.size() == 1 && symbol[0] == 'H'; }

void append_rich_symbol(std::string &out, const Atom &a) {
    if (!a.aromatic || a.symbol == "*") {
        out += a.symbol;
        return;
    }
    for (char c : a.symbol) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

void append_digit(std::string &out, int d) {
    if (d >= 10) out += '%';
    out += std::to_string(d);
}

struct TooManyRings {
    std::string message;
};

}  // namespace

std::vector<int> refined_ranks(const Molecule &m, const std::vector<int> &local) {
    std::vector<invariants::Edge> edges;
    edges.reserve(m.bonds.size());
    for (const Bond &b : m.bonds) edges.push_back({b.a, b.b, b.type});
    return invariants::rank_parts(local, edges).rank;
}

namespace {

class Plan {
public:
    // `keys`: the invariant ranks of the atoms when the caller has them
    // already (the local ones, and the refined ones or none).
    Plan(const Molecule &m, bool isomeric, bool full_h, KeyRanks *keys = nullptr)
        : m_(m), isomeric_(isomeric), n_(static_cast<int>(m.atoms.size())), member_(n_, 1), extra_h_(n_, 0),
          grade_(n_, 0), local_(keys ? std::move(keys->local) : local_key_ranks(m)), rank_(n_, 0), index_(n_, -1),
          seen_(n_, 0) {
        if (keys) refined_ = std::move(keys->refined);
        for (int t = 0; t < n_; ++t)
            for (int k : m_.atom_bonds[t])
                if (!is_h(m_.atoms[m_.other(k, t)].symbol)) ++grade_[t];
        if (!full_h) {
            for (int t = 0; t < n_; ++t) {
                if (!foldable(t)) continue;
                member_[t] = 0;
                ++extra_h_[m_.other(m_.atom_bonds[t][0], t)];
            }
        }
    }

    // `first_ranks` (per atom) orders the start atom's part in place of
    // the order seen from the start; `only_first` stops after that part.
    void walk(int start, const std::vector<int> *first_ranks = nullptr, bool only_first = false);
    Written emit();
    void heavy_last();
    bool heavy() const { return heavy_; }
    // False for a hydrogen token folded into its holder's count.
    bool member(int t) const { return member_[t] != 0; }
    // True when the isomeric text of the part of `atom` carries a
    // chirality or cis/trans mark.
    bool stereo_part(int atom);
    // The start atom and order of its part that write the smallest text.
    // `symmetries` (when given) gets the symmetries of the part met on the
    // way, `text` (when given) that text, `texts` every text written and
    // `complete` whether those are all the texts of the part from the atoms
    // alike to `start` (no choice among tied atoms left untried).
    std::pair<int, std::vector<int>> stereo_order(int start, std::vector<std::vector<int>> *symmetries = nullptr,
                                                  std::string *text = nullptr, std::set<std::string> *texts = nullptr,
                                                  bool *complete = nullptr);
    // The text of the part of `root` in the first of its orders.
    std::string first_text(int root);
    // The stereo marks the text of the part of `atom` writes (a cis/trans
    // mark counts two).
    int part_marks(int atom);
    // The neighbours of `atom` in the order a chirality mark names them,
    // -1 for a hydrogen without token or the lone pair of a centre with
    // three neighbours.
    std::vector<int> around(int atom) const;
    // True when two of `around` (a centre's neighbours) are alike, or with
    // `local` alike by their own kinds (hydrogens without an isotope all
    // alike).
    bool tied(const std::vector<int> &around, bool local = false);
    // The ranks refined over every connected part.
    const std::vector<int> &refined_keys() { return refined(); }
    // True when two alike neighbours of `atom` hang on it alone by a plain
    // single bond (two hydrogens, two methyls, two fluorines): exchanging
    // them changes nothing else, so a mark there names nothing.
    bool twin_leaves(int atom);
    // True when the text writes the chirality mark of `atom`.
    bool writes_mark(int atom) const;
    // The atoms of `root`'s part among the members, in the order the token
    // module's part search meets them (the tie-break of the order reads it).
    std::vector<int> part_of(int root);
    // The invariant key of `atom`: its local rank, then its refined one.
    std::pair<int, int> key(int atom) {
        ensure_keys();
        return {local_[atom], refined_[atom]};
    }

    std::vector<int> closures;

private:
    // The hydrogen tokens that go into their holder's count, as the token
    // module's `_WritePlan._foldable` decides (tests/test_shared_contracts.py
    // holds the two to the same answers).
    bool foldable(int t) const {
        const Atom &a = m_.atoms[t];
        if (!is_h(a.symbol) || m_.atom_bonds[t].size() != 1 || a.charge || !a.isotope.empty()) return false;
        if (!a.mark.empty() || a.chiral) return false;
        const Bond &b = m_.bonds[m_.atom_bonds[t][0]];
        if (is_h(m_.atoms[m_.other(m_.atom_bonds[t][0], t)].symbol) || b.type != SINGLE) return false;
        return !(isomeric_ && b.direction);
    }

    // The bonds among the members of `part`, atoms numbered by their place
    // in it (kept in index_).
    ranking::Graph part_graph(const std::vector<int> &part);
    void order_part(int root);
    std::vector<std::vector<int>> part_order(const std::vector<int> &left);
    // Appends to `out` the atom's bonds to members, in the walk's order.
    void sorted_bonds(int atom, std::vector<int> &out) const;
    void emit_from(int root, std::string &out, Written &w);
    int take_digit();
    void atom_text(std::string &out, int atom, int inbond, const std::vector<int> &ring_partners, int nkids);
    const char *bond_symbol(int k, int from);
    void stereo_systems();
    void ensure_keys();
    // The ranks refined over every connected part, computed once.
    const std::vector<int> &refined();
    int chirality_for(int atom, const std::vector<int> &written) const;
    bool meaningless_mark(int atom, const std::vector<int> &around);
    // `whole` (when given) becomes true when every choice was given.
    std::vector<std::vector<int>> all_orders(int root, std::size_t limit, bool *whole = nullptr);
    // True when mapping the atoms written at each place of one text onto
    // those of an equal text keeps every key and bond: a symmetry.
    bool symmetry(const std::vector<int> &from, const std::vector<int> &to, std::vector<int> &image);
    // The atom that `atom` hangs on by its one bond, unmarked, when that
    // atom is a member without a chirality mark; -1 otherwise.
    int lone_holder(int atom) const;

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
    std::vector<std::pair<int, int>> closing_;  // one atom's ring bonds, while it is written
    std::vector<int> opening_, partners_;
    // stereo
    std::vector<int> refined_;           // rank over the whole part, when needed
    std::vector<int> comp_, comp_marks_;  // whole part of every atom; the stereo marks its text writes
    std::vector<int> system_;            // per bond, its cis/trans system (-1: none)
    std::vector<int> flip_;              // per system: 0 not yet written, 1 or -1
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
    const ranking::Graph g = part_graph(part);
    std::vector<int> initial;
    initial.reserve(part.size());
    for (int t : part) initial.push_back(local_[t]);
    const std::vector<int> ranks = ranking::order_from(g, initial, index_[root]);
    for (std::size_t i = 0; i < part.size(); ++i) rank_[part[i]] = ranks[i];
}

ranking::Graph Plan::part_graph(const std::vector<int> &part) {
    for (std::size_t i = 0; i < part.size(); ++i) index_[part[i]] = static_cast<int>(i);
    ranking::Graph g;
    g.start.reserve(part.size() + 1);
    // about two entries per atom in a molecule
    g.nbr.reserve(2 * part.size() + 8);
    g.bond.reserve(2 * part.size() + 8);
    for (int t : part) {
        for (int k : m_.atom_bonds[t]) {
            const int nb = m_.other(k, t);
            if (!member_[nb]) continue;
            g.nbr.push_back(index_[nb]);
            g.bond.push_back(m_.bonds[k].type);
        }
        g.start.push_back(static_cast<int>(g.nbr.size()));
    }
    return g;
}

std::vector<std::vector<int>> Plan::part_order(const std::vector<int> &left) {
    if (left.empty()) return {};  // every part written: nothing to rank
    // Invariant keys: the local key, then the rank refined over the whole
    // connected part (hydrogen tokens included).
    const std::vector<int> &refined = this->refined();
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

void Plan::sorted_bonds(int atom, std::vector<int> &out) const {
    const std::size_t from = out.size();
    for (int k : m_.atom_bonds[atom])
        if (member_[m_.other(k, atom)]) out.push_back(k);
    auto less = [&](int x, int y) {
        const int rx = rank_[m_.other(x, atom)], ry = rank_[m_.other(y, atom)];
        if (rx != ry) return rx < ry;
        return m_.bonds[x].type < m_.bonds[y].type;
    };
    stable_sort_short(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), less);
}

void Plan::walk(int start, const std::vector<int> *first_ranks, bool only_first) {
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
    // The frames' bond lists lie one after the other on a stack of their own.
    struct Frame {
        int atom;
        std::size_t begin, at, end;
    };
    std::vector<int> bonds;
    std::vector<Frame> stack;
    bonds.reserve(2 * m_.bonds.size() + 2);
    stack.reserve(static_cast<std::size_t>(n_) + 1);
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
        if (!first && only_first) break;
        if (first && first_ranks && root == start) {
            for (int t : part_of(root)) rank_[t] = (*first_ranks)[t];
        } else if (!first && isomeric_ && stereo_part(root)) {
            // every part with stereo marks, as the first one: the order that
            // writes the smallest text, whichever alike atom it starts from
            std::vector<int> ranks;
            std::tie(root, ranks) = stereo_order(root);
            for (int t : part_of(root)) rank_[t] = ranks[t];
        } else {
            order_part(root);
        }
        first = false;
        starts_.push_back(root);
        visited[root] = 1;
        visitorder_.push_back(root);
        bonds.clear();
        sorted_bonds(root, bonds);
        stack.push_back({root, 0, 0, bonds.size()});
        while (!stack.empty()) {
            Frame &f = stack.back();
            bool advanced = false;
            while (f.at < f.end) {
                const int k = bonds[f.at++];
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
                const std::size_t from = bonds.size();
                sorted_bonds(nb, bonds);
                stack.push_back({nb, from, from, bonds.size()});  // `f` is not read again
                advanced = true;
                break;
            }
            if (!advanced) {
                bonds.resize(f.begin);
                stack.pop_back();
            }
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

const char *Plan::bond_symbol(int k, int from) {
    const Bond &b = m_.bonds[k];
    const bool both = m_.atoms[from].aromatic && m_.atoms[m_.other(k, from)].aromatic;
    const bool marked = isomeric_ && b.direction && (b.type == SINGLE || (b.type == AROMATIC && both));
    switch (marked ? SINGLE : b.type) {
        case SINGLE: {
            if (!marked) return both ? "-" : "";
            int d = from == b.a ? b.direction : -b.direction;
            const int sys = system_.empty() ? -1 : system_[k];
            if (sys >= 0) {
                // the first cis/trans mark of a system is always "/"
                if (flip_[sys] == 0) flip_[sys] = d > 0 ? 1 : -1;
                if (flip_[sys] < 0) d = -d;
            }
            return d > 0 ? "/" : "\\";
        }
        case AROMATIC: return both ? "" : "~";
        case DOUBLE: return "=";
        case TRIPLE: return "#";
        default: return "$";
    }
}

void Plan::atom_text(std::string &out, int atom, int inbond, const std::vector<int> &ring_partners, int nkids) {
    const Atom &a = m_.atoms[atom];
    const long long hcount = a.hcount + extra_h_[atom];
    const char *chirality = "";
    if (isomeric_ && a.chiral) {
        std::vector<int> written;
        if (inbond >= 0) written.push_back(m_.other(inbond, atom));
        const long long around = static_cast<long long>(ring_partners.size()) + nkids + (inbond >= 0 ? 1 : 0);
        for (long long i = 0; i < hcount; ++i) written.push_back(-1);
        written.insert(written.end(), ring_partners.begin(), ring_partners.end());
        for (const auto &kid : children_[atom]) written.push_back(kid.second);
        // the lone pair of a centre with three neighbours stands where a
        // hydrogen would, as the reader takes it
        if (!hcount && around == 3) written.insert(written.begin() + (inbond >= 0 ? 1 : 0), -1);
        int value = a.tetrahedral ? chirality_for(atom, written) : 0;
        // two neighbours alike and no other stereo mark that could tell
        // them apart: both marks name the same molecule, so one fixed mark
        // keeps the text independent of the input
        if (value && meaningless_mark(atom, written)) value = 1;
        if (value) chirality = value == 1 ? "@" : "@@";
    }
    if (!*chirality && !a.charge && a.isotope.empty() && a.mark.empty() && organic_symbol(a.symbol, a.aromatic)) {
        long long used = 0;
        for (int k : m_.atom_bonds[atom])
            if (member_[m_.other(k, atom)]) used += valence_use(m_.bonds[k].type);
        if (implicit_h(a.symbol, a.aromatic, used) == hcount) return append_rich_symbol(out, a);
    }
    out += '[';
    out += a.isotope;
    append_rich_symbol(out, a);
    out += chirality;
    if (hcount) {
        out += 'H';
        if (hcount != 1) out += std::to_string(hcount);
    }
    if (a.charge) {
        const long long q = a.charge < 0 ? -a.charge : a.charge;
        out += a.charge > 0 ? '+' : '-';
        if (q != 1) out += std::to_string(q);
    }
    if (!a.mark.empty()) {
        out += ':';
        out += a.mark;
    }
    out += ']';
}

// Parity (0 even, 1 odd) of the permutation taking `source` to `target`
// (items compared as they are: -1 stands for every hydrogen without token).
int permutation_parity(const std::vector<int> &source, const std::vector<int> &target) {
    std::vector<int> perm;
    for (int item : source) {
        int at = -1;
        for (std::size_t i = 0; i < target.size(); ++i)
            if (target[i] == item) at = static_cast<int>(i);  // the last, as a table of places keeps it
        perm.push_back(at);
    }
    int parity = 0;
    std::vector<char> seen(perm.size(), 0);
    for (std::size_t i = 0; i < perm.size(); ++i) {
        if (seen[i]) continue;
        int j = static_cast<int>(i), length = 0;
        while (j >= 0 && !seen[j]) {
            seen[j] = 1;
            j = perm[j];
            ++length;
        }
        parity ^= (length - 1) & 1;
    }
    return parity;
}

int Plan::chirality_for(int atom, const std::vector<int> &written) const {
    const Atom &a = m_.atoms[atom];
    if (!a.chirality) return 0;
    const std::vector<int> &stored = a.stored;
    if (stored.size() != written.size()) return 0;
    auto present = [&](int item) {
        return item >= 0 && std::find(written.begin(), written.end(), item) != written.end();
    };
    std::vector<int> slots;
    for (std::size_t i = 0; i < stored.size(); ++i)
        if (!present(stored[i])) slots.push_back(static_cast<int>(i));
    std::vector<int> unnamed;
    for (int x : written) {
        const bool named = x >= 0 && std::find(stored.begin(), stored.end(), x) != stored.end();
        if (!named) unnamed.push_back(x);
    }
    if (slots.size() != unnamed.size() || slots.size() > 1) return 0;
    std::vector<int> mapped = stored;
    if (!slots.empty()) {
        const int spare = unnamed[0];
        if (!(spare < 0 || is_h(m_.atoms[spare].symbol))) return 0;
        mapped[slots[0]] = spare;
    }
    return permutation_parity(mapped, written) ? 3 - a.chirality : a.chirality;
}

bool Plan::writes_mark(int atom) const {
    const Atom &a = m_.atoms[atom];
    if (!a.tetrahedral || !member_[atom]) return false;
    std::vector<int> written;
    for (int k : m_.atom_bonds[atom]) {
        const int nb = m_.other(k, atom);
        if (member_[nb]) written.push_back(nb);
    }
    const long long hcount = a.hcount + extra_h_[atom];
    const long long hs = hcount ? hcount : (written.size() == 3 ? 1 : 0);
    for (long long i = 0; i < hs; ++i) written.push_back(-1);
    return chirality_for(atom, written) != 0;
}

const std::vector<int> &Plan::refined() {
    if (refined_.empty() && n_ > 0) refined_ = refined_ranks(m_, local_);
    return refined_;
}

void Plan::ensure_keys() {
    if (!comp_.empty() || n_ == 0) return;
    refined();
    comp_.assign(n_, -1);
    comp_marks_.clear();
    for (int seed = 0; seed < n_; ++seed) {
        if (comp_[seed] >= 0) continue;
        const int id = static_cast<int>(comp_marks_.size());
        int chiral = 0;
        bool direction = false;
        std::vector<int> todo{seed};
        comp_[seed] = id;
        while (!todo.empty()) {
            const int t = todo.back();
            todo.pop_back();
            if (writes_mark(t)) ++chiral;
            for (int k : m_.atom_bonds[t]) {
                if (m_.bonds[k].direction) direction = true;
                const int nb = m_.other(k, t);
                if (comp_[nb] < 0) {
                    comp_[nb] = id;
                    todo.push_back(nb);
                }
            }
        }
        comp_marks_.push_back(chiral + (direction ? 2 : 0));
    }
}

bool Plan::tied(const std::vector<int> &around, bool local) {
    if (!local) ensure_keys();
    std::vector<std::pair<int, int>> keys;
    for (int item : around) {
        if (item < 0 || (is_h(m_.atoms[item].symbol) && m_.atoms[item].isotope.empty()))
            keys.emplace_back(-1, -1);
        else
            keys.emplace_back(local_[item], local ? 0 : refined_[item]);
    }
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

bool Plan::meaningless_mark(int atom, const std::vector<int> &around) {
    return tied(around) && part_marks(atom) <= 1;
}

int Plan::part_marks(int atom) {
    ensure_keys();
    return comp_marks_[comp_[atom]];
}

std::vector<int> Plan::around(int atom) const {
    std::vector<int> out;
    for (int k : m_.atom_bonds[atom]) {
        const int nb = m_.other(k, atom);
        if (member_[nb]) out.push_back(nb);
    }
    const long long hcount = m_.atoms[atom].hcount + extra_h_[atom];
    const long long free = hcount ? hcount : (out.size() == 3 ? 1 : 0);
    out.insert(out.begin(), static_cast<std::size_t>(free), -1);
    return out;
}

bool Plan::twin_leaves(int atom) {
    ensure_keys();
    std::vector<std::pair<int, int>> leaves;
    for (int k : m_.atom_bonds[atom]) {
        const int nb = m_.other(k, atom);
        const Bond &b = m_.bonds[k];
        if (!member_[nb] || m_.atom_bonds[nb].size() != 1 || b.type != SINGLE || b.direction ||
            m_.atoms[nb].chiral)
            continue;
        leaves.emplace_back(local_[nb], refined_[nb]);
    }
    std::sort(leaves.begin(), leaves.end());
    return std::adjacent_find(leaves.begin(), leaves.end()) != leaves.end();
}

void Plan::stereo_systems() {
    system_.clear();
    flip_.clear();
    if (!isomeric_) return;
    const int nb = static_cast<int>(m_.bonds.size());
    std::vector<int> parent(nb, -2);  // -2: not a directional bond
    std::vector<int> directional;
    for (int t = 0; t < n_; ++t) {
        if (!member_[t]) continue;
        for (int k : m_.atom_bonds[t]) {
            if (m_.bonds[k].direction && (m_.bonds[k].type == SINGLE || m_.bonds[k].type == AROMATIC) &&
                parent[k] == -2) {
                parent[k] = k;
                directional.push_back(k);
            }
        }
    }
    if (directional.empty()) return;
    auto find = [&](int x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    };
    auto marked_end = [&](int end) {
        for (int c : m_.atom_bonds[end])
            if (parent[c] != -2) return true;
        return false;
    };
    for (int b : directional) {
        for (int atom : {m_.bonds[b].a, m_.bonds[b].b})
            for (int d : m_.atom_bonds[atom]) {
                // only a double bond marked at both ends ties the marks
                // around it: a lone mark by a C=O says nothing of how the
                // marks on either side of that carbon stand to each other
                if (m_.bonds[d].type != DOUBLE || !marked_end(m_.bonds[d].a) || !marked_end(m_.bonds[d].b))
                    continue;
                for (int end : {m_.bonds[d].a, m_.bonds[d].b})
                    for (int c : m_.atom_bonds[end]) {
                        if (parent[c] == -2) continue;
                        const int ra = find(b), rb = find(c);
                        if (ra != rb) parent[ra] = rb;
                    }
            }
    }
    system_.assign(nb, -1);
    for (int b : directional) system_[b] = find(b);
    flip_.assign(nb, 0);
}

bool Plan::stereo_part(int atom) {
    ensure_keys();
    return comp_marks_[comp_[atom]] > 0;
}

std::vector<std::vector<int>> Plan::all_orders(int root, std::size_t limit, bool *whole) {
    const std::vector<int> part = part_of(root);
    const int np = static_cast<int>(part.size());
    const ranking::Graph g = part_graph(part);
    std::vector<int> first;
    std::vector<char> terminal;
    for (int t : part) {
        first.push_back(t == root ? 0 : local_[t] + 1);
        // Atoms on a single bond (hydrogens, halogens, =O) are told apart
        // last: two of them still tied then hang on the same atom and give
        // the same text.  Trying each would spend the tries on them.
        terminal.push_back(m_.atom_bonds[t].size() == 1);
    }
    std::vector<std::vector<int>> out;
    std::vector<std::vector<int>> todo{ranking::refine(g, first)};
    while (!todo.empty() && out.size() < limit) {
        std::vector<int> ranks = std::move(todo.back());
        todo.pop_back();
        std::vector<int> count(np, 0), firstof(np, -1);
        for (int i = 0; i < np; ++i) {
            if (firstof[ranks[i]] < 0) firstof[ranks[i]] = i;
            ++count[ranks[i]];
        }
        int lowest = -1;
        for (int r = 0; r < np; ++r) {
            if (count[r] >= 2 && !terminal[firstof[r]]) {
                lowest = r;
                break;
            }
        }
        if (lowest < 0) {
            // No tie left but among atoms on a single bond, each class of
            // them on one atom (the others stand alone): setting them apart
            // one at a time, the lowest-numbered first, splits nothing else,
            // so they take the order of their numbers, all at once (one
            // refinement per methyl made a molecule with its hydrogens
            // written quadratic).
            std::vector<int> order(np);
            std::iota(order.begin(), order.end(), 0);
            std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return ranks[x] < ranks[y]; });
            std::vector<int> full(n_, 0);
            for (int k = 0; k < np; ++k) full[part[order[k]]] = k;
            out.push_back(std::move(full));
            continue;
        }
        std::vector<int> members;
        for (int i = 0; i < np; ++i)
            if (ranks[i] == lowest) members.push_back(i);
        // depth first, the lowest-numbered atom first
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
            std::vector<int> labels(np);
            for (int i = 0; i < np; ++i) labels[i] = 2 * ranks[i] + (i == *it ? 0 : 1);
            todo.push_back(ranking::refine(g, labels));
        }
    }
    if (whole) *whole = todo.empty();
    return out;
}

void Plan::emit_from(int root, std::string &out, Written &w) {
    // An explicit stack: branches may nest as deep as the molecule is long.
    enum Kind { ATOM, BOND, OPEN, CLOSE };
    struct Item {
        Kind kind;
        int a, b;  // ATOM: atom, bond in; BOND: bond, from atom
    };
    std::vector<Item> todo;
    todo.reserve(static_cast<std::size_t>(n_) + 8);
    todo.push_back({ATOM, root, -1});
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
            out += bond_symbol(it.a, it.b);
            continue;
        }
        const int atom = it.a;
        w.order.push_back(m_.atoms[atom].numero);
        w.written.push_back(atom);
        // ring bonds: closings by their number, then openings
        std::vector<std::pair<int, int>> &closing = closing_;
        std::vector<int> &opening = opening_, &partners = partners_;
        closing.clear();
        opening.clear();
        partners.clear();
        const int me = position_[atom];
        for (int k : ringbonds_[atom]) {
            if (position_[m_.other(k, atom)] < me)
                closing.emplace_back(digit_[k], k);
            else
                opening.push_back(k);
        }
        stable_sort_short(closing.begin(), closing.end(),
                          [](const auto &x, const auto &y) { return x.first < y.first; });
        for (const auto &c : closing) partners.push_back(m_.other(c.second, atom));
        for (int k : opening) partners.push_back(m_.other(k, atom));
        atom_text(out, atom, it.b, partners, static_cast<int>(children_[atom].size()));
        for (const auto &c : closing) {
            free_.push_back(c.first);
            append_digit(out, c.first);
        }
        for (int k : opening) {
            const int d = take_digit();
            digit_[k] = d;
            out += bond_symbol(k, atom);
            append_digit(out, d);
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
    stereo_systems();
    Written w;
    w.order.reserve(visitorder_.size());
    w.written.reserve(visitorder_.size());
    w.text.reserve(2 * visitorder_.size() + 16);
    for (std::size_t k = 0; k < starts_.size(); ++k) {
        if (k) w.text += '.';
        emit_from(starts_[k], w.text, w);
    }
    return w;
}

namespace {

// Atoms joined by the symmetries found so far, and the classes that hold
// an atom whose texts were all written.
class Orbits {
public:
    explicit Orbits(int n) : parent_(n), done_(n, 0) { std::iota(parent_.begin(), parent_.end(), 0); }
    int find(int x) {
        int root = x;
        while (parent_[root] != root) root = parent_[root];
        while (parent_[x] != root) {
            const int next = parent_[x];
            parent_[x] = root;
            x = next;
        }
        return root;
    }
    void join(int a, int b) {
        a = find(a);
        b = find(b);
        if (a == b) return;
        parent_[a] = b;
        done_[b] = static_cast<char>(done_[a] | done_[b]);
    }
    void mark(int x) { done_[find(x)] = 1; }
    bool tried(int x) { return done_[find(x)] != 0; }

private:
    std::vector<int> parent_;
    std::vector<char> done_;
};

}  // namespace

bool Plan::symmetry(const std::vector<int> &from, const std::vector<int> &to, std::vector<int> &image) {
    if (from.size() != to.size()) return false;
    image.assign(n_, -1);
    for (std::size_t i = 0; i < from.size(); ++i) image[from[i]] = to[i];
    const std::vector<int> &refined = this->refined();
    std::vector<std::pair<int, int>> mine, theirs;
    for (int t : from) {
        const int u = image[t];
        if (u < 0 || local_[u] != local_[t] || refined[u] != refined[t]) return false;
        mine.clear();
        theirs.clear();
        for (int k : m_.atom_bonds[t]) {
            const int nb = m_.other(k, t);
            if (!member_[nb]) continue;
            if (image[nb] < 0) return false;
            mine.emplace_back(image[nb], m_.bonds[k].type);
        }
        for (int k : m_.atom_bonds[u]) {
            const int nb = m_.other(k, u);
            if (member_[nb]) theirs.emplace_back(nb, m_.bonds[k].type);
        }
        if (mine.size() != theirs.size()) return false;
        std::sort(mine.begin(), mine.end());
        std::sort(theirs.begin(), theirs.end());
        if (mine != theirs) return false;
    }
    return true;
}

std::pair<int, std::vector<int>> Plan::stereo_order(int start, std::vector<std::vector<int>> *symmetries,
                                                    std::string *text, std::set<std::string> *texts,
                                                    bool *complete) {
    // Atoms alike in the graph but not in their stereo marks (the
    // bridgeheads of a cage) give different texts of one molecule depending
    // on which of them the order takes first: each of the atoms alike to
    // the start, and each choice among tied atoms, is tried, and the
    // smallest text kept.  Two orders that write the same text map the
    // atoms written at each place onto each other, a symmetry of the part:
    // an atom that the symmetries found map onto a start tried in full
    // writes the same texts and is not tried again (around a ring of n
    // alike atoms, a few texts instead of one per atom).
    ensure_keys();
    std::vector<int> roots{start};
    for (int t : part_of(start))
        if (t != start && local_[t] == local_[start] && refined_[t] == refined_[start]) roots.push_back(t);
    bool have = false;
    std::string best_text;
    std::pair<int, std::vector<int>> best;
    Orbits orbits(n_);
    std::map<std::string, std::vector<int>> seen;  // text -> the atoms in the order it wrote them
    std::vector<int> image;
    if (complete) *complete = true;
    for (int root : roots) {
        if (orbits.tried(root)) continue;
        bool whole = false;
        for (std::vector<int> &ranks : all_orders(root, rules().stereo_orders, &whole)) {
            Plan trial = *this;
            trial.walk(root, &ranks, true);
            Written w;
            try {
                w = trial.emit();
            } catch (const TooManyRings &) {
                trial.heavy_last();
                w = trial.emit();
            }
            const auto found = seen.find(w.text);
            if (found == seen.end()) {
                seen.emplace(w.text, w.written);
            } else if (found->second != w.written && symmetry(found->second, w.written, image)) {
                for (int t : found->second) orbits.join(t, image[t]);
                if (symmetries) symmetries->push_back(image);
            }
            if (!have || w.text < best_text) {
                have = true;
                best_text = std::move(w.text);
                best = {root, std::move(ranks)};
            }
        }
        if (!whole) {
            if (complete) *complete = false;
            continue;
        }
        orbits.mark(root);
        // the other alike atoms on a single unmarked bond to the same atom
        // (the hydrogens of a methyl, that atom without a chirality mark)
        // are its images by swapping the two: they write the same texts
        const int twin_of = lone_holder(root);
        if (twin_of < 0) continue;
        for (int other : roots)
            if (other != root && lone_holder(other) == twin_of &&
                m_.bonds[m_.atom_bonds[other][0]].type == m_.bonds[m_.atom_bonds[root][0]].type)
                orbits.join(other, root);
    }
    if (text) *text = std::move(best_text);
    if (texts)
        for (const auto &entry : seen) texts->insert(entry.first);
    return best;
}

std::string Plan::first_text(int root) {
    std::vector<std::vector<int>> orders = all_orders(root, 1);
    Plan trial = *this;
    trial.walk(root, &orders.front(), true);
    try {
        return trial.emit().text;
    } catch (const TooManyRings &) {
        trial.heavy_last();
        return trial.emit().text;
    }
}

int Plan::lone_holder(int atom) const {
    if (m_.atom_bonds[atom].size() != 1) return -1;
    const int k = m_.atom_bonds[atom][0];
    const int holder = m_.other(k, atom);
    if (m_.bonds[k].direction != 0 || !member_[holder] || m_.atoms[holder].chiral) return -1;
    return holder;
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

namespace {

// Dense ranks of the texts that `text(t)` gives the atoms, in the order the
// texts compare: a molecule has a few distinct symbols, isotopes and marks.
template <typename Text>
std::vector<int> text_ranks(int n, Text &&text) {
    std::vector<const std::string *> distinct;
    std::vector<int> slot(n, 0);
    int same = 0;
    while (same < n && text(same) == text(0)) ++same;
    if (same == n) return slot;  // one text for all (no isotope, no class: the rule)
    for (int t = 0; t < n; ++t) {
        const std::string &x = text(t);
        std::size_t i = 0;
        while (i < distinct.size() && *distinct[i] != x) ++i;
        if (i == distinct.size()) distinct.push_back(&x);
        slot[t] = static_cast<int>(i);
    }
    std::vector<int> order(distinct.size()), rank(distinct.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int x, int y) { return *distinct[x] < *distinct[y]; });
    for (std::size_t r = 0; r < order.size(); ++r) rank[order[r]] = static_cast<int>(r);
    for (int &v : slot) v = rank[v];
    return slot;
}

}  // namespace

// The ranks invariants::key_ranks gives the atoms' local keys, with every
// text replaced by its rank among the molecule's texts (the same order).
std::vector<int> local_key_ranks(const Molecule &m) {
    const int n = static_cast<int>(m.atoms.size());
    const std::vector<int> symbol = text_ranks(n, [&](int t) -> const std::string & { return m.atoms[t].symbol; });
    const std::vector<int> isotope = text_ranks(n, [&](int t) -> const std::string & { return m.atoms[t].isotope; });
    const std::vector<int> mark = text_ranks(n, [&](int t) -> const std::string & { return m.atoms[t].mark; });
    using Key = std::array<long long, 8>;  // as invariants::LocalKey orders its fields
    std::vector<Key> keys(n);
    for (int t = 0; t < n; ++t) {
        const Atom &a = m.atoms[t];
        long long hn = 0, grade = 0;
        for (int b : m.atom_bonds[t]) (is_h(m.atoms[m.other(b, t)].symbol) ? hn : grade) += 1;
        keys[t] = {a.z, symbol[t], a.aromatic ? 1 : 0, a.charge, a.hcount + hn, grade, isotope[t], mark[t]};
    }
    return invariants::dense_ranks(keys);
}

std::vector<int> ring_closures(const Molecule &m, int start) {
    Plan plan(m, false, true);
    plan.walk(start);
    return plan.closures;
}

Written write(const Molecule &m, int start, bool isomeric, bool full_h, KeyRanks *keys) {
    Plan plan(m, isomeric, full_h, keys);
    Written w;
    try {
        std::vector<int> ranks;
        const std::vector<int> *first_ranks = nullptr;
        // a folded hydrogen is not written as an atom: the walk starts as
        // for a token outside the list
        if (start >= 0 && !plan.member(start)) start = -1;
        if (isomeric && start >= 0 && plan.stereo_part(start)) {
            std::tie(start, ranks) = plan.stereo_order(start);
            first_ranks = &ranks;
        }
        plan.walk(start, first_ranks);
        try {
            w = plan.emit();
        } catch (const TooManyRings &) {
            // only molecules the usual order cannot write take the other one
            plan.heavy_last();
            w = plan.emit();
        }
    } catch (const TooManyRings &e) {
        Written failed;
        failed.error = e.message;
        return failed;
    }
    w.closures = plan.closures;
    return w;
}

// A tetrahedral mark on a flat atom (boron, carbon, nitrogen or oxygen with
// a double, triple or aromatic bond) names nothing: its neighbours lie in
// one plane.  The middle atom of a cumulene (two double bonds) is left to
// the marks' own reading.  Heavier atoms keep theirs: a sulfoxide's or a
// phosphine oxide's double bond leaves a centre.
static bool flat_centre(const Molecule &m, int atom) {
    const Atom &a = m.atoms[atom];
    if (a.symbol != "B" && a.symbol != "C" && a.symbol != "N" && a.symbol != "O") return false;
    int doubles = 0;
    bool flat = a.aromatic;
    for (int k : m.atom_bonds[atom]) {
        const int type = m.bonds[k].type;
        if (type == DOUBLE) ++doubles;
        if (type != SINGLE) flat = true;
    }
    return flat && doubles != 2;
}

std::vector<int> meaningless_marks(const Molecule &m) {
    const int n = static_cast<int>(m.atoms.size());
    KeyRanks keys;  // the atoms' keys, which no mark changes: ranked once
    {
        bool open = false;
        for (int t = 0; t < n && !open; ++t) open = m.atoms[t].tetrahedral;
        if (!open) return {};
        // A mark the text carries, on an atom whose neighbours differ by
        // their own kinds already, names a centre whatever else the molecule
        // holds: most marked molecules are done here.
        keys.local = local_key_ranks(m);
        KeyRanks local = keys;
        Plan plan(m, true, true, &local);
        open = false;
        for (int t = 0; t < n && !open; ++t)
            open = m.atoms[t].tetrahedral &&
                   (!plan.writes_mark(t) || flat_centre(m, t) || plan.tied(plan.around(t), true));
        if (!open) return {};
    }
    Molecule work = m;
    std::vector<int> out;
    auto drop = [&](const std::vector<int> &found) {
        for (int t : found) {
            Atom &a = work.atoms[t];
            a.chiral = a.tetrahedral = false;
            a.chirality = 0;
            a.stored.clear();
            out.push_back(t);
        }
    };
    {
        // marks the text cannot carry and those of flat atoms; then those
        // that two alike leaves void, once the leaves' own marks (which
        // never name anything) are gone
        KeyRanks held = keys;
        Plan plan(work, true, true, &held);
        keys.refined = plan.refined_keys();
        std::vector<int> found;
        for (int t = 0; t < n; ++t)
            if (work.atoms[t].tetrahedral && (!plan.writes_mark(t) || flat_centre(work, t))) found.push_back(t);
        drop(found);
    }
    {
        KeyRanks held = keys;
        Plan plan(work, true, true, &held);
        std::vector<int> found;
        for (int t = 0; t < n; ++t)
            if (work.atoms[t].tetrahedral && plan.twin_leaves(t)) found.push_back(t);
        drop(found);
    }
    // A centre with alike neighbours names a stereo feature only where
    // another mark tells them apart: then the part with the mark mirrored is
    // another molecule, none of whose texts is one of the part's.  Where
    // every text of the part from its start atoms was written, one text of
    // the mirrored part tells; else their smallest texts are compared.  Two
    // marks that each name nothing may name something together (around a
    // ring of three alike centres, one turned against the other two, either
    // of those two names nothing, but not both): of a part, one goes at a
    // time, the first its smallest text writes, and the others are looked
    // at again.  A mark alone in its part goes at once.
    struct PartTexts {
        std::string smallest;
        std::set<std::string> all;
        bool complete = false;
        std::vector<int> ranks;  // the places of the atoms in the smallest text
        int chosen = -1;         // the first of its marks found to name nothing
    };
    while (true) {
        KeyRanks held = keys;
        Plan plan(work, true, true, &held);
        std::vector<int> found;
        std::map<int, PartTexts> texts;  // per part (its start atom), its texts as it stands
        for (int t = 0; t < n; ++t) {
            if (!work.atoms[t].tetrahedral || !plan.tied(plan.around(t))) continue;
            if (plan.part_marks(t) <= 1) {
                found.push_back(t);
                continue;
            }
            // the part's start: the first atom of the smallest key, the same
            // for every atom of the part
            std::vector<int> part = plan.part_of(t);
            const int start = *std::min_element(part.begin(), part.end(), [&](int x, int y) {
                return std::make_pair(plan.key(x), x) < std::make_pair(plan.key(y), y);
            });
            try {
                auto held = texts.find(start);
                if (held == texts.end()) {
                    PartTexts part_texts;
                    part_texts.ranks =
                        plan.stereo_order(start, nullptr, &part_texts.smallest, &part_texts.all, &part_texts.complete)
                            .second;
                    held = texts.emplace(start, std::move(part_texts)).first;
                }
                PartTexts &known = held->second;
                Atom &a = work.atoms[t];
                a.chirality = 3 - a.chirality;
                bool alike = false;
                try {
                    if (known.complete) {
                        alike = known.all.count(plan.first_text(start)) != 0;
                    } else {
                        std::string mirror;
                        plan.stereo_order(start, nullptr, &mirror);
                        alike = mirror == known.smallest;
                    }
                } catch (...) {
                    a.chirality = 3 - a.chirality;
                    throw;
                }
                a.chirality = 3 - a.chirality;
                if (alike && (known.chosen < 0 || known.ranks[t] < known.ranks[known.chosen])) known.chosen = t;
            } catch (const TooManyRings &) {
                // a part no text can write: the mark stays as read
            }
        }
        for (const auto &entry : texts)
            if (entry.second.chosen >= 0) found.push_back(entry.second.chosen);
        if (found.empty()) break;
        drop(found);
    }
    std::sort(out.begin(), out.end());
    return out;
}

StereoSearch stereo_search(const Molecule &m, int start) {
    Plan plan(m, true, true);
    StereoSearch out;
    try {
        std::tie(out.root, out.ranks) = plan.stereo_order(start, &out.symmetries);
    } catch (const TooManyRings &) {
        return StereoSearch{};  // the token module raises it
    }
    return out;
}

}  // namespace korvel::kestrane::writer
