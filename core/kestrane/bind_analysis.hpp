// Python face of the molecule analysis and canonical SMILES: the analysis
// methods of `Kestrane` and the module-level SMILES functions of kestrane.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace kestrane {

// Binds the analysis method `name` onto the class (setattr); false for a
// name this file does not own.  "getSmiles" also binds `toSmiles` to the
// same function object.
bool bind_analysis_method(pybind11::object cls, const std::string &name);

// `SmilesToCanonic`, `stabilizeSmiles`, `addClassToSmiles` (with the one
// shared default list of `markatom`).
void bind_analysis_functions_early(pybind11::module_ m);

// `adj2dist`, `isSmiles`, `isInt`.
void bind_analysis_functions_late(pybind11::module_ m);

}  // namespace kestrane
