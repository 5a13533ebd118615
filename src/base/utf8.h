// UTF-8 helpers: validity, cuts at character boundaries, repair, counts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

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

// Unicode forms of the helpers in base/ascii.h, for text people write (names, titles, queries).
// Invalid bytes are kept as they are and are never white space.
namespace utf8 {

// White space as Unicode defines it: the ASCII six, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t r);
// Trims Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);
// The maximal runs of characters that are not Unicode white space (Go's strings.Fields).
std::vector<std::string_view> Fields(std::string_view s);
// Simple per-character lower-casing.
std::string Lower(std::string_view s);
// Equal under simple case folding, character by character (invalid bytes all read as U+FFFD).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace utf8
}  // namespace oru::base
