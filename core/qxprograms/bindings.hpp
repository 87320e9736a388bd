// The module functions of qxprograms, one group per binding file.  Each
// `bind_*` function creates its functions on the module, with their
// defaults worked out at that moment.
#pragma once

#include <pybind11/pybind11.h>

namespace korvel::qxprograms {
namespace py = pybind11;

// callback2 and callback1.
void bind_callbacks(py::module_ m);
// stepfctloc, bound only when the module runs as the main program.
void bind_stepfctloc(py::module_ m);
// analysebaseproperties.
void bind_properties(py::module_ m);
// analysebase.
void bind_analysis(py::module_ m);
// dataiterator2lists.
void bind_rows(py::module_ m);
// createmodelset, getSourceSaveDir and prepareCreatemodeltrainingbase.
void bind_folders(py::module_ m);
// createmodeltrainingbase, and _foreignentry: the rule by which creation
// knows a file it wrote, for the package's Python modules.
void bind_create(py::module_ m);
// SetLock, the lock creation holds on a set, for callers.
void bind_lock(py::module_ m);
// smiles2CCode, the code worker.
void bind_worker(py::module_ m);
// loadbase and trainbase.
void bind_training(py::module_ m);
// The demonstration run of the main program, after stepfctloc exists.
void run_demo();

}  // namespace korvel::qxprograms
