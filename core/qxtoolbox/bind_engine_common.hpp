// Shared plumbing of the engine's binding files: the module globals read at
// call time, the engine class, calls that go through the instance (so that a
// subclass's override is honoured) with a direct path for the engine's own
// class, and the writing of configuration files.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config_state.hpp"
#include "pyhelpers.hpp"

namespace korvel::qxtoolbox {
namespace py = pybind11;

// The module whose globals the engine reads (set by the module assembly).
ModuleHome &home();
// The engine class, recorded once it is made.
void set_engine_class(const py::object &cls);

// A module global of qxtoolbox as it stands now (callers may rebind it).
py::object qglobal(const char *name);
// Rebind a module global.
void set_qglobal(const char *name, const py::handle &value);

// The instance is an engine of the module's own class (not a subclass).
bool is_own_engine(const py::handle &self);

// `self.<name>(args...)` for a subclass, `direct(self, args...)` for the
// engine's own class.
template <typename Direct, typename... Args>
py::object via_instance(const py::object &self, const char *name, Direct &&direct, Args &&...args) {
    if (is_own_engine(self)) return py::object(direct(self, std::forward<Args>(args)...));
    return self.attr(name)(std::forward<Args>(args)...);
}

// The project configuration, as the property `projectConf` gives it.
py::object project_conf(const py::object &self);

// Python's `a, b = value`, with the interpreter's errors.
inline std::pair<py::object, py::object> unpack_two(const py::handle &value) {
    std::vector<py::object> items = unpack(value, 2);
    return {items[0], items[1]};
}

// The text that the parser writes for `conf`.
py::object config_text(const py::object &conf);

// The configuration `conf` written to `path` as the parser writes it, in
// the platform's default text encoding.  The text is made first and the
// file replaced only once it is complete, so a failure leaves the previous
// file whole.  `make_room`, when given, runs once the text is made and
// before the file is checked (it makes the folders the file goes in), so
// that a configuration that cannot write itself changes nothing on disk.
// Errors: the interpreter's file errors for `path`, and the parser's own
// errors.
void write_config_file(const py::object &conf, const py::object &path,
                       const std::function<void()> &make_room = {});

// Remove every option and section of `conf`, keeping the object.
void empty_config(const py::object &conf);

// Entries of the engine's method tables: a method, a property made by the
// module's `Property` decorator, and the writable name of a property.
template <typename F>
MethodEntry engine_method(const char *name, std::vector<FunctionParam> params, F impl, const char *doc) {
    return function_method(name, std::move(params), impl, doc);
}
template <typename F>
MethodEntry engine_property(const char *name, F getter) {
    return property_method(name, [] { return qglobal("Property"); }, getter);
}
template <typename F>
MethodEntry engine_setter(const char *name, const char *property, F setter) {
    return property_setter_method(name, property, setter);
}

// The members each binding file offers (methods and properties).
MethodTable engine_setup_methods();    // __init__, checkconnect, setDefaultConf, saveDefaultConf, getTempDir, onDestroy
MethodTable engine_reads_methods();    // typed reads, option and item lists
MethodTable engine_project_methods();  // projectConf, configFile/sconfigFile, readConfig, save, setProjectConf,
                                       // fullProjectIniFile
MethodTable engine_options_methods();  // workingDir/sworkingDir, dataRoot, updateConfig, clearProjectConfOptions
MethodTable engine_models_methods();   // model configurations and cache, connect, extras
MethodTable engine_results_methods();  // getResults, dataiterator, baselen/sbaselen, getTargetsFromFile

// Direct paths shared between binding files.
py::object get_from_conf(const py::object &self, const py::object &conf, const py::object &section,
                         const py::object &option, const py::object &deflt, const py::object &docreate);
py::object get_project_conf(const py::object &self, const py::object &section, const py::object &option,
                            const py::object &deflt, const py::object &docreate);
py::object options_from_conf(const py::object &self, const py::object &conf, const py::object &section);
py::object project_conf_options(const py::object &self, const py::object &section);
void set_project_conf(const py::object &self, const py::object &section, const py::object &option,
                      const py::object &value);
py::object read_config(const py::object &self, const py::object &filename);
py::object full_project_ini_file(const py::object &self, const py::object &key);
py::object model_conf(const py::object &self, const py::object &key, const py::object &origin);

}  // namespace korvel::qxtoolbox
