// The project configuration file: reading it, switching to another file,
// saving it (with its missing folders), single edits and the configuration
// file of a model key.
#include "bind_engine_common.hpp"

namespace korvel::qxtoolbox {

namespace {

// The text of the project file `name`, parsed apart: a file that fails to
// parse changes nothing.
py::object parsed_config_text(const py::object &name) {
    py::object scratch = qglobal("defaultedConfigParser")();
    scratch.attr("read")(name);
    return config_text(scratch);
}

// The project configuration refilled from `text`, bound to the file `name`.
void install_config(const py::object &self, const py::object &name, const py::object &text) {
    self.attr("_configFile") = name;
    py::object conf = project_conf(self);
    empty_config(conf);
    // The very object is refilled: references to it stay valid.
    conf.attr("read_file")(py::module_::import("io").attr("StringIO")(text));
}

void switch_config_file(const py::object &self, const py::object &value) {
    py::object current = self.attr("_configFile");
    if (py_eq(current, value)) return;
    // The new file is parsed before the current one is saved: a file that
    // fails to parse leaves the current project, its name and its file as
    // they were.
    py::object text;
    if (truth(value)) text = parsed_config_text(value);
    if (truth(current)) {
        py::object ospath = qglobal("os").attr("path");
        if (!truth(ospath.attr("isdir")(current))) {
            write_config_file(project_conf(self), current);
            // Another name of the file just saved: it is read as saved.
            if (truth(value) && truth(ospath.attr("exists")(value)) && truth(ospath.attr("samefile")(current, value)))
                text = parsed_config_text(value);
        }
        if (!truth(value)) empty_config(project_conf(self));
    }
    if (!truth(value)) return;
    // A subclass's own reading is honoured (it reads the file again).
    if (is_own_engine(self))
        install_config(self, value, text);
    else
        self.attr("readConfig")(value);
}

void save(const py::object &self, const py::object &index) {
    if (!truth(checked(PyNumber_And(index.ptr(), py::int_(2).ptr())))) return;
    py::object path = is_own_engine(self) ? py::object(self.attr("_configFile")) : py::object(self.attr("configFile"));
    py::object os = qglobal("os");
    py::object ospath = os.attr("path");
    if (truth(ospath.attr("exists")(path))) {
        write_config_file(project_conf(self), path);
        return;
    }
    // Missing folders, innermost first.  The walk stops at an empty folder
    // part (a bare name, or a relative path whose first folder is missing):
    // the folders are then made from the current directory.
    py::object head = ospath.attr("split")(path)[py::int_(0)];
    py::list missing;
    while (truth(head) && !truth(ospath.attr("exists")(head))) {
        py::tuple parts = ospath.attr("split")(head);
        if (py_eq(parts[0], head)) break;  // a root that does not exist
        missing.append(parts[1]);
        head = parts[0];
    }
    // The folders are made once the text is: a configuration that cannot
    // write itself leaves no folder behind.
    write_config_file(project_conf(self), path, [&] {
        for (Py_ssize_t i = static_cast<Py_ssize_t>(py::len(missing)) - 1; i >= 0; --i) {
            head = ospath.attr("join")(head, missing[static_cast<size_t>(i)]);
            qglobal("make_dir")(head, true, self.attr("writer"));
        }
    });
}

py::object project_conf_getter(const py::object &self) { return self.attr("_projectConf"); }
py::object config_file_getter(const py::object &self) { return self.attr("_configFile"); }

void set_project_conf_method(const py::object &self, const py::object &section, const py::object &option,
                             const py::object &value) {
    set_project_conf(self, section, option, value);
}

}  // namespace

py::object read_config(const py::object &self, const py::object &filename) {
    py::object name = truth(filename) ? filename : py::object(self.attr("_configFile"));
    if (!truth(name)) return py::none();
    install_config(self, name, parsed_config_text(name));
    return py::none();
}

void set_project_conf(const py::object &self, const py::object &section, const py::object &option,
                      const py::object &value) {
    py::object conf = project_conf(self);
    unchanged_on_error(conf, [&] {
        if (!truth(conf.attr("has_section")(section))) conf.attr("add_section")(section);
        conf.attr("set")(section, option, py::str(value));
    });
    conf.attr("ismodif") = true;
}

py::object full_project_ini_file(const py::object &self, const py::object &key) {
    py::object file = checked(PyNumber_Add(key.ptr(), py::str(".cfg").ptr()));
    py::object path = qglobal("os").attr("path").attr("join")(self.attr("projectDir"), key, file);
    return via_instance(self, "getProjectConf", get_project_conf, py::str("projects"), key, path,
                        py::bool_(false));
}

MethodTable engine_project_methods() {
    return {
        engine_property("projectConf", &project_conf_getter),
        engine_property("configFile", &config_file_getter),
        engine_setter("sconfigFile", "configFile", &switch_config_file),
        engine_method("readConfig", {{"filename", "''"}}, &read_config,
                      "Read the project file `filename` (or the current one) into the project "
                      "configuration, in place."),
        engine_method("save", {{"index", "3"}}, &save,
                      "Write the project configuration to its file when bit 2 of `index` is set, "
                      "making missing folders first."),
        engine_method("setProjectConf", {{"section"}, {"option"}, {"value"}}, &set_project_conf_method,
                      "Set an option of the project configuration to the text of `value`."),
        engine_method("fullProjectIniFile", {{"key"}}, &full_project_ini_file,
                      "Path of the configuration file of the model `key`."),
    };
}

}  // namespace korvel::qxtoolbox
