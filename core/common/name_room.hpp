// How long a name a folder takes.  Plain POSIX.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvel {

// The longest entry name (in bytes) the file system of `folder` takes: that
// of the nearest folder at or above it that is there, where the missing ones
// would be made.  NAME_MAX where nothing tells.
inline long longest_name_in(std::string folder) {
    for (int depth = 0; depth < 4096; ++depth) {
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        if (folder.empty()) folder = ".";
        errno = 0;
        const long n = ::pathconf(folder.c_str(), _PC_NAME_MAX);
        if (n > 0) return n;
        if ((errno != ENOENT && errno != ENOTDIR) || folder == "/" || folder == ".") break;
        const std::size_t slash = folder.find_last_of('/');
        folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : folder.substr(0, slash);
    }
    return NAME_MAX;
}

}  // namespace korvel
