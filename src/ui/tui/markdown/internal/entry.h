/*
 * Ties one owned renderer to a fully comparable key; the mutex makes an entry neither copyable nor
 * movable, so it must stay where it was built.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ui/tui/markdown/internal/term.h"

namespace oru::ui::tui::markdown::internal {

struct Key {
  int width = 0;
  bool dark = false;
  uint64_t style = 0;
  std::string formatter;
  auto operator<=>(const Key&) const = default;
};

struct Entry {
  Key key;
  std::unique_ptr<TermRenderer> renderer;
  std::mutex mu;
  uint64_t used = 0;
};

}  // namespace oru::ui::tui::markdown::internal
