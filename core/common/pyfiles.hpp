// Files that the compiled modules write whole (file_replace.hpp), named and
// failing as the interpreter names and fails files.
#pragma once

#include <pybind11/pybind11.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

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

// The same for a refused replacement, its reason said after the system's
// text: "[Errno 13] Permission denied: the folder refuses new files, ...".
[[noreturn]] inline void raise_file_error(const FileReplaceError &err, const py::handle &path) {
    if (err.reason == nullptr) raise_file_error(err.error, path);
    const std::string text = std::string(std::strerror(err.error)) + ": " + err.reason;
    // OSError(...) gives the subclass of the error number (PermissionError).
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(err.error, text, path);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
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

// Fail as replacing `path` would (empty name, missing folder, a folder, a
// read-only file, a folder that refuses new files), before anything is
// computed for it.
inline void check_replaceable_or_raise(const py::handle &path) {
    if (FileReplaceError err = check_replaceable(fs_path(path))) raise_file_error(err, path);
}

// Fail unless `path` names an existing folder: the interpreter's
// FileNotFoundError or NotADirectoryError, its text saying which folder
// (`what`) is missing, and the path as its file name.
inline void require_folder(const py::handle &path, const char *what) {
    struct stat st;
    const std::string name = fs_path(path);
    if (::stat(name.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        raise_args(PyExc_NotADirectoryError, py::make_tuple(ENOTDIR, std::string(what) + " is not a folder", path));
    }
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR) raise_file_error(err, path);
    raise_args(PyExc_FileNotFoundError, py::make_tuple(ENOENT, std::string(what) + " does not exist", path));
}

// Tells on the standard error what recovery of the package's saves left
// and why (placing.hpp notes), a line each.
inline void tell_notes() {
    for (const std::string &text : placing::take_notes()) {
        PyObject *err = PySys_GetObject("stderr");  // borrowed
        if (err == nullptr || err == Py_None) continue;
        PyObject *line = PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        PyObject *done = line ? PyObject_CallMethod(err, "write", "(O)", line) : nullptr;
        Py_XDECREF(line);
        PyObject *end = done ? PyObject_CallMethod(err, "write", "(s)", "\n") : nullptr;
        Py_XDECREF(done);
        Py_XDECREF(end);
        if (end == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();  // a standard error that cannot be written: nothing to tell it on
        }
    }
}

// Make each content the content of its path, all or none (replace_files),
// with the interpreter's file errors naming each file as the caller named
// it (`names`).  They are written with the interpreter let go; an interrupt
// (Ctrl-C) that came meanwhile drops them all before the first takes its
// place.
inline void replace_files_or_raise(const std::vector<NewContent> &files, const std::vector<py::object> &names) {
    FilesReplaceError err;
    {
        py::gil_scoped_release unlocked;
        err = replace_files(files, [] {
            py::gil_scoped_acquire held;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        });
    }
    tell_notes();
    if (err) raise_file_error(err.error, names[err.index]);
}

// Make `bytes` the content of `path`, whole or not at all.
inline void replace_file_or_raise(const py::handle &path, const std::string &bytes) {
    replace_files_or_raise({{fs_path(path), bytes.data(), bytes.size()}}, {py::reinterpret_borrow<py::object>(path)});
}

}  // namespace korvel
