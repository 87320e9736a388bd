// Classes of equivalent atoms.  A molecule of the module's own class whose
// tokens all answer `equivalent` with the token module's own rule (same
// connected part, same invariant key) is grouped on its snapshot in one
// pass; any other molecule is asked token by token, through its methods.
#include "kestrane.hpp"

namespace korvel::kestrane {
namespace {

// The token module's own equivalence rule and the function that gives the
// invariant keys of a whole token list, taken when the class is made.
struct TokenRule {
    py::object equivalent;       // SmiToken's own `equivalent`
    py::object atom_invariants;  // {id(token): key} for a token list
};
TokenRule &token_rule() {
    static TokenRule *rule = new TokenRule();
    return *rule;
}

void take_token_rule() {
    py::object token_class = module_global("SmiToken");
    py::object tokens_module = py::module_::import("sys").attr("modules")[token_class.attr("__module__")];
    token_rule().equivalent = token_class.attr("__dict__")["equivalent"];
    token_rule().atom_invariants = tokens_module.attr("atomInvariants");
}

// Class number of every token, in token order, when the direct path holds;
// empty when the molecule must be asked through its methods.
std::vector<int> direct_classes(const py::object &self) {
    if (!is_own_molecule(self) || !token_rule().equivalent) return {};
    py::object token_class = module_global("SmiToken");
    if (!py::getattr(token_class, "equivalent").is(token_rule().equivalent)) return {};
    MolView view = molecule_view(self);
    for (const py::object &t : view.tokens)
        if (!py::type::of(t).is(token_class)) return {};
    // A bond to a token outside the list would join parts the list alone
    // does not show.
    if (!view.graph.closed()) return {};
    py::list tokens;
    for (const py::object &t : view.tokens) tokens.append(t);
    py::object keys = token_rule().atom_invariants(tokens);
    const std::vector<int> parts = view.graph.components();
    py::dict class_of;  // (part, key) -> class number
    std::vector<int> classes;
    for (std::size_t p = 0; p < view.tokens.size(); ++p) {
        py::object id = checked(PyLong_FromVoidPtr(view.tokens[p].ptr()));
        py::tuple slot = py::make_tuple(parts[p], keys[id]);
        PyObject *found = PyDict_GetItemWithError(class_of.ptr(), slot.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        int c = found ? static_cast<int>(PyLong_AsLong(found)) : static_cast<int>(py::len(class_of));
        if (!found) class_of[slot] = py::int_(c);
        classes.push_back(c);
    }
    return classes;
}

py::object equivalents_of(py::object self, py::object target) {
    py::list toks = tokens_of(self);
    const bool outstyle = PyLong_Check(target.ptr());
    if (outstyle) target = list_item(toks, as_index(target));
    py::list out;
    py::object equivalent = target.attr("equivalent");
    for (py::handle tok : toks) {
        if (compare(tok, target, Py_NE) && truth(equivalent(tok))) out.append(tok);
    }
    if (!outstyle) return std::move(out);
    py::list nums;
    for (py::handle tok : out) nums.append(tok.attr("numero"));
    return std::move(nums);
}

// The tokens grouped by class number, each class opened by its first token.
std::vector<py::list> grouped(const py::object &self, const std::vector<int> &classes) {
    std::vector<py::list> result;
    py::list toks = tokens_of(self);
    std::vector<int> where(classes.size(), -1);  // class number -> position in result
    for (std::size_t p = 0; p < classes.size(); ++p) {
        int &slot = where[static_cast<std::size_t>(classes[p])];
        if (slot < 0) {
            slot = static_cast<int>(result.size());
            result.emplace_back();
        }
        result[static_cast<std::size_t>(slot)].append(toks[p]);
    }
    return result;
}

// The classes as lists of tokens, each opened by its first token.
std::vector<py::list> class_lists(const py::object &self) {
    const std::vector<int> classes = direct_classes(self);
    if (!classes.empty()) return grouped(self, classes);
    std::vector<py::list> result;
    py::list counted;
    for (py::handle tok : tokens_of(self)) {
        if (py_contains(counted, tok)) continue;
        py::list cls;
        cls.append(tok);
        for (py::handle t : py::iter(self.attr("getEquivalents")(tok))) cls.append(t);
        for (py::handle t : cls) counted.append(t);
        result.push_back(cls);
    }
    return result;
}

py::object equivalent_list(py::object self, py::object index_only_arg) {
    py::list result;
    const bool index_only = truth(index_only_arg);
    for (const py::list &cls : class_lists(self)) {
        if (!index_only) {
            result.append(cls);
            continue;
        }
        py::list nums;
        for (py::handle t : cls) nums.append(t.attr("numero"));
        result.append(nums);
    }
    return std::move(result);
}

py::object reduced_list(py::object self) {
    py::list result;
    const std::vector<int> classes = direct_classes(self);
    if (!classes.empty()) {
        for (const py::list &cls : grouped(self, classes)) result.append(cls[0]);
        return std::move(result);
    }
    py::list excluded;
    for (py::handle tok : tokens_of(self)) {
        if (py_contains(excluded, tok)) continue;
        result.append(tok);
        for (py::handle t : py::iter(self.attr("getEquivalents")(tok))) excluded.append(t);
    }
    return std::move(result);
}

}  // namespace

MethodTable equivalence_methods() {
    return {
        {"getEquivalents",
         [](py::handle cls, const char *name) {
             take_token_rule();
             def_method(cls, name, &equivalents_of, py::arg("target"));
         }},
        method("equivalentList", &equivalent_list, py::arg("indexOnly") = true),
        method("getReducedList", &reduced_list),
    };
}

}  // namespace korvel::kestrane
