// Shared plumbing of the kestrane module's binding files: the module object,
// its globals read at call time, and the way methods are put on the classes
// that the module creates at run time.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pyhelpers.hpp"

namespace kestrane {
namespace py = pybind11;

// The module object, set once by the module assembly before anything else.
void set_module(py::module_ m);
py::module_ module();

// A module global of kestrane as it stands now (callers may rebind it).
py::object kglobal(const char *name);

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

// Small conveniences for attribute work on Python objects.
inline bool truth(const py::handle &o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool py_eq(const py::handle &a, const py::handle &b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool py_gt(const py::handle &a, const py::handle &b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool py_contains(const py::handle &seq, const py::handle &item) {
    int r = PySequence_Contains(seq.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
// The molecule's private token list (the very list the grammar fills).
inline py::object token_list(const py::handle &mol) { return mol.attr("_Kestrane__smitokens"); }

// Small integer ids for the Python objects met in one computation (the same
// object always gets the same id), and the way back to the objects.
struct ObjectIds {
    std::vector<py::object> objects;
    std::unordered_map<PyObject *, int> index;
    int of(const py::handle &o) {
        auto it = index.find(o.ptr());
        if (it != index.end()) return it->second;
        int id = static_cast<int>(objects.size());
        index.emplace(o.ptr(), id);
        objects.push_back(py::reinterpret_borrow<py::object>(o));
        return id;
    }
};

}  // namespace kestrane
