// The configuration string writer and reader, and the configuration hashes.
// The writer reads the table once into a C++ snapshot (configstr.hpp); the
// outside names (isint, key2short, Atomes, Hydrogenes, gradekey, ctypes,
// OrderedDict) and the sibling function fromconfig2Str are module globals
// read at every call.
#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "configstr.hpp"
#include "functions.hpp"
#include "pyhelpers.hpp"
#include "pyops_extra.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace korvel::qxtoolbox {
namespace {

const char *const kWriterDoc = "Cr\xc3\xa9" "ation d'une cha\xc3\xae" "ne de connexion de connexions "
                               "\xc3\xa0 partir d'un dictionnaire.\n    ";
const char *const kReaderDoc = "Cr\xc3\xa9" "ation d'un dictionnaire de connexions \xc3\xa0 partir d'une "
                               "cja\xc3\xae" "ne de \n    connexion.\n    ";

py::object call1(PyObject *(*op)(PyObject *), const py::handle &o) {
    PyObject *r = op(o.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// int(value), with the interpreter's errors, as a 64-bit integer.
long long int_of(const py::handle &value) {
    py::object i = call1(PyNumber_Long, value);
    long long v = PyLong_AsLongLong(i.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

bool contains(const py::handle &container, const py::handle &item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object get_item(const py::handle &mapping, const py::handle &key) {
    PyObject *r = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void set_item(const py::handle &mapping, const py::handle &key, const py::handle &value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// The hidden count as the writer uses it: an integer (an integral number
// is one) or None.
Hidden hidden_of(const py::handle &hidden) {
    Hidden h;
    if (hidden.is_none()) return h;
    if (PyFloat_Check(hidden.ptr())) {
        double d = PyFloat_AsDouble(hidden.ptr());
        if (d == static_cast<double>(static_cast<long long>(d))) {
            h.value = static_cast<long long>(d);
            return h;
        }
    } else if (PyIndex_Check(hidden.ptr())) {
        h.value = py_index_value(hidden);
        return h;
    }
    raise(PyExc_TypeError, std::string("hidden count must be an integer, not ") + Py_TYPE(hidden.ptr())->tp_name);
}

py::str fromconfig2Str(const py::object &g, const py::object &table, const py::object &hidden,
                       const py::object &fullconfig, const py::object &withhidden,
                       const py::object &simplecentral) {
    const Hidden hid = hidden_of(hidden);
    py::object isint = global_or_builtin(g, "isint");
    py::object key2short = global_or_builtin(g, "key2short");
    py::object atomes = global_or_builtin(g, "Atomes");
    py::object hydrogenes = global_or_builtin(g, "Hydrogenes");

    // Value, integer form and short key of every entry, in table order.
    std::vector<py::object> keys, values;
    std::vector<TableEntry> entries;
    for (py::handle item : table.attr("items")()) {
        auto kv = py_unpack(item, 2);
        TableEntry e;
        e.has_int = py_truth(isint(kv[1]));
        if (e.has_int) {
            e.value = int_of(kv[1]);
            py::object ks = key2short(kv[0]);
            if (!PyUnicode_Check(ks.ptr()))
                raise(PyExc_AttributeError, std::string("'") + Py_TYPE(ks.ptr())->tp_name +
                                                "' object has no attribute 'startswith'");
            e.keyshort = utf8_of(ks);
        }
        keys.push_back(kv[0]);
        values.push_back(kv[1]);
        entries.push_back(std::move(e));
    }

    // Atoms under their capitalised symbol (a later spelling replaces the
    // value of an earlier one); "candidatecount" apart; the rest are other keys.
    std::vector<std::string> atom_order;
    std::unordered_map<std::string, std::pair<py::object, py::object>> atom_values;  // symbol, value
    for (std::size_t i = 0; i < entries.size(); ++i) {
        py::object cap = keys[i].attr("capitalize")();
        if (contains(atomes, cap)) {
            std::string sym = utf8_of(cap);
            if (!atom_values.count(sym)) atom_order.push_back(sym);
            atom_values[sym] = {cap, values[i]};
            entries[i].is_atom = true;
        } else if (PyUnicode_Check(keys[i].ptr()) && utf8_of(keys[i]) == "candidatecount") {
            entries[i].is_candidatecount = true;
        } else {
            entries[i].key = utf8_of(keys[i]);
        }
    }
    std::vector<AtomEntry> atoms;
    for (const auto &sym : atom_order) {
        const auto &sv = atom_values[sym];
        AtomEntry a;
        a.symbol = sym;
        a.rank = py_index_value(atomes.attr("index")(sv.first));
        a.hydrogen = contains(hydrogenes, sv.first);
        atoms.push_back(std::move(a));
    }
    std::stable_sort(atoms.begin(), atoms.end(), [](const AtomEntry &a, const AtomEntry &b) { return a.rank < b.rank; });
    for (auto &a : atoms) a.value = int_of(atom_values[a.symbol].second);

    std::vector<std::string> tokens;
    try {
        tokens = connectivity_tokens(
            entries, atoms, hid, [&](const std::string &name) { return contains(atomes, text_of_utf8(name)); },
            [&](const std::string &text) { return int_of(text_of_utf8(text)); });
    } catch (const HiddenNeeded &) {
        pyformat("%d", hidden);  // the interpreter's own error for this hidden count
        throw;
    }

    if (py_truth(fullconfig)) {
        py::object central = get_item(table, py::str("central"));
        py::object count;
        if (py_compare(central, py::str(""), Py_EQ)) {
            count = py::int_(0);
        } else {
            try {
                count = call1(PyNumber_Long, central);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                count = py::int_(py::len(central.attr("split")(",")));
            }
        }
        if (py_truth(simplecentral)) {
            py::object candidates = get_item(table, py::str("candidatecount"));
            if (py_compare(candidates, py::int_(0), Py_LT) || py_compare(count, candidates, Py_LT))
                tokens.push_back(utf8_of(pyformat_str("Cn%s", py::make_tuple(count))));
        } else {
            py::object joined = py::str("_").attr("join")(central.attr("split")(","));
            tokens.push_back(utf8_of(pyformat_str("Cn%s", py::make_tuple(joined))));
        }
        py::object keyview = table.attr("keys")();
        if (contains(keyview, py::str("mol1")) && !py_truth(get_item(table, py::str("mol1"))))
            tokens.push_back("mol0");
        if (contains(keyview, py::str("classif")) && py_truth(get_item(table, py::str("classif"))))
            tokens.push_back("Class");
    }
    if (py_truth(withhidden)) tokens.push_back(pyformat("%dN", hidden));
    return text_of_utf8(join_tokens(tokens));
}

// ------------------------------------------------------------------ reader

py::str u32_text(const std::u32string &s) {
    PyObject *t = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(t);
}

[[noreturn]] void string_index_error() { raise(PyExc_IndexError, "string index out of range"); }

py::object fromConfigstr2Dict(const py::object &g, const py::object &configstr, const py::object &hidden,
                              const py::object &target, const py::object &longkey, const py::object &grademax) {
    py::object result = target.is_none() ? py::object(py::dict()) : target;
    if (!PyUnicode_Check(configstr.ptr())) {
        configstr.attr("split");
        raise(PyExc_TypeError, std::string("configuration string must be a text, not ") +
                                   Py_TYPE(configstr.ptr())->tp_name);
    }
    Py_UCS4 *raw = PyUnicode_AsUCS4Copy(configstr.ptr());
    if (!raw) throw py::error_already_set();
    std::u32string text(reinterpret_cast<char32_t *>(raw), static_cast<std::size_t>(PyUnicode_GET_LENGTH(configstr.ptr())));
    PyMem_Free(raw);
    std::vector<std::u32string> tokens = split_tokens(text);

    // Trailing hidden count "<n>N".
    const std::u32string &last = tokens.back();
    if (last.empty()) string_index_error();
    if (last.back() == U'N') {
        try {
            py::object n = call1(PyNumber_Long, u32_text(last.substr(0, last.size() - 1)));
            set_item(result, py::str("hidden"), n);
            tokens.pop_back();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            set_item(result, py::str("hidden"), hidden);
        }
    }

    py::object hydrogenes = global_or_builtin(g, "Hydrogenes");
    py::object isint = global_or_builtin(g, "isint");

    // Hydrogen tokens: their letters are a hydrogen symbol, then an
    // optional count (none: all hidden nodes).
    std::vector<std::u32string> rest;
    for (const auto &tok : tokens) {
        if (tok.empty()) string_index_error();
        std::size_t n = leading_letters(tok, [](char32_t c) { return Py_UNICODE_ISALPHA(static_cast<Py_UCS4>(c)) != 0; });
        py::str symbol = u32_text(tok.substr(0, n));
        if (n > 0 && contains(hydrogenes, symbol)) {
            if (n < tok.size())
                set_item(result, symbol, call1(PyNumber_Long, u32_text(tok.substr(n))));
            else
                set_item(result, symbol, hidden);
        } else {
            rest.push_back(tok);
        }
    }

    const bool with_grademax = py_truth(grademax);
    auto is_int = [&](const std::u32string &s) { return py_truth(isint(u32_text(s))); };
    auto degree_key = [&](const py::handle &d) { return global_or_builtin(g, "gradekey")(d, longkey); };
    for (const auto &tok : rest) {
        TokenVerdict v = classify_token(tok, is_int, with_grademax);
        switch (v.kind) {
        case TokenVerdict::Ignore:
            break;
        case TokenVerdict::Class:
        case TokenVerdict::Mol:
            set_item(result, u32_text(v.key), py::bool_(true));
            break;
        case TokenVerdict::IntValue:
            set_item(result, u32_text(v.key), call1(PyNumber_Long, u32_text(v.text)));
            break;
        case TokenVerdict::Central:
            set_item(result, u32_text(v.key), py::str(""));
            break;
        case TokenVerdict::DegreeGroup:
        case TokenVerdict::DegreeHidden: {
            py::object value = v.kind == TokenVerdict::DegreeGroup ? py::object(u32_text(v.text)) : hidden;
            for (char32_t c : v.digits)
                set_item(result, degree_key(call1(PyNumber_Long, u32_text(std::u32string(1, c)))), value);
            break;
        }
        case TokenVerdict::AllDegrees: {
            py::object stop = call1([](PyObject *o) { return PyNumber_Add(o, py::int_(1).ptr()); }, grademax);
            py::str value = u32_text(v.text);
            for (py::handle n : global_or_builtin(g, "range")(1, stop)) set_item(result, degree_key(n), value);
            break;
        }
        }
    }
    return result;
}

// ------------------------------------------------------------------ hashes

// The hash text of a configuration string: the stable 64-bit hash read as
// the platform's size type, in decimal.
py::str hash_text(const py::object &g, const py::object &configstring) {
    if (!PyUnicode_Check(configstring.ptr()))
        raise(PyExc_TypeError, std::string("configuration string must be a text, not ") +
                                   Py_TYPE(configstring.ptr())->tp_name);
    py::int_ h(stable_hash64(utf8_of(configstring)));
    py::object sized = global_or_builtin(g, "ctypes").attr("c_size_t")(h).attr("value");
    return py::str(sized);
}

}  // namespace

namespace detail {

void def_fromconfig2Str(py::module_ &m) {
    py::object g = m.attr("__dict__");
    m.def(
        "fromconfig2Str",
        [g](py::object dict, py::object hidden, py::object fullconfig, py::object withhidden,
            py::object simplecentral) { return fromconfig2Str(g, dict, hidden, fullconfig, withhidden, simplecentral); },
        kWriterDoc, "dict"_a, "hidden"_a, "fullconfig"_a = false, "withhidden"_a = false, "simplecentral"_a = false);
}

void def_fromConfigstr2Dict(py::module_ &m) {
    py::object g = m.attr("__dict__");
    m.def(
        "fromConfigstr2Dict",
        [g](py::object configstr, py::object hidden, py::object target, py::object longkey, py::object grademax) {
            return fromConfigstr2Dict(g, configstr, hidden, target, longkey, grademax);
        },
        kReaderDoc, "configstr"_a, "hidden"_a = 0, "target"_a = py::none(), "longkey"_a = false, "grademax"_a = 0);
}

void def_hashFromDict(py::module_ &m) {
    py::object g = m.attr("__dict__");
    m.def(
        "hashFromDict",
        [g](py::object dict, py::object hidden, py::object fullconfig, py::object withhidden) {
            py::object s = global_or_builtin(g, "fromconfig2Str")(dict, hidden, "fullconfig"_a = fullconfig,
                                                                  "withhidden"_a = withhidden);
            return hash_text(g, s);
        },
        "dict"_a, "hidden"_a, "fullconfig"_a = false, "withhidden"_a = false);
}

void def_hashFromConfig(py::module_ &m) {
    py::object g = m.attr("__dict__");
    m.def(
        "hashFromConfig",
        [g](py::object config, py::object hidden, py::object fullconfig, py::object withhidden) {
            py::object table = global_or_builtin(g, "OrderedDict")();
            py::object section = config.attr("getSectionDict")("connectivity");
            py::object names = global_or_builtin(g, "sorted")(py::list(section));
            py::str minus_one("-1");
            for (py::handle name : names) {
                py::object value = get_item(section, name);
                if (py_compare(value, minus_one, Py_EQ)) value = py::str(hidden);
                set_item(table, name, value);
            }
            py::object s = global_or_builtin(g, "fromconfig2Str")(table, hidden, "fullconfig"_a = fullconfig,
                                                                  "withhidden"_a = withhidden);
            return hash_text(g, s);
        },
        "config"_a, "hidden"_a, "fullconfig"_a = false, "withhidden"_a = false);
}

}  // namespace detail

void def_module_functions(py::module_ &m) {
    // Docstrings are the functions' own texts, without a signature line.
    py::options options;
    options.disable_function_signatures();
    detail::def_writeconnect(m);
    detail::def_getMinMaxMatrix(m);
    detail::def_getMinMaxMatrixSym(m);
    detail::def_saveNpToXl(m);
    detail::def_saveNpsToXl(m);
    detail::def_fromConfigstr2Dict(m);
    detail::def_hashFromDict(m);
    detail::def_hashFromConfig(m);
    detail::def_fromconfig2Str(m);
    detail::def_getModelBase(m);
    detail::def_getModelKeyFromConf(m);
}

}  // namespace korvel::qxtoolbox
