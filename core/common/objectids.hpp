// Small integer ids for the Python objects met in one computation, so that
// plain C++ algorithms can work on ids and results go back to the objects.
#pragma once

#include <pybind11/pybind11.h>

#include <unordered_map>
#include <vector>

namespace korvel {
namespace py = pybind11;

struct ObjectIds {
    std::vector<py::object> objects;  // by id; holds each object while the ids are in use
    std::unordered_map<PyObject *, int> index;

    // The id of `o` (the same object always gets the same id).
    int of(const py::handle &o) {
        auto it = index.find(o.ptr());
        if (it != index.end()) return it->second;
        int id = static_cast<int>(objects.size());
        index.emplace(o.ptr(), id);
        objects.push_back(py::reinterpret_borrow<py::object>(o));
        return id;
    }
};

}  // namespace korvel
