// The lock of a model set being written (library_lock.hpp).
#include "library_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "dead_folders.hpp"

namespace korvel::qxprograms {
namespace {

// The process id a holder wrote into the lock file.  A holder writes it
// just after taking the lock, over what a creation that is gone left: an
// empty file, or one naming a process that no longer runs, is read again
// for a moment.
long holder_of(int fd) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        char text[32];
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        if (n > 0) {
            text[n] = '\0';
            char *end = nullptr;
            const long pid = std::strtol(text, &end, 10);
            if (end != text && pid > 0 && (*end == '\n' || *end == '\0') && !dead_folders::gone(pid)) return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

}  // namespace

LibraryLock::Outcome LibraryLock::acquire(const std::string &path) {
    release();
    Outcome out;
    // A holder removes the file before letting its lock go: a file opened
    // just before that removal is locked once it is no longer the lock
    // file, and is then opened anew.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Never through a link: the file is truncated and written below.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            if (errno == EINTR) continue;
            out.error = errno;
            return out;
        }
        struct stat own;
        if (::fstat(fd, &own) != 0) {
            out.error = errno;
            ::close(fd);
            return out;
        }
        if (!S_ISREG(own.st_mode)) {  // a pipe or a device of that name
            out.error = EINVAL;
            ::close(fd);
            return out;
        }
        bool locked = true;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (err == EWOULDBLOCK) {
                out.holder = holder_of(fd);
                ::close(fd);
                return out;
            }
            if (err == EINTR) {
                ::close(fd);
                continue;
            }
            // No locks on this file system (ENOLCK, EOPNOTSUPP...): the
            // creation goes on as it would without the lock.
            locked = false;
        }
        struct stat now;
        if (locked && (::stat(path.c_str(), &now) != 0 || now.st_dev != own.st_dev || now.st_ino != own.st_ino)) {
            ::close(fd);
            continue;
        }
        const std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
        errno = 0;
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
            out.error = errno ? errno : EIO;
            ::unlink(path.c_str());
            ::close(fd);
            return out;
        }
        fd_ = fd;
        dev_ = own.st_dev;
        ino_ = own.st_ino;
        path_ = path;
        out.held = true;
        return out;
    }
    out.error = EAGAIN;
    return out;
}

void LibraryLock::release() {
    if (fd_ < 0) return;
    // Removed while still locked, and only when it is still this lock's file.
    struct stat now;
    if (::stat(path_.c_str(), &now) == 0 && now.st_dev == dev_ && now.st_ino == ino_) ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
}

}  // namespace korvel::qxprograms
