// Replacing a file's content so that a failure never leaves it truncated:
// the new bytes go to a fresh file in the same folder, which is synced and
// then renamed over the target.  Plain POSIX (and O_TMPFILE, /proc,
// extended attributes on Linux); callers turn the error number into their
// language's file error.
//
// The fresh file is hidden and named after its target and its writer:
// ".<name>.<pid>.<n>.tmp", <name> cut to its first 219 bytes so that the
// temporary's name is no longer than a folder entry may be.  Where the
// system allows it is only given that name once whole, just before the
// rename, so that a killed writer leaves nothing.  What a killed writer
// does leave goes with the next replacement of the same target, or with the
// one look at the folder of a save that writes many files into it
// (remove_stale_temporaries_in).  A temporary is known by the mark its
// writer put on it and a live writer by the lock it holds on it (flock),
// never by its name: a user's file named like a temporary, and the
// temporaries of an earlier version (unmarked), always stay.  Where the file
// system keeps no marks the files are still replaced whole; their killed
// writers' temporaries are then never swept.
//
// A save of several files into one folder (replace_files) keeps a journal
// there while it renames them, so that a writer killed between two renames
// has its save finished by the next look at the folder (ReplacingJournal).
//
// A file whose folder refuses new files is refused, left as it was: only a
// rewrite in place would be left, which a full disk or a kill cuts short.
//
// The Python writers reach this through ferrix.util.filereplace.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "held_files.hpp"

namespace korvel {

struct FileReplaceError {
    int error = 0;  // errno value; 0 when the replacement succeeded
    // What the error number alone would not tell, said after the system's
    // text for it; null when that text tells all.
    const char *reason = nullptr;
    explicit operator bool() const { return error != 0; }
};

inline constexpr char kFolderRefusesNewFiles[] = "the folder refuses new files, so the file cannot be replaced whole";
inline constexpr char kSetPartlyReplaced[] =
    "the file could not take its place after the files before it in the same save took theirs";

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

// The process id that the name `name` of a temporary of the target named
// `base` (".<base>.<pid>.<n>.tmp") carries, or 0 when `name` is not named
// so.  A sweep looks no further at other names; the name alone decides
// nothing (see remove_if_dead).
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

// The process id that the name of a temporary of any target carries
// (".<name>.<pid>.<n>.tmp"), or 0 when `name` is not named so.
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

// The mark a replacement puts on its temporary (an extended attribute,
// outside the content, which is the user's): its value is the temporary's
// own name, so that the file once renamed over its target, or a copy of it
// at another name, no longer counts as a temporary.  A file system that
// keeps no such attributes leaves the temporary unmarked: never swept.
inline constexpr char kMarkAttribute[] = "user.korvel.temporary";

// Marks the temporary open as `fd` as the one named `name`.  Only a locked
// temporary is marked: a mark with a free lock means a writer that is gone.
inline void mark(int fd, const std::string &name) {
    ::fsetxattr(fd, kMarkAttribute, name.data(), name.size(), 0);  // unmarked: never swept, nothing lost
}

inline void unmark(int fd) { ::fremovexattr(fd, kMarkAttribute); }

inline void sync_folder(const std::string &folder) {
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// The journal of a save of several files into one folder (replace_files):
// renames one after the other are not one, so before the first of them the
// save writes beside its files, under a hidden name of the package's
// (".korvel-replacing.<pid>.<n>"), the names of its staged temporaries and
// of their targets, ended by a line "end", synced with the folder; it goes
// once the last rename is done.  Like a temporary it bears the mark naming
// it and its writer holds a lock on it.  A writer killed between two renames
// leaves it marked, its lock free: the next look at the folder (every sweep
// of its stale temporaries, first) renames over its target each temporary it
// names that is still there, marked as that writer's and free, then removes
// the journal, and only then are stale temporaries swept.  A journal cut
// short (its writer killed while writing it, before any rename) or damaged
// is removed: the sweep takes its temporaries and the earlier files stay.
// Where the file system keeps no marks no journal is written: a save killed
// between two renames then leaves the files part new, as without one.
inline constexpr char kJournalPrefix[] = ".korvel-replacing.";
inline constexpr char kJournalHead[] = "korvel replacing 1\n";
// A journal names at most this much: a longer file is no journal of ours.
inline constexpr off_t kJournalLimit = 16 << 20;

// The process id that the name of a journal (".korvel-replacing.<pid>.<n>")
// carries, or 0 when `name` is not named so.
inline long journal_owner(const std::string &name) {
    const std::string head = kJournalPrefix;
    if (name.size() <= head.size() || name.compare(0, head.size(), head) != 0) return 0;
    const std::string rest = name.substr(head.size());
    const auto dot = rest.find('.');
    if (dot == std::string::npos || dot == 0 || dot > 9 || dot + 1 == rest.size()) return 0;
    for (size_t i = 0; i < rest.size(); ++i)
        if (i != dot && (rest[i] < '0' || rest[i] > '9')) return 0;
    return std::strtol(rest.substr(0, dot).c_str(), nullptr, 10);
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

// A name of an entry of the folder itself, never a path out of it.
inline bool plain_entry(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Whether `fd`, open as the entry `name` of the folder `dfd`, is a file the
// package left there: a regular file of this user, with one name, that
// bears the mark naming it, still at that name, and whose lock no one else
// holds (it is taken now, held until `fd` closes).
inline bool ours_and_free(int dfd, int fd, const std::string &name) {
    struct stat st, now;
    char value[256];
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
           ::fgetxattr(fd, kMarkAttribute, value, sizeof value) == static_cast<ssize_t>(name.size()) &&
           name.compare(0, name.size(), value, name.size()) == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
           ::fstatat(dfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
           now.st_ino == st.st_ino;
}

inline int open_entry(int dfd, const std::string &name) {
    return ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// The pairs (temporary, target) a journal's text names; false when it is
// cut short or damaged, or names anything but temporaries of its writer
// `owner` beside their targets.
inline bool read_journal(const std::string &text, long owner, std::vector<std::pair<std::string, std::string>> &out) {
    const std::string head = kJournalHead;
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
        const std::string key = "replace ";
        const std::size_t space = line.find(' ', key.size());
        std::string tmp, target;
        if (line.compare(0, key.size(), key) != 0 || space == std::string::npos ||
            !from_hex(line.substr(key.size(), space - key.size()), tmp) || !from_hex(line.substr(space + 1), target))
            return false;
        if (!plain_entry(tmp) || !plain_entry(target) || temporary_owner(tmp, target) != owner) return false;
        out.emplace_back(std::move(tmp), std::move(target));
    }
    return ended;
}

// Puts the temporary `tmp` of a killed save in place of `target`, both in
// the folder `dfd`, when it is still there, the package's and free; never
// over anything but a regular file (a link is not followed, nor replaced).
inline void roll_forward(int dfd, const std::string &tmp, const std::string &target) {
    const int fd = open_entry(dfd, tmp);
    if (fd < 0) return;  // renamed before the kill
    struct stat st;
    const bool there = ::fstatat(dfd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (ours_and_free(dfd, fd, tmp) && (!there || S_ISREG(st.st_mode)) &&
        ::renameat(dfd, tmp.c_str(), dfd, target.c_str()) == 0)
        unmark(fd);
    ::close(fd);  // one not put in place goes with the sweep
}

// Finishes the save whose journal is the entry `name` of `folder` when its
// writer is gone; a live writer's journal, and a file not marked as the
// package's journal, stay as they are.
inline void finish_journal(const std::string &folder, const std::string &name) {
    const long owner = journal_owner(name);
    if (owner <= 0) return;
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return;
    const int fd = open_entry(dfd, name);
    if (fd >= 0 && ours_and_free(dfd, fd, name)) {
        std::string text;
        const bool whole = read_whole(fd, kJournalLimit, text);
        std::vector<std::pair<std::string, std::string>> entries;
        if (whole && read_journal(text, owner, entries)) {
            for (const auto &entry : entries) roll_forward(dfd, entry.first, entry.second);
            ::fsync(dfd);  // the renames last before the journal goes
        }
        ::unlinkat(dfd, name.c_str(), 0);  // still locked by this look
        ::fsync(dfd);
    }
    if (fd >= 0) ::close(fd);
    ::close(dfd);
}

// The journal a save of several files into one folder keeps while it
// renames (see kJournalPrefix); removed as it goes.
class ReplacingJournal {
public:
    ReplacingJournal() = default;
    ReplacingJournal(const ReplacingJournal &) = delete;
    ReplacingJournal &operator=(const ReplacingJournal &) = delete;
    ~ReplacingJournal() { remove(); }

    // Writes, locks, marks and syncs in `folder` the journal of `entries`
    // (temporary, target), the folder synced.  False, leaving nothing, where
    // it cannot: a file system that keeps no marks, a full disk; the save
    // then goes on without one, as it always has.
    bool write(const std::string &folder, const std::vector<std::pair<std::string, std::string>> &entries) {
        remove();
        std::string text = kJournalHead;
        for (const auto &entry : entries) text += "replace " + to_hex(entry.first) + " " + to_hex(entry.second) + "\n";
        text += "end\n";
        const std::string stem = folder + "/" + kJournalPrefix + std::to_string(::getpid()) + ".";
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            path_ = stem + std::to_string(unique_number());
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        if (fd_ < 0) return false;
        folder_ = folder;
        const std::string name = base_of(path_);
        if (!lock_exclusive(fd_) || ::fsetxattr(fd_, kMarkAttribute, name.data(), name.size(), 0) != 0 ||
            !write_all(fd_, text.data(), text.size()) || ::fsync(fd_) != 0) {
            remove();
            return false;
        }
        sync_folder(folder_);
        return true;
    }

    // Removes the journal, while still locked; the folder synced.
    void remove() {
        if (fd_ < 0) return;
        ::unlink(path_.c_str());
        ::close(fd_);
        fd_ = -1;
        sync_folder(folder_);
    }

private:
    int fd_ = -1;
    std::string folder_, path_;
};

// Removes the entry `name` of `folder` when it is a temporary a killed
// writer left: a regular file of this user, with one name, that bears the
// mark naming it and whose lock no writer holds.  The user's files, whatever
// their name, and the temporaries of writers still at work stay.
inline void remove_if_dead(const std::string &folder, const std::string &name) {
    const std::string path = folder + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    char value[256];
    struct stat now;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
        ::fgetxattr(fd, kMarkAttribute, value, sizeof value) == static_cast<ssize_t>(name.size()) &&
        name.compare(0, name.size(), value, name.size()) == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
        ::unlink(path.c_str());  // still the file looked at, and locked by this look
    ::close(fd);
}

// Remove the temporaries that killed writers of `real` left, once the saves
// of several files into its folder that were killed between two renames
// are finished (their journals, see ReplacingJournal).
inline void remove_stale_temporaries(const std::string &real) {
    const std::string folder = folder_of(real);
    const std::string base = base_of(real);
    DIR *dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names, journals;
    while (struct dirent *entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (temporary_owner(name, base) > 0) names.push_back(std::move(name));
        else if (journal_owner(name) > 0) journals.push_back(std::move(name));
    }
    ::closedir(dir);
    // A killed save's files first put in place, before its temporaries could go.
    for (const std::string &name : journals) finish_journal(folder, name);
    for (const std::string &name : names) remove_if_dead(folder, name);
}

// The temporaries of temporary_for, open and locked until commit_temporary
// puts them in place (a temporary never committed stays held until the
// process ends, then goes with the next sweep).
struct HeldTemporaries {
    std::mutex lock;
    std::map<std::string, int> fds;
};

inline HeldTemporaries &held_temporaries() {
    static HeldTemporaries held;
    return held;
}

inline int take_held(const std::string &tmp) {
    HeldTemporaries &held = held_temporaries();
    std::lock_guard<std::mutex> hold(held.lock);
    auto it = held.fds.find(tmp);
    if (it == held.fds.end()) return -1;
    const int fd = it->second;
    held.fds.erase(it);
    return fd;
}

}  // namespace file_replace_detail

// Remove the temporaries that killed writers of any file of `folder` left:
// the one look at the folder of a save that writes many files.  Like
// remove_stale_temporaries, it first finishes the saves of several files
// that were killed between two renames (ReplacingJournal).
inline void remove_stale_temporaries_in(const std::string &folder) {
    using namespace file_replace_detail;
    DIR *dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names, journals;
    while (struct dirent *entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (any_temporary_owner(name) > 0) names.push_back(std::move(name));
        else if (journal_owner(name) > 0) journals.push_back(std::move(name));
    }
    ::closedir(dir);
    for (const std::string &name : journals) finish_journal(folder, name);
    for (const std::string &name : names) remove_if_dead(folder, name);
}

// The error of a temporary that could not be made beside a target file
// that `existed`: rights the checks could not see (or changed since), which
// leave the file as it was.
inline FileReplaceError new_file_refused(int err, bool existed) {
    if (existed && (err == EACCES || err == EPERM)) return {err, kFolderRefusesNewFiles};
    return {err};
}

// Whether a target of status `st` is written into as it is, not replaced: a
// device or a pipe (/dev/null, a FIFO a reader waits on) holds no content
// to keep whole, and a regular file renamed over it would take its place,
// cutting the device or the pipe off from everyone else who uses it.
inline bool written_through(const struct stat &st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }

// The error that replacing `path` would meet before anything is written:
// an empty name or a missing folder (ENOENT), a folder (EISDIR), a file the
// process may not write or a folder that refuses new files (EACCES).
inline FileReplaceError check_replaceable(const std::string &path) {
    if (path.empty()) return {ENOENT};
    const std::string real = file_replace_detail::resolved_target(path);
    const std::string folder = file_replace_detail::folder_of(real);
    struct stat st;
    if (::stat(real.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {EISDIR};
        // A file its owner made read-only stays protected: the rename
        // would otherwise replace what open() refuses to write.
        if (::access(real.c_str(), W_OK) != 0) return {errno};
        if (written_through(st)) return {};  // no new file is made beside it
        if (::access(folder.c_str(), W_OK | X_OK) != 0) return {errno, kFolderRefusesNewFiles};
        return {};
    }
    if (::stat(folder.c_str(), &st) != 0) return {errno};
    if (!S_ISDIR(st.st_mode)) return {ENOTDIR};
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return {errno};  // as creating the file would
    return {};
}

// A replacement written piece by piece: `open` makes the temporary file,
// `write` adds to it, `commit` puts it in place of the target; a
// replacement that is abandoned (or never committed) leaves the target as
// it was.  A replaced file keeps its permission bits, a new file gets the
// ones the process's umask allows (as open() would).  `stage` makes the
// temporary whole, synced and named beside the target, ready to be renamed:
// a save of several files stages them all before the first takes its place.
//
// Where the system allows, the temporary is made unnamed in the target's
// folder (O_TMPFILE) and only named once whole and synced (`stage`, which
// `commit` does first), to be renamed over the target: a writer killed
// before has left nothing.  Elsewhere it is made at its name.  Either way, while it has a
// name its writer holds a lock on it and it bears the mark.
class ReplacingFile {
public:
    ReplacingFile() = default;
    ReplacingFile(const ReplacingFile &) = delete;
    ReplacingFile &operator=(const ReplacingFile &) = delete;
    ~ReplacingFile() { abandon(); }

    bool is_open() const { return fd_ >= 0; }
    // Once staged: the temporary's path (empty for a device or a pipe,
    // written into) and the file it replaces, a link followed.
    const std::string &temporary() const { return tmp_; }
    const std::string &target() const { return real_; }
    // Whether the temporary bears the mark (the system keeps marks there).
    bool marked() const { return locked_ && kind_ == Kind::Named; }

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
        if (existed_ && written_through(st)) {
            fd_ = ::open(real_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
            if (fd_ < 0) return {errno};
            kind_ = Kind::Through;
            return {};
        }
        if (!swept) remove_stale_temporaries(real_);
        if (open_unnamed()) return {};
        const std::string stem = temporary_prefix(real_) + std::to_string(::getpid()) + ".";
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            tmp_ = stem + std::to_string(unique_number()) + ".tmp";
            fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        if (fd_ >= 0) {
            kind_ = Kind::Named;
            locked_ = lock_exclusive(fd_);
            if (locked_) mark(fd_, base_of(tmp_));
            return {};
        }
        const int err = errno;
        tmp_.clear();
        return new_file_refused(err, existed_);
    }

    FileReplaceError write(const char *data, size_t size) {
        if (fd_ < 0) return {EBADF};
        if (!file_replace_detail::write_all(fd_, data, size)) return {errno};
        return {};
    }
    FileReplaceError write(const std::string &bytes) { return write(bytes.data(), bytes.size()); }

    FileReplaceError stage() {
        using namespace file_replace_detail;
        if (fd_ < 0) return {EBADF};
        if (staged_ || kind_ == Kind::Through) return {};
        if (existed_ && ::fchmod(fd_, mode_) != 0) return fail(errno);
        if (::fsync(fd_) != 0) return fail(errno);
        if (kind_ == Kind::Unnamed) {
            // Named now, whole and synced; the mark is given before the name.
            const std::string stem = temporary_prefix(real_) + std::to_string(::getpid()) + ".";
            int err = EEXIST;
            for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
                tmp_ = stem + std::to_string(unique_number()) + ".tmp";
                if (locked_) mark(fd_, base_of(tmp_));
                err = name_unnamed(fd_, AT_FDCWD, tmp_);
            }
            if (err) {
                tmp_.clear();
                return fail(err);
            }
            kind_ = Kind::Named;
        }
        staged_ = true;
        return {};
    }

    FileReplaceError commit() {
        using namespace file_replace_detail;
        if (FileReplaceError err = stage()) return err;
        if (kind_ == Kind::Through) {
            const int fd = fd_;
            fd_ = -1;
            return {::close(fd) == 0 ? 0 : errno};
        }
        if (::rename(tmp_.c_str(), real_.c_str()) != 0) return fail(errno);
        tmp_.clear();
        // The content is synced: what closing could still say concerns
        // nothing that the rename has not already put in place.
        if (locked_) unmark(fd_);
        ::close(fd_);
        fd_ = -1;
        staged_ = false;
        sync_folder(folder_of(real_));
        return {};
    }

    // Drop the replacement: the target stays as it was.
    void abandon() {
        if (fd_ >= 0) {
            if (!tmp_.empty()) ::unlink(tmp_.c_str());  // while still locked
            ::close(fd_);
        }
        fd_ = -1;
        tmp_.clear();
        staged_ = false;
    }

private:
    enum class Kind { Unnamed, Named, Through };

    FileReplaceError fail(int err) {
        abandon();
        return {err};
    }

    // An unnamed temporary in the target's folder, locked; false when the
    // system makes none there (or could not name it later through /proc):
    // the temporary is then made at its name, which meets the errors that
    // opening a file there meets.
    bool open_unnamed() {
#if defined(__linux__) && defined(O_TMPFILE)
        using namespace file_replace_detail;
        const int fd = ::open(folder_of(real_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        if (::access(self.c_str(), F_OK) != 0) {
            ::close(fd);
            return false;
        }
        fd_ = fd;
        kind_ = Kind::Unnamed;
        locked_ = lock_exclusive(fd_);
        return true;
#else
        return false;
#endif
    }

    int fd_ = -1;
    Kind kind_ = Kind::Named;
    bool locked_ = false;
    bool staged_ = false;
    std::string tmp_;  // the temporary's name while it has one
    std::string real_;
    bool existed_ = false;
    mode_t mode_ = 0;
};

// A temporary for `path` (into `tmp`) that its writer fills by other means
// (a stream of the interpreter, say) and then puts in place with
// commit_temporary.  It is made here, at its name, marked and locked until
// then, so that one a killed writer leaves goes with the next replacement
// of `path`; the stale ones go now.  When it cannot be made, the error is
// the one replacing `path` meets, so that the writer names `path`, the
// file its user knows, and not a temporary.
inline FileReplaceError temporary_for(const std::string &path, std::string &tmp) {
    using namespace file_replace_detail;
    tmp.clear();
    if (FileReplaceError pre = check_replaceable(path)) return pre;
    const std::string real = resolved_target(path);
    struct stat st;
    if (::stat(real.c_str(), &st) == 0 && written_through(st)) {
        tmp = real;  // written into by its writer; commit_temporary leaves it
        return {};
    }
    remove_stale_temporaries(real);
    const std::string stem = temporary_prefix(real) + std::to_string(::getpid()) + ".";
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
        const std::string name = stem + std::to_string(unique_number()) + ".tmp";
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            err = errno;
            continue;
        }
        if (lock_exclusive(fd)) mark(fd, base_of(name));
        HeldTemporaries &held = held_temporaries();
        std::lock_guard<std::mutex> hold(held.lock);
        held.fds[name] = fd;
        tmp = name;
        return {};
    }
    return new_file_refused(err, ::stat(real.c_str(), &st) == 0);
}

// Puts the closed temporary `tmp` of temporary_for in place of `path`:
// synced, given the replaced file's permission bits, renamed over it, the
// folder synced.  On failure the temporary is removed and `path` stays.
inline FileReplaceError commit_temporary(const std::string &tmp, const std::string &path) {
    using namespace file_replace_detail;
    const std::string real = resolved_target(path);
    if (tmp == real) return {};  // a device or a pipe, written into (temporary_for)
    int err = 0;
    int fd = take_held(tmp);  // its lock is held until the rename is done
    if (fd < 0) fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {errno};
    struct stat st;
    if (::stat(real.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) err = errno;
    if (!err && ::fsync(fd) != 0) err = errno;
    if (!err && ::rename(tmp.c_str(), real.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        ::close(fd);
        return {err};
    }
    unmark(fd);
    ::close(fd);
    sync_folder(folder_of(real));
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

// One file of a save of several (replace_files): its path and new content.
struct NewContent {
    std::string path;
    const char *data = nullptr;
    std::size_t size = 0;
    bool swept = false;  // as for ReplacingFile::open: its folder was swept for this save
};

// The error of a save of several files, and the file it concerns.
struct FilesReplaceError {
    FileReplaceError error;
    std::size_t index = 0;
    explicit operator bool() const { return bool(error); }
};

// Whether the staged files of a save are renamed into one folder, two of
// them or more, every temporary marked: `folder` and the journal's
// `entries` (temporary, target) then.
inline bool journaled(const std::vector<std::unique_ptr<ReplacingFile>> &staged, std::string &folder,
                      std::vector<std::pair<std::string, std::string>> &entries) {
    using namespace file_replace_detail;
    struct stat first {};
    for (const auto &file : staged) {
        if (file->temporary().empty()) continue;  // written into, not renamed
        if (!file->marked()) return false;        // no marks there: no journal (see ReplacingJournal)
        const std::string where = folder_of(file->temporary());
        struct stat st;
        if (::stat(where.c_str(), &st) != 0) return false;
        if (entries.empty()) {
            folder = where;
            first = st;
        } else if (st.st_dev != first.st_dev || st.st_ino != first.st_ino) {
            return false;
        }
        entries.emplace_back(base_of(file->temporary()), base_of(file->target()));
    }
    return entries.size() > 1;  // one rename is whole by itself
}

// Make each new content the content of its path, all of them or none:
// every path is checked, then every content written, synced and named
// beside its target, and only then are they renamed over their targets, one
// after the other.  A failure before the first rename leaves every target as
// it was; so does an exception from `before_renames`, called once all are
// staged (an interrupt, say).  Only a rename that fails after others went
// through leaves those replaced: the error says so.  A kill between two
// renames, when every target lies in one folder, leaves there the save's
// journal, by which the next look at the folder puts the rest in place
// (ReplacingJournal); targets in several folders have none, and such a kill
// leaves some replaced.
template <typename BeforeRenames>
FilesReplaceError replace_files(const std::vector<NewContent> &files, BeforeRenames &&before_renames) {
    for (std::size_t i = 0; i < files.size(); ++i)
        if (FileReplaceError pre = check_replaceable(files[i].path)) return {pre, i};
    std::vector<std::unique_ptr<ReplacingFile>> staged;
    for (std::size_t i = 0; i < files.size(); ++i) {
        staged.push_back(std::make_unique<ReplacingFile>());
        ReplacingFile &file = *staged.back();
        FileReplaceError err = file.open(files[i].path, files[i].swept);
        if (!err) err = file.write(files[i].data, files[i].size);
        if (!err) err = file.stage();
        if (err) return {err, i};
    }
    before_renames();
    // Removed before the temporaries a failed rename leaves are.
    file_replace_detail::ReplacingJournal journal;
    std::string folder;
    std::vector<std::pair<std::string, std::string>> entries;
    if (journaled(staged, folder, entries)) journal.write(folder, entries);
    for (std::size_t i = 0; i < files.size(); ++i)
        if (FileReplaceError err = staged[i]->commit()) return {{err.error, i > 0 ? kSetPartlyReplaced : err.reason}, i};
    return {};
}

inline FilesReplaceError replace_files(const std::vector<NewContent> &files) {
    return replace_files(files, [] {});
}

}  // namespace korvel
