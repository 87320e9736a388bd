// Model configurations with their cache and bound files, the model cache,
// and the connectivity table and extra-input labels of a model
// configuration.
#include <unordered_set>
#include <vector>

#include "bind_engine_common.hpp"
#include "engine_keys.hpp"

namespace korvel::qxtoolbox {

namespace {

// The value only replaces the cached configuration for `key`; nothing is written until
// saveModelConf is called for the same key.
void set_model_conf(const py::object &self, const py::object &key, const py::object &value) {
    self.attr("_modelconfdict")[key] = value;
}

// The path is the one that model_conf bound for this key. The configuration written is whatever is
// cached now, including one stored by setmodelconf.
void save_model_conf(const py::object &self, const py::object &key) {
    py::object path = self.attr("_modelConfFile")[key];
    py::object conf = self.attr("_modelconfdict")[key];
    // The configuration renders its text before the file is replaced, so a
    // value that cannot write itself leaves the file as it was.
    write_config_file(conf, path);
}

py::object model_selected(const py::object &self, const py::object &key, const py::object &ppty) {
    // The section name follows the property. For example, ppty "logP" gives "training_logP", while
    // an empty or false ppty gives plain "training".
    py::object section = truth(ppty) ? py::object(py::str("training_%s").attr("__mod__")(ppty))
                                     : py::object(py::str("training"));
    // Going through via_instance means a subclass's own modelconf is used. An origin of None makes
    // the configuration load from the model's own file.
    py::object conf = via_instance(self, "modelconf", model_conf, key, py::none());
    // A missing "selected" option gives "", so the result is an empty list rather than an error.
    py::object text = conf.attr("getdefault")(section, "selected", "");
    py::list selected;
    if (!truth(text)) return selected;
    // Text "3,5,7" gives [3, 5, 7]. A piece that py_int cannot convert makes the whole call fail.
    for (const py::handle &piece : text.attr("split")(",")) selected.append(py_int(piece));
    return selected;
}

py::object model_cfg_items(const py::object &self) {
    // Each option of the project section "projects" is a model key, and its value is that model's
    // configuration path.
    py::object options = via_instance(self, "getProjectConfOptions", project_conf_options, py::str("projects"));
    py::list items;
    for (const py::handle &h : py::iter(options)) {
        py::object option = py::reinterpret_borrow<py::object>(h);
        // The read uses default "" and docreate false, so listing the items never adds options to
        // the project configuration.
        items.append(py::make_tuple(option, via_instance(self, "getProjectConf", get_project_conf,
                                                         py::str("projects"), option, py::str(""),
                                                         py::bool_(false))));
    }
    return items;
}

py::object get_model_dict(const py::object &self, const py::object &cfgfile) {
    // A fresh parser is used on every call, so the file is read each time and nothing is cached.
    py::object conf = qglobal("defaultedConfigParser")();
    conf.attr("read")(cfgfile);
    py::object options = via_instance(self, "_getOptionsFromConf", options_from_conf, conf, py::str("connectivity"));
    py::dict table;
    for (const py::handle &option : py::iter(options))
        table[option] = py_int(conf.attr("get")("connectivity", option));  // int(text)
    return table;
}

py::object get_model(const py::object &self, const py::object &config) { return self.attr("_modeldict")[config]; }

void set_model(const py::object &self, const py::object &config, const py::object &value) {
    self.attr("_modeldict")[config] = value;
}

py::object extras(const py::object &, const py::object &config) {
    // A configuration with no section "general" has no extras, so the result is an empty list.
    if (!truth(config.attr("has_section")("general"))) return py::list();
    py::object text = config.attr("getdefault")("general", "extras", "");
    // A non-empty "extras" option wins. For example, "a,b" gives ["a", "b"], split on commas only,
    // with no space stripping.
    if (truth(text)) return text.attr("split")(",");
    std::vector<std::string> names;
    for (const py::handle &option : py::iter(config.attr("options")("general"))) names.push_back(utf8_of(option));
    py::list labels;
    // Without that option, labels come from numbered options. count_numbered_extras counts them
    // over the section's option names, and extra(0) up to extra(count-1) are read in order, so
    // each of those options must exist or get raises.
    const std::size_t count = count_numbered_extras(names);
    for (std::size_t i = 0; i < count; ++i)
        labels.append(config.attr("get")("general", pyformat("extra(%d)", i)));
    return labels;
}

py::object connect(const py::object &self, const py::object &config) {
    py::object options = config.attr("options")("connectivity");
    std::unordered_set<std::string> occurence;
    for (const py::handle &option : py::iter(config.attr("options")("occurence"))) occurence.insert(utf8_of(option));
    py::list labels(via_instance(self, "extras", extras, config));
    std::vector<std::string> lower_labels;
    // Labels are lowered only so they can be compared with option names during classification. The
    // key stored for a label is the label in its original case, taken from `labels`.
    for (const py::handle &label : labels) lower_labels.push_back(utf8_of(label.attr("lower")()));

    // type(0) is int, so this is defaultdict(int), and any key absent from the table reads as 0.
    py::object table = qglobal("defaultdict")(py::type::of(py::int_(0)));
    for (const py::handle &h : py::iter(options)) {
        py::object option = py::reinterpret_borrow<py::object>(h);
        // getint raises on non-integer text, and nothing here catches it.
        py::object value = config.attr("getint")("connectivity", option);
        ConnectKey form = classify_connect_option(utf8_of(option), occurence, lower_labels);
        py::object key;
        switch (form.form) {
        case ConnectKeyForm::Atom: {
            // First character upper case, the others lower case.
            py::object head = option[py::slice(0, 1, 1)].attr("upper")();
            py::object tail = option[py::slice(1, PY_SSIZE_T_MAX, 1)].attr("lower")();
            key = checked(PyNumber_Add(head.ptr(), tail.ptr()));
            break;
        }
        case ConnectKeyForm::Label: key = labels[form.label]; break;
        case ConnectKeyForm::Short: key = qglobal("key2short")(option); break;
        }
        // Different options can map to the same key, such as "CL" and "cl" both giving "Cl". When
        // they do, the later option in the section's order overwrites the earlier one.
        table[key] = value;
    }
    return table;
}

}  // namespace

py::object model_conf(const py::object &self, const py::object &key, const py::object &origin) {
    py::object cached = self.attr("_modelconfdict")[key];
    // Only a false cached value, such as None, leads to a load from disk.
    if (truth(cached)) return cached;
    // The path comes from the "projects" section of the project configuration. When absent, it
    // defaults to projectDir/key/key.cfg without being written.
    py::object path = via_instance(self, "fullProjectIniFile", full_project_ini_file, key);
    // Bound to its own file before anything is read, also with an origin.
    self.attr("_modelConfFile")[key] = path;
    // Any file loads, whichever sections it holds: the readers that need a
    // section refuse its absence, naming it.
    py::object conf = qglobal("defaultedConfigParser")();
    // When an origin is given, it is only the source of the text. The configuration stays bound to
    // the model's own path, so saveModelConf writes there and never to `origin`.
    conf.attr("read")(truth(origin) ? origin : path);
    self.attr("_modelconfdict")[key] = conf;
    return conf;
}

MethodTable engine_models_methods() {
    return {
        engine_method("setmodelconf", {{"key"}, {"value"}}, &set_model_conf,
                      "Store `value` as the configuration of the model `key`."),
        engine_method("modelconf", {{"key"}, {"origin", "None"}}, &model_conf,
                      "The configuration of the model `key`, loaded on first use from its own file "
                      "(or from `origin`) and cached."),
        engine_method("saveModelConf", {{"key"}}, &save_model_conf,
                      "Write the cached configuration of the model `key` to its file."),
        engine_method("modelSelected", {{"key"}, {"ppty"}}, &model_selected,
                      "Indices of the models that training selected for the property `ppty`."),
        engine_method("ModelCfgItems", {}, &model_cfg_items,
                      "(model key, configuration path) pairs of the project's models."),
        engine_method("getModelDict", {{"cfgfile"}}, &get_model_dict,
                      "The section \"connectivity\" of the file `cfgfile` as {option: integer}."),
        engine_method("getModel", {{"config"}}, &get_model,
                      "The model object stored for `config`, or None."),
        engine_method("setModel", {{"config"}, {"value"}}, &set_model,
                      "Store the model object `value` for `config`."),
        engine_method("connect", {{"config"}}, &connect,
                      "Connectivity table of a model configuration: {key: links}, 0 for any other "
                      "key."),
        engine_method("extras", {{"config"}}, &extras,
                      "Extra-input labels of a model configuration, in declaration order."),
    };
}

}  // namespace korvel::qxtoolbox
