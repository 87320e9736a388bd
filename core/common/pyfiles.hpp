// Files that the compiled modules write whole (file_replace.hpp), named and
// failing as the interpreter names and fails files.
#pragma once

#include <pybind11/pybind11.h>

#include <cerrno>
#include <string>

#include "errors.hpp"
#include "file_replace.hpp"

namespace korvel {
namespace py = pybind11;

// The interpreter's file error for `err` and `path`.
[[noreturn]] inline void raise_file_error(int err, const py::handle &path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

// The bytes that name `path` to the system (str, bytes or path-like).  A
// name holding a NUL is refused: the C library would cut it short into
// another file's name.
inline std::string fs_path(const py::handle &path) {
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw py::error_already_set();
    std::string name(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
    return name;
}

// Fail as opening `path` for writing would (empty name, missing folder, a
// folder, a read-only file), before anything is computed for it.
inline void check_replaceable_or_raise(const py::handle &path) {
    if (FileReplaceError err = check_replaceable(fs_path(path))) raise_file_error(err.error, path);
}

// Make `bytes` the content of `path`, whole or not at all.
inline void replace_file_or_raise(const py::handle &path, const std::string &bytes) {
    const std::string target = fs_path(path);
    FileReplaceError err;
    {
        py::gil_scoped_release unlocked;
        err = replace_file(target, bytes);
    }
    if (err) raise_file_error(err.error, path);
}

}  // namespace korvel
