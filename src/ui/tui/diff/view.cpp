/*
 * Draws the difference between two texts as rows of styled terminal cells, in one pane or in two
 * side by side. The setters store their input and return the object for chaining; String does the
 * work. It expands tabs, splits and diffs the texts, settles the column widths in a Plan, builds
 * rows from number and code cells, and cuts them to the width last. Syntax colouring goes through
 * colour, whose cache outlives a call, so a setter that changes something a cached line depends
 * on, but its key lacks, must clear it.
 */
#include "ui/tui/diff/view.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <random>

#include "base/ascii.h"
#include "platform/termui/style.h"
#include "platform/termui/text.h"
#include "ui/tui/diff/diff.h"
#include "ui/tui/xchroma/format.h"

namespace oru::ui::tui::diff {
namespace termui = platform::termui;
using Cell = termui::Style;

namespace {

Cell On(styles::Rgb fg, styles::Rgb bg) { return {termui::ToColor(fg), termui::ToColor(bg), 0}; }

int Digits(int n) { return static_cast<int>(std::to_string(std::max(n, 0)).size()); }

std::string Spaces(int n) { return std::string(static_cast<size_t>(std::max(n, 0)), ' '); }

// What one pane shows in one row. The style pointer is not owned and must be set, as drawing the
// row dereferences it.
struct Side {
  const LineStyle* style = nullptr;
  std::string number;
  std::string marker;
  std::string text;
  bool op = false;  // an op row: its text is coloured
};

}  // namespace


diff::Style PaletteStyle(const styles::Palette& p) {
  diff::Style s;
  s.DividerLine = {On(p.Dim, p.ToolPendingBg), {}, On(p.Muted, p.ToolPendingBg)};
  s.MissingLine = {On(p.Dim, p.ToolPendingBg), {}, On(p.Dim, p.ToolPendingBg)};
  s.EqualLine = {On(p.Muted, p.ToolPendingBg), {}, On(p.Text, p.ToolPendingBg)};
  s.InsertLine = {On(p.ToolDiffAdded, p.ToolSuccessBg), On(p.ToolDiffAdded, p.ToolSuccessBg),
                  On(p.Text, p.ToolSuccessBg)};
  s.DeleteLine = {On(p.ToolDiffRemoved, p.ToolErrorBg), On(p.ToolDiffRemoved, p.ToolErrorBg),
                  On(p.Text, p.ToolErrorBg)};
  s.Filename = {On(p.Dim, p.CustomMessageBg), {}, On(p.ToolTitle, p.CustomMessageBg)};
  return s;
}

Diff::Diff() : style_(PaletteStyle(styles::DarkPalette())) {
  // Zero is drawn again because xor with it would leave the hash's starting value in colour
  // unchanged.
  std::random_device rd;
  do {
    seed_ = (static_cast<uint64_t>(rd()) << 32) | rd();
  } while (seed_ == 0);
}

Diff& Diff::Before(std::string path, std::string content) {
  before_path_ = std::move(path);
  before_ = std::move(content);
  cache_.clear();
  // The lexer is chosen by path, so the next coloured line has to look it up again.
  lexer_ = nullptr;
  return *this;
}
Diff& Diff::After(std::string path, std::string content) {
  after_path_ = std::move(path);
  after_ = std::move(content);
  cache_.clear();
  return *this;
}
Diff& Diff::FileName(std::string name) {
  file_name_ = std::move(name);
  return *this;
}
Diff& Diff::LineNumbers(bool on) {
  line_numbers_ = on;
  return *this;
}
Diff& Diff::Width(int cells) {
  width_ = cells;
  return *this;
}
// The cache can stay: colour is given text whose tabs are already expanded, and that text is part
// of the key.
Diff& Diff::TabWidth(int spaces) {
  tab_width_ = spaces;
  return *this;
}
Diff& Diff::SetStyle(diff::Style s) {
  style_ = s;
  cache_.clear();
  return *this;
}
// The theme is kept by pointer and must stay alive while the view draws with it. It is not part of
// the cache key, so lines coloured with the old one have to go.
Diff& Diff::ChromaStyle(const xchroma::Theme* theme) {
  chroma_ = theme;
  cache_.clear();
  return *this;
}
Diff& Diff::Split(bool split) {
  layout_ = split ? 1 : 0;
  return *this;
}

// Returns the line with token colours, or as it came when no theme is set. The key is a seeded
// hash of the text and its RGB background, and the cache is tried before a lexer is looked up or
// run.
std::string Diff::colour(std::string_view text, const Cell& code) {
  if (!chroma_ || text.empty()) return std::string(text);
  uint64_t h = 14695981039346656037ull ^ seed_;
  auto mix = [&](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  for (unsigned char c : text) mix(c);
  std::optional<xchroma::Rgb> bg;
  if (code.bg.kind == termui::Color::Kind::kRgb) {
    // The value packs red, green and blue from the high byte down: 0x283228 gives 40, 50 and 40.
    bg = xchroma::Rgb{static_cast<uint8_t>(code.bg.value >> 16), static_cast<uint8_t>(code.bg.value >> 8),
                      static_cast<uint8_t>(code.bg.value)};
    for (uint8_t v : {bg->r, bg->g, bg->b, uint8_t{255}}) {
      mix(v);  // each channel as a 16-bit big-endian value: the byte twice
      mix(v);
    }
  }
  if (auto it = cache_.find(h); it != cache_.end()) return it->second;
  if (!lexer_) lexer_ = xchroma::MatchLexer(before_path_.empty() ? after_path_ : before_path_);
  const xchroma::Theme* theme = xchroma::Style(chroma_, bg);
  std::string out = xchroma::Formatter(theme, bg).FormatString(theme, lexer_->Tokenise(text));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return cache_.emplace(h, std::move(out)).first->second;
}

std::string Diff::String() {
  auto a = SplitLines(ExpandTabs(before_, tab_width_));
  auto b = SplitLines(ExpandTabs(after_, tab_width_));
  auto hunks = Unified(a, b, context_);
  if (hunks.empty()) return "";
  const int panes = layout_ == 1 ? 2 : 1;
  auto header = [](const Hunk& h) {
    return fmt::format("@@ -{},{} +{},{} @@", h.BeforeStart, h.BeforeCount, h.AfterStart, h.AfterCount);
  };

  Plan plan;
  plan.panes = panes;
  if (line_numbers_) {
    int bw = 1, aw = 1;
    for (const auto& h : hunks) {
      bw = std::max(bw, Digits(h.BeforeStart));
      aw = std::max(aw, Digits(h.AfterStart));
      for (const auto& op : h.Ops) {
        bw = std::max(bw, Digits(op.BeforeLine));
        aw = std::max(aw, Digits(op.AfterLine));
      }
    }
    plan.before_w = bw;
    plan.after_w = aw;
    plan.gutter = bw + aw + 4;
    // Three-digit numbers on both sides need 3 + 3 + 5 + 3 = 14 cells in one pane, 19 in two;
    // below that both columns are dropped so the code keeps some room.
    if (width_ > 0 && width_ < bw + aw + 5 * panes + 3) plan.before_w = plan.after_w = plan.gutter = 0;
  }
  if (width_ > 0) {
    // One cell goes to the divider in the split layout. At width 102 without numbers 101 cells
    // remain: 50 on the left and, with the odd one, 51 on the right.
    int available = std::max(width_ - plan.gutter - (panes - 1), panes);
    plan.code = available / panes;
    plan.last_code = available - plan.code * (panes - 1);
  } else {
    int natural = termui::StringWidth(file_name_);
    for (const auto& h : hunks) {
      natural = std::max(natural, termui::StringWidth(header(h)));
      for (const auto& op : h.Ops) natural = std::max(natural, termui::StringWidth(op.Text));
    }
    plan.code = plan.last_code = std::max(natural, 1) + 2;
  }

  auto number_cell = [&](int w, const LineStyle& ls, std::string_view num) -> std::string {
    if (w == 0) return "";
    int nw = termui::StringWidth(num);
    // Right-aligned with a space either side: 97 in width 3 gives five cells. An empty number
    // still fills its column.
    return termui::Styled(ls.LineNumber, " " + Spaces(w - nw) + std::string(num) + " ");
  };
  auto code_cell = [&](int c, const Side& s) -> std::string {
    if (c < 1) return "";
    if (c < 3) return termui::Styled(s.style->Symbol, termui::Truncate(s.marker, c));
    std::string out = s.marker.empty() ? termui::Styled(s.style->Code, "  ")
                                       : termui::Styled(s.style->Symbol, s.marker);
    // Coloured whole and cut afterwards, so the lexer sees the full line and the cached result
    // serves any width.
    std::string text = s.op ? colour(s.text, s.style->Code) : s.text;
    text = termui::Truncate(text, c - 2, "…");
    text += Spaces(c - 2 - termui::StringWidth(text));
    return out + termui::Styled(s.style->Code, text);
  };
  // Only an equal line has a number on both sides, so left_numbers matters for that kind alone.
  auto op_side = [&](const Op& op, bool left_numbers) {
    Side s;
    s.op = true;
    s.text = op.Text;
    switch (op.Kind) {
      case OpEqual:
        s.style = &style_.EqualLine;
        s.marker = "  ";
        s.number = std::to_string(left_numbers ? op.BeforeLine : op.AfterLine);
        break;
      case OpDelete:
        s.style = &style_.DeleteLine;
        s.marker = "- ";
        s.number = std::to_string(op.BeforeLine);
        break;
      case OpInsert:
        s.style = &style_.InsertLine;
        s.marker = "+ ";
        s.number = std::to_string(op.AfterLine);
        break;
    }
    return s;
  };
  const Side missing{&style_.MissingLine, "", "", "", false};

  std::string out;
  if (panes == 1) {
    auto row = [&](const LineStyle& ls, std::string_view bn, std::string_view an, const Side& s) {
      out += number_cell(plan.before_w, ls, bn) + number_cell(plan.after_w, ls, an) + code_cell(plan.code, s) + "\n";
    };
    if (!file_name_.empty()) row(style_.Filename, "…", "…", {&style_.Filename, "", "", file_name_, false});
    for (const auto& h : hunks) {
      row(style_.DividerLine, "…", "…", {&style_.DividerLine, "", "", header(h), false});
      for (const auto& op : h.Ops) {
        Side s = op_side(op, true);
        std::string bn = op.Kind == OpInsert ? "" : std::to_string(op.BeforeLine);
        std::string an = op.Kind == OpDelete ? "" : std::to_string(op.AfterLine);
        row(*s.style, bn, an, s);
      }
    }
  } else {
    auto row = [&](const Side& l, const Side& r) {
      out += number_cell(plan.before_w, *l.style, l.number) + code_cell(plan.code, l) +
             termui::Styled(style_.DividerLine.Code, "│") + number_cell(plan.after_w, *r.style, r.number) +
             code_cell(plan.last_code, r) + "\n";
    };
    auto header_row = [&](const LineStyle& ls, std::string text) {
      Side left{&ls, "…", "", std::move(text), false};
      Side right{&style_.MissingLine, "…", "", "", false};
      row(left, right);
    };
    if (!file_name_.empty()) header_row(style_.Filename, file_name_);
    for (const auto& h : hunks) {
      header_row(style_.DividerLine, header(h));
      const auto& ops = h.Ops;
      std::vector<bool> used(ops.size(), false);
      // Where the next deletion starts looking for its partner. Since it only moves forward,
      // deletions pair with insertions in order: with deletions at 1 and 2 and insertions at 3 and
      // 4, 1 takes 3 and 2 takes 4.
      size_t searched = 0;
      for (size_t i = 0; i < ops.size(); ++i) {
        const Op& op = ops[i];
        if (op.Kind == OpEqual) {
          row(op_side(op, true), op_side(op, false));
        } else if (op.Kind == OpInsert) {
          // An insertion already drawn beside a deletion is skipped; one left over faces an empty
          // pane.
          if (!used[i]) row(missing, op_side(op, false));
        } else {
          size_t j = std::max(i + 1, searched);
          while (j < ops.size() && ops[j].Kind == OpDelete) ++j;
          searched = j;
          if (j < ops.size() && ops[j].Kind == OpInsert && !used[j]) {
            used[j] = true;
            searched = j + 1;
            row(op_side(op, true), op_side(ops[j], false));
          } else {
            row(op_side(op, true), missing);
          }
        }
      }
    }
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  // A final cut is still needed for tiny widths: a split view of width 1 gets two panes of one
  // cell and a divider, three cells a row.
  if (width_ >= 1) {
    std::string cut;
    bool first = true;
    for (auto line : base::ascii::Split(out, '\n')) {
      if (!first) cut += '\n';
      first = false;
      cut += termui::Truncate(line, width_);
    }
    out = std::move(cut);
  }
  return out;
}

}  // namespace oru::ui::tui::diff
