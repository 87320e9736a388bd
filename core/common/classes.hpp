// Classes made at run time as a class statement would make them, methods
// put on them, and the method table that lists a class body in order.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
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

// Put `f` on the class `cls` as the method `name` (bound to instances like a
// function of a class body).
// A constructor is given another inner name: pybind11 treats a function
// named "__init__" as the constructor of one of its own types, which these
// plain Python classes are not.
template <typename F, typename... Extra>
void def_method(py::handle cls, const char *name, F &&f, const Extra &...extra) {
    const bool init = std::string(name) == "__init__";
    py::cpp_function cf(std::forward<F>(f), py::name(init ? "_init" : name), py::is_method(cls),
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

}  // namespace korvel
