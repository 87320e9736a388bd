// The token rules and the strictness switch as the lexer generator and the
// grammar see them: bodies that read and rewrite PLY token objects.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "bind_functions.hpp"

namespace korvel::vindrake {
namespace py = pybind11;

// The rule functions of module `m`, in their order of definition (the order
// PLY tries the function rules of a state).  Bodies that consult the value
// tables read `_charge_values` and `_bond_types` from `m` at call time.
std::vector<RuleFunction> token_rules(const py::module_ &m);

// The value tables `_charge_values` (charge text -> charge) and
// `_bond_types` (bond symbol -> (order, direction)).
py::dict charge_value_table();
py::dict bond_type_table();

// set_strict_opensmiles(value): gives t_ORGANIC the strict expression
// (organic_re) when value is true, every element symbol (atoms_re) otherwise.
py::cpp_function strictness_switch(const py::module_ &m);

}  // namespace korvel::vindrake
