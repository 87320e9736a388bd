// The lock of a model set being written (library_lock.hpp).
#include "library_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "dead_folders.hpp"

namespace korvel::qxprograms {
namespace {

// The first line of every lock file a creation writes; its process id
// follows on the second.
const char kLockMark[] = "korvel model-set lock: held by the creation or training that writes this set\n";
constexpr std::size_t kMarkSize = sizeof kLockMark - 1;
const char kForeign[] = "a file without the mark of a creation's lock";

enum class Marked { Yes, Not_yet, No };

// Whether `text` is what a creation writes: the mark line (then its id),
// or the start of it (a file made and not yet written: empty, or cut).
Marked marked(const char *text, std::size_t n) {
    if (n >= kMarkSize) return std::memcmp(text, kLockMark, kMarkSize) == 0 ? Marked::Yes : Marked::No;
    return std::memcmp(text, kLockMark, n) == 0 ? Marked::Not_yet : Marked::No;
}

Marked marked(int fd) {
    char text[kMarkSize];
    const ssize_t n = ::pread(fd, text, sizeof text, 0);
    if (n < 0) return Marked::No;
    return marked(text, static_cast<std::size_t>(n));
}

// The process id a holder wrote into the lock file, 0 when none is there
// (yet), -1 when the file bears no mark.  A holder writes its id just after
// taking the lock, over what a creation that is gone left: an id naming a
// process that no longer runs is read again for a moment.
long holder_of(int fd) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        char text[kMarkSize + 32];
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
        const Marked m = marked(text, got);
        if (m == Marked::No) return -1;
        if (m == Marked::Yes) {
            text[got] = '\0';
            char *end = nullptr;
            const char *id = text + kMarkSize;
            const long pid = std::strtol(id, &end, 10);
            if (end != id && pid > 0 && *end == '\n' && !dead_folders::gone(pid)) return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

std::string folder_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

LibraryLock::Outcome LibraryLock::acquire(const std::string &path) {
    release();
    Outcome out;
    const std::string text = std::string(kLockMark) + std::to_string(static_cast<long>(::getpid())) + "\n";
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const int dirfd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        out.error = errno;
        return out;
    }
    struct DirCloser {
        int fd;
        ~DirCloser() { ::close(fd); }
    } dir_closer{dirfd};
    // A holder removes the file before letting its lock go: a file opened
    // just before that removal is locked once it is no longer the lock
    // file, and is then opened anew.  A file made and not yet written is
    // looked at again once its maker has written it.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Made here, marked and locked as it appears, or else one already there.
        const dead_folders::LockedFile made = dead_folders::make_locked_file(dirfd, name, text);
        int fd = made.fd;
        if (fd >= 0) {
            struct stat own;
            if (::fstat(fd, &own) != 0) {
                out.error = errno;
                ::unlinkat(dirfd, name.c_str(), 0);
                ::close(fd);
                return out;
            }
            return held(fd, own, path);
        }
        if (made.error == EINTR) continue;
        if (made.error != EEXIST) {
            out.error = made.error;
            return out;
        }
        // Without blocking on a pipe of that name, never through a link
        // (the file is written below).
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
                const long holder = holder_of(fd);
                ::close(fd);
                if (holder < 0) {
                    out.foreign = kForeign;
                    return out;
                }
                out.holder = holder;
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
        // Only a file that bears the mark is taken over: any other is the
        // user's, whatever it holds.
        const Marked m = marked(fd);
        if (m != Marked::Yes) {
            ::close(fd);
            if (m == Marked::Not_yet && locked && attempt < 50) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            out.foreign = kForeign;
            return out;
        }
        struct stat now;
        if (locked && (::stat(path.c_str(), &now) != 0 || now.st_dev != own.st_dev || now.st_ino != own.st_ino)) {
            ::close(fd);
            continue;
        }
        // Written over the mark it repeats, then cut to length: the file
        // bears the mark at every moment.
        errno = 0;
        if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
            ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
            out.error = errno ? errno : EIO;
            ::close(fd);
            return out;
        }
        return held(fd, own, path);
    }
    out.error = EAGAIN;
    return out;
}

LibraryLock::Outcome LibraryLock::held(int fd, const struct stat &own, const std::string &path) {
    fd_ = fd;
    dev_ = own.st_dev;
    ino_ = own.st_ino;
    path_ = path;
    Outcome out;
    out.held = true;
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
