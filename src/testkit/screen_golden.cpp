#include "testkit/screen_golden.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace oru::testkit {

namespace {

std::string Attributes(const VtermScreen::CellInfo& c) {
  std::string out;
  if (!c.fg_default) out += fmt::format(" fg=#{:02x}{:02x}{:02x}", c.fg_r, c.fg_g, c.fg_b);
  if (!c.bg_default) out += fmt::format(" bg=#{:02x}{:02x}{:02x}", c.bg_r, c.bg_g, c.bg_b);
  if (c.bold) out += " bold";
  if (c.italic) out += " italic";
  if (c.underline) out += " underline";
  if (c.reverse) out += " reverse";
  if (c.strike) out += " strike";
  return out;
}

}  // namespace

std::string ScreenGolden(const VtermScreen& screen) {
  int last = -1;
  for (int r = 0; r < screen.Rows(); ++r) {
    if (!screen.Row(r).empty()) last = r;
  }
  std::string out;
  for (int r = 0; r <= last; ++r) {
    out += "|" + screen.Row(r) + "\n";
    int start = 0;
    std::string run = Attributes(screen.Cell(0, r));
    for (int c = 1; c <= screen.Cols(); ++c) {
      std::string attrs = c < screen.Cols() ? Attributes(screen.Cell(c, r)) : "\x01";
      if (attrs == run) continue;
      if (!run.empty()) out += fmt::format("  {}-{}{}\n", start, c - 1, run);
      start = c;
      run = std::move(attrs);
    }
  }
  return out;
}

std::string CrLf(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

std::string TextGolden(std::string_view text, int cols) {
  const int rows = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 2;
  VtermScreen screen(cols, rows);
  screen.Feed(CrLf(text));
  return ScreenGolden(screen);
}

std::string Golden(const std::string& path, const std::string& got) {
  if (std::getenv("ORU_UPDATE_GOLDENS")) std::ofstream(path) << got;
  std::stringstream want;
  want << std::ifstream(path).rdbuf();
  return want.str();
}

}  // namespace oru::testkit
