// SHA-256 (FIPS 180-4) of a byte string, as 64 lower-case hexadecimal
// digits: the digest that model-set libraries and parameter files record of
// their own content.
#pragma once

#include <string>

namespace ferrix {

std::string sha256_hex(const char *data, std::size_t size);
inline std::string sha256_hex(const std::string &bytes) { return sha256_hex(bytes.data(), bytes.size()); }

}  // namespace ferrix
