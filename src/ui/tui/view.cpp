/*
 * Turns timeline blocks and the page header into styled terminal text, on top of small helpers
 * that measure, cut and wrap by display column. RenderTimelineRange asks RenderedBlock for each
 * block's lines; that reuses the lines kept on the block while its version key matches, and
 * otherwise calls RenderBlock, which branches on the block type. Markdown keeps a second cache on
 * the block and shares two process-wide renderers behind a mutex. TimelineVersion condenses the
 * whole timeline into one number, updating a kept sum instead of visiting each block again. The
 * header functions work apart from the timeline, with their own optional caches that the caller
 * owns.
 */
#include "ui/tui/view.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "platform/termui/text.h"

namespace oru::ui::tui {

namespace termui = platform::termui;

// Measures the whole string first, so text that fits comes back unchanged, and only then cuts. One
// column is held back for the ellipsis: "abcdefg" at width 5 gives "abcd…". Cutting falls on
// grapheme boundaries, never inside a character.
std::string Truncate(std::string_view s, int width) {
  if (width < 1) return "";
  int total = 0;
  for (size_t i = 0; i < s.size();) {
    size_t j = termui::NextGrapheme(s, i);
    total += termui::GraphemeWidth(s.substr(i, j - i));
    i = j;
  }
  if (total <= width) return std::string(s);
  if (width == 1) return "…";
  std::string out;
  int used = 0;
  for (size_t i = 0; i < s.size();) {
    size_t j = termui::NextGrapheme(s, i);
    int w = termui::GraphemeWidth(s.substr(i, j - i));
    // A two-column grapheme that would cross the limit is left out whole, so the result can be one
    // column short of width, but not wider.
    if (used + w > width - 1) break;
    out.append(s.substr(i, j - i));
    used += w;
    i = j;
  }
  return out + "…";
}

// Collapses each run of whitespace, newlines included, into one space and then cuts to width.
// Leading whitespace vanishes because a space is added only after some text; at most one trailing
// space can remain, and it is popped at the end.
std::string OneLine(std::string_view s, int width) {
  std::string joined;
  for (size_t i = 0; i < s.size();) {
    size_t w = 1;
    char32_t r = base::DecodeRune(s, i, &w);
    // Guarantees progress: a decoded width of 0 would leave i in place and loop forever.
    w = std::max<size_t>(w, 1);
    if (base::utf8::IsSpace(r)) {
      if (!joined.empty() && joined.back() != ' ') joined += ' ';
    } else {
      joined.append(s.substr(i, w));
    }
    i += w;
  }
  if (!joined.empty() && joined.back() == ' ') joined.pop_back();
  return Truncate(joined, width);
}

// Puts left and right at the two edges of a line. The right side is kept whole and the left one
// gives way: with width 20, left 15 and right 8 columns wide, left is cut to 11 and one space is
// kept. If right alone fills the width, the one-space gap still stands and the line comes out
// wider than width.
std::string FitSides(std::string_view left, std::string_view right, int width) {
  if (width < 1) return "";
  int lw = termui::StringWidth(left), rw = termui::StringWidth(right);
  int gap = width - lw - rw;
  if (gap >= 1) return std::string(left) + std::string(static_cast<size_t>(gap), ' ') + std::string(right);
  std::string cut = termui::Truncate(left, std::max(width - rw - 1, 0), "…");
  gap = std::max(width - termui::StringWidth(cut) - rw, 1);
  return cut + std::string(static_cast<size_t>(gap), ' ') + std::string(right);
}

namespace {
bool Whole(double q) { return q == std::floor(q); }
}  // namespace

// Short form for counts: 999 stays "999", 1500 gives "1.5k" and 2000 gives "2k". From 10000 on,
// thousands are cut by integer division, so 12345 gives "12k"; millions go back to one decimal
// unless whole. Zero and negative counts print "0".
std::string FormatTokenCount(int64_t n) {
  if (n < 1) return "0";
  if (n < 1000) return fmt::format("{}", n);
  if (n < 10000) {
    double q = static_cast<double>(n) / 1000;
    return Whole(q) ? fmt::format("{}k", static_cast<int64_t>(q)) : fmt::format("{:.1f}k", q);
  }
  if (n < 1000000) return fmt::format("{}k", n / 1000);
  double q = static_cast<double>(n) / 1e6;
  return Whole(q) ? fmt::format("{}m", static_cast<int64_t>(q)) : fmt::format("{:.1f}m", q);
}

// Unlike FormatTokenCount, this shows "--" for a missing capacity and keeps a decimal for
// thousands that are not whole: 128500 gives "128.5k", 200000 gives "200k" and 500 gives "0.5k".
std::string FormatTokenCapacity(int64_t n) {
  if (n < 1) return "--";
  // Must come before the thousands test, because 1000000 is also a multiple of 1000 and would
  // print as "1000k".
  if (n % 1000000 == 0) return fmt::format("{}m", n / 1000000);
  if (n > 1000000) return fmt::format("{:.1f}m", static_cast<double>(n) / 1e6);
  if (n % 1000 == 0) return fmt::format("{}k", n / 1000);
  return fmt::format("{:.1f}k", static_cast<double>(n) / 1000);
}

// Takes milliseconds and shows at most two neighbouring units, leaving out the second when it is
// zero: 125000 gives "2m 5s" and 3600000 gives "1h". Years count as 365 days, so 400 days print as
// "1y 35d". Values below 1 print "0ms".
std::string FormatToolDuration(int64_t v) {
  auto pair = [](int64_t a, const char* ua, int64_t b, const char* ub) {
    return b == 0 ? fmt::format("{}{}", a, ua) : fmt::format("{}{} {}{}", a, ua, b, ub);
  };
  if (v < 1) return "0ms";
  if (v < 1000) return fmt::format("{}ms", v);
  if (v < 60000) return fmt::format("{:.1f}s", static_cast<double>(v) / 1000);
  if (v < 3600000) return pair(v / 60000, "m", v / 1000 % 60, "s");
  if (v < 86400000) return pair(v / 3600000, "h", v / 60000 % 60, "m");
  int64_t days = v / 86400000;
  if (v < 31536000000) return pair(days, "d", v / 3600000 % 24, "h");
  return pair(days / 365, "y", days % 365, "d");
}

}  // namespace oru::ui::tui

#include <ctime>

#include "platform/termui/ansi.h"
#include "platform/termui/style.h"
#include "platform/termui/widgets.h"
#include <mutex>

#include "ui/tui/adapter.h"
#include "ui/tui/chat/card.h"
#include "ui/tui/diff/view.h"
#include "ui/tui/markdown/renderer.h"
#include "ui/tui/markdown/streaming.h"
#include "ui/tui/styles/clean.h"
#include "ui/tui/internal/html.h"
#include "ui/tui/screen_document.h"
#include "ui/tui/terminal_image.h"

namespace oru::ui::tui {

namespace {

// Removes terminal escapes from stored text before it is measured, wrapped and styled here.
std::string Clean(std::string_view s) { return termui::StripEscapes(s); }

// The fallback dark set is built once and lives until the program ends. Otherwise the reference
// points into st.full, so it must not outlive the last owner of that set.
const styles::Styles& FullStyles(const UiStyles& st) {
  static const styles::Styles dark = styles::New(styles::DarkPalette());
  return st.full ? *st.full : dark;
}

// The shared Markdown renderer of one kind (quiet for reasoning), rebuilt when the width or the
// style set changes; built handles come from the renderers' pool.
std::optional<markdown::Renderer> SharedMarkdown(const UiStyles& st, int width, bool dark,
                                                 bool quiet) {
  struct Slot {
    int width = 0;
    bool dark = false;
    std::shared_ptr<const styles::Styles> set;  // held so its address is not reused
    std::optional<markdown::Renderer> r;
  };
  static std::mutex mu;
  static Slot slots[2];
  // Covers both the slot check and the rebuild, since the slots are shared by every caller in the
  // process. The renderer is returned by value, so callers render after the lock is released.
  std::lock_guard lock(mu);
  // Separate slots keep a timeline that alternates assistant and reasoning blocks from rebuilding
  // a renderer at each switch.
  Slot& s = slots[quiet ? 1 : 0];
  const styles::Styles& full = FullStyles(st);
  // With no style set, both pointers are null and compare equal, so the renderer built from the
  // fallback styles is reused as well.
  if (s.r && s.width == width && s.dark == dark && s.set.get() == st.full.get()) return s.r;
  s.r.reset();
  auto r = markdown::NewRenderer(width, dark, quiet ? full.QuietMarkdown : full.Markdown, "oru");
  if (!r) return std::nullopt;  // shown unrendered; tried again next time
  s.width = width;
  s.dark = dark;
  s.set = st.full;
  s.r = std::move(*r);
  return s.r;
}

}  // namespace

// Returns the block's text as rendered Markdown, from the copy kept on the block when source,
// width, theme and streaming state are unchanged. Without a renderer it returns the cleaned source
// and leaves the cache fields alone, so a later call can still render properly.
std::string RenderAssistantMarkdown(TimelineBlock& b, const RenderEnv& env, const UiStyles& st) {
  std::string src = Clean(b.DisplayContent());
  auto r = SharedMarkdown(st, env.width, env.dark, b.type == block::kReasoning);
  if (!r) return src;
  uint64_t src_hash = HashString(src);
  // The source is compared by size and hash, so no second copy of it has to be kept. The streaming
  // flag is part of the check because the end of a stream must trigger a full render even if the
  // text did not change. An empty result counts as a miss.
  if (b.render_input_size == src.size() && b.render_input_hash == src_hash &&
      b.render_width == env.width && b.render_theme == env.theme &&
      b.render_streaming == b.streaming && !b.rendered.empty()) {
    return b.rendered;
  }
  std::string out;
  if (b.streaming) {
    // The streaming state stays on the block between calls so that each update can build on the
    // one before. It is dropped once streaming ends, and the finished text is then rendered in one
    // go.
    if (!b.md_stream) b.md_stream = std::make_shared<markdown::Streaming>();
    out = b.md_stream->Render(src, env.width, *r);
  } else {
    b.md_stream.reset();
    out = r->Render(src);
  }
  out = std::string(base::ascii::TrimSpace(out));
  // Markdown that renders to nothing visible shows its source instead of an empty block.
  if (out.empty()) out = src;
  b.render_input_size = src.size();
  b.render_input_hash = src_hash;
  b.render_width = env.width;
  b.render_theme = env.theme;
  b.render_streaming = b.streaming;
  b.rendered = out;
  return out;
}

namespace {

// The search resumes after the inserted text, so replacing a newline with a newline and a space
// does not match its own output. The from string must not be empty, or the loop would never end.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

// Hour and minute in the machine's local time zone; localtime_r fills the caller's own struct
// instead of a shared one.
std::string ClockOf(standard::Time t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min);
}


}  // namespace

// Fills lines greedily: at width 10, "one two three" gives "one two" and "three", because 7 + 1 +
// 5 exceeds 10. A word wider than width is not split and gets an overlong line of its own. Blank
// text gives no lines, and original newlines are treated like spaces.
std::vector<std::string> WrapWords(std::string_view text, int width) {
  width = std::max(width, 1);
  std::vector<std::string> lines;
  std::string cur;
  int cur_w = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && base::utf8::IsSpace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !base::utf8::IsSpace(static_cast<unsigned char>(text[j]))) ++j;
    // No word was found, which means only trailing whitespace was left.
    if (j == i) break;
    std::string_view word = text.substr(i, j - i);
    int w = termui::StringWidth(word);
    if (!cur.empty() && cur_w + 1 + w > width) {
      lines.push_back(std::move(cur));
      cur.clear();
      cur_w = 0;
    }
    if (!cur.empty()) {
      cur += ' ';
      ++cur_w;
    }
    cur += word;
    cur_w += w;
    i = j;
  }
  if (!cur.empty()) lines.push_back(std::move(cur));
  return lines;
}

// Breaks tool output by column, not by word, keeping its spacing and line breaks. Empty text gives
// one empty line, and a trailing newline adds an empty last line.
std::vector<std::string> ToolVisualLines(std::string_view text, int width) {
  width = std::max(width, 1);
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view piece = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    std::string line;
    int col = 0;
    for (size_t i = 0; i < piece.size();) {
      if (piece[i] == '\t') {
        // Tabs become spaces up to the next multiple of 8: in "ab\tc" the column is 2, so 6 spaces
        // are added and "c" lands in column 8. This must happen before the width is measured.
        int n = 8 - col % 8;
        line.append(static_cast<size_t>(n), ' ');
        col += n;
        ++i;
        continue;
      }
      size_t j = termui::NextGrapheme(piece, i);
      line.append(piece.substr(i, j - i));
      col += termui::GraphemeWidth(piece.substr(i, j - i));
      i = j;
    }
    int w = termui::StringWidth(line);
    if (w <= width) {
      out.push_back(std::move(line));
    } else {
      for (int left = 0; left < w; left += width) out.push_back(termui::Cut(line, left, std::min(left + width, w)));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Unescapes HTML, replays carriage returns, strips escapes and trims blank edges. An empty return
// means there is nothing worth showing, which RenderTool uses as the cue to try the block's own
// content.
std::string NormalizedToolResult(std::string_view raw) {
  // Carriage returns overwrite the line as a terminal would.
  std::string text = internal::UnescapeHtml(raw);
  std::string applied;
  {
    std::string line;
    size_t col = 0;
    for (char c : text) {
      if (c == '\r') {
        // Only the write position moves back; the old text stays until overwritten, so "10%\r20%"
        // ends as "20%". For a "\r\n" pair the newline follows at once and the line is stored
        // whole.
        col = 0;
      } else if (c == '\n') {
        applied += line + '\n';
        line.clear();
        col = 0;
      } else {
        if (col < line.size()) {
          line[col] = c;
        } else {
          line += c;
        }
        ++col;
      }
    }
    applied += line;
  }
  std::string s = termui::StripEscapes(applied);
  // Trims only line breaks at the ends, so the indentation of the first line survives.
  size_t b = s.find_first_not_of("\r\n"), e = s.find_last_not_of("\r\n");
  if (b == std::string::npos) return "";
  s = s.substr(b, e - b + 1);
  std::string_view t = base::ascii::TrimSpace(s);
  // A bare status word counts as no output, so a tool that has merely reported "running" does not
  // lose its pending look in RenderTool.
  if (t.empty() || t == "running" || t == "complete") return "";
  return s;
}

// Four columns are set aside for the prefix. Continuation lines get four spaces, which lines them
// up under the text after the cross.
std::string RenderTimelineError(std::string_view text, int width) {
  std::string out;
  bool first = true;
  for (auto& line : ToolVisualLines(Clean(text), std::max(width - 4, 1))) {
    out += (first ? "  × " : "    ") + line + "\n";
    first = false;
  }
  return out;
}

std::string RenderEmptyTimeline(int width, bool has_model) {
  std::string out;
  for (auto& l : WrapWords("What do you want to build?", width)) out += l + "\n";
  if (!has_model) {
    out += "\n";
    for (auto& l : WrapWords(
             "! No model is configured. Choose one with /model, or add a provider key in /settings.",
             width)) {
      out += l + "\n";
    }
  }
  return out;
}

// Tries ever smaller layouts until one fits: title, rule and facts; then title and rule; then a
// bare rule with the shortened title beneath it. Content starting with "failed" selects the error
// style for title and facts alike.
std::string RenderTurnSummary(const TimelineBlock& b, int width, const UiStyles& st) {
  std::string title(base::ascii::TrimSpace(Clean(b.title)));
  std::string facts(base::ascii::TrimSpace(Clean(b.content)));
  const termui::Style& style = b.content.starts_with("failed") ? st.error : st.muted;
  auto line = [&](const std::string& l, const std::string& r) -> std::string {
    std::string left = "  " + (l.empty() ? "" : termui::Styled(style, l));
    int lw = termui::StringWidth(left), rw = termui::StringWidth(r);
    // The rule takes what is left after the texts and the spaces around it. At width 40, a
    // 10-column title with its 2-column indent and 8 columns of facts leave 40 - 12 - 8 - 2 = 18.
    int rule = r.empty() ? width - lw - 1 : width - lw - rw - 2;
    // An empty string tells the code below that the rule would be too short and the next layout
    // should be tried.
    if (rule < 4) return "";
    std::string bar;
    for (int i = 0; i < rule; ++i) bar += "─";
    std::string out = left + " " + termui::Styled(st.border, bar);
    if (!r.empty()) out += " " + termui::Styled(style, r);
    return out + "\n\n";
  };
  if (auto s = line(title, facts); !s.empty()) return s;
  if (auto s = line(title, ""); !s.empty()) return s;
  std::string rule = line("", "");
  if (!rule.empty()) rule.resize(rule.size() - 2);  // the rule, on its own line
  if (!rule.empty()) rule += "\n";
  return rule + "  " + termui::Styled(style, OneLine(title, std::max(width - 4, 1))) + "\n\n";
}

// A finished compaction shows a heading and its summary; a running one shows stage, progress bar
// and figures. The time comes in as now, so spinner and elapsed time follow the caller's clock.
std::string RenderCompaction(const TimelineBlock& b, int width, const RenderEnv& env,
                             const UiStyles& st, standard::Time now) {
  if (!b.running) {
    std::string head = "context compacted";
    if (b.token_before >= 1 && b.token_after >= 1) {
      head = fmt::format("context compacted · {} → {} tokens", b.token_before, b.token_after);
    } else if (b.token_after >= 1) {
      head = fmt::format("context compacted · {} tokens", b.token_after);
    }
    std::string out = "  ⟳ " + termui::Styled(st.muted, head) + "\n";
    std::string summary = Clean(b.content);
    while (!summary.empty() && summary.back() == '\n') summary.pop_back();
    auto lines = RenderedLines(summary);
    // A summary that comes out as a single empty line adds nothing, so the heading stands alone.
    if (lines.size() == 1 && lines[0].empty()) return out;
    // Collapsed, at most four lines are shown: a summary of 10 lines shows 4 and reports 6 more.
    size_t shown = env.tool_expanded || lines.size() <= 4 ? lines.size() : 4;
    for (size_t i = 0; i < shown; ++i) out += "     " + lines[i] + "\n";
    if (shown < lines.size()) {
      out += termui::Styled(st.muted, fmt::format("     … ({} more lines, ctrl+o to expand)",
                                                  lines.size() - shown)) +
             "\n";
    }
    return out;
  }
  std::string stage;
  const std::string& s = b.stage;
  if (s == "selecting") stage = "Stage: selecting context";
  else if (s == "summarizing") stage = "Stage: summarizing";
  else if (s == "building") stage = "Stage: building record";
  else if (s == "persisting") stage = "Stage: persisting";
  else if (s == "done") stage = "Stage: record persisted";
  else stage = "Stage: compacting context";
  if (!b.reason.empty()) stage += " · " + Clean(b.reason);
  std::string out = termui::Styled(st.muted, Truncate("  " + ClockSpinnerFrame(now) + " " + stage, width)) + "\n";
  termui::ProgressBarWidget bar;
  // Keeps the bar between 8 and 32 columns: a width of 80 gives 32 and a width of 30 gives 18.
  bar.width = std::min(std::max(width - 12, 8), 32);
  bar.scale_blend = true;
  bar.show_percent = false;
  // The percent field is used as a fraction from 0 to 1. While work is running it is also capped
  // one cell short of the end, for example at 0.95 for a bar of 20 columns, so the bar does not
  // look finished too early.
  double f = std::clamp(b.percent, 0.0, 0.99);
  if (bar.width > 1) f = std::min(f, 1.0 - 1.0 / bar.width);
  std::vector<std::string> figures;
  if (b.summary_tokens > 0 || b.summary_budget > 0) {
    figures.push_back(fmt::format("{}/{} tokens", FormatTokenCount(b.summary_tokens),
                                  FormatTokenCount(b.summary_budget)));
  }
  if (!base::IsZeroTime(b.started_at)) figures.push_back(FormatElapsed(now - b.started_at));
  out += "     " + bar.View(f);
  if (!figures.empty()) {
    out += termui::Styled(st.muted, Truncate("     " + fmt::format("{}", fmt::join(figures, " · ")),
                                             std::max(width - 5, 1)));
  }
  return out + "\n";
}

// Returns an empty string when both texts are equal, and otherwise the diff without trailing
// spaces or a final newline.
std::string RenderTextDiff(std::string_view path, std::string_view before,
                           std::string_view after, int width, const UiStyles& st) {
  if (before == after) return "";
  const styles::Styles& full = FullStyles(st);
  diff::Diff d;
  // The diff is laid out for at least 20 columns even if fewer were asked for, and it switches to
  // side-by-side from 100 columns up.
  d.SetStyle(diff::PaletteStyle(full.palette))
      .ChromaStyle(full.ChromaTheme())
      .TabWidth(4)
      .LineNumbers(true)
      .Width(std::max(width, 20))
      .Split(width >= 100);
  if (!path.empty()) d.FileName(std::string(path));
  d.Before(std::string(path), std::string(before)).After(std::string(path), std::string(after));
  // The lines are views into text, which must outlive the loop.
  const std::string text = d.String();
  std::string out;
  for (auto line : base::ascii::Split(text, '\n')) {
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    out += line;
    out += '\n';
  }
  if (!out.empty()) out.pop_back();
  return out;
}

// Collects the block's state and result into chat options, lets chat::New build the body, then
// adds the truncation note and the duration and paints the card. Failure, on the block or in its
// result, wins over a pending or streaming flag.
std::string RenderTool(const TimelineBlock& b, int width, const RenderEnv& env, const UiStyles& st,
                       standard::Time now) {
  bool failed = b.is_error || (b.tool_res && b.tool_res->is_error);
  bool in_progress = !failed && (b.pending || b.streaming);
  const auto& c = st.colors;
  termui::Rgb bg = failed ? c.tool_error_bg : in_progress ? c.tool_pending_bg : c.tool_success_bg;
  chat::Opts o;
  o.ToolName = b.tool_name;
  o.Title = b.title;
  if (b.tool_call) o.Args = b.tool_call->arguments;
  o.IsError = failed;
  o.Pending = in_progress;
  o.Streaming = b.streaming;
  // Once a block has its own expand setting, that overrides the global one in both directions.
  o.Expanded = b.expand_set ? b.expanded : env.tool_expanded;
  if (b.tool_res) {
    std::string text;
    for (const auto& part : b.tool_res->content)
      if (part.text) text += part.text->text;
    o.Result = NormalizedToolResult(text);
    if (auto it = b.tool_res->metadata.find("diff"); it != b.tool_res->metadata.end())
      o.ResultDiff = it->second;
    o.Truncated = b.tool_res->truncated;
    if (b.tool_res->artifact) o.Artifact = b.tool_res->artifact->id.String();
    // Points into the block's result instead of copying it, so the options must not outlive this
    // call.
    if (b.tool_res->presentation) o.Presentation = &*b.tool_res->presentation;
    for (const auto& part : b.tool_res->content) {
      // Images without bytes are passed over; a block can hold an image entry whose data is not
      // loaded.
      if (part.image && !part.image->data.empty())
        o.Images.push_back({part.image->media_type, part.image->data});
    }
  }
  // The block's own content and artifact reference fill in where the result supplied none.
  if (o.Result.empty()) o.Result = NormalizedToolResult(b.content);
  if (o.Artifact.empty()) o.Artifact = b.artifact_ref;
  // Clears the pending state for the body only. The card colour and the "Elapsed" label still
  // follow in_progress, so partial output can show while the tool runs.
  if (!o.Result.empty()) o.Pending = false;
  o.Diff = [&st](std::string_view path, std::string_view before, std::string_view after,
                 int w) { return RenderTextDiff(path, before, after, w, st); };
  int inner = std::max(width - 2, 12);
  std::string body = chat::New(&FullStyles(st), inner, &o);
  if (o.Truncated) {
    body += "\n\n" + termui::Styled(st.muted, o.Artifact.empty()
                                            ? std::string("Output truncated")
                                            : "Output truncated; full result saved as artifact " +
                                                  o.Artifact);
  }
  int64_t ms = b.duration_ms;
  std::string label = "Took";
  // A running tool is measured from its timestamp to now; without a timestamp it falls back to the
  // stored duration and the "Took" label.
  if (in_progress && !base::IsZeroTime(b.timestamp)) {
    label = "Elapsed";
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - b.timestamp).count();
  }
  body += fmt::format("\n\n{} {}", label, FormatToolDuration(ms));
  termui::BlockStyle card;
  card.Foreground(termui::ToColor(c.tool_title)).Background(termui::ToColor(bg));
  card.Width(inner).Padding(1, 1, 1, 1);
  // Image sequences are gathered separately and appended after the finished card, so they go
  // through neither its wrapping nor its background painting.
  std::string images;
  if (env.show_images) {
    for (size_t i = 0; i < o.Images.size(); ++i) {
      std::string seq = InlineImageSequence(static_cast<ImageProtocol>(env.image_protocol),
                                            o.Images[i].Data,
                                            InlineImageID(b.id, static_cast<int>(i)));
      if (!seq.empty()) images += "\n" + seq + "\n";
    }
  }
  return "\n" + styles::PaintBackground(card.Render(body), bg) + "\n" + images;
}

// Writes the block's text to out and returns true. A reasoning block with reasoning turned off
// returns false and leaves out untouched; an unknown type returns true with empty text.
bool RenderBlock(TimelineBlock& b, const RenderEnv& env, const UiStyles& st, standard::Time now,
                 std::string* out) {
  std::string s;
  int width = env.width;
  if (env.timestamps && !base::IsZeroTime(b.timestamp) &&
      (b.type == block::kUser || b.type == block::kAssistant)) {
    s += termui::Styled(st.muted, ClockOf(b.timestamp)) + "\n";
  }
  const std::string& t = b.type;
  if (t == block::kUser) {
    termui::BlockStyle bubble;
    bubble.Foreground(st.user_bubble.fg).Background(st.user_bubble.bg).Width(width);
    s += bubble.Render(Clean(b.content)) + "\n\n";
  } else if (t == block::kAssistant) {
    // Each line is indented by one column, the first by the leading space and the rest through the
    // replacement.
    s += " " + ReplaceAll(RenderAssistantMarkdown(b, env, st), "\n", "\n ");
    if (b.streaming) s += " ▊";
    s += "\n\n";
  } else if (t == block::kReasoning) {
    if (!env.show_reasoning) return false;
    // A thought the user expanded stays visible even when thinking is hidden globally.
    if (!env.hide_thinking || (b.expand_set && b.expanded)) {
      std::string text = " " + ReplaceAll(RenderAssistantMarkdown(b, env, st), "\n", "\n ");
      if (b.streaming) text += " ▊";
      // Each line is styled on its own, so no style has to carry across a line break. The last
      // newline is then removed, because the shared one after the branches adds it back.
      for (auto& l : RenderedLines(text)) s += termui::Styled(st.reasoning, l) + "\n";
      s.pop_back();
    } else {
      s += termui::Styled(st.reasoning, b.streaming ? " ▸ Thinking..." : " ▸ Thought");
    }
    s += "\n";
  } else if (t == block::kTool) {
    s += RenderTool(b, width, env, st, now);
  } else if (t == block::kError) {
    s += RenderTimelineError(b.content, width);
  } else if (t == block::kSystem) {
    s += "  " + ReplaceAll(Clean(b.content), "\n", "\n  ") + "\n";
  } else if (t == block::kFollowup) {
    // The first matching state wins, so a follow-up that is still pending is labelled queued
    // whatever its other flags say.
    std::string label = b.pending  ? "follow-up queued"
                        : b.guided ? "follow-up guided"
                        : b.is_error ? "follow-up cancelled"
                                     : "follow-up running";
    s += "  ↳ " + label;
    // At a total width of 24 or less, OneLine gets no room and returns an empty string, leaving
    // just the label.
    if (!b.content.empty()) s += ": " + OneLine(Clean(b.content), width - 24);
    if (b.pending) s += " · alt+g guide";
    s += "\n";
  } else if (t == block::kSteering) {
    s += "  ↳ " + std::string(b.pending ? "steering queued" : "steering") + " · " +
         OneLine(Clean(b.content), width - 24) + "\n";
  } else if (t == block::kCompaction) {
    s += RenderCompaction(b, width, env, st, now);
  } else if (t == block::kTurnSummary) {
    s += RenderTurnSummary(b, width, st);
  }
  *out = std::move(s);
  return true;
}

// Returns the block's cached lines, rendering them first if the key differs. The key must cover
// everything the output depends on, since nothing else is compared. The pointer refers to the
// block itself and its lines change with the next render; null means the block is hidden.
const BlockRenderCache* RenderedBlock(TimelineBlock& b, uint64_t key, const RenderEnv& env,
                                      const UiStyles& st, standard::Time now) {
  if (b.render.valid && b.render.key == key) return &b.render;
  std::string text;
  if (!RenderBlock(b, env, st, now, &text)) return nullptr;
  b.render.key = key;
  // Empty text is stored as zero lines, so such a block takes up no height.
  b.render.SetLines(text.empty() ? std::vector<std::string>{} : DocumentLines(text, env.width));
  b.render.valid = true;
  b.render.height = static_cast<int>(b.render.LineCount());
  ++b.render.renders;
  return &b.render;
}

// Renders the half-open range from start to end after clamping it: with 5 blocks, -2 to 9 becomes
// 0 to 5. The welcome text appears only when the timeline itself has no blocks, not when just the
// range is empty.
std::string RenderTimelineRange(TimelineModel& t, int start, int end, const RenderEnv& env,
                                const UiStyles& st, bool empty_state, bool has_model,
                                standard::Time now) {
  int count = static_cast<int>(t.Size());
  start = std::min(std::max(start, 0), count);
  end = std::min(std::max(end, start), count);
  if (start == end) return empty_state && count == 0 ? RenderEmptyTimeline(env.width, has_model) : "";
  uint64_t key = env.Key();
  std::string out;
  for (int i = start; i < end; ++i) {
    auto& b = t.blocks.ForCaches(static_cast<size_t>(i));
    if (const auto* c = RenderedBlock(b, b.Version(env, key, now), env, st, now)) {
      for (size_t l = 0; l < c->LineCount(); ++l) {
        out += c->Line(l);
        out += '\n';
      }
    }
  }
  return out;
}

// Derives the frame from the clock, so no counter has to be kept. A frame lasts 100 ms and the
// cycle 700 ms: at 1250 ms there are 25 ticks, half of that is 12, and 12 % 7 picks index 5.
std::string ClockSpinnerFrame(standard::Time now) {
  static constexpr std::string_view kFrames[] = {"⢄", "⢂", "⢁", "⡁", "⡈", "⡐", "⡠"};
  int64_t ticks =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() / 50;
  int64_t i = (ticks / 2) % 7;
  // Times before the epoch leave a negative remainder, which adding 7 brings back into range.
  return std::string(kFrames[static_cast<size_t>(i < 0 ? i + 7 : i)]);
}

namespace {

// Mixes the position into a block's version, so two blocks trading places change the sum. Each
// term can be computed again later, which is what lets TimelineVersion subtract it.
uint64_t Placed(uint64_t position, uint64_t version) {
  return VersionMix(position).Add(version).Value();
}

}  // namespace

// Keeps a sum with one term per block and replaces only the terms that may have changed. Unsigned
// arithmetic wraps around, so subtracting a term exactly undoes adding it. With a null kept
// pointer the sum is built from nothing on each call.
uint64_t TimelineVersion(const TimelineModel& t, const RenderEnv& env, standard::Time now,
                         TimelineVersions* kept) {
  TimelineVersions scratch;
  TimelineVersions& k = kept ? *kept : scratch;
  const uint64_t key = env.Key();
  const TimelineBlocks& blocks = t.blocks;
  const size_t n = blocks.size();
  TimelineBlocks::Changes changed = blocks.Since(k.seen);
  // A different environment changes the key of every block, and a wholesale change makes the kept
  // versions useless; either way everything is counted again from index 0.
  if (!k.valid || k.env != key || changed.whole || changed.dropped > k.versions.size()) {
    k.versions.clear();
    k.sum = 0;
    changed = {};
  }
  // The removed blocks' terms were added under their old positions, so they are subtracted using
  // the previous front, before the versions are erased and k.seen is replaced.
  for (size_t i = 0; i < changed.dropped; ++i) k.sum -= Placed(k.seen.front + i, k.versions[i]);
  k.versions.erase(k.versions.begin(), k.versions.begin() + static_cast<long>(changed.dropped));
  const uint64_t front = blocks.Position(0);
  // Starts at the earliest of three points: the first reported change, the first live block, whose
  // version may move with the clock, and the first block without a kept version. With 4 kept
  // versions, 5 blocks, a change at 4 and live blocks from 3, blocks 3 and 4 are recomputed.
  const size_t from = std::min({changed.from, t.LiveFrom(), k.versions.size()});
  // Old terms must come off before the resize and the loop below discard the versions they were
  // built from.
  for (size_t i = from; i < k.versions.size(); ++i) k.sum -= Placed(front + i, k.versions[i]);
  k.versions.resize(n);
  // Each block is its own allocation, out of the prefetcher's sight: ask for the lines a
  // version reads a few blocks ahead.
  constexpr size_t kAhead = 4;
  for (size_t i = from; i < n; ++i) {
    if (i + kAhead < n) {
      const auto* p = reinterpret_cast<const char*>(&blocks[i + kAhead]);
      for (size_t off = 0; off < TimelineBlock::kVersionBytes; off += 64) __builtin_prefetch(p + off);
    }
    if (i + 2 < n) {
      // Looking inside the block is put off until it is two ahead, since its own lines were
      // requested two rounds earlier.
      if (const auto& r = blocks[i + 2].tool_res) __builtin_prefetch(&r->content);
    }
    const uint64_t v = blocks[i].Version(env, key, now);
    k.versions[i] = v;
    k.sum += Placed(front + i, v);
  }
  // Recorded last, because the code above still needs the previous look to work out what changed.
  k.seen = blocks.Look();
  k.env = key;
  k.valid = true;
  return VersionMix().Int(static_cast<int64_t>(n)).Add(k.sum).Value();
}

}  // namespace oru::ui::tui

#include "base/version.h"
#include "ui/tui/logo/logo.h"

namespace oru::ui::tui {

namespace {

// The version without its leading "v"; the build's own when the snapshot has none.
std::string VersionText(std::string_view version) {
  std::string v(version);
  // Callers put their own "v" in front, so "v1.2" and "1.2" both end up displayed as "v1.2".
  if (v.starts_with("v")) v.erase(0, 1);
  if (v.empty()) v = base::kVersion;
  return v;
}

}  // namespace

// Returns an empty string below 39 columns or without a full style set; RenderHeader then shows
// the wordmark instead.
std::string BootBanner(int width, std::string_view version, const UiStyles& st) {
  if (width < 39 || !st.full) return "";
  return logo::Render(width, logo::Options{.Signature = "(◕‿◕) halvorn",
                                           .Version = "v" + VersionText(version),
                                           .Logo = st.full->Logo});
}

// Colours the text one code point at a time along a gradient from accent to border. Spaces stay
// unstyled but still use up a gradient step. The pieces are views into text, which has to stay
// unchanged until the loop is done.
std::string HeaderWordmark(std::string_view version, const ThemeColors& theme) {
  std::string text = "oru v" + VersionText(version) + " (◕‿◕)";
  std::vector<std::string_view> chars;
  for (size_t i = 0; i < text.size();) {
    size_t w = 1;
    base::DecodeRune(text, i, &w);
    w = std::max<size_t>(w, 1);
    chars.push_back(std::string_view(text).substr(i, w));
    i += w;
  }
  auto colors = termui::Gradient({theme.accent, theme.border}, static_cast<int>(chars.size()));
  std::string out;
  for (size_t i = 0; i < chars.size(); ++i) {
    out += chars[i] == " " ? std::string(" ") : termui::Styled(Fg(colors[i]), chars[i]);
  }
  return out;
}

namespace {

// Rebuilds the wordmark when the theme name or the displayed version changes. Themes are told
// apart by name alone, so new colours need a new name to show up.
std::string CachedWordmark(std::string_view version, const ThemeColors& theme, HeaderCaches* c) {
  if (!c) return HeaderWordmark(version, theme);
  std::string text = VersionText(version);
  if (c->wordmark_theme != theme.name || c->wordmark_text != text) {
    c->wordmark = HeaderWordmark(version, theme);
    c->wordmark_text = std::move(text);
    c->wordmark_theme = theme.name;
  }
  return c->wordmark;
}

// Width is part of the key here because the banner is laid out for it. An empty banner is cached
// like any other, so a narrow terminal does not retry on each call.
std::string CachedBanner(int width, std::string_view version, const UiStyles& st,
                         HeaderCaches* c) {
  if (!c) return BootBanner(width, version, st);
  std::string v = VersionText(version);
  if (c->banner_width != width || c->banner_theme != st.name || c->banner_version != v) {
    c->banner = BootBanner(width, version, st);
    c->banner_width = width;
    c->banner_theme = st.name;
    c->banner_version = std::move(v);
  }
  return c->banner;
}

}  // namespace

// Builds the first line and the key hint below it. A failed or paused turn puts its mark beside
// the wordmark and rules out the banner; otherwise a fresh screen gets the banner if there is one,
// and the wordmark if not.
std::string RenderHeader(int width, std::string_view version, std::string_view turn_status,
                         const UiStyles& st, bool fresh, HeaderCaches* caches,
                         const keys::HelpKeyMap* key_map) {
  std::string mark = turn_status == "failed"   ? "× failed"
                     : turn_status == "paused" ? "‖ paused"
                                               : "";
  std::string wordmark = CachedWordmark(version, st.colors, caches);
  std::string first;
  if (!mark.empty()) {
    first = FitSides(wordmark, mark, width);
  } else {
    first = fresh ? CachedBanner(width, version, st, caches) : "";
    if (first.empty()) first = wordmark;
  }
  // Without a key map only the extra pairs are shown.
  auto hint = [&] {
    return keys::RenderHint(st.full.get(), key_map, {{"/", "commands"}, {"!", "shell"}}, width);
  };
  if (!caches) return first + "\n" + hint();
  // The key map is compared by address, so one edited in place keeps its old hint until width or
  // theme changes.
  if (caches->hint_width != width || caches->hint_theme != st.name ||
      caches->hint_keys != key_map) {
    caches->hint = hint();
    caches->hint_width = width;
    caches->hint_theme = st.name;
    caches->hint_keys = key_map;
  }
  return first + "\n" + caches->hint;
}

}  // namespace oru::ui::tui
