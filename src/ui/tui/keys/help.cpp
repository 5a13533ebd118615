// The help layout: the one-line form joins items until the width is used, the full form puts
// one column per group side by side; either ends with " …" when something no longer fits.
#include <string_view>

#include "base/ascii.h"
#include "platform/termui/style.h"
#include "platform/termui/text.h"
#include "ui/tui/keys/keys.h"

namespace oru::ui::tui::keys {

namespace {

namespace tu = platform::termui;

// Three columns but four bytes, so its width has to be measured with StringWidth, not size().
constexpr std::string_view kShortSeparator = " · ";
constexpr std::string_view kFullSeparator = "   ";
constexpr std::string_view kEllipsis = "…";

// helpStyles fills this by position, so a reordered field would still compile but swap the styles.
struct HelpStyles {
  tu::Style ellipsis, short_key, short_desc, short_separator, full_key, full_desc, full_separator;
};

HelpStyles helpStyles(const styles::Styles* st) {
  if (!st) {
    // Greys that read on a dark background.
    auto grey = [](uint8_t v) {
      tu::Style s;
      s.fg = tu::Color::Rgb(v, v, v);
      return s;
    };
    return {grey(0x3c), grey(0x62), grey(0x4a), grey(0x3c), grey(0x62), grey(0x4a), grey(0x3c)};
  }
  // The ellipsis and both separators share the separator style; the short and full forms look
  // alike.
  const auto& h = st->Help;
  return {h.Separator.CellStyle(), h.Key.CellStyle(), h.Desc.CellStyle(),
          h.Separator.CellStyle(), h.Key.CellStyle(), h.Desc.CellStyle(),
          h.Separator.CellStyle()};
}

// Whether an item of w cells still fits after used; else the tail is added when it fits.
bool Fits(int width, int used, int w, std::string& out, const HelpStyles& hs) {
  // A width of zero or less means no limit. An exact fit counts: with width 20 and 12 used, an
  // item of 8 still goes in.
  if (width <= 0 || used + w <= width) return true;
  std::string tail = " " + tu::Styled(hs.ellipsis, kEllipsis);
  // The tail takes two columns and must leave one free: with width 20 it is added at 17 used, but
  // not at 18.
  if (used + tu::StringWidth(tail) < width) out += tail;
  return false;
}

std::string shortHelp(const std::vector<const Binding*>& bindings, int width,
                      const HelpStyles& hs) {
  std::string out;
  int used = 0;
  for (const Binding* b : bindings) {
    if (!b || !b->Enabled()) continue;
    std::string item;
    // Tests the used width, not the position, so disabled bindings at the front leave no stray
    // separator. The separator counts toward the width of the item it precedes.
    if (used > 0) item = tu::Styled(hs.short_separator, kShortSeparator);
    item += tu::Styled(hs.short_key, b->help_key) + " " + tu::Styled(hs.short_desc, b->help_desc);
    const int w = tu::StringWidth(item);
    // Stops instead of skipping ahead, so a shorter item further on is never shown out of order.
    if (!Fits(width, used, w, out, hs)) break;
    out += item;
    used += w;
  }
  return out;
}

// Styles line by line, so no style runs across a line break when the columns are later set side by
// side.
std::string Lines(const std::vector<std::string>& lines, const tu::Style& s) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + tu::Styled(s, lines[i]);
  return out;
}

std::string fullHelp(const std::vector<std::vector<const Binding*>>& columns, int width,
                     const HelpStyles& hs) {
  std::vector<std::string> blocks;
  int used = 0;
  for (const auto& column : columns) {
    std::vector<std::string> keys, descs;
    for (const Binding* b : column) {
      if (!b || !b->Enabled()) continue;
      keys.push_back(b->help_key);
      descs.push_back(b->help_desc);
    }
    // A group with nothing enabled takes no column; this also makes sep[0] valid below.
    if (keys.empty()) continue;
    std::vector<std::string> parts;
    if (used > 0) {
      // The separator is padded to as many lines as the column has keys, so it keeps its width on
      // each row.
      std::vector<std::string> sep(keys.size(), std::string(kFullSeparator.size(), ' '));
      sep[0] = std::string(kFullSeparator);
      parts.push_back(Lines(sep, hs.full_separator));
    }
    parts.push_back(Lines(keys, hs.full_key));
    parts.push_back(" ");
    parts.push_back(Lines(descs, hs.full_desc));
    std::string block = tu::JoinHorizontal(0, parts);
    int w = 0;
    // A block is as wide as its widest line, separator included.
    for (const auto& l : base::ascii::Split(block, '\n')) w = std::max(w, tu::StringWidth(l));
    std::string tail;
    if (!Fits(width, used, w, tail, hs)) {
      // The ellipsis becomes a last block of its own, beside the columns that did fit.
      if (!tail.empty()) blocks.push_back(std::move(tail));
      break;
    }
    blocks.push_back(std::move(block));
    used += w;
  }
  if (blocks.empty()) return "";
  return tu::JoinHorizontal(0, blocks);
}

std::string truncateLines(std::string_view text, int width) {
  std::string out;
  bool first = true;
  for (const auto& line : base::ascii::Split(text, '\n')) {
    std::string cut = tu::Truncate(line, width, kEllipsis);
    while (!cut.empty() && cut.back() == ' ') cut.pop_back();
    out += (first ? "" : "\n") + cut;
    first = false;
  }
  return out;
}

// Returns plain text without styles, so that RenderHint can cut it first and colour it afterwards.
std::string surfaceLine(const std::vector<EntryPoint>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (e.key.empty()) continue;
    if (!out.empty()) out += kShortSeparator;
    out += e.description.empty() ? e.key : e.key + " " + e.description;
  }
  return out;
}

}  // namespace

std::string RenderHelp(const styles::Styles* st, const HelpKeyMap* km, int width, bool full) {
  // Widths below 1 must end here, because Fits would read them as no limit.
  if (width < 1 || !km) return "";
  const HelpStyles hs = helpStyles(st);
  std::string text;
  if (full) {
    text = fullHelp(km->FullHelp(), width, hs);
  } else {
    text = shortHelp(km->ShortHelp(), width, hs);
    // A line break inside a binding's help text would split the one-line form.
    for (char& c : text) {
      if (c == '\n') c = ' ';
    }
  }
  return truncateLines(text, width);
}

std::string RenderSurfaceList(const styles::Styles* st, const std::vector<EntryPoint>& entries,
                              int width) {
  if (width < 1 || entries.empty()) return "";
  int key_width = 0;
  // The maximum covers every entry, so the padding below cannot go negative. With "/" and "ctrl+b"
  // it is 6: "/" gets 5 spaces, and both descriptions start 8 columns in.
  for (const auto& e : entries) key_width = std::max(key_width, tu::StringWidth(e.key));
  const HelpStyles hs = helpStyles(st);
  std::string out;
  bool first = true;
  for (const auto& e : entries) {
    if (e.key.empty()) continue;
    // Without a description the padding would only be cut off again.
    std::string line = tu::Styled(hs.full_key, e.key);
    if (!e.description.empty()) {
      line = tu::Styled(
          hs.full_key,
          e.key + std::string(static_cast<size_t>(key_width - tu::StringWidth(e.key)), ' '));
      line += tu::Styled(hs.full_desc, "  " + e.description);
    }
    out += (first ? "" : "\n") + truncateLines(line, width);
    first = false;
  }
  return out;
}

std::string RenderHint(const styles::Styles* st, const HelpKeyMap* km,
                       const std::vector<EntryPoint>& entries, int width) {
  if (width < 1) return "";
  const std::string help = RenderHelp(st, km, width, false);
  const std::string line = surfaceLine(entries);
  if (line.empty()) return truncateLines(help, width);
  auto muted = [st](std::string_view text) {
    return st ? tu::Styled(st->Muted.CellStyle(), text) : std::string(text);
  };
  if (help.empty()) return truncateLines(muted(tu::Truncate(line, width, kEllipsis)), width);
  // What is left for the entries after the help and a separator of 3 columns: width 80 with help
  // of 60 leaves 17.
  const int room =
      width - tu::StringWidth(help) - static_cast<int>(tu::StringWidth(kShortSeparator));
  // With 5 columns or fewer the entries are dropped whole, not cut to a scrap; width 68 with the
  // same help is such a case.
  if (room <= 5) return truncateLines(help, width);
  return truncateLines(
      help + std::string(kShortSeparator) + muted(tu::Truncate(line, room, kEllipsis)), width);
}

}  // namespace oru::ui::tui::keys
