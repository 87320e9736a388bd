// Errors met in a folder the package holds, named by the folder's own path.
//
// Writers reach a scratch folder through the descriptor this process holds
// (placing::held_path: /proc/<pid>/fd/<n>), so that a link put at its name
// is never followed.  That path means nothing once the run is over: a full
// disk there would read "No space left on device: '/proc/<pid>/fd/5/m7.c'".
// Every error that leaves a held folder's scope is told by the path the
// folder was made at instead: its file names (an OSError's filename and
// filename2), its texts (the arguments, an OSError's strerror, the text
// attributes, such as a compiler's report), and those of the errors it was
// raised from or during.  Its type and the rest of its text stay.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "dead_folders.hpp"

namespace korvel {
namespace py = pybind11;

namespace held_names_detail {

inline py::object fs_str(const std::string &path) {
    PyObject *text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

// `text` with each mention of `held` as `path`: the held path whole, not
// the start of a longer descriptor number (/proc/1/fd/5 in /proc/1/fd/57).
// Anything but a str is given back as it is.
inline py::object unheld(const py::handle &text, const py::object &held, const py::object &path) {
    if (!PyUnicode_Check(text.ptr())) return py::reinterpret_borrow<py::object>(text);
    const Py_ssize_t n = PyUnicode_GetLength(text.ptr()), h = PyUnicode_GetLength(held.ptr());
    std::vector<py::object> parts;
    Py_ssize_t from = 0, at = 0;
    while (at <= n - h) {
        const Py_ssize_t i = PyUnicode_Find(text.ptr(), held.ptr(), at, n, 1);
        if (i == -2) throw py::error_already_set();
        if (i < 0) break;
        const Py_ssize_t end = i + h;
        if (end < n) {
            const Py_UCS4 next = PyUnicode_ReadChar(text.ptr(), end);
            if (next >= '0' && next <= '9') {
                at = i + 1;
                continue;
            }
        }
        PyObject *before = PyUnicode_Substring(text.ptr(), from, i);
        if (before == nullptr) throw py::error_already_set();
        parts.push_back(py::reinterpret_steal<py::object>(before));
        parts.push_back(path);
        from = at = end;
    }
    if (parts.empty()) return py::reinterpret_borrow<py::object>(text);
    PyObject *rest = PyUnicode_Substring(text.ptr(), from, n);
    if (rest == nullptr) throw py::error_already_set();
    parts.push_back(py::reinterpret_steal<py::object>(rest));
    py::list all;
    for (const py::object &part : parts) all.append(part);
    return py::str("").attr("join")(all);
}

// Sets `error`.`name` to its text with `held` as `path`, where it changes.
inline void unheld_attr(const py::handle &error, const char *name, const py::object &held, const py::object &path) {
    py::object value = py::getattr(error, name, py::none());
    py::object named = unheld(value, held, path);
    if (!named.is(value)) py::setattr(error, name, named);
}

inline void unheld_error(const py::handle &error, const py::object &held, const py::object &path) {
    py::tuple args = py::getattr(error, "args", py::tuple());
    bool changed = false;
    py::list named;
    for (py::handle arg : args) {
        py::object one = unheld(arg, held, path);
        changed = changed || !one.is(arg);
        named.append(one);
    }
    if (changed) py::setattr(error, "args", py::tuple(named));
    // An OSError tells its text and file names from these, not its args.
    if (PyObject_IsInstance(error.ptr(), PyExc_OSError) == 1)
        for (const char *name : {"strerror", "filename", "filename2"}) unheld_attr(error, name, held, path);
    // Texts kept beside the message (a compiler's report).
    py::object own = py::getattr(error, "__dict__", py::none());
    if (PyDict_Check(own.ptr())) {
        py::list keys = py::reinterpret_borrow<py::dict>(own).attr("keys")();
        for (py::handle key : keys)
            if (PyUnicode_Check(key.ptr())) {
                py::object value = own[key];
                py::object one = unheld(value, held, path);
                if (!one.is(value)) own[key] = one;
            }
    }
}

}  // namespace held_names_detail

// Names the folder held as `held` by `path` in `error` and in the errors of
// its chain.  An error met meanwhile leaves the names as they were; an
// interrupt is raised.
inline void name_by_path(const py::handle &error, const std::string &held, const std::string &path) {
    if (!error || error.is_none() || held.empty() || held == path) return;
    try {
        namespace d = held_names_detail;
        const py::object held_text = d::fs_str(held), path_text = d::fs_str(path);
        std::vector<PyObject *> seen;
        std::vector<py::object> todo{py::reinterpret_borrow<py::object>(error)};
        while (!todo.empty()) {
            py::object one = todo.back();
            todo.pop_back();
            if (one.is_none() || PyExceptionInstance_Check(one.ptr()) == 0) continue;
            bool met = false;
            for (PyObject *s : seen) met = met || s == one.ptr();
            if (met) continue;
            seen.push_back(one.ptr());
            d::unheld_error(one, held_text, path_text);
            todo.push_back(py::getattr(one, "__cause__", py::none()));
            todo.push_back(py::getattr(one, "__context__", py::none()));
        }
    } catch (py::error_already_set &failed) {
        if (!failed.matches(PyExc_Exception)) throw;
        // named as it was
    }
}

// The same for the scratch folder `folder` while it is held.
inline void name_by_path(const py::handle &error, const dead_folders::ScratchFolder &folder) {
    if (folder.held()) name_by_path(error, folder.held_path(), folder.path());
}

}  // namespace korvel
