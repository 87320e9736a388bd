#pragma once

#include <pybind11/pybind11.h>

namespace ferrixpy {
namespace py = pybind11;

void bindNetwork(py::module_ &m);

}  // namespace ferrixpy
