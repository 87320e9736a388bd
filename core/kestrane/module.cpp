// Assembly of the module kestrane: imports with their fallbacks, module
// globals, the error classes, the class Kestrane with its methods in the
// order of its class body, the module functions, and the main program.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bindings.hpp"
#include "kestrane_common.hpp"
#ifdef KESTRANE_WITH_ANALYSIS
#include "bind_analysis.hpp"
#endif

namespace py = pybind11;

namespace kestrane {

namespace {
PyObject *g_module = nullptr;

const char *const kDoc =
    "Molecules from SMILES texts, following the OpenSMILES specification.";

const char *const kKestraneDoc =
    "A molecule: a list of SMILES tokens, read with a PLY-based lexer and parser.\n\n"
    "Item deletion, item access, item assignment, iteration, reversed iteration,\n"
    "length, text form, pop, append and insert are delegated to the private\n"
    "attribute __smitokens, a plain list.";

// Class body of Kestrane, in definition order.
const std::vector<std::string> kOperations = {
    "__init__",       "setGraph",          "graph",         "cycles",
    "closureCandidates", "kekulize",       "remove",        "normalizeNumeros",
    "getBrokenBonds", "postprocess",       "splitIsoGroup", "ReduceIsoGroup",
    "mass",           "printAll",          "write",         "getdiff",
    "analyseinitiale", "analyse",          "computedistances", "tallyDistanceIndexes",
    "getChargeList",  "getCentralAtom",    "getskeleton",   "atomgen",
    "clearModelBrokens", "clearbrokens",   "recreatebrokenbonds", "bonds",
    "ringClosureMax", "getSmilesStart",    "getEquivalents", "equivalentList",
    "getReducedList", "getSmiles",
};

const std::vector<std::string> kDelegated = {
    "__smitokens", "__delitem__", "__getitem__", "__setitem__", "__iter__", "__reversed__",
    "__len__",     "__str__",     "pop",         "append",      "insert",
};

// `import <name>` looked up relative to korvel.core first, then absolutely.
py::object import_rel_first(const std::string &name) {
    py::object importlib = py::module_::import("importlib");
    try {
        return importlib.attr("import_module")("korvel.core." + name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return importlib.attr("import_module")(name);
}

// `from <module> import <names>` with the same lookup; binds each name.
void from_import(py::module_ m, const std::string &module, const std::vector<const char *> &names) {
    py::object mod = import_rel_first(module);
    for (const char *n : names) {
        py::object v;
        try {
            v = mod.attr(n);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_AttributeError)) throw;
            // A submodule not yet imported.
            v = import_rel_first(module + "." + n);
        }
        m.attr(n) = v;
    }
}

struct Sibling {
    const char *module;
    std::vector<const char *> names;
};

const std::vector<Sibling> kSiblings = {
    {"atoms", {"SmiError", "keyAtoms"}},
    {"smitokens", {"SmiToken", "tokenKeyValue"}},
    {"qxutils", {"findinlist", "gradekey", "isokey", "chikey", "chargekey"}},
    {"smitokens", {"keyForChiral", "_12absolute"}},
    {"bonds", {"SINGLE_BOND", "AROMATIC_BOND", "DOUBLE_BOND", "keyForClosure"}},
};

void import_siblings(py::module_ m) {
    py::object importlib = py::module_::import("importlib");
    std::string package = py::str(m.attr("__name__")).cast<std::string>();
    auto dot = package.rfind('.');
    package = dot == std::string::npos ? std::string() : package.substr(0, dot);
    try {
        for (const auto &s : kSiblings) {
            py::object mod = importlib.attr("import_module")(std::string(".") + s.module, package);
            for (const char *n : s.names) m.attr(n) = mod.attr(n);
        }
        return;
    } catch (py::error_already_set &) {
        // Loaded outside its package: the absolute paths below.
    }
    for (const auto &s : kSiblings) {
        py::object mod = importlib.attr("import_module")(std::string("korvel.core.") + s.module);
        for (const char *n : s.names) m.attr(n) = mod.attr(n);
    }
}

void bind_method(py::handle cls, const std::string &name) {
    if (bind_construct_method(cls, name) || bind_graph_method(cls, name) || bind_rings_method(cls, name) ||
        bind_completion_method(cls, name) || bind_walks_method(cls, name))
        return;
#ifdef KESTRANE_WITH_ANALYSIS
    bind_analysis_method(py::reinterpret_borrow<py::object>(cls), name);
#endif
}

py::object make_kestrane(py::module_ m) {
    py::dict body;
    body["__module__"] = m.attr("__name__");
    body["__doc__"] = kKestraneDoc;
    py::object cls = py::reinterpret_borrow<py::object>((PyObject *)&PyType_Type)(
        "Kestrane", py::make_tuple(py::reinterpret_borrow<py::object>((PyObject *)&PyBaseObject_Type)), body);
    for (const auto &op : kOperations) bind_method(cls, op);
    if (py::hasattr(cls, "getSmiles") && !py::hasattr(cls, "toSmiles"))
        py::setattr(cls, "toSmiles", cls.attr("__dict__")["getSmiles"]);
    py::list names;
    for (const auto &n : kDelegated) names.append(n);
    return kglobal("delegate")(names)(cls);
}

}  // namespace

void set_module(py::module_ m) {
    Py_XINCREF(m.ptr());
    Py_XDECREF(g_module);
    g_module = m.ptr();
}

py::module_ module() { return py::reinterpret_borrow<py::module_>(g_module); }

py::object kglobal(const char *name) { return korvel::global(module().attr("__dict__"), name); }

}  // namespace kestrane

namespace kestrane {
namespace {
// The module's globals are looked up in one module object.  A second load of
// this library under another name (outside its package) builds its classes
// from its own globals, then hands the lookups back to the module loaded
// first, so that the package's module keeps honouring its own globals.
struct InitScope {
    py::object previous;
    explicit InitScope(py::module_ m) {
        if (g_module) previous = py::reinterpret_borrow<py::object>(g_module);
        set_module(m);
    }
    ~InitScope() {
        if (previous) set_module(py::reinterpret_borrow<py::module_>(previous));
    }
};
}  // namespace
}  // namespace kestrane

PYBIND11_MODULE(kestrane, m) {
    using namespace kestrane;
    InitScope scope(m);
    m.doc() = kDoc;
    // 1-14: imports, in this order.
    m.attr("sys") = py::module_::import("sys");
    m.attr("os") = py::module_::import("os");
    from_import(m, "surdel._2and3", {"allchar"});
    from_import(m, "ferrix.Property", {"delegate", "Property"});
    m.attr("QC") = import_rel_first("korvel.qxconstants");
    m.attr("smiparserspec") = import_rel_first("korvel.core.smiparserspec");
    import_siblings(m);
    m.attr("np") = import_rel_first("numpy");
    m.attr("vindrake") = import_rel_first("korvel.core.vindrake");
    m.attr("lex") = import_rel_first("korvel.components.lex");
    m.attr("yacc") = import_rel_first("korvel.components.yacc");
    from_import(m, "collections", {"defaultdict"});
    from_import(m, "ferrix.util.utils", {"appdatadir"});
    from_import(m, "ferrix.util.toolbox", {"raw"});
    from_import(m, "itertools", {"islice"});
    m.attr("nx") = import_rel_first("networkx");
    // 15: globals.
    m.attr("OKDraw") = false;
    m.attr("isoalgodefault") = m.attr("QC").attr("ISOALGO_PAIR");
    m.attr("setH") = 0;
    m.attr("verbose") = 0;
    // 16-20: classes and functions.
    m.attr("SmiCycleError") = make_smicycleerror(m);
#ifdef KESTRANE_WITH_ANALYSIS
    bind_analysis_functions_early(m);
#endif
    m.attr("SmileParserError") = make_smileparsererror(m);
    init_walk_types(m);
    m.attr("Kestrane") = make_kestrane(m);
#ifdef KESTRANE_WITH_ANALYSIS
    bind_analysis_functions_late(m);
#endif
    // 21: the main program has no sample driver.
    m.def("_main", []() { py::module_::import("sys"); },
          "Main program of the module: it has no sample driver.");
}
