// `assert` statements in compiled code: a bare AssertionError, skipped when
// the interpreter runs optimised (`python -O`), as Python drops them there.
#pragma once

#include <pybind11/pybind11.h>

#include "errors.hpp"

namespace korvel {
namespace py = pybind11;

// True unless the interpreter runs optimised.
inline bool assertions_enabled() {
    py::object optimize = py::module_::import("sys").attr("flags").attr("optimize");
    return PyLong_AsLong(optimize.ptr()) == 0;
}

// `assert condition`, for a condition already computed.
inline void check_assert(bool condition) {
    if (!condition && assertions_enabled()) raise_bare(PyExc_AssertionError);
}

}  // namespace korvel
