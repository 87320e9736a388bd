// The configuration string reader: the token rules are plain C++
// (configstr.hpp); the outside names Hydrogenes, isint and gradekey are
// module globals read at every call.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "configstr.hpp"
#include "functions.hpp"
#include "pyhelpers.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace korvel::qxtoolbox {
namespace {

// Docstring of fromConfigstr2Dict as UTF-8 bytes, split after the escape so "ne" is not read as
// part of it.
const char *const kReaderDoc = "Cr\xc3\xa9" "ation d'un dictionnaire de connexions \xc3\xa0 partir d'une "
                               "cja\xc3\xae" "ne de \n    connexion.\n    ";

py::str u32_text(const std::u32string &s) {
    // The 4-byte kind accepts any code point, so the tokens go back to Python unchanged.
    PyObject *t = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!t) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(t);
}

// The same message Python gives when an empty string is indexed.
[[noreturn]] void string_index_error() { raise(PyExc_IndexError, "string index out of range"); }

py::object fromConfigstr2Dict(const py::object &g, const py::object &configstr, const py::object &hidden,
                              const py::object &target, const py::object &longkey, const py::object &grademax) {
    // A given target is filled in place and returned; otherwise a new dict is made.
    py::object result = target.is_none() ? py::object(py::dict()) : target;
    if (!PyUnicode_Check(configstr.ptr())) {
        // For a non-str, this lookup first raises AttributeError as calling .split would; an
        // object that has split still gets the TypeError.
        configstr.attr("split");
        raise(PyExc_TypeError, std::string("configuration string must be a text, not ") +
                                   Py_TYPE(configstr.ptr())->tp_name);
    }
    Py_UCS4 *raw = PyUnicode_AsUCS4Copy(configstr.ptr());
    if (!raw) throw py::error_already_set();
    // The UCS4 copy is freed once it is in the u32string, and its length comes from the Python
    // string.
    std::u32string text(reinterpret_cast<char32_t *>(raw), static_cast<std::size_t>(PyUnicode_GET_LENGTH(configstr.ptr())));
    PyMem_Free(raw);
    std::vector<std::u32string> tokens = split_tokens(text);

    // Trailing hidden count "<n>N".
    const std::u32string last = tokens.back();
    // An empty last token raises IndexError, as reading its last character in Python would.
    if (last.empty()) string_index_error();
    // "4N" sets hidden to 4 and drops the token. If the part before N is not an integer, hidden is
    // set to the argument and the token stays for the rules below.
    if (last.back() == U'N') {
        try {
            py::object n = py_int(u32_text(last.substr(0, last.size() - 1)));
            py_setitem(result, py::str("hidden"), n);
            tokens.pop_back();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            py_setitem(result, py::str("hidden"), hidden);
        }
    }

    py::object hydrogenes = global_or_builtin(g, "Hydrogenes");
    py::object isint = global_or_builtin(g, "isint");

    // Hydrogen tokens: their letters are a hydrogen symbol, then an
    // optional count (none: all hidden nodes).
    std::vector<std::u32string> rest;
    for (const auto &tok : tokens) {
        if (tok.empty()) string_index_error();
        // For a token such as "X2" whose letters "X" are in Hydrogenes, X gets 2; a bare "X" gets
        // the hidden argument. A non-integer remainder raises from py_int.
        std::size_t n = leading_letters(tok, [](char32_t c) { return Py_UNICODE_ISALPHA(static_cast<Py_UCS4>(c)) != 0; });
        py::str symbol = u32_text(tok.substr(0, n));
        if (n > 0 && py_contains(hydrogenes, symbol)) {
            if (n < tok.size())
                py_setitem(result, symbol, py_int(u32_text(tok.substr(n))));
            else
                py_setitem(result, symbol, hidden);
        } else {
            rest.push_back(tok);
        }
    }

    // A false grademax turns off the rule that spreads a value over every degree.
    const bool with_grademax = truth(grademax);
    auto is_int = [&](const std::u32string &s) { return truth(isint(u32_text(s))); };
    // gradekey turns a degree number into the result key, long or short as longkey asks.
    auto degree_key = [&](const py::handle &d) { return global_or_builtin(g, "gradekey")(d, longkey); };
    for (const auto &tok : rest) {
        TokenVerdict v = classify_token(tok, is_int, with_grademax);
        switch (v.kind) {
        case TokenVerdict::Ignore:
            break;
        case TokenVerdict::Class:
        case TokenVerdict::Mol:
            py_setitem(result, u32_text(v.key), py::bool_(true));
            break;
        case TokenVerdict::IntValue:
            py_setitem(result, u32_text(v.key), py_int(u32_text(v.text)));
            break;
        case TokenVerdict::Central:
            py_setitem(result, u32_text(v.key), py::str(""));
            break;
        case TokenVerdict::DegreeGroup:
        case TokenVerdict::DegreeHidden: {
            py::object value = v.kind == TokenVerdict::DegreeGroup ? py::object(u32_text(v.text)) : hidden;
            // Each digit character is one degree: digits "13" set the keys of degrees 1 and 3. A
            // group stores its text as a str, while the hidden case stores the hidden argument.
            for (char32_t c : v.digits)
                py_setitem(result, degree_key(py_int(u32_text(std::u32string(1, c)))), value);
            break;
        }
        case TokenVerdict::AllDegrees: {
            // The stop is grademax + 1 under Python addition, so grademax 3 fills degrees 1, 2 and
            // 3.
            py::object stop = checked(PyNumber_Add(grademax.ptr(), py::int_(1).ptr()));
            py::str value = u32_text(v.text);
            for (py::handle n : global_or_builtin(g, "range")(1, stop)) py_setitem(result, degree_key(n), value);
            break;
        }
        }
    }
    return result;
}

}  // namespace

namespace detail {

void def_fromConfigstr2Dict(py::module_ &m) {
    py::object g = m.attr("__dict__");
    m.def(
        "fromConfigstr2Dict",
        [g](py::object configstr, py::object hidden, py::object target, py::object longkey, py::object grademax) {
            return fromConfigstr2Dict(g, configstr, hidden, target, longkey, grademax);
        },
        kReaderDoc, "configstr"_a, "hidden"_a = 0, "target"_a = py::none(), "longkey"_a = false, "grademax"_a = 0);
}

}  // namespace detail
}  // namespace korvel::qxtoolbox
