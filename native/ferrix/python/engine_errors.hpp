// The engine's refusals as every Python face shows them.  A NetError (a
// FormatError too) is a ValueError; an index out of range (std::out_of_range)
// and a released network (std::logic_error) keep pybind11's own IndexError
// and RuntimeError, unless a module registered a class of its own for them.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

#include "ferrix/network.hpp"

namespace korvel::ferrixnet {

inline void register_engine_errors() {
    pybind11::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const ferrix::NetError &e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });
}

}  // namespace korvel::ferrixnet
