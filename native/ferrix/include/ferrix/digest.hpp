// The SHA-256 that model-set libraries and parameter files record of their
// own content, as 64 lower-case hexadecimal digits.  The engine does not
// compute it itself: whoever calls the functions that write or check those
// files hands them the digest function (the Python face gives the
// interpreter's hashlib), so no cryptography library is needed to build the
// engine and none is written by hand in it.
#pragma once

#include <cstddef>
#include <string>

namespace ferrix {

using Sha256 = std::string (*)(const char *data, std::size_t size);

inline std::string sha256_of(Sha256 sha256, const std::string &bytes) { return sha256(bytes.data(), bytes.size()); }

}  // namespace ferrix
