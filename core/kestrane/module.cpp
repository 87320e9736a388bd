// Assembly of the module kestrane, in the order of its module body: the
// imports with their fallbacks, the module's settings, the error classes,
// the class Kestrane with its methods in the order of its class body, the
// module functions, and the main program.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "kestrane.hpp"
#include "module_init.hpp"
#include "whole_imports.hpp"

namespace py = pybind11;

namespace korvel::kestrane {

namespace {

// Holds the types this module makes at run time, as raw pointers. Each entry carries the reference
// taken in add_own_class, so the pointer stays valid while it is listed. As a function-local
// static, the list exists on first use, before any other code touches it.
std::vector<PyObject *> &own_classes() {
    static std::vector<PyObject *> classes;
    return classes;
}

// By CompiledPath, named as the Python side knows each path.
constexpr std::array<const char *, 8> compiled_path_names = {
    "getSmiles",      "_writesmiles",  "_ringclosures",  "_fastparse", "_atominvariants",
    "_atominvariant", "_stereosearch", "_meaninglessmarks"};
// One counter per entry of compiled_path_names, indexed by the CompiledPath value. Relaxed atomics
// are enough because these are plain tallies, never used to order other data. The {} starts every
// counter at zero.
std::array<std::atomic<std::uint64_t>, compiled_path_names.size()> &compiled_counts() {
    static std::array<std::atomic<std::uint64_t>, compiled_path_names.size()> counts{};
    return counts;
}

// Builds a new name-to-count dict on each call, e.g. {"getSmiles": 2, ...} after two getSmiles
// calls. Each count is a separate relaxed load, so while other threads keep counting, the dict is
// not one instant's picture.
py::dict compiled_runs() {
    py::dict out;
    for (std::size_t i = 0; i < compiled_path_names.size(); ++i)
        out[compiled_path_names[i]] = py::int_(compiled_counts()[i].load(std::memory_order_relaxed));
    return out;
}

const char *const module_doc = "Molecules from SMILES texts, following the OpenSMILES specification.";

const char *const kestrane_doc =
    "A molecule: a list of SMILES tokens, read with a PLY-based lexer and parser.\n\n"
    "Item deletion, item access, item assignment, iteration, reversed iteration,\n"
    "length, text form, pop, append and insert are delegated to the private\n"
    "attribute __smitokens, a plain list.";

// The class body of Kestrane, in definition order.
const std::vector<const char *> kestrane_body = {
    "__init__",          "setGraph",          "graph",          "cycles",
    "closureCandidates", "kekulize",          "remove",         "normalizeNumeros",
    "getBrokenBonds",    "postprocess",       "splitIsoGroup",  "ReduceIsoGroup",
    "mass",              "printAll",          "write",          "getdiff",
    "analyseinitiale",   "analyse",           "computedistances", "tallyDistanceIndexes",
    "getChargeList",     "getCentralAtom",    "getskeleton",    "atomgen",
    "clearModelBrokens", "clearbrokens",      "recreatebrokenbonds", "bonds",
    "ringClosureMax",    "getSmilesStart",    "getEquivalents", "equivalentList",
    "getReducedList",    "getSmiles",         "toSmiles",
    // copies and pickles without the reader (made anew for the copy)
    "__reduce_ex__",     "__setstate__",
};

// Names the class hands on to its private token list.
const std::vector<const char *> delegated = {
    "__smitokens", "__delitem__", "__getitem__", "__setitem__", "__iter__", "__reversed__",
    "__len__",     "__str__",     "pop",         "append",      "insert",
};

const std::vector<SiblingImport> siblings = {
    {"atoms", {"SmiError", "keyAtoms"}},
    {"smitokens", {"SmiToken", "tokenKeyValue"}},
    {"qxutils", {"findinlist", "gradekey", "isokey", "chikey", "chargekey"}},
    {"smitokens", {"keyForChiral", "_12absolute"}},
    {"bonds", {"SINGLE_BOND", "AROMATIC_BOND", "DOUBLE_BOND", "keyForClosure"}},
};

// Later steps read these globals: set_defaults reads QC, and make_kestrane calls delegate. So this
// must run before them.
void import_modules(py::module_ m) {
    m.attr("sys") = py::module_::import("sys");
    m.attr("os") = py::module_::import("os");
    from_import(m, "surdel._2and3", {"allchar"});
    from_import(m, "ferrix.Property", {"delegate", "Property"});
    m.attr("QC") = import_rel_first("korvel.qxconstants");
    m.attr("smiparserspec") = import_rel_first("korvel.core.smiparserspec");
    import_siblings(m, siblings);
    bind_lazily(m, "np", {"korvel.core.numpy", "numpy"});
    m.attr("vindrake") = import_rel_first("korvel.core.vindrake");
    m.attr("lex") = import_rel_first("korvel.components.lex");
    m.attr("yacc") = import_rel_first("korvel.components.yacc");
    from_import(m, "collections", {"defaultdict"});
    from_import(m, "ferrix.util.utils", {"appdatadir"});
    from_import(m, "ferrix.util.toolbox", {"raw"});
    from_import(m, "itertools", {"islice"});
    bind_lazily(m, "nx", {"korvel.core.networkx", "networkx"});
}

// Settings callers may rebind: drawing, the default isomer rule, explicit
// hydrogens by default, verbosity.
void set_defaults(py::module_ m) {
    m.attr("OKDraw") = false;
    // The default isomer rule is taken from QC as it stands at import. Rebinding QC later does not
    // change it.
    m.attr("isoalgodefault") = m.attr("QC").attr("ISOALGO_PAIR");
    m.attr("setH") = 0;
    m.attr("verbose") = 0;
}

// Builds Kestrane on object and puts on it the methods of all ten tables, in the order of
// kestrane_body. The class is then passed through the Python decorator delegate. The class the
// decorator returns, not cls, is registered and returned, so is_own_molecule matches instances of
// that returned class.
py::object make_kestrane(py::module_ m) {
    py::object cls = make_class(m, "Kestrane", py::make_tuple(py::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))),
                                kestrane_doc);
    const MethodTable construct = construct_methods(), graph = graph_methods(), rings = ring_methods(),
                      completion = completion_methods(), walks = walk_methods(), distances = distance_methods(),
                      centre = centre_methods(), statistics = statistics_methods(),
                      equivalence = equivalence_methods(), canonical = canonical_methods();
    bind_methods(cls, kestrane_body,
                 {&construct, &graph, &rings, &completion, &walks, &distances, &centre, &statistics, &equivalence,
                  &canonical});
    py::list names;
    for (const char *n : delegated) names.append(n);
    // delegate is first called with the list of names, and its result is then applied to the
    // class, as a decorator with arguments works.
    py::object made = module_global("delegate")(names)(cls);
    add_own_class(made);
    return made;
}

}  // namespace

// The one ModuleHome of the process, made on first call; the module body opens its InitScope on
// it.
ModuleHome &home() {
    static ModuleHome h;
    return h;
}

// The extra reference keeps the pointer in own_classes alive for the process. If the import later
// fails, the registered undo step removes the pointer and drops that reference, leaving the list
// as it was before.
void add_own_class(py::handle cls) {
    cls.inc_ref();  // kept for the process, like the module's types
    own_classes().push_back(cls.ptr());
    korvel::undo_if_import_fails([made = cls.ptr()] {
        auto &classes = own_classes();
        classes.erase(std::remove(classes.begin(), classes.end(), made), classes.end());
        Py_DECREF(made);
    });
}

// The enum value indexes the counter array directly, so every CompiledPath must be below
// compiled_path_names.size().
void count_compiled(CompiledPath path) {
    compiled_counts()[static_cast<std::size_t>(path)].fetch_add(1, std::memory_order_relaxed);
}

// Compares exact types, since Py_TYPE gives the instance's own type. An instance of a Python
// subclass of Kestrane is therefore not counted as its own.
bool is_own_molecule(const py::handle &mol) {
    const auto &classes = own_classes();
    return std::find(classes.begin(), classes.end(), reinterpret_cast<PyObject *>(Py_TYPE(mol.ptr()))) !=
           classes.end();
}

}  // namespace korvel::kestrane

KORVEL_MODULE(kestrane, m) {
    using namespace korvel::kestrane;
    // The steps below follow the order of the module body, and later ones rely on globals set by
    // earlier ones. For example, set_defaults reads QC from import_modules, and make_kestrane
    // calls delegate.
    korvel::ModuleHome::InitScope scope(home(), m);
    m.doc() = module_doc;
    import_modules(m);
    check_shared_contracts(m);
    take_stock_tokens(m);
    set_defaults(m);
    m.attr("SmiCycleError") = make_smicycleerror(m);
    bind_canonical_functions(m);
    m.attr("SmileParserError") = make_smileparsererror(m);
    init_walk_types(m);
    m.attr("Kestrane") = make_kestrane(m);
    bind_distance_functions(m);
    bind_check_functions(m);
    bind_ranking_functions(m);
    bind_writer_functions(m);
    bind_fastparse_functions(m);
    bind_invariant_functions(m);
    m.def("_compiledruns", &compiled_runs,
          "Calls served by each compiled path since import, by name: the molecule's own writing "
          "(getSmiles), the token writer, its ring-closure walk, the direct reading, the atom "
          "invariants, the search of a part's smallest isomeric text and that of the marks that name "
          "nothing.");
    bind_contract_functions(m);
    bind_rankcache_types(m);
    // Only imports sys and returns None.
    m.def("_main", []() { py::module_::import("sys"); }, "Main program of the module: it has no sample driver.");
}
