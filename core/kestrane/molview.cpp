/*
 * Builds a MolView from a molecule's Python token list. Tokens get positions in list order, and
 * each bond object gets one index the first time the walk meets it. A bond's second end is set
 * when a later token lists the same bond, or else by asking the bond itself. Optional fields are
 * then read according to the flags, and MolGraph::neighbours turns the per-atom bond lists into
 * adjacency lists.
 */
#include "molview.hpp"

#include "kestrane_common.hpp"

namespace kestrane {

// Example: atom 0 has bonds to 1 and 2, and the bond to 2 has modelbroken 3. With
// includeModelBroken false, out[0] is {1}. Ends that are -1 are dropped, so a list can be shorter
// than atomBonds[i]. modelbroken stays 0 unless the snapshot read VIEW_MODELBROKEN, so then
// nothing is skipped.
std::vector<std::vector<int>> MolGraph::neighbours(bool includeModelBroken) const {
    std::vector<std::vector<int>> out(atomBonds.size());
    for (size_t i = 0; i < atomBonds.size(); ++i) {
        for (int k : atomBonds[i]) {
            const MolBond &b = bonds[k];
            if (!includeModelBroken && b.modelbroken != 0) continue;
            int o = other(k, static_cast<int>(i));
            if (o >= 0) out[i].push_back(o);
        }
    }
    return out;
}

// The lookup is by object identity (the pointer), not by equality, so an equal but distinct token
// object gives -1.
int MolView::position(const py::handle &token) const {
    auto it = tokenIndex_.find(token.ptr());
    return it == tokenIndex_.end() ? -1 : it->second;
}

int MolView::bondIndex(const py::handle &bond) const {
    auto it = bondIndex_.find(bond.ptr());
    return it == bondIndex_.end() ? -1 : it->second;
}

// Each test uses Python == against the module's current constants, so rebinding SINGLE_BOND takes
// effect on the next call. The first match wins.
int bond_kind(const py::handle &bondType) {
    if (py_eq(bondType, kglobal("SINGLE_BOND"))) return KindSingle;
    if (py_eq(bondType, kglobal("DOUBLE_BOND"))) return KindDouble;
    if (py_eq(bondType, kglobal("AROMATIC_BOND"))) return KindAromatic;
    return KindOther;
}

static long as_long(const py::handle &o) {
    // Ring numbers are integers; a true non-integer still counts as set.
    if (PyLong_Check(o.ptr())) return PyLong_AsLong(o.ptr());
    return truth(o) ? 1 : 0;
}

MolView snapshot(const py::handle &mol, unsigned fields) {
    MolView v;
    py::list toks = py::list(token_list(mol));
    const size_t n = toks.size();
    v.tokens.reserve(n);
    v.graph.atomBonds.resize(n);
    for (size_t i = 0; i < n; ++i) {
        py::object t = toks[i];
        // The index is keyed by pointer, and v.tokens holds a reference to each object, so the
        // keys stay valid as long as the view lives.
        v.tokenIndex_.emplace(t.ptr(), static_cast<int>(i));
        v.tokens.push_back(std::move(t));
    }
    for (size_t i = 0; i < n; ++i) {
        const py::object &t = v.tokens[i];
        for (py::handle bh : t.attr("cbonds")) {
            auto found = v.bondIndex_.find(bh.ptr());
            // A bond seen before: this token becomes its second end unless it is the token that
            // listed the bond first.
            if (found != v.bondIndex_.end()) {
                MolBond &mb = v.graph.bonds[found->second];
                if (mb.b < 0 && mb.a != static_cast<int>(i)) mb.b = static_cast<int>(i);
                v.graph.atomBonds[i].push_back(found->second);
                continue;
            }
            int k = static_cast<int>(v.bonds.size());
            v.bondIndex_.emplace(bh.ptr(), k);
            v.bonds.push_back(py::reinterpret_borrow<py::object>(bh));
            MolBond mb;
            mb.a = static_cast<int>(i);
            v.graph.bonds.push_back(mb);
            v.graph.atomBonds[i].push_back(k);
        }
    }
    // A bond listed by one token only (its other end left the list, or a
    // half-made bond): ask the bond for its other end.
    for (size_t k = 0; k < v.bonds.size(); ++k) {
        MolBond &mb = v.graph.bonds[k];
        if (mb.b < 0) {
            // The bond is asked from its first end. An answer that is not in the token list leaves
            // b at -1 through position.
            py::object o = v.bonds[k].attr("linkedto")(v.tokens[mb.a]);
            mb.b = v.position(o);
        }
    }
    // Each field costs one Python attribute read per bond, so this loop runs only when some bond
    // field was asked for.
    if (fields & (VIEW_ORDER | VIEW_TYPE | VIEW_BROKEN | VIEW_MODELBROKEN)) {
        for (size_t k = 0; k < v.bonds.size(); ++k) {
            const py::object &b = v.bonds[k];
            MolBond &mb = v.graph.bonds[k];
            if (fields & VIEW_ORDER) mb.order = b.attr("bondOrder").cast<double>();
            if (fields & VIEW_TYPE) mb.kind = bond_kind(b.attr("bondType"));
            if (fields & VIEW_BROKEN) mb.broken = as_long(b.attr("broken"));
            if (fields & VIEW_MODELBROKEN) mb.modelbroken = as_long(b.attr("modelbroken"));
        }
    }
    if (fields & VIEW_NUMERO) {
        v.numeros.reserve(n);
        for (const auto &t : v.tokens) v.numeros.push_back(t.attr("numero").cast<long>());
    }
    if (fields & VIEW_SYMBOL) {
        v.symbols.reserve(n);
        for (const auto &t : v.tokens) v.symbols.push_back(py::str(t.attr("symbol")).cast<std::string>());
    }
    return v;
}

}  // namespace kestrane
