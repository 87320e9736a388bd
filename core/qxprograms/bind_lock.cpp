// The lock of a model set in a folder (library_lock.hpp): taken by every
// creation of the set, and by SetLock for a caller that writes the set's
// folder around a creation (a training that replaces the set and its
// weights together), so that one refuses the other while it writes.
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "bindings.hpp"
#include "creation.hpp"
#include "module_init.hpp"
#include "pyfiles.hpp"

namespace korvel::qxprograms {

// Raises QXProgramError for a path in the set's folder that no creation left. The message names
// the set, the folder, the path's role and what it is, and says it was left as it is.
void refuse_foreign(const py::object &name, const py::object &outputdir, const char *role, const py::object &path,
                    const py::object &what) {
    raise_str(qglobal("QXProgramError"),
              pyformat_str("the model set %r cannot be written into the folder %r: its %s %s %s; it was left as it "
                           "is: move or rename it, or write the set into another folder",
                           py::make_tuple(name, outputdir, role, path, what)));
}

// Takes "<name>.lock" in `outputdir`. Returns true once the lock is held, and false only when it
// failed with ENOENT and `missing_ok` is set. Every other outcome raises: a foreign file is
// refused by name, another errno becomes a file error, and a lock held elsewhere becomes
// QXProgramError naming its holder.
bool take_set_lock(LibraryLock &lock, const py::object &outputdir, const py::object &name, bool missing_ok) {
    py::object lockfile = path_join(outputdir, pyformat_str("%s.lock", py::make_tuple(name)));
    const std::string path = fs_path(lockfile);
    LibraryLock::Outcome got;
    {
        // The GIL is let go while `acquire` works on the file, so other Python threads are not
        // held up. No Python object is touched until the scope ends.
        py::gil_scoped_release unlocked;
        got = lock.acquire(path);
    }
    if (got.held) return true;
    if (got.foreign)
        refuse_foreign(name, outputdir, "lock file", lockfile,
                       pyformat_str("is %s, not a lock a creation left", py::make_tuple(got.foreign)));
    if (got.error) {
        if (got.error == ENOENT && missing_ok) return false;
        raise_file_error(got.error, lockfile);
    }
    // A holder equal to our pid means another lock of this same process, such as a second SetLock.
    // Zero means the holder has not yet written its id.
    py::object who = got.holder == static_cast<long>(::getpid())
                         ? py::object(py::str("in this process"))
                         : got.holder ? py::object(pyformat_str("process %d", py::make_tuple(got.holder)))
                                      : py::object(py::str("a process that has not yet written its id"));
    raise_str(qglobal("QXProgramError"),
              pyformat_str("the model set %r in the folder %r is being written by another creation or training "
                           "(%s): try again once it has finished, or write the set into another folder (lock file "
                           "%s)",
                           py::make_tuple(name, outputdir, who, lockfile)));
}

namespace {

struct SetLock {
    LibraryLock lock;
};

const char *const set_lock_doc =
    "SetLock(outputdir, modulename)\n\n"
    "The lock that model-set creation holds on the set `modulename` in the folder `outputdir`\n"
    "(the file \"<name>.lock\" there, the name reduced and lower-cased as creation does), taken\n"
    "now for the caller: a creation of that set into that folder, or another SetLock, is\n"
    "refused by name (QXProgramError) until it is released.  The folder must exist.  A context\n"
    "manager; release() lets it go, as does the end of the process, however it ends.";

}  // namespace

void bind_lock(py::module_ m) {
    korvel::native_class<py::class_<SetLock>>(m, "SetLock", [](py::class_<SetLock> &cls) {
        cls.def(py::init([](py::object outputdir, py::object modulename) {
                     // The name is reduced and lower-cased as creation does, so both reach the
                     // same lock file. An empty result is refused before the folder is touched.
                     py::object name = qglobal("CCharOnlys")(modulename, py::arg("extended") = true).attr("lower")();
                     if (!truth(name))
                         raise_str(PyExc_ValueError,
                                   pyformat_str("no model-set name in %r", py::make_tuple(modulename)));
                     auto held = std::make_unique<SetLock>();
                     // With `missing_ok` false, a missing folder raises. The object is therefore
                     // returned only with its lock held.
                     take_set_lock(held->lock, outputdir, name, false);
                     return held;
                 }),
                 py::arg("outputdir"), py::arg("modulename"))
            .def("release", [](SetLock &s) { s.lock.release(); }, "Let the lock go (again: nothing).")
            .def("__enter__", [](py::object self) { return self; })
            .def("__exit__", [](SetLock &s, py::args) {
                // Returning false lets an exception raised inside the `with` block propagate after
                // the lock is released.
                s.lock.release();
                return false;
            });
    }, set_lock_doc);
}

}  // namespace korvel::qxprograms
