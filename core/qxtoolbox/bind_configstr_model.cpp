// Model base names, model keys and the connectivity section writer: thin
// passes over a configuration object, with the writer, CCharOnlys,
// getConfigHash and key2long read as module globals at every call.
#include <pybind11/pybind11.h>

#include <string>

#include "config_state.hpp"
#include "functions.hpp"
#include "pyhelpers.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace korvel::qxtoolbox {
namespace {

// A name read from a configuration, its bytes that the read kept as escapes
// decoded as files were read before: model names stay what they were.
py::object plain_text(const py::object &text) {
    return py::module_::import("surdel.configparsertoolbox").attr("plain_text")(text);
}

py::object model_base(const py::object &g, const py::object &config, const py::object &moddict,
                      const py::object &hidden_arg, py::object fullconfig, const py::object &withprefix,
                      const py::object &withhidden, const py::object &simplecentral,
                      const py::object &candidatecount) {
    py::object prefix = py::str("");
    if (truth(fullconfig)) fullconfig = py::bool_(!config.is_none());
    const bool full = truth(fullconfig);
    py::object table, hidden, central;
    if (full) {
        table = config.attr("getSectionDict")("connectivity");
        hidden = config.attr("getintdefault")("model", "hidden", 0);
        py::object root = config.attr("getdefault")("general", "root", "root");
        prefix = config.attr("getdefault")("model", "prefix", root);
        central = config.attr("getdefault")("model", "central", "0");
    } else {
        if (truth(moddict))
            table = moddict;
        else if (truth(config))
            table = config.attr("getSectionDict")("connectivity");
        else
            table = py::dict();
        hidden = hidden_arg.is_none() ? py::object(config.attr("getintdefault")("model", "hidden", 0)) : hidden_arg;
    }
    if (!truth(table)) return py::str("");
    if (full) {
        // A table of our own: the section mapping may be the configuration's
        // live section, which must not gain these two options.
        table = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyDict_Type))(table);
        table["central"] = central;
        table["candidatecount"] = candidatecount;
    }
    // Without the full configuration the writer reads neither entry, so the
    // caller's table is left as it is.
    py::object s = global_or_builtin(g, "fromconfig2Str")(table, hidden, "fullconfig"_a = fullconfig,
                                                          "withhidden"_a = withhidden,
                                                          "simplecentral"_a = simplecentral);
    if (truth(withprefix)) {
        py::object reduced = global_or_builtin(g, "CCharOnlys")(plain_text(prefix), "extended"_a = true);
        return pyformat_str("%s_%s", py::make_tuple(reduced, s));
    }
    return s;
}

}  // namespace

namespace detail {

void def_writeconnect(py::module_ &m) {
    py::object g = m.attr("__dict__");
    m.def(
        "writeconnect",
        [g](py::object config, py::object connect) {
            const char *section = "connectivity";
            unchanged_on_error(config, [&] {
                if (!truth(config.attr("has_section")(section))) config.attr("add_section")(section);
                for (py::handle key : connect) {
                    py::object set = config.attr("set");
                    py::object option = global_or_builtin(g, "key2long")(key);
                    PyObject *v = PyObject_GetItem(connect.ptr(), key.ptr());
                    if (!v) throw py::error_already_set();
                    py::object value = py::reinterpret_steal<py::object>(v);
                    set(section, option, py::str(value));
                }
            });
        },
        "config"_a, "connect"_a);
}

void def_getModelBase(py::module_ &m) {
    py::object g = m.attr("__dict__");
    m.def(
        "getModelBase",
        [g](py::object config, py::object moddict, py::object hidden, py::object fullconfig, py::object withprefix,
            py::object withhidden, py::object simplecentral, py::object candidatecount) {
            return model_base(g, config, moddict, hidden, fullconfig, withprefix, withhidden, simplecentral,
                              candidatecount);
        },
        "config"_a = py::none(), "moddict"_a = py::none(), "hidden"_a = py::none(), "fullconfig"_a = false,
        "withprefix"_a = true, "withhidden"_a = true, "simplecentral"_a = true, "candidatecount"_a = -1);
}

void def_getModelKeyFromConf(py::module_ &m) {
    py::object g = m.attr("__dict__");
    m.def(
        "getModelKeyFromConf",
        [g](py::object config, py::object doHash) -> py::object {
            if (compare(doHash, py::int_(2), Py_EQ)) {
                py::object root = plain_text(config.attr("getdefault")("general", "root", ""));
                py::object hash = global_or_builtin(g, "getConfigHash")(config);
                return pyformat_str("%s-%s", py::make_tuple(root, hash));
            }
            py::object base = global_or_builtin(g, "getModelBase")(config, "fullconfig"_a = true);
            if (compare(doHash, py::int_(1), Py_EQ)) {
                py::object hash = global_or_builtin(g, "getConfigHash")(config);
                return pyformat_str("%s_%s", py::make_tuple(base, hash));
            }
            return base;
        },
        "config"_a, "doHash"_a = 0);
}

}  // namespace detail
}  // namespace korvel::qxtoolbox
