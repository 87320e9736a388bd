// The module's sample driver, run by `python -m korvel vindrake`.
#pragma once

#include <pybind11/pybind11.h>

namespace korvel::vindrake {
namespace py = pybind11;

// _main(): lexes a sample SMILES with a lexer built from the rules of `m`
// and prints every token.
py::cpp_function sample_driver(const py::module_ &m);

}  // namespace korvel::vindrake
