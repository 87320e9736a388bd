// Strict UTF-8, as Python decodes it: the Python faces hand every text out
// as str, so a text that is not UTF-8 must be refused or escaped first.
#pragma once

#include <cstddef>
#include <string>

namespace ferrix {

bool isUtf8(const char *s, std::size_t n);
inline bool isUtf8(const std::string &s) { return isUtf8(s.data(), s.size()); }

// `s` as it is when it is UTF-8; otherwise every byte that breaks it is
// written as \xNN (for messages quoting texts from outside, such as the
// system loader's).
std::string utf8Escaped(const std::string &s);

}  // namespace ferrix
