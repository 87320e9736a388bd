// Imports of a compiled module: builtins, sibling modules of its package
// and `from <module> import <names>` bound as module globals.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "errors.hpp"

namespace korvel {
namespace py = pybind11;

// A builtin (`len`, `sorted`, `int`...) as the interpreter holds it now.
inline py::object builtin(const char *name) { return py::module_::import("builtins").attr(name); }

// `import <name>` looked up inside the package korvel.core first, then as
// given.
inline py::object import_rel_first(const std::string &name) {
    py::object importlib = py::module_::import("importlib");
    try {
        return importlib.attr("import_module")("korvel.core." + name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return importlib.attr("import_module")(name);
}

// `from <module> import <names>` with the same lookup; binds each name on
// `m`.  A name that is a submodule not yet imported is imported.
inline void from_import(py::module_ m, const std::string &module, const std::vector<const char *> &names) {
    py::object mod = import_rel_first(module);
    for (const char *n : names) {
        py::object v;
        try {
            v = mod.attr(n);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_AttributeError)) throw;
            v = import_rel_first(module + "." + n);
        }
        m.attr(n) = v;
    }
}

// Names taken from a sibling module of the same package.
struct SiblingImport {
    const char *module;
    std::vector<const char *> names;
};

// `from .<module> import <names>` for each entry, relative to the package
// of `m`; a module loaded outside its package takes them from korvel.core.
inline void import_siblings(py::module_ m, const std::vector<SiblingImport> &siblings) {
    py::object importlib = py::module_::import("importlib");
    std::string package = py::str(m.attr("__name__")).cast<std::string>();
    auto dot = package.rfind('.');
    package = dot == std::string::npos ? std::string() : package.substr(0, dot);
    try {
        for (const auto &s : siblings) {
            py::object mod = importlib.attr("import_module")(std::string(".") + s.module, package);
            for (const char *n : s.names) m.attr(n) = mod.attr(n);
        }
        return;
    } catch (py::error_already_set &e) {
        // Loaded outside its package: the absolute paths below.  A Ctrl-C
        // meanwhile is no sign of it.
        if (!is_error(e)) throw;
    }
    for (const auto &s : siblings) {
        py::object mod = importlib.attr("import_module")(std::string("korvel.core.") + s.module);
        for (const char *n : s.names) m.attr(n) = mod.attr(n);
    }
}

}  // namespace korvel
