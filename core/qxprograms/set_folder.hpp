// A model folder made anew apart from the one it replaces, then put in its
// place whole.  Plain POSIX (renameat2 on Linux), through descriptors
// (placing.hpp).
//
// A creation builds its new model folder as "set" inside a staging folder
// ".korvel-set-<pid>-<random>": a ScratchFolder of dead_folders.hpp, marked
// and locked while the run lives, held open, and written into through its
// held path only.  The staging folder lies beside the model folder, which
// the new one replaces in one rename: once the set is made the run writes
// into the staging folder a record of the placing (the staging folder's and
// its parent's identities, the model folder's name, the identities of the
// new folder and of the earlier one, and the entries of the earlier folder
// that its creation made, each with its identity), then exchanges the two
// folders.  Where the file system cannot exchange, the earlier folder moves
// into the staging folder and the new one to its name, two renames.  What
// the earlier folder holds that no creation made (names beginning with ".",
// what came in during the run, a file made since in place of one a creation
// made) is then moved into the new folder, and the staging folder goes with
// the earlier set.
//
// Where the model folder cannot be exchanged (a mount point: the staging
// folder is then made inside it) or an entry of the user's in it could not
// go along (a mount inside it, a sub-folder the process may not write, one
// held unchangeable), or where the set goes into a folder the caller keeps
// (one not made anew), the new folder's files are put in place one by one
// instead, as one save of several files (ReplacingBatch: one journal in the
// model folder), and the files the earlier creation made that the new set
// does not replace go with them; the user's entries stay where they are.
//
// A run killed at any step leaves at the model folder's name the earlier
// folder or the new one, whole (between the two renames of the fallback,
// neither), and its staging folder marked, its lock free: the next creation
// of the set reads the record, and where every identity it names still
// matches, finishes what the run began (the new folder to its name, the
// earlier folder's entries into it) and removes the staging folder.  A
// staging folder without a record holds only a set that was never put in
// place: it is removed.  Nothing is ever removed that the record does not
// name as a creation's: where the state is not one the placing leads
// through, or an entry cannot be moved, the staging folder loses its mark
// and stays, the user's, and is said; a record copied into another folder,
// damaged, or an earlier version's is left as it is, marked.
#pragma once

#include <string>
#include <vector>

#include "dead_folders.hpp"

namespace korvel::qxprograms {

// The name prefix of the staging folders.
extern const char kSetStagingPrefix[];

// How a placing (or the finishing of one) ended.
struct Placing {
    bool in_place = false;  // the new folder (or its files) is at the model folder's name
    // Why a staging folder stays (`kept`): none stays, the earlier folder's
    // entries named in `left` could not be moved (the system's error
    // `left_error` for the first), the state is not one the placing leads
    // through, or its record is damaged, of another folder (a copy), or an
    // earlier version's.
    enum class Kept { none, left, odd, damaged, copied, earlier };
    Kept why = Kept::none;
    std::string kept;
    std::vector<std::string> left;
    int left_error = 0;
};

class StagedModelFolder {
public:
    StagedModelFolder() = default;
    StagedModelFolder(const StagedModelFolder &) = delete;
    StagedModelFolder &operator=(const StagedModelFolder &) = delete;
    // Dropped unplaced: the staging folder stays marked, for the next sweep.
    ~StagedModelFolder() = default;

    // Makes the staging folder and the new folder in it (private until it is
    // put in place): beside the model folder, or inside it when it is a
    // mount point or `in_place` (the caller's folder, written into and never
    // made anew); 0, or the error number.
    int make(const std::string &model_folder, bool in_place);
    // The new folder, where the set is built, by the path that reaches it
    // whatever is put at the staging folder's name; empty when none was made.
    const std::string &path() const { return set_; }
    // The staging folder that holds it.
    const dead_folders::ScratchFolder &staging() const { return root_; }
    // Whether the files go in one by one (see the top of the file).
    bool file_by_file() const { return inside_; }

    // Puts the new folder in place of the model folder, with the mode and
    // group of the earlier one.  `made`: the names in the earlier folder
    // that its creation made, which go with it; everything else there is
    // moved into the new folder (left where it is when the files go in one
    // by one).  `error`: 0, or the error number of a placing that did not
    // happen (the earlier folder is then as it was, unless `partly`).
    Placing put_in_place(const std::vector<std::string> &made, int &error, bool &partly);

    // A run that does not put its folder in place: the staging folder goes
    // (once a placing began, it is finished or undone as the state asks).
    void drop();

private:
    Placing files_in_place(int model_fd, const std::vector<std::string> &made, int &error, bool &partly);

    dead_folders::ScratchFolder root_;
    placing::Fd set_fd_;
    std::string model_folder_, set_;
    bool inside_ = false, in_place_ = false, recorded_ = false;
    long maker_ = 0;
};

// Finishes what creations killed while they put a new folder in place of
// `model_folder` left beside it, and removes the staging folders of runs
// that are gone (those of other model folders only when they hold no
// record; those inside the model folder, which hold none).  Run while the
// set's lock is held.  One Placing per staging folder that stays and is
// said.
std::vector<Placing> finish_interrupted_placings(const std::string &model_folder);

}  // namespace korvel::qxprograms
