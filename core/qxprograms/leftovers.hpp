// What a creation killed midway would leave behind: its worker processes
// and its source folder.  Plain POSIX (and /proc on Linux).
#pragma once

#include <string>

namespace korvel::qxprograms {

// Run first in every worker process: the worker ends when `creator` (the
// process whose creation it serves) ends, also when that process is killed
// and cannot shut its pool down.  A creator already gone ends it at once.
void end_with_creator(long creator);

// The name prefix of a fresh source folder made by process `pid`:
// "$PyExt<pid>-"; the folder maker adds its random part.
std::string source_folder_prefix(long pid);

// Removes from `tempdir` the fresh source folders of this user whose maker
// no longer runs (its process id is free, or now names a process started
// after the folder last changed).  Folders of running creations, of other
// users, and of other names stay.
void remove_dead_source_folders(const std::string &tempdir);

}  // namespace korvel::qxprograms
