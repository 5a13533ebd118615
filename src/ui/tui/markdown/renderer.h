// A process-wide pool of built terminal Markdown renderers, keyed by width, dark flag, style
// sheet and formatter; handles share an entry, and each entry renders one text at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ui/tui/styles/sheet.h"

namespace oru::ui::tui::markdown {

class Streaming;

namespace internal {
struct Entry;
}

class Renderer {
 public:
  // Rendered text without its final line break; the source (escapes removed) when rendering
  // fails.
  std::string Render(std::string_view markdown) const;
  // The width asked for (the text wraps at max(width - 2, 20)).
  int Width() const;
  // Called after each rendering with the source and the result.
  std::function<void(std::string_view source, std::string_view rendered)> on_render;

  // For tests: whether two handles share a pool entry.
  bool SharesEntryWith(const Renderer& other) const { return entry_ == other.entry_; }

 private:
  friend base::Result<Renderer> NewRenderer(int, bool, const styles::StyleConfig&, std::string_view);
  friend class Streaming;
  explicit Renderer(std::shared_ptr<internal::Entry> e) : entry_(std::move(e)) {}
  // Under the entry's lock (Streaming holds it for a whole step): the rendering with its final
  // line break.
  base::Result<std::string> renderLocked(std::string_view markdown) const;

  std::shared_ptr<internal::Entry> entry_;
};

base::Result<Renderer> NewRenderer(int width, bool dark, const styles::StyleConfig& sheet,
                                   std::string_view formatter);

// max(width - 2, 20)
int WrapWidth(int width);

// 64-bit FNV-1a of the sheet's JSON.
uint64_t StyleFingerprint(const styles::StyleConfig& sheet);

// Entries in the pool now (at most 8).
size_t PoolSize();

}  // namespace oru::ui::tui::markdown
