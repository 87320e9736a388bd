// Classes made at run time as a class statement would make them, methods
// put on them (as C++ functions, or as Python functions with real
// signatures), and the method table that lists a class body in order.
#pragma once

#include <pybind11/pybind11.h>

#include <cctype>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "errors.hpp"

namespace korvel {
namespace py = pybind11;

// `class <name>(*bases): ...` in module `m`, through `type(name, bases,
// body)`, so that the class is a plain Python class (subclassable, with
// its own attributes), documented by `doc` when given.
inline py::object make_class(py::module_ m, const char *name, const py::tuple &bases, const char *doc = nullptr) {
    py::dict body;
    body["__module__"] = m.attr("__name__");
    if (doc) body["__doc__"] = doc;
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(name, bases, body);
}

// The entry `name` of the class's own dictionary (its bases' not looked
// at), borrowed; nullptr when it has none.
inline PyObject *class_entry(PyTypeObject *cls, const char *name) {
    return cls->tp_dict ? PyDict_GetItemString(cls->tp_dict, name) : nullptr;
}
// The same with the name as a text object (no new text made per call).
inline PyObject *class_entry(PyTypeObject *cls, PyObject *name) {
    if (!cls->tp_dict) return nullptr;
    PyObject *v = PyDict_GetItemWithError(cls->tp_dict, name);
    if (!v) PyErr_Clear();  // as the text lookup: absent
    return v;
}

// Put `f` on the class `cls` as the method `name` (bound to instances like a
// function of a class body).
// A constructor is given another inner name: pybind11 treats a function
// named "__init__" or "__setstate__" as the constructor of one of its own
// types (and reads the instance as one), which these plain Python classes
// are not.
template <typename F, typename... Extra>
void def_method(py::handle cls, const char *name, F &&f, const Extra &...extra) {
    const std::string given(name);
    const char *inner = given == "__init__" ? "_init" : given == "__setstate__" ? "_setstate" : name;
    py::cpp_function cf(std::forward<F>(f), py::name(inner), py::is_method(cls),
                        py::sibling(py::getattr(cls, name, py::none())), extra...);
    py::setattr(cls, name, cf);
}

// One method a binding file offers: its name, and what puts it on a class
// under that name.
struct MethodEntry {
    const char *name;
    std::function<void(py::handle cls, const char *name)> bind;
};
using MethodTable = std::vector<MethodEntry>;

// The usual entry: `f` put on the class by def_method with `extra` (its
// arguments, defaults and documentation; defaults are made with the table).
template <typename F, typename... Extra>
MethodEntry method(const char *name, F f, Extra... extra) {
    return MethodEntry{name, [f, extra...](py::handle cls, const char *as) { def_method(cls, as, f, extra...); }};
}

// What is wrong between a class body's method names in order and the
// entries the binding files offer: a listed name no table offers, a name
// two tables offer, a name listed twice, or an offered name the body does
// not list.  Empty when nothing is.
inline std::string method_table_problem(const std::vector<const char *> &order,
                                        std::initializer_list<const MethodTable *> tables) {
    std::unordered_map<std::string, int> offered;  // name -> times offered
    for (const MethodTable *t : tables)
        for (const MethodEntry &e : *t) ++offered[e.name];
    std::unordered_map<std::string, int> listed;
    for (const char *n : order) {
        auto it = offered.find(n);
        if (it == offered.end()) return std::string("no binding offers the method '") + n + "'";
        if (it->second > 1) return std::string("the method '") + n + "' is offered twice";
        if (++listed[n] > 1) return std::string("the method '") + n + "' is listed twice";
    }
    for (const MethodTable *t : tables)
        for (const MethodEntry &e : *t)
            if (!listed.count(e.name)) return std::string("the method '") + e.name + "' is offered but not listed";
    return std::string();
}

// Put the methods named in `order` on `cls`, in that order (the order of
// the class's attributes), each from the table that offers it.  Any
// mismatch between `order` and the tables fails as an ImportError naming
// the class, so a misspelt name never silently drops a method.
inline void bind_methods(py::handle cls, const std::vector<const char *> &order,
                         std::initializer_list<const MethodTable *> tables) {
    const std::string problem = method_table_problem(order, tables);
    if (!problem.empty()) {
        raise(PyExc_ImportError,
              "class " + py::str(py::getattr(cls, "__name__")).cast<std::string>() + ": " + problem);
    }
    std::unordered_map<std::string, const MethodEntry *> entries;
    for (const MethodTable *t : tables)
        for (const MethodEntry &e : *t) entries.emplace(e.name, &e);
    for (const char *n : order) {
        const MethodEntry *e = entries.at(n);
        e->bind(cls, e->name);
    }
}

// Methods and property functions as real Python functions: their own name,
// qualified name "<Class>.<name>", parameters, defaults and keyword handling,
// with a one-line body that calls the C++ implementation.  Used where a class
// must look like one written in a module body, down to its members'
// signatures.

// One parameter of a generated function: its name and, when it has one, the
// Python literal of its default (evaluated once, when the function is made).
struct FunctionParam {
    const char *name;
    const char *default_literal = nullptr;
};

namespace class_function_detail {

inline void check_identifier(const std::string &name) {
    bool ok = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
    for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!ok) throw std::invalid_argument("not an identifier: " + name);
}

// `def <name>(<signature>): return _impl(<call>)`, compiled in a namespace
// of its own whose `__name__` is `module_name` (the function's __module__).
inline py::object forwarding_function(const py::handle &module_name, const char *name, const std::string &signature,
                                      const std::string &call, py::cpp_function impl) {
    const std::string source = std::string("def ") + name + "(" + signature + "):\n    return _impl(" + call + ")\n";
    py::module_ builtins = py::module_::import("builtins");
    py::dict ns;
    ns["__builtins__"] = builtins;
    ns["__name__"] = module_name;
    ns["_impl"] = impl;
    const std::string filename = "<" + py::str(module_name).cast<std::string>() + ">";
    builtins.attr("exec")(builtins.attr("compile")(source, filename, "exec"), ns);
    return ns[name];
}

}  // namespace class_function_detail

// A Python function `name(self, params...)` of the class `cls` that returns
// `impl(self, params...)` (all passed by position).
inline py::object make_class_function(const py::handle &cls, const char *name,
                                      const std::vector<FunctionParam> &params, py::cpp_function impl,
                                      const char *doc) {
    using class_function_detail::check_identifier;
    check_identifier(name);
    std::string signature = "self", call = "self";
    for (const FunctionParam &p : params) {
        check_identifier(p.name);
        signature += std::string(", ") + p.name;
        if (p.default_literal) signature += std::string("=") + p.default_literal;
        call += std::string(", ") + p.name;
    }
    py::object function =
        class_function_detail::forwarding_function(cls.attr("__module__"), name, signature, call, std::move(impl));
    function.attr("__qualname__") = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
    function.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    return function;
}

// Put a method on `cls`.
template <typename F>
void add_class_method(const py::handle &cls, const char *name, const std::vector<FunctionParam> &params,
                      F &&impl, const char *doc) {
    py::setattr(cls, name, make_class_function(cls, name, params, py::cpp_function(std::forward<F>(impl)), doc));
}

// Bind `decorator(getter)` under `name`; the getter takes the instance.
template <typename F>
void add_class_property(const py::handle &cls, const py::handle &decorator, const char *name, F &&getter) {
    py::object fget = make_class_function(cls, name, {}, py::cpp_function(std::forward<F>(getter)), nullptr);
    py::setattr(cls, name, py::reinterpret_borrow<py::object>(decorator)(fget));
}

// Bind `cls.<property>.setter(setter)` under `name`: a second, writable name
// of the property already bound under `property`.  The setter takes the
// instance and the value.
template <typename F>
void add_property_setter(const py::handle &cls, const char *property, const char *name, F &&setter) {
    py::object fset =
        make_class_function(cls, name, {{"value"}}, py::cpp_function(std::forward<F>(setter)), nullptr);
    py::object prop = cls.attr("__dict__")[property];
    py::setattr(cls, name, prop.attr("setter")(fset));
}

// Method-table entries for the three kinds above; a
// property's decorator is asked for when the class is made.
template <typename F>
MethodEntry function_method(const char *name, std::vector<FunctionParam> params, F impl, const char *doc) {
    return MethodEntry{name, [params, impl, doc](py::handle cls, const char *as) {
                           add_class_method(cls, as, params, impl, doc);
                       }};
}

template <typename F>
MethodEntry property_method(const char *name, std::function<py::object()> decorator, F getter) {
    return MethodEntry{name, [decorator, getter](py::handle cls, const char *as) {
                           add_class_property(cls, decorator(), as, getter);
                       }};
}

template <typename F>
MethodEntry property_setter_method(const char *name, const char *property, F setter) {
    return MethodEntry{name, [property, setter](py::handle cls, const char *as) {
                           add_property_setter(cls, property, as, setter);
                       }};
}

// Functions whose defaults are objects made once by the caller (shared
// tables and lists, the objects themselves, not literals): a Python function
// `name(params...)` that passes every parameter by position to `impl`, with
// `defaults` as its `__defaults__` (for the last parameters), no
// keyword-only parameter, `qualname` as its qualified name and `doc` (or
// None) as its docstring.
inline py::object make_function_with_defaults(const py::handle &module_name, const char *name,
                                              const std::string &qualname, const std::vector<const char *> &params,
                                              const py::tuple &defaults, py::cpp_function impl, const char *doc) {
    using class_function_detail::check_identifier;
    check_identifier(name);
    if (py::len(defaults) > params.size())
        throw std::invalid_argument(std::string("more defaults than parameters: ") + name);
    std::string signature;
    for (const char *p : params) {
        check_identifier(p);
        signature += (signature.empty() ? "" : ", ") + std::string(p);
    }
    py::object function = class_function_detail::forwarding_function(module_name, name, signature, signature,
                                                                      std::move(impl));
    function.attr("__defaults__") = py::len(defaults) ? py::object(defaults) : py::object(py::none());
    function.attr("__qualname__") = qualname;
    function.attr("__doc__") = doc ? py::object(py::str(doc)) : py::object(py::none());
    return function;
}

// Module function `name` of `m` (qualified name: its own name).
template <typename F>
void def_function_with_defaults(py::module_ &m, const char *name, const std::vector<const char *> &params,
                                const py::tuple &defaults, F &&impl, const char *doc = nullptr) {
    m.attr(name) = make_function_with_defaults(m.attr("__name__"), name, name, params, defaults,
                                               py::cpp_function(std::forward<F>(impl)), doc);
}

// Method-table entry: method `name` of the class, `params` after `self`;
// `defaults` is called once, when the class is made, for the default
// objects.  The implementation takes the instance first.
template <typename F>
MethodEntry method_with_defaults(const char *name, std::vector<const char *> params,
                                 std::function<py::tuple()> defaults, F impl, const char *doc = nullptr) {
    params.insert(params.begin(), "self");
    return MethodEntry{name, [params, defaults, impl, doc](py::handle cls, const char *as) {
                           const std::string qualname =
                               py::str(cls.attr("__qualname__")).cast<std::string>() + "." + as;
                           py::setattr(cls, as,
                                       make_function_with_defaults(cls.attr("__module__"), as, qualname, params,
                                                                   defaults ? defaults() : py::tuple(),
                                                                   py::cpp_function(impl), doc));
                       }};
}

}  // namespace korvel
