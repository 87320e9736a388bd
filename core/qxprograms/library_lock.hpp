// The lock a model-set creation holds on the set it writes, so that a second
// creation of the same set in the same folder is refused instead of
// replacing the first one's set behind its back.  Plain POSIX.
//
// The lock is a file "<module>.lock" beside the model folder, whose first
// line is a mark only a creation writes and whose second is the creator's
// process id, on which the creator holds an exclusive flock(2).  The system
// drops a flock when its holder ends, however it ends: a marked file left by
// a creation that was killed is taken over by the next one, and a process
// id the system has since given to another process never holds it.
//
// The name may be taken by a file of the user's: the lock file appears at
// its name only already marked and locked, and one that is there already
// is taken over only when it bears the mark and its lock is free; anything
// else (a file without the mark, whatever it holds: an earlier version's
// lock too) is left as it is and named.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace korvel::qxprograms {

class LibraryLock {
public:
    struct Outcome {
        bool held = false;  // this process holds the lock
        long holder = 0;    // when another holds it: its process id, 0 if it wrote none yet
        int error = 0;      // errno of a failed open or lock, when neither of the above
        // When the name is taken by something no creation made: what it is.
        const char *foreign = nullptr;
    };

    LibraryLock() = default;
    LibraryLock(const LibraryLock &) = delete;
    LibraryLock &operator=(const LibraryLock &) = delete;
    ~LibraryLock() { release(); }

    // Takes the lock file `path`, or says who holds it or what is in its
    // place.  A file system that cannot lock files leaves the creation
    // unlocked (held, no flock).
    Outcome acquire(const std::string &path);
    // Removes the lock file (when it is still this lock's) and lets it go.
    void release();

private:
    // The lock now held on `fd`, the file `own` at `path`.
    Outcome held(int fd, const struct stat &own, const std::string &path);

    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    std::string path_;
};

}  // namespace korvel::qxprograms
