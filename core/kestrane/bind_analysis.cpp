// Binding of the molecule analysis: reads the molecule's tokens and bonds,
// hands plain data to analysis.cpp and writes the results back onto the
// Python objects with the effects callers rely on.
#include "bind_analysis.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analysis.hpp"
#include "kestrane_common.hpp"
#include "molview.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace kestrane {
namespace {

namespace an = analysis;

// ---------------------------------------------------------------------------
// Small Python helpers

bool compare(const py::handle &a, const py::handle &b, int op) {
    // Runs the interpreter's rich comparison with the given operator code, so user-defined
    // `__lt__`, `__gt__` and the rest apply. A null result means a Python exception is pending,
    // and it is rethrown as error_already_set.
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    py::object res = py::reinterpret_steal<py::object>(r);
    return truth(res);
}

// Wraps the new reference that a C-API number or sequence call returns. A null pointer means that
// call has already set a Python exception, which is raised again in C++.
py::object binop(PyObject *r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// `obj.attr += delta` with the interpreter's in-place operator.
py::object iadd_attr(const py::handle &obj, const char *attr, const py::handle &delta) {
    py::object cur = obj.attr(attr);
    // The in-place slot is used so that a mutable value such as a list is extended in place and
    // the same object comes back, as `+=` does. The result is still assigned back, because
    // immutable values such as ints yield a new object.
    py::object res = binop(PyNumber_InPlaceAdd(cur.ptr(), delta.ptr()));
    obj.attr(attr) = res;
    return res;
}

// `mapping[key] += delta`.
void iadd_item(const py::handle &mapping, const py::handle &key, const py::handle &delta) {
    // The lookup goes through the mapping's own `__getitem__`. A defaultdict(int) counter
    // therefore supplies 0 for a key it has not seen, while a plain dict raises KeyError for such
    // a key.
    py::object cur = binop(PyObject_GetItem(mapping.ptr(), key.ptr()));
    py::object res = binop(PyNumber_InPlaceAdd(cur.ptr(), delta.ptr()));
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), res.ptr()) < 0) throw py::error_already_set();
}

// Integer value of an index-like object (int, bool, numpy integer).
long long as_index(const py::handle &h) {
    // PyNumber_Index accepts only objects with `__index__`. A float such as 2.0 raises TypeError
    // here instead of being truncated.
    py::object i = binop(PyNumber_Index(h.ptr()));
    long long v = PyLong_AsLongLong(i.ptr());
    // -1 is also a valid result, so only a pending error marks failure, for example OverflowError
    // for an int beyond 64 bits.
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// Python's tuple unpacking `a, b, c = value`, with its error texts.
std::vector<py::object> unpack(const py::handle &value, std::size_t count) {
    std::vector<py::object> out;
    // At most one item past `count` is read, so an endless iterator still ends with the too-many
    // error. With count 2, [1, 2, 3] fails on its third item with "too many values to unpack
    // (expected 2)", and [1] gives "not enough values to unpack (expected 2, got 1)".
    PyObject *raw_it = PyObject_GetIter(value.ptr());
    if (!raw_it) {
        PyErr_Clear();
        korvel::raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") +
                                           Py_TYPE(value.ptr())->tp_name + " object");
    }
    py::iterator it = py::reinterpret_steal<py::iterator>(raw_it);
    for (; it != py::iterator::sentinel(); ++it) {
        if (out.size() == count) {
            korvel::raise(PyExc_ValueError,
                          "too many values to unpack (expected " + std::to_string(count) + ")");
        }
        out.push_back(py::reinterpret_borrow<py::object>(*it));
    }
    if (out.size() < count) {
        korvel::raise(PyExc_ValueError, "not enough values to unpack (expected " +
                                            std::to_string(count) + ", got " +
                                            std::to_string(out.size()) + ")");
    }
    return out;
}

py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

// The molecule's private token list.
py::list tokens_of(const py::handle &self) {
    py::object t = token_list(self);
    // A real list is returned as the same object, so changes to it reach the molecule. Any other
    // iterable is copied into a new list that later changes to the molecule do not follow.
    if (PyList_Check(t.ptr())) return py::reinterpret_borrow<py::list>(t);
    return py::list(t);
}

py::object list_item(const py::list &lst, long long pos) {
    // Follows Python's list index rules: with n = 4, pos -1 reads item 3, while pos -5 and pos 4
    // raise IndexError with the interpreter's text.
    const long long n = static_cast<long long>(lst.size());
    if (pos < 0) pos += n;
    if (pos < 0 || pos >= n) korvel::raise(PyExc_IndexError, "list index out of range");
    return lst[static_cast<std::size_t>(pos)];
}

// A token's distance row as integers.  Anything that is not an array of
// numbers goes through the interpreter, whose errors then pass unchanged.
std::vector<long long> read_row(const py::handle &row) {
    if (py::isinstance<py::array>(row)) {
        // ensure yields a null array instead of raising when conversion fails, and forcecast lets
        // a row of another numeric dtype convert to long long. Rows that are not one-dimensional
        // fall through to the sequence path below.
        auto arr = py::array_t<long long, py::array::c_style | py::array::forcecast>::ensure(row);
        if (arr && arr.ndim() == 1) {
            std::vector<long long> out(static_cast<std::size_t>(arr.size()));
            // After ensure the array is C-contiguous, so one memcpy copies the whole row. The
            // empty check avoids calling memcpy with an empty vector's data pointer.
            if (!out.empty()) std::memcpy(out.data(), arr.data(), out.size() * sizeof(long long));
            return out;
        }
    }
    // PySequence_List accepts any iterable, and each item must then pass as_index, so float or
    // nested items raise TypeError.
    py::object items = binop(PySequence_List(row.ptr()));
    std::vector<long long> out;
    for (py::handle v : items) out.push_back(as_index(v));
    return out;
}

// numpy's dtype of the interpreter's `int` (its default integer), made once.
const py::dtype &default_int() {
    // The dtype is made on the first call and kept on the heap for the life of the process, so it
    // is never destroyed during static destruction. numpy's default integer can be 4 or 8 bytes
    // depending on platform and build, which int_array checks.
    static py::dtype *dt = new py::dtype(py::module_::import("numpy").attr("dtype")(builtin("int")));
    return *dt;
}

// A new numpy array of the default integer type, filled from `values`
// (row-major).
py::array int_array(const std::vector<py::ssize_t> &shape, const long long *values) {
    // Precondition: `values` holds at least as many entries as the product of `shape`. The new
    // array is C-contiguous, so a flat loop fills it in row-major order.
    py::array a(default_int(), shape);
    const py::ssize_t size = a.size();
    if (a.itemsize() == 8) {
        auto *dst = static_cast<std::int64_t *>(a.mutable_data());
        for (py::ssize_t i = 0; i < size; ++i) dst[i] = static_cast<std::int64_t>(values[i]);
    } else {
        auto *dst = static_cast<std::int32_t *>(a.mutable_data());
        // With a 4-byte default integer, each value is narrowed to 32 bits.
        for (py::ssize_t i = 0; i < size; ++i) dst[i] = static_cast<std::int32_t>(values[i]);
    }
    return a;
}

// ---------------------------------------------------------------------------
// Distances

// Columns of the adjacency matrix, row by row: the numbers of the atoms that
// each token's counted bonds reach.
std::vector<std::vector<std::size_t>> adjacency_rows(const py::handle &self, bool includebroken) {
    // Without includebroken, the view also carries each bond's modelbroken mark, which the loop
    // below uses to skip bonds already cut for the ring model.
    MolView view = snapshot(self, includebroken ? VIEW_BASIC : VIEW_MODELBROKEN);
    const std::size_t n = view.tokens.size();
    const long long size = static_cast<long long>(n);
    // Numbers are read only from the atoms that a counted bond reaches.
    std::vector<long long> numeros(n);
    std::vector<bool> known(n, false);
    // A token's numero is read through Python the first time it is needed and cached in `numeros`,
    // so each reached atom costs one attribute read.
    auto numero_at = [&](int o) {
        const auto at = static_cast<std::size_t>(o);
        if (!known[at]) {
            numeros[at] = as_index(view.tokens[at].attr("numero"));
            known[at] = true;
        }
        return numeros[at];
    };
    std::vector<std::vector<std::size_t>> succ(n);
    for (std::size_t p = 0; p < n; ++p) {
        for (int k : view.graph.atomBonds[p]) {
            if (!includebroken && view.graph.bonds[k].modelbroken != 0) continue;
            // A negative result from `other` means the partner is not in the view. The partner is
            // then found by calling the bond's linkedto with this token, and its numero is read
            // from there.
            const int o = view.graph.other(k, static_cast<int>(p));
            long long q = o >= 0 ? numero_at(o)
                                 : as_index(view.bonds[k].attr("linkedto")(view.tokens[p])
                                                .attr("numero"));
            // Numeros act as numpy column indices. With n = 5, q = -1 selects column 4, and q = 5
            // raises the IndexError numpy would give for axis 1.
            if (q < -size || q >= size) {
                korvel::raise(PyExc_IndexError, "index " + std::to_string(q) +
                                                    " is out of bounds for axis 1 with size " +
                                                    std::to_string(n));
            }
            if (q < 0) q += size;
            succ[p].push_back(static_cast<std::size_t>(q));
        }
    }
    return succ;
}

// The power loop goes on while the exponent is below `maxiter`: the first
// integer exponent that is not below it ends the loop (at least 1).
long long exponent_cap(const py::handle &maxiter) {
    // Exponents start at 1. If 1 is not below maxiter (a maxiter of 1 or less, or a NaN, which
    // compares false), only exponent 1 is allowed.
    py::int_ one(1);
    if (!compare(one, maxiter, Py_LT)) return 1;
    if (PyLong_Check(maxiter.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(maxiter.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        // An int too large for long long is treated as unbounded, so the cap sits just below
        // an::unreachable.
        return overflow ? an::unreachable - 1 : v;
    }
    // Any other object goes through float conversion via its `__float__`, raising TypeError if it
    // has none.
    double d = PyFloat_AsDouble(maxiter.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // The test is written negated so that an infinite value also counts as unbounded.
    if (!(d < 9.0e18)) return an::unreachable - 1;
    // The ceiling gives the first integer not below maxiter: maxiter 2.5 allows exponents 1, 2 and
    // 3, and maxiter 1000 caps the exponent at 1000.
    return static_cast<long long>(std::ceil(d));
}

py::object computedistances(py::object self, py::object includebroken, py::object maxiter) {
    py::list toks = tokens_of(self);
    const std::size_t n = toks.size();
    // An empty molecule returns None and leaves computedistancesindex and every `_distances`
    // unchanged.
    if (n == 0) return py::none();
    const auto succ = adjacency_rows(self, truth(includebroken));
    const auto walks = an::directed_walk_lengths(n, succ);
    // exponent_needed reports how many power steps reach every walk length. A value of 1 or less
    // means the first step suffices, and maxiter is then never read.
    const long long needed = an::exponent_needed(n, walks);
    long long index = 1;
    // The needed exponent is clamped to the cap: needed 7 with maxiter 1000 gives 7, and with
    // maxiter 3 gives 3.
    if (needed > 1) index = std::max(1LL, std::min(needed, exponent_cap(maxiter)));
    const an::DistanceTable table = an::distances_at(n, walks, index);

    // table.dist is an n by n row-major buffer. The returned matrix and each token's row are
    // separate new arrays, so changing one leaves the others as they are.
    py::array mdist = int_array({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(n)},
                                table.dist.data());
    self.attr("computedistancesindex") = py::int_(index);
    for (std::size_t p = 0; p < n; ++p) {
        // Row p starts at offset p*n, so with n = 3, token 1 gets entries 3 to 5.
        toks[p].attr("_distances") =
            int_array({static_cast<py::ssize_t>(n)}, table.dist.data() + p * n);
    }
    return std::move(mdist);
}

// One step of the power loop on caller-supplied matrices.
py::object adj2dist(py::object Mnadj, py::object MDist, py::object ind, py::object ll) {
    const long long size = as_index(ll);
    // A matrix smaller than 2 by 2 has no pair below the diagonal, so the step reports True
    // without touching anything.
    if (size < 2) return py::bool_(true);

    // Fast path: numpy integer matrices and an integer exponent.
    py::module_ np = py::module_::import("numpy");
    // The fast path needs two numpy arrays and an exponent that is a Python int. Any other
    // exponent takes the general path below.
    bool fast = py::isinstance<py::array>(MDist) && py::isinstance<py::array>(Mnadj) &&
                PyLong_Check(ind.ptr());
    if (fast) {
        py::array d = py::reinterpret_borrow<py::array>(MDist);
        py::array a = py::reinterpret_borrow<py::array>(Mnadj);
        // Both matrices must cover the leading size-by-size block, and MDist must be a writable
        // signed integer array of 4 or 8 bytes, because it is written through raw pointers below.
        fast = d.ndim() == 2 && a.ndim() == 2 && d.writeable() &&
               d.shape(0) >= size && d.shape(1) >= size && a.shape(0) >= size &&
               a.shape(1) >= size && d.dtype().kind() == 'i' &&
               (d.itemsize() == 8 || d.itemsize() == 4);
    }
    if (fast) {
        py::array d = py::reinterpret_borrow<py::array>(MDist);
        // Only whether a power entry is zero matters.
        py::array nz = np.attr("not_equal")(Mnadj, 0);
        // forcecast turns numpy's comparison result into a bool array. Unchecked access skips
        // bounds checks, which the shape test above makes valid for indices below size.
        auto nzv = nz.cast<py::array_t<bool, py::array::forcecast>>().unchecked<2>();
        const long long value = PyLong_AsLongLong(ind.ptr());
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        const bool wide = d.itemsize() == 8;
        char *base = static_cast<char *>(d.mutable_data());
        // Byte strides are used so that transposed or sliced views of MDist are addressed
        // correctly.
        const auto s0 = d.strides(0), s1 = d.strides(1);
        auto get = [&](long long i, long long j) -> long long {
            char *p = base + i * s0 + j * s1;
            return wide ? *reinterpret_cast<std::int64_t *>(p) : *reinterpret_cast<std::int32_t *>(p);
        };
        auto put = [&](long long i, long long j, long long v) {
            char *p = base + i * s0 + j * s1;
            if (wide)
                *reinterpret_cast<std::int64_t *>(p) = v;
            else
                *reinterpret_cast<std::int32_t *>(p) = static_cast<std::int32_t>(v);
        };
        bool running = true;
        // These default to the last pair below the diagonal, which is returned when no pair is
        // left at zero.
        long long ri = size - 1, rj = size - 2;
        // Only the lower triangle (j < i) is walked, in row order, and each new value is mirrored,
        // so MDist stays symmetric if it was symmetric on entry. A pair takes the exponent only
        // while it is still zero and its power entry is non-zero, so the first power that reaches
        // a pair sets its distance.
        for (long long i = 0; i < size; ++i) {
            for (long long j = 0; j < i; ++j) {
                if (get(i, j) == 0 && nzv(i, j)) {
                    put(i, j, value);
                    put(j, i, value);
                }
                // The check follows the update, so it records the first pair still zero after this
                // step. The returned entry is therefore 0 while any pair is unreached, and
                // non-zero once all are. With size 3 and only (2,0) still zero, MDist[2,0] = 0
                // comes back.
                if (running && get(i, j) == 0) {
                    running = false;
                    ri = i;
                    rj = j;
                }
            }
        }
        return MDist[py::make_tuple(ri, rj)];
    }

    // Any other matrices: the same walk through item access.
    py::object running = py::bool_(true);
    bool run_true = true;
    for (long long i = 0; i < size; ++i) {
        for (long long j = 0; j < i; ++j) {
            py::tuple key = py::make_tuple(i, j);
            py::object cur = MDist[key];
            if (!truth(cur) && truth(Mnadj[key])) {
                MDist[key] = ind;
                MDist[py::make_tuple(j, i)] = ind;
            }
            if (run_true) {
                running = MDist[key];
                run_true = truth(running);
            }
        }
    }
    return running;
}

// ---------------------------------------------------------------------------
// Start atom of canonical SMILES

py::object getSmilesStart(py::object self) {
    py::list toks = tokens_of(self);
    py::int_ nine(9);
    // A token whose applidata equals 9 is taken as the start outright. The first such token in
    // list order wins, before any distance is read.
    for (py::handle tok : toks) {
        if (py_eq(tok.attr("applidata"), nine)) return tok.attr("numero");
    }
    MolView view = snapshot(self, VIEW_TYPE | VIEW_SYMBOL);
    std::vector<an::StartAtom> atoms(view.tokens.size());
    for (std::size_t p = 0; p < atoms.size(); ++p) {
        an::StartAtom &a = atoms[p];
        // Hydrogens get neither a numero nor a distance row, so only heavy atoms carry ranking
        // data into choose_start.
        a.hydrogen = view.symbols[p] == "H";
        if (!a.hydrogen) {
            a.numero = as_index(view.tokens[p].attr("numero"));
            // `_distances` is the row computedistances stores, so computedistances must have run
            // first, as getSmiles ensures.
            a.row = read_row(view.tokens[p].attr("_distances"));
        }
        const auto &own = view.graph.atomBonds[p];
        if (own.empty()) continue;  // an ion on its own: no first bond
        // Only the token's first bond in the view's order decides first_bond. Single and aromatic
        // are told apart, and every other kind falls into Other.
        switch (view.graph.bonds[own.front()].kind) {
            case KindSingle: a.first_bond = an::FirstBond::Single; break;
            case KindAromatic: a.first_bond = an::FirstBond::Aromatic; break;
            default: a.first_bond = an::FirstBond::Other;
        }
    }
    an::StartChoice choice = an::choose_start(atoms);
    // max of an empty list raises the interpreter's own ValueError. This is the error given when
    // choose_start finds no heavy atom.
    if (choice.no_heavy_atom) builtin("max")(py::list());  // raises ValueError
    if (choice.bad_numero) korvel::raise(PyExc_IndexError, "list index out of range");
    // `decided` holds the start numero when the ranking is unique. Otherwise the tied positions
    // are sorted with keyForChiral, and the first token's numero is returned.
    if (choice.decided) return py::int_(*choice.decided);
    py::list cands;
    for (std::size_t pos : choice.tied) cands.append(toks[pos]);
    py::list ordered = builtin("sorted")(cands, "key"_a = kglobal("keyForChiral"));
    return ordered[0].attr("numero");
}

// ---------------------------------------------------------------------------
// Distance classes and central atom

py::object tallyDistanceIndexes(py::object self, py::object outputindex) {
    py::list toks = tokens_of(self);
    // `maximum` starts below any non-negative index and `minimum` at a fixed ceiling. The range is
    // read from distanceIndex, while the writes below go to `_distanceIndex`.
    py::object maximum = py::int_(-1), minimum = py::int_(36863);
    for (py::handle tok : toks) {
        py::object di = tok.attr("distanceIndex");
        if (compare(di, maximum, Py_GT)) maximum = di;
        if (compare(di, minimum, Py_LT)) minimum = di;
    }
    py::int_ one(1);
    py::object top_plain = binop(PyNumber_Add(maximum.ptr(), one.ptr()));
    for (py::handle tok : toks) {
        // Tokens of valence 1 are placed one class beyond the largest, then every token is shifted
        // down by the minimum. For indexes 2, 3 and 5, with the token at 5 having valence 1, that
        // token becomes 6 - 2 = 4 and the others become 0 and 1.
        if (py_eq(tok.attr("valence"), one)) tok.attr("_distanceIndex") = top_plain;
        py::object cur = tok.attr("_distanceIndex");
        tok.attr("_distanceIndex") = binop(PyNumber_InPlaceSubtract(cur.ptr(), minimum.ptr()));
    }
    // A falsy outputindex returns the molecule. A value of 1 or more returns it with the top
    // class, maximum + 1 - minimum (4 in the example above). Any other value, such as -1, returns
    // None.
    if (!truth(outputindex)) return self;
    py::object top = binop(PyNumber_Subtract(top_plain.ptr(), minimum.ptr()));
    if (compare(outputindex, one, Py_GE)) return py::make_tuple(self, top);
    return py::none();
}

// An integer class value, or -1 for a value that equals no class number.
long long class_value(const py::handle &h) {
    // Values with `__index__` pass unchanged, but an int beyond 64 bits gives -1. A float counts
    // only when whole and non-negative: 2.0 gives 2, while 2.5 and -1.0 give -1. None, text and
    // other values also give -1.
    PyObject *i = PyNumber_Index(h.ptr());
    if (i) {
        long long v = PyLong_AsLongLong(i);
        Py_DECREF(i);
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return -1;
        }
        return v;
    }
    PyErr_Clear();
    if (PyFloat_Check(h.ptr())) {
        double d = PyFloat_AsDouble(h.ptr());
        if (std::floor(d) == d && d >= 0 && d < 9.0e18) return static_cast<long long>(d);
    }
    return -1;
}

py::object getCentralAtom(py::object self, py::object cmax, py::object centraux) {
    py::list toks = tokens_of(self);
    py::int_ one(1), three(3);
    for (py::handle tok : toks) {
        py::object mark = tok.attr("applidata");
        // A token marked 1 or 3 in applidata is the centre outright; the first such token in list
        // order wins.
        if (py_eq(mark, one) || py_eq(mark, three)) return py::reinterpret_borrow<py::object>(tok);
    }
    // Without a collection of allowed symbols, no centre is chosen.
    if (centraux.is_none()) return py::none();
    if (!truth(cmax)) {
        py::list classes;
        for (py::handle tok : toks) classes.append(tok.attr("distanceIndex"));
        // A falsy cmax is replaced by the largest class. If that is still falsy (every class 0),
        // the first token is the centre. max raises ValueError on an empty molecule.
        cmax = builtin("max")(classes);
        if (!truth(cmax)) return list_item(toks, 0);
    }
    // An empty centraux is filled in place with each distinct symbol in token order, so the
    // caller's list changes and every token becomes eligible. PyObject_Length returns -1 with an
    // error for objects without a length, and that error is rethrown.
    if (PyObject_Length(centraux.ptr()) == 0) {
        for (py::handle tok : toks) {
            py::object sym = tok.attr("symbol");
            if (!py_contains(centraux, sym)) centraux.attr("append")(sym);
        }
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    // cmax must be index-like here, so a float cmax raises TypeError.
    const long long top = as_index(cmax);
    std::vector<long long> classes;
    std::vector<bool> allowed;
    for (py::handle tok : toks) {
        classes.push_back(class_value(tok.attr("distanceIndex")));
        allowed.push_back(py_contains(centraux, tok.attr("symbol")));
    }
    // The classes, the symbol filter and the top class go to lowest_class_candidates. Ties among
    // the positions it returns are broken by sorting with tokenKeyValue and taking the first.
    auto cand = an::lowest_class_candidates(classes, allowed, top);
    if (cand.empty()) return py::none();
    py::list picked;
    for (std::size_t p : cand) picked.append(toks[p]);
    py::list ordered = builtin("sorted")(picked, "key"_a = kglobal("tokenKeyValue"));
    return ordered[0];
}

// ---------------------------------------------------------------------------
// Layered skeleton

py::object getskeleton(py::object self, py::object central, py::object coupurecycles) {
    py::object row_obj = central.attr("distances");
    // This call is made only for its error: an empty row raises ValueError, and a non-iterable
    // `distances` raises TypeError, before the row is read.
    builtin("max")(row_obj);  // an empty row fails as the maximum of nothing
    const std::vector<long long> row = read_row(row_obj);
    py::list toks = tokens_of(self);
    const auto layers = an::layers_from_row(row);

    // Which positions each token's bonds reach, and (when cutting) which
    // bonds were already cut on entry.
    const bool cutting = truth(coupurecycles);
    // When cutting, the view also carries modelbroken marks, so bonds cut before this call can be
    // recognised.
    MolView view = snapshot(self, cutting ? VIEW_MODELBROKEN : VIEW_BASIC);
    const auto neighbours = view.graph.neighbours(true);
    // Neighbour lists become sets, so the bonded test handed to ring_ends is a constant-time
    // lookup.
    std::vector<std::unordered_set<std::size_t>> adj(neighbours.size());
    for (std::size_t p = 0; p < neighbours.size(); ++p)
        for (int q : neighbours[p]) adj[p].insert(static_cast<std::size_t>(q));
    py::list skeleton;
    for (const auto &layer : layers) {
        py::list l;
        for (std::size_t p : layer) l.append(list_item(toks, static_cast<long long>(p)));
        skeleton.append(l);
    }
    auto bonded = [&](std::size_t x, std::size_t y) { return adj[x].count(y) > 0; };
    const auto ends = an::ring_ends(layers, bonded);

    auto tok_at = [&](std::size_t p) { return toks[p]; };
    auto cut_on_entry = [&](const py::object &bond) {
        const int k = view.bondIndex(bond);
        // This reads the snapshot made at entry, so bonds cut earlier in this loop do not count as
        // cut on entry.
        return k >= 0 && view.graph.bonds[static_cast<std::size_t>(k)].modelbroken != 0;
    };
    if (cutting) {
        py::int_ one(1);
        for (const auto &e : ends) {
            if (!e.converging) {
                py::object bond = tok_at(e.a).attr("getBondTo")(tok_at(e.b));
                // Ends with no bond between the two atoms are skipped without using a ring number.
                if (!truth(bond)) continue;
                // `_ringmodel` is incremented first and its new value stored on the bond, so with
                // `_ringmodel` at 2 on entry the cuts get 3, 4 and so on.
                py::object num = iadd_attr(self, "_ringmodel", one);
                bond.attr("_modelbroken") = num;
            } else {
                py::object w = tok_at(e.w), u = tok_at(e.a), v = tok_at(e.b);
                py::object bu = w.attr("getBondTo")(u);
                py::object bv = w.attr("getBondTo")(v);
                if (!truth(bu) || !truth(bv)) continue;
                py::object num = iadd_attr(self, "_ringmodel", one);
                // A ring already opened at one of the two bonds (a forced
                // opening made before this call) is numbered there: cutting
                // the other bond as well would cut w off from the centre.
                const bool cu = cut_on_entry(bu), cv = cut_on_entry(bv);
                // If exactly one of the two bonds was already cut, that one takes the number.
                // Otherwise the bond to whichever of u and v bestof returns is cut, so bu when it
                // returns u.
                bool take_u;
                if (cu != cv)
                    take_u = cu;
                else
                    take_u = py_eq(u.attr("bestof")(v), u);
                if (take_u)
                    bu.attr("_modelbroken") = num;
                else
                    bv.attr("_modelbroken") = num;
            }
        }
        return std::move(skeleton);
    }

    // Moving variant: each same-layer ring end sends one of its atoms into a
    // layer of its own just before its layer.  An atom that an earlier end
    // of the same layer already moved out is left where it went.
    std::vector<py::list> layer_objs;
    // layer_objs holds the same list objects as skeleton, so removing a token from L removes it
    // from the skeleton too. e.layer stays valid because layer_objs keeps the original layers,
    // taken before any insertion.
    for (py::handle l : skeleton) layer_objs.push_back(py::reinterpret_borrow<py::list>(l));
    for (const auto &e : ends) {
        if (e.converging) continue;
        py::object a = tok_at(e.a), b = tok_at(e.b);
        if (!truth(a.attr("getBondTo")(b))) continue;
        py::list L = layer_objs[e.layer];
        // bestof picks the atom that moves. If an earlier end already moved it, it is no longer in
        // L and this end is skipped.
        py::object t = a.attr("bestof")(b);
        if (!py_contains(L, t)) continue;
        L.attr("remove")(t);
        // The position of L is looked up for each end because earlier inserts shift it. The new
        // one-token layer goes directly before L.
        py::object where = skeleton.attr("index")(L);
        py::list single;
        single.append(t);
        skeleton.attr("insert")(where, single);
    }
    return std::move(skeleton);
}

// ---------------------------------------------------------------------------
// Statistics

bool assertions_on() {
    // sys.flags.optimize is 0 unless Python runs with -O or -OO, which matches when assert
    // statements run.
    return as_index(py::module_::import("sys").attr("flags").attr("optimize")) == 0;
}

void append_new(py::list &lst, const py::handle &item) {
    // Membership uses ==, so equal values are stored once, in order of first appearance.
    if (!py_contains(lst, item)) lst.append(item);
}

// A value tallied in one of the two slots for 1 and 2.
void check_slot(const py::handle &value) {
    // This mirrors indexing a two-item list with value - 1. Values 1 and 2 pick slots 0 and 1, -1
    // and 0 wrap to -2 and -1, and any other value raises IndexError. Non-integers raise TypeError
    // in as_index.
    long long slot = as_index(value) - 1;
    if (slot < -2 || slot > 1) korvel::raise(PyExc_IndexError, "list index out of range");
}

py::object new_counter() {
    // defaultdict(int) gives 0 for unseen keys, so iadd_item can count new keys.
    return py::module_::import("collections").attr("defaultdict")(builtin("int"));
}

py::object analyseinitiale(py::object self, py::object withoccurences) {
    py::object chargekey = kglobal("chargekey");
    py::object gradekey = kglobal("gradekey");
    py::object isokey = kglobal("isokey");
    py::object chikey = kglobal("chikey");
    py::object findinlist = kglobal("findinlist");
    const bool asserting = assertions_on();

    py::list atomlst, brokenlist, chargelist, occurmols, gradekeys;
    py::object maxgrade = py::int_(0), maxiso = py::int_(0), maxchi = py::int_(0);
    py::object occurs = new_counter();
    py::int_ zero(0), one(1);
    // Each token adds one to occurs for its symbol and one for its grade key. It adds one each for
    // its charge, iso and chiral keys when those are set. occurmols lists each key once per
    // molecule.
    for (py::handle tok : tokens_of(self)) {
        py::object charge = tok.attr("charge");
        if (truth(charge)) {
            py::object key = chargekey(charge);
            append_new(chargelist, key);
            iadd_item(occurs, key, one);
            append_new(occurmols, key);
        }
        // A broken bond seen from both of its atoms is kept once, so `cycles` below counts
        // distinct broken bonds.
        for (py::handle bond : py::iter(tok.attr("cbonds"))) {
            if (truth(bond.attr("broken"))) append_new(brokenlist, bond);
        }
        py::object sym = tok.attr("symbol");
        // findinlist returns a negative value when sym is absent, so each symbol is added once, in
        // first-seen order.
        if (compare(findinlist(atomlst, sym), zero, Py_LT)) atomlst.append(sym);
        iadd_item(occurs, sym, one);
        append_new(occurmols, sym);

        py::object grade = tok.attr("grade");
        if (asserting && !compare(grade, zero, Py_GE)) {
            PyErr_SetNone(PyExc_AssertionError);
            throw py::error_already_set();
        }
        py::object gkey = gradekey(grade);
        iadd_item(occurs, gkey, one);
        append_new(occurmols, gkey);
        append_new(gradekeys, gkey);
        // maxgrade starts at 0, so only positive grades raise it.
        if (compare(grade, maxgrade, Py_GT)) maxgrade = grade;

        // Isomer and chirality marks count alike: a key when set, and the largest value.
        auto count_mark = [&](const char *member, const py::object &keyfn, py::object &maxval) {
            py::object value = tok.attr(member);
            if (!truth(value)) return;
            check_slot(value);
            py::object key = keyfn(value);
            iadd_item(occurs, key, one);
            append_new(occurmols, key);
            if (compare(value, maxval, Py_GT)) maxval = value;
        };
        count_mark("iso", isokey, maxiso);
        count_mark("chiral", chikey, maxchi);
    }
    py::int_ cycles(static_cast<py::ssize_t>(brokenlist.size()));
    if (!truth(withoccurences)) {
        // Without occurrences a 6-tuple is returned. With them, an 8-tuple is returned, and
        // analyse unpacks it by position.
        return py::make_tuple(atomlst, maxgrade, maxiso, maxchi, cycles, chargelist);
    }
    if (asserting) {
        // Each token adds one to its symbol and one to its grade key. Both sums therefore equal
        // the token count as long as no key is used by both kinds.
        py::object by_symbol = py::int_(0), by_degree = py::int_(0);
        for (py::handle s : atomlst)
            by_symbol = binop(PyNumber_Add(by_symbol.ptr(), occurs[s].ptr()));
        for (py::handle k : gradekeys)
            by_degree = binop(PyNumber_Add(by_degree.ptr(), occurs[k].ptr()));
        if (!py_eq(by_symbol, by_degree)) {
            PyErr_SetNone(PyExc_AssertionError);
            throw py::error_already_set();
        }
    }
    return py::make_tuple(atomlst, maxgrade, maxiso, maxchi, occurs, occurmols, cycles,
                          chargelist);
}

py::object analyse(py::object self, py::object atoms, py::object grade, py::object iso,
                   py::object chiral, py::object /*charge*/, py::object occurs,
                   py::object occurmols) {
    // Missing counters start fresh. A supplied occurs must yield a value for unseen keys, because
    // iadd_item reads each key before adding to it.
    if (occurs.is_none()) occurs = new_counter();
    if (occurmols.is_none()) occurmols = new_counter();
    // The positions are: 0 symbols; 1 to 3 the largest grade, iso and chiral; 4 the per-key
    // counts; 5 the keys present; 6 the cycle count; 7 the charge keys.
    auto v = unpack(self.attr("analyseinitiale")(true), 8);
    const py::object &atomlst = v[0], &mgrade = v[1], &miso = v[2], &mchi = v[3];
    const py::object &molcounts = v[4], &molkeys = v[5];
    py::int_ one(1);
    // molkeys holds each key once, so occurmols counts the molecules containing a key, not its
    // occurrences.
    for (py::handle key : py::iter(molkeys)) iadd_item(occurmols, key, one);
    py::list fresh;
    for (py::handle s : py::iter(atomlst))
        if (!py_contains(atoms, s)) fresh.append(s);
    // New symbols are appended to the caller's atoms list, which is then sorted in place with
    // keyAtoms. When the argument is omitted, this is the one shared default list.
    for (py::handle s : fresh) atoms.attr("append")(s);
    atoms.attr("sort")("key"_a = kglobal("keyAtoms"));
    // These are running maxima: a larger molecule value replaces the argument.
    if (compare(miso, iso, Py_GT)) iso = miso;
    if (compare(mgrade, grade, Py_GT)) grade = mgrade;
    if (compare(mchi, chiral, Py_GT)) chiral = mchi;
    for (py::handle key : py::iter(molcounts)) {
        py::object count = binop(PyObject_GetItem(molcounts.ptr(), key.ptr()));
        iadd_item(occurs, key, count);
    }
    // The cycle count and charge list describe this molecule alone and are not accumulated.
    return py::make_tuple(atoms, grade, iso, chiral, occurs, occurmols, v[6], v[7]);
}

// ---------------------------------------------------------------------------
// Equivalent atoms

py::object getEquivalents(py::object self, py::object target) {
    py::list toks = tokens_of(self);
    // An int target selects a token by position and makes the result a list of numeros. A token
    // target gives a list of tokens.
    const bool outstyle = PyLong_Check(target.ptr());
    if (outstyle) target = list_item(toks, as_index(target));
    py::list out;
    py::object equivalent = target.attr("equivalent");
    for (py::handle tok : toks) {
        // The target itself is left out by a != comparison, and the order follows the token list.
        if (compare(tok, target, Py_NE) && truth(equivalent(tok))) out.append(tok);
    }
    if (!outstyle) return std::move(out);
    py::list nums;
    for (py::handle tok : out) nums.append(tok.attr("numero"));
    return std::move(nums);
}

py::object equivalentList(py::object self, py::object indexOnly) {
    py::list result, counted;
    // Classes are formed in token order: each token not yet counted starts a class holding it and
    // its equivalents, and those members are then skipped.
    for (py::handle tok : tokens_of(self)) {
        if (py_contains(counted, tok)) continue;
        py::list cls;
        cls.append(tok);
        for (py::handle t : py::iter(self.attr("getEquivalents")(tok))) cls.append(t);
        for (py::handle t : cls) counted.append(t);
        // With indexOnly, which is the default, each class is given as a list of numeros.
        if (truth(indexOnly)) {
            py::list nums;
            for (py::handle t : cls) nums.append(t.attr("numero"));
            result.append(nums);
        } else {
            result.append(cls);
        }
    }
    return std::move(result);
}

py::object getReducedList(py::object self) {
    py::list result, excluded;
    for (py::handle tok : tokens_of(self)) {
        // Only the first token of each class is kept; its equivalents are excluded once it has
        // been taken.
        if (py_contains(excluded, tok)) continue;
        result.append(tok);
        for (py::handle t : py::iter(self.attr("getEquivalents")(tok))) excluded.append(t);
    }
    return std::move(result);
}

// ---------------------------------------------------------------------------
// Canonical SMILES writing

py::object recreatebrokenbonds(py::object self) {
    // Cut ring bonds and the ring counter are cleared and every token is marked unwritten, so
    // populatebrokenbonds, called from the first token, numbers ring closures from a clean state.
    self.attr("clearbrokens")();
    self.attr("_ringsmiles") = py::int_(0);
    py::list toks = tokens_of(self);
    for (py::handle tok : toks) tok.attr("written") = false;
    // An empty molecule has no ring closure to number.
    if (toks.size() > 0) toks[0].attr("populatebrokenbonds")(self);
    return py::none();
}

py::object getSmiles(py::object self, py::object isomeric, py::object withIndList,
                     py::object withname, py::object fullH, py::object itermax) {
    // Distances are recomputed over all bonds, including cut ones, before ring closures are
    // rebuilt and the start atom is chosen from them.
    self.attr("computedistances")("includebroken"_a = true);
    self.attr("recreatebrokenbonds")();
    // An empty molecule gives an empty text and an empty index list.
    py::object data = py::str("");
    py::object indList = py::list();
    py::list toks = tokens_of(self);
    if (toks.size() > 0) {
        // The written flags are reset again after recreatebrokenbonds, so the writer walks from a
        // clean state.
        for (py::handle tok : toks) tok.attr("written") = false;
        py::object start = self.attr("getSmilesStart")();
        py::object tok = list_item(toks, as_index(start));
        // The start token's writer returns three values: the first is the text and the third the
        // index list, while the second is not used.
        auto written = unpack(tok.attr("getSmiles")(self, "isomeric"_a = isomeric,
                                                     "fullH"_a = fullH),
                              3);
        data = written[0];
        indList = written[2];
        // With itermax, the text is parsed again and rewritten until it stops changing or itermax
        // rounds are done. The inner writer keeps its default itermax of 0, so it does not loop
        // itself.
        if (truth(itermax)) {
            py::object Kestrane = kglobal("Kestrane");
            auto rewrite = [&](const py::object &text) {
                py::object moltest = Kestrane(text, "fullH"_a = fullH);
                return unpack(moltest.attr("getSmiles")(isomeric, "withIndList"_a = true,
                                                         "fullH"_a = fullH),
                              2);
            };
            auto test = rewrite(data);
            py::object cumul = py::int_(0);
            py::int_ one(1);
            while (compare(test[0], data, Py_NE) && compare(cumul, itermax, Py_LT)) {
                cumul = binop(PyNumber_InPlaceAdd(cumul.ptr(), one.ptr()));
                data = test[0];
                // a copy: the list itself is rewritten below
                py::object mem = binop(PySequence_List(indList.ptr()));
                // Each round reorders the index list by the positions the rewrite reports: [4, 7,
                // 9] with test[1] = [2, 0, 1] becomes [9, 4, 7]. Reads come from the copy, and
                // writes go into the same list object.
                py::ssize_t i = 0;
                for (py::handle place : py::iter(test[1])) {
                    py::object entry = binop(PyObject_GetItem(mem.ptr(), place.ptr()));
                    if (PyObject_SetItem(indList.ptr(), py::int_(i).ptr(), entry.ptr()) < 0)
                        throw py::error_already_set();
                    ++i;
                }
                test = rewrite(data);
            }
        }
    }
    const bool with_list = truth(withIndList), with_name = truth(withname);
    // With neither option, only the text is returned. Otherwise a tuple is returned in the order
    // name, text, index list, holding only the parts asked for.
    if (!with_list && !with_name) return data;
    py::list out;
    if (with_name) out.append(self.attr("name"));
    out.append(data);
    if (with_list) out.append(indList);
    return py::tuple(out);
}

// ---------------------------------------------------------------------------
// Module functions

py::object SmilesToCanonic(py::object source, py::object isomeric, py::object kekulize,
                           py::object indexlist, py::object withname, py::object fullH,
                           py::object itermax) {
    py::object Kestrane = kglobal("Kestrane");
    // A single text gives one result from one molecule, and a list gives a list of results.
    // Anything else gives None.
    if (py::isinstance<py::str>(source)) {
        py::object mol = Kestrane(source, "fullH"_a = fullH);
        if (truth(kekulize)) {
            py::int_ one(1), two(2);
            // kekulize is mapped to (kekulize - 1) % 2, so 1 gives 0, 2 gives 1, and 3 gives 0
            // again.
            py::object less = binop(PyNumber_Subtract(kekulize.ptr(), one.ptr()));
            mol.attr("kekulize")(binop(PyNumber_Remainder(less.ptr(), two.ptr())));
        }
        // The module's verbose setting is read on each call, and a value above 1 prints the
        // molecule before writing.
        if (compare(korvel::ModuleGlobal(module(), "verbose")
                        .get(),
                    py::int_(1), Py_GT)) {
            mol.attr("printAll")();
        }
        // The positional arguments fill the isomeric and withIndList parameters of getSmiles.
        return mol.attr("getSmiles")(isomeric, indexlist, "itermax"_a = itermax,
                                     "fullH"_a = fullH);
    }
    if (!PyList_Check(source.ptr())) return py::none();
    py::list src = py::reinterpret_borrow<py::list>(source);
    py::list out;
    if (src.size() == 0) return std::move(out);
    // Only the first item decides the form. A tuple there makes every item a (name, SMILES) pair,
    // built as Kestrane(SMILES, name) and written with its name when withname is set.
    if (PyTuple_Check(py::object(src[0]).ptr())) {
        for (py::handle item : src) {
            // A text among the pairs would be split into characters (a
            // two-letter text into a one-letter name and SMILES): refuse it.
            if (PyUnicode_Check(item.ptr())) {
                korvel::raise(PyExc_ValueError,
                              "expected a (name, SMILES) pair, got the text " +
                                  py::repr(item).cast<std::string>());
            }
            auto pair = unpack(item, 2);
            py::object mol = Kestrane(pair[1], pair[0], "fullH"_a = fullH);
            out.append(mol.attr("getSmiles")(isomeric, indexlist, withname, "itermax"_a = itermax));
        }
    } else {
        for (py::handle item : src) {
            py::object mol = Kestrane(item, "fullH"_a = fullH);
            // Plain texts are written without a name, since withname is not passed on.
            out.append(mol.attr("getSmiles")(isomeric, indexlist, "itermax"_a = itermax));
        }
    }
    return std::move(out);
}

py::object stabilizeSmiles(py::object source, py::object isomeric, py::object indexlist,
                           py::object /*withname*/, py::object fullH, py::object itermax) {
    // withname is accepted but not passed on. itermax defaults to 10 here, so the text is
    // rewritten until it is stable or ten rounds are done.
    py::object mol = kglobal("Kestrane")(source, "fullH"_a = fullH);
    return mol.attr("getSmiles")("isomeric"_a = isomeric, "withIndList"_a = indexlist,
                                 "fullH"_a = fullH, "itermax"_a = itermax);
}

py::object addClassToSmiles(py::object source, py::object markatom, py::object data,
                            py::object prefix, py::object reduced, py::object fullH,
                            py::object withindex) {
    // A single symbol is wrapped in a list so that membership tests compare whole symbols rather
    // than characters of a text.
    if (py::isinstance<py::str>(markatom)) {
        py::list wrapped;
        wrapped.append(markatom);
        markatom = wrapped;
    }
    // Marking hydrogens needs explicit hydrogens, so fullH is forced on.
    if (py_contains(markatom, py::str("H"))) fullH = py::bool_(true);
    // The source is first rewritten non-isomerically into stable form, and the marked molecules
    // are built from that text.
    py::object text = kglobal("stabilizeSmiles")(source, false);
    py::object mol = kglobal("Kestrane")(text, "fullH"_a = fullH);
    // With reduced, only the first atom of each equivalence class is marked, so equivalent
    // positions give one result between them.
    py::object candidates = truth(reduced) ? mol.attr("getReducedList")() : tokens_of(mol);
    const bool with_prefix = truth(prefix), with_index = truth(withindex);
    py::list out;
    for (py::handle tok : py::iter(candidates)) {
        if (!py_contains(markatom, tok.attr("symbol"))) continue;
        py::object mark = tok.attr("applidata");
        // Each matching token carries `data` in applidata, and `prefix` in `_atomicMass` when
        // prefix is set, for the writing of one isomeric SMILES. Its old values are then restored,
        // so the next token is marked alone. With data 9, the marked atom becomes the writing
        // start, because getSmilesStart takes such a token first.
        tok.attr("applidata") = data;
        py::object mass;
        if (with_prefix) {
            mass = tok.attr("_atomicMass");
            tok.attr("_atomicMass") = prefix;
        }
        py::object smiles = mol.attr("getSmiles")(true, "fullH"_a = fullH);
        if (with_index)
            out.append(py::make_tuple(tok.attr("numero"), smiles));
        else
            out.append(smiles);
        tok.attr("applidata") = mark;
        if (with_prefix) tok.attr("_atomicMass") = mass;
    }
    return std::move(out);
}

py::object isSmiles(py::object value) {
    try {
        // Only the parser's SmileParserError gives False. Any other exception from building the
        // molecule is raised again.
        kglobal("Kestrane")(value);
    } catch (py::error_already_set &e) {
        if (e.matches(kglobal("SmileParserError"))) return py::bool_(false);
        throw;
    }
    return py::bool_(true);
}

py::object isInt(py::object val) {
    // Returns True whenever int(val) would succeed: 3.7 and "12" give True, while "1.5" and None
    // give False. Any conversion error is cleared.
    PyObject *r = PyNumber_Long(val.ptr());
    if (!r) {
        PyErr_Clear();
        return py::bool_(false);
    }
    Py_DECREF(r);
    return py::bool_(true);
}

}  // namespace

// ---------------------------------------------------------------------------

bool bind_analysis_method(py::object cls, const std::string &name) {
    // Builds a method under `name` and sets it on the class. py::sibling(None) stops pybind11 from
    // chaining it as an overload of an existing attribute, so the new binding replaces the old
    // one.
    auto method = [&](auto &&f, auto &&...extra) {
        py::cpp_function fn(std::forward<decltype(f)>(f), py::name(name.c_str()),
                            py::is_method(cls), py::sibling(py::none()),
                            std::forward<decltype(extra)>(extra)...);
        py::setattr(cls, name.c_str(), fn);
        return fn;
    };
    // Each name handled here gets its binding. An unknown name returns false and leaves the class
    // unchanged.
    if (name == "analyseinitiale") {
        method(&analyseinitiale, py::arg("withoccurences") = false);
    } else if (name == "analyse") {
        // One list made here, shared by every call that omits `atoms`.
        method(&analyse, py::arg("atoms") = py::list(), py::arg("grade") = 0,
               py::arg("iso") = 0, py::arg("chiral") = 0, py::arg("charge") = 0,
               py::arg("occurs") = py::none(), py::arg("occurmols") = py::none());
    } else if (name == "computedistances") {
        // maxiter 1000 is the default cap that exponent_cap applies to the power exponent.
        method(&computedistances, py::arg("includebroken") = false, py::arg("maxiter") = 1000);
    } else if (name == "tallyDistanceIndexes") {
        method(&tallyDistanceIndexes, py::arg("outputindex") = 0);
    } else if (name == "getCentralAtom") {
        method(&getCentralAtom, py::arg("cmax") = 0, py::arg("centraux") = py::none());
    } else if (name == "getskeleton") {
        // central is required, and coupurecycles defaults to cutting.
        method(&getskeleton, py::arg("central"), py::arg("coupurecycles") = 1);
    } else if (name == "recreatebrokenbonds") {
        method(&recreatebrokenbonds);
    } else if (name == "getSmilesStart") {
        method(&getSmilesStart);
    } else if (name == "getEquivalents") {
        method(&getEquivalents, py::arg("target"));
    } else if (name == "equivalentList") {
        method(&equivalentList, py::arg("indexOnly") = true);
    } else if (name == "getReducedList") {
        method(&getReducedList);
    } else if (name == "toSmiles" && py::hasattr(cls, "getSmiles")) {
        // The second name of the writer is the same function object.
        py::setattr(cls, "toSmiles", cls.attr("__dict__")["getSmiles"]);
    } else if (name == "getSmiles" || name == "toSmiles") {
        // Either name binds one function named getSmiles to both attributes, so a later request
        // for toSmiles finds getSmiles present and reuses that object.
        py::cpp_function fn(&getSmiles, py::name("getSmiles"), py::is_method(cls),
                            py::sibling(py::none()), py::arg("isomeric") = false,
                            py::arg("withIndList") = false, py::arg("withname") = false,
                            py::arg("fullH") = false, py::arg("itermax") = 0);
        py::setattr(cls, "getSmiles", fn);
        py::setattr(cls, "toSmiles", fn);
    } else {
        return false;
    }
    return true;
}

void bind_analysis_functions_early(py::module_ m) {
    // The defaults follow getSmiles: not isomeric, no index list, no name, and itermax 0, so no
    // rewriting.
    m.def("SmilesToCanonic", &SmilesToCanonic, py::arg("source"), py::arg("isomeric") = false,
          py::arg("kekulize") = 0, py::arg("indexlist") = false, py::arg("withname") = false,
          py::arg("fullH") = false, py::arg("itermax") = 0);
    m.def("stabilizeSmiles", &stabilizeSmiles, py::arg("source"), py::arg("isomeric") = false,
          py::arg("indexlist") = false, py::arg("withname") = false, py::arg("fullH") = false,
          py::arg("itermax") = 10);
    // The default markatom list is made once and shared by every call that omits it.
    // addClassToSmiles only reads it and wraps a single text in a new list.
    py::list markatom;
    markatom.append("C");
    m.def("addClassToSmiles", &addClassToSmiles, py::arg("source"),
          py::arg("markatom") = markatom, py::arg("data") = 1, py::arg("prefix") = 0,
          py::arg("reduced") = false, py::arg("fullH") = false, py::arg("withindex") = false);
}

void bind_analysis_functions_late(py::module_ m) {
    // adj2dist writes into the MDist it is given and returns the first unreached entry.
    m.def("adj2dist", &adj2dist, py::arg("Mnadj"), py::arg("MDist"), py::arg("ind"),
          py::arg("ll"));
    m.def("isSmiles", &isSmiles, py::arg("value"));
    m.def("isInt", &isInt, py::arg("val"));
}

}  // namespace kestrane
