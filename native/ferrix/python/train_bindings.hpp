#pragma once

#include <pybind11/pybind11.h>

namespace ferrixpy {
namespace py = pybind11;

void configureTrainer(py::handle constmodule);
void bindTrainer(py::module_ &m);

}  // namespace ferrixpy
