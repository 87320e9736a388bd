// Files the package holds while it writes them: an exclusive flock(2) that
// marks a live writer, and the naming of an unnamed (O_TMPFILE) file once
// it is whole.  Plain POSIX (and /proc on Linux).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvel {

// An exclusive lock on `fd`, held until the descriptor is closed, waiting
// out a sweep that holds it for the moment it looks; false with errno when
// the file system keeps no locks.
inline bool lock_exclusive(int fd) {
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return false;
    return true;
}

// Gives the unnamed file open as `fd` the name `name` (relative to the
// folder `dirfd`, or AT_FDCWD), through /proc, which needs no privilege:
// 0, or the errno of the failed link.
inline int name_unnamed(int fd, int dirfd, const std::string &name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

}  // namespace korvel
