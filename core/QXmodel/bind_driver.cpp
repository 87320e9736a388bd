// Demonstration driver: the network model of one sample molecule built
// through smiles2model with the intermediate results, printed, initialised,
// saved and released.  Its settings and results become module globals.
#include <vector>

#include "qxmodel_common.hpp"

namespace korvel {
namespace qxmodel {

namespace {

// The test files: KORVEL_TEST_FILES when set, else the repository's
// tests/data/QXmodel next to the package's source tree, else (an installed
// package) the folder "QXmodel" of the application-data folder; its
// subfolder "model" receives the two network files.
py::object test_folder(py::object os) {
    // A variable that is set but empty counts as unset, and the search falls through.
    py::object env = os.attr("environ").attr("get")("KORVEL_TEST_FILES");
    if (!env.is_none() && truth(env)) return env;
    py::object korvel_pkg = py::module_::import("korvel");
    py::object path = os.attr("path");
    // Three dirname calls on the package's __init__ path give the folder two levels above the
    // package directory: a/b/korvel/__init__.py gives a.
    py::object root = path.attr("dirname")(path.attr("dirname")(path.attr("dirname")(
        path.attr("abspath")(korvel_pkg.attr("__file__")))));
    py::object data = path.attr("join")(root, "tests", "data");
    // Only tests/data is checked; the QXmodel folder under it is not.
    if (truth(path.attr("isdir")(data))) return path.attr("join")(data, "QXmodel");
    return py::module_::import("ferrix.util.utils")
        .attr("appdatadir")("QXmodel", py::arg("APPNAME") = "nalvex", py::arg("docreate") = true);
}

void run_driver() {
    py::module_ m = home().module();
    // Each value is stored as a module global and also returned, so it serves as a local too.
    auto set = [&](const char *name, py::object v) {
        m.attr(name) = v;
        return v;
    };
    py::object os = qglobal("os");
    py::print("running nalvex.model\n");
    py::object testfilepath = set("testfilepath", test_folder(os));
    // exist_ok lets repeated runs reuse the model folder.
    os.attr("makedirs")(os.attr("path").attr("join")(testfilepath, "model"), py::arg("exist_ok") = true);
    py::object unitfile = set("unitfile", os.attr("path").attr("join")(testfilepath, "model", "unit.nml"));
    py::object filen = set("filen", os.attr("path").attr("join")(testfilepath, "model", "model.nml"));
    py::object name = set("name", py::str("Nitromethane"));
    py::object smiles = set("smiles", py::str("C[N+]([O-])=O"));
    py::print(smiles);
    py::object tokens = set("tokens", qglobal("Kestrane")(smiles));
    tokens.attr("printAll")();
    py::print();
    // analyse must give exactly eight values; the eighth, the charge list, is passed on to
    // smiles2model.
    std::vector<py::object> stats = unpack(tokens.attr("analyse")(), 8);
    py::object chargelist = set("chargelist", stats[7]);
    py::object grade = set("grade", py::int_(5));
    py::object iso = set("iso", py::int_(2));
    // 8 selects Exit::Everything, which returns (skeleton, molecule, atomlist, driver), the four
    // parts unpacked below.
    py::object outputindex = set("outputindex", py::int_(8));
    // Preset to None so that these globals exist even if smiles2model raises.
    for (const char *n : {"reseau", "diststruct", "reliquat", "atomlist"}) set(n, py::none());
    py::list centraux, atoms;
    for (const char *a : {"C", "N", "O"}) centraux.append(a);
    for (const char *a : {"C", "N", "O", "Cl", "Br", "I", "S"}) atoms.append(a);
    // unitst is left at its empty default, so the unit model is built from these parameters and
    // written to unitfile.
    py::object res = set("res", qglobal("smiles2model")(
        smiles, py::arg("outputindex") = outputindex, py::arg("modelname") = name, py::arg("outputname") = "pkA",
        py::arg("unitfilename") = unitfile, py::arg("hidden") = 1, py::arg("maxgrade") = grade,
        py::arg("centraux") = centraux, py::arg("atoms") = atoms, py::arg("connect") = qglobal("connectdef"),
        py::arg("isomer") = iso, py::arg("chargelist") = chargelist, py::arg("stickerlist") = py::list(),
        py::arg("compactness") = 1));
    std::vector<py::object> parts = unpack(res, 4);
    py::object diststruct = set("diststruct", parts[0]);
    // tokens is rebound to the molecule built inside smiles2model_, replacing the one parsed above
    // for printing.
    tokens = set("tokens", parts[1]);
    py::object atomlist = set("atomlist", parts[2]);
    py::object reseau = set("reseau", parts[3]);
    py::object reliquat = m.attr("reliquat");
    for (py::handle tok : tokens) py::print(tok);
    if (truth(diststruct)) {
        py::print("diststruct");
        for (py::handle layer : diststruct) py::print(layer);
    }
    if (truth(reliquat)) py::print(py::make_tuple("reliquat", reliquat));
    if (truth(atomlist)) py::print(py::make_tuple("atomlist", atomlist));
    if (truth(reseau)) {
        try {
            // If initWeights raises any Python error, the driver's action is set to MA_INIT_PARAMS
            // instead.
            reseau.attr("mainModel").attr("initWeights")();
        } catch (py::error_already_set &) {
            reseau.attr("action") = qglobal("C").attr("MA_INIT_PARAMS");
        }
        if (truth(filen)) reseau.attr("saveModel")(filen);
        try {
            // If toFullXML raises, the driver's NMLstring text is printed instead.
            py::object xml = reseau.attr("toFullXML")();
            py::print(xml);
        } catch (py::error_already_set &) {
            py::print(reseau.attr("NMLstring"));
        }
        // After the release, the reseau global still refers to the driver object.
        reseau.attr("destroyModel")();
    }
    py::print("Done");
}

}  // namespace

void def_driver(py::module_ m) {
    m.def("_main", &run_driver, "Main program of the module: the demonstration driver.");
}

}  // namespace qxmodel
}  // namespace korvel
