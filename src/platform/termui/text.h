// Display width, cutting and wrapping of text that may hold escape sequences. Escapes take no
// cells; a grapheme cluster takes the width of the terminal cell it fills (East Asian ambiguous
// characters count one).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace oru::platform::termui {

// The end of the grapheme cluster that starts at s[i] (s holds valid UTF-8 from i on).
size_t NextGrapheme(std::string_view s, size_t i);
// Cells of one grapheme cluster: 0, 1 or 2.
int GraphemeWidth(std::string_view cluster);
// Cells of the text; escape sequences and controls take none, invalid bytes one (U+FFFD).
int StringWidth(std::string_view s);
// The text cut to at most width cells, tail appended when something was cut. Escape sequences
// are kept, also those after the cut, so that a closing reset still arrives.
std::string Truncate(std::string_view s, int width, std::string_view tail = "");
// The cells [left, right) of the text, with the escapes that fall in and before it.
std::string Cut(std::string_view s, int left, int right);
// Lines of at most width cells: breaks at spaces where it can, inside a word where it must;
// escapes stay where they were. Existing newlines are kept.
std::vector<std::string> Wrap(std::string_view s, int width);

}  // namespace oru::platform::termui
