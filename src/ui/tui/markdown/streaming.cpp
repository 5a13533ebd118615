/*
 * Renders a growing text step by step at a cost near that of its tail. Render looks for the
 * furthest settled cut, moves the chunk before it into stable_prefix_ and its rendering into
 * stable_prefix_render_, then renders what follows and joins both in out_. A changed width,
 * another entry or text that no longer starts with the prefix restarts from a full rendering; a
 * failed fragment or a seam that doesn't hold drops the prefix. The fence and list state describes
 * the text up to the prefix's end.
 */
#include "ui/tui/markdown/streaming.h"

#include <algorithm>
#include <mutex>

#include "platform/termui/ansi.h"
#include "platform/termui/text.h"
#include "ui/tui/markdown/internal/boundary.h"
#include "ui/tui/markdown/internal/entry.h"
#include "ui/tui/markdown/internal/margin.h"

namespace oru::ui::tui::markdown {
namespace {

using internal::FenceState;

std::string_view DropFinalBreak(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

std::string_view LastLine(std::string_view s) {
  s = DropFinalBreak(s);
  size_t nl = s.rfind('\n');
  return nl == std::string_view::npos ? s : s.substr(nl + 1);
}

bool StartsBlankLine(std::string_view s) {
  if (s.empty()) return true;
  return internal::IsMarginLine(s.substr(0, s.find('\n')));
}

std::string_view DropFirstLine(std::string_view s) {
  size_t nl = s.find('\n');
  return nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
}

// Glues second under the rendering in out (holding lines lines), in place: the stable
// rendering grows at the end only, so advancing it costs what it gains, not its whole size.
void GlueInto(std::string& out, int& lines, std::string_view second, int wrap) {
  if (out.empty()) {
    out.assign(second);
    lines = CountLines(second);
    return;
  }
  if (second.empty()) return;
  // Leaves one margin line at the seam. With wrap 28, "alpha\n" and "beta\n" get a row of 28
  // blanks between them and the count goes from 1 to 3. If both sides bring a margin line, the
  // second one's is dropped; if one side does, it serves as the seam.
  bool ends = internal::IsMarginLine(LastLine(out));
  if (ends) {
    int w = platform::termui::StringWidth(LastLine(out));
    if (w < wrap) {
      // The break comes off before the padding and goes back after it, otherwise the blanks would
      // start a line of their own.
      if (out.back() == '\n') out.pop_back();
      out.append(static_cast<size_t>(wrap - w), ' ');
      out += '\n';
    }
  }
  bool starts = StartsBlankLine(second);
  if (ends && starts) {
    auto rest = DropFirstLine(second);
    out.append(rest);
    lines += CountLines(rest);
    return;
  }
  if (!ends && !starts) {
    out.append(static_cast<size_t>(wrap), ' ');
    out += '\n';
    out.append(second);
    lines += CountLines(second) + 1;
    return;
  }
  out.append(second);
  lines += CountLines(second);
}

bool AllWhite(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

}  // namespace

int CountLines(std::string_view text) {
  text = DropFinalBreak(text);
  return 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

void Streaming::Reset() { *this = Streaming(); }

std::string Streaming::renderFull(std::string_view text, const Renderer& r) {
  // Calls renderLocked because Streaming::Render already holds the entry's mutex, which
  // Renderer::Render would lock a second time. on_render isn't called on this path.
  auto res = r.renderLocked(text);
  std::string out = res ? std::move(*res) : platform::termui::StripEscapes(text);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  last_lines_ = CountLines(out);
  return out;
}

const std::string& Streaming::dropAndRenderFull(std::string_view text, const Renderer& r) {
  int width = width_;
  // Also clears entry_, which stays null here, so the next Render takes the restart branch and
  // looks for a prefix afresh.
  Reset();
  width_ = width;
  return full(text, r);
}

base::Result<std::string> Streaming::fragment(std::string_view chunk, const Renderer& r) {
  // The empty string tells GlueInto to add nothing. Non-empty output ends in a line break, which
  // GlueInto relies on when it appends whole lines.
  if (AllWhite(chunk)) return std::string();
  auto res = r.renderLocked(chunk);
  if (!res) return res;
  if (!res->empty() && res->back() != '\n') *res += '\n';
  return res;
}

const std::string& Streaming::glue(std::string_view rest) {
  // out_ still holds the stable rendering's first out_valid_ bytes from the last step: only
  // what the stable rendering gained since and the new tail are written.
  const std::string& first = stable_prefix_render_;
  // Cuts out_ back to the bytes known to match; the append then copies the stable rendering from
  // that offset. With 100 unchanged stable bytes, 99 are kept and the final break is written
  // again.
  out_.resize(std::min({out_valid_, out_.size(), first.size()}));
  out_.append(first, out_.size());
  int lines = stable_prefix_lines_;
  GlueInto(out_, lines, rest, WrapWidth(width_));
  last_lines_ = lines;
  // Gluing changes at most the stable rendering's final line break.
  out_valid_ = first.empty() ? 0 : first.size() - (first.back() == '\n' ? 1 : 0);
  if (!out_.empty() && out_.back() == '\n') out_.pop_back();
  return out_;
}

const std::string& Streaming::full(std::string_view text, const Renderer& r) {
  out_ = renderFull(text, r);
  // out_ isn't built on the stable rendering now, so the next glue has to write it from the start.
  out_valid_ = 0;
  return out_;
}

long Streaming::relaxedBoundary(std::string_view text, size_t from) const {
  // Without blank lines the tail would keep growing, so past 2048 bytes a cut at a plain line
  // start is considered. Eight tries bound the work of a step.
  if (text.size() <= from || text.size() - from <= 2048) return -1;
  // Line starts from the last line's backwards.
  size_t end = text.size();
  if (text.back() == '\n') --end;
  size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
  start = start == std::string_view::npos ? 0 : start + 1;
  for (int tried = 0; tried < 8 && start > from && start > 0; ++tried) {
    auto c = static_cast<long>(start);
    if (start < text.size() &&
        internal::safeBoundary(text, c, static_cast<long>(stable_prefix_.size()),
                               FenceState{base_fence_.ch, base_fence_.run}, base_has_list_marker_)) {
      // With no blank line needed in front, the next line must be one that can break into a
      // paragraph, such as "1. first". A line like "2. second" would continue the paragraph, and
      // the cut would split one block in two.
      auto first = internal::firstNonBlankLine(text.substr(start));
      if (first && internal::interruptsParagraph(*first)) return c;
    }
    // The byte at start - 1 is the break that ends the previous line, so the search begins one
    // byte before it.
    size_t prev = start >= 2 ? text.rfind('\n', start - 2) : std::string_view::npos;
    start = prev == std::string_view::npos ? 0 : prev + 1;
  }
  return -1;
}

long Streaming::findBoundaryAfter(std::string_view text) const {
  if (stable_prefix_.empty()) {
    long c = internal::findSafeMarkdownBoundary(text);
    return c >= 0 ? c : relaxedBoundary(text, 0);
  }
  auto p = static_cast<long>(stable_prefix_.size());
  // Walks back from the newest blank line, so the first safe cut found is also the longest.
  long c = internal::blankLineBefore(text, static_cast<long>(text.size()));
  while (c > p) {
    if (internal::safeBoundary(text, c, p, FenceState{base_fence_.ch, base_fence_.run},
                               base_has_list_marker_)) {
      return c;
    }
    c = internal::blankLineBefore(text, c - 1);
  }
  // A relaxed result of -1 turns into p here, which keeps the prefix as it is.
  return std::max(p, relaxedBoundary(text, stable_prefix_.size()));
}

void Streaming::tryAdvanceFromEmpty(std::string_view text, const Renderer& r) {
  long cut = internal::findSafeMarkdownBoundary(text);
  if (cut < 0) cut = relaxedBoundary(text, 0);
  if (cut <= 0) return;
  auto chunk = text.substr(0, static_cast<size_t>(cut));
  auto frag = fragment(chunk, r);
  // Leaves the prefix empty; the full rendering that Render has already put in out_ stands.
  if (!frag || frag->empty()) return;
  stable_prefix_ = std::string(chunk);
  stable_prefix_render_ = std::move(*frag);
  stable_prefix_lines_ = CountLines(stable_prefix_render_);
  auto f = internal::fenceState(chunk, {});
  base_fence_ = {f.ch, f.run};
  base_has_list_marker_ = internal::chunkHasListMarker(chunk);
}

const std::string& Streaming::Render(std::string_view text, int width, const Renderer& r) {
  std::lock_guard lock(r.entry_->mu);
  // An edit behind the stable prefix needs no restart, since the tail is rendered anew. One inside
  // it would leave outdated output in the stable rendering.
  if (width != width_ || r.entry_ != entry_ || !text.starts_with(stable_prefix_)) {
    Reset();
    width_ = width;
    entry_ = r.entry_;
    full(text, r);
    tryAdvanceFromEmpty(text, r);
    return out_;
  }
  long b = findBoundaryAfter(text);
  if (b < 0) return full(text, r);
  auto ub = static_cast<size_t>(b);
  if (ub > stable_prefix_.size()) {
    auto chunk = text.substr(stable_prefix_.size(), ub - stable_prefix_.size());
    auto frag = fragment(chunk, r);
    if (!frag) return dropAndRenderFull(text, r);
    GlueInto(stable_prefix_render_, stable_prefix_lines_, *frag, WrapWidth(width_));
    stable_prefix_.append(chunk);
    auto f = internal::fenceState(chunk, {base_fence_.ch, base_fence_.run});
    base_fence_ = {f.ch, f.run};
    base_has_list_marker_ = base_has_list_marker_ || internal::chunkHasListMarker(chunk);
    if (ub == text.size()) return glue({});
    auto rest = fragment(text.substr(ub), r);
    if (!rest) return dropAndRenderFull(text, r);
    return glue(*rest);
  }
  // The prefix stays, but it was cut when the tail was shorter, so the tail is checked again as it
  // now stands.
  if (!internal::trailSeamSafe(text.substr(ub))) return dropAndRenderFull(text, r);
  auto rest = fragment(text.substr(ub), r);
  if (!rest) return dropAndRenderFull(text, r);
  return glue(*rest);
}

}  // namespace oru::ui::tui::markdown
