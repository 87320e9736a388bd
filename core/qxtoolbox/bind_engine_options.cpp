// The working folder of the project and bulk maintenance of the project's
// options (with the removal of the compiled modules of removed models).
#include <utility>
#include <vector>

#include "bind_engine_common.hpp"
#include "engine_keys.hpp"

namespace korvel::qxtoolbox {

namespace {

// The stored working folder, or `fallback()` without a section "general".
template <typename Fallback>
py::object working_folder_or(const py::object &self, Fallback &&fallback) {
    try {
        return project_conf(self).attr("get")("general", "workingdir");
    } catch (py::error_already_set &e) {
        if (!e.matches(qglobal("NoSectionError"))) throw;
    }
    return fallback();
}

py::object working_dir(const py::object &self) {
    return working_folder_or(self, [] { return qglobal("os").attr("getcwd")(); });
}

py::object data_root(const py::object &self) {
    bool missing = false;
    py::object folder = working_folder_or(self, [&] {
        missing = true;
        return py::object(py::str(""));
    });
    if (missing) return folder;
    return qglobal("os").attr("path").attr("basename")(folder);
}

void set_working_dir(const py::object &self, const py::object &value) {
    via_instance(self, "setProjectConf",
                 [](const py::object &s, const py::object &sec, const py::object &opt, const py::object &v) {
                     set_project_conf(s, sec, opt, v);
                     return py::none();
                 },
                 py::str("general"), py::str("workingdir"), value);
}

void update_config(const py::object &self, const py::object &section, const py::object &items) {
    py::object conf = self.attr("_projectConf");
    unchanged_on_error(conf, [&] {
        if (!truth(conf.attr("has_section")(section))) conf.attr("add_section")(section);
        for (const py::handle &item : py::iter(items)) {
            auto [option, value] = unpack_two(item);
            conf.attr("set")(section, option, value);  // handed over as given, no text form
        }
    });
}

void clear_project_conf_options(const py::object &self, const py::object &section, py::object optionlist,
                                const py::object &doremovemodule) {
    if (optionlist.is_none())
        optionlist = via_instance(self, "getProjectConfOptions", project_conf_options, section);
    py::object conf = project_conf(self);
    // The options are taken once: an iterator is not walked twice.
    py::list options;
    for (const py::handle &h : py::iter(optionlist)) options.append(h);
    // Every model's module and folder are found (its file read, its
    // options checked) and every module's files checked before any option
    // or module is removed: a model whose file lacks them, or a file of the
    // user's at a module's name, leaves the configuration and every module
    // as they were.
    std::vector<std::pair<py::object, py::object>> modules;
    if (truth(doremovemodule)) {
        py::object os = qglobal("os");
        py::object module_files = py::module_::import("ferrix.util.utils").attr("modulefiles");
        for (const py::handle &option : options) {
            if (!truth(conf.attr("has_option")(section, option))) continue;
            // Each model's file is read on its own: a file that lacks an
            // option must not take it from the model read before.
            py::object model = qglobal("defaultedConfigParser")();
            model.attr("read")(conf.attr("get")(section, option));
            py::object folder = os.attr("path").attr("join")(model.attr("get")("general", "workingdir"),
                                                             model.attr("get")("general", "property"));
            modules.emplace_back(text_of_utf8(compiled_module_name(utf8_of(option))), folder);
        }
        for (const auto &[name, folder] : modules) module_files(name, folder);
    }
    unchanged_on_error(conf, [&] {
        for (const py::handle &option : options) conf.attr("remove_option")(section, option);
    });
    for (const auto &[name, folder] : modules) qglobal("removemodule")(name, folder);
}

}  // namespace

MethodTable engine_options_methods() {
    return {
        engine_property("workingDir", &working_dir),
        engine_setter("sworkingDir", "workingDir", &set_working_dir),
        engine_property("dataRoot", &data_root),
        engine_method("updateConfig", {{"section"}, {"items"}}, &update_config,
                      "Set the (option, value) pairs of `items` in a section of the project "
                      "configuration, adding the section when missing."),
        engine_method("clearProjectConfOptions", {{"section"}, {"optionlist", "None"}, {"doremovemodule", "False"}},
                      &clear_project_conf_options,
                      "Remove options of a section of the project configuration (all of them "
                      "without `optionlist`); with `doremovemodule` also the compiled modules of "
                      "the models they name."),
    };
}

}  // namespace korvel::qxtoolbox
