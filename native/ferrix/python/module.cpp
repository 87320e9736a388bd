// ferrix._ferrixnet: the network engine as the Python face sees it.
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "constants.hpp"
#include "ferrix/network.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_ferrixnet, m) {
    m.doc() = "Network engine of the modelling library (layered networks with shared weights).";
    py::register_exception<ferrix::ReleasedError>(m, "ReleasedError", PyExc_RuntimeError);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const ferrix::NetIndexError &e) {
            PyErr_SetString(PyExc_IndexError, e.what());
        } catch (const ferrix::NetError &e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });
    m.def("configure", &korvel::ferrixnet::configure, py::arg("constants"),
          "Take the values of the library constants (the ferrixconst module).");
    korvel::ferrixnet::bind_network(m);
}
