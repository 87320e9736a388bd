/*
 * Reads a list of the token module's atom tokens, with their bonds, into a plain Snapshot, or
 * gives nothing when any token, bond or value is something the plain data cannot hold.
 * read_molecule first checks that each item is exactly the token class and records its index in a
 * PlaceTable keyed by object address. It then reads each token's atom fields, chirality and
 * element number, and reads the bonds in the token's list through a second PlaceTable, so a bond
 * met from both of its atoms becomes a single entry. A last pass requires each bond to be listed
 * by exactly two atoms. start_of finds a token's index again by identity.
 */
#include "writer_snapshot.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "attrnames.hpp"
#include "kestrane.hpp"

namespace korvel::kestrane {
namespace {

// Places of objects by their address: an open-addressed table, kept at
// most half full (a few allocations whatever the count).
class PlaceTable {
public:
    // Sized so that `count` entries fit without regrowing: resize takes the smallest power of two
    // that is at least 16 and at least 2*count+2.
    explicit PlaceTable(std::size_t count) { resize(count); }
    // The place of `key`, -1 when absent.
    int find(PyObject *key) const { return slots_[probe(key)].second; }
    // Enters `key` at `place`; false when it is there already.
    bool insert(PyObject *key, int place) {
        // Keeps the table at most half full. With 16 slots and 8 in use, the ninth insert rebuilds
        // the table before it probes.
        if (2 * (used_ + 1) > slots_.size()) {
            std::vector<std::pair<PyObject *, int>> old;
            old.swap(slots_);
            // Asking for room for old.size() entries gives at least 2*old.size()+2 slots. For
            // example, 16 slots become 64.
            resize(old.size());
            // The mask has changed, so every entry is probed again rather than copied to the same
            // index.
            for (const auto &e : old)
                if (e.first) slots_[probe(e.first)] = e;
        }
        auto &slot = slots_[probe(key)];
        // On a duplicate, neither the stored place nor used_ changes.
        if (slot.first) return false;
        slot = {key, place};
        ++used_;
        return true;
    }

private:
    void resize(std::size_t count) {
        std::size_t size = 16;
        while (size < 2 * count + 2) size <<= 1;
        slots_.assign(size, {nullptr, -1});
        mask_ = size - 1;
    }
    std::size_t probe(PyObject *key) const {
        // The address's low four bits are dropped, the rest is multiplied by an odd constant and
        // masked to the table size, and collisions step linearly.
        std::size_t i = (reinterpret_cast<std::uintptr_t>(key) >> 4) * 0x9E3779B97F4A7C15ULL & mask_;
        while (slots_[i].first && slots_[i].first != key) i = (i + 1) & mask_;
        return i;
    }
    std::vector<std::pair<PyObject *, int>> slots_;
    std::size_t mask_ = 0, used_ = 0;
};

// The text the token module gives a number (isotope, class).
std::string number_text(const py::handle &value, const py::object &numtext) {
    if (PyLong_Check(value.ptr())) return py::str(py_int(value)).cast<std::string>();
    return utf8_of(numtext(value));
}

}  // namespace

// The token module, as the module's own token class names it.
py::object token_module() {
    static const AttrName module_name("__module__"), token_name("SmiToken");
    py::object name = get_attr(module_global(token_name), module_name);
    // loaded already, as a rule: taken from the loaded modules
    if (PyObject *loaded = PyImport_GetModule(name.ptr())) return py::reinterpret_steal<py::object>(loaded);
    if (PyErr_Occurred()) throw py::error_already_set();
    return checked(PyImport_Import(name.ptr()));
}

std::optional<Snapshot> read_molecule(const py::handle &token_seq) { return read_molecule(token_seq, token_module()); }

std::optional<Snapshot> read_molecule(const py::handle &token_seq, const py::object &smitokens) {
    static const AttrName symbol_name("symbol"), aromatic_name("_aromatic"), hcount_name("_hcount"),
        charge_name("charge"), numero_name("_numero"), mass_name("_atomicMass"), mark_name("applidata"),
        chiral_name("_chiralclass"), absolute_name("_absolutechiral"), cbonds_name("cbonds"),
        atoms_name("_atoms"), type_name("bondType"), direction_name("direction"), token_name("SmiToken"),
        bond_name("SmiBond"), numtext_name("_numtext"), elements_name("ELEMENTS");
    py::object token_class = get_attr(smitokens, token_name), bond_class = get_attr(smitokens, bond_name);
    py::object numtext = get_attr(smitokens, numtext_name);
    py::dict elements(get_attr(smitokens, elements_name));
    const py::str th("TH");
    Snapshot s;
    py::list toks(py::reinterpret_borrow<py::object>(token_seq));
    const std::size_t n = toks.size();
    PlaceTable at(n);
    std::vector<std::pair<std::string, int>> zs;  // the few symbols of a molecule
    s.mol.atoms.resize(n);
    s.mol.atom_bonds.resize(n);
    s.tokens.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        py::object t = toks[i];
        // Only the exact token class is accepted; subclasses are refused.
        if (Py_TYPE(t.ptr()) != reinterpret_cast<PyTypeObject *>(token_class.ptr())) return std::nullopt;
        // The same object twice in the list is refused, so each token has exactly one index.
        if (!at.insert(t.ptr(), static_cast<int>(i))) return std::nullopt;  // listed twice
        s.tokens.push_back(std::move(t));
    }
    // This table grows on its own when a molecule has more bonds than this.
    PlaceTable bond_at(n + n / 4);  // a molecule has about as many bonds as atoms
    s.bonds.reserve(n + n / 4);
    s.mol.bonds.reserve(n + n / 4);
    for (std::size_t i = 0; i < n; ++i) {
        const py::object &t = s.tokens[i];
        writer::Atom &a = s.mol.atoms[i];
        py::object symbol = get_attr(t, symbol_name);
        if (!PyUnicode_CheckExact(symbol.ptr())) return std::nullopt;
        a.symbol = utf8_of(symbol);
        a.aromatic = truth(get_attr(t, aromatic_name));
        if (!try_exact_int(get_attr(t, hcount_name), a.hcount) || !try_exact_int(get_attr(t, charge_name), a.charge) ||
            !try_exact_int(get_attr(t, numero_name), a.numero))
            return std::nullopt;
        py::object mass = get_attr(t, mass_name), mark = get_attr(t, mark_name);
        if (truth(mass)) a.isotope = number_text(mass, numtext);
        if (truth(mark)) a.mark = number_text(mark, numtext);
        // marked_start keeps the first such index and stays -1 when no token qualifies.
        if (s.marked_start < 0 && starts_text(mark)) s.marked_start = static_cast<int>(i);
        py::object chiral_class = get_attr(t, chiral_name);
        a.chiral = !chiral_class.is_none();
        s.stereo = s.stereo || a.chiral;
        if (a.chiral) {
            a.tetrahedral = py_eq(chiral_class, th);
            py::object absolute = get_attr(t, absolute_name);
            if (!absolute.is_none()) {
                // _absolutechiral must be exactly a 2-tuple (value, order), with the value 1 or 2
                // and the order itself an exact tuple.
                if (!PyTuple_CheckExact(absolute.ptr()) || PyTuple_GET_SIZE(absolute.ptr()) != 2) return std::nullopt;
                long long value = 0;
                py::handle order = PyTuple_GET_ITEM(absolute.ptr(), 1);
                if (!try_exact_int(PyTuple_GET_ITEM(absolute.ptr(), 0), value) || (value != 1 && value != 2) ||
                    !PyTuple_CheckExact(order.ptr()))
                    return std::nullopt;
                a.chirality = static_cast<int>(value);
                for (py::handle item : order) {
                    if (item.is_none()) {
                        a.stored.push_back(-1);
                        continue;
                    }
                    const int found = at.find(item.ptr());
                    // None gives -1 and a listed token gives its index. An unlisted item gives -2
                    // minus its position, so a miss at position 2 stores -4, and each miss stays
                    // distinct and below -1.
                    a.stored.push_back(found < 0 ? -2 - static_cast<int>(a.stored.size()) : found);
                }
            }
        }
        // zs caches each symbol's element number, so ELEMENTS is read once per distinct symbol.
        auto z = std::find_if(zs.begin(), zs.end(), [&](const auto &e) { return e.first == a.symbol; });
        if (z == zs.end()) {
            // 999 is kept when ELEMENTS has no entry for the symbol.
            long long value = 999;
            py::object entry;
            if (PyDict_CheckExact(elements.ptr())) {
                // Returns a borrowed value, or null without raising on a missing key, so only a
                // real error is rethrown.
                PyObject *found = PyDict_GetItemWithError(elements.ptr(), symbol.ptr());  // as `get` reads it
                if (!found && PyErr_Occurred()) throw py::error_already_set();
                entry = found ? py::reinterpret_borrow<py::object>(found) : py::none();
            } else {
                entry = elements.attr("get")(symbol);
            }
            // The element number is the entry's item 0 and must be an exact integer.
            if (!entry.is_none() && !try_exact_int(entry[py::int_(0)], value)) return std::nullopt;
            zs.emplace_back(a.symbol, static_cast<int>(value));
            z = zs.end() - 1;
        }
        a.z = z->second;
        // one bond of the token's list: false when the plain data cannot
        // stand for it
        auto read_bond = [&](const py::handle &b) {
            // A bond already read from its other atom is only added to this atom's list.
            const int found = bond_at.find(b.ptr());
            if (found >= 0) {
                s.mol.atom_bonds[i].push_back(found);
                return true;
            }
            if (Py_TYPE(b.ptr()) != reinterpret_cast<PyTypeObject *>(bond_class.ptr())) return false;
            writer::Bond wb;
            py::tuple ends = get_attr(b, atoms_name);
            if (ends.size() != 2) return false;
            PyObject *e0 = bond_end(PyTuple_GET_ITEM(ends.ptr(), 0)), *e1 = bond_end(PyTuple_GET_ITEM(ends.ptr(), 1));
            if (!e0 || !e1) return false;
            const int first = at.find(e0), second = at.find(e1);
            if (first < 0 || second < 0) return false;
            wb.a = first;
            wb.b = second;
            // This token must be one end. For example, token 3 listing a bond between tokens 5 and
            // 7 is refused.
            if (wb.a != static_cast<int>(i) && wb.b != static_cast<int>(i)) return false;
            long long type = 0, direction = 0;
            if (!try_exact_int(get_attr(b, type_name), type) || type < 1 || type > 5) return false;
            if (!try_exact_int(get_attr(b, direction_name), direction)) return false;
            wb.type = static_cast<int>(type);
            // Only the sign of the direction is kept. Any nonzero direction marks the snapshot as
            // stereo.
            wb.direction = direction > 0 ? 1 : (direction < 0 ? -1 : 0);
            s.stereo = s.stereo || wb.direction != 0;
            const int k = static_cast<int>(s.bonds.size());
            if (!bond_at.insert(b.ptr(), k)) return false;
            s.bonds.push_back(py::reinterpret_borrow<py::object>(b));
            s.mol.bonds.push_back(wb);
            s.mol.atom_bonds[i].push_back(k);
            return true;
        };
        py::object cbonds = get_attr(t, cbonds_name);
        // An exact list is read by index; any other iterable is walked through its iterator.
        if (PyList_CheckExact(cbonds.ptr())) {
            // indexed, the size read at every step: reading a bond runs no
            // Python code, but nothing is taken on trust
            s.mol.atom_bonds[i].reserve(static_cast<std::size_t>(PyList_GET_SIZE(cbonds.ptr())));
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(cbonds.ptr()); ++j) {
                const py::object b = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(cbonds.ptr(), j));
                if (!read_bond(b)) return std::nullopt;
            }
        } else {
            for (py::handle b : cbonds)
                if (!read_bond(b)) return std::nullopt;
        }
    }
    // every bond listed by both of its atoms, as the walk expects
    std::vector<int> listed(s.bonds.size(), 0);
    for (const auto &own : s.mol.atom_bonds)
        for (int k : own) ++listed[k];
    for (std::size_t k = 0; k < listed.size(); ++k) {
        const writer::Bond &b = s.mol.bonds[k];
        if (listed[k] != 2 || b.a == b.b) return std::nullopt;
    }
    return s;
}

// A linear search by object identity, not equality.
int start_of(const Snapshot &s, const py::handle &start) {
    for (std::size_t i = 0; i < s.tokens.size(); ++i)
        if (s.tokens[i].ptr() == start.ptr()) return static_cast<int>(i);
    return -1;
}

}  // namespace korvel::kestrane
