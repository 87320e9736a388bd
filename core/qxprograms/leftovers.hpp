// What a creation killed midway would leave behind: its worker processes
// and its source folder.  Plain POSIX (and /proc on Linux).
#pragma once

#include <string>

#include "dead_folders.hpp"

namespace korvel::qxprograms {

// Run first in every worker process: the worker ends when `creator` (the
// process whose creation it serves) ends, also when that process is killed
// and cannot shut its pool down.  A creator already gone ends it at once.
void end_with_creator(long creator);

// The name prefix of a fresh source folder made by process `pid`:
// "$PyExt<pid>-"; the folder maker adds its random part.
std::string source_folder_prefix(long pid);

// Makes in `tempdir` a fresh source folder "$PyExt<pid>-<random>" that
// `folder` holds, marked and locked (dead_folders.hpp); 0 or the error number.
int make_source_folder(dead_folders::ScratchFolder &folder, const std::string &tempdir);

// Removes from `tempdir` the fresh source folders that creations killed
// midway left: those that bear the mark and whose lock no process holds.
// Folders of running creations, without the mark (the user's, an earlier
// version's) or of other users stay.
void remove_dead_source_folders(const std::string &tempdir);

}  // namespace korvel::qxprograms
