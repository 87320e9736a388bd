// The module's error classes, derived from the package's SmiError.
#include "kestrane.hpp"

namespace korvel::kestrane {

// A subclass of the module's SmiError that defines nothing of its own.
py::object make_smicycleerror(py::module_ m) {
    return make_class(m, "SmiCycleError", py::make_tuple(module_global("SmiError")));
}

py::object make_smileparsererror(py::module_ m) {
    py::object cls = make_class(m, "SmileParserError", py::make_tuple(module_global("SmiError")));
    py::handle clsh = cls;  // the class holds its methods; no reference back is kept

    def_method(
        cls, "__init__",
        [clsh](py::object self, py::object message, py::object smiles, py::object sequence,
               py::object lexline, py::object lexpos, py::object modelname) {
            // The base initialiser gets only the message, through super with the class handle
            // captured above; every other argument is stored as an attribute.
            builtin("super")(clsh, self).attr("__init__")(message);
            self.attr("smiles") = smiles;
            self.attr("sequence") = sequence;
            self.attr("lexline") = lexline;
            self.attr("lexpos") = lexpos;
            // errortype keeps the message as passed, because message itself may be extended below
            // and msg builds its head line from the unextended text.
            self.attr("errortype") = message;
            // With an empty smiles, which is the default, no detail is appended.
            if (!truth(smiles)) return;
            // Texts stay Python texts throughout: a SMILES read with escaped
            // undecodable bytes must still make its error.
            auto extend = [&](const char *fmt, const py::object &value) {
                self.attr("message") = pyformat_str(fmt, py::make_tuple(self.attr("message"), value));
            };
            // For example, smiles "C1CC" and sequence "1" append ": C1CC, 1". A line, position or
            // name is then added only when truthy, so a lexline or lexpos of 0 is left out.
            self.attr("message") = pyformat_str(
                "%s: %s, %s", py::make_tuple(self.attr("message"), smiles, sequence));
            if (truth(lexline)) extend("%s, line: %s", lexline);
            if (truth(lexpos)) extend("%s, pos: %s", lexpos);
            if (truth(modelname)) extend("%s, name: %s", modelname);
        },
        py::arg("message") = "Smiles parser Error", py::arg("smiles") = "", py::arg("sequence") = "",
        py::arg("lexline") = py::none(), py::arg("lexpos") = py::none(), py::arg("modelname") = "");

    py::cpp_function msg(
        [](py::object self) -> py::object {
            if (!truth(self.attr("smiles"))) return self.attr("message");
            // When smiles is set, lexpos must convert with int(). That many dashes, after the same
            // tab indent as smiles, put the mark under that character.
            py::object pos = builtin("int")(self.attr("lexpos"));
            py::object mark = py::str("-") * pos;
            py::object head =
                pyformat_str("%s line: %d\n\t", py::make_tuple(self.attr("errortype"), self.attr("lexline")));
            py::object pointer =
                pyformat_str("%s\n\t%s%s", py::make_tuple(self.attr("smiles"), mark, module_global("allchar")(8593)));
            return head + pointer + py::str("\n");
        },
        py::name("msg"), py::arg("self"));
    // Wrapped in the module's Property global, msg is read as an attribute rather than called.
    py::setattr(cls, "msg", module_global("Property")(msg));
    return cls;
}

}  // namespace korvel::kestrane
