// UTF-8 helpers: validity, cuts at character boundaries, repair, counts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace oru::base {

bool ValidUtf8(std::string_view s);
// The longest prefix of at most max_bytes bytes that does not split a character.
std::string_view CutUtf8(std::string_view s, size_t max_bytes);
// Each invalid sequence becomes U+FFFD (one per maximal invalid subpart, like Go's ToValidUTF8
// per byte run: consecutive invalid bytes collapse into one replacement).
std::string ToValidUtf8(std::string_view s);
// Number of code points; an invalid byte counts as one.
size_t RuneCount(std::string_view s);
// Decodes the rune at s[i]; returns the code point (0xFFFD for invalid, and past the end) and
// sets width (>= 1).
char32_t DecodeRune(std::string_view s, size_t i, size_t* width);
void AppendRune(std::string& out, char32_t r);

}  // namespace oru::base
