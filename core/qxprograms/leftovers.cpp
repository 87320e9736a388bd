// Worker processes that end with their creator, and the sweep of source
// folders whose creation was killed (leftovers.hpp).
#include "leftovers.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <thread>

#include "dead_folders.hpp"

namespace korvel::qxprograms {
namespace {

const char kFreshPrefix[] = "$PyExt";

using dead_folders::gone;

}  // namespace

void end_with_creator(long creator) {
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#else
    // No parent-death signal here: a watcher ends the worker once it has
    // been handed to another parent.
    const pid_t parent = ::getppid();
    std::thread([parent] {
        while (::getppid() == parent) ::sleep(1);
        ::_exit(1);
    }).detach();
#endif
    // A creator killed before the signal was asked for sends none.
    if (creator > 0 && gone(creator)) ::_exit(1);
}

namespace {

int hold_interrupts(int how) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGINT);
    return ::pthread_sigmask(how, &only, nullptr);
}

}  // namespace

InterruptsHeldForWorkers::InterruptsHeldForWorkers() {
    sigset_t now;
    // Let go at the end only when it was not held back before.
    held_ = ::pthread_sigmask(SIG_SETMASK, nullptr, &now) == 0 && !sigismember(&now, SIGINT) &&
            hold_interrupts(SIG_BLOCK) == 0;
}

InterruptsHeldForWorkers::~InterruptsHeldForWorkers() {
    if (held_) hold_interrupts(SIG_UNBLOCK);
}

void let_interrupts_through() { hold_interrupts(SIG_UNBLOCK); }

std::string source_folder_prefix(long pid) { return kFreshPrefix + std::to_string(pid) + "-"; }

int make_source_folder(dead_folders::ScratchFolder &folder, const std::string &tempdir) {
    return folder.make(tempdir, kFreshPrefix);
}

void remove_dead_source_folders(const std::string &tempdir) {
    dead_folders::remove_dead_folders(tempdir, kFreshPrefix);
}

}  // namespace korvel::qxprograms
