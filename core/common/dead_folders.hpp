// Scratch folders named after the process that made them ("<prefix><pid>-"
// followed by the folder maker's random part), and their removal once that
// process is gone (killed midway, it could not remove them itself).  Plain
// POSIX (and /proc on Linux).
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korvel::dead_folders {

inline bool gone(long pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// The maker's process id of a folder named `name` ("<prefix><pid>-<random>"), or 0.
inline long folder_owner(const std::string &name, const std::string &prefix) {
    const std::size_t head = prefix.size();
    if (name.compare(0, head, prefix) != 0) return 0;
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
inline double started_at(long pid) {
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

// Removes from `folder` the folders "<prefix><pid>-<random>" of this user
// whose maker no longer runs (its process id is free, or now names a process
// started after the folder last changed).  Folders of running processes, of
// other users, and of other names stay.
inline void remove_dead_folders(const std::string &folder, const std::string &prefix) {
    DIR *dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    const long self = static_cast<long>(::getpid());
    std::vector<std::string> dead;
    while (struct dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        const long owner = folder_owner(name, prefix);
        if (owner <= 0 || owner == self) continue;
        const std::string path = folder + "/" + name;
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

}  // namespace korvel::dead_folders
