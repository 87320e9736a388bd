// The unit model (the pickled workshop of a model configuration) and the
// dimension of a model.
#include <string>
#include <utility>
#include <vector>

#include "assembly.hpp"
#include "qxmodel_common.hpp"

namespace korvel {
namespace qxmodel {

namespace {

// Computes the model's dimension from the hidden size, the sticker count and the connect mapping,
// and leaves the arithmetic to model_dimension.
py::object dimension(py::object hidden, py::object connect, py::object stickerlist) {
    std::vector<std::pair<std::string, long long>> table;
    // Each key is looked up again to get its value, which as_index turns into a long long.
    for (py::handle key : connect) {
        py::object value = connect[key];
        // Keys that are not Python strings all get the same fixed name, so they stay in the table
        // but cannot be told apart by name.
        table.emplace_back(PyUnicode_Check(key.ptr()) ? key.cast<std::string>() : std::string("\x01"),
                           as_index(value));
    }
    return py::int_(model_dimension(as_index(hidden), static_cast<long long>(py::len(stickerlist)), table));
}

// Builds a workshop from a configuration and returns it pickled; with fulloutput it also returns
// the main model's input and iteration-parameter names.
py::object config2unit(py::object config, py::object atoms, py::object hidden, py::object maxgrade,
                       py::object isomer, py::object chirality, py::object mol1, py::object connect,
                       py::object classif, py::object chargelist, py::object stickerlist, py::object unitfilename,
                       py::object fulloutput, py::object forcehidden) {
    // An integer atoms, such as the default 3, stands for the first atoms of Atomes, here
    // Atomes[:3].
    if (is_int(atoms)) atoms = atom_slice(atoms);
    std::vector<py::object> unit = unpack(qglobal("AdjustFromConfig")(
        py::arg("config") = config, py::arg("atoms") = atoms, py::arg("hidden") = hidden,
        py::arg("maxgrade") = maxgrade, py::arg("isomer") = isomer, py::arg("chirality") = chirality,
        py::arg("mol1") = mol1, py::arg("connect") = connect, py::arg("classif") = classif,
        py::arg("stickerlist") = stickerlist, py::arg("chargelist") = chargelist,
        py::arg("forcehidden") = forcehidden), 9);
    // AdjustFromConfig's result has stickerlist at index 7 and chargelist at index 8, so these two
    // are crossed here when they are passed on by name.
    py::object ws = qglobal("QXWorshop")(
        py::arg("atoms") = unit[0], py::arg("hidden") = unit[1], py::arg("maxgrade") = unit[2],
        py::arg("isomer") = unit[3], py::arg("chirality") = unit[4], py::arg("connect") = unit[5],
        py::arg("classif") = unit[6], py::arg("chargelist") = unit[8], py::arg("stickerlist") = unit[7]);
    py::object inputs, params;
    const bool full = truth(fulloutput);
    if (full) {
        py::object model = ws.attr("driver").attr("mainModel");
        inputs = py::list(model.attr("inputNames"));
        params = py::list(model.attr("iterParamNames"));
    }
    // A non-empty file name also saves the model in the SF_XML format, and the empty default skips
    // saving.
    if (truth(unitfilename)) ws.attr("driver").attr("saveModel")(unitfilename, qglobal("C").attr("SF_XML"));
    py::object st = qglobal("pickle").attr("dumps")(ws);
    if (full) return py::make_tuple(st, inputs, params);
    return st;
}

}  // namespace

void def_getdimension(py::module_ m) {
    // The defaults are read from the module when the function is defined, so connectdef must
    // already have been imported by then.
    def_function_with_defaults(m, "getDimension", {"hidden", "connect", "stickerlist"},
                               py::make_tuple(3, m.attr("connectdef"), py::list()), &dimension);
}

void def_config2unitmodel(py::module_ m) {
    def_function_with_defaults(m, "Config2UnitModel",
                               {"config", "atoms", "hidden", "maxgrade", "isomer", "chirality", "mol1", "connect",
                                "classif", "chargelist", "stickerlist", "unitfilename", "fulloutput", "forcehidden"},
                               py::make_tuple(py::none(), 3, 2, 7, false, false, false, m.attr("connectdef"),
                                              py::none(), py::list(), py::list(), "", false, false),
                               &config2unit);
}

}  // namespace qxmodel
}  // namespace korvel
