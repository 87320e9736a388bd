// Worker processes that end with their creator, and the sweep of source
// folders whose creation was killed (leftovers.hpp).
#include "leftovers.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace korvel::qxprograms {
namespace {

const char kFreshPrefix[] = "$PyExt";

bool gone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// The maker's process id of a fresh source folder named `name`, or 0.
long folder_owner(const std::string &name) {
    const std::size_t head = sizeof kFreshPrefix - 1;
    if (name.compare(0, head, kFreshPrefix) != 0) return 0;
    const std::size_t dash = name.find('-', head);
    if (dash == std::string::npos || dash == head || dash - head > 9 || dash + 1 == name.size()) return 0;
    for (std::size_t i = head; i < dash; ++i)
        if (name[i] < '0' || name[i] > '9') return 0;
    for (std::size_t i = dash + 1; i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return 0;
    }
    return std::strtol(name.substr(head, dash - head).c_str(), nullptr, 10);
}

// When process `pid` started, in seconds since the epoch; -1 when not known.
double started_at(long pid) {
#ifdef __linux__
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');  // the command name may hold spaces and parentheses
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    unsigned long long ticks = 0;
    for (int k = 3; k <= 22 && fields >> field; ++k)  // the start time is field 22
        if (k == 22) ticks = std::strtoull(field.c_str(), nullptr, 10);
    if (ticks == 0) return -1;
    std::ifstream system_stat("/proc/stat");
    std::string key;
    long long boot = -1;
    while (system_stat >> key) {
        if (key == "btime") {
            system_stat >> boot;
            break;
        }
        std::getline(system_stat, key);
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (boot < 0 || hz <= 0) return -1;
    return static_cast<double>(boot) + static_cast<double>(ticks) / static_cast<double>(hz);
#else
    (void)pid;
    return -1;
#endif
}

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

std::string source_folder_prefix(long pid) { return kFreshPrefix + std::to_string(pid) + "-"; }

void remove_dead_source_folders(const std::string &tempdir) {
    DIR *dir = ::opendir(tempdir.c_str());
    if (dir == nullptr) return;
    const long self = static_cast<long>(::getpid());
    std::vector<std::string> dead;
    while (struct dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const long owner = folder_owner(name);
        if (owner <= 0 || owner == self) continue;
        const std::string path = tempdir + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        bool dead_maker = gone(owner);
        if (!dead_maker) {
            // A process id given to a process started after the folder last
            // changed no longer names its maker (2 s: the boot time is in
            // whole seconds).
            const double start = started_at(owner);
            dead_maker = start > 0 && start > static_cast<double>(st.st_mtime) + 2;
        }
        if (dead_maker) dead.push_back(path);
    }
    ::closedir(dir);
    for (const std::string &path : dead) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);  // links inside are removed, never followed
    }
}

}  // namespace korvel::qxprograms
