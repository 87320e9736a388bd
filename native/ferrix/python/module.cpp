// ferrix._ferrixnet: the network engine as the Python face sees it.
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "constants.hpp"
#include "engine_errors.hpp"
#include "ferrix/network.hpp"
#include "module_init.hpp"

namespace py = pybind11;

// Registers the ReleasedError class and the engine's error translator before any binding, then
// exposes configure so the Python side can hand over the constants module.
KORVEL_MODULE(_ferrixnet, m) {
    m.doc() = "Network engine of the modelling library (layered networks with shared weights).";
    korvel::native_exception<ferrix::ReleasedError>(m, "ReleasedError", PyExc_RuntimeError, false);
    korvel::ferrixnet::register_engine_errors();
    m.def("configure", &korvel::ferrixnet::configure, py::arg("constants"),
          "Take the values of the library constants (the ferrixconst module).");
    korvel::ferrixnet::bind_network(m);
    korvel::ferrixnet::bind_saving(m);
    korvel::ferrixnet::bind_files(m);
    korvel::ferrixnet::bind_imports(m);
}
