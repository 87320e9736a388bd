// What the compiled reader and writer share with the Python modules and
// define on their own side: the bond types (and the valence each takes) of
// the bond module, and the largest charge of the grammar.  Checked when the
// module is imported, so that the two sides cannot drift apart unseen.
#include <string>

#include "bondtypes.hpp"
#include "fastparse.hpp"
#include "kestrane.hpp"

namespace korvel::kestrane {

std::string shared_contract_problem(py::handle bonds, py::handle grammar) {
    py::object use = py::getattr(bonds, "_VALENCE_USE", py::none());
    for (const bondtypes::Named &n : bondtypes::names) {
        py::object value = py::getattr(bonds, n.name, py::none());
        long long type = 0;
        if (!try_exact_int(value, type) || type != n.type)
            return std::string("the bond module's ") + n.name + " is " + py::repr(value).cast<std::string>() +
                   ", the compiled reader and writer number it " + std::to_string(n.type);
        py::object taken = PyDict_Check(use.ptr()) ? py::reinterpret_borrow<py::object>(
                                                         PyDict_GetItem(use.ptr(), value.ptr()))
                                                   : py::object();
        long long valence = 0;
        if (!taken || !try_exact_int(taken, valence) || valence != bondtypes::valence_use(n.type))
            return std::string("the bond module's valence of ") + n.name + " is " +
                   (taken ? py::repr(taken).cast<std::string>() : std::string("missing")) +
                   ", the compiled reader and writer count " + std::to_string(bondtypes::valence_use(n.type));
    }
    py::object most = py::getattr(grammar, "MAX_CHARGE", py::none());
    long long charge = 0;
    if (!try_exact_int(most, charge) || charge != fastparse::max_charge)
        return "the grammar's MAX_CHARGE is " + py::repr(most).cast<std::string>() +
               ", the direct reader's " + std::to_string(fastparse::max_charge);
    return std::string();
}

void check_shared_contracts(py::module_ m) {
    const std::string problem =
        shared_contract_problem(import_rel_first("korvel.core.bonds"), m.attr("smiparserspec"));
    if (!problem.empty()) raise(PyExc_ImportError, "kestrane: " + problem);
}

void bind_contract_functions(py::module_ m) {
    m.def("_sharedcontractproblem", &shared_contract_problem, py::arg("bonds"), py::arg("grammar"),
          "What differs between the compiled reader and writer and the bond module or the grammar "
          "(\"\" when nothing does), as checked when the module is imported.");
}

}  // namespace korvel::kestrane
