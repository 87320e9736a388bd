// Module korvel.core.vindrake: the rule module that PLY's lexer generator
// turns into the SMILES lexer.  The globals are bound in the order a Python
// module body would create them.
#include <pybind11/pybind11.h>

#include <string>

#include "bind_driver.hpp"
#include "bind_functions.hpp"
#include "bind_rules.hpp"
#include "module_init.hpp"
#include "rules.hpp"

namespace py = pybind11;
using namespace korvel::vindrake;

namespace {

template <typename Table>
py::list text_list(const Table &table) {
    py::list out;
    for (const char *item : table) out.append(py::str(item));
    return out;
}

}  // namespace

KORVEL_MODULE(vindrake, m) {
    const std::string module_name = py::str(m.attr("__name__"));

    // Token set, expression tables and lexer states.
    m.attr("strict_opensmiles") = 1;
    py::tuple tokens(token_names.size());
    for (std::size_t i = 0; i < token_names.size(); ++i) tokens[i] = py::str(token_names[i]);
    m.attr("tokens") = tokens;
    m.attr("organic_list") = text_list(organic_list);
    m.attr("organic_re") = join_alternatives(organic_list);
    m.attr("atoms_list") = text_list(atoms_list);
    const std::string atoms_re = join_alternatives(atoms_list);
    m.attr("atoms_re") = atoms_re;
    m.attr("symbol_re") = atoms_re + "|" + wildcard_alternative;
    py::tuple states(lexer_states.size());
    for (std::size_t i = 0; i < lexer_states.size(); ++i)
        states[i] = py::make_tuple(lexer_states[i].name, lexer_states[i].kind);
    m.attr("states") = states;

    // All rule functions are made together so that their first line numbers
    // follow their order of definition; they are bound below in module order.
    py::dict rule = make_rule_functions(module_name, "<" + module_name + " rules>", token_rules(m));
    auto bind_rule = [&](const char *name, py::object doc) {
        py::object f = rule[name];
        if (!doc.is_none()) py::setattr(f, "__doc__", doc);
        m.attr(name) = f;
    };

    // One error rule for all three states.
    bind_rule("t_error", py::none());
    m.attr("t_pre_error") = m.attr("t_error");
    m.attr("t_post_error") = m.attr("t_error");

    bind_rule("t_BEGIN_ATOM", py::str(pattern::begin_atom));
    bind_rule("t_pre_ISOTOPE", py::str(pattern::isotope));
    bind_rule("t_pre_SYMBOL", m.attr("symbol_re"));

    bind_rule("t_post_HCOUNT", py::str(pattern::hcount));
    m.attr("_charge_values") = charge_value_table();
    bind_rule("t_post_CHARGE", py::str(pattern::charge));
    bind_rule("t_post_CHIRAL", py::str(pattern::chiral));
    bind_rule("t_post_CLASS", py::str(pattern::atom_class));
    bind_rule("t_post_END_ATOM", py::str(pattern::end_atom));

    bind_rule("t_ORGANIC", py::bool_(m.attr("strict_opensmiles")) ? m.attr("organic_re") : m.attr("atoms_re"));

    m.attr("t_OPEN") = pattern::open;
    m.attr("t_CLOSE") = pattern::close;
    bind_rule("t_RNUM", py::str(pattern::ring_number));
    m.attr("_bond_types") = bond_type_table();
    bind_rule("t_BOND", py::str(pattern::bond));
    m.attr("t_DOT") = pattern::dot;
    bind_rule("t_COMMENT", py::str(pattern::comment));
    m.attr("set_strict_opensmiles") = strictness_switch(m);

    m.attr("_main") = sample_driver(m);
}
