#include "bind_engine_common.hpp"

#include "pyfiles.hpp"

namespace korvel::qxtoolbox {

namespace {
// The engine class, kept as long as the interpreter.
PyObject *g_class = nullptr;
}  // namespace

ModuleHome &home() {
    static ModuleHome h;
    return h;
}

void set_engine_class(const py::object &cls) {
    undo_if_import_fails([previous = py::reinterpret_borrow<py::object>(g_class)] { set_engine_class(previous); });
    Py_XINCREF(cls.ptr());
    Py_XDECREF(g_class);
    g_class = cls.ptr();
}

py::object qglobal(const char *name) { return home().global(name); }

void set_qglobal(const char *name, const py::handle &value) { home().module().attr(name) = value; }

bool is_own_engine(const py::handle &self) {
    return g_class != nullptr && reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())) == g_class;
}

py::object project_conf(const py::object &self) {
    return self.attr(is_own_engine(self) ? "_projectConf" : "projectConf");
}

py::object config_text(const py::object &conf) {
    py::object buffer = py::module_::import("io").attr("StringIO")();
    conf.attr("write")(buffer);
    return buffer.attr("getvalue")();
}

void write_config_file(const py::object &conf, const py::object &path, const std::function<void()> &make_room) {
    py::object os = qglobal("os");
    const std::string target = py::bytes(os.attr("fsencode")(path)).cast<std::string>();
    // The C library would cut the name at a NUL and write another file.
    if (target.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
    // Fail as replacing the file would (empty name, missing folder, a
    // folder, one that refuses new files) before the configuration is asked
    // for its text.
    if (!make_room)
        if (FileReplaceError pre = check_replaceable(target)) raise_file_error(pre, path);
    py::object text = config_text(conf);
    // In the platform's encoding, as the parser reads files: bytes that a
    // read kept as escapes go back as they were.
    py::object encode = py::module_::import("surdel.configparsertoolbox").attr("encode_text");
    const std::string bytes = py::bytes(encode(text)).cast<std::string>();
    if (make_room) {
        make_room();
        if (FileReplaceError pre = check_replaceable(target)) raise_file_error(pre, path);
    }
    replace_files_or_raise({{target, bytes.data(), bytes.size()}}, {path});
}

void empty_config(const py::object &conf) {
    py::list sections = conf.attr("sections")();
    for (const py::handle &section : sections) {
        py::list options = conf.attr("options")(section);
        for (const py::handle &option : options) conf.attr("remove_option")(section, option);
        conf.attr("remove_section")(section);
    }
}

py::object config_state(const py::object &conf) {
    py::object parser = py::module_::import("surdel.configparsertoolbox").attr("defaultedConfigParser");
    if (!py::isinstance(conf, parser)) return py::none();
    return conf.attr("__getstate__")();
}

void restore_config(const py::object &conf, const py::object &state) {
    if (!state.is_none()) conf.attr("__setstate__")(state);
}

}  // namespace korvel::qxtoolbox
