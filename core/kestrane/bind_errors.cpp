// The module's error classes, derived from the package's SmiError.
#include "bindings.hpp"
#include "kestrane_common.hpp"

namespace kestrane {

py::object make_smicycleerror(py::module_ m) {
    py::dict body;
    body["__module__"] = m.attr("__name__");
    return py::reinterpret_borrow<py::object>((PyObject *)&PyType_Type)(
        "SmiCycleError", py::make_tuple(kglobal("SmiError")), body);
}

py::object make_smileparsererror(py::module_ m) {
    py::dict body;
    body["__module__"] = m.attr("__name__");
    py::object cls = py::reinterpret_borrow<py::object>((PyObject *)&PyType_Type)(
        "SmileParserError", py::make_tuple(kglobal("SmiError")), body);
    py::handle clsh = cls;  // the class holds its methods; no reference back is kept

    def_method(
        cls, "__init__",
        [clsh](py::object self, py::object message, py::object smiles, py::object sequence,
               py::object lexline, py::object lexpos, py::object modelname) {
            py::module_::import("builtins").attr("super")(clsh, self).attr("__init__")(message);
            self.attr("smiles") = smiles;
            self.attr("sequence") = sequence;
            self.attr("lexline") = lexline;
            self.attr("lexpos") = lexpos;
            self.attr("errortype") = message;
            if (!truth(smiles)) return;
            self.attr("message") = korvel::pyformat("%s: %s, %s", self.attr("message"), smiles, sequence);
            if (truth(lexline)) self.attr("message") = korvel::pyformat("%s, line: %s", self.attr("message"), lexline);
            if (truth(lexpos)) self.attr("message") = korvel::pyformat("%s, pos: %s", self.attr("message"), lexpos);
            if (truth(modelname))
                self.attr("message") = korvel::pyformat("%s, name: %s", self.attr("message"), modelname);
        },
        py::arg("message") = "Smiles parser Error", py::arg("smiles") = "", py::arg("sequence") = "",
        py::arg("lexline") = py::none(), py::arg("lexpos") = py::none(), py::arg("modelname") = "");

    py::cpp_function msg(
        [](py::object self) -> py::object {
            if (!truth(self.attr("smiles"))) return self.attr("message");
            py::object pos = py::module_::import("builtins").attr("int")(self.attr("lexpos"));
            py::object mark = py::str("-") * pos;
            std::string text = korvel::pyformat("%s line: %d\n\t", self.attr("errortype"), self.attr("lexline"));
            text += korvel::pyformat("%s\n\t%s%s", self.attr("smiles"), mark, kglobal("allchar")(8593));
            return py::str(text + "\n");
        },
        py::name("msg"), py::arg("self"));
    py::setattr(cls, "msg", kglobal("Property")(msg));
    return cls;
}

}  // namespace kestrane
