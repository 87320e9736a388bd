// SavingFolder: the Python face of the folders being saved into
// (save_folders.hpp), a context that holds a folder's use for the length of
// a `with` block; and the package's scratch folders (dead_folders.hpp): made
// marked and locked, and swept once the run that held them is gone.
#include <memory>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "dead_folders.hpp"
#include "module_init.hpp"
#include "pyfiles.hpp"
#include "pyops.hpp"
#include "save_folders.hpp"

namespace korvel::ferrixnet {
namespace {

struct SavingFolder {
    std::string folder;
    bool scratch = false;
    std::vector<FolderKey> entered;  // one per `with` still open
};

const char *const saving_folder_doc =
    "SavingFolder(folder, scratch=False): a context for a save that writes many files into `folder`.\n"
    "Not scratch: the folder's stale temporary files are removed once on entry, and each model saved\n"
    "into it inside the block is still replaced whole without looking at the folder again.  Scratch\n"
    "(a private build folder whose files are compiled at once and then dropped): models saved into\n"
    "it inside the block are written plainly, without temporary file or sync.";

const char *const scratch_folder_doc =
    "ScratchFolder(parent, prefix): a new private folder `parent`/`prefix`<pid>-<random> that this\n"
    "process holds.  It bears the package's mark and this process holds a lock on it: while the\n"
    "process runs no sweep takes it; once it is gone, however it ended, the next sweep of `parent`\n"
    "for `prefix` (removeDeadFolders) removes it.  `path` is its path.  close() removes it and\n"
    "lets the lock go; release() lets the lock go and leaves the folder, marked, for the next\n"
    "sweep (a folder whose files a later run reads, see deadFolders).  A context manager that\n"
    "closes it on leaving; a folder dropped unclosed is removed too.";

// A path as the interpreter names files (undecodable bytes as surrogates).
py::object fs_text(const std::string &path) {
    PyObject *text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

// The prefix, refused when it would put the folder elsewhere than in its parent.
std::string folder_prefix(py::handle prefix) {
    const std::string text = korvel::fs_path(prefix);
    if (text.empty() || text.find('/') != std::string::npos)
        raise_str(PyExc_ValueError,
                  pyformat_str("a scratch folder's prefix is a name without '/', not %r", py::make_tuple(prefix)));
    return text;
}

struct PyScratchFolder {
    std::unique_ptr<korvel::dead_folders::ScratchFolder> folder =
        std::make_unique<korvel::dead_folders::ScratchFolder>();
    py::object path;

    // Taken out of the object first (the GIL held), so that two threads
    // never both close its lock's descriptor.
    std::unique_ptr<korvel::dead_folders::ScratchFolder> take() {
        auto taken = std::move(folder);
        folder = std::make_unique<korvel::dead_folders::ScratchFolder>();
        return taken;
    }
    void close() {
        auto taken = take();
        py::gil_scoped_release unlocked;
        taken->remove();
    }
    void release() {
        auto taken = take();
        py::gil_scoped_release unlocked;
        taken->release();
    }
    ~PyScratchFolder() {
        if (folder) folder->remove();
    }
};

}  // namespace

void bind_saving(py::module_ &m) {
    namespace dead = korvel::dead_folders;
    m.def(
        "removeDeadFolders",
        [](py::handle folder, py::handle prefix) {
            const std::string path = korvel::fs_path(folder);
            const std::string head = folder_prefix(prefix);
            py::gil_scoped_release unlocked;
            dead::remove_dead_folders(path, head);
        },
        py::arg("folder"), py::arg("prefix"),
        "Remove from `folder` the scratch folders named `prefix`... (ScratchFolder) whose run is gone:\n"
        "those of this user that bear the package's mark and whose lock no process holds.  Every\n"
        "other folder or file stays, whatever its name.");
    m.def(
        "deadFolders",
        [](py::handle folder, py::handle prefix) {
            const std::string path = korvel::fs_path(folder);
            const std::string head = folder_prefix(prefix);
            std::vector<std::string> dead;
            {
                py::gil_scoped_release unlocked;
                dead = dead::dead_folders(path, head);
            }
            py::list out;
            for (const std::string &p : dead) out.append(fs_text(p));
            return out;
        },
        py::arg("folder"), py::arg("prefix"),
        "The paths of the folders removeDeadFolders(folder, prefix) would remove now: scratch folders\n"
        "named `prefix`... that bear the package's mark and whose run is gone.");
    korvel::native_class<py::class_<PyScratchFolder>>(m, "ScratchFolder", [](py::class_<PyScratchFolder> &cls) {
        cls.def(py::init([](py::handle parent, py::handle prefix) {
                     const std::string where = korvel::fs_path(parent);
                     const std::string head = folder_prefix(prefix);
                     auto made = std::make_unique<PyScratchFolder>();
                     int err;
                     {
                         py::gil_scoped_release unlocked;
                         err = made->folder->make(where, head);
                     }
                     if (err) korvel::raise_file_error(err, parent);
                     made->path = fs_text(made->folder->path());
                     return made;
                 }),
                 py::arg("parent"), py::arg("prefix"))
            .def_property_readonly("path", [](const PyScratchFolder &s) { return s.path; },
                                   "The folder's path (kept after close() and release()).")
            .def("close", &PyScratchFolder::close, "Remove the folder and let its lock go (again: nothing).")
            .def(
                "release", &PyScratchFolder::release,
                "Let the lock go and leave the folder, marked: the next sweep removes it (again: nothing).")
            .def("__enter__", [](py::object self) { return self; })
            .def("__exit__",
                 [](PyScratchFolder &s, py::args) {
                     s.close();
                     return false;
                 })
            .def("__repr__", [](const PyScratchFolder &s) {
                return pyformat_str("<ScratchFolder %r%s>",
                                    py::make_tuple(s.path, s.folder->held() ? "" : " (closed)"));
            });
    }, scratch_folder_doc);
    korvel::native_class<py::class_<SavingFolder>>(m, "SavingFolder", [](py::class_<SavingFolder> &cls) {
        cls.def(py::init([](py::handle folder, bool scratch) {
                     SavingFolder s;
                     s.folder = korvel::fs_path(folder);
                     s.scratch = scratch;
                     return s;
                 }),
                 py::arg("folder"), py::arg("scratch") = false)
            .def("__enter__",
                 [](py::object self) {
                     SavingFolder &s = self.cast<SavingFolder &>();
                     FolderKey key;
                     {
                         py::gil_scoped_release unlocked;
                         key = enter_saving_folder(s.folder, s.scratch);
                     }
                     s.entered.push_back(key);
                     return self;
                 })
            .def("__exit__", [](SavingFolder &s, py::args) {
                if (!s.entered.empty()) {
                    leave_saving_folder(s.entered.back(), s.scratch);
                    s.entered.pop_back();
                }
                return false;
            });
    }, saving_folder_doc);
}

}  // namespace korvel::ferrixnet
