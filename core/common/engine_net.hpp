// The engine network behind one of the modelling library's Network objects,
// for the modules that read or grow networks on the engine itself (they
// link the engine: `target_link_libraries(<module> PRIVATE ferrixnet)`).
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "ferrix/network.hpp"

namespace korvel {

// The engine network of a main model, or null when it is something else.
// The engine's class is registered by ferrix._ferrixnet; pybind11's shared
// type registry hands its C++ object to the module asking.
inline std::shared_ptr<ferrix::Network> engine_of(pybind11::handle model) {
    pybind11::detail::make_caster<std::shared_ptr<ferrix::Network>> caster;
    if (!caster.load(model, false)) return nullptr;
    return pybind11::detail::cast_op<std::shared_ptr<ferrix::Network>>(caster);
}

}  // namespace korvel
