// The configuration string writer and the configuration hashes, and the
// creation of the module functions in the order of the module body.
// The writer reads the table once into a C++ snapshot (configstr.hpp); the
// outside names (isint, key2short, Atomes, Hydrogenes, ctypes, OrderedDict)
// and the sibling function fromconfig2Str are module globals read at every
// call.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "configstr.hpp"
#include "functions.hpp"
#include "pyhelpers.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace korvel::qxtoolbox {
namespace {

// Docstring of fromconfig2Str as UTF-8 bytes; the literal is split after each escape because a hex
// escape would otherwise swallow a following hex letter such as the 'a' of "ation".
const char *const kWriterDoc = "Cr\xc3\xa9" "ation d'une cha\xc3\xae" "ne de connexion de connexions "
                               "\xc3\xa0 partir d'un dictionnaire.\n    ";

// The hidden count as the writer uses it: an integer (an integral number
// is one) or None.
Hidden hidden_of(const py::handle &hidden) {
    // A None count leaves h at its default, so the writer sees no count at all.
    Hidden h;
    if (hidden.is_none()) return h;
    // A float is taken only when it is finite and integral: 3.0 gives 3, while 3.5, inf or nan
    // fall through to the TypeError below. The 9.0e18 bound keeps the cast inside the range of
    // long long, whose limit is about 9.22e18.
    if (PyFloat_Check(hidden.ptr())) {
        const double d = PyFloat_AsDouble(hidden.ptr());
        if (std::isfinite(d) && std::fabs(d) < 9.0e18 && d == std::floor(d)) {
            h.value = static_cast<long long>(d);
            return h;
        }
    } else if (PyIndex_Check(hidden.ptr())) {
        h.value = as_index(hidden);
        return h;
    }
    // Anything else, a non-integral float included, fails with its type name: "3" gives "...not
    // str".
    raise(PyExc_TypeError, std::string("hidden count must be an integer, not ") + Py_TYPE(hidden.ptr())->tp_name);
}

py::str fromconfig2Str(const py::object &g, const py::object &table, const py::object &hidden,
                       const py::object &fullconfig, const py::object &withhidden,
                       const py::object &simplecentral) {
    // The count is checked first, so a bad hidden fails before any global is looked up or the
    // table is read.
    const Hidden hid = hidden_of(hidden);
    // These names are looked up on every call, so rebinding them on the module takes effect at the
    // next call.
    py::object isint = global_or_builtin(g, "isint");
    py::object key2short = global_or_builtin(g, "key2short");
    py::object atomes = global_or_builtin(g, "Atomes");
    py::object hydrogenes = global_or_builtin(g, "Hydrogenes");

    // Value, integer form and short key of every entry, in table order.
    std::vector<py::object> keys, values;
    std::vector<TableEntry> entries;
    // Any mapping with items() works; unpack(item, 2) fails as Python's two-name unpacking would.
    for (py::handle item : table.attr("items")()) {
        auto kv = unpack(item, 2);
        TableEntry e;
        // Only entries that isint accepts get an integer value and a short key. A key2short result
        // that is not a str raises the AttributeError that calling .startswith on it would give.
        e.has_int = truth(isint(kv[1]));
        if (e.has_int) {
            e.value = py_int64(kv[1]);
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
    // Each symbol maps to its capitalised key and latest value; atom_order keeps the order in
    // which symbols were first seen.
    std::unordered_map<std::string, std::pair<py::object, py::object>> atom_values;  // symbol, value
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Python's capitalize lowercases the rest, so "cl" and "CL" both become "Cl". The later
        // value wins, but the symbol keeps its first position.
        py::object cap = keys[i].attr("capitalize")();
        if (py_contains(atomes, cap)) {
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
        // The rank is the symbol's position in Atomes; the stable sort orders atoms by it and
        // keeps equal ranks in first-seen order.
        a.rank = as_index(atomes.attr("index")(sv.first));
        a.hydrogen = py_contains(hydrogenes, sv.first);
        atoms.push_back(std::move(a));
    }
    std::stable_sort(atoms.begin(), atoms.end(), [](const AtomEntry &a, const AtomEntry &b) { return a.rank < b.rank; });
    // Values are converted only after sorting, so with two bad values the error names the
    // lower-ranked atom.
    for (auto &a : atoms) a.value = py_int64(atom_values[a.symbol].second);

    std::vector<std::string> tokens;
    try {
        // The callbacks let the C++ token rules ask whether a name is in Atomes and turn text into
        // a 64-bit integer.
        tokens = connectivity_tokens(
            entries, atoms, hid, [&](const std::string &name) { return py_contains(atomes, text_of_utf8(name)); },
            [&](const std::string &text) { return py_int64(text_of_utf8(text)); });
    } catch (const HiddenNeeded &) {
        // When the tokens need a count and none was given, Python's own %d formatting raises its
        // error for the value (for None, a TypeError). If formatting succeeds, the C++ exception
        // goes on.
        pyformat("%d", hidden);  // the interpreter's own error for this hidden count
        throw;
    }

    if (truth(fullconfig)) {
        // Full output needs a "central" entry; a missing one raises as indexing the table would.
        py::object central = py_getitem(table, py::str("central"));
        py::object count;
        // An empty central counts 0; otherwise int(central) is tried, and on failure the number of
        // comma-separated parts is used, so "1,4,7" gives 3. Errors that are not Exceptions, such
        // as KeyboardInterrupt, pass through.
        if (compare(central, py::str(""), Py_EQ)) {
            count = py::int_(0);
        } else {
            try {
                count = py_int(central);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                count = py::int_(py::len(central.attr("split")(",")));
            }
        }
        if (truth(simplecentral)) {
            py::object candidates = py_getitem(table, py::str("candidatecount"));
            // "Cn<count>" is written only when candidatecount is negative or larger than count.
            // With count 3, a candidatecount of 5 or -1 writes "Cn3", and 3 writes nothing.
            if (compare(candidates, py::int_(0), Py_LT) || compare(count, candidates, Py_LT))
                tokens.push_back(utf8_of(pyformat_str("Cn%s", py::make_tuple(count))));
        } else {
            // Without simplecentral the listed centrals are written joined by underscores: "1,4,7"
            // gives "Cn1_4_7".
            py::object joined = py::str("_").attr("join")(central.attr("split")(","));
            tokens.push_back(utf8_of(pyformat_str("Cn%s", py::make_tuple(joined))));
        }
        py::object keyview = table.attr("keys")();
        // "mol0" is written only when mol1 is present and false; "Class" only when classif is
        // present and true.
        if (py_contains(keyview, py::str("mol1")) && !truth(py_getitem(table, py::str("mol1"))))
            tokens.push_back("mol0");
        if (py_contains(keyview, py::str("classif")) && truth(py_getitem(table, py::str("classif"))))
            tokens.push_back("Class");
    }
    // The count is formatted with %d, so 4 or 4.0 both give "4N".
    if (truth(withhidden)) tokens.push_back(pyformat("%dN", hidden));
    return text_of_utf8(join_tokens(tokens));
}

// ------------------------------------------------------------------ hashes

// The hash text of a configuration string: the stable 64-bit hash read as
// the platform's size type, in decimal.
py::str hash_text(const py::object &g, const py::object &configstring) {
    // A str is required before hashing, so bytes or None fail here with their type name.
    if (!PyUnicode_Check(configstring.ptr()))
        raise(PyExc_TypeError, std::string("configuration string must be a text, not ") +
                                   Py_TYPE(configstring.ptr())->tp_name);
    // The hash is taken over the UTF-8 bytes and does not depend on Python's per-process string
    // hash seed.
    py::int_ h(stable_hash64(utf8_of(configstring)));
    // ctypes.c_size_t wraps without an overflow check: on 64-bit platforms the value is unchanged,
    // and on 32-bit ones only its low 32 bits remain.
    py::object sized = global_or_builtin(g, "ctypes").attr("c_size_t")(h).attr("value");
    return py::str(sized);
}

}  // namespace

namespace detail {

void def_fromconfig2Str(py::module_ &m) {
    // The lambda holds the module dict and reads names from it at call time.
    py::object g = m.attr("__dict__");
    m.def(
        "fromconfig2Str",
        [g](py::object dict, py::object hidden, py::object fullconfig, py::object withhidden,
            py::object simplecentral) { return fromconfig2Str(g, dict, hidden, fullconfig, withhidden, simplecentral); },
        kWriterDoc, "dict"_a, "hidden"_a, "fullconfig"_a = false, "withhidden"_a = false, "simplecentral"_a = false);
}

void def_hashFromDict(py::module_ &m) {
    py::object g = m.attr("__dict__");
    m.def(
        "hashFromDict",
        [g](py::object dict, py::object hidden, py::object fullconfig, py::object withhidden) {
            // The writer is reached through the module global, so a rebound fromconfig2Str is used
            // here. simplecentral is not passed, so it stays false.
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
            // Keys are taken in sorted order, so the string and its hash do not depend on the
            // section's order.
            py::object table = global_or_builtin(g, "OrderedDict")();
            py::object section = config.attr("getSectionDict")("connectivity");
            py::object names = global_or_builtin(g, "sorted")(py::list(section));
            py::str minus_one("-1");
            for (py::handle name : names) {
                py::object value = py_getitem(section, name);
                // Only the text "-1" is replaced, and by str(hidden): with hidden 3 it becomes
                // "3". An integer -1 is kept as it is.
                if (compare(value, minus_one, Py_EQ)) value = py::str(hidden);
                py_setitem(table, name, value);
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
    // The option lasts while `options` is alive, so it covers every definition below.
    options.disable_function_signatures();
    detail::def_writeconnect(m);
    detail::def_getMinMaxMatrix(m);
    detail::def_getMinMaxMatrixSym(m);
    detail::def_saveNpToXl(m);
    detail::def_saveNpsToXl(m);
    detail::def_fromConfigstr2Dict(m);
    // hashFromDict looks the writer up at call time, so defining it before fromconfig2Str is
    // harmless.
    detail::def_hashFromDict(m);
    detail::def_hashFromConfig(m);
    detail::def_fromconfig2Str(m);
    detail::def_getModelBase(m);
    detail::def_getModelKeyFromConf(m);
}

}  // namespace korvel::qxtoolbox
