// The registry of folders being saved into (save_folders.hpp).
#include "save_folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

#include "file_replace.hpp"

namespace korvel::ferrixnet {
namespace {

// Counts of saves in progress for one folder; scratch and swept counts are kept apart, so a folder
// entered both ways stays registered until both reach zero.
struct Uses {
    int scratch = 0;
    int swept = 0;
};

std::mutex registry_lock;
// Keyed by device and inode, so every name of the same folder finds the same entry.
std::map<std::pair<dev_t, ino_t>, Uses> registry;

FolderKey key_of(const std::string &folder) {
    struct stat st;
    FolderKey key;
    // stat follows links; a folder that cannot be looked at, or that is not a directory, yields a
    // key with known left false.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return key;
    key.dev = st.st_dev;
    key.ino = st.st_ino;
    key.known = true;
    return key;
}

enum class Use { Whole, Swept, Scratch };

Use use_of(const std::string &real) {
    {
        std::lock_guard<std::mutex> hold(registry_lock);
        // With nothing registered the answer is Whole without calling stat; the lock is dropped
        // while stat runs and taken again for the lookup.
        if (registry.empty()) return Use::Whole;
    }
    const FolderKey key = key_of(file_replace_detail::folder_of(real));
    if (!key.known) return Use::Whole;
    std::lock_guard<std::mutex> hold(registry_lock);
    auto it = registry.find({key.dev, key.ino});
    if (it == registry.end()) return Use::Whole;
    // Scratch takes precedence over swept when a folder is registered both ways.
    if (it->second.scratch > 0) return Use::Scratch;
    return it->second.swept > 0 ? Use::Swept : Use::Whole;
}

// The file is dropped and made anew, not rewritten in place: some file
// systems (ext4) flush a file truncated and rewritten as it is closed.
int write_plainly(const std::string &path, const std::string &bytes) {
    // ENOENT is ignored because the file may not exist yet; O_EXCL together with O_NOFOLLOW makes
    // the open fail if a file or link reappears at the path after the unlink.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    if (!file_replace_detail::write_all(fd, bytes.data(), bytes.size())) {
        // errno is saved before close, which may change it.
        const int err = errno;
        ::close(fd);
        return err;
    }
    return ::close(fd) != 0 ? errno : 0;
}

}  // namespace

FolderKey enter_saving_folder(const std::string &folder, bool scratch) {
    const FolderKey key = key_of(folder);
    if (!key.known) return key;
    // Only a swept save clears stale temporaries, and it does so before the registry lock is
    // taken.
    if (!scratch) remove_stale_temporaries_in(folder);
    std::lock_guard<std::mutex> hold(registry_lock);
    Uses &uses = registry[{key.dev, key.ino}];
    ++(scratch ? uses.scratch : uses.swept);
    return key;
}

void leave_saving_folder(const FolderKey &key, bool scratch) {
    if (!key.known) return;
    std::lock_guard<std::mutex> hold(registry_lock);
    auto it = registry.find({key.dev, key.ino});
    if (it == registry.end()) return;
    int &count = scratch ? it->second.scratch : it->second.swept;
    // The count never drops below zero, and the entry is erased once both counts are zero, which
    // lets use_of take its empty-registry shortcut again.
    if (count > 0) --count;
    if (it->second.scratch == 0 && it->second.swept == 0) registry.erase(it);
}

bool scratch_folder(const std::string &folder) {
    const FolderKey key = key_of(folder);
    if (!key.known) return false;
    std::lock_guard<std::mutex> hold(registry_lock);
    auto it = registry.find({key.dev, key.ino});
    return it != registry.end() && it->second.scratch > 0;
}

bool in_swept_folder(const std::string &path) {
    return use_of(file_replace_detail::resolved_target(path)) == Use::Swept;
}

FileReplaceError save_file(const std::string &path, const std::string &bytes) {
    // A link's target is what is written: its folder decides.
    const std::string real = file_replace_detail::resolved_target(path);
    // A scratch folder gets a plain write to the resolved target; the other two cases hand the
    // original path to replace_file, the swept case with true as its extra argument.
    switch (use_of(real)) {
        case Use::Scratch:
            return {write_plainly(real, bytes)};
        case Use::Swept:
            return replace_file(path, bytes, true);
        case Use::Whole:
            break;
    }
    return replace_file(path, bytes);
}

}  // namespace korvel::ferrixnet
