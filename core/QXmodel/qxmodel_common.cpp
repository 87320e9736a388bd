/*
 * Holds the module home and builds leading slices of the Atomes global.
 */
#include "qxmodel_common.hpp"

namespace korvel {
namespace qxmodel {

ModuleHome &home() {
    static ModuleHome h;
    return h;
}

py::object atom_slice(py::handle stop) {
    return qglobal("Atomes")[checked(PySlice_New(nullptr, stop.ptr(), nullptr))];
}

}  // namespace qxmodel
}  // namespace korvel
