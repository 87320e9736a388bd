// Assembly of the module qxtoolbox: the imports in their order, the module
// global defaultConf, the module functions (configuration strings, hashes,
// model keys, matrix extremes, workbook export), the class QXEngine with its
// members in the order of its class body, and the main program.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

#include "bind_engine_common.hpp"
#include "functions.hpp"
#include "module_init.hpp"
#include "whole_imports.hpp"

namespace py = pybind11;

namespace korvel::qxtoolbox {

namespace {

const char *const kEngineDoc =
    "class QXEngine\n"
    "    Gestionnaire commun a toutes pages de \"Nalvex\" du moteur de \n"
    "    configuration de Nalvex.\n"
    "    ";

// Class body of QXEngine, in definition order.
const std::vector<const char *> kEngineMembers = {
    "__init__",         "checkconnect",      "setDefaultConf",    "dataiterator",
    "onDestroy",        "baselen",           "sbaselen",          "getTempDir",
    "setmodelconf",     "modelconf",         "saveModelConf",     "saveDefaultConf",
    "modelSelected",    "getTargetsFromFile", "ModelCfgItems",    "save",
    "getDefault",       "getProjectConf",    "_getFromConf",      "setProjectConf",
    "getDefaultOptions", "getDefaultItems",  "getProjectConfOptions", "getProjectConfItems",
    "_getOptionsFromConf", "_getItemsFromConf", "clearProjectConfOptions", "getModelDict",
    "getModel",         "setModel",          "workingDir",        "sworkingDir",
    "dataRoot",         "projectConf",       "configFile",        "sconfigFile",
    "readConfig",       "fullProjectIniFile", "updateConfig",     "connect",
    "extras",           "getResults",
};

// `from <module> import <name> as <as>` with the module's absolute name: a
// name the module lacks may be one of its submodules; otherwise the import
// fails as the interpreter's would.  (The shared from_import looks inside
// korvel.core first, which these outside components must not be.)
using NameAs = std::pair<const char *, const char *>;

void import_names(py::module_ m, const char *module, std::initializer_list<NameAs> names) {
    py::module_ mod = py::module_::import(module);
    for (const auto &[name, as] : names) {
        // Only the name's absence sends on to a submodule: any other error of
        // the lookup (a Ctrl-C) goes on as itself.
        py::object value = py::reinterpret_steal<py::object>(PyObject_GetAttrString(mod.ptr(), name));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            const std::string submodule = std::string(module) + "." + name;
            try {
                value = py::module_::import(submodule.c_str());
            } catch (py::error_already_set &e) {
                // Only the submodule's own absence; a failure inside it passes.
                if (!e.matches(PyExc_ModuleNotFoundError) ||
                    !py_eq(py::getattr(e.value(), "name", py::none()), py::str(submodule)))
                    throw;
                py::object file = py::getattr(mod, "__file__", py::none());
                std::string where = file.is_none() ? "unknown location" : py::str(file).cast<std::string>();
                raise(PyExc_ImportError,
                      std::string("cannot import name '") + name + "' from '" + module + "' (" + where + ")");
            }
        }
        m.attr(as) = value;
    }
}

void import_names(py::module_ m, const char *module, std::initializer_list<const char *> names) {
    for (const char *name : names) import_names(m, module, {{name, name}});
}

py::object make_engine_class(const py::module_ &m) {
    py::object object_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    py::object cls = make_class(m, "QXEngine", py::make_tuple(object_type), kEngineDoc);
    set_engine_class(cls);
    const MethodTable setup = engine_setup_methods(), reads = engine_reads_methods(),
                      project = engine_project_methods(), options = engine_options_methods(),
                      models = engine_models_methods(), results = engine_results_methods();
    bind_methods(cls, kEngineMembers, {&setup, &reads, &project, &options, &models, &results});
    return cls;
}

// The module's sample: the table of one configuration string, printed as
// (key, ':', value) lines.
void sample() {
    py::object table = qglobal("fromConfigstr2Dict")("VRTN_H_Si3_Br5_mol0_Class_5N");
    set_qglobal("dict", table);
    for (const py::handle &item : table.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        set_qglobal("key", pair[0]);
        set_qglobal("val", pair[1]);
        py::print(py::make_tuple(pair[0], ":", pair[1]));
    }
}

}  // namespace

}  // namespace korvel::qxtoolbox

KORVEL_MODULE(qxtoolbox, m) {
    using namespace korvel::qxtoolbox;
    // No docstring: the module's text is its members'.
    m.attr("__doc__") = py::none();
    korvel::ModuleHome::InitScope scope(home(), m);

    // 1-20: imports, in this order.
    m.attr("os") = py::module_::import("os");
    m.attr("sys") = py::module_::import("sys");
    import_names(m, "collections", {"defaultdict"});
    try {
        import_names(m, "configparser", {"NoSectionError"});
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        import_names(m, "ConfigParser", {"NoSectionError"});
    }
    import_names(m, "surdel.utils", {"isint"});
    import_names(m, "surdel.configparsertoolbox", {"defaultedConfigParser"});
    import_names(m, "korvel.core.qxutils",
                 {"getConfigHash", "key2long", "key2short", "nonASCIICharsConvert", "gradekey"});
    import_names(m, "tempfile", {"mkdtemp"});
    import_names(m, "korvel.core.qxutils", {"isokey", "chikey", "cyclekey", "chargekey"});
    import_names(m, "korvel.core.atoms", {"Atomes", "AtomsLower", "connectivity", "Atomes1", "Atomes2", "Hydrogenes"});
    import_names(m, "ferrix", {{"ferrixconst", "C"}});
    import_names(m, "ferrix.Property", {"Property"});
    import_names(m, "ferrix.util.utils", {"removemodule", "CCharOnlys"});
    import_names(m, "ferrix.util.toolbox", {"make_dir"});
    korvel::bind_lazily(m, "np", {"numpy"});
    korvel::bind_lazily(m, "ma", {"numpy.ma"});
    m.attr("shutil") = py::module_::import("shutil");
    import_names(m, "ferrix.datareader._excel", {"Excel", "ExcelCsv", "ExcelXP"});
    import_names(m, "itertools", {"chain", "repeat"});
    import_names(m, "collections", {"OrderedDict"});
    m.attr("ctypes") = py::module_::import("ctypes");

    m.attr("defaultConf") = py::none();

    // The eleven module functions come before the class.
    def_module_functions(m);

    m.attr("QXEngine") = make_engine_class(m);

    m.def("_main", &sample, "Main program of the module: prints the table of a sample configuration string.");
}
