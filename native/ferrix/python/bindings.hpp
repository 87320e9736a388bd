/*
 * Declares the registration functions that module.cpp calls to fill the network engine's Python
 * module.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace korvel::ferrixnet {
namespace py = pybind11;

void bind_network(py::module_ &m);
void bind_saving(py::module_ &m);
void bind_files(py::module_ &m);
void bind_imports(py::module_ &m);

}  // namespace korvel::ferrixnet
