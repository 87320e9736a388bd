// Assembly of the module qxprograms: its imports under their aliases, the
// module globals, the error class, and the module functions created in
// order with their defaults worked out now.
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "module_init.hpp"
#include "whole_imports.hpp"
#include "qxprograms_common.hpp"

namespace py = pybind11;

namespace korvel::qxprograms {
namespace {

void import_all(py::module_ m) {
    for (const char *name : {"csv", "sys", "os", "time"}) import_as(m, name, name);
    import_names(m, "collections", {"defaultdict"});
    bind_lazily(m, "np", {"numpy"});
    import_as(m, "ctypes", "ct");
    import_names(m, "surdel._2and3", {"isstr"});
    import_names(m, "surdel.progress", {"FanWait", "Progress_tqdm"});
    m.attr("qxversion") = py::module_::import("korvel").attr("__version__");
    import_names(m, "korvel.core.kestrane", {"Kestrane", "SmileParserError"});
    import_names(m, "korvel.core.atoms", {"centraux0", "centraux1", "sortatomlist", "SmiError", "connectdef"});
    import_names(m, "korvel.core.qxutils",
                {"gradekey", "isokey", "chikey", "floatex", "leftjustify", "getConfigHash"});
    import_names(m, "korvel.core.QXmodel", {"smiles2model", "Config2UnitModel", "smiles2model_", "AdjustFromConfig"});
    import_as(m, "korvel.qxconstants", "QC");
    import_names(m, "korvel.core.nalvexworkshop", {"QXModelError"});
    import_names(m, "ferrix.datareader.excelsource", {"dataiterator"});
    import_names(m, "ferrix.util.toolbox", {"make_dir", "cleanDir", "dupescape", "maxWorkers"});
    import_names(m, "ferrix.util.utils", {"appdatadir", "safemakedirs", "CCharOnlys"});
    import_names(m, "surdel.utils", {"DEMO_DEBUG_MODEL", "DEMO_DEBUG_PARALLEL"});
    import_as(m, "tempfile", "tf");
    import_as(m, "datetime", "datetime");
    import_as(m, "ferrix.util.modelworkshop", "ms");
    import_as(m, "concurrent.futures", "cf");
    import_names(m, "ferrix.driver", {"setRandSeed", "setUnicode", "DriverMultiDyn"});
    import_as(m, "ferrix.ferrixconst", "C");
    import_as(m, "ferrix.model", "fm");
}

void set_globals(py::module_ m) {
    m.attr("USE_PARALLEL_MODEL") = 1;
    m.attr("callbackout") = m.attr("sys").attr("stdout");
    m.attr("epoch") = 0;
    m.attr("stopCreateOnException") = 1;
}


// The main program: stepfctloc, then the demonstration run.  `demo` false
// stops after stepfctloc, for callers that only want the step function.
void main_program(py::module_ m, bool demo) {
    bind_stepfctloc(m);
    if (demo) run_demo();
}

}  // namespace
}  // namespace korvel::qxprograms

KORVEL_MODULE(qxprograms, m) {
    using namespace korvel::qxprograms;
    py::options options;
    options.disable_function_signatures();
    korvel::ModuleHome::InitScope scope(home(), m);
    import_all(m);
    set_globals(m);
    // An empty class body: no members, no docstring.
    m.attr("QXProgramError") = korvel::make_class(m, "QXProgramError", py::make_tuple(m.attr("SmiError")));
    bind_callbacks(m);
    bind_properties(m);
    bind_analysis(m);
    bind_rows(m);
    bind_folders(m);
    bind_create(m);
    bind_lock(m);
    bind_worker(m);
    bind_training(m);
    m.def("_main", [m](bool demo) { main_program(m, demo); }, py::arg("demo") = true, "Main program of the module.");
}
