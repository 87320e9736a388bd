/*
 * Builds Python function objects by writing Python source text and running it with the builtins
 * compile and exec in a dict namespace. make_rule_functions writes one def per rule into a single
 * source string, after checking every name as an identifier. It stores each Call rule's body
 * object in the same namespace so the generated function can call it. make_module_frame_caller
 * compiles a forwarding function, then rebuilds it with types.FunctionType over the supplied
 * globals dict.
 */
#include "bind_functions.hpp"

#include <cctype>
#include <stdexcept>

namespace korvel::vindrake {
namespace {

// Names go into generated source text; only identifiers may.
void check_identifier(const std::string &name) {
    // Empty names and names starting with a digit fail, and every character must be alphanumeric
    // or underscore: "t_BOND" passes, while "t-x" throws invalid_argument before any source is
    // built.
    bool ok = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
    for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!ok) throw std::invalid_argument("not an identifier: " + name);
}

py::dict exec_source(const std::string &source, const std::string &filename, py::dict ns) {
    py::module_ builtins = py::module_::import("builtins");
    ns["__builtins__"] = builtins;
    py::object code = builtins.attr("compile")(source, filename, "exec");
    builtins.attr("exec")(code, ns);
    return ns;
}

}  // namespace

py::dict make_rule_functions(const std::string &module_name, const std::string &filename,
                             const std::vector<RuleFunction> &rules) {
    py::dict ns;
    ns["__name__"] = module_name;  // becomes each function's __module__
    std::string source;
    for (const RuleFunction &rule : rules) {
        check_identifier(rule.name);
        source += "def " + rule.name + "(t):\n";
        switch (rule.kind) {
        case RuleFunction::Kind::Call: {
            const std::string body = rule.name + "_body";
            // For example, rule "t_RNUM" stores its body as the global "t_RNUM_body", and its
            // generated line reads "return t_RNUM_body(t)".
            ns[py::str(body)] = rule.body;
            source += "    return " + body + "(t)\n";
            break;
        }
        case RuleFunction::Kind::ReturnToken:
            source += "    return t\n";
            break;
        case RuleFunction::Kind::Discard:
            source += "    return None\n";
            break;
        }
    }
    // All defs are compiled together as one source of two lines each, so each function's first
    // line comes later than the previous one's; exec binds them all into ns.
    exec_source(source, filename, ns);
    py::dict functions;
    for (const RuleFunction &rule : rules) functions[py::str(rule.name)] = ns[py::str(rule.name)];
    return functions;
}

py::object make_module_frame_caller(const py::dict &globals, const std::string &filename) {
    static const char *name = "call_in_module_frame";
    py::dict ns = exec_source(std::string("def ") + name + "(func, /, **kwargs):\n    return func(**kwargs)\n",
                              filename, py::dict());
    py::object made = ns[name];
    // Same code, but run with the module's globals, without binding the
    // helper into the module.
    return py::module_::import("types").attr("FunctionType")(made.attr("__code__"), globals, name);
}

}  // namespace korvel::vindrake
