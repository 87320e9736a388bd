// ferrix._ferrixtrain: the trainer of compiled model sets.
#include <pybind11/pybind11.h>

#include "engine_errors.hpp"
#include "ferrix/network.hpp"
#include "module_init.hpp"
#include "train_bindings.hpp"

namespace py = pybind11;

// Module entry point: the registrations below are made in order when the extension is imported.
KORVEL_MODULE(_ferrixtrain, m) {
    m.doc() = "Trainer of compiled model sets (Levenberg-Marquardt over shared weights).";
    // Exposes ReleasedError to Python under that name, passing PyExc_RuntimeError as its base.
    korvel::native_exception<ferrix::ReleasedError>(m, "ReleasedError", PyExc_RuntimeError, true);
    korvel::ferrixnet::register_engine_errors();
    // Python passes one argument, named constants, which may also be given by keyword.
    m.def("configure", &korvel::ferrixtrain::configure_trainer, py::arg("constants"),
          "Take the values of the library constants (the ferrixconst module).");
    korvel::ferrixtrain::bind_trainer(m);
}
