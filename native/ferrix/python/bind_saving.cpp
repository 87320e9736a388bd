// SavingFolder: the Python face of the folders being saved into
// (save_folders.hpp), a context that holds a folder's use for the length of
// a `with` block; and the sweep of build folders left by killed saves.
#include <string>
#include <vector>

#include "bindings.hpp"
#include "dead_folders.hpp"
#include "pyfiles.hpp"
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

}  // namespace

void bind_saving(py::module_ &m) {
    m.def(
        "removeDeadFolders",
        [](py::handle folder, const std::string &prefix) {
            const std::string path = korvel::fs_path(folder);
            py::gil_scoped_release unlocked;
            korvel::dead_folders::remove_dead_folders(path, prefix);
        },
        py::arg("folder"), py::arg("prefix"),
        "Remove from `folder` this user's folders named `prefix`<pid>-<random> whose maker process\n"
        "is gone (a save killed midway leaves its build folder behind).");
    py::class_<SavingFolder>(m, "SavingFolder", saving_folder_doc)
        .def(py::init([](py::handle folder, bool scratch) {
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
}

}  // namespace korvel::ferrixnet
