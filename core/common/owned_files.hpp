// Whether a path is a file the package wrote: a regular file, not a
// symbolic link, that begins with the signature its writer puts first.
// Anything else at a name the package writes is the user's, and a refusal
// names what it is.  Plain POSIX: nothing is followed through a link, and
// nothing waits on a pipe or opens a device.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvel::owned_files {

// What a non-directory, non-regular entry of mode `mode` is, for a refusal.
inline const char *kind_of_mode(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    return "not a regular file";  // a pipe, a device, a socket
}

// The first `size` bytes of the regular file `path` (fewer when it is
// shorter) into `head`: nullptr then, else what `path` is for a refusal
// ("missing", "a symbolic link", "a folder", "not a regular file", "not
// readable").
inline const char *head_of(const std::string &path, std::size_t size, std::string &head) {
    head.clear();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? "missing" : "not readable";
    if (!S_ISREG(st.st_mode)) return kind_of_mode(st.st_mode);
    if (size == 0) return nullptr;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Replaced between the look and the opening.
        if (errno == ELOOP) return "a symbolic link";
        if (errno == ENOENT) return "missing";
        return "not readable";
    }
    struct stat opened;
    if (::fstat(fd, &opened) != 0) {
        ::close(fd);
        return "not readable";
    }
    if (!S_ISREG(opened.st_mode)) {
        ::close(fd);
        return kind_of_mode(opened.st_mode);
    }
    head.resize(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(fd, &head[got], size - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            head.clear();
            return "not readable";
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    head.resize(got);
    return nullptr;
}

// nullptr when `path` is a regular file (not a link) whose first bytes are
// `signature` (an empty one: any regular file); else what it is, for a
// refusal: "missing", "a symbolic link", "a folder", "not a regular file",
// "not readable", or "a file" (one that does not begin so).
inline const char *foreign_entry(const std::string &path, const std::string &signature = std::string()) {
    std::string head;
    if (const char *what = head_of(path, signature.size(), head)) return what;
    return head == signature ? nullptr : "a file";
}

}  // namespace korvel::owned_files
