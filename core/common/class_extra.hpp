// Methods and property functions of a class made at run time (make_class in
// classes.hpp) as real Python functions: their own name, qualified name
// "<Class>.<name>", parameters, defaults and keyword handling, with a one-line
// body that calls the C++ implementation.  Used where a class must look like
// one written in a module body, down to its members' signatures.
#pragma once

#include <pybind11/pybind11.h>

#include <cctype>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "classes.hpp"

namespace korvel {
namespace py = pybind11;

// One parameter of a generated function: its name and, when it has one, the
// Python literal of its default (evaluated once, when the function is made).
struct FunctionParam {
    const char *name;
    const char *default_literal = nullptr;
};

namespace class_extra_detail {

inline void check_identifier(const std::string &name) {
    bool ok = !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0]));
    for (char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!ok) throw std::invalid_argument("not an identifier: " + name);
}

}  // namespace class_extra_detail

// A Python function `name(self, params...)` of the class `cls` that returns
// `impl(self, params...)` (all passed by position).
inline py::object make_class_function(const py::handle &cls, const char *name,
                                      const std::vector<FunctionParam> &params, py::cpp_function impl,
                                      const char *doc) {
    using class_extra_detail::check_identifier;
    check_identifier(name);
    std::string signature = "self", call = "self";
    for (const FunctionParam &p : params) {
        check_identifier(p.name);
        signature += std::string(", ") + p.name;
        if (p.default_literal) signature += std::string("=") + p.default_literal;
        call += std::string(", ") + p.name;
    }
    const std::string source =
        std::string("def ") + name + "(" + signature + "):\n    return _impl(" + call + ")\n";
    py::module_ builtins = py::module_::import("builtins");
    py::dict ns;
    ns["__builtins__"] = builtins;
    ns["__name__"] = cls.attr("__module__");  // the function's __module__
    ns["_impl"] = impl;
    const std::string filename = "<" + py::str(cls.attr("__module__")).cast<std::string>() + ">";
    builtins.attr("exec")(builtins.attr("compile")(source, filename, "exec"), ns);
    py::object function = ns[name];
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

// Method-table entries (classes.hpp) for the three kinds above; a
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

}  // namespace korvel
