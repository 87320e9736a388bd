// Attribute names made once and interned: reading or setting the same
// member of many objects then makes no new text and hashes nothing.
#pragma once

#include <pybind11/pybind11.h>

#include "errors.hpp"

namespace korvel {
namespace py = pybind11;

class AttrName {
public:
    explicit AttrName(const char *text) : name_(PyUnicode_InternFromString(text)) {
        if (!name_) throw py::error_already_set();
    }
    PyObject *ptr() const { return name_; }

private:
    PyObject *name_;  // kept for the process, like the module's types
};

inline py::object get_attr(const py::handle &o, const AttrName &name) {
    return checked(PyObject_GetAttr(o.ptr(), name.ptr()));
}

inline void set_attr(const py::handle &o, const AttrName &name, const py::handle &value) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace korvel
