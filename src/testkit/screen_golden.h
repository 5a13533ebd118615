// Golden screens: a libvterm screen written as its rows of text, each followed by the runs of
// cells whose attributes are not the defaults, compared with a file that ORU_UPDATE_GOLDENS=1
// rewrites.
#pragma once

#include <string>

#include "testkit/vterm_screen.h"

namespace oru::testkit {

// Rows up to the last one that holds text, as "|text" lines, each followed by lines such as
// "  0-4 fg=#626262 bg=#1c1c1c bold" for its styled runs (columns inclusive).
std::string ScreenGolden(const VtermScreen& screen);
// The text with "\n" turned into the terminal's "\r\n", ready to feed a screen.
std::string CrLf(std::string_view text);
// A styled text drawn on a screen cols wide and as tall as the text, as ScreenGolden gives it.
std::string TextGolden(std::string_view text, int cols);
// The golden file's content; with ORU_UPDATE_GOLDENS set, got is written there first.
std::string Golden(const std::string& path, const std::string& got);

}  // namespace oru::testkit
