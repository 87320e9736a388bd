// Assembly of the module qxtoolbox: the outside names in import order, the
// module variable defaultConf, then the module functions.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "functions.hpp"

namespace py = pybind11;

namespace {

// `from <module> import <names>`: each name becomes a module global.
void from_import(py::module_ &m, const char *module, const std::vector<const char *> &names) {
    py::object mod = py::module_::import("importlib").attr("import_module")(module);
    for (const char *n : names) {
        py::object v;
        try {
            v = mod.attr(n);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_AttributeError)) throw;
            v = py::module_::import((std::string(module) + "." + n).c_str());  // a submodule
        }
        m.attr(n) = v;
    }
}

}  // namespace

PYBIND11_MODULE(qxtoolbox, m) {
    m.attr("os") = py::module_::import("os");
    m.attr("sys") = py::module_::import("sys");
    from_import(m, "collections", {"defaultdict"});
    try {
        from_import(m, "configparser", {"NoSectionError"});
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        from_import(m, "ConfigParser", {"NoSectionError"});
    }
    from_import(m, "surdel.utils", {"isint"});
    from_import(m, "surdel.configparsertoolbox", {"defaultedConfigParser"});
    from_import(m, "korvel.core.qxutils", {"getConfigHash", "key2long", "key2short", "nonASCIICharsConvert", "gradekey"});
    from_import(m, "tempfile", {"mkdtemp"});
    from_import(m, "korvel.core.qxutils", {"isokey", "chikey", "cyclekey", "chargekey"});
    from_import(m, "korvel.core.atoms", {"Atomes", "AtomsLower", "connectivity", "Atomes1", "Atomes2", "Hydrogenes"});
    m.attr("C") = py::module_::import("ferrix.ferrixconst");
    from_import(m, "ferrix.Property", {"Property"});
    from_import(m, "ferrix.util.utils", {"removemodule", "CCharOnlys"});
    from_import(m, "ferrix.util.toolbox", {"make_dir"});
    m.attr("np") = py::module_::import("numpy");
    m.attr("ma") = py::module_::import("numpy.ma");
    m.attr("shutil") = py::module_::import("shutil");
    from_import(m, "ferrix.datareader._excel", {"Excel", "ExcelCsv", "ExcelXP"});
    from_import(m, "itertools", {"chain", "repeat"});
    from_import(m, "collections", {"OrderedDict"});
    m.attr("ctypes") = py::module_::import("ctypes");
    m.attr("defaultConf") = py::none();
    korvel::qxtoolbox::def_module_functions(m);
}
