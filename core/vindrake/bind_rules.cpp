#include "bind_rules.hpp"

#include <string>

#include "pyhelpers.hpp"
#include "rules.hpp"

namespace korvel::vindrake {
namespace {

// The token value as code points, the unit in which the rules count.
std::u32string code_points(const py::handle &text) {
    if (!PyUnicode_Check(text.ptr())) {
        raise(PyExc_TypeError, std::string("token value must be str, not ") + Py_TYPE(text.ptr())->tp_name);
    }
    Py_UCS4 *data = PyUnicode_AsUCS4Copy(text.ptr());
    if (!data) throw py::error_already_set();
    std::u32string out(reinterpret_cast<const char32_t *>(data),
                       static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    PyMem_Free(data);
    return out;
}

// text[span] as a new str, taken from the token's own text.
py::str part(const py::handle &text, Span span) {
    PyObject *s = PyUnicode_Substring(text.ptr(), static_cast<Py_ssize_t>(span.pos),
                                      static_cast<Py_ssize_t>(span.pos + span.len));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// The integer of a token value; digits that only int() can read (other
// scripts), and texts the expression cannot match, go through int() itself.
py::object integer(const py::handle &text, const Integer &n) {
    if (n.value) return py::int_(*n.value);
    return py::int_(part(text, n.span));
}

void begin(const py::handle &t, const char *state) { t.attr("lexer").attr("begin")(state); }

py::object begin_atom(py::object t) {
    begin(t, before_symbol_state);
    return t;
}

py::object isotope(py::object t) {
    t.attr("value") = py::make_tuple("ISOTOPE", t.attr("value"));
    return t;
}

py::object symbol(py::object t) {
    begin(t, after_symbol_state);
    t.attr("value") = py::make_tuple("SYMBOL", t.attr("value"));
    return t;
}

py::object hcount(py::object t) {
    py::object text = t.attr("value");
    std::optional<Integer> count = hydrogen_count(code_points(text));
    if (!count) raise(PyExc_IndexError, "string index out of range");
    t.attr("value") = py::make_tuple("HCOUNT", integer(text, *count));
    return t;
}

py::object chiral(py::object t) {
    py::object text = t.attr("value");
    Chirality c = chirality(code_points(text));
    py::object cls = c.cls ? py::object(part(text, *c.cls)) : py::object(py::str("TH"));
    t.attr("value") = py::make_tuple("CHIRAL", cls, integer(text, c.number));
    return t;
}

py::object atom_class_rule(py::object t) {
    py::object text = t.attr("value");
    t.attr("value") = py::make_tuple("CLASS", part(text, atom_class(code_points(text))));
    return t;
}

py::object end_atom(py::object t) {
    begin(t, initial_state);
    return t;
}

py::object ring_number(py::object t) {
    py::object text = t.attr("value");
    std::optional<RingClosure> rc = ring_closure(code_points(text));
    if (!rc) raise_args(PyExc_AssertionError, py::make_tuple(text));
    py::object bond = rc->bond ? py::object(part(text, *rc->bond)) : py::object(py::str(implicit_bond));
    t.attr("value") = py::make_tuple(bond, integer(text, rc->number));
    return t;
}

[[noreturn]] void lexer_error(py::object t) {
    py::object lexer = t.attr("lexer");
    // Formatted by Python's % so every character of the input survives.
    py::str text = pyformat_str(lexer_error_format,
                                py::make_tuple(lexer.attr("lexdata"), t.attr("value"), t.attr("lexpos"),
                                               t.attr("lexer").attr("lineno")));
    raise_str(PyExc_SyntaxError, text);
}

RuleFunction call(const char *name, py::cpp_function body) {
    return RuleFunction{name, RuleFunction::Kind::Call, std::move(body)};
}

// A rule that fails leaves the lexer in its initial state, so that a
// lexer that raised inside a bracket atom reads its next text from the
// start; the error itself passes on unchanged.
void back_to_initial(const py::handle &t) {
    try {
        begin(t, initial_state);
    } catch (py::error_already_set &) {
        // A token without its lexer: nothing to reset, the rule's error stands.
    }
}

template <typename F>
py::cpp_function body(const char *name, F &&f) {
    return py::cpp_function(
        [rule = std::forward<F>(f)](py::object t) -> py::object {
            try {
                return rule(t);
            } catch (py::error_already_set &) {
                back_to_initial(t);
                throw;
            }
        },
        py::name(name), py::arg("t"));
}

}  // namespace

std::vector<RuleFunction> token_rules(const py::module_ &m) {
    // The value tables are module globals: rebinding or editing them is
    // seen by the next token.
    ModuleGlobal charge_table(m, "_charge_values");
    ModuleGlobal bond_table(m, "_bond_types");

    auto charge = [charge_table](py::object t) {
        py::object table = charge_table.get();
        py::object text = t.attr("value");
        py::object value = py_contains(table, text) ? py::object(table[text]) : integer(text, signed_charge(code_points(text)));
        t.attr("value") = py::make_tuple("CHARGE", value);
        return t;
    };
    auto bond = [bond_table](py::object t) {
        py::object table = bond_table.get();
        t.attr("value") = table[t.attr("value")];
        return t;
    };

    return {
        call("t_error", body("t_error", [](py::object t) -> py::object { lexer_error(std::move(t)); })),
        call("t_BEGIN_ATOM", body("t_BEGIN_ATOM", &begin_atom)),
        call("t_pre_ISOTOPE", body("t_pre_ISOTOPE", &isotope)),
        call("t_pre_SYMBOL", body("t_pre_SYMBOL", &symbol)),
        call("t_post_HCOUNT", body("t_post_HCOUNT", &hcount)),
        call("t_post_CHARGE", body("t_post_CHARGE", charge)),
        call("t_post_CHIRAL", body("t_post_CHIRAL", &chiral)),
        call("t_post_CLASS", body("t_post_CLASS", &atom_class_rule)),
        call("t_post_END_ATOM", body("t_post_END_ATOM", &end_atom)),
        RuleFunction{"t_ORGANIC", RuleFunction::Kind::ReturnToken, py::none()},
        call("t_RNUM", body("t_RNUM", &ring_number)),
        call("t_BOND", body("t_BOND", bond)),
        RuleFunction{"t_COMMENT", RuleFunction::Kind::Discard, py::none()},
    };
}

py::dict charge_value_table() {
    py::dict table;
    for (const ChargeSymbol &c : charge_symbols) table[py::str(c.text)] = py::int_(c.charge);
    return table;
}

py::dict bond_type_table() {
    py::dict table;
    for (const BondSymbol &b : bond_symbols) {
        py::object order = b.integral_order ? py::object(py::int_(static_cast<long>(b.order)))
                                            : py::object(py::float_(b.order));
        table[py::str(b.symbol)] = py::make_tuple(order, b.direction);
    }
    return table;
}

py::cpp_function strictness_switch(const py::module_ &m) {
    ModuleGlobal organic_re(m, "organic_re");
    ModuleGlobal atoms_re(m, "atoms_re");
    ModuleGlobal organic_rule(m, "t_ORGANIC");
    // The flag `strict_opensmiles` is deliberately left alone: it records the
    // mode the module was loaded in.
    return py::cpp_function(
        [organic_re, atoms_re, organic_rule](py::object value) {
            py::object expression = truth(value) ? organic_re.get() : atoms_re.get();
            py::setattr(organic_rule.get(), "__doc__", expression);
        },
        py::name("set_strict_opensmiles"), py::arg("value"));
}

}  // namespace korvel::vindrake
