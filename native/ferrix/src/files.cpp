// Whole-file reads and atomic replacement, on the package's shared helper.
#include "ferrix/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_replace.hpp"

namespace ferrix {

namespace {
// Builds "cannot <doing> <path>: <strerror>", adds ": <reason>" when one is given, and throws
// FileError carrying the errno value.
[[noreturn]] void fail(int err, const std::string &path, const char *doing, const char *reason = nullptr) {
    std::string what = std::string("cannot ") + doing + " " + path + ": " + std::strerror(err);
    if (reason != nullptr) what += std::string(": ") + reason;
    throw FileError(err, path, what, reason);
}
}  // namespace

std::string read_whole_file(const std::string &path) {
    // c_str() would cut the path at an embedded NUL and open another file, so such a path is
    // refused as EINVAL.
    if (path.find('\0') != std::string::npos) fail(EINVAL, path, "read");
    // not blocking: opening a FIFO must not hang the reader
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) fail(errno, path, "read");
    struct stat st;
    // Only regular files are read: a directory gives EISDIR, and any other kind, such as a FIFO or
    // device, gives EINVAL.
    int err = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (err) {
        ::close(fd);
        fail(err, path, "read");
    }
    std::string bytes;
    // st_size only sizes the reservation; reading runs until read returns 0, so a file that grows
    // meanwhile is still read whole.
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            // A read interrupted by a signal is retried, not reported.
            if (errno == EINTR) continue;
            err = errno;
            ::close(fd);
            fail(err, path, "read");
        }
        bytes.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return bytes;
}

void replace_whole_file(const std::string &path, const std::string &bytes) {
    if (path.find('\0') != std::string::npos) fail(EINVAL, path, "write");
    // replace_file reports failure through a value that tests true; its errno and reason text go
    // into the FileError.
    if (korvel::FileReplaceError err = korvel::replace_file(path, bytes)) fail(err.error, path, "write", err.reason);
}

}  // namespace ferrix
