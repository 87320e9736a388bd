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
// writer put on it (its own name and identity: a copy of it, or the file
// once renamed, no longer counts) and a live writer by the lock it holds on
// it (flock), never by its name: a user's file named like a temporary, and
// the temporaries of an earlier version (marked otherwise), always stay.
// Where the file system keeps no marks the files are still replaced whole;
// their killed writers' temporaries are then never swept.
//
// A save of several files into one folder (replace_files, ReplacingBatch)
// keeps a journal there while it renames them, so that a writer killed
// between two renames has its save finished by the next look at the folder,
// over targets that are still as the journal found them (see kJournalHead).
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
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "held_files.hpp"
#include "placing.hpp"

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
inline constexpr char kSetPartlyReplacedJournal[] =
    "the file could not take its place after the files before it in the same save took theirs; the next save in "
    "its folder puts the rest in place";
inline constexpr char kChangedMeanwhile[] =
    "the file changed while the save put its files in place: it was left as it is, and its new content dropped";
inline constexpr char kTemporaryTaken[] = "the save's temporary file was taken from its folder before it took its place";

namespace file_replace_detail {

using placing::Id;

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
// A link that leads nowhere yet names where open() would make the file:
// the file is written there, the link kept.
inline std::string resolved_target(const std::string &path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat lst;
        if (::lstat(at.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) break;
        char buf[PATH_MAX];
        if (::realpath(at.c_str(), buf) != nullptr) return buf;
        char link[PATH_MAX];
        const ssize_t n = ::readlink(at.c_str(), link, sizeof link - 1);
        if (n <= 0) return path;
        const std::string to(link, static_cast<std::size_t>(n));
        at = to[0] == '/' ? to : folder_of(at) + "/" + to;
    }
    if (at == path) return path;
    struct stat lst;
    if (::lstat(at.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return path;  // links without end: as open() fails
    char buf[PATH_MAX];
    const std::string folder = folder_of(at);
    if (::realpath(folder.c_str(), buf) != nullptr) return std::string(buf) + (buf[1] ? "/" : "") + base_of(at);
    return at;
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

// A fresh name for a temporary of the target named `base`.
inline std::string temporary_name(const std::string &base) {
    return "." + temporary_stem(base) + "." + std::to_string(::getpid()) + "." + std::to_string(unique_number()) +
           ".tmp";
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

// The mark a replacement puts on its temporaries and journals (an extended
// attribute, outside the content, which is the user's): the file's own
// name and identity, "<name>/<dev>:<ino>", so that the file once renamed
// over its target, or a copy of it (cp -a keeps extended attributes), no
// longer counts as the package's.  A temporary of a save of several files
// (ReplacingBatch) names its save's journal too, "<name>/<dev>:<ino>/<journal>":
// the journal's lock, not one of its own, tells a live writer, so that a
// save of thousands of files holds one descriptor, not one each.  A file
// system that keeps no such attributes leaves the file unmarked: never
// swept.
inline constexpr char kMarkAttribute[] = "user.korvel.temporary";

inline std::string mark_value(const std::string &name, const Id &id, const std::string &journal = std::string()) {
    return name + "/" + placing::id_text(id) + (journal.empty() ? std::string() : "/" + journal);
}

// Marks the file open as `fd` as the one named `name` (held by the lock of
// `journal`, when one is named).  Only a locked file is marked: a mark with
// a free lock means a writer that is gone.
inline bool mark(int fd, const std::string &name, const std::string &journal = std::string()) {
    const std::string value = mark_value(name, placing::id_fd(fd), journal);
    return ::fsetxattr(fd, kMarkAttribute, value.data(), value.size(), 0) == 0;  // unmarked: never swept
}

inline void unmark(int fd) { ::fremovexattr(fd, kMarkAttribute); }

enum class Mark { none, ours, copy };

// What the mark of the file open as `fd`, of status `st`, says of it as
// the entry `name`: none (not marked so: another name's, the user's, an
// earlier version's), ours, or a copy of a file marked with that name.
// `journal`: the journal whose lock holds it, when its mark names one.
inline Mark mark_of(int fd, const struct stat &st, const std::string &name, std::string *journal = nullptr) {
    char value[1024];
    const ssize_t n = ::fgetxattr(fd, kMarkAttribute, value, sizeof value);
    if (n <= 0) return Mark::none;
    std::string text(value, static_cast<std::size_t>(n));
    if (text.compare(0, name.size(), name) != 0 || text.size() <= name.size() || text[name.size()] != '/')
        return Mark::none;
    text = text.substr(name.size() + 1);
    const std::size_t slash = text.find('/');
    const std::string held = slash == std::string::npos ? std::string() : text.substr(slash + 1);
    Id marked;
    if (!placing::id_from(text.substr(0, slash), marked) || !marked.present ||
        (slash != std::string::npos && !placing::plain_entry(held)))
        return Mark::none;
    if (!placing::same(marked, placing::id_of(st))) return Mark::copy;
    if (journal) *journal = held;
    return Mark::ours;
}

inline void sync_folder(const std::string &folder) {
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

// Whether the journal `journal` of the folder `dfd` holds its temporaries
// still: there, the package's, and locked by a live writer.
inline bool journal_live(int dfd, const std::string &journal) {
    placing::Fd fd(placing::open_entry(dfd, journal));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || mark_of(fd.get(), st, journal) != Mark::ours)
        return false;
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;  // taken: its writer is gone (let go as it closes)
}

// Whether `fd`, open as the entry `name` of the folder `dfd`, is a file the
// package left there: a regular file of this user, with one name, that
// bears its mark, still at that name, and whose lock no one else holds (it
// is taken now, held until `fd` closes), nor that of the journal of the
// save it belongs to (`held_by`: a journal whose lock the caller holds).
inline bool ours_and_free(int dfd, int fd, const std::string &name, const std::string &held_by = std::string()) {
    struct stat st;
    std::string journal;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid() ||
        mark_of(fd, st, name, &journal) != Mark::ours || !placing::same(placing::id_at(dfd, name), placing::id_of(st)))
        return false;
    if (journal.empty()) return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    return journal == held_by || !journal_live(dfd, journal);
}

// ---- the journal of a save of several files ----------------------------------
//
// Renames one after the other are not one, so before the first of them a
// save of several files into one folder writes there, under a hidden name of
// the package's (".korvel-replacing.<pid>.<n>"), what it is about to do,
// with the identity of everything it acts on: the folder itself; for each
// file, its staged temporary and the target as it is (or its absence);
// each file to remove as it is.  The journal is whole and synced before the
// first rename, bears the mark naming it and its writer holds a lock on it;
// it goes once the last step is done.  A writer killed meanwhile leaves it
// marked, its lock free: the next look at the folder (every sweep of its
// stale temporaries, first) finishes each step whose files are still as the
// journal names them, leaves (and says) each target changed since, then
// removes the journal; only then are stale temporaries swept.  A journal
// found in another folder than it was written for (a copy, marks and all)
// does nothing there, and is said; a journal cut short (its writer killed
// while writing it, before any rename) or damaged is removed, renaming
// nothing: the sweep takes its temporaries and the earlier files stay.  The
// journals of an earlier version (of another head) are left as they are.
// Where the file system keeps no marks no journal is written: a save killed
// between two renames then leaves the files part new, as without one.
inline constexpr char kJournalPrefix[] = ".korvel-replacing.";
inline constexpr char kJournalHead[] = "korvel replacing 2\n";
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

// One step of a journal: a temporary renamed over its target, or a file
// removed.
struct JournalStep {
    bool remove = false;
    std::string tmp;  // the temporary (none for a removal)
    Id tmp_id;
    std::string target;  // the target, or the file removed
    Id target_id;        // as it was (absent: nothing there)
};

inline std::string journal_text(const Id &folder, const std::vector<JournalStep> &steps) {
    std::string text = kJournalHead;
    text += "folder " + placing::id_text(folder) + "\n";
    for (const JournalStep &step : steps) {
        // A target with the time of its last change: one removed since and
        // made again at the same number is not the one found.
        if (step.remove)
            text += "remove " + placing::to_hex(step.target) + " " + placing::id_text(step.target_id, true) + "\n";
        else
            text += "replace " + placing::to_hex(step.tmp) + " " + placing::id_text(step.tmp_id) + " " +
                    placing::to_hex(step.target) + " " + placing::id_text(step.target_id, true) + "\n";
    }
    return text + "end\n";
}

// The folder and steps a journal's text names; false when it is cut short
// or damaged: a name that is no plain entry, a temporary that is not one of
// its writer `owner`, an identity missing where one is needed.
inline bool read_journal(const std::string &text, long owner, Id &folder, std::vector<JournalStep> &steps) {
    std::vector<placing::RecordLine> lines;
    if (!placing::read_record(text, kJournalHead, lines) || lines.empty()) return false;
    if (lines[0].key != "folder" || lines[0].fields.size() != 1 || !placing::id_from(lines[0].fields[0], folder) ||
        !folder.present)
        return false;
    steps.clear();
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const placing::RecordLine &line = lines[i];
        JournalStep step;
        if (line.key == "replace" && line.fields.size() == 4) {
            if (!placing::name_field(line.fields[0], step.tmp) || !placing::id_from(line.fields[1], step.tmp_id) ||
                !step.tmp_id.present || !placing::name_field(line.fields[2], step.target) ||
                !placing::id_from(line.fields[3], step.target_id) || temporary_owner(step.tmp, step.target) != owner)
                return false;
        } else if (line.key == "remove" && line.fields.size() == 2) {
            step.remove = true;
            if (!placing::name_field(line.fields[0], step.target) ||
                !placing::id_from(line.fields[1], step.target_id) || !step.target_id.present)
                return false;
        } else {
            return false;
        }
        steps.push_back(std::move(step));
    }
    return true;
}

// Writes the journal of `steps` into the folder open as `dfd` (of identity
// `folder`), whole, marked, locked and synced, the folder synced: its open
// descriptor (held until the save is done), or -1 where it cannot (a file
// system that keeps no marks, a full disk): the save then goes on without
// one, as it always has.  `name`: the journal's name.
inline int write_journal(int dfd, const Id &folder, const std::vector<JournalStep> &steps, std::string &name) {
    const std::string text = journal_text(folder, steps);
    const std::string stem = std::string(kJournalPrefix) + std::to_string(::getpid()) + ".";
#if defined(__linux__) && defined(O_TMPFILE)
    {
        // Whole before it has a name: a journal at its name is never cut.
        placing::Fd fd(::openat(dfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (fd && lock_exclusive(fd.get()) && write_all(fd.get(), text.data(), text.size()) &&
            ::fsync(fd.get()) == 0) {
            int err = EEXIST;
            for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
                name = stem + std::to_string(unique_number());
                if (!mark(fd.get(), name)) return -1;
                err = name_unnamed(fd.get(), dfd, name);
            }
            if (err == 0) {
                ::fsync(dfd);
                return fd.release();
            }
            if (err != ENOENT && err != EPERM && err != EOPNOTSUPP && err != EXDEV) return -1;
        }
    }
#endif
    placing::Fd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        name = stem + std::to_string(unique_number());
        fd.reset(::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) return -1;
    const Id id = placing::id_fd(fd.get());
    if (!lock_exclusive(fd.get()) || !mark(fd.get(), name) || !write_all(fd.get(), text.data(), text.size()) ||
        ::fsync(fd.get()) != 0) {
        if (placing::same(placing::id_at(dfd, name), id)) ::unlinkat(dfd, name.c_str(), 0);
        return -1;
    }
    ::fsync(dfd);
    return fd.release();
}

// Removes the journal `name` of `dfd` (open as `fd`, locked), the folder
// synced before and after.
inline void drop_journal(int dfd, int fd, const std::string &name) {
    ::fsync(dfd);  // the renames last before the journal goes
    if (placing::same(placing::id_at(dfd, name), placing::id_fd(fd))) ::unlinkat(dfd, name.c_str(), 0);
    ::fsync(dfd);
}

// Puts the temporary of a killed save's step in place, when the temporary
// is still the one the journal names (the package's, its lock free) and
// its target still as the journal found it; a target changed since is left,
// and said.  False when the rename itself failed: the journal is then kept,
// for a later look.
inline bool roll_forward(int dfd, const std::string &folder, const std::string &journal, const JournalStep &step) {
    Id tmp, target;
    if (!placing::look(dfd, step.tmp, tmp) || !placing::look(dfd, step.target, target)) return false;
    if (!placing::same(tmp, step.tmp_id)) return true;  // renamed before the kill, or gone since
    placing::Fd fd(placing::open_entry(dfd, step.tmp));
    if (!fd || !ours_and_free(dfd, fd.get(), step.tmp, journal) || !placing::same(placing::id_fd(fd.get()), step.tmp_id))
        return true;  // not the package's, or a live writer's: left to the sweep's rule
    auto dropped = [&](const char *how) {
        placing::note(folder + "/" + step.target + ": " + how + " since a save killed midway (" + folder + "/" +
                      journal + ") was to replace it: left as it is, and the killed save's version dropped");
        ::unlinkat(dfd, step.tmp.c_str(), 0);  // still the one looked at, locked by this look
        return true;
    };
    if (!placing::as_it_was(step.target_id, target)) return dropped(step.target_id.present ? "changed" : "made");
    const int err = step.target_id.present
                        ? (::renameat(dfd, step.tmp.c_str(), dfd, step.target.c_str()) == 0 ? 0 : errno)
                        : placing::rename_noreplace(dfd, step.tmp, dfd, step.target);
    if (err == EEXIST) return dropped("made");
    if (err) return false;
    unmark(fd.get());
    return true;
}

// The mark of the file that `name` of `dfd` is now, when it is still the
// temporary of identity `id` renamed there, goes: it is no temporary now.
inline void unmark_at(int dfd, const std::string &name, const Id &id) {
    placing::Fd fd(placing::open_entry(dfd, name));
    if (fd && placing::same(placing::id_fd(fd.get()), id)) unmark(fd.get());
}

// The head of the journals of the version before identities were recorded.
inline constexpr char kEarlierJournalHead[] = "korvel replacing 1\n";

// Whether the file open as `fd` is the journal `name` of a save of that
// version whose writer is gone: marked with its bare name, that head, its
// lock free.  Nothing tells what changed since, so it is never acted on.
inline bool earlier_versions_journal(int fd, const std::string &name) {
    char value[1024];
    const ssize_t n = ::fgetxattr(fd, kMarkAttribute, value, sizeof value);
    if (n != static_cast<ssize_t>(name.size()) || name.compare(0, name.size(), value, name.size()) != 0) return false;
    char head[sizeof kEarlierJournalHead - 1];
    if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
        std::memcmp(head, kEarlierJournalHead, sizeof head) != 0)
        return false;
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Finishes the save whose journal is the entry `name` of the folder open as
// `dfd` (`folder`, to name it) when its writer is gone; a live writer's
// journal, a file not marked as the package's journal and an earlier
// version's journal stay as they are.  `kept`: the temporaries a journal
// that stays (a rename that failed) still names, which no sweep takes.
inline void finish_journal(int dfd, const std::string &folder, const std::string &name, std::set<std::string> &kept) {
    const long owner = journal_owner(name);
    if (owner <= 0) return;
    placing::Fd fd(placing::open_entry(dfd, name));
    if (!fd) return;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) return;
    const Mark marked = mark_of(fd.get(), st, name);
    if (marked == Mark::none && earlier_versions_journal(fd.get(), name)) {
        placing::note(folder + "/" + name + ": the journal of a save of an earlier version, killed midway: the files "
                      "it names may be part earlier, part new; it did nothing here, and was left as it is");
        return;
    }
    if (marked == Mark::copy) {
        placing::note(folder + "/" + name + ": a copy of the journal of a save into another folder (its marks "
                      "copied with it): it did nothing here, and was left as it is");
        return;
    }
    if (marked != Mark::ours || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
        !placing::same(placing::id_at(dfd, name), placing::id_of(st)))
        return;
    std::string text;
    if (!placing::read_whole(fd.get(), kJournalLimit, text)) return;
    Id written_for;
    std::vector<JournalStep> steps;
    // An earlier version's journals bear no mark of this kind, and never
    // come here; one of this version's that is empty (its save killed
    // before it was written), cut short or damaged did nothing.
    if (!read_journal(text, owner, written_for, steps)) {
        drop_journal(dfd, fd.get(), name);
        return;
    }
    if (!placing::same(written_for, placing::id_fd(dfd))) {
        placing::note(folder + "/" + name + ": the journal of a save into another folder: it did nothing here, "
                      "and was left as it is");
        return;
    }
    bool whole = true;
    for (const JournalStep &step : steps) {
        if (!step.remove) {
            if (!roll_forward(dfd, folder, name, step)) whole = false;
            continue;
        }
        Id now;
        if (!placing::look(dfd, step.target, now) || !now.present) continue;
        if (!placing::unchanged(step.target_id, now)) {
            placing::note(folder + "/" + step.target + ": changed since a save killed midway (" + folder + "/" + name +
                          ") was to remove it: left as it is");
            continue;
        }
        if (::unlinkat(dfd, step.target.c_str(), 0) != 0 && errno != ENOENT) whole = false;
    }
    if (!whole) {
        for (const JournalStep &step : steps)
            if (!step.remove) kept.insert(step.tmp);
        return;
    }
    drop_journal(dfd, fd.get(), name);
}

// Removes the entry `name` of the folder open as `dfd` when it is a
// temporary a killed writer left: a regular file of this user, with one
// name, that bears its mark and whose lock no writer holds.  The user's
// files, whatever their name, and the temporaries of writers still at work
// stay.
inline void remove_if_dead(int dfd, const std::string &name) {
    placing::Fd fd(placing::open_entry(dfd, name));
    if (fd && ours_and_free(dfd, fd.get(), name)) ::unlinkat(dfd, name.c_str(), 0);  // locked by this look
}

// Finishes the killed saves of several files in `folder` (their journals),
// then removes the temporaries that killed writers left there: those of the
// target named `base`, or of any target when `base` is empty.
inline void sweep(const std::string &folder, const std::string &base) {
    placing::Fd dfd(placing::open_folder(folder));
    if (!dfd) return;
    std::vector<std::string> all, names, journals;
    if (!placing::entries_of(dfd.get(), all)) return;
    for (std::string &name : all) {
        if (base.empty() ? any_temporary_owner(name) > 0 : temporary_owner(name, base) > 0)
            names.push_back(std::move(name));
        else if (journal_owner(name) > 0)
            journals.push_back(std::move(name));
    }
    std::set<std::string> kept;
    // A killed save's files first put in place, before its temporaries could go.
    for (const std::string &name : journals) finish_journal(dfd.get(), folder, name, kept);
    for (const std::string &name : names)
        if (!kept.count(name)) remove_if_dead(dfd.get(), name);
}

// Remove the temporaries that killed writers of `real` left, once the saves
// of several files into its folder that were killed between two renames
// are finished (their journals).
inline void remove_stale_temporaries(const std::string &real) { sweep(folder_of(real), base_of(real)); }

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
// that were killed between two renames (their journals).
inline void remove_stale_temporaries_in(const std::string &folder) { file_replace_detail::sweep(folder, ""); }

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
    bool marked() const { return marked_ && kind_ == Kind::Named; }
    // Once staged: the temporary, open and locked, and its identity.
    int fd() const { return fd_; }
    placing::Id id() const { return placing::id_fd(fd_); }
    bool written_into() const { return kind_ == Kind::Through; }

    // The staged temporary was renamed over its target by a save of several
    // files (ReplacingBatch): its mark goes, its lock with it.
    void placed() {
        if (fd_ < 0) return;
        if (marked_) file_replace_detail::unmark(fd_);
        ::close(fd_);
        fd_ = -1;
        tmp_.clear();
        staged_ = false;
    }
    // The staged temporary stays where it is, for the next look at its
    // folder (a save whose journal stays): let go, not removed.
    void left() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        tmp_.clear();
        staged_ = false;
    }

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
            marked_ = locked_ && mark(fd_, base_of(tmp_));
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
                marked_ = locked_ && mark(fd_, base_of(tmp_));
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
        // Still the temporary it wrote at that name, never a link or a
        // file put there since.
        if (!placing::same(placing::id_at(AT_FDCWD, tmp_), placing::id_fd(fd_))) {
            tmp_.clear();
            return fail(ESTALE);
        }
        if (::rename(tmp_.c_str(), real_.c_str()) != 0) return fail(errno);
        tmp_.clear();
        // The content is synced: what closing could still say concerns
        // nothing that the rename has not already put in place.
        if (marked_) unmark(fd_);
        ::close(fd_);
        fd_ = -1;
        staged_ = false;
        sync_folder(folder_of(real_));
        return {};
    }

    // Drop the replacement: the target stays as it was.
    void abandon() {
        if (fd_ >= 0) {
            // While still locked, and only the file it wrote.
            if (!tmp_.empty() && placing::same(placing::id_at(AT_FDCWD, tmp_), placing::id_fd(fd_)))
                ::unlink(tmp_.c_str());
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
    bool marked_ = false;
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
    if (fd < 0) fd = ::open(tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {errno};
    // Only the temporary it made, still at its name, takes the place.
    const bool there = placing::same(placing::id_at(AT_FDCWD, tmp), placing::id_fd(fd));
    struct stat st;
    if (!there) err = ESTALE;
    if (!err && ::stat(real.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) err = errno;
    if (!err && ::fsync(fd) != 0) err = errno;
    if (!err && ::rename(tmp.c_str(), real.c_str()) != 0) err = errno;
    if (err) {
        if (there) ::unlink(tmp.c_str());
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

// A save of several files into one folder, put in place together under one
// journal (see kJournalHead): each file first becomes a temporary of the
// folder, whole and synced (a file the package wrote elsewhere in the same
// file system is adopted: renamed in as a temporary, marked as held by the
// save's journal, which the save makes, locked, as it adopts the first),
// then the journal is written whole, then, with Ctrl-C held, each temporary
// is renamed over its target and the files to remove go; the journal goes
// last.  Each rename and removal first checks that its files are still the
// ones meant.  Dropped before its first rename, the batch leaves every
// target as it was.  However many files it adopts, it holds one descriptor
// for them all (its journal's).
class ReplacingBatch {
public:
    ReplacingBatch() = default;
    ReplacingBatch(const ReplacingBatch &) = delete;
    ReplacingBatch &operator=(const ReplacingBatch &) = delete;
    ~ReplacingBatch() { abandon(); }

    // The folder the files take their place in, by its path (the caller's):
    // 0 or the error number.
    int open(const std::string &folder) {
        abandon();
        folder_ = folder.empty() ? std::string(".") : folder;
        dir_.reset(placing::open_folder(folder_));
        return dir_ ? 0 : errno;
    }
    // The same, for a folder the caller holds open (a descriptor of its own is kept).
    int open_held(int fd, const std::string &name) {
        abandon();
        folder_ = name;
        dir_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        return dir_ ? 0 : errno;
    }
    // Whether a file has taken its place: from then on, a failure leaves
    // the journal for the next look at the folder to finish.
    bool begun() const { return begun_; }

    // The regular file `src` of the folder `srcdir`, which the package wrote
    // and holds, becomes the temporary of `target` in this folder (moved in:
    // both lie in one file system), synced unless `synced` says it is.  It
    // keeps its permission bits.
    FileReplaceError adopt(int srcdir, const std::string &src, const std::string &target, bool synced = false) {
        using namespace file_replace_detail;
        if (!dir_) return {EBADF};
        if (!placing::plain_entry(target) || !placing::plain_entry(src)) return {EINVAL};
        hold();
        placing::Fd fd(placing::open_entry(srcdir, src));
        if (!fd) return {errno == ELOOP ? EINVAL : errno};
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return {errno};
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return {EINVAL};
        Item item;
        item.id = placing::id_of(st);
        if (!synced && ::fsync(fd.get()) != 0) return {errno};
        int err = EEXIST;
        for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
            item.tmp = temporary_name(target);
            // Marked before it has that name, as held by the journal's lock:
            // a killed save's goes with the sweep.
            item.marked = journal_ && mark(fd.get(), item.tmp, journal_name_);
            err = placing::rename_noreplace(srcdir, src, dir_.get(), item.tmp);
        }
        if (err) {
            if (item.marked) unmark(fd.get());
            return {err};
        }
        if (!placing::same(placing::id_at(dir_.get(), item.tmp), item.id)) return {ESTALE, kTemporaryTaken};
        item.from = source_of(srcdir);
        item.src = src;
        item.target = target;
        items_.push_back(std::move(item));
        return {};
    }

    // A file staged by `file` (its temporary in this folder) joins the
    // batch; `file` stays the caller's, and must outlive the batch.
    FileReplaceError add(ReplacingFile &file) {
        using namespace file_replace_detail;
        if (!dir_) return {EBADF};
        Item item;
        item.file = &file;
        item.tmp = base_of(file.temporary());
        item.id = file.id();
        item.target = base_of(file.target());
        item.marked = file.marked();
        if (!placing::same(placing::id_at(dir_.get(), item.tmp), item.id)) return {ESTALE, kTemporaryTaken};
        items_.push_back(std::move(item));
        return {};
    }

    // The file `name` of the folder goes once the others are in place, when
    // it is still the file of identity `id`.
    void remove(const std::string &name, const placing::Id &id) {
        if (placing::plain_entry(name) && id.present) removals_.push_back({name, id});
    }

    // Puts every file in place (see the class); the index is that of the
    // file the error concerns, in the order they joined.  `before_renames`
    // runs once every check is done, before the journal (an interrupt it
    // raises drops the batch).
    template <typename BeforeRenames>
    FilesReplaceError commit(BeforeRenames &&before_renames) {
        using namespace file_replace_detail;
        if (!dir_) return {{EBADF}, 0};
        const int dfd = dir_.get();
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (!placing::same(placing::id_at(dfd, items_[i].tmp), items_[i].id))
                return {{ESTALE, kTemporaryTaken}, i};
        before_renames();
        std::vector<JournalStep> steps;
        bool marked = true;
        for (const Item &item : items_) {
            JournalStep step;
            step.tmp = item.tmp;
            step.tmp_id = item.id;
            step.target = item.target;
            if (!placing::look(dfd, item.target, step.target_id)) return {{errno}, steps.size()};
            marked = marked && item.marked;
            steps.push_back(std::move(step));
        }
        for (const Removal &gone : removals_) {
            JournalStep step;
            step.remove = true;
            step.target = gone.name;
            step.target_id = gone.id;
            steps.push_back(std::move(step));
        }
        // The journal written whole before the first rename (or none: the
        // file system keeps no marks, or one rename is whole by itself).
        bool journaled = false;
        if (marked && steps.size() > 1) {
            if (journal_)
                journaled = fill_journal(journal_.get(), journal_text(placing::id_fd(dfd), steps));
            else
                journal_.reset(write_journal(dfd, placing::id_fd(dfd), steps, journal_name_)), journaled = bool(journal_);
            ::fsync(dfd);
        }
        placing::InterruptsHeld held;
        FilesReplaceError changed;
        for (std::size_t i = 0; i < items_.size(); ++i) {
            Item &item = items_[i];
            Id now;
            if (!placing::look(dfd, item.target, now) || !placing::as_it_was(steps[i].target_id, now)) {
                placing::note(folder_ + "/" + item.target + ": " + kChangedMeanwhile);
                if (!changed) changed = {{EBUSY, kChangedMeanwhile}, i};
                drop(item);
                continue;
            }
            int err = 0;
            if (!placing::same(placing::id_at(dfd, item.tmp), item.id))
                err = ESTALE;
            else if (now.present)
                err = ::renameat(dfd, item.tmp.c_str(), dfd, item.target.c_str()) == 0 ? 0 : errno;
            else
                err = placing::rename_noreplace(dfd, item.tmp, dfd, item.target);
            if (err) {
                if (!begun_) {
                    abandon();
                    return {{err, err == ESTALE ? kTemporaryTaken : nullptr}, i};
                }
                // The journal stays, its lock let go: the next look at the
                // folder puts the rest in place.
                for (std::size_t k = i; k < items_.size(); ++k) leave(items_[k]);
                items_.clear();
                removals_.clear();
                if (journaled) let_go();
                return {{err, journaled ? kSetPartlyReplacedJournal : kSetPartlyReplaced}, i};
            }
            begun_ = true;
            placed(item);
        }
        for (const Removal &gone : removals_) {
            Id now;
            if (!placing::look(dfd, gone.name, now) || !now.present) continue;
            if (placing::unchanged(gone.id, now))
                ::unlinkat(dfd, gone.name.c_str(), 0);
            else
                placing::note(folder_ + "/" + gone.name + ": changed while the save put its files in place: left as it is");
        }
        ::fsync(dfd);
        items_.clear();
        removals_.clear();
        drop_journal_now();
        return changed;
    }

    // Drops what was not put in place: an adopted file goes back where it
    // was (removed where it cannot), a staged temporary is removed; the
    // journal goes last.
    void abandon() {
        for (Item &item : items_) drop(item);
        items_.clear();
        removals_.clear();
        drop_journal_now();
        sources_.clear();
    }

private:
    using Id = placing::Id;
    struct Item {
        ReplacingFile *file = nullptr;
        int from = -1;  // where an adopted file came from (sources_)
        std::string src, tmp, target;
        Id id;
        bool marked = false;
    };
    struct Removal {
        std::string name;
        Id id;
    };

    // The journal, made empty as the first file is adopted: it holds the
    // adopted files by its lock until the save is done.
    void hold() {
        using namespace file_replace_detail;
        if (journal_ || held_tried_) return;
        held_tried_ = true;
        const std::string stem = std::string(kJournalPrefix) + std::to_string(::getpid()) + ".";
#if defined(__linux__) && defined(O_TMPFILE)
        {
            // Locked and marked before it has a name: a killed save never
            // leaves one unmarked.
            placing::Fd fd(::openat(dir_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
            if (fd && lock_exclusive(fd.get())) {
                int err = EEXIST;
                for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
                    journal_name_ = stem + std::to_string(unique_number());
                    if (!mark(fd.get(), journal_name_)) return;  // no marks here: adopted files go unmarked
                    err = name_unnamed(fd.get(), dir_.get(), journal_name_);
                }
                if (err == 0) {
                    journal_ = std::move(fd);
                    return;
                }
                if (err != ENOENT && err != EPERM && err != EOPNOTSUPP && err != EXDEV) return;
            }
        }
#endif
        placing::Fd fd;
        for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
            journal_name_ = stem + std::to_string(unique_number());
            fd.reset(::openat(dir_.get(), journal_name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600));
            if (!fd && errno != EEXIST) return;
        }
        if (!fd) return;
        if (!lock_exclusive(fd.get()) || !mark(fd.get(), journal_name_)) {
            if (placing::same(placing::id_at(dir_.get(), journal_name_), placing::id_fd(fd.get())))
                ::unlinkat(dir_.get(), journal_name_.c_str(), 0);
            return;  // no marks here: adopted files go unmarked, as without a journal
        }
        journal_ = std::move(fd);
    }

    // The journal's text, written whole over what it held (nothing, as it
    // was made) and synced: true when it is whole.
    static bool fill_journal(int fd, const std::string &text) {
        return placing::write_all_at(fd, text) && ::ftruncate(fd, static_cast<off_t>(text.size())) == 0 && ::fsync(fd) == 0;
    }

    void drop_journal_now() {
        if (journal_) file_replace_detail::drop_journal(dir_.get(), journal_.get(), journal_name_);
        journal_.reset();
        held_tried_ = false;
    }

    // The journal stays, for the next look at the folder, its lock let go.
    void let_go() {
        journal_.reset();
        held_tried_ = false;
    }

    int source_of(int srcdir) {
        const Id id = placing::id_fd(srcdir);
        for (std::size_t i = 0; i < sources_.size(); ++i)
            if (placing::same(placing::id_fd(sources_[i].get()), id)) return static_cast<int>(i);
        sources_.emplace_back(::fcntl(srcdir, F_DUPFD_CLOEXEC, 0));
        return static_cast<int>(sources_.size()) - 1;
    }

    void placed(Item &item) {
        if (item.file) {
            item.file->placed();
            return;
        }
        if (item.marked) file_replace_detail::unmark_at(dir_.get(), item.target, item.id);
    }

    void leave(Item &item) {
        if (item.file) item.file->left();
    }

    void drop(Item &item) {
        if (item.file) {
            item.file->abandon();
            return;
        }
        const int dfd = dir_.get();
        if (!placing::same(placing::id_at(dfd, item.tmp), item.id)) return;
        if (item.marked) file_replace_detail::unmark_at(dfd, item.tmp, item.id);
        const int back = item.from >= 0 && item.from < static_cast<int>(sources_.size())
                             ? sources_[static_cast<std::size_t>(item.from)].get()
                             : -1;
        if (back < 0 || placing::rename_noreplace(dfd, item.tmp, back, item.src) != 0)
            ::unlinkat(dfd, item.tmp.c_str(), 0);
    }

    std::string folder_;
    placing::Fd dir_;
    placing::Fd journal_;
    std::string journal_name_;
    bool held_tried_ = false;
    std::vector<placing::Fd> sources_;
    std::vector<Item> items_;
    std::vector<Removal> removals_;
    bool begun_ = false;
};

// Make each new content the content of its path, all of them or none:
// every path is checked, then every content written, synced and named
// beside its target, and only then are they renamed over their targets, one
// after the other.  A failure before the first rename leaves every target as
// it was; so does an exception from `before_renames`, called once all are
// staged (an interrupt, say).  Only a rename that fails after others went
// through leaves those replaced: the error says so.  Targets in one folder
// are put in place as one batch (ReplacingBatch): a kill between two
// renames leaves there the save's journal, by which the next look at the
// folder puts the rest in place; targets in several folders have none, and
// such a kill leaves some replaced.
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
    // The devices and pipes written into are done with first; the files
    // renamed are one batch where they share a folder.
    std::vector<std::size_t> renamed;
    struct stat first {};
    bool one_folder = true;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (staged[i]->written_into()) {
            if (FileReplaceError err = staged[i]->commit()) return {err, i};
            continue;
        }
        struct stat st;
        if (::stat(file_replace_detail::folder_of(staged[i]->target()).c_str(), &st) != 0) {
            one_folder = false;
        } else if (renamed.empty()) {
            first = st;
        } else if (st.st_dev != first.st_dev || st.st_ino != first.st_ino) {
            one_folder = false;
        }
        renamed.push_back(i);
    }
    if (one_folder && renamed.size() > 1) {
        ReplacingBatch batch;
        if (int err = batch.open(file_replace_detail::folder_of(staged[renamed[0]]->target())))
            return {{err}, renamed[0]};
        for (std::size_t i : renamed)
            if (FileReplaceError err = batch.add(*staged[i])) return {err, i};
        FilesReplaceError err = batch.commit([] {});
        if (err) err.index = renamed[err.index];
        return err;
    }
    for (std::size_t k = 0; k < renamed.size(); ++k) {
        const std::size_t i = renamed[k];
        if (FileReplaceError err = staged[i]->commit()) return {{err.error, k > 0 ? kSetPartlyReplaced : err.reason}, i};
    }
    return {};
}

inline FilesReplaceError replace_files(const std::vector<NewContent> &files) {
    return replace_files(files, [] {});
}

}  // namespace korvel
