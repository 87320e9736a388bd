// Scratch folders and lock files of the package, and the sweep of what runs
// killed midway left of them.  Plain POSIX (and O_TMPFILE, /proc on Linux).
//
// What the package made it knows by a mark it wrote, and a live run by a
// lock it holds, never by a name: a folder named like a scratch folder, or a
// file at a lock's name, may be the user's.  A scratch folder
// "<prefix><pid>-<random>" holds the file kMarkName, whose text names the
// folder's own identity (so that a copy of the folder, mark and all, is not
// the package's), and on which its maker holds an exclusive flock(2) for the
// life of the folder.  The system drops a flock when its last holder ends,
// however it ends, and a process id given to another process since never
// holds it: a sweep removes a folder of the prefix only when it bears its
// mark and its lock is free.  A folder without the mark (the user's, or one
// an earlier version made) is never removed, unless it is empty, of this
// user and named as a scratch folder of a process that is gone: a run killed
// between the making of its folder and of the mark leaves that, which holds
// nothing.
//
// The maker holds its folder open from the moment it made it: every later
// act on it (the mark, the removal) goes through that descriptor
// (placing.hpp), and its writers reach it through held_path(), never
// through a link put at its name since.
#pragma once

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
#include <random>
#include <string>
#include <vector>

#include "held_files.hpp"
#include "placing.hpp"

namespace korvel::dead_folders {

inline bool gone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

inline constexpr char kMarkName[] = ".korvel-scratch";
inline constexpr char kMarkText[] =
    "korvel scratch folder: removed by the package once the run that holds a lock on this file is gone\n";

// The mark of the folder of identity `id`.
inline std::string mark_text(const placing::Id &id) { return kMarkText + ("folder " + placing::id_text(id) + "\n"); }

// A file made by make_locked_file.
struct LockedFile {
    int fd = -1;          // open read-write, close-on-exec; -1 with `error` set
    bool locked = false;  // false: the file system keeps no locks
    int error = 0;
};

namespace detail {

inline bool no_locks_here(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS; }

// Removes the scratch folder `name` of `parent`, open as `dirfd` and of
// identity `id`, and what it holds, its mark last: what cannot go (its
// parent read-only, a file that stays) keeps the mark, and the next sweep
// takes it once it can, where a folder emptied of its mark would stay for
// good.  A folder no longer at its name (moved, or a link or another folder
// put there) loses only what it holds.
inline void remove_marked(int parent, const std::string &name, int dirfd, const placing::Id &id) {
    if (!placing::remove_inside(dirfd, kMarkName)) return;
    if (!placing::same(placing::id_at(parent, name), id)) return;
    // Asked with the mark still in it, rmdir says ENOTEMPTY (EEXIST on some
    // systems) only when the folder itself could go; a parent that cannot
    // be written says so first (EACCES, EPERM, EROFS).
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) return;
    if (errno != ENOTEMPTY && errno != EEXIST) return;
    if (!placing::remove_inside(dirfd)) return;
    // Only an empty folder goes: whatever came to its name meanwhile stays.
    if (placing::same(placing::id_at(parent, name), id)) ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// The process id the name of a scratch folder of `prefix`
// ("<prefix><pid>-<8 letters>") carries, or 0.
inline long maker_of(const std::string &name, const std::string &prefix) {
    if (name.compare(0, prefix.size(), prefix) != 0) return 0;
    const std::string rest = name.substr(prefix.size());
    const std::size_t dash = rest.find('-');
    if (dash == std::string::npos || dash == 0 || dash > 9 || rest.size() != dash + 9) return 0;
    for (std::size_t i = 0; i < dash; ++i)
        if (rest[i] < '0' || rest[i] > '9') return 0;
    for (std::size_t i = dash + 1; i < rest.size(); ++i) {
        const char c = rest[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return 0;
    }
    return std::strtol(rest.substr(0, dash).c_str(), nullptr, 10);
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
            if (!placing::write_all_at(fd, text)) {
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
    if (!placing::write_all_at(fd, text)) {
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
        placing::Fd above(placing::open_folder(parent));
        if (!above) return errno;
        const std::string head = prefix + std::to_string(::getpid()) + "-";
        std::string name;
        placing::Fd own;
        int err = EEXIST;
        for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
            name = head;
            for (int i = 0; i < 8; ++i) name += letters[pick() % (sizeof letters - 1)];
            if (::mkdirat(above.get(), name.c_str(), 0700) != 0) {
                err = errno;
                continue;
            }
            own.reset(placing::open_folder_at(above.get(), name));
            if (!own) {
                err = errno == ENOENT || errno == ELOOP || errno == ENOTDIR ? EEXIST : errno;
                continue;  // taken from under it: another name
            }
            // Still the folder it made: its own, and empty (one of another
            // user's, or holding anything, was put at its name meanwhile).
            struct stat st;
            std::vector<std::string> inside;
            if (::fstat(own.get(), &st) != 0 || st.st_uid != ::geteuid() || !placing::entries_of(own.get(), inside) ||
                !inside.empty()) {
                own.reset();
                err = EEXIST;
                continue;
            }
            err = 0;
        }
        if (err) return err;
        const placing::Id id = placing::id_fd(own.get());
        LockedFile mark = make_locked_file(own.get(), kMarkName, mark_text(id));
        if (mark.fd >= 0 && !mark.locked) {
            ::unlinkat(own.get(), kMarkName, 0);
            ::close(mark.fd);
            mark.fd = -1;
        }
        if (mark.error) {
            if (placing::same(placing::id_at(above.get(), name), id)) ::unlinkat(above.get(), name.c_str(), AT_REMOVEDIR);
            return mark.error;
        }
        fd_ = mark.fd;
        parent_ = std::move(above);
        dir_ = std::move(own);
        id_ = id;
        name_ = name;
        path_ = (parent.empty() ? std::string(".") : parent) + "/" + name;
        held_ = placing::held_path(dir_.get(), path_);
        maker_ = ::getpid();
        return 0;
    }

    // Its path as made, to name it.
    const std::string &path() const { return path_; }
    // The path its writers reach it by: through the descriptor this process
    // holds, whatever is put at its name since (placing::held_path).
    const std::string &held_path() const { return held_; }
    bool held() const { return !path_.empty(); }
    int fd() const { return dir_.get(); }
    int parent_fd() const { return parent_.get(); }
    const std::string &name() const { return name_; }
    const placing::Id &id() const { return id_; }

    // Removes the folder and what it holds (while still locked), then lets
    // the lock go.  Again: nothing.
    void remove() {
        if (path_.empty()) return;
        if (::getpid() == maker_) detail::remove_marked(parent_.get(), name_, dir_.get(), id_);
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
        dir_.reset();
        parent_.reset();
        path_.clear();
        held_.clear();
    }

    // Removes the mark, then lets the lock go: the folder is the caller's
    // from now on, and no sweep takes it.
    void keep() {
        if (fd_ >= 0 && ::getpid() == maker_) ::unlinkat(dir_.get(), kMarkName, 0);
        release();
    }

private:
    int fd_ = -1;
    pid_t maker_ = 0;
    placing::Fd parent_, dir_;
    placing::Id id_;
    std::string name_, path_, held_;
};

// Whether the folder open as `dirfd` bears its mark; its lock is then taken
// and held by the returned descriptor (close it to let go), else -1: no
// mark (or the mark of another folder: a copy), a live run holds the lock,
// or locks are not kept here.
inline int take_dead_mark(int dirfd) {
    const int fd = placing::open_entry(dirfd, kMarkName);
    if (fd < 0) return -1;
    const std::string expected = mark_text(placing::id_fd(dirfd));
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        st.st_size != static_cast<off_t>(expected.size()) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    // Read under the lock: a maker writes the text only once it holds it.
    std::string text(expected.size(), '\0');
    const ssize_t n = ::pread(fd, &text[0], text.size(), 0);
    if (n != static_cast<ssize_t>(text.size()) || text != expected) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A folder a sweep found dead: open, its lock taken, while a visit runs.
struct DeadFolder {
    int parent = -1;   // the folder swept
    std::string name;  // its name there
    int fd = -1;       // the dead folder itself
    placing::Id id;
    std::string path;  // to name it
};

// Visits each folder of `folder` named `prefix`... of this user that bears
// the mark and whose lock is free, holding it open and its lock taken while
// `visit(DeadFolder)` runs.  An empty, unmarked folder of the prefix whose
// maker is gone goes on the way (see the top of the file).
template <class Visit>
void for_each_dead_folder(const std::string &folder, const std::string &prefix, Visit visit) {
    if (prefix.empty()) return;
    placing::Fd parent(placing::open_folder(folder));
    if (!parent) return;
    std::vector<std::string> names;
    if (!placing::entries_of(parent.get(), names)) return;
    const std::string base = folder.empty() ? std::string(".") : folder;
    for (const std::string &name : names) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        placing::Fd dir(placing::open_folder_at(parent.get(), name));
        if (!dir) continue;
        struct stat st;
        if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        const placing::Id id = placing::id_of(st);
        const int mark = take_dead_mark(dir.get());
        if (mark < 0) {
            const long maker = detail::maker_of(name, prefix);
            if (maker > 0 && maker != ::getpid() && gone(maker) && placing::same(placing::id_at(parent.get(), name), id))
                ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);  // only when empty
            continue;
        }
        visit(DeadFolder{parent.get(), name, dir.get(), id, base + "/" + name});
        ::close(mark);
    }
}

// The folders a sweep of `folder` would remove: named `prefix`..., marked,
// their lock free.
inline std::vector<std::string> dead_folders(const std::string &folder, const std::string &prefix) {
    std::vector<std::string> dead;
    for_each_dead_folder(folder, prefix, [&](const DeadFolder &found) { dead.push_back(found.path); });
    return dead;
}

// Removes the folders of `folder` named `prefix`... that a run killed
// midway left: those of this user that bear the mark and whose lock is
// free.  Every other folder or file stays, whatever its name.
inline void remove_dead_folders(const std::string &folder, const std::string &prefix) {
    for_each_dead_folder(folder, prefix, [](const DeadFolder &found) {
        detail::remove_marked(found.parent, found.name, found.fd, found.id);
    });
}

}  // namespace korvel::dead_folders
