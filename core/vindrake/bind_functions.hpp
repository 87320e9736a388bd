// Real Python function objects in front of compiled rule bodies.
//
// PLY accepts a rule only if it is a plain Python function: it checks the
// type, reads the expression from a writable __doc__, orders the rules of a
// state by __code__.co_firstlineno and checks __code__.co_argcount.  A
// builtin made by pybind11 has none of that, so every rule is a one-line
// Python function `def t_NAME(t): return <body>(t)` whose body is compiled.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace korvel::vindrake {
namespace py = pybind11;

struct RuleFunction {
    enum class Kind {
        Call,         // return body(t)
        ReturnToken,  // return t (the rule has nothing to compute)
        Discard,      // return None (the match is dropped)
    };
    std::string name;
    Kind kind = Kind::Call;
    py::object body;  // for Kind::Call
};

// Creates the functions in the order given, each on a later first line than
// the one before, with __module__ set to `module_name`.  Returns them by
// name.  `filename` is what their code objects and tracebacks show.
py::dict make_rule_functions(const std::string &module_name, const std::string &filename,
                             const std::vector<RuleFunction> &rules);

// A function `(func, /, **kwargs) -> func(**kwargs)` whose frame has
// `globals` as its globals: PLY, called without a module, takes its rules
// from the caller's frame, and this lets compiled code call it as if from
// the module body.
py::object make_module_frame_caller(const py::dict &globals, const std::string &filename);

}  // namespace korvel::vindrake
