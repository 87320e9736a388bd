// Statistics of a molecule (which atoms, degrees, isomer and chirality
// marks, ring closures and charges it holds) and their accumulation over
// many molecules.  The molecule is read once into a snapshot; the counting
// runs on plain data and the results are made once at the end.
#include <map>
#include <string>

#include "kestrane.hpp"

namespace korvel::kestrane {
namespace {

using namespace pybind11::literals;

// Assertions follow Python's -O: they are on only while sys.flags.optimize is 0.
bool assertions_on() { return as_index(py::module_::import("sys").attr("flags").attr("optimize")) == 0; }

py::object new_counter() { return py::module_::import("collections").attr("defaultdict")(builtin("int")); }

// Occurrence keys in order of first appearance, with their counts.
class KeyTally {
public:
    // slots_ maps a key to its index in keys_ and counts_. A null result with no error means a new
    // key, which is appended, so first-seen order holds. For example, adding a, b, a gives keys
    // [a, b] with counts [2, 1].
    void add(const py::object &key) {
        PyObject *found = PyDict_GetItemWithError(slots_.ptr(), key.ptr());
        if (found) {
            ++counts_[static_cast<std::size_t>(PyLong_AsSsize_t(found))];
            return;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        slots_[key] = py::int_(keys_.size());
        keys_.push_back(key);
        counts_.push_back(1);
    }
    long long count(const py::object &key) const {
        PyObject *found = PyDict_GetItemWithError(slots_.ptr(), key.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        // A key never added counts 0.
        return found ? counts_[static_cast<std::size_t>(PyLong_AsSsize_t(found))] : 0;
    }
    // The occurrence counter and the molecule key list.
    py::object counter() const {
        py::object out = new_counter();
        for (std::size_t i = 0; i < keys_.size(); ++i) out[keys_[i]] = py::int_(counts_[i]);
        return out;
    }
    py::list key_list() const {
        py::list out;
        for (const py::object &k : keys_) out.append(k);
        return out;
    }

private:
    // keys_ and counts_ are parallel: counts_[i] belongs to keys_[i].
    py::dict slots_;  // key -> its position in keys_
    std::vector<py::object> keys_;
    std::vector<long long> counts_;
};

// A key naming function called once for each distinct value.
class KeyOf {
public:
    explicit KeyOf(py::object fn) : fn_(std::move(fn)) {}
    // Each distinct value calls fn_ once. The returned reference stays valid because std::map
    // nodes never move on insertion.
    const py::object &operator()(long long value) {
        auto it = made_.find(value);
        if (it == made_.end()) it = made_.emplace(value, fn_(py::int_(value))).first;
        return it->second;
    }

private:
    py::object fn_;
    std::map<long long, py::object> made_;
};

// A mark tallied in one of the two slots for 1 and 2.
void check_slot(long long value) {
    // Values -1 through 2 pass and others raise IndexError, as indexing a two-item list would. For
    // example, 3 gives slot 2, which raises, while -1 gives slot -2, which passes.
    const long long slot = value - 1;
    if (slot < -2 || slot > 1) raise(PyExc_IndexError, "list index out of range");
}

py::object analyse_alone(py::object self, py::object withoccurences) {
    KeyOf chargekey(module_global("chargekey")), gradekey(module_global("gradekey"));
    KeyOf isokey(module_global("isokey")), chikey(module_global("chikey"));
    py::object findinlist = module_global("findinlist");
    const bool asserting = assertions_on();
    const MolView view = molecule_view(self, VIEW_SYMBOL | VIEW_COUNTS | VIEW_BROKEN);

    py::list atomlst, chargelist;
    std::map<std::string, py::object> symbols;
    py::dict seen_charges;
    KeyTally tally;
    std::vector<py::object> grade_keys;
    py::dict seen_grades;
    long long maxgrade = 0, maxiso = 0, maxchi = 0;
    py::int_ zero(0);
    for (std::size_t p = 0; p < view.tokens.size(); ++p) {
        const AtomCounts &c = view.counts[p];
        // Each non-zero charge key is listed once, in first-seen order, and tallied once per atom.
        if (c.charge != 0) {
            const py::object &key = chargekey(c.charge);
            if (!py_contains(seen_charges, key)) {
                seen_charges[key] = py::none();
                chargelist.append(key);
            }
            tally.add(key);
        }
        auto sym = symbols.find(view.symbols[p]);
        // One Python string is made per distinct symbol and reused for the list and the tally.
        if (sym == symbols.end()) sym = symbols.emplace(view.symbols[p], py::str(view.symbols[p])).first;
        // A negative result from findinlist is taken as absent, and the symbol is appended.
        if (compare(findinlist(atomlst, sym->second), zero, Py_LT)) atomlst.append(sym->second);
        tally.add(sym->second);
        // A negative degree raises a bare AssertionError only while assertions are on.
        if (asserting && c.grade < 0) raise_bare(PyExc_AssertionError);
        const py::object &gkey = gradekey(c.grade);
        tally.add(gkey);
        if (!py_contains(seen_grades, gkey)) {
            seen_grades[gkey] = py::none();
            grade_keys.push_back(gkey);
        }
        maxgrade = std::max(maxgrade, c.grade);
        // Isomer and chirality marks count alike: a key when set, and the largest value.
        auto count_mark = [&](long long value, KeyOf &keyfn, long long &maxval) {
            // 0 means unmarked, so it is neither tallied nor range-checked.
            if (value == 0) return;
            check_slot(value);
            tally.add(keyfn(value));
            maxval = std::max(maxval, value);
        };
        count_mark(c.iso, isokey, maxiso);
        count_mark(c.chiral, chikey, maxchi);
    }
    // Ring closures are counted as bonds whose broken value is non-zero.
    long long cycles = 0;
    for (const MolBond &b : view.graph.bonds)
        if (b.broken != 0) ++cycles;
    // Without occurrences the result is a 6-tuple. With them it is an 8-tuple that adds the
    // counter and the key list before the cycle count.
    if (!truth(withoccurences)) return py::make_tuple(atomlst, maxgrade, maxiso, maxchi, cycles, chargelist);
    // Each atom adds one symbol key and one degree key, so both sums equal the atom count. They
    // can differ only when a symbol key and a degree key compare equal and share one slot.
    if (asserting) {
        long long by_symbol = 0, by_degree = 0;
        for (py::handle s : atomlst) by_symbol += tally.count(py::reinterpret_borrow<py::object>(s));
        for (const py::object &k : grade_keys) by_degree += tally.count(k);
        if (by_symbol != by_degree) raise_bare(PyExc_AssertionError);
    }
    return py::make_tuple(atomlst, maxgrade, maxiso, maxchi, tally.counter(), tally.key_list(), cycles, chargelist);
}

// Merges one molecule's statistics, taken from `analyseinitiale` through the attribute, into the
// running totals passed in. The charge argument is ignored.
py::object analyse_into(py::object self, py::object atoms, py::object grade, py::object iso,
                   py::object chiral, py::object /*charge*/, py::object occurs,
                   py::object occurmols) {
    if (occurs.is_none()) occurs = new_counter();
    if (occurmols.is_none()) occurmols = new_counter();
    auto v = unpack(self.attr("analyseinitiale")(true), 8);
    const py::object &atomlst = v[0], &mgrade = v[1], &miso = v[2], &mchi = v[3];
    const py::object &molcounts = v[4], &molkeys = v[5];
    py::int_ one(1);
    // molkeys lists each key once, so occurmols counts molecules holding a key, while occurs adds
    // every occurrence.
    for (py::handle key : py::iter(molkeys)) iadd_item(occurmols, key, one);
    py::list fresh;
    for (py::handle s : py::iter(atomlst))
        if (!py_contains(atoms, s)) fresh.append(s);
    // New symbols are appended in place to the caller's list, which is then re-sorted with
    // keyAtoms.
    for (py::handle s : fresh) atoms.attr("append")(s);
    atoms.attr("sort")("key"_a = module_global("keyAtoms"));
    // Each maximum is kept as the larger of the running value and this molecule's value.
    if (compare(miso, iso, Py_GT)) iso = miso;
    if (compare(mgrade, grade, Py_GT)) grade = mgrade;
    if (compare(mchi, chiral, Py_GT)) chiral = mchi;
    for (py::handle key : py::iter(molcounts)) {
        py::object count = checked(PyObject_GetItem(molcounts.ptr(), key.ptr()));
        iadd_item(occurs, key, count);
    }
    // The last two items, cycle count and charge list, are this molecule's own, passed through
    // unmerged.
    return py::make_tuple(atoms, grade, iso, chiral, occurs, occurmols, v[6], v[7]);
}

}  // namespace

// Calls that omit `atoms` append into and sort that one default list, so its symbols carry over
// from call to call.
MethodTable statistics_methods() {
    return {
        method("analyseinitiale", &analyse_alone, py::arg("withoccurences") = false),
        // One list made with the table, shared by every call that omits `atoms`.
        method("analyse", &analyse_into, py::arg("atoms") = py::list(), py::arg("grade") = 0, py::arg("iso") = 0,
               py::arg("chiral") = 0, py::arg("charge") = 0, py::arg("occurs") = py::none(),
               py::arg("occurmols") = py::none()),
    };
}

}  // namespace korvel::kestrane
