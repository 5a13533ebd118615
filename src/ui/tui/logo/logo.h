// The boot banner: the block-letter wordmark under a signature and version row, centred across
// the width between diagonal fills.
#pragma once

#include <string>

#include "ui/tui/styles/styles.h"

namespace oru::ui::tui::logo {

struct Options {
  std::string Signature;
  std::string Version;
  decltype(styles::Styles::Logo) Logo;
};

// Four lines, each exactly width cells wide; empty below 39 cells.
std::string Render(int width, Options opts);

// The word's three rows, 17 + stretch cells wide (stretch 0 to 12).
std::string renderWord(int stretch);
std::string metaRow(int width, const Options& opts);

}  // namespace oru::ui::tui::logo
