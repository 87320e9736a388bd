// Construction of the engine, the default configuration (connectivity
// completion, reading again, saving) and the temporary folders.
#include "bind_engine_common.hpp"
#include "engine_keys.hpp"

namespace korvel::qxtoolbox {

namespace {

// Ignores its first argument (the engine). Each completion key is named by its family's global
// called as (n, islong) and set to "0" when absent; a present key keeps its value. Returns None.
py::object checkconnect(const py::object &, const py::object &conf, const py::object &islong) {
    // Membership is tested against the section as it was before the run.
    py::object present = conf.attr("options")("connectivity");
    // Indexed by KeyFamily.
    py::object naming[4] = {qglobal("isokey"), qglobal("chikey"), qglobal("cyclekey"), qglobal("chargekey")};
    for (const CompletionKey &k : completion_keys()) {
        py::object key = naming[static_cast<int>(k.family)](k.n, islong);
        // PySequence_Contains gives -1 on error, raised here; keys already set earlier in the loop
        // stay set.
        int found = PySequence_Contains(present.ptr(), key.ptr());
        if (found < 0) throw py::error_already_set();
        if (!found) conf.attr("set")("connectivity", key, "0");
    }
    return py::none();
}

// Builds the default configuration from the absolute path, completes it through checkconnect with
// the long key names (islong true), and only then publishes it as the module global defaultConf,
// so code reading that global sees every connectivity key. An empty defaultcfg is not made
// absolute and goes to defaultedConfigParser as given.
void construct(const py::object &self, py::object projectDir, py::object defaultcfg, py::object debug) {
    py::object os = qglobal("os");
    // Resolved once against the current folder, so a later setDefaultConf or saveDefaultConf
    // without an argument reaches the same file after the working folder changes.
    if (truth(defaultcfg)) defaultcfg = os.attr("path").attr("abspath")(defaultcfg);
    self.attr("root") = projectDir;
    self.attr("projectDir") = projectDir;
    self.attr("defaultConfigFile") = defaultcfg;
    self.attr("defaultConf") = qglobal("defaultedConfigParser")(defaultcfg);
    via_instance(self, "checkconnect", checkconnect, self.attr("defaultConf"), py::bool_(true));
    set_qglobal("defaultConf", self.attr("defaultConf"));

    py::object defaultdict = qglobal("defaultdict");
    // Calling the None type returns None, so a missing key of _modeldict or _modelconfdict reads
    // as None; the str type at _modelConfFile gives "" instead.
    py::object none_factory = py::type::of(py::none());
    self.attr("_modeldict") = defaultdict(none_factory);
    self.attr("_projectConf") = qglobal("defaultedConfigParser")();
    self.attr("_configFile") = py::str("");
    self.attr("_modelconfdict") = defaultdict(none_factory);
    self.attr("_modelConfFile") = defaultdict(py::type::of(py::str("")));
    self.attr("tempDirs") = py::list();
    self.attr("lastQXM") = py::str("");
    self.attr("_baselen") = 0;
    self.attr("curproperty") = py::str("");
    self.attr("curalgo") = py::str("LM");
    self.attr("datasource") = py::none();
    self.attr("writer") = qglobal("sys").attr("stdout");
    self.attr("debug") = debug;
    self.attr("defaultModified") = false;
}

void set_default_conf(const py::object &self, const py::object &conffile) {
    // The new file name is kept only once it has been read: a refused name
    // leaves the engine bound to the file it had.
    py::object file = truth(conffile) ? conffile : py::object(self.attr("defaultConfigFile"));
    self.attr("defaultConf").attr("read")(file);
    self.attr("defaultConfigFile") = file;
    self.attr("defaultModified") = false;
}

// Uses the same file choice as setDefaultConf. Writing to another file leaves defaultConfigFile
// unchanged and still clears defaultModified.
void save_default_conf(const py::object &self, const py::object &filename) {
    py::object target = truth(filename) ? filename : py::object(self.attr("defaultConfigFile"));
    write_config_file(self.attr("defaultConf"), target);
    // Cleared only once the file is complete: a failed save keeps the mark.
    self.attr("defaultModified") = false;
}

// The index is compared through Python, so any object comparable with 0 works. With two folders
// made, getTempDir() makes a third and returns tempDirs[2], and getTempDir(0) returns the first. A
// non-negative index past the end raises IndexError from the list. A negative index never counts
// from the end.
py::object get_temp_dir(const py::object &self, py::object index) {
    int below = PyObject_RichCompareBool(index.ptr(), py::int_(0).ptr(), Py_LT);
    if (below < 0) throw py::error_already_set();
    if (below) {
        py::object folder = qglobal("mkdtemp")();
        py::object dirs = self.attr("tempDirs");
        dirs.attr("append")(folder);
        index = py::int_(py::len(dirs) - 1);
    }
    return self.attr("tempDirs")[index];
}

}  // namespace

// onDestroy does nothing, so the folders in tempDirs are never removed by the engine.
MethodTable engine_setup_methods() {
    return {
        engine_method("__init__", {{"projectDir"}, {"defaultcfg", "''"}, {"debug", "False"}}, &construct,
                      "Engine of a project folder and a default configuration file."),
        engine_method("checkconnect", {{"conf"}, {"islong"}}, &checkconnect,
                      "Add the missing isomer, chirality, cycle and charge keys to the section "
                      "\"connectivity\" of `conf`, each with the value 0."),
        engine_method("setDefaultConf", {{"conffile", "''"}}, &set_default_conf,
                      "Read the default configuration again, from `conffile` when given."),
        engine_method("saveDefaultConf", {{"filename", "''"}}, &save_default_conf,
                      "Write the default configuration to `filename`, or to its own file."),
        engine_method("getTempDir", {{"index", "-1"}}, &get_temp_dir,
                      "A new private temporary folder (negative `index`), or the one made at "
                      "position `index`."),
        engine_method("onDestroy", {}, [](const py::object &) {},
                      "End of the engine's life: its temporary folders stay in place."),
    };
}

}  // namespace korvel::qxtoolbox
