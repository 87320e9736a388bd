/*
 * Copies a Python token list into a MolView for the graph code. snapshot first owns every token
 * and records its position, then walks each token's cbonds so each bond object becomes one
 * MolBond, indexed in the order it is first met. Bonds whose second end was not met are then asked
 * for it through linkedto. Bond and atom fields are read only when their bit is set in `fields`.
 * position and bond_index map Python objects back to those indices.
 */
#include "molview.hpp"

#include <climits>

#include "conversions.hpp"
#include "pyops.hpp"

namespace korvel {

// Looks up by object identity, not equality: an equal but distinct token gives -1. The keys stay
// valid because v.tokens holds a reference to each one.
int MolView::position(const py::handle &token) const {
    auto it = token_index_.find(token.ptr());
    return it == token_index_.end() ? -1 : it->second;
}

int MolView::bond_index(const py::handle &bond) const {
    auto it = bond_index_.find(bond.ptr());
    return it == bond_index_.end() ? -1 : it->second;
}

// The kinds are tried in the order single, double, aromatic, and the first equal one wins. A kind
// left null is skipped.
BondKind BondKinds::of(const py::handle &bond_type) const {
    if (single_bond && py_eq(bond_type, single_bond)) return BondKind::Single;
    if (double_bond && py_eq(bond_type, double_bond)) return BondKind::Double;
    if (aromatic_bond && py_eq(bond_type, aromatic_bond)) return BondKind::Aromatic;
    return BondKind::Other;
}

namespace {
long ring_number(const py::handle &o) {
    // Ring numbers are integers; a true non-integer still counts as set.
    if (PyLong_Check(o.ptr())) {
        // beyond a C long it stays a distinct set number, with no error left pending
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(o.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        // A value past a C long clamps, so 2**70 gives LONG_MAX and -2**70 gives LONG_MIN.
        return overflow > 0 ? LONG_MAX : overflow < 0 ? LONG_MIN : v;
    }
    // Any non-integer counts as 1 when true and 0 otherwise, so None or 0.0 leave the number
    // unset.
    return truth(o) ? 1 : 0;
}
}  // namespace

MolView snapshot(const py::handle &token_list, unsigned fields, const BondKinds &kinds) {
    MolView v;
    py::list toks = py::list(py::reinterpret_borrow<py::object>(token_list));
    const std::size_t n = toks.size();
    v.tokens.reserve(n);
    v.graph.atom_bonds.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        py::object t = toks[i];
        // emplace keeps the first entry, so a token listed twice maps to its first position.
        v.token_index_.emplace(t.ptr(), static_cast<int>(i));
        v.tokens.push_back(std::move(t));
    }
    for (std::size_t i = 0; i < n; ++i) {
        const int at = static_cast<int>(i);
        for (py::handle bh : v.tokens[i].attr("cbonds")) {
            // This bond was met from an earlier token, or earlier in this token's own list. This
            // token becomes its second end unless it is already the first end.
            auto found = v.bond_index_.find(bh.ptr());
            if (found != v.bond_index_.end()) {
                MolBond &mb = v.graph.bonds[found->second];
                if (mb.b < 0 && mb.a != at) mb.b = at;
                v.graph.atom_bonds[i].push_back(found->second);
                continue;
            }
            int k = static_cast<int>(v.bonds.size());
            v.bond_index_.emplace(bh.ptr(), k);
            v.bonds.push_back(py::reinterpret_borrow<py::object>(bh));
            MolBond mb;
            mb.a = at;
            v.graph.bonds.push_back(mb);
            v.graph.atom_bonds[i].push_back(k);
        }
    }
    // A bond listed by one token only (its other end left the list, or a
    // half-made bond): ask the bond for its other end.
    for (std::size_t k = 0; k < v.bonds.size(); ++k) {
        MolBond &mb = v.graph.bonds[k];
        // linkedto is given the first end's token. The result becomes -1 when that other end is
        // not in the list.
        if (mb.b < 0) mb.b = v.position(v.bonds[k].attr("linkedto")(v.tokens[mb.a]));
    }
    // Only the attributes whose bits are set are read, so a plain graph snapshot costs no
    // attribute access per bond.
    if (fields & (VIEW_ORDER | VIEW_TYPE | VIEW_BROKEN | VIEW_MODELBROKEN)) {
        for (std::size_t k = 0; k < v.bonds.size(); ++k) {
            const py::object &b = v.bonds[k];
            MolBond &mb = v.graph.bonds[k];
            if (fields & VIEW_ORDER) mb.order = b.attr("bondOrder").cast<double>();
            if (fields & VIEW_TYPE) mb.kind = kinds.of(b.attr("bondType"));
            if (fields & VIEW_BROKEN) mb.broken = ring_number(b.attr("broken"));
            if (fields & VIEW_MODELBROKEN) mb.modelbroken = ring_number(b.attr("modelbroken"));
        }
    }
    if (fields & VIEW_NUMERO) v.numeros.reserve(n);
    if (fields & VIEW_SYMBOL) v.symbols.reserve(n);
    if (fields & VIEW_COUNTS) v.counts.reserve(n);
    if (fields & (VIEW_NUMERO | VIEW_SYMBOL | VIEW_COUNTS)) {
        for (const py::object &t : v.tokens) {
            if (fields & VIEW_NUMERO) v.numeros.push_back(t.attr("numero").cast<long>());
            if (fields & VIEW_SYMBOL) v.symbols.push_back(py::str(t.attr("symbol")).cast<std::string>());
            if (fields & VIEW_COUNTS) {
                AtomCounts c;
                c.charge = as_index(t.attr("charge"));
                c.grade = as_index(t.attr("grade"));
                c.iso = as_index(t.attr("iso"));
                c.chiral = as_index(t.attr("chiral"));
                v.counts.push_back(c);
            }
        }
    }
    return v;
}

}  // namespace korvel
