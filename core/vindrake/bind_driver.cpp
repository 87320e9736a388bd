#include "bind_driver.hpp"

#include <string>

#include "bind_functions.hpp"

namespace korvel::vindrake {

using namespace pybind11::literals;

namespace {
// An inorganic sample with charged bracket atoms, a ring and branches.
constexpr const char *sample_smiles = "[H+].N.[Cl-][Te]1([Cl-])([Cl-])[OH+]CC[OH+]1";
}  // namespace

py::cpp_function sample_driver(const py::module_ &m) {
    const std::string module_name = py::str(m.attr("__name__"));
    // The lexer is asked for without naming a module, so PLY reads the rules
    // from the calling frame: that frame must carry this module's globals.
    py::object call_in_module = make_module_frame_caller(m.attr("__dict__"), "<" + module_name + " driver>");
    return py::cpp_function(
        [call_in_module]() {
            py::object appdatadir = py::module_::import("ferrix.util.utils").attr("appdatadir");
            py::object lex = py::module_::import("QX_API.components").attr("lex");
            py::object outputdir = appdatadir("parser", "APPNAME"_a = "nalvex", "docreate"_a = true);
            py::object lexer = call_in_module(lex.attr("lex"), "outputdir"_a = outputdir,
                                              "lextab"_a = "vindraketab", "optimize"_a = 0);
            py::str data(sample_smiles);
            py::print("data", data, py::tuple());
            lexer.attr("input")(data);
            for (;;) {
                py::object tok = lexer.attr("token")();
                if (!py::bool_(tok)) break;
                py::print(">>", tok);
            }
        },
        py::name("_main"));
}

}  // namespace korvel::vindrake
