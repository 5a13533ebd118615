#include "platform/termui/widgets.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/termui/text.h"

namespace oru::platform::termui {
namespace {
std::atomic<int> g_next_cursor_id{0};
}

TextCursor::TextCursor() : id_(++g_next_cursor_id) {}

Cmd TextCursor::BlinkCmd() {
  if (mode_ != Mode::kBlink || !focused_) return nullptr;
  uint64_t tag = ++tag_;
  int id = id_;
  return Tick(kBlinkSpeed, [id, tag](base::TimePoint) { return Msg(CursorBlinkMsg{id, tag}); });
}

Cmd TextCursor::SetMode(Mode m) {
  mode_ = m;
  blinked_ = m == Mode::kHide || !focused_;
  return BlinkCmd();
}

Cmd TextCursor::Focus() {
  focused_ = true;
  blinked_ = mode_ == Mode::kHide;
  return BlinkCmd();
}

void TextCursor::Blur() {
  focused_ = false;
  blinked_ = true;
  ++tag_;  // ticks already on their way are stale
}

Cmd TextCursor::Update(const Msg& msg) {
  if (auto* b = std::any_cast<CursorBlinkMsg>(&msg)) {
    if (b->id != id_ || b->tag != tag_ || mode_ != Mode::kBlink || !focused_) return nullptr;
    blinked_ = !blinked_;
    return BlinkCmd();
  }
  if (std::any_cast<FocusMsg>(&msg)) return Focus();
  if (std::any_cast<BlurMsg>(&msg)) Blur();
  return nullptr;
}

std::string TextCursor::View(std::string_view under, const Style& text_style) const {
  if (blinked_) return Styled(text_style, under);
  Style s = text_style;
  s.attrs |= kReverse;
  return Styled(s, under);
}

int Pager::SetTotalPages(int items) {
  int per = std::max(per_page, 1);
  total_pages = items < 1 ? 1 : (items + per - 1) / per;
  page = std::clamp(page, 0, total_pages - 1);
  return total_pages;
}

bool Pager::Update(const Msg& msg) {
  auto* k = std::any_cast<KeyMsg>(&msg);
  if (!k) return false;
  std::string key = k->String();
  if (key == "pgup" || key == "left" || key == "h") {
    PrevPage();
    return true;
  }
  if (key == "pgdown" || key == "right" || key == "l") {
    NextPage();
    return true;
  }
  return false;
}

std::pair<int, int> Pager::SliceBounds(int length) const {
  int per = std::max(per_page, 1);
  int start = std::clamp(page * per, 0, std::max(length, 0));
  return {start, std::min(start + per, std::max(length, 0))};
}

std::string Pager::View(bool dots) const {
  if (!dots) return fmt::format("{}/{}", page + 1, total_pages);
  std::string out;
  for (int i = 0; i < total_pages; ++i) out += i == page ? "●" : "○";
  return out;
}

std::string ProgressBarWidget::View(double f) const {
  f = std::isnan(f) ? 0 : std::clamp(f, 0.0, 1.0);
  std::string label =
      show_percent ? fmt::format(" {:3d}%", static_cast<int>(std::lround(f * 100))) : "";
  int bar = std::max(width - StringWidth(label), 0);
  int filled = static_cast<int>(std::lround(f * bar));
  std::string out;
  int span = scale_blend ? filled : bar;
  auto colors = Gradient({from, to}, std::max(span, 1));
  for (int i = 0; i < filled; ++i) {
    Style s;
    s.fg = ToColor(colors[static_cast<size_t>(std::min(i, span - 1))]);
    out += Styled(s, full);
  }
  if (filled < bar) {
    Style s;
    s.fg = empty_color;
    std::string rest;
    for (int i = filled; i < bar; ++i) rest += empty;
    out += Styled(s, rest);
  }
  return out + label;
}

}  // namespace oru::platform::termui
