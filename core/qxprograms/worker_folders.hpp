// The source folders of the creations running in this process, by the path
// each is held by and the path it was made at.  The code worker writes into
// one through its held path (/proc/<pid>/fd/<n>); the error it prints for a
// failed molecule names it by its path instead (held_names.hpp).  A pool's
// processes, forked from the creator while it runs, find the creator's.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "dead_folders.hpp"
#include "held_names.hpp"

namespace korvel::qxprograms {
namespace py = pybind11;

// Read and changed with the GIL held.
inline std::vector<std::pair<std::string, std::string>> &worker_folders() {
    static std::vector<std::pair<std::string, std::string>> folders;
    return folders;
}

// While it lives, `folder` (when held) is one of them.
class WorkerFolderNames {
public:
    explicit WorkerFolderNames(const dead_folders::ScratchFolder &folder) {
        if (!folder.held()) return;
        held_ = folder.held_path();
        worker_folders().emplace_back(held_, folder.path());
    }
    ~WorkerFolderNames() {
        if (held_.empty()) return;
        auto &all = worker_folders();
        auto it = std::find_if(all.begin(), all.end(), [&](const auto &f) { return f.first == held_; });
        if (it != all.end()) all.erase(it);
    }
    WorkerFolderNames(const WorkerFolderNames &) = delete;
    WorkerFolderNames &operator=(const WorkerFolderNames &) = delete;

private:
    std::string held_;
};

// `error` naming each of them by its path.
inline void name_worker_folders(const py::handle &error) {
    for (const auto &f : worker_folders()) name_by_path(error, f.first, f.second);
}

}  // namespace korvel::qxprograms
