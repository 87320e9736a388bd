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

// Whether the content of an existing lock file is what a creation writes
// into it: its process id and a line end, or nothing yet (killed between
// making the file and writing its id).
bool written_by_a_creation(int fd, const struct stat &st) {
    if (st.st_size == 0) return true;
    char text[24];
    if (st.st_size >= static_cast<off_t>(sizeof text)) return false;
    const ssize_t n = ::pread(fd, text, sizeof text, 0);
    if (n != st.st_size || n < 2 || text[n - 1] != '\n' || text[0] == '0') return false;
    for (ssize_t i = 0; i < n - 1; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

}  // namespace

LibraryLock::Outcome LibraryLock::acquire(const std::string &path) {
    release();
    Outcome out;
    // A holder removes the file before letting its lock go: a file opened
    // just before that removal is locked once it is no longer the lock
    // file, and is then opened anew.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Made here, or else one already there; never through a link (the
        // file is truncated and written below).
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        const bool made = fd >= 0;
        if (!made) {
            if (errno == EINTR) continue;
            if (errno != EEXIST) {
                out.error = errno;
                return out;
            }
            // Without blocking on a pipe of that name.
            fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0) {
                const int err = errno;
                if (err == ENOENT || err == EINTR) continue;  // removed in between by its holder
                if (err == ELOOP) out.foreign = "a symbolic link";
                else if (err == EISDIR) out.foreign = "a folder";
                else if (err == ENXIO || err == ENODEV) out.foreign = "not a regular file";
                else out.error = err;
                return out;
            }
        }
        struct stat own;
        if (::fstat(fd, &own) != 0) {
            out.error = errno;
            ::close(fd);
            return out;
        }
        // A file with another name besides this one is someone's file
        // under a second name: writing the id would overwrite it.
        if (!S_ISREG(own.st_mode) || own.st_nlink != 1) {
            out.foreign = !S_ISREG(own.st_mode) ? "not a regular file" : "a file with other names (a hard link)";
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
        if (!made && !written_by_a_creation(fd, own)) {
            out.foreign = "a file that holds no process id";
            ::close(fd);
            return out;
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
