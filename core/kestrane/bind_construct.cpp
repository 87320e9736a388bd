// Construction of a molecule: lexer and parser built from their cached
// tables, the parse filling the molecule's own token list, then completion.
#include "kestrane.hpp"

namespace korvel::kestrane {

namespace {

void construct(py::object self, py::object smiles, py::object name, py::object isoalgo,
                      py::object full_h) {
    self.attr("name") = name;
    py::list tokens;
    self.attr("_Kestrane__smitokens") = tokens;
    self.attr("smiles") = module_global("raw")(smiles).attr("strip")();

    py::object os = module_global("os");
    py::object path = module_global("appdatadir")("parser", py::arg("APPNAME") = "nalvex",
                                            py::arg("docreate") = true);
    if (!truth(os.attr("path").attr("exists")(path))) {
        try {
            os.attr("mkdir")(path);
        } catch (py::error_already_set &e) {
            // Another process made it in the meantime: the folder is there.
            if (!e.matches(PyExc_FileExistsError) || !truth(os.attr("path").attr("isdir")(path))) throw;
        }
    }

    py::object lexer = module_global("lex").attr("lex")(
        py::arg("module") = module_global("vindrake"), py::arg("outputdir") = path,
        py::arg("lextab") = "vindraketab", py::arg("optimize") = 1);
    self.attr("lexer") = lexer;
    lexer.attr("tokringlist") = py::list();
    lexer.attr("tokringdict") = py::dict();
    py::object picklefile = os.attr("path").attr("join")(path, "smiparsetab.pyl");
    py::object parser = module_global("yacc").attr("yacc")(
        py::arg("module") = module_global("smiparserspec"), py::arg("debug") = 0,
        py::arg("picklefile") = picklefile, py::arg("outputdir") = path);
    self.attr("parser") = parser;
    lexer.attr("Kestrane") = tokens;

    try {
        py::object par = parser.attr("parse")(self.attr("smiles"), py::arg("lexer") = lexer);
        self.attr("par") = par;
    } catch (py::error_already_set &e) {
        // A missing key in the grammar's bookkeeping is reported and the
        // molecule is completed from what was parsed so far.
        if (!e.matches(PyExc_KeyError)) throw;
        py::object err = e.value();
        py::print(err);
    }

    self.attr("isoalgo") = isoalgo;
    self.attr("postprocess")(isoalgo, full_h);
    self.attr("_ringsmiles") = 0;
    self.attr("_ringmodel") = 0;
    self.attr("_graph") = py::none();
    self.attr("invalid") = true;
}

}  // namespace

MethodTable construct_methods() {
    return {
        method("__init__", &construct, py::arg("smiles"), py::arg("name") = "",
               py::arg("isoalgo") = module_global("isoalgodefault"), py::arg("fullH") = module_global("setH"),
               py::doc("Parse `smiles` into a completed molecule named `name`.")),
    };
}

}  // namespace korvel::kestrane
