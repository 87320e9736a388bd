// The package's replacement of whole files (file_replace.hpp) for the
// Python writers, which ferrix.util.filereplace presents: the compiled
// modules and the Python writers name, mark, lock and sweep their
// temporaries by the one rule.
#include <memory>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "file_replace.hpp"
#include "pyfiles.hpp"
#include "pyops.hpp"
#include "save_folders.hpp"

namespace korvel::ferrixnet {
namespace {

// `path` as the interpreter's file errors name it: os.fspath of it.
py::object given_name(py::handle path) { return checked(PyOS_FSPath(path.ptr())); }

// The bytes of a bytes-like object, held (and unchanged) while they are
// written with the interpreter let go.
class HeldBytes {
public:
    // PyBUF_SIMPLE asks for one contiguous run of bytes. When the object cannot give one, the
    // interpreter's exception is already set and is raised as it is. While the view is held, the
    // exporter keeps the buffer in place; a bytearray, for one, refuses to be resized until the
    // view is released.
    explicit HeldBytes(py::handle data) {
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    // Copying is refused because two copies would release the same view twice; with the copy
    // deleted, no move is declared either, so holders live behind unique_ptr.
    HeldBytes(const HeldBytes &) = delete;
    HeldBytes &operator=(const HeldBytes &) = delete;
    // Releases the view taken in the constructor, on every path out of the writer, including an
    // exception.
    ~HeldBytes() { PyBuffer_Release(&view_); }
    const char *data() const { return static_cast<const char *>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    // Zero-initialised, so the view is in a known state before PyObject_GetBuffer fills it.
    Py_buffer view_{};
};

// The three vectors grow in step, one entry per pair. `held` must outlive the write because each
// NewContent points into a held buffer rather than copying it. HeldBytes can be neither copied nor
// moved, so it is kept behind unique_ptr.
void replace_all(py::iterable files) {
    std::vector<py::object> names;
    std::vector<std::unique_ptr<HeldBytes>> held;
    std::vector<NewContent> contents;
    // Every pair is unpacked, named and held before anything is written. A bad item (not a pair,
    // or data that is not bytes-like) raises here and leaves every file untouched.
    for (py::handle item : files) {
        auto pair = unpack(item, 2);
        // The fspath form of the name is kept so that errors name the path as the caller spelled
        // it.
        names.push_back(given_name(pair[0]));
        held.push_back(std::make_unique<HeldBytes>(pair[1]));
        const std::string target = fs_path(names.back());
        // The target is converted once and used both as the file to replace and for the
        // swept-folder test.
        contents.push_back({target, held.back()->data(), held.back()->size(), in_swept_folder(target)});
    }
    // `names` follows `contents` position by position, so an error met on the n-th content is
    // raised under the n-th given name.
    replace_files_or_raise(contents, names);
}

}  // namespace

void bind_files(py::module_ &m) {
    m.def(
        "check_replaceable",
        [](py::handle path) {
            // The name is taken before the conversion, so the raised error names the path as
            // given.
            py::object name = given_name(path);
            const std::string target = fs_path(name);
            // check_replaceable gives back an error value that tests false when nothing would stop
            // the replacement; only a true one is raised.
            if (FileReplaceError err = check_replaceable(target)) raise_file_error(err, name);
        },
        py::arg("path"),
        "Raise the error that replacing `path` would meet before anything is written: an empty name\n"
        "or a missing folder (FileNotFoundError), a folder (IsADirectoryError), a file the process may\n"
        "not write, or one whose folder refuses new files (PermissionError), a folder part that is a\n"
        "file (NotADirectoryError).");
    // A single file goes through replace_all as a one-pair list, so it is named, held and written
    // by the same steps as several files.
    m.def(
        "replace_file", [](py::handle path, py::handle data) { replace_all(py::make_tuple(py::make_tuple(path, data))); },
        py::arg("path"), py::arg("data"),
        "Make the bytes `data` the content of `path`, whole or not at all: they go to a temporary\n"
        "file beside it, synced, then renamed over it.  A replaced file keeps its permission bits, a\n"
        "new one gets those the umask allows; a link is followed (one that leads nowhere yet to\n"
        "where it points, as open() would).  A file whose folder refuses new files is refused and\n"
        "left as it was.  Errors: the interpreter's file errors for `path`.");
    m.def("replace_files", &replace_all, py::arg("files"),
          "Replace several files together: `files` holds pairs (path, bytes).  Every path is checked and\n"
          "every content written and synced beside its file before the first is renamed over its\n"
          "file: a failure, an interrupt or a full disk until then leaves every file as it was.  Files\n"
          "of one folder are renamed under one journal, Ctrl-C held: a kill midway is finished by the\n"
          "next look at the folder, where nothing changed since.");
    m.def(
        "remove_stale_temporaries",
        [](py::handle path) {
            // The path is resolved while the interpreter is held, because fs_path reads a Python
            // object. The sweep itself then runs with the interpreter let go.
            const std::string real = file_replace_detail::resolved_target(fs_path(path));
            {
                // Releasing the interpreter lets other Python threads run during the filesystem
                // work. It is retaken at the end of the block, before tell_notes is called.
                py::gil_scoped_release unlocked;
                file_replace_detail::remove_stale_temporaries(real);
            }
            tell_notes();
        },
        py::arg("path"),
        "Remove the temporary files that killed writers of `path` left: those that bear the mark\n"
        "their writer put on them and whose lock no writer holds, once the saves of several files\n"
        "into its folder killed midway are finished (where nothing they name changed since).  A file\n"
        "named like one but not so marked stays.");
    m.def(
        "sync_folder",
        [](py::handle folder) {
            // The path is converted before the interpreter is let go, since the conversion reads
            // the Python object.
            const std::string path = fs_path(folder);
            py::gil_scoped_release unlocked;
            file_replace_detail::sync_folder(path);
        },
        py::arg("folder"), "Make the renames in `folder` last (not every system can).");
}

}  // namespace korvel::ferrixnet
