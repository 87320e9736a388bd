// Folders that a save in progress writes many files into, and how each file
// of such a folder is written.  A folder is known by its device and inode,
// so any name of it (relative, with a trailing slash, through a link)
// matches, and only while its save runs.
//
// - A scratch folder (a model-set creation's private source folder, whose
//   files are compiled at once and then dropped; a cut source fails the
//   compilation) takes its files written plainly: made anew, no temporary,
//   no sync.
// - A swept folder (a save of many files a user keeps) has had its stale
//   temporaries removed once, at the start of the save; each file is then
//   replaced whole without listing the folder again.
// Every other file is replaced whole, its folder looked at for stale
// temporaries of that file first.
#pragma once

#include <sys/types.h>

#include <string>

#include "file_replace.hpp"

namespace korvel::ferrixnet {

struct FolderKey {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;  // false: the folder could not be looked at, nothing registered
};

// Registers `folder` for a save; for a folder that is not scratch, removes
// its stale temporaries first.  Every enter is matched by one leave.
FolderKey enter_saving_folder(const std::string &folder, bool scratch);
void leave_saving_folder(const FolderKey &key, bool scratch);

// Whether the folder of `path` is one a save in progress has swept (not
// scratch): a file replaced there need not look at it again.
bool in_swept_folder(const std::string &path);
// Whether a save in progress holds `folder` itself as a scratch folder.
bool scratch_folder(const std::string &folder);
// Writes `bytes` as the content of `path` in the way its folder's save
// asks.
FileReplaceError save_file(const std::string &path, const std::string &bytes);

}  // namespace korvel::ferrixnet
