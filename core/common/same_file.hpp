// Whether two paths name one file: the same device and inode, so also
// through another spelling of a path, a symbolic link or a hard link.  An
// output of a call checked against its inputs so, before it is written,
// never takes the place of what it is made from.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace korvel {

// False when either does not exist or cannot be looked at.
inline bool same_file(const std::string &a, const std::string &b) {
    std::error_code ignored;
    return std::filesystem::equivalent(a, b, ignored);
}

// A file's identity, to compare many paths with one file.
struct FileId {
    unsigned long long dev = 0, ino = 0;
    bool present = false;  // false: nothing there, or nothing to look at
    bool operator==(const FileId &o) const { return present && o.present && dev == o.dev && ino == o.ino; }
};

// The file `path` names, reached through links when `follow`.
inline FileId file_id(const std::string &path, bool follow = true) {
    struct stat st;
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return {};
    return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino), true};
}

// Whether removing the entry `path` takes the file `file` away: the entry
// is that file, or a folder holding it at any depth.  Links are removed,
// never followed, so neither the entry nor a link inside it counts for the
// file it leads to.
inline bool holds_file(const std::string &path, const FileId &file) {
    if (!file.present) return false;
    if (file_id(path, false) == file) return true;
    std::error_code err;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, err))) return false;
    std::filesystem::recursive_directory_iterator it(path, std::filesystem::directory_options::skip_permission_denied,
                                                     err);
    for (const std::filesystem::recursive_directory_iterator end; !err && it != end; it.increment(err))
        if (file_id(it->path().string(), false) == file) return true;
    return false;
}

}  // namespace korvel
