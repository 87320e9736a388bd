// Typed reads with defaults and the option and item lists of a section, on
// any configuration and on the engine's default and project configurations.
#include "bind_engine_common.hpp"

namespace korvel::qxtoolbox {

namespace {

// The flag that says the default configuration holds unsaved changes.
void mark_default_modified(const py::object &self, const py::object &conf) {
    // Only an edit to the engine's default configuration raises this flag; edits to the project
    // configuration or any other configuration leave it unchanged.
    if (py_eq(conf, self.attr("defaultConf"))) self.attr("defaultModified") = true;
}

// The option's value read as the kind of `deflt` asks; ValueError gives the
// default (raised by the caller's guard).
py::object read_present(const py::object &self, const py::object &conf, const py::object &section,
                        const py::object &option, const py::object &deflt, const py::object &docreate) {
    // bool is checked before int because a Python bool is also an int. Otherwise a True default
    // would be read by getint and return an integer.
    if (PyBool_Check(deflt.ptr())) {
        try {
            // Integer text maps to a truth value: "0" gives False, and "3" gives True.
            return py::bool_(truth(conf.attr("getint")(section, option)));
        } catch (py::error_already_set &e) {
            // Any ordinary exception from getint falls through to the text test. For example,
            // "yes" raises, and its text then gives False.
            if (!e.matches(PyExc_Exception)) throw;
        }
        // Neither an integer nor readable as one: "true" in any case is true.
        py::object text = conf.attr("get")(section, option).attr("lower")();
        // "True", "TRUE" and "true" all give True; any other text gives False.
        return py::bool_(py_eq(text, py::str("true")));
    }
    // Non-integer text raises ValueError, which get_from_conf turns into the default. For example,
    // "abc" with default 5 gives 5.
    if (PyLong_Check(deflt.ptr())) return conf.attr("getint")(section, option);
    if (PyFloat_Check(deflt.ptr())) return conf.attr("getfloat")(section, option);
    py::object text = conf.attr("get")(section, option);
    // This path applies only to a text default. An option that is present but empty, with docreate
    // set, is filled with the default in place. Unlike the missing-option path, ismodif is not set
    // here.
    if (truth(docreate) && truth(deflt) && !truth(text)) {
        mark_default_modified(self, conf);
        conf.attr("set")(section, option, deflt);
    }
    return truth(text) ? text : deflt;
}

py::object get_default(const py::object &self, const py::object &section, const py::object &option,
                       const py::object &deflt, const py::object &docreate) {
    // Going through _getFromConf means a subclass's override is used for default reads as well.
    return via_instance(self, "_getFromConf", get_from_conf, self.attr("defaultConf"), section, option, deflt,
                        docreate);
}

py::object items_from_conf(const py::object &, const py::object &conf, const py::object &section) {
    if (truth(conf.attr("has_section")(section))) return conf.attr("items")(section);
    return py::list();
}

py::object default_options(const py::object &self, const py::object &section) {
    return via_instance(self, "_getOptionsFromConf", options_from_conf, self.attr("defaultConf"), section);
}

py::object default_items(const py::object &self, const py::object &section) {
    return via_instance(self, "_getItemsFromConf", items_from_conf, self.attr("defaultConf"), section);
}

py::object project_conf_items(const py::object &self, const py::object &section) {
    return via_instance(self, "_getItemsFromConf", items_from_conf, project_conf(self), section);
}

}  // namespace

py::object get_from_conf(const py::object &self, const py::object &conf, const py::object &section,
                         const py::object &option, const py::object &deflt, const py::object &docreate) {
    // The option counts as present only when both its section and the option exist. In every other
    // case the default path below is taken.
    const bool present = truth(conf.attr("has_section")(section)) && truth(conf.attr("has_option")(section, option));
    if (present) {
        try {
            return read_present(self, conf, section, option, deflt, docreate);
        } catch (py::error_already_set &e) {
            // Only ValueError becomes the default; any other error from the read propagates to the
            // caller.
            if (!e.matches(PyExc_ValueError)) throw;
            return deflt;
        }
    }
    if (truth(docreate)) {
        mark_default_modified(self, conf);
        unchanged_on_error(conf, [&] {
            if (!truth(conf.attr("has_section")(section))) conf.attr("add_section")(section);
            // The default is stored as its text, str(deflt), which is read back in the default's
            // kind later. For example, default True is stored as "True"; getint then fails on it,
            // and the text test still gives True.
            conf.attr("set")(section, option, py::str(deflt));
        });
        conf.attr("ismodif") = true;
    }
    // The default object itself is returned, not the text just stored.
    return deflt;
}

py::object get_project_conf(const py::object &self, const py::object &section, const py::object &option,
                            const py::object &deflt, const py::object &docreate) {
    // The project configuration is read through the same _getFromConf, so subclass overrides apply
    // to project reads too.
    return via_instance(self, "_getFromConf", get_from_conf, project_conf(self), section, option, deflt, docreate);
}

py::object options_from_conf(const py::object &, const py::object &conf, const py::object &section) {
    // A missing section gives a new empty list instead of raising.
    if (truth(conf.attr("has_section")(section))) return conf.attr("options")(section);
    return py::list();
}

py::object project_conf_options(const py::object &self, const py::object &section) {
    return via_instance(self, "_getOptionsFromConf", options_from_conf, project_conf(self), section);
}

MethodTable engine_reads_methods() {
    const char *read_doc = "The option's value read as the kind of `default` asks (truth value, integer, "
                           "real or text), or `default`; with `docreate` a missing option is written with it.";
    return {
        engine_method("getDefault", {{"section"}, {"option"}, {"default"}, {"docreate", "False"}},
                      &get_default, read_doc),
        engine_method("getProjectConf", {{"section"}, {"option"}, {"default"}, {"docreate", "False"}},
                      &get_project_conf, read_doc),
        engine_method("_getFromConf", {{"conf"}, {"section"}, {"option"}, {"default"}, {"docreate", "False"}},
                      &get_from_conf, read_doc),
        engine_method("getDefaultOptions", {{"section"}}, &default_options,
                      "Option names of a section of the default configuration ([] when missing)."),
        engine_method("getDefaultItems", {{"section"}}, &default_items,
                      "(option, value) pairs of a section of the default configuration."),
        engine_method("getProjectConfOptions", {{"section"}}, &project_conf_options,
                      "Option names of a section of the project configuration ([] when missing)."),
        engine_method("getProjectConfItems", {{"section"}}, &project_conf_items,
                      "(option, value) pairs of a section of the project configuration."),
        engine_method("_getOptionsFromConf", {{"conf"}, {"section"}}, &options_from_conf,
                      "Option names of a section of `conf`, or a new empty list."),
        engine_method("_getItemsFromConf", {{"conf"}, {"section"}}, &items_from_conf,
                      "(option, value) pairs of a section of `conf`, or a new empty list."),
    };
}

}  // namespace korvel::qxtoolbox
