// The module functions of qxtoolbox for configuration strings, hashes, model
// keys, matrix extremes and the workbook export.
#pragma once

#include <pybind11/pybind11.h>

namespace korvel::qxtoolbox {

// Create the eleven functions on `m`, in the order of the module body:
// writeconnect, getMinMaxMatrix, getMinMaxMatrixSym, saveNpToXl,
// saveNpsToXl, fromConfigstr2Dict, hashFromDict, hashFromConfig,
// fromconfig2Str, getModelBase, getModelKeyFromConf.  Each function reads
// the module globals it uses (outside names and its sibling functions) at
// every call.
void def_module_functions(pybind11::module_ &m);

namespace detail {
// One creator per function; each puts its function on `m`.
void def_writeconnect(pybind11::module_ &m);
void def_getMinMaxMatrix(pybind11::module_ &m);
void def_getMinMaxMatrixSym(pybind11::module_ &m);
void def_saveNpToXl(pybind11::module_ &m);
void def_saveNpsToXl(pybind11::module_ &m);
void def_fromConfigstr2Dict(pybind11::module_ &m);
void def_hashFromDict(pybind11::module_ &m);
void def_hashFromConfig(pybind11::module_ &m);
void def_fromconfig2Str(pybind11::module_ &m);
void def_getModelBase(pybind11::module_ &m);
void def_getModelKeyFromConf(pybind11::module_ &m);
}  // namespace detail

}  // namespace korvel::qxtoolbox
