// Scratch folders and lock files of the package, and the sweep of what runs
// killed midway left of them.  Plain POSIX (and O_TMPFILE, /proc on Linux).
//
// What the package made it knows by a mark it wrote, and a live run by a
// lock it holds, never by a name: a folder named like a scratch folder, or a
// file at a lock's name, may be the user's.  A scratch folder
// "<prefix><pid>-<random>" holds the file kMarkName with the text
// kMarkText, on which its maker holds an exclusive flock(2) for the life of
// the folder.  The system drops a flock when its last holder ends, however
// it ends, and a process id given to another process since never holds it:
// a sweep removes a folder of the prefix only when it bears the mark and its
// lock is free.  A folder without the mark (the user's, or one an earlier
// version made) is never removed.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "held_files.hpp"

namespace korvel::dead_folders {

inline bool gone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

inline constexpr char kMarkName[] = ".korvel-scratch";
inline constexpr char kMarkText[] =
    "korvel scratch folder: removed by the package once the run that holds a lock on this file is gone\n";

// A file made by make_locked_file.
struct LockedFile {
    int fd = -1;          // open read-write, close-on-exec; -1 with `error` set
    bool locked = false;  // false: the file system keeps no locks
    int error = 0;
};

namespace detail {

inline bool write_all_at(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

inline bool no_locks_here(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS; }

// Removes the scratch folder `path` and what it holds, its mark last: what
// cannot go (its parent read-only, a file that stays) keeps the mark, and
// the next sweep takes it once it can, where a folder emptied of its mark
// would stay for good.
inline void remove_marked(const std::string &path) {
    std::error_code ec;
    bool left = false;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == kMarkName) continue;
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);  // links inside are removed, never followed
        if (std::filesystem::symlink_status(it->path(), ignored).type() != std::filesystem::file_type::not_found)
            left = true;
    }
    if (ec || left) return;
    // Asked with the mark still in it, rmdir says ENOTEMPTY (EEXIST on some
    // systems) only when the folder itself could go; a parent that cannot
    // be written says so first (EACCES, EPERM, EROFS).
    if (::rmdir(path.c_str()) == 0) return;
    if (errno != ENOTEMPTY && errno != EEXIST) return;
    ::unlink((path + "/" + kMarkName).c_str());
    ::rmdir(path.c_str());
}

}  // namespace detail

// Makes the file `name` in the folder open as `dirfd`,
// holding `text` and locked (flock, exclusive) by the returned descriptor.
// Where the system allows, the file appears at its name already whole and
// locked (an unnamed file linked in); elsewhere it is made empty, then
// locked, then written, so that a reader that finds it unlocked finds it
// empty.  A name already taken gives EEXIST and changes nothing.
inline LockedFile make_locked_file(int dirfd, const std::string &name, const std::string &text) {
    LockedFile out;
#if defined(__linux__) && defined(O_TMPFILE)
    {
        const int fd = ::openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
        if (fd >= 0) {
            bool locked = lock_exclusive(fd);
            const int lock_err = errno;
            if (!locked && !detail::no_locks_here(lock_err)) {
                ::close(fd);
                out.error = lock_err;
                return out;
            }
            if (!detail::write_all_at(fd, text)) {
                out.error = errno ? errno : EIO;
                ::close(fd);
                return out;
            }
            const int err = name_unnamed(fd, dirfd, name);
            if (err == 0) {
                out.fd = fd;
                out.locked = locked;
                return out;
            }
            ::close(fd);
            if (err != ENOENT && err != EPERM && err != EOPNOTSUPP && err != EXDEV) {
                out.error = err;
                return out;
            }
            // No /proc to link through: made the other way below.
        }
    }
#endif
    int fd;
    do fd = ::openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        out.error = errno;
        return out;
    }
    bool locked = lock_exclusive(fd);
    if (!locked && !detail::no_locks_here(errno)) {
        out.error = errno;
        ::unlinkat(dirfd, name.c_str(), 0);
        ::close(fd);
        return out;
    }
    if (!detail::write_all_at(fd, text)) {
        out.error = errno ? errno : EIO;
        ::unlinkat(dirfd, name.c_str(), 0);
        ::close(fd);
        return out;
    }
    out.fd = fd;
    out.locked = locked;
    return out;
}

// A scratch folder this process made and holds (see the top of the file).
// Forked processes share the lock (it goes when the last holder ends), but
// only the maker removes the folder or lets the lock go.
class ScratchFolder {
public:
    ScratchFolder() = default;
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    // A folder dropped without remove() or keep() stays marked: the next
    // sweep after the lock goes removes it.
    ~ScratchFolder() { release(); }

    // Makes "<parent>/<prefix><pid>-<random>" (mode 0700), marked and
    // locked; 0, or the error number.  On a file system that keeps no locks
    // the folder is left unmarked: nothing could tell a live one from a
    // dead one, so no sweep ever takes it.
    int make(const std::string &parent, const std::string &prefix) {
        release();
        if (prefix.find('/') != std::string::npos) return EINVAL;  // a folder elsewhere than in `parent`
        static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
        std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                             (static_cast<std::uint64_t>(::getpid()) << 40);
        try {
            std::random_device device;
            seed ^= (static_cast<std::uint64_t>(device()) << 32) ^ device();
        } catch (...) {
            // the clock and the process id alone: mkdir refuses a name taken
        }
        std::mt19937_64 pick(seed);
        const std::string head =
            (parent.empty() ? std::string(".") : parent) + "/" + prefix + std::to_string(::getpid()) + "-";
        std::string path;
        int err = EEXIST;
        for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
            path = head;
            for (int i = 0; i < 8; ++i) path += letters[pick() % (sizeof letters - 1)];
            err = ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno;
        }
        if (err) return err;
        const int dirfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirfd < 0) {
            err = errno;
            ::rmdir(path.c_str());
            return err;
        }
        LockedFile mark = make_locked_file(dirfd, kMarkName, kMarkText);
        if (mark.fd >= 0 && !mark.locked) {
            ::unlinkat(dirfd, kMarkName, 0);
            ::close(mark.fd);
            mark.fd = -1;
        }
        ::close(dirfd);
        if (mark.error) {
            ::rmdir(path.c_str());
            return mark.error;
        }
        fd_ = mark.fd;
        path_ = path;
        maker_ = ::getpid();
        return 0;
    }

    const std::string &path() const { return path_; }
    bool held() const { return !path_.empty(); }

    // Removes the folder and what it holds (while still locked), then lets
    // the lock go.  Again: nothing.
    void remove() {
        if (path_.empty()) return;
        if (::getpid() == maker_) detail::remove_marked(path_);
        release();
    }

    // Lets the lock go, the folder and its mark staying: a killed run's
    // folder, which the next sweep removes.
    void release() {
        if (fd_ >= 0) {
            if (::getpid() == maker_) ::flock(fd_, LOCK_UN);  // for the forked holders too
            ::close(fd_);
        }
        fd_ = -1;
        path_.clear();
    }

    // Removes the mark, then lets the lock go: the folder is the caller's
    // from now on, and no sweep takes it.
    void keep() {
        if (fd_ >= 0 && ::getpid() == maker_) ::unlink((path_ + "/" + kMarkName).c_str());
        release();
    }

private:
    int fd_ = -1;
    pid_t maker_ = 0;
    std::string path_;
};

// Whether the folder open as `dirfd` bears the mark; its lock is then taken
// and held by the returned descriptor (close it to let go), else -1: no
// mark, or a live run holds the lock, or locks are not kept here.
inline int take_dead_mark(int dirfd) {
    const int fd = ::openat(dirfd, kMarkName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    const std::size_t size = sizeof kMarkText - 1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_size != static_cast<off_t>(size) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    // Read under the lock: a maker writes the text only once it holds it.
    char text[sizeof kMarkText];
    const ssize_t n = ::pread(fd, text, size, 0);
    if (n != static_cast<ssize_t>(size) || std::memcmp(text, kMarkText, size) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Visits each folder of `folder` named `prefix`... of this user that bears
// the mark and whose lock is free, holding that lock while `visit(path)`
// runs.
template <class Visit>
void for_each_dead_folder(const std::string &folder, const std::string &prefix, Visit visit) {
    if (prefix.empty()) return;
    const std::string base = folder.empty() ? std::string(".") : folder;
    DIR *dir = ::opendir(base.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (struct dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0 && name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string &name : names) {
        const std::string path = base + "/" + name;
        const int dirfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirfd < 0) continue;
        struct stat st;
        if (::fstat(dirfd, &st) != 0 || st.st_uid != ::geteuid()) {
            ::close(dirfd);
            continue;
        }
        const int mark = take_dead_mark(dirfd);
        ::close(dirfd);
        if (mark < 0) continue;
        visit(path);
        ::close(mark);
    }
}

// The folders a sweep of `folder` would remove: named `prefix`..., marked,
// their lock free.
inline std::vector<std::string> dead_folders(const std::string &folder, const std::string &prefix) {
    std::vector<std::string> dead;
    for_each_dead_folder(folder, prefix, [&](const std::string &path) { dead.push_back(path); });
    return dead;
}

// Removes the folders of `folder` named `prefix`... that a run killed
// midway left: those of this user that bear the mark and whose lock is
// free.  Every other folder or file stays, whatever its name.
inline void remove_dead_folders(const std::string &folder, const std::string &prefix) {
    for_each_dead_folder(folder, prefix, [](const std::string &path) { detail::remove_marked(path); });
}

}  // namespace korvel::dead_folders
