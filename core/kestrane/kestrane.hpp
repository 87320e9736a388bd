// What the binding files of the module kestrane share: the module whose
// globals they read at call time, the molecule's own token list, its
// snapshot, the bond walk, and the tables of methods each file offers to the
// class Kestrane.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "attrnames.hpp"
#include "invariants.hpp"
#include "molview.hpp"
#include "pyhelpers.hpp"

namespace korvel::kestrane {
namespace py = pybind11;

// The module kestrane, set once by the module assembly.
ModuleHome &home();
// A module global of kestrane as it stands now (callers may rebind it).
inline py::object module_global(const char *name) { return home().global(name); }
// The same through a name made once: what a writing reads on every call.
inline py::object module_global(const AttrName &name) {
    py::module_ m = home().module();
    if (!m || !PyModule_Check(m.ptr())) return module_global(PyUnicode_AsUTF8(name.ptr()));
    PyObject *v = PyDict_GetItemWithError(PyModule_GetDict(m.ptr()), name.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return module_global(PyUnicode_AsUTF8(name.ptr()));  // raises the NameError
}

// The class Kestrane made by this library (each load of it makes one).
void add_own_class(py::handle cls);
// True when `mol` is an instance of that class itself: its methods are the
// module's own, so a call it makes on itself may take the C++ path.  An
// instance of a subclass is called through the instance, so that the
// subclass's overrides are honoured.
bool is_own_molecule(const py::handle &mol);

// The compiled paths that stand in for the token module's and the grammar's
// Python code, each counting the calls it served (a None result, which sends
// the call the Python way, is not counted).  `_compiledruns()` gives the
// counts by name, so a test can tell which path wrote a text, read a SMILES
// or ranked the atoms.
enum class CompiledPath {
    MoleculeWriter,
    TokenWriter,
    RingClosures,
    DirectReader,
    Invariants,
    Invariant,
    StereoSearch,
    MeaninglessMarks
};
void count_compiled(CompiledPath path);

// The molecule's private token list (the very list the grammar fills).
inline py::object token_list(const py::handle &mol) {
    static const AttrName name("_Kestrane__smitokens");
    return get_attr(mol, name);
}
inline py::list tokens_of(const py::handle &mol) {
    py::object t = token_list(mol);
    if (PyList_Check(t.ptr())) return py::reinterpret_borrow<py::list>(t);
    return py::list(t);
}

// A bond holds each of its atoms either itself or, when a molecule owns the
// atom, by a weak reference (no cycle through the bond): the atom, borrowed,
// or nullptr when it is gone.
inline PyObject *bond_end(PyObject *held) {
    if (!PyWeakref_CheckRefExact(held)) return held;
    return weak_target(held);
}

// The bond module's constants as the module holds them now.
inline BondKinds bond_kinds() {
    return BondKinds{module_global("SINGLE_BOND"), module_global("DOUBLE_BOND"), module_global("AROMATIC_BOND")};
}
// Snapshot of the molecule's own token list.
inline MolView molecule_view(const py::handle &mol, unsigned fields = VIEW_BASIC) {
    return snapshot(token_list(mol), fields, (fields & VIEW_TYPE) ? bond_kinds() : BondKinds());
}

// The molecule's bond walk: every bond once, at the first of its atoms in
// token order, each token's bonds in its own order.  The molecule and the
// bond lists are read as the walk advances.
template <typename F>
void walk_bonds(const py::handle &mol, F &&visit) {
    std::unordered_set<PyObject *> seen;
    std::vector<py::object> keep;  // holds every bond given, so no address is reused meanwhile
    for (py::handle tok : mol) {
        for (py::handle b : tok.attr("cbonds")) {
            if (!seen.insert(b.ptr()).second) continue;
            keep.push_back(py::reinterpret_borrow<py::object>(b));
            visit(keep.back());
        }
    }
}
// The same walk as the molecule gives it: the direct walk for the module's
// own class, the molecule's `bonds()` for a subclass.
template <typename F>
void each_bond(const py::handle &mol, F &&visit) {
    if (is_own_molecule(mol)) return walk_bonds(mol, std::forward<F>(visit));
    for (py::handle b : mol.attr("bonds")()) visit(py::reinterpret_borrow<py::object>(b));
}

// The atom class that makes an atom the start of its canonical SMILES
// text: true when `mark` (a token's `applidata`) is it.
inline bool starts_text(const py::handle &mark) {
    static const py::object *start_class = new py::object(py::int_(9));  // kept for the process
    return py_eq(mark, *start_class);
}

// The errors of a molecule that no SMILES text stands for: one without
// atoms, and one of hydrogen atoms only (no start atom) without a mark.
inline const char *const no_atom_to_write =
    "no SMILES text for a molecule without atoms (hydrogen atoms are folded into their neighbours, "
    "and a hydrogen alone leaves none)";
// The error of a molecule whose atom numbers are no longer positions of its
// token list, as taking atoms out of the list leaves it.
inline const char *const renumber_atoms = " atoms: renumber them (normalizeNumeros) after taking atoms out";
inline const char *const no_start_atom =
    "no start atom for the SMILES text of a molecule of hydrogen atoms only (an atom of class 9 "
    "starts the text)";

// Methods of the class body, offered by each binding file.
MethodTable construct_methods();    // __init__, __reduce_ex__, __setstate__
// The molecule's lexer and parser, the lexer filling `tokens` (construction
// and copies).
void make_reader(py::handle self, py::list tokens);
MethodTable graph_methods();        // setGraph, graph, getBrokenBonds, mass, printAll, write, getdiff
MethodTable ring_methods();         // cycles, closureCandidates, kekulize
MethodTable completion_methods();   // remove, normalizeNumeros, postprocess, splitIsoGroup, ReduceIsoGroup
MethodTable walk_methods();         // getChargeList, atomgen, clearModelBrokens, clearbrokens, bonds, ringClosureMax
MethodTable distance_methods();     // computedistances, getSmilesStart
MethodTable centre_methods();       // tallyDistanceIndexes, getCentralAtom, getskeleton
MethodTable statistics_methods();   // analyseinitiale, analyse
MethodTable equivalence_methods();  // getEquivalents, equivalentList, getReducedList
MethodTable canonical_methods();    // recreatebrokenbonds, getSmiles, toSmiles

// Module functions, bound where the module body defines them.
void bind_canonical_functions(py::module_ m);  // SmilesToCanonic, stabilizeSmiles, addClassToSmiles
void bind_distance_functions(py::module_ m);   // adj2dist
void bind_check_functions(py::module_ m);      // isSmiles, isInt
void bind_ranking_functions(py::module_ m);    // _refineranks, _orderranks
void bind_writer_functions(py::module_ m);     // _writesmiles, _ringclosures

// The invariant keys (local key rank, refined rank) of a list of the token
// module's own tokens, ordered as its `atomInvariant` orders them; nothing
// when the list holds other tokens or values the keys cannot stand for.
std::optional<std::vector<std::pair<int, int>>> own_invariant_keys(const py::handle &tokens);
// What `computedistances` with every bond counted and the default limit
// leaves on the molecule and its tokens, from the rows of atom numbers that
// each token's bonds reach; the matrix.
py::object store_molecule_distances(py::object self, py::list toks, const std::vector<std::vector<std::size_t>> &succ);
// True while the molecule class's start atom and ring preparation and the
// token class's writer and ring walk are the ones the module was made with
// (a method put in their place is called as the molecule calls it).
bool own_writer_methods();
// True when the molecule holds none of those methods (or its own
// `clearbrokens`) as an attribute of its own, its first token holds no ring
// walk, and every token of another class than the module's has the module's
// writer and ring walk (the start token's writer is looked at by
// `write_own_molecule`).
bool no_instance_writer_methods(const py::handle &mol, const py::list &tokens);
// True when every token's writer and ring walk are the token class's own.
bool every_token_writes_own(const py::list &tokens);
// (text, atom-order list) of the module's own molecule written by its own
// tokens: the distances computed (as `computedistances` with every bond
// counted leaves them), the start atom taken from them and the text
// written, the ring marks left as the text uses them; None when the
// molecule must go the way of its methods (other tokens or values, a
// start-atom ladder that fails, a writing error); `start_writes` is set
// when that is because the start token holds a writer of its own, which the
// methods' way calls after the ring preparation.
py::object write_own_molecule(const py::handle &mol, const py::list &tokens, bool isomeric, bool full_h,
                              bool &start_writes);
// True when `keyfn` is the token module's `keyForChiral` as the module
// imported it.
bool is_own_chiral_key(const py::handle &keyfn);
void bind_fastparse_functions(py::module_ m);  // _fastparse
// The bond types and the largest charge that the compiled reader and writer
// share with the bond module and the grammar: ImportError when they differ.
void check_shared_contracts(py::module_ m);
void bind_contract_functions(py::module_ m);    // _sharedcontractproblem
void bind_invariant_functions(py::module_ m);  // _atominvariants, _atominvariant
void bind_rankcache_types(py::module_ m);      // _DeferredRankCache

// The rank caches of one connected part as plain data, in the token
// module's terms (`_rankcache`: the part's signature, then the atom's
// invariant key): the signature's rows in the order of the tokens' ids
// (id, hydrogens without token, charge, aromatic flag, symbol, and the
// row's bonds as (id, type) in the order of the bonds' ids), and for every
// atom whose cache is asked for, its local key and rank.
struct DeferredRanks {
    struct Entry {
        std::uintptr_t token = 0;
        long hcount = 0, charge = 0;
        bool aromatic = false;
        std::string symbol;
    };
    std::vector<Entry> signature;
    std::vector<int> bond_start{0};  // row j's bonds: [bond_start[j], bond_start[j + 1])
    std::vector<std::pair<std::uintptr_t, long>> bonds;
    std::vector<invariants::LocalKey> keys;
    std::vector<int> ranks;
};
// One deferred cache per entry of `keys`, in that order: called (or read
// through the token class's `_rankcache`) it makes the cache's tuples.
std::vector<py::object> deferred_rank_caches(DeferredRanks &&data);
// The cache a deferred one stands for, as a new reference; nullptr when
// `value` is not a deferred cache.
PyObject *made_rank_cache(PyObject *value);

// Objects made as the token module's classes make them, where a compiled
// path stands in for their constructors (the direct reading, the hydrogens
// the completion adds): a class's slot written through its descriptor, an
// instance made without its constructor, and a weak reference without
// callback, left out of the collector's walks (it can hold no reference).
struct Slot {
    PyObject *descr = nullptr;  // borrowed: the class holds it, and the caller checks that it stays
    void operator()(PyObject *obj, PyObject *value) const {
        if (Py_TYPE(descr)->tp_descr_set(descr, obj, value) < 0) throw py::error_already_set();
    }
};
std::optional<Slot> slot_of(const py::handle &cls, const AttrName &name);
py::object new_instance(const py::handle &cls);
py::object leaf_weakref(PyObject *o);

// The checks of the direct reading: each (namespace, name[, value[, equal]])
// holds, and the lexer has parsed nothing yet.
bool direct_checks_hold(py::handle checks);
bool fresh_lexer(py::handle lexer);
// The token class's members the completion reads, taken once the module
// has imported it.
void take_stock_tokens(py::module_ m);

// Generator types of `bonds()` and `atomgen()`; made once at import.
void init_walk_types(py::module_ m);

// Error classes.
py::object make_smicycleerror(py::module_ m);
py::object make_smileparsererror(py::module_ m);

// The rings of the molecule as cycles() gives them.
py::list molecule_cycles(const py::handle &self, bool ordered, bool as_bond, bool common_bonds);
// The molecule's own `cycles` method called with keywords, its result as a
// list (a subclass's rings are honoured by the kekulisation and the listing).
py::list call_cycles(const py::handle &self, const py::kwargs &kw);

// Renumber the tokens by list position (`normalizeNumeros`).
void normalize_numeros(const py::handle &self);
// Take a token out of the molecule (`remove`).
void remove_token(const py::handle &self, const py::handle &target);

// `sorted(tokens, key=keyfn)`.  The module's own key functions carry a
// `_keys` that gives the keys of a whole list at once (each part of the
// molecule ranked once); a key function put in their place is called per
// token as usual.
inline py::list sorted_by_key(const py::list &tokens, const py::object &keyfn) {
    if (!py::hasattr(keyfn, "_keys")) return builtin("sorted")(tokens, py::arg("key") = keyfn);
    py::list keys = builtin("list")(keyfn.attr("_keys")(tokens));
    py::list places = builtin("sorted")(builtin("range")(tokens.size()), py::arg("key") = keys.attr("__getitem__"));
    py::list out;
    for (py::handle place : places) out.append(tokens[place.cast<std::size_t>()]);
    return out;
}

}  // namespace korvel::kestrane
