// A configuration put back as it was when a change of it is refused
// half-way, for the engine's setters and the connectivity section writer.
#pragma once

#include <pybind11/pybind11.h>

namespace korvel::qxtoolbox {

// The content of a configuration of the package's parser, to put back when
// a change of it is refused half-way (None for a configuration of another
// kind, which keeps what the change did).
pybind11::object config_state(const pybind11::object &conf);
void restore_config(const pybind11::object &conf, const pybind11::object &state);

// Runs `change`; when it fails, `conf` gets back the content it had before,
// so a refused call leaves the configuration as it was.
template <typename F>
void unchanged_on_error(const pybind11::object &conf, F &&change) {
    pybind11::object state = config_state(conf);
    try {
        change();
    } catch (...) {
        restore_config(conf, state);
        throw;
    }
}

}  // namespace korvel::qxtoolbox
