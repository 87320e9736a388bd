// Acting on what the package made, through descriptors.  Plain POSIX (and
// renameat2, statx, /proc on Linux).
//
// A folder or file the package made is held open from the moment it is
// made, and every later act on it goes through that descriptor (openat,
// renameat2, unlinkat relative to it), never through its path again: a name
// in a folder that others may write can be turned into a link, or given to
// another entry, at any moment.  Nothing is ever opened through a link
// (O_NOFOLLOW), and before each rename or removal by name the entry at that
// name is checked to be the one meant, by its identity (device and inode).
// A removal walks a folder by descriptors and never follows a link, at the
// top or inside.  The records that let a later run finish what a killed one
// began name the identities they were written for, and are acted on only
// where those still match; what changed since is left, and said (notes).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace korvel::placing {

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

// ---- identities ----------------------------------------------------------

// The identity of a folder entry, or its absence; with the time its inode
// last changed (-1: not known), which tells a file made since at a number
// the system gave again.
struct Id {
    unsigned long long dev = 0, ino = 0;
    bool present = false;
    long long ctime = -1;
};

inline Id id_of(const struct stat &st) {
    return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino), true,
            static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
}

// Both there and the same file.
inline bool same(const Id &a, const Id &b) { return a.present && b.present && a.dev == b.dev && a.ino == b.ino; }

// The same file, unchanged since (a file's identity and the time of its
// last change: a file removed and another made since, which the system may
// give the same inode, is not the one recorded).
inline bool unchanged(const Id &was, const Id &now) {
    return same(was, now) && (was.ctime < 0 || now.ctime < 0 || was.ctime == now.ctime);
}

// The entry as it was: the same file, unchanged, or nothing at both.
inline bool as_it_was(const Id &was, const Id &now) { return was.present ? unchanged(was, now) : !now.present; }

// What the name `name` of the folder `dirfd` is now, never through a link.
// False when it could not be looked at (anything but its absence).
inline bool look(int dirfd, const std::string &name, Id &id, struct stat *st = nullptr) {
    struct stat s;
    if (::fstatat(dirfd, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) == 0) {
        id = id_of(s);
        if (st) *st = s;
        return true;
    }
    id = Id{};
    return errno == ENOENT;
}

inline Id id_at(int dirfd, const std::string &name) {
    Id id;
    look(dirfd, name, id);
    return id;
}

inline Id id_fd(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? id_of(st) : Id{};
}

// "<dev>:<ino>", or "<dev>:<ino>:<ctime>" (`changed`: with the time of its
// last change), or "none".
inline std::string id_text(const Id &id, bool changed = false) {
    if (!id.present) return "none";
    std::string text = std::to_string(id.dev) + ":" + std::to_string(id.ino);
    if (changed && id.ctime >= 0) text += ":" + std::to_string(id.ctime);
    return text;
}

inline bool id_from(const std::string &text, Id &id) {
    id = Id{};
    if (text == "none") return true;
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        const std::size_t colon = text.find(':', at);
        parts.push_back(text.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    if (parts.size() < 2 || parts.size() > 3) return false;
    for (const std::string &part : parts) {
        if (part.empty() || part.size() > 19) return false;
        for (char c : part)
            if (c < '0' || c > '9') return false;
    }
    id.dev = std::strtoull(parts[0].c_str(), nullptr, 10);
    id.ino = std::strtoull(parts[1].c_str(), nullptr, 10);
    if (parts.size() == 3) id.ctime = std::strtoll(parts[2].c_str(), nullptr, 10);
    id.present = true;
    return true;
}

// ---- names and descriptors -----------------------------------------------

// A name of an entry of the folder itself, never a path out of it nor one
// that the system would cut short.
inline bool plain_entry(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// A descriptor closed with its holder.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A folder the caller names by its path (the links in it are the caller's).
inline int open_folder(const std::string &path) {
    int fd;
    do fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The folder `name` of the folder `dirfd`, never through a link.
inline int open_folder_at(int dirfd, const std::string &name) {
    int fd;
    do fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The folder `name` of `dirfd` when it is the one of identity `id`: -1
// otherwise (gone, a link, another folder put at its name).
inline int open_folder_as(int dirfd, const std::string &name, const Id &id) {
    const int fd = open_folder_at(dirfd, name);
    if (fd < 0) return -1;
    if (!same(id_fd(fd), id)) {
        ::close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

// The entry `name` of `dirfd` opened to be read or locked, never through a
// link, never waiting on a pipe nor becoming a terminal.
inline int open_entry(int dirfd, const std::string &name) {
    int fd;
    do fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// The path by which this process and its children reach the folder open as
// `fd` whatever is put at its name since: /proc/<pid>/fd/<fd> where the
// system offers it, `fallback` (its path as made) elsewhere.
inline std::string held_path(int fd, const std::string &fallback) {
#if defined(__linux__)
    const std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
    struct stat there, held;
    if (::stat(path.c_str(), &there) == 0 && ::fstat(fd, &held) == 0 && there.st_dev == held.st_dev &&
        there.st_ino == held.st_ino)
        return path;
#else
    (void)fd;
#endif
    return fallback;
}

// The names in the folder open as `dirfd` (its own "." and ".." left out);
// false when it could not be read.
inline bool entries_of(int dirfd, std::vector<std::string> &names) {
    names.clear();
    const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR *dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    errno = 0;
    while (struct dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    const bool whole = errno == 0;
    ::closedir(dir);
    return whole;
}

// `text` written whole at the start of `fd` (what follows, if anything,
// is the caller's to cut): false on any short or failed write.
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

// ---- renames -------------------------------------------------------------

inline int rename_flags(int fromfd, const std::string &from, int tofd, const std::string &to, unsigned flags) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
    return ::renameat2(fromfd, from.c_str(), tofd, to.c_str(), flags) == 0 ? 0 : errno;
#elif defined(__linux__) && defined(SYS_renameat2)
    return ::syscall(SYS_renameat2, fromfd, from.c_str(), tofd, to.c_str(), flags) == 0 ? 0 : errno;
#else
    (void)fromfd, (void)from, (void)tofd, (void)to, (void)flags;
    return ENOSYS;
#endif
}

// The file system (or the system) cannot rename so.
inline bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP; }

// Renames `from` of `fromfd` to `to` of `tofd` unless something is there
// (EEXIST then); 0 or the error number.
inline int rename_noreplace(int fromfd, const std::string &from, int tofd, const std::string &to) {
    const int err = rename_flags(fromfd, from, tofd, to, RENAME_NOREPLACE);
    if (!unsupported(err)) return err;
    Id there;
    if (!look(tofd, to, there)) return errno;
    if (there.present) return EEXIST;
    return ::renameat(fromfd, from.c_str(), tofd, to.c_str()) == 0 ? 0 : errno;
}

// ---- mount points and what a rename cannot move ---------------------------

// Whether the entry `name` of the folder `dirfd` is a mount point (of
// another file system, or a bind mount of the same one).
inline bool mount_point_at(int dirfd, const std::string &name) {
    struct stat own, above;
    if (::fstatat(dirfd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (::fstat(dirfd, &above) == 0 && own.st_dev != above.st_dev) return true;
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
    struct statx sx;
    if (::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
    return false;
}

// Why the entry `name` of the folder `dirfd` (of status `folder`) could not
// be moved into another folder by a rename, or 0 when nothing tells it
// could not: a mount point (EBUSY), a sub-folder the process may not write,
// whose ".." the move rewrites (EACCES), an entry of another user in a
// folder with the sticky bit (EPERM), one the system holds unchangeable
// (EPERM).
inline int cannot_move(int dirfd, const struct stat &folder, const std::string &name) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (mount_point_at(dirfd, name)) return EBUSY;
    const uid_t me = ::geteuid();
    if ((folder.st_mode & S_ISVTX) && me != 0 && st.st_uid != me && folder.st_uid != me) return EPERM;
    if (S_ISDIR(st.st_mode) && ::faccessat(dirfd, name.c_str(), W_OK, AT_EACCESS) != 0) return errno;
#if defined(__linux__) && defined(STATX_ATTR_IMMUTABLE)
    struct statx sx;
    if (::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)))
        return EPERM;
#endif
    return 0;
}

// ---- removal by descriptors ----------------------------------------------

// Removes what the folder open as `dirfd` holds, but the entry `keep` (null:
// none), never following a link and never leaving its own file system;
// true when nothing else is left.  What cannot go stays, with the folders
// that hold it.
inline bool remove_inside(int dirfd, const char *keep = nullptr, int depth = 0) {
    std::vector<std::string> names;
    if (!entries_of(dirfd, names)) return false;
    struct stat self;
    if (::fstat(dirfd, &self) != 0) return false;
    bool left = false;
    for (const std::string &name : names) {
        if (keep != nullptr && name == keep) continue;
        struct stat st;
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) left = true;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // Another file system mounted here, or a walk too deep to hold
            // its descriptors: left as it is.
            if (st.st_dev != self.st_dev || depth >= 200) {
                left = true;
                continue;
            }
            Fd sub(open_folder_as(dirfd, name, id_of(st)));
            if (!sub || !remove_inside(sub.get(), nullptr, depth + 1)) {
                left = true;
                continue;
            }
            if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) left = true;
        } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
            left = true;  // unlink takes a link itself, never what it leads to
        }
    }
    return !left;
}

// Removes the entry `name` of `dirfd` when it is still the one of identity
// `id`: a file, or a folder with what it holds (by descriptors).  True when
// it went (or was gone).
inline bool remove_entry_as(int dirfd, const std::string &name, const Id &id) {
    struct stat st;
    Id now;
    if (!look(dirfd, name, now, &st)) return false;
    if (!now.present) return true;
    if (!(S_ISDIR(st.st_mode) ? same(id, now) : unchanged(id, now))) return false;
    if (S_ISDIR(st.st_mode)) {
        Fd sub(open_folder_as(dirfd, name, id));
        if (!sub || !remove_inside(sub.get())) return false;
        return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
    }
    return ::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT;
}

// Fsyncs every regular file the folder `dirfd` holds, at any depth, and
// the folders themselves: written plainly, they are made to last before
// they take their place.  0 or the first error.
inline int sync_inside(int dirfd, int depth = 0) {
    std::vector<std::string> names;
    if (!entries_of(dirfd, names)) return errno ? errno : EIO;
    int err = 0;
    for (const std::string &name : names) {
        struct stat st;
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            Fd fd(open_entry(dirfd, name));
            if (fd && ::fsync(fd.get()) != 0 && !err) err = errno;
        } else if (S_ISDIR(st.st_mode) && depth < 200) {
            Fd sub(open_folder_as(dirfd, name, id_of(st)));
            if (sub) {
                const int e = sync_inside(sub.get(), depth + 1);
                if (e && !err) err = e;
            }
        }
    }
    if (::fsync(dirfd) != 0 && !err && errno != EINVAL) err = errno;
    return err;
}

// ---- interrupts held --------------------------------------------------------

// Ctrl-C (SIGINT) held back from the calling thread while this lives: a
// series of renames that makes one change is never cut between two.  An
// interrupt that came meanwhile reaches the process once this ends (the
// interpreter's handler only notes it; it is raised on the way back).
class InterruptsHeld {
public:
    InterruptsHeld() {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGINT);
        held_ = ::pthread_sigmask(SIG_BLOCK, &only, &before_) == 0;
    }
    ~InterruptsHeld() {
        if (held_) ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    InterruptsHeld(const InterruptsHeld &) = delete;
    InterruptsHeld &operator=(const InterruptsHeld &) = delete;

private:
    sigset_t before_;
    bool held_ = false;
};

// ---- notes ------------------------------------------------------------------

// What recovery left and why, for the caller to tell its user: a line each,
// each said once in the life of the process.
struct Notes {
    std::mutex lock;
    std::vector<std::string> pending;
    std::set<std::string> said;
};

inline Notes &notes() {
    static Notes *all = new Notes();  // never destroyed: a sweep may run as the process ends
    return *all;
}

inline void note(const std::string &text) {
    Notes &n = notes();
    std::lock_guard<std::mutex> hold(n.lock);
    if (n.said.insert(text).second) n.pending.push_back(text);
}

inline std::vector<std::string> take_notes() {
    Notes &n = notes();
    std::lock_guard<std::mutex> hold(n.lock);
    std::vector<std::string> out;
    out.swap(n.pending);
    return out;
}

// ---- records ------------------------------------------------------------

inline std::string to_hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline bool from_hex(const std::string &text, std::string &bytes) {
    if (text.empty() || text.size() % 2) return false;
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int v = 0;
        for (std::size_t k = i; k < i + 2; ++k) {
            const char c = text[k];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        bytes += static_cast<char>(v);
    }
    return true;
}

// A record is a head line, then lines of a key and fields separated by one
// space (names as hexadecimal bytes, identities as "<dev>:<ino>" or
// "none"), then "end".  Written whole before anything it tells is done.
struct RecordLine {
    std::string key;
    std::vector<std::string> fields;
};

// The lines of a record's text; false when it is cut short, damaged, or not
// of the head `head`.
inline bool read_record(const std::string &text, const std::string &head, std::vector<RecordLine> &lines) {
    lines.clear();
    if (text.compare(0, head.size(), head) != 0) return false;
    std::size_t at = head.size();
    bool ended = false;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos || ended) return false;  // cut short, or more after the end
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line == "end") {
            ended = true;
            continue;
        }
        RecordLine parsed;
        std::size_t from = 0;
        while (true) {
            const std::size_t space = line.find(' ', from);
            const std::string word = line.substr(from, space == std::string::npos ? std::string::npos : space - from);
            if (word.empty()) return false;
            if (parsed.key.empty())
                parsed.key = word;
            else
                parsed.fields.push_back(word);
            if (space == std::string::npos) break;
            from = space + 1;
        }
        lines.push_back(std::move(parsed));
    }
    return ended;
}

// A recorded name: hexadecimal bytes that make a plain entry name.
inline bool name_field(const std::string &field, std::string &name) {
    return from_hex(field, name) && plain_entry(name);
}

// The whole content of the open file `fd` into `text`, when it is at most
// `limit` bytes: false when larger, or when it could not all be read.
inline bool read_whole(int fd, off_t limit, std::string &text) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size > limit) return false;
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::pread(fd, &text[got], text.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got == text.size();
}

}  // namespace korvel::placing
