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

// The terminal's Ctrl-C reaches the whole process group: the creator
// answers it (its pool then ends), its workers leave it to the creator.  A
// worker ignores SIGINT from its initializer on; before that, from its
// start, it holds SIGINT back, as the thread that starts it does while this
// lives, so that a Ctrl-C met as a worker starts does not end it (a pool
// that loses a worker is broken, and the creator would report that instead
// of the interrupt).  A Ctrl-C held back from the creator meanwhile reaches
// it once this ends.
class InterruptsHeldForWorkers {
public:
    InterruptsHeldForWorkers();
    ~InterruptsHeldForWorkers();
    InterruptsHeldForWorkers(const InterruptsHeldForWorkers &) = delete;
    InterruptsHeldForWorkers &operator=(const InterruptsHeldForWorkers &) = delete;

private:
    bool held_ = false;
};

// In a worker that now ignores SIGINT: lets it through again (one held back
// meanwhile went with the ignoring).
void let_interrupts_through();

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
