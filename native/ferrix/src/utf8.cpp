/*
 * Checks byte strings for well-formed UTF-8 and escapes the bytes that are not. A helper measures
 * one sequence at a time. Validation steps by those lengths and fails on the first zero. Escaping
 * copies valid sequences and turns every other byte into a backslash-x hex escape.
 */
#include "ferrix/utf8.hpp"

#include <cstdint>
#include <cstdio>

namespace ferrix {

namespace {
// The length of the UTF-8 sequence at `s` (at most `n` bytes), or 0 when
// none starts there: no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t sequence(const char *s, std::size_t n) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) return 1;
    std::size_t len;
    std::uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 are excluded because they could only begin overlong two-byte forms.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07u;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto d = static_cast<unsigned char>(s[k]);
        if ((d & 0xC0u) != 0x80u) return 0;
        cp = (cp << 6) | (d & 0x3Fu);
    }
    // For example, E0 80 80 decodes to 0 and is rejected as overlong, and ED A0 80 decodes to
    // 0xD800, a surrogate.
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    return len;
}
}  // namespace

bool isUtf8(const char *s, std::size_t n) {
    for (std::size_t i = 0; i < n;) {
        const std::size_t len = sequence(s + i, n - i);
        if (!len) return false;
        i += len;
    }
    return true;
}

std::string utf8Escaped(const std::string &s) {
    if (isUtf8(s)) return s;
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = sequence(s.data() + i, s.size() - i);
        if (len) {
            out.append(s, i, len);
            i += len;
        } else {
            // Five bytes hold the four escape characters plus the terminator.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(s[i]));
            out += hex;
            // Advancing a single byte lets a following valid sequence resynchronise, so bytes FF
            // 41 become \xff then A.
            ++i;
        }
    }
    return out;
}

}  // namespace ferrix
