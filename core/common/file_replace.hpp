// Replacing a file's content so that a failure never leaves it truncated:
// the new bytes go to a fresh file in the same folder, which is synced and
// then renamed over the target.  Plain POSIX; callers turn the error number
// into their language's file error.
//
// The fresh file is hidden and named after its target and its writer:
// ".<name>.<pid>.<n>.tmp", <name> cut to its first 219 bytes so that the
// temporary's name is no longer than a folder entry may be.  A writer
// killed before the rename leaves it behind; the next replacement of the
// same target removes the ones whose process is gone (or that are more
// than a day old).  A save that writes many files into one folder sweeps
// the folder once instead (remove_stale_temporaries_in) and then replaces
// each file without looking again: a look per file would list the folder
// once per file it holds.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>

namespace korvel {

struct FileReplaceError {
    int error = 0;  // errno value; 0 when the replacement succeeded
    explicit operator bool() const { return error != 0; }
};

namespace file_replace_detail {

inline std::string folder_of(const std::string &path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

inline std::string base_of(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline bool write_all(int fd, const char *p, size_t left) {
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

inline unsigned long long unique_number() {
    static std::atomic<unsigned long long> counter{0};
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return (static_cast<unsigned long long>(now) & 0xffffffffull) * 1000003ull + counter++;
}

// The file that a link names: replacing the link itself would cut it loose.
inline std::string resolved_target(const std::string &path) {
    struct stat lst;
    if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return path;
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) != nullptr) return buf;
    return path;  // a dangling link: written as a plain file, as open() would not
}

// The part of a target's name that its temporaries carry: a target may
// have a name as long as a folder entry may be (255 bytes), and ".", ".",
// a process id of up to 9 digits, ".", a number of up to 20 digits and
// ".tmp" must fit beside it.
inline std::string temporary_stem(const std::string &base) {
    constexpr std::size_t room = 255 - (1 + 1 + 9 + 1 + 20 + 4);
    return base.size() <= room ? base : base.substr(0, room);
}

inline std::string temporary_prefix(const std::string &real) {
    return folder_of(real) + "/." + temporary_stem(base_of(real)) + ".";
}

// The writer's process id of a temporary of the target named `base`
// (".<base>.<pid>.<n>.tmp"), or 0 when `name` is no such temporary.
inline long temporary_owner(const std::string &name, const std::string &base) {
    const std::string head = "." + temporary_stem(base) + ".";
    const std::string tail = ".tmp";
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return 0;
    const std::string middle = name.substr(head.size(), name.size() - head.size() - tail.size());
    const auto dot = middle.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == middle.size()) return 0;
    for (size_t i = 0; i < middle.size(); ++i)
        if (i != dot && (middle[i] < '0' || middle[i] > '9')) return 0;
    if (dot > 9) return 0;
    return std::strtol(middle.substr(0, dot).c_str(), nullptr, 10);
}

// The writer's process id of a temporary of any target (".<name>.<pid>.<n>.tmp"),
// or 0 when `name` is no such temporary.
inline long any_temporary_owner(const std::string &name) {
    const std::string tail = ".tmp";
    if (name.size() < 1 + tail.size() || name[0] != '.' ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return 0;
    const std::size_t end = name.size() - tail.size();  // just past <n>
    const std::size_t n_dot = name.rfind('.', end - 1);
    if (n_dot == std::string::npos || n_dot == 0 || n_dot + 1 == end) return 0;
    const std::size_t pid_dot = name.rfind('.', n_dot - 1);
    // the name part holds at least one byte: "." <name> "." <pid>
    if (pid_dot == std::string::npos || pid_dot < 2 || pid_dot + 1 == n_dot) return 0;
    return temporary_owner(name, name.substr(1, pid_dot - 1));
}

// Removes the temporary `path` of writer `owner` when that process no longer
// runs, or when it is more than a day old (a process id may have been given
// to another process since).  A writer that still runs keeps its own.
inline void remove_if_stale(const std::string &path, long owner, std::time_t now) {
    if (owner <= 0 || owner == static_cast<long>(::getpid())) return;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const bool gone = ::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH;
    const bool old = now - st.st_mtime > 24 * 3600;
    if (gone || old) ::unlink(path.c_str());
}

// Remove the temporaries that earlier writers of `real` left behind.
inline void remove_stale_temporaries(const std::string &real) {
    const std::string folder = folder_of(real);
    const std::string base = base_of(real);
    DIR *dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    const std::time_t now = std::time(nullptr);
    while (struct dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        remove_if_stale(folder + "/" + name, temporary_owner(name, base), now);
    }
    ::closedir(dir);
}

}  // namespace file_replace_detail

// Remove the temporaries that earlier writers of any file of `folder` left
// behind: the one look at the folder of a save that writes many files.
inline void remove_stale_temporaries_in(const std::string &folder) {
    using namespace file_replace_detail;
    DIR *dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    const std::time_t now = std::time(nullptr);
    while (struct dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        remove_if_stale(folder + "/" + name, any_temporary_owner(name), now);
    }
    ::closedir(dir);
}

// The error that opening `path` for writing would meet before anything is
// written: an empty name or a missing folder (ENOENT), a folder (EISDIR),
// a file the process may not write (EACCES).
inline FileReplaceError check_replaceable(const std::string &path) {
    if (path.empty()) return {ENOENT};
    const std::string real = file_replace_detail::resolved_target(path);
    struct stat st;
    if (::stat(real.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {EISDIR};
        // A file its owner made read-only stays protected: the rename
        // would otherwise replace what open() refuses to write.
        if (::access(real.c_str(), W_OK) != 0) return {errno};
        return {};
    }
    const std::string folder = file_replace_detail::folder_of(real);
    if (::stat(folder.c_str(), &st) != 0) return {errno};
    if (!S_ISDIR(st.st_mode)) return {ENOTDIR};
    return {};
}

// A replacement written piece by piece: `open` makes the temporary file,
// `write` adds to it, `commit` puts it in place of the target; a
// replacement that is abandoned (or never committed) leaves the target as
// it was.  A replaced file keeps its permission bits, a new file gets the
// ones the process's umask allows (as open() would).  When the folder
// refuses new files but the file itself is writable, the file is rewritten
// in place instead.
class ReplacingFile {
public:
    ReplacingFile() = default;
    ReplacingFile(const ReplacingFile &) = delete;
    ReplacingFile &operator=(const ReplacingFile &) = delete;
    ~ReplacingFile() { abandon(); }

    bool is_open() const { return fd_ >= 0; }

    // `swept`: the caller has already removed the folder's stale
    // temporaries (remove_stale_temporaries_in) for this save.
    FileReplaceError open(const std::string &path, bool swept = false) {
        using namespace file_replace_detail;
        abandon();
        if (FileReplaceError pre = check_replaceable(path)) return pre;
        real_ = resolved_target(path);
        struct stat st;
        existed_ = ::stat(real_.c_str(), &st) == 0;
        mode_ = existed_ ? (st.st_mode & 07777) : 0;
        if (!swept) remove_stale_temporaries(real_);
        const std::string stem = temporary_prefix(real_) + std::to_string(::getpid()) + ".";
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            tmp_ = stem + std::to_string(unique_number()) + ".tmp";
            fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        if (fd_ >= 0) return {};
        const int err = errno;
        tmp_.clear();
        if (existed_ && (err == EACCES || err == EPERM)) {
            fd_ = ::open(real_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd_ < 0) return {errno};
            return {};
        }
        return {err};
    }

    FileReplaceError write(const char *data, size_t size) {
        if (fd_ < 0) return {EBADF};
        if (!file_replace_detail::write_all(fd_, data, size)) return {errno};
        return {};
    }
    FileReplaceError write(const std::string &bytes) { return write(bytes.data(), bytes.size()); }

    FileReplaceError commit() {
        using namespace file_replace_detail;
        if (fd_ < 0) return {EBADF};
        if (tmp_.empty()) {  // rewritten in place
            const int fd = fd_;
            fd_ = -1;
            if (::close(fd) != 0) return {errno};
            return {};
        }
        auto fail = [&](int err) {
            abandon();
            return FileReplaceError{err};
        };
        if (existed_ && ::fchmod(fd_, mode_) != 0) return fail(errno);
        if (::fsync(fd_) != 0) return fail(errno);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            int err = errno;
            ::unlink(tmp_.c_str());
            tmp_.clear();
            return {err};
        }
        if (::rename(tmp_.c_str(), real_.c_str()) != 0) {
            int err = errno;
            ::unlink(tmp_.c_str());
            tmp_.clear();
            return {err};
        }
        tmp_.clear();
        int dfd = ::open(folder_of(real_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
        return {};
    }

    // Drop the replacement: the target stays as it was (a file rewritten in
    // place keeps what was written so far).
    void abandon() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (!tmp_.empty()) ::unlink(tmp_.c_str());
        tmp_.clear();
    }

private:
    int fd_ = -1;
    std::string tmp_;  // empty when the target is rewritten in place
    std::string real_;
    bool existed_ = false;
    mode_t mode_ = 0;
};

// A temporary for `path` that its writer fills by other means (a stream of
// the interpreter, say) and then puts in place with commit_temporary.  It
// is named as the replacement's temporaries are, so that one a killed
// writer leaves goes with the next replacement of `path`; the stale ones
// go now.
inline std::string temporary_for(const std::string &path) {
    using namespace file_replace_detail;
    const std::string real = resolved_target(path);
    remove_stale_temporaries(real);
    return temporary_prefix(real) + std::to_string(::getpid()) + "." + std::to_string(unique_number()) + ".tmp";
}

// Puts the closed temporary `tmp` of temporary_for in place of `path`:
// synced, given the replaced file's permission bits, renamed over it, the
// folder synced.  On failure the temporary is removed and `path` stays.
inline FileReplaceError commit_temporary(const std::string &tmp, const std::string &path) {
    using namespace file_replace_detail;
    const std::string real = resolved_target(path);
    int err = 0;
    const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {errno};
    struct stat st;
    if (::stat(real.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) err = errno;
    if (!err && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    if (!err && ::rename(tmp.c_str(), real.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return {err};
    }
    const int dfd = ::open(folder_of(real).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

// Make `bytes` the content of `path`; the previous content stays whole
// until the rename.  `swept` as for ReplacingFile::open.
inline FileReplaceError replace_file(const std::string &path, const std::string &bytes, bool swept = false) {
    ReplacingFile file;
    if (FileReplaceError err = file.open(path, swept)) return err;
    if (FileReplaceError err = file.write(bytes)) return err;
    return file.commit();
}

}  // namespace korvel
