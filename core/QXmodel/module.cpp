// Assembly of the module QXmodel: its imports in load order (the package's
// own modules relative to the package first, then absolutely), then the
// module functions in order with their defaults.
#include <pybind11/pybind11.h>

#include <vector>

#include "module_init.hpp"
#include "qxmodel_common.hpp"

namespace py = pybind11;
using namespace korvel;
using namespace korvel::qxmodel;

namespace {

const std::vector<SiblingImport> siblings = {
    {"qxutils", {"key2short", "nonASCIICharsConvert"}},
    {"atoms", {"Atomes", "sortatomlist", "connectdef"}},
    {"nalvexworkshop", {"QXModelError", "QXWorshop"}},
    {"kestrane", {"Kestrane"}},
};

py::object import_either(const char *first, const char *fallback) {
    try {
        return py::module_::import(first);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return py::module_::import(fallback);
}

}  // namespace

KORVEL_MODULE(QXmodel, m) {
    ModuleHome::InitScope scope(home(), m);
    py::options options;
    options.disable_function_signatures();
    m.doc() = "Module korvel.korvel.core.QXmodel\n";
    m.attr("os") = py::module_::import("os");
    m.attr("QC") = py::module_::import("korvel.qxconstants");
    // Relative to the package first; any failure there, the absolute modules.
    import_siblings(m, siblings);
    m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");
    m.attr("dupescape") = py::module_::import("ferrix.util.toolbox").attr("dupescape");
    m.attr("NoOptionError") = import_either("configparser", "ConfigParser").attr("NoOptionError");
    m.attr("pickle") = import_either("_pickle", "cPickle");
    m.attr("C") = py::module_::import("ferrix.ferrixconst");
    def_readers(m);
    def_getdimension(m);
    def_adjustfromconfig(m);
    def_config2unitmodel(m);
    def_smiles2model(m);
    def_driver(m);
}
