/*
 * Hands out Renderer handles backed by one shared pool, so a repeated request reuses the renderer
 * already built. NewRenderer makes the key, Acquire finds or builds the entry under the pool's
 * lock, and Renderer::Render later takes the entry's own lock, so a long rendering doesn't hold up
 * the pool. Eviction drops the pool's reference alone: handles keep their entry alive.
 */
#include "ui/tui/markdown/renderer.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/termui/ansi.h"
#include "ui/tui/markdown/internal/entry.h"

namespace oru::ui::tui::markdown {
namespace {

constexpr size_t kPoolLimit = 8;

struct Pool {
  std::mutex mu;
  std::map<internal::Key, std::shared_ptr<internal::Entry>> table;
  // Goes up by one with each Acquire; the value stamped on an entry orders entries by last use.
  uint64_t clock = 0;
};

Pool& ThePool() {
  static Pool* p = new Pool;
  return *p;
}

void EvictLocked(Pool& p) {
  while (p.table.size() > kPoolLimit) {
    auto oldest = std::min_element(p.table.begin(), p.table.end(), [](const auto& a, const auto& b) {
      return a.second->used < b.second->used;
    });
    p.table.erase(oldest);
  }
}

base::Result<std::shared_ptr<internal::Entry>> Acquire(internal::Key key,
                                                       const styles::StyleConfig& sheet) {
  Pool& p = ThePool();
  std::lock_guard lock(p.mu);
  ++p.clock;
  if (auto it = p.table.find(key); it != p.table.end()) {
    it->second->used = p.clock;
    return it->second;
  }
  internal::TermOptions o;
  o.sheet = sheet;
  o.wrap_width = WrapWidth(key.width);
  o.table_wrap = true;
  o.inline_table_links = false;
  o.emoji = true;
  o.formatter = key.formatter;
  auto r = internal::TermRenderer::New(std::move(o));
  if (!r) return std::unexpected(r.error());
  auto e = std::make_shared<internal::Entry>();
  e->key = key;
  e->renderer = std::move(*r);
  e->used = p.clock;
  p.table.emplace(std::move(key), e);
  // The new entry has the highest stamp, so when it is the ninth, the eviction takes one of the
  // other eight.
  EvictLocked(p);
  return e;
}

}  // namespace

int WrapWidth(int width) { return std::max(width - 2, 20); }

uint64_t StyleFingerprint(const styles::StyleConfig& sheet) {
  std::string json;
  try {
    json = styles::SheetJson(sheet);
  } catch (...) {
    return ~uint64_t{0};
  }
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : json) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

size_t PoolSize() {
  Pool& p = ThePool();
  std::lock_guard lock(p.mu);
  return p.table.size();
}

base::Result<Renderer> NewRenderer(int width, bool dark, const styles::StyleConfig& sheet,
                                   std::string_view formatter) {
  // The key holds the width asked for, not the wrap width: 10 and 15 get separate entries though
  // both wrap at 20.
  internal::Key key{width, dark, StyleFingerprint(sheet), std::string(formatter)};
  auto e = Acquire(std::move(key), sheet);
  if (!e) return std::unexpected(e.error());
  return Renderer(std::move(*e));
}

int Renderer::Width() const { return entry_->key.width; }

base::Result<std::string> Renderer::renderLocked(std::string_view markdown) const {
  return entry_->renderer->Render(markdown);
}

std::string Renderer::Render(std::string_view markdown) const {
  base::Result<std::string> r;
  {
    std::lock_guard lock(entry_->mu);
    r = renderLocked(markdown);
    // Runs with the entry's lock held, so a callback must not render through the same entry: it
    // would wait on itself. A failed rendering reaches it as an empty result.
    if (on_render) on_render(markdown, r ? std::string_view(*r) : std::string_view());
  }
  // The source as it came, but never with escapes of its own.
  if (!r) return platform::termui::StripEscapes(markdown);
  std::string out = std::move(*r);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace oru::ui::tui::markdown
