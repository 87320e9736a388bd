// A model folder put in place whole (set_folder.hpp).
#include "set_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "file_replace.hpp"

namespace korvel::qxprograms {

const char kSetStagingPrefix[] = ".korvel-set-";

namespace {

using file_replace_detail::base_of;
using file_replace_detail::folder_of;
using file_replace_detail::sync_folder;

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

const char kRecordName[] = ".korvel-placing";
const char kRecordHead[] = "korvel model-folder placing 1\n";
const char kNewName[] = "set";
const char kOldName[] = "old";
// A record names at most this much: a longer file is no record of ours.
constexpr off_t kRecordLimit = 64 << 20;

// A folder's identity; a link, a file or nothing has none.
struct Id {
    unsigned long long dev = 0, ino = 0;
    bool present = false;
};

Id id_of(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino), true};
}

bool same(const Id &a, const Id &b) { return a.present && b.present && a.dev == b.dev && a.ino == b.ino; }

bool missing(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

struct Record {
    std::string folder;  // the model folder's name in its parent
    Id fresh, old;       // the new folder, the earlier one (none: there was none)
    std::vector<std::string> made;
};

using file_replace_detail::from_hex;
using file_replace_detail::to_hex;

std::string id_text(const Id &id) {
    if (!id.present) return "none";
    return std::to_string(id.dev) + " " + std::to_string(id.ino);
}

bool id_from(const std::string &text, Id &id) {
    if (text == "none") {
        id = Id{};
        return true;
    }
    const std::size_t space = text.find(' ');
    if (space == std::string::npos || space == 0 || space + 1 == text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i != space && (text[i] < '0' || text[i] > '9')) return false;
    id.dev = std::strtoull(text.substr(0, space).c_str(), nullptr, 10);
    id.ino = std::strtoull(text.substr(space + 1).c_str(), nullptr, 10);
    id.present = true;
    return true;
}

// Written whole and synced before the folders move: a record that is there
// is complete, and one that is not says nothing moved.
int write_record(const std::string &root, const Record &rec) {
    std::string text = kRecordHead;
    text += "folder " + to_hex(rec.folder) + "\n";
    text += "new " + id_text(rec.fresh) + "\n";
    text += "old " + id_text(rec.old) + "\n";
    for (const std::string &name : rec.made) text += "made " + to_hex(name) + "\n";
    text += "end\n";
    const std::string path = root + "/" + kRecordName, part = path + ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno;
    int err = 0;
    if (!file_replace_detail::write_all(fd, text.data(), text.size()) || ::fsync(fd) != 0) err = errno ? errno : EIO;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(part.c_str(), path.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(part.c_str());
        return err;
    }
    sync_folder(root);
    return 0;
}

enum class Read { absent, damaged, whole };

Read read_record_text(const std::string &root, Record &rec) {
    const std::string path = root + "/" + kRecordName;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Read::damaged;
    struct stat st;
    std::string text;
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && file_replace_detail::read_whole(fd, kRecordLimit, text);
    ::close(fd);
    const std::string head = kRecordHead;
    if (!ok || text.compare(0, head.size(), head) != 0) return Read::damaged;
    std::vector<std::string> lines;
    std::size_t at = head.size();
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) return Read::damaged;  // cut short
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (lines.size() < 4 || lines.back() != "end") return Read::damaged;
    auto field = [&](const std::string &line, const char *key, std::string &value) {
        const std::string k = std::string(key) + " ";
        if (line.compare(0, k.size(), k) != 0) return false;
        value = line.substr(k.size());
        return true;
    };
    std::string value;
    if (!field(lines[0], "folder", value) || !from_hex(value, rec.folder) || rec.folder.empty()) return Read::damaged;
    if (!field(lines[1], "new", value) || !id_from(value, rec.fresh) || !rec.fresh.present) return Read::damaged;
    if (!field(lines[2], "old", value) || !id_from(value, rec.old)) return Read::damaged;
    rec.made.clear();
    for (std::size_t i = 3; i + 1 < lines.size(); ++i) {
        std::string name;
        if (!field(lines[i], "made", value) || !from_hex(value, name)) return Read::damaged;
        // An entry of the earlier folder, never a path out of it.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return Read::damaged;
        rec.made.push_back(name);
    }
    return Read::whole;
}

// A record is written whole or not at all: one that is there and cannot be
// read as the placing writes it was damaged since.
Read read_record(const std::string &root, Record &rec) {
    const Read read = read_record_text(root, rec);
    if (read != Read::damaged) return read;
    struct stat st;
    return ::lstat((root + "/" + kRecordName).c_str(), &st) != 0 && errno == ENOENT ? Read::absent : read;
}

int rename_flags(const std::string &from, const std::string &to, unsigned flags) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
#elif defined(__linux__) && defined(SYS_renameat2)
    return ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
#else
    (void)from, (void)to, (void)flags;
    return ENOSYS;
#endif
}

// The file system (or the system) cannot rename so.
bool unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP; }

// Renames `from` to `to` unless something is there: EEXIST then.
int rename_noreplace(const std::string &from, const std::string &to) {
    const int err = rename_flags(from, to, RENAME_NOREPLACE);
    if (!unsupported(err)) return err;
    if (!missing(to)) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void remove_tree(const std::string &path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);  // links inside are removed, never followed
}

// A staging folder goes with its mark last: a run killed while it removes
// one leaves it marked, for the next sweep.
void remove_staging(const std::string &root) {
    remove_tree(root + "/" + kNewName);
    remove_tree(root + "/" + kOldName);
    ::unlink((root + "/" + kRecordName).c_str());
    remove_tree(root);
}

// The staging folder is the user's from now on: no sweep takes it.
void unmark(const std::string &root) { ::unlink((root + "/" + dead_folders::kMarkName).c_str()); }

// Moves every entry of `from` but the `made` ones into `to`, never over
// one there; false when `from` could not be read.  `left`: what stayed.
bool carry(const std::string &from, const std::string &to, const std::vector<std::string> &made,
           std::vector<std::string> &left) {
    const std::set<std::string> skip(made.begin(), made.end());
    DIR *dir = ::opendir(from.c_str());
    if (dir == nullptr) return false;
    std::vector<std::string> names;
    while (struct dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && !skip.count(name)) names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string &name : names)
        if (rename_noreplace(from + "/" + name, to + "/" + name) != 0) left.push_back(name);
    sync_folder(to);
    return true;
}

// Brings a placing recorded in the staging folder `root` to its end, from
// whatever state a run left it in (the run's own, or a killed run's).
Placing settle(const std::string &root, const std::string &model_folder, const Record &rec) {
    Placing out;
    const std::string set = root + "/" + kNewName, old = root + "/" + kOldName;
    const Id m = id_of(model_folder), s = id_of(set), o = id_of(old);
    std::string earlier;  // where the earlier folder is now
    if (same(m, rec.fresh)) {
        out.in_place = true;
        if (same(s, rec.old))
            earlier = set;
        else if (same(o, rec.old))
            earlier = old;
        else if (s.present || o.present) {
            unmark(root);  // not a state the placing leads through
            out.kept = root;
            return out;
        }
    } else if (same(s, rec.fresh) && !o.present) {
        remove_staging(root);  // never put in place: the earlier folder is as it was
        return out;
    } else if (same(s, rec.fresh) && same(o, rec.old) && missing(model_folder)) {
        // Between the two renames of the fallback.
        if (rename_noreplace(set, model_folder) != 0) return out;  // marked still: tried again by the next run
        sync_folder(folder_of(model_folder));
        out.in_place = true;
        earlier = old;
    } else {
        unmark(root);
        out.kept = root;
        return out;
    }
    if (!earlier.empty()) {
        const bool listed = carry(earlier, model_folder, rec.made, out.left);
        if (!listed || !out.left.empty()) {
            for (const std::string &name : rec.made) remove_tree(earlier + "/" + name);
            unmark(root);
            out.kept = root;
            return out;
        }
    }
    remove_staging(root);
    return out;
}

}  // namespace

int StagedModelFolder::make(const std::string &model_folder) {
    drop();
    if (int err = root_.make(folder_of(model_folder), kSetStagingPrefix)) return err;
    const std::string set = root_.path() + "/" + kNewName;
    if (::mkdir(set.c_str(), 0777) != 0) {
        const int err = errno;
        root_.remove();
        return err;
    }
    model_folder_ = model_folder;
    set_ = set;
    recorded_ = false;
    maker_ = ::getpid();
    return 0;
}

Placing StagedModelFolder::put_in_place(const std::vector<std::string> &made, int &error) {
    error = 0;
    Placing out;
    if (set_.empty() || !root_.held() || ::getpid() != maker_) {
        error = ENOENT;
        return out;
    }
    Record rec;
    rec.folder = base_of(model_folder_);
    struct stat st;
    if (::lstat(model_folder_.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            error = ENOTDIR;  // a link or a file put there during the run
            return out;
        }
        rec.old = {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino), true};
        // The folder keeps its mode, and its group where the user may give it.
        if (::chmod(set_.c_str(), st.st_mode & 07777) != 0) {
            error = errno;
            return out;
        }
        if (::chown(set_.c_str(), static_cast<uid_t>(-1), st.st_gid) != 0) {
            // not a group of the user's: the new folder's own
        }
    } else if (errno != ENOENT) {
        error = errno;
        return out;
    }
    rec.fresh = id_of(set_);
    rec.made = made;
    sync_folder(set_);
    if (int err = write_record(root_.path(), rec)) {
        error = err;
        return out;
    }
    // From here the record tells what is where, to this run and to the next.
    recorded_ = true;
    int err;
    if (rec.old.present) {
        err = rename_flags(model_folder_, set_, RENAME_EXCHANGE);
        if (err && unsupported(err)) {
            const std::string old = root_.path() + "/" + kOldName;
            err = ::rename(model_folder_.c_str(), old.c_str()) == 0 ? 0 : errno;
            if (!err) {
                err = rename_noreplace(set_, model_folder_);
                if (err) ::rename(old.c_str(), model_folder_.c_str());  // the earlier folder back
            }
        }
    } else {
        err = rename_noreplace(set_, model_folder_);
    }
    if (!err) {
        sync_folder(folder_of(model_folder_));
        sync_folder(root_.path());
    }
    try {
        out = settle(root_.path(), model_folder_, rec);
    } catch (...) {
        // Out of memory midway: the next run finishes from the record.
        out = Placing{};
        out.in_place = same(id_of(model_folder_), rec.fresh);
    }
    // Removed, or kept without its mark, or left marked for the next run.
    root_.release();
    set_.clear();
    if (!out.in_place) error = err ? err : EAGAIN;
    return out;
}

void StagedModelFolder::drop() {
    if (!root_.held()) return;
    set_.clear();
    // Once the record is written, what is where is the record's to tell:
    // the next run finishes it.
    // Only the maker removes it (a forked worker shares the lock only).
    if (!recorded_ && ::getpid() == maker_) remove_staging(root_.path());
    root_.release();
}

std::vector<Placing> finish_interrupted_placings(const std::string &model_folder) {
    std::vector<Placing> kept;
    const std::string name = base_of(model_folder);
    dead_folders::for_each_dead_folder(folder_of(model_folder), kSetStagingPrefix, [&](const std::string &root) {
        Record rec;
        const Read read = read_record(root, rec);
        if (read == Read::absent) {
            remove_staging(root);  // nothing was moved: a set never put in place
            return;
        }
        if (read == Read::damaged) {
            unmark(root);  // what is where, nothing tells
            Placing left;
            left.kept = root;
            left.damaged = true;
            kept.push_back(left);
            return;
        }
        if (rec.folder != name) return;  // another set's: its own creation finishes it
        Placing done = settle(root, model_folder, rec);
        if (!done.kept.empty()) kept.push_back(done);
    });
    return kept;
}

}  // namespace korvel::qxprograms
