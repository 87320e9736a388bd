// A model folder made anew beside the one it replaces, then put in its place
// whole.  Plain POSIX (renameat2 on Linux).
//
// A creation builds its new model folder as "set" inside a staging folder
// ".korvel-set-<pid>-<random>" beside the model folder: a ScratchFolder of
// dead_folders.hpp, marked and locked while the run lives.  Once the set is
// made it writes into the staging folder a record of the placing (the model
// folder's name, the two folders' identities, and the names in the earlier
// folder that its creation made), then exchanges the two folders in one
// rename.  Where the file system cannot exchange, the earlier folder moves
// into the staging folder and the new one to its name, two renames.  What
// the earlier folder holds that no creation made (names beginning with ".",
// what came in during the run) is then moved into the new folder, and the
// staging folder goes with the earlier set.
//
// A run killed at any step leaves at the model folder's name the earlier
// folder or the new one, whole (between the two renames of the fallback,
// neither), and its staging folder marked, its lock free: the next creation
// of the set reads the record, finishes what the run began (the new folder
// to its name, the earlier folder's entries into it) and removes the
// staging folder.  A staging folder without a whole record holds only a set
// that was never put in place: it is removed.  Nothing is ever removed that
// the record does not name as a creation's: where the state is not one the
// placing leads through, or an entry cannot be moved, the staging folder
// loses its mark and stays, the user's.
#pragma once

#include <string>
#include <vector>

#include "dead_folders.hpp"

namespace korvel::qxprograms {

// The name prefix of the staging folders, beside the model folder.
extern const char kSetStagingPrefix[];

// How a placing (or the finishing of one) ended.
struct Placing {
    bool in_place = false;  // the new folder is at the model folder's name
    // A staging folder that lost its mark and stays, holding the earlier
    // folder's entries named in `left` that could not be moved; empty when
    // none stays.
    std::string kept;
    std::vector<std::string> left;
    bool damaged = false;  // kept: its record of the placing was damaged
};

class StagedModelFolder {
public:
    StagedModelFolder() = default;
    StagedModelFolder(const StagedModelFolder &) = delete;
    StagedModelFolder &operator=(const StagedModelFolder &) = delete;
    // Dropped unplaced: the staging folder stays marked, for the next sweep.
    ~StagedModelFolder() = default;

    // Makes the staging folder beside `model_folder` and the new folder in
    // it (private until it is put in place); 0, or the error number.
    int make(const std::string &model_folder);
    // The new folder, where the set is built; empty when none was made.
    const std::string &path() const { return set_; }

    // Puts the new folder in place of the model folder, with the mode and
    // group of the earlier one.  `made`: the names in the earlier folder
    // that its creation made, which go with it; everything else there is
    // moved into the new folder.  `error`: 0, or the error number of a
    // placing that did not happen (the earlier folder is then as it was).
    Placing put_in_place(const std::vector<std::string> &made, int &error);

    // A run that does not put its folder in place: the staging folder goes
    // (once a placing began, it is finished or undone as the state asks).
    void drop();

private:
    dead_folders::ScratchFolder root_;
    std::string model_folder_, set_;
    bool recorded_ = false;
    long maker_ = 0;
};

// Finishes what creations killed while they put a new folder in place of
// `model_folder` left beside it, and removes the staging folders of runs
// that are gone (those of other model folders only when they hold no
// record).  Run while the set's lock is held.  One Placing per staging
// folder that stays.
std::vector<Placing> finish_interrupted_placings(const std::string &model_folder);

}  // namespace korvel::qxprograms
