// Whether two paths name one file: the same device and inode, so also
// through another spelling of a path, a symbolic link or a hard link.  An
// output of a call checked against its inputs so, before it is written,
// never takes the place of what it is made from.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace korvel {

// False when either does not exist or cannot be looked at.
inline bool same_file(const std::string &a, const std::string &b) {
    std::error_code ignored;
    return std::filesystem::equivalent(a, b, ignored);
}

}  // namespace korvel
