// Whole-file reads and writes of the engine's files (parameter files,
// model-set libraries).  A write never leaves a file half written: the new
// content goes to a temporary file in the same folder, synced, then renamed
// over the target.
#pragma once

#include <stdexcept>
#include <string>

namespace ferrix {

// The system refused a file operation (Python face: OSError with the error
// number and the file name).
struct FileError : std::runtime_error {
    FileError(int err, std::string file, const std::string &what, const char *why = nullptr)
        : std::runtime_error(what), error(err), path(std::move(file)), reason(why) {}
    int error;
    std::string path;
    const char *reason;  // what the error number alone would not tell, or null
};

// The bytes of the file at `path` (FileError when it cannot be read).
std::string read_whole_file(const std::string &path);
// Make `bytes` the content of `path`, all or nothing (FileError otherwise).
void replace_whole_file(const std::string &path, const std::string &bytes);

}  // namespace ferrix
