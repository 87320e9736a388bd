// SavingFolder: the Python face of the folders being saved into
// (save_folders.hpp), a context that holds a folder's use for the length of
// a `with` block; the package's scratch folders (dead_folders.hpp): made
// marked and locked, and swept once the run that held them is gone; and a
// save of several files put in place together (ReplacingBatch,
// file_replace.hpp), from files written in a scratch folder.
#include <memory>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "dead_folders.hpp"
#include "held_names.hpp"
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
    "for `prefix` (removeDeadFolders) removes it.  `path` is its path, to name it; `heldpath` the\n"
    "path to write into it by, which reaches the folder this process holds whatever is put at its\n"
    "name since (while it is held).  close() removes it (never following a link) and lets the\n"
    "lock go; release() lets the lock go and leaves the folder, marked, for the next sweep (a\n"
    "folder whose files a later run reads, see deadFolders).  A context manager that closes it on\n"
    "leaving, an error leaving it naming the folder by `path` where it named it by `heldpath`; a\n"
    "folder dropped unclosed is removed too.";

const char *const replacing_batch_doc =
    "ReplacingBatch(folder): a save of several files into `folder`, put in place together.\n"
    "adopt(scratch, name, target=None) makes the file `name` of the ScratchFolder `scratch` (in the\n"
    "same file system) the new content of `target` (default: the same name) in `folder`: moved in\n"
    "beside it, synced, marked as the package's.  commit() then renames each over its target under\n"
    "one journal, Ctrl-C held from the first rename to the last: a kill midway leaves the journal,\n"
    "by which the next look at the folder puts the rest in place where nothing changed since.\n"
    "Dropped uncommitted (or on leaving a `with` block uncommitted), every target stays as it was.\n"
    "`begun`: whether a file took its place (a failure then leaves the rest to the journal).";

// os.path.join(folder, name).
py::object qglobal_os_join(const py::handle &folder, const py::handle &name) {
    // Python's own os.path.join, so an absolute `name` drops `folder`, and str or bytes come back
    // in the form they were given. adopt uses it to name the file it places, both for its error
    // and for commit's.
    return py::module_::import("os").attr("path").attr("join")(folder, name);
}

// A path as the interpreter names files (undecodable bytes as surrogates).
py::object fs_text(const std::string &path) {
    // Passing the size keeps any embedded NUL instead of cutting the text there. The decoder uses
    // the interpreter's file-system encoding. A null result means a Python error is already set,
    // so it is rethrown. reinterpret_steal then takes over the new reference without adding one.
    PyObject *text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

// The prefix, refused when it would put the folder elsewhere than in its parent.
std::string folder_prefix(py::handle prefix) {
    const std::string text = korvel::fs_path(prefix);
    // An empty prefix or one containing '/' raises ValueError before any folder is touched. For
    // example, "build-" passes as it is, while "tmp/build-" is refused.
    if (text.empty() || text.find('/') != std::string::npos)
        raise_str(PyExc_ValueError,
                  pyformat_str("a scratch folder's prefix is a name without '/', not %r", py::make_tuple(prefix)));
    return text;
}

// `folder` is never null after construction, because take() puts a fresh default ScratchFolder in
// place of the one it hands out. `path` is set once, in the constructor, and kept after close()
// and release(). That is why `path` still names the folder once held() is false.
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
        // The GIL is let go only after take(). Another thread that enters close() or release()
        // meanwhile takes the fresh, unheld folder, not the one being removed here.
        py::gil_scoped_release unlocked;
        taken->remove();
    }
    void release() {
        auto taken = take();
        py::gil_scoped_release unlocked;
        taken->release();
    }
    // This runs when Python drops an object that was never closed or released, and it removes the
    // folder with the GIL still held. After close() or release(), it acts on the fresh folder that
    // take() left behind.
    ~PyScratchFolder() {
        if (folder) folder->remove();
    }
};

// `targets` grows only on a successful adopt(), so its i-th entry names the i-th file handed to
// the batch; commit() uses that to name a failure by its index. `done` is set by commit() or
// abandon(), and after that adopt() and commit() raise ValueError.
struct PyReplacingBatch {
    std::unique_ptr<ReplacingBatch> batch = std::make_unique<ReplacingBatch>();
    py::object folder;
    std::vector<py::object> targets;  // to name a failure by
    bool done = false;

    void abandon() {
        if (done) return;
        // `done` is set before the GIL is let go, so a second caller returns at once instead of
        // abandoning twice. After a commit, `done` is already true and nothing is undone.
        done = true;
        py::gil_scoped_release unlocked;
        batch->abandon();
    }
};

}  // namespace

void bind_saving(py::module_ &m) {
    namespace dead = korvel::dead_folders;
    // The name of a scratch folder's mark, on which its live run holds a lock.
    m.attr("SCRATCH_MARK") = py::str(dead::kMarkName);
    m.def(
        "removeDeadFolders",
        [](py::handle folder, py::handle prefix) {
            const std::string path = korvel::fs_path(folder);
            const std::string head = folder_prefix(prefix);
            // The Python objects are turned into paths while the GIL is held. Only the file-system
            // sweep runs without it.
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
            // The list of Python strings is built after the GIL is back. The sweep's result is
            // only plain strings until then.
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
                         // make() reports failure as an error number rather than an exception. It
                         // is read after the GIL is regained.
                         err = made->folder->make(where, head);
                     }
                     // The error is named by `parent`, because the new folder's own name is not
                     // yet known to the caller.
                     if (err) korvel::raise_file_error(err, parent);
                     made->path = fs_text(made->folder->path());
                     return made;
                 }),
                 py::arg("parent"), py::arg("prefix"))
            .def_property_readonly("path", [](const PyScratchFolder &s) { return s.path; },
                                   "The folder's path (kept after close() and release()).")
            .def_property_readonly(
                "heldpath",
                [](const PyScratchFolder &s) {
                    // Once the folder is no longer held (closed, released or taken), heldpath
                    // falls back to `path`.
                    if (!s.folder->held()) return s.path;
                    return fs_text(s.folder->held_path());
                },
                "The path to write into the folder by while it is held: it reaches the folder this\n"
                "process holds, whatever is put at its name since; `path` once it is let go.")
            .def("close", &PyScratchFolder::close, "Remove the folder and let its lock go (again: nothing).")
            .def(
                "release", &PyScratchFolder::release,
                "Let the lock go and leave the folder, marked: the next sweep removes it (again: nothing).")
            .def("__enter__", [](py::object self) { return self; })
            .def("__exit__",
                 [](PyScratchFolder &s, py::handle, py::handle error, py::handle) {
                     // Told by the folder's path: the held one means nothing once it goes.
                     korvel::name_by_path(error, *s.folder);
                     // This close comes after name_by_path because close() replaces s.folder with
                     // a fresh one that no longer knows the held path. Returning false lets any
                     // exception from the block propagate.
                     s.close();
                     return false;
                 })
            .def("__repr__", [](const PyScratchFolder &s) {
                // "(closed)" is shown whenever the folder is not held, which includes after
                // release(), where the folder is left on disk.
                return pyformat_str("<ScratchFolder %r%s>",
                                    py::make_tuple(s.path, s.folder->held() ? "" : " (closed)"));
            });
    }, scratch_folder_doc);
    m.def(
        "isScratchFolder",
        [](py::handle folder) {
            const std::string path = korvel::fs_path(folder);
            py::gil_scoped_release unlocked;
            return scratch_folder(path);
        },
        py::arg("folder"),
        "Whether a save in progress holds `folder` as a scratch folder (SavingFolder(folder, True)):\n"
        "a private folder whose files are written plainly and put in place by other means.");
    m.def(
        "finishSaves",
        [](py::handle folder) {
            const std::string path = korvel::fs_path(folder);
            {
                py::gil_scoped_release unlocked;
                // Stale temporaries are swept without the GIL. tell_notes then runs with it held
                // again, so whatever the sweep left to say is reported after the file work.
                remove_stale_temporaries_in(path);
            }
            korvel::tell_notes();
        },
        py::arg("folder"),
        "Finish the saves of several files into `folder` that were killed midway (their journals),\n"
        "where nothing they name changed since, then remove the temporaries that killed writers left\n"
        "there; what is left is said on the standard error.");
    korvel::native_class<py::class_<PyReplacingBatch>>(m, "ReplacingBatch", [](py::class_<PyReplacingBatch> &cls) {
        cls.def(py::init([](py::handle folder) {
                     auto made = std::make_unique<PyReplacingBatch>();
                     // The folder object is kept as the caller gave it, str or bytes. Names built
                     // from it by os.path.join therefore keep that form in errors.
                     made->folder = py::reinterpret_borrow<py::object>(folder);
                     const std::string path = korvel::fs_path(folder);
                     int err;
                     {
                         py::gil_scoped_release unlocked;
                         err = made->batch->open(path);
                     }
                     // A nonzero error from open() raises a file error named by `folder`, and the
                     // half-made object is not returned.
                     if (err) korvel::raise_file_error(err, folder);
                     return made;
                 }),
                 py::arg("folder"))
            .def(
                "adopt",
                [](PyReplacingBatch &b, PyScratchFolder &scratch, py::handle name, py::handle target) {
                    // Both checks come before any file is moved. A refused adopt leaves the batch
                    // and the scratch folder untouched.
                    if (b.done) raise(PyExc_ValueError, "the batch is already committed or dropped");
                    if (!scratch.folder->held()) raise(PyExc_ValueError, "the scratch folder is no longer held");
                    py::object to = target.is_none() ? py::reinterpret_borrow<py::object>(name)
                                                     : py::reinterpret_borrow<py::object>(target);
                    const std::string src = korvel::fs_path(name), dest = korvel::fs_path(to);
                    // Example: with folder "out", name "a.bin" and target None, `named` is
                    // "out/a.bin". That is what an error here or a failed commit() reports.
                    py::object named = qglobal_os_join(b.folder, to);
                    FileReplaceError err;
                    {
                        py::gil_scoped_release unlocked;
                        // The scratch folder's descriptor is passed rather than its path, so the
                        // source is reached through the folder this process holds.
                        err = b.batch->adopt(scratch.folder->fd(), src, dest);
                    }
                    // Named as the file it was to become.
                    if (err) korvel::raise_file_error(err, named);
                    // This line is reached only on success, which keeps `targets` in step with the
                    // files the batch holds.
                    b.targets.push_back(named);
                },
                py::arg("scratch"), py::arg("name"), py::arg("target") = py::none())
            .def("commit",
                 [](PyReplacingBatch &b) {
                     if (b.done) raise(PyExc_ValueError, "the batch is already committed or dropped");
                     FilesReplaceError err;
                     {
                         py::gil_scoped_release unlocked;
                         err = b.batch->commit([] {});
                     }
                     // `done` is set whether commit() succeeded or not. A failed commit can then
                     // be neither retried nor abandoned; per the docstring, the journal is left to
                     // finish the rest.
                     b.done = true;
                     korvel::tell_notes();
                     // err.index picks out the file whose placing failed. Notes are told before
                     // this raise, so they are shown even on failure.
                     if (err) korvel::raise_file_error(err.error, b.targets[err.index]);
                 })
            .def_property_readonly("begun", [](const PyReplacingBatch &b) { return b.batch->begun(); })
            .def("abandon", &PyReplacingBatch::abandon)
            .def("__enter__", [](py::object self) { return self; })
            .def("__exit__",
                 [](PyReplacingBatch &b, py::args) {
                     // This also runs after a successful commit(), where `done` makes abandon() do
                     // nothing. A `with` block that raised before committing leaves every target
                     // as it was.
                     b.abandon();
                     return false;
                 });
    }, replacing_batch_doc);
    korvel::native_class<py::class_<SavingFolder>>(m, "SavingFolder", [](py::class_<SavingFolder> &cls) {
        cls.def(py::init([](py::handle folder, bool scratch) {
                     SavingFolder s;
                     // The path is read once, here. Later changes to the Python object do not
                     // reach the context.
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
                         // The key returned here is what __exit__ hands back to
                         // leave_saving_folder. Each entry pushes its own key, so nested `with`
                         // blocks on one object leave in reverse order.
                         key = enter_saving_folder(s.folder, s.scratch);
                     }
                     s.entered.push_back(key);
                     korvel::tell_notes();
                     return self;
                 })
            .def("__exit__", [](SavingFolder &s, py::args) {
                // An __exit__ with no matching __enter__ does nothing. leave_saving_folder is
                // called with the GIL held, unlike the entry.
                if (!s.entered.empty()) {
                    leave_saving_folder(s.entered.back(), s.scratch);
                    s.entered.pop_back();
                }
                return false;
            });
    }, saving_folder_doc);
}

}  // namespace korvel::ferrixnet
