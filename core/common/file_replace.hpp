// Replacing a file's content so that a failure never leaves it truncated:
// the new bytes go to a fresh file in the same folder, which is then renamed
// over the target.  Plain POSIX; callers turn the error number into their
// language's file error.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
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

inline bool write_all(int fd, const std::string &bytes) {
    const char *p = bytes.data();
    size_t left = bytes.size();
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

}  // namespace file_replace_detail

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

// Make `bytes` the content of `path`.  The previous content stays whole
// until the rename; a replaced file keeps its permission bits, a new file
// gets the ones the process's umask allows (as open() would).  When the
// folder refuses new files but the file itself is writable, the file is
// rewritten in place instead.
inline FileReplaceError replace_file(const std::string &path, const std::string &bytes) {
    using namespace file_replace_detail;
    if (FileReplaceError pre = check_replaceable(path)) return pre;
    const std::string real = resolved_target(path);
    struct stat st;
    const bool existed = ::stat(real.c_str(), &st) == 0;
    const std::string folder = folder_of(real);
    const std::string stem = folder + "/." + base_of(real) + "." + std::to_string(::getpid()) + ".";

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        tmp = stem + std::to_string(unique_number()) + ".tmp";
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        int err = errno;
        if (existed && (err == EACCES || err == EPERM)) {
            int direct = ::open(real.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (direct < 0) return {errno};
            bool ok = write_all(direct, bytes);
            int werr = errno;
            if (::close(direct) != 0 && ok) return {errno};
            if (!ok) return {werr};
            return {};
        }
        return {err};
    }

    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return FileReplaceError{err};
    };
    if (!write_all(fd, bytes)) return fail(errno);
    if (existed && ::fchmod(fd, st.st_mode & 07777) != 0) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return {err};
    }
    if (::rename(tmp.c_str(), real.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return {err};
    }
    int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace korvel
