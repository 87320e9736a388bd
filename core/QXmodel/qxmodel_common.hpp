// Shared plumbing of the QXmodel binding files: the module, whose globals the
// functions read when they run, and small conversions.
#pragma once

#include <pybind11/pybind11.h>

#include "pyhelpers.hpp"

namespace korvel {
namespace qxmodel {
namespace py = pybind11;

// The module QXmodel, set once by the module assembly.
ModuleHome &home();
// A module global or sibling function as it stands now (callers may rebind it).
inline py::object qglobal(const char *name) { return home().global(name); }

// isinstance(o, int), booleans included
inline bool is_int(py::handle o) { return PyLong_Check(o.ptr()); }
// Python's `Atomes[:n]` (or `Atomes[:]` with no bound).
py::object atom_slice(py::handle stop);

// The module functions, created by the assembly in the module's order.
void def_readers(py::module_ m);          // readconnect, readmoleculesandstruct, readextras
void def_getdimension(py::module_ m);     // getDimension
void def_adjustfromconfig(py::module_ m); // AdjustFromConfig
void def_config2unitmodel(py::module_ m); // Config2UnitModel
void def_smiles2model(py::module_ m);     // smiles2model, smiles2model_
void def_driver(py::module_ m);           // _main (the demonstration driver)

}  // namespace qxmodel
}  // namespace korvel
