// A model folder put in place whole (set_folder.hpp).
#include "set_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "file_replace.hpp"

namespace korvel::qxprograms {

const char kSetStagingPrefix[] = ".korvel-set-";

namespace {

using file_replace_detail::base_of;
using file_replace_detail::folder_of;
using placing::Fd;
using placing::Id;
using placing::same;

const char kRecordName[] = ".korvel-placing";
const char kRecordHead[] = "korvel model-folder placing 2\n";
// The record an earlier version wrote: left as it is.
const char kEarlierRecordHead[] = "korvel model-folder placing ";
const char kNewName[] = "set";
const char kOldName[] = "old";
// A record names at most this much: a longer file is no record of ours.
constexpr off_t kRecordLimit = 64 << 20;

struct Record {
    Id folder, parent;   // the staging folder and the folder it lies in
    std::string name;    // the model folder's name there
    Id fresh, old;       // the new folder, the earlier one (none: there was none)
    std::vector<std::pair<std::string, Id>> made;  // in the earlier folder, as its creation made them
};

std::string record_text(const Record &rec) {
    std::string text = kRecordHead;
    text += "folder " + placing::id_text(rec.folder) + "\n";
    text += "parent " + placing::id_text(rec.parent) + "\n";
    text += "place " + placing::to_hex(rec.name) + " " + placing::id_text(rec.fresh) + " " +
            placing::id_text(rec.old) + "\n";
    for (const auto &entry : rec.made)
        text += "made " + placing::to_hex(entry.first) + " " + placing::id_text(entry.second, true) + "\n";
    return text + "end\n";
}

// Written whole and synced before the folders move, through the staging
// folder's descriptor: a record that is there is complete, and one that is
// not says nothing moved.
int write_record(int staging, const Record &rec) {
    const std::string text = record_text(rec);
    const std::string part = std::string(kRecordName) + ".part";
    ::unlinkat(staging, part.c_str(), 0);
    Fd fd(::openat(staging, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return errno;
    int err = 0;
    if (!file_replace_detail::write_all(fd.get(), text.data(), text.size()) || ::fsync(fd.get()) != 0)
        err = errno ? errno : EIO;
    if (::close(fd.release()) != 0 && !err) err = errno;
    if (!err && ::renameat(staging, part.c_str(), staging, kRecordName) != 0) err = errno;
    if (err) {
        ::unlinkat(staging, part.c_str(), 0);
        return err;
    }
    ::fsync(staging);
    return 0;
}

enum class Read { absent, damaged, earlier, whole };

// The record of the staging folder open as `staging`.  `named`: the model
// folder's name it gives, where that much can be read (empty otherwise).
Read read_record(int staging, Record &rec, std::string &named) {
    named.clear();
    Fd fd(placing::open_entry(staging, kRecordName));
    if (!fd) return errno == ENOENT ? Read::absent : Read::damaged;
    struct stat st;
    std::string text;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !placing::read_whole(fd.get(), kRecordLimit, text))
        return Read::damaged;
    const bool ours = text.compare(0, sizeof kRecordHead - 1, kRecordHead) == 0;
    // The name, from whatever line gives it, to tell whose record it is.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::string key = ours ? "place " : "folder ";
        if (line.compare(0, key.size(), key) != 0) continue;
        std::string hex = line.substr(key.size());
        hex = hex.substr(0, hex.find(' '));
        if (!placing::name_field(hex, named)) named.clear();
        break;
    }
    if (!ours) return text.compare(0, sizeof kEarlierRecordHead - 1, kEarlierRecordHead) == 0 ? Read::earlier
                                                                                               : Read::damaged;
    std::vector<placing::RecordLine> lines;
    if (!placing::read_record(text, kRecordHead, lines) || lines.size() < 3) return Read::damaged;
    auto id_line = [&](const placing::RecordLine &line, const char *key, Id &id) {
        return line.key == key && line.fields.size() == 1 && placing::id_from(line.fields[0], id) && id.present;
    };
    if (!id_line(lines[0], "folder", rec.folder) || !id_line(lines[1], "parent", rec.parent)) return Read::damaged;
    const placing::RecordLine &place = lines[2];
    if (place.key != "place" || place.fields.size() != 3 || !placing::name_field(place.fields[0], rec.name) ||
        !placing::id_from(place.fields[1], rec.fresh) || !rec.fresh.present ||
        !placing::id_from(place.fields[2], rec.old))
        return Read::damaged;
    rec.made.clear();
    for (std::size_t i = 3; i < lines.size(); ++i) {
        std::string name;
        Id id;
        if (lines[i].key != "made" || lines[i].fields.size() != 2 || !placing::name_field(lines[i].fields[0], name) ||
            !placing::id_from(lines[i].fields[1], id) || !id.present)
            return Read::damaged;
        rec.made.emplace_back(name, id);
    }
    return Read::whole;
}

// A staging folder found or held: the folder it lies in, its name there,
// itself, and its identity.
struct Staging {
    int parent, fd;
    std::string name, path;
    Id id;
};

// The staging folder is the user's from now on: no sweep takes it.
void unmark(const Staging &s) { ::unlinkat(s.fd, dead_folders::kMarkName, 0); }

// Moves every entry of the folder `from` into the folder `to`, never over
// one there, but those the earlier creation made (`made`, still as it made
// them); false when `from` could not be read.  `left`: what stayed, and why.
bool carry(int from, int to, const std::vector<std::pair<std::string, Id>> &made, Placing &out) {
    std::map<std::string, Id> skip(made.begin(), made.end());
    std::vector<std::string> names;
    if (!placing::entries_of(from, names)) return false;
    for (const std::string &name : names) {
        auto it = skip.find(name);
        if (it != skip.end() && placing::unchanged(it->second, placing::id_at(from, name))) continue;
        if (const int err = placing::rename_noreplace(from, name, to, name)) {
            out.left.push_back(name);
            if (!out.left_error) out.left_error = err;
        }
    }
    ::fsync(to);
    return true;
}

Placing kept_as(const Staging &s, Placing::Kept why, bool unmarked) {
    if (unmarked) unmark(s);
    Placing out;
    out.why = why;
    out.kept = s.path;
    return out;
}

// Brings a placing recorded in the staging folder `s` to its end, from
// whatever state a run left it in (the run's own, or a killed run's).
Placing settle(const Staging &s, const Record &rec) {
    Placing out;
    const Id m = placing::id_at(s.parent, rec.name), fresh = placing::id_at(s.fd, kNewName),
             old = placing::id_at(s.fd, kOldName);
    std::string earlier;  // where the earlier folder is now
    if (same(m, rec.fresh)) {
        out.in_place = true;
        if (same(fresh, rec.old))
            earlier = kNewName;
        else if (same(old, rec.old))
            earlier = kOldName;
        else if (fresh.present || old.present) {
            Placing kept = kept_as(s, Placing::Kept::odd, true);  // not a state the placing leads through
            kept.in_place = true;
            return kept;
        }
    } else if (same(fresh, rec.fresh) && !old.present) {
        dead_folders::detail::remove_marked(s.parent, s.name, s.fd, s.id);  // never put in place
        return out;
    } else if (same(fresh, rec.fresh) && same(old, rec.old) && !m.present) {
        // Between the two renames of the fallback.
        if (placing::rename_noreplace(s.fd, kNewName, s.parent, rec.name) != 0)
            return out;  // marked still: tried again by the next run
        ::fsync(s.parent);
        out.in_place = true;
        earlier = kOldName;
    } else {
        return kept_as(s, Placing::Kept::odd, true);
    }
    if (!earlier.empty()) {
        Fd from(placing::open_folder_as(s.fd, earlier, rec.old));
        Fd to(placing::open_folder_as(s.parent, rec.name, rec.fresh));
        if (!from || !to || !carry(from.get(), to.get(), rec.made, out)) {
            Placing kept = kept_as(s, Placing::Kept::odd, true);
            kept.in_place = out.in_place;
            return kept;
        }
        if (!out.left.empty()) {
            // The earlier set goes; what could not be moved stays with the user.
            for (const auto &entry : rec.made) placing::remove_entry_as(from.get(), entry.first, entry.second);
            unmark(s);
            out.why = Placing::Kept::left;
            out.kept = s.path;
            return out;
        }
    }
    dead_folders::detail::remove_marked(s.parent, s.name, s.fd, s.id);
    return out;
}

// Whether every entry of the earlier folder open as `folder` (of status
// `st`) that no creation made can go along into the new one.
bool all_can_go(int folder, const struct stat &st, const std::vector<std::string> &made) {
    const std::set<std::string> skip(made.begin(), made.end());
    std::vector<std::string> names;
    if (!placing::entries_of(folder, names)) return false;
    for (const std::string &name : names)
        if (!skip.count(name) && placing::cannot_move(folder, st, name) != 0) return false;
    return true;
}

}  // namespace

int StagedModelFolder::make(const std::string &model_folder, bool in_place) {
    drop();
    bool inside = in_place;
    if (!inside) {
        // A mount point cannot be exchanged: the set is then built inside it.
        Fd parent(placing::open_folder(folder_of(model_folder)));
        struct stat st;
        inside = parent && ::fstatat(parent.get(), base_of(model_folder).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(st.st_mode) && placing::mount_point_at(parent.get(), base_of(model_folder));
    }
    if (int err = root_.make(inside ? model_folder : folder_of(model_folder), kSetStagingPrefix)) return err;
    if (::mkdirat(root_.fd(), kNewName, 0777) != 0 || !(set_fd_.reset(placing::open_folder_at(root_.fd(), kNewName)), set_fd_)) {
        const int err = errno;
        root_.remove();
        return err;
    }
    model_folder_ = model_folder;
    set_ = root_.held_path() + "/" + kNewName;
    inside_ = inside;
    in_place_ = in_place;
    recorded_ = false;
    maker_ = ::getpid();
    return 0;
}

Placing StagedModelFolder::files_in_place(int model_fd, const std::vector<std::string> &made, int &error,
                                          bool &partly) {
    Placing out;
    ReplacingBatch batch;
    if (int err = batch.open_held(model_fd, model_folder_)) {
        error = err;
        return out;
    }
    std::vector<std::string> names, folders;
    if (!placing::entries_of(set_fd_.get(), names)) {
        error = errno ? errno : EIO;
        return out;
    }
    const std::set<std::string> fresh(names.begin(), names.end());
    for (const std::string &name : names) {
        struct stat st;
        if (::fstatat(set_fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            folders.push_back(name);  // a build folder kept on request: moved in under its own name
        } else if (S_ISREG(st.st_mode)) {
            // Synced already (put_in_place).
            if (FileReplaceError err = batch.adopt(set_fd_.get(), name, name, true)) {
                error = err.error;
                return out;
            }
        }
    }
    if (!in_place_) {
        // The earlier set's files that the new one does not replace go with it.
        for (const std::string &name : made) {
            Id id;
            struct stat st;
            if (!fresh.count(name) && placing::look(model_fd, name, id, &st) && id.present && S_ISREG(st.st_mode))
                batch.remove(name, id);
        }
    }
    if (FilesReplaceError err = batch.commit([] {})) {
        error = err.error.error;
        partly = batch.begun();
        return out;
    }
    out.in_place = true;
    if (!in_place_) {
        // The dead build folders of compilations killed midway that the
        // earlier creation made here go too (marked, their lock free).
        for (const std::string &name : made) {
            struct stat st;
            if (fresh.count(name) || ::fstatat(model_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(st.st_mode))
                continue;
            Fd dead(placing::open_folder_as(model_fd, name, placing::id_of(st)));
            const int mark = dead ? dead_folders::take_dead_mark(dead.get()) : -1;
            if (mark < 0) continue;
            dead_folders::detail::remove_marked(model_fd, name, dead.get(), placing::id_of(st));
            ::close(mark);
        }
    }
    for (const std::string &name : folders)
        if (const int err = placing::rename_noreplace(set_fd_.get(), name, model_fd, name)) {
            out.left.push_back(name);
            if (!out.left_error) out.left_error = err;
        }
    return out;
}

Placing StagedModelFolder::put_in_place(const std::vector<std::string> &made, int &error, bool &partly) {
    error = 0;
    partly = false;
    Placing out;
    if (set_.empty() || !root_.held() || ::getpid() != maker_) {
        error = ENOENT;
        return out;
    }
    // Written plainly: made to last before they take their place.
    if (const int err = placing::sync_inside(set_fd_.get())) {
        error = err;
        return out;
    }
    const Staging s{root_.parent_fd(), root_.fd(), root_.name(), root_.path(), root_.id()};
    auto done = [&](Placing placed) {
        // The staging folder goes once its files are in; one holding what
        // could not be moved stays, the user's.
        if (!placed.left.empty()) {
            placed = kept_as(s, Placing::Kept::left, true);
            placed.in_place = true;
        } else if (placed.in_place || !partly) {
            root_.remove();
        }
        root_.release();
        set_fd_.reset();
        set_.clear();
        return placed;
    };
    if (inside_) return done(files_in_place(root_.parent_fd(), made, error, partly));
    const std::string name = base_of(model_folder_);
    Record rec;
    struct stat st;
    if (!placing::look(s.parent, name, rec.old, &st)) {
        error = errno;
        return out;
    }
    Fd earlier;
    if (rec.old.present) {
        if (!S_ISDIR(st.st_mode)) {
            error = ENOTDIR;  // a link or a file put there during the run
            return out;
        }
        earlier.reset(placing::open_folder_as(s.parent, name, rec.old));
        if (!earlier) {
            error = errno;
            return out;
        }
        // An entry of the user's that could not go along with the exchange:
        // the files go in one by one instead, and it stays where it is.
        if (!all_can_go(earlier.get(), st, made)) return done(files_in_place(earlier.get(), made, error, partly));
        // The folder keeps its mode, and its group where the user may give it.
        if (::fchmod(set_fd_.get(), st.st_mode & 07777) != 0) {
            error = errno;
            return out;
        }
        if (::fchown(set_fd_.get(), static_cast<uid_t>(-1), st.st_gid) != 0) {
            // not a group of the user's: the new folder's own
        }
        for (const std::string &entry : made) {
            const Id id = placing::id_at(earlier.get(), entry);
            if (id.present) rec.made.emplace_back(entry, id);
        }
    }
    rec.folder = s.id;
    rec.parent = placing::id_fd(s.parent);
    rec.name = name;
    rec.fresh = placing::id_fd(set_fd_.get());
    if (const int err = write_record(s.fd, rec)) {
        error = err;
        return out;
    }
    // From here the record tells what is where, to this run and to the next.
    recorded_ = true;
    int err;
    if (rec.old.present) {
        if (!same(placing::id_at(s.parent, name), rec.old)) {
            err = ESTALE;  // changed since the record: nothing moves
        } else {
            placing::InterruptsHeld held;
            err = placing::rename_flags(s.fd, kNewName, s.parent, name, RENAME_EXCHANGE);
            if (err && placing::unsupported(err)) {
                err = ::renameat(s.parent, name.c_str(), s.fd, kOldName) == 0 ? 0 : errno;
                if (!err) {
                    err = placing::rename_noreplace(s.fd, kNewName, s.parent, name);
                    if (err) ::renameat(s.fd, kOldName, s.parent, name.c_str());  // the earlier folder back
                }
            }
        }
        if (err == EBUSY || err == EXDEV) {
            // It cannot be exchanged after all, and nothing moved.
            ::unlinkat(s.fd, kRecordName, 0);
            ::fsync(s.fd);
            recorded_ = false;
            return done(files_in_place(earlier.get(), made, error, partly));
        }
    } else {
        err = placing::rename_noreplace(s.fd, kNewName, s.parent, name);
    }
    if (!err) {
        ::fsync(s.parent);
        ::fsync(s.fd);
    }
    try {
        out = settle(s, rec);
    } catch (const std::bad_alloc &) {
        // Out of memory midway: the next run finishes from the record.
        out = Placing{};
        out.in_place = same(placing::id_at(s.parent, name), rec.fresh);
    }
    // Removed, or kept without its mark, or left marked for the next run.
    root_.release();
    set_fd_.reset();
    set_.clear();
    if (!out.in_place) error = err ? err : EAGAIN;
    return out;
}

void StagedModelFolder::drop() {
    if (!root_.held()) return;
    set_fd_.reset();
    set_.clear();
    // Once the record is written, what is where is the record's to tell:
    // the next run finishes it.
    // Only the maker removes it (a forked worker shares the lock only).
    if (!recorded_ && ::getpid() == maker_)
        root_.remove();
    else
        root_.release();
}

// The staging folders that an earlier version's creation killed while it
// put the model folder `name` in place left in the folder open as `parent`
// (`folder`, to name it), beside those of `seen`: its mark names no
// identity, so no sweep visits them, but the earlier folder and the user's
// entries may be in one.  Each is said, and left as it is.
void earlier_versions_placings(int parent, const std::string &folder, const std::string &name,
                               const std::set<std::string> &seen, std::vector<Placing> &kept) {
    std::vector<std::string> names;
    if (!placing::entries_of(parent, names)) return;
    const std::string prefix = kSetStagingPrefix;
    for (const std::string &entry : names) {
        if (entry.compare(0, prefix.size(), prefix) != 0 || seen.count(entry)) continue;
        Fd dir(placing::open_folder_at(parent, entry));
        struct stat st;
        if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        // its run gone: the lock on its mark free
        Fd mark(placing::open_entry(dir.get(), dead_folders::kMarkName));
        if (!mark || ::flock(mark.get(), LOCK_EX | LOCK_NB) != 0) continue;
        Record rec;
        std::string named;
        if (read_record(dir.get(), rec, named) != Read::earlier || named != name) continue;
        const Staging s{parent, dir.get(), entry, (folder.empty() ? std::string(".") : folder) + "/" + entry,
                        placing::id_of(st)};
        kept.push_back(kept_as(s, Placing::Kept::earlier, false));
    }
}

std::vector<Placing> finish_interrupted_placings(const std::string &model_folder) {
    std::vector<Placing> kept;
    const std::string name = base_of(model_folder);
    std::set<std::string> seen;
    dead_folders::for_each_dead_folder(folder_of(model_folder), kSetStagingPrefix,
                                       [&](const dead_folders::DeadFolder &found) {
        seen.insert(found.name);
        const Staging s{found.parent, found.fd, found.name, found.path, found.id};
        Record rec;
        std::string named;
        switch (read_record(found.fd, rec, named)) {
            case Read::absent:
                dead_folders::detail::remove_marked(found.parent, found.name, found.fd, found.id);  // a set never put in place
                return;
            case Read::earlier:
                if (named == name) kept.push_back(kept_as(s, Placing::Kept::earlier, false));
                return;
            case Read::damaged:
                // What is where, nothing tells: left as it is, marked, and
                // said unless it names another set.
                if (named.empty() || named == name) kept.push_back(kept_as(s, Placing::Kept::damaged, false));
                return;
            case Read::whole:
                break;
        }
        if (rec.name != name) return;  // another set's: its own creation finishes it
        if (!same(rec.folder, found.id) || !same(rec.parent, placing::id_fd(found.parent))) {
            kept.push_back(kept_as(s, Placing::Kept::copied, false));
            return;
        }
        Placing done = settle(s, rec);
        if (!done.kept.empty()) kept.push_back(done);
    });
    {
        Fd parent(placing::open_folder(folder_of(model_folder)));
        if (parent) earlier_versions_placings(parent.get(), folder_of(model_folder), name, seen, kept);
    }
    // Those made inside a model folder that could not be exchanged hold no
    // record: a set never put in place, or whose files went in one by one.
    dead_folders::for_each_dead_folder(model_folder, kSetStagingPrefix, [&](const dead_folders::DeadFolder &found) {
        Record rec;
        std::string named;
        if (read_record(found.fd, rec, named) == Read::absent)
            dead_folders::detail::remove_marked(found.parent, found.name, found.fd, found.id);
    });
    return kept;
}

}  // namespace korvel::qxprograms
