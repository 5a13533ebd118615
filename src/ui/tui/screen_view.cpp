/*
 * Builds the frame the terminal shows. View takes the rows of header, timeline and tail that fall
 * in the scroll window, Canvas paints them, and the result goes into a frame cache keyed by a
 * version of the inputs. Block heights are kept in metrics as prefix sums, which lead from a row
 * to its block by binary search. RefreshMetrics has to run before TimelineLines reads rows, and
 * RestoreAnchor before RecordAnchor overwrites the anchor. Modals, the viewer and overlays too
 * tall for the transcript go through FullScreenView, which composes the whole document and then
 * cuts the window.
 */
#include "ui/tui/screen_view.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "base/version.h"
#include "platform/termui/cell.h"
#include "platform/termui/text.h"
#include "ui/tui/common/format.h"
#include "ui/tui/screen_document.h"
#include "ui/tui/view.h"

namespace oru::ui::tui {

namespace {

// The transcript in three parts stacked from top to bottom. A timeline with blocks is held here as
// a row count alone, and its rows are fetched for the window; empty_timeline carries real rows
// when there are no blocks.
struct TranscriptDoc {
  std::vector<std::string> header;
  std::vector<std::string> empty_timeline;
  int timeline_rows = 0;
  std::vector<std::string> tail;
  bool full_screen = false;
};

standard::Time NowOf(const ScreenInputs& in) {
  return base::IsZeroTime(in.now) ? base::Now() : in.now;
}


void GutterWindow(std::vector<std::string>& lines) {
  for (auto& l : lines) {
    l.insert(0, "  ");
    // The test runs after the indent is added, so an empty row ends up empty again and not as two
    // spaces. A row with an escape is kept even if it looks blank.
    if (l.find('\x1b') == std::string::npos &&
        l.find_first_not_of(" \t") == std::string::npos) {
      l.clear();
    }
  }
}

// Control characters of every kind (C0, DEL, C1) and anything invalid leave the text.
std::string WithoutControls(std::string_view s) {
  std::string valid = base::ToValidUtf8(s);
  std::string out;
  for (size_t i = 0; i < valid.size();) {
    size_t w = 1;
    char32_t r = base::DecodeRune(valid, i, &w);
    // A step of at least one byte keeps the loop moving even if the decoder reports a width of 0.
    w = std::max<size_t>(w, 1);
    if (r == '\t' || r == '\n' || r == '\r') {
      out += ' ';
    } else if (r >= 0x20 && r != 0x7f && !(r >= 0x80 && r <= 0x9f)) {
      out.append(valid, i, w);
    }
    i += w;
  }
  return out;
}

}  // namespace

// Reaching the bottom turns follow on and leaving it turns follow off. With total 100 and height
// 30, a request for 90 gives top 70 with follow, and 69 stays without it. A document that fits the
// screen has max_top 0 and so follows.
void ScreenScroll::SetTop(int requested, int height) {
  int max_top = std::max(total - height, 0);
  top = std::clamp(requested, 0, max_top);
  follow = top >= max_top;
  initialized = true;
}

// A hit moves the key to the back of order_, which makes the front the least recently used one.
// The entry's time is not renewed, so its lifetime counts from Put however often it is read.
bool FrameCache::Get(const FrameKey& k, standard::Time now, termui::View* view,
                     std::vector<std::string>* lines) {
  auto it = entries_.find(k);
  if (it == entries_.end()) return false;
  if (now - it->second.at > kLifetime) {
    Erase(k);
    return false;
  }
  std::erase(order_, k);
  order_.push_back(k);
  *view = it->second.view;  // a copy, cursor included
  *lines = it->second.lines;
  return true;
}

// Expired entries go first, so a live frame is evicted only if the cache is still full after that.
// order_ and entries_ must hold the same keys, with each key once in order_; that is why an
// existing key is taken out before it is appended again.
void FrameCache::Put(const FrameKey& k, standard::Time now, const termui::View& view,
                     std::vector<std::string> lines) {
  Gc(now);
  if (entries_.contains(k)) {
    std::erase(order_, k);
  } else if (order_.size() >= kCapacity) {
    entries_.erase(order_.front());
    order_.erase(order_.begin());
  }
  order_.push_back(k);
  entries_[k] = Entry{view, std::move(lines), now};
}

bool FrameCache::Gc(standard::Time now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.at > kLifetime) {
      // The key lives inside the map node, so it has to leave order_ before the node is erased.
      std::erase(order_, it->first);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return !entries_.empty();
}

void FrameCache::Clear() {
  entries_.clear();
  order_.clear();
}

void FrameCache::Erase(const FrameKey& k) {
  entries_.erase(k);
  std::erase(order_, k);
}

// One leading "v" is removed because the title adds its own: "v1.2" and "1.2" both give "oru
// v1.2". Control characters leave the session title before it is shortened, so it cannot end the
// title sequence early or start another.
std::string TerminalTitle(std::string_view version, std::string_view session_title, bool active) {
  std::string v(version);
  if (v.starts_with("v")) v.erase(0, 1);
  if (v.empty()) v = base::kVersion;
  std::string title = "oru v" + v;
  std::string clean = OneLine(WithoutControls(session_title), 60);
  if (!clean.empty()) title += " · " + clean;
  if (active) title += " · working";
  return title;
}

// Takes the cursor markers out of the rows, which must happen before they are painted. The first
// marker sets the position, as row index and as display width of the text before it; later ones
// are just removed. Without a marker the result is {-1, -1}.
std::pair<int, int> ExtractHardwareCursor(std::vector<std::string>& lines) {
  std::pair<int, int> at{-1, -1};
  for (size_t i = 0; i < lines.size(); ++i) {
    auto& l = lines[i];
    size_t p = l.find(kCursorMarker);
    if (p == std::string::npos) continue;
    if (at.first < 0) at = {static_cast<int>(i), termui::StringWidth(std::string_view(l).substr(0, p))};
    while (p != std::string::npos) {
      l.erase(p, kCursorMarker.size());
      p = l.find(kCursorMarker, p);
    }
  }
  return at;
}

// False for content with a Kitty graphics command or an iTerm2 inline image, so such frames are
// drawn anew and not stored.
bool CacheableScreenContent(std::string_view content) {
  return content.find("\x1b_G") == std::string_view::npos &&
         content.find("\x1b]1337;File=inline=1;") == std::string_view::npos;
}

namespace {
// One or more SGR mouse reports, each with an optional leading ESC.
bool AllMouseReports(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b') ++i;
    // An ESC at the very end leaves i equal to the size, where substr still gives an empty view,
    // so the test fails cleanly.
    if (s.substr(i, 2) != "[<") return false;
    i += 2;
    // Three numbers separated by ';' and then M or m: "[<0;12;5M" passes, while "[<0;12M" fails
    // because the second number lacks its ';'.
    for (int field = 0; field < 3; ++field) {
      size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      if (i == start) return false;
      if (field < 2) {
        if (i >= s.size() || s[i] != ';') return false;
        ++i;
      }
    }
    if (i >= s.size() || (s[i] != 'M' && s[i] != 'm')) return false;
    ++i;
  }
  return true;
}
}  // namespace

bool ScrollbarShown(std::string_view setting, bool visible) {
  if (setting == "never") return false;
  if (setting == "default") return visible;
  return true;
}

// Mouse input can also arrive as key text, when a report was not read as one. The beginning of a
// report is enough here, so a piece such as "[<12" counts as mouse input too and is not taken for
// typing.
bool IsMouseMessage(const termui::Msg& msg) {
  if (std::any_cast<termui::MouseMsg>(&msg)) return true;
  const auto* k = std::any_cast<termui::KeyMsg>(&msg);
  if (!k) return false;
  const std::string& text = k->key.text;
  if (AllMouseReports(text)) return true;
  // An empty text or a single space says too little, so the name of the key is looked at instead.
  std::string probe = text.empty() || text == " " ? k->key.KeyText() : text;
  return probe.starts_with("\x1b[<") || probe.starts_with("[<");
}

// Places the note about hidden rows at the right edge, one cell further left if a scrollbar is
// shown. With total 100, top 20 and height 30, 50 rows are below. A text 24 cells wide at width 80
// with a scrollbar starts in column 55. The short form is tried when the long one is wider than
// the screen.
ScrollHint ScrollHintLayout(bool follow, int total, int top, int height, int width,
                            bool scrollbar) {
  ScrollHint h;
  if (follow || height >= total) return h;
  int below = total - (top + height);
  if (below <= 0) return h;
  h.text = fmt::format(" ↓ {} lines · shift+end ", below);
  if (termui::StringWidth(h.text) > width) h.text = fmt::format(" ↓ {} ", below);
  int w = termui::StringWidth(h.text);
  h.column = width - w - (scrollbar ? 1 : 0);
  h.present = w <= width && h.column >= 0;
  if (!h.present) h.text.clear();
  return h;
}

// The order of the tests is the priority: a modal waiting for the user hides a running turn, and a
// running turn hides an earlier error. Only when none of these holds does turn_outcome_done decide
// between idle and done.
termui::ProgramStatus ProgramStatusFor(const ScreenInputs& in) {
  termui::ProgramStatus s;
  s.app = "oru";
  if (in.modal == "approval") {
    s.state = "blocked", s.kind = "permission", s.title = "Approval", s.message = "Waiting for approval";
  } else if (in.modal == "provider_auth") {
    s.state = "blocked", s.kind = "auth", s.title = "Sign in", s.message = "Waiting for credentials";
  } else if (in.status_active) {
    s.state = "working", s.title = "oru", s.message = "Working";
  } else if (in.last_error) {
    s.state = "error", s.message = Truncate(*in.last_error, 120);
  } else if (in.turn_status == "failed") {
    s.state = "error", s.message = "Turn failed";
  } else if (!in.turn_outcome_done) {
    s.state = "idle", s.title = "oru";
  } else {
    s.state = "done", s.title = "oru", s.message = "Finished";
  }
  return s;
}

std::string Screen::Header(const ScreenInputs& in, ScreenHost& host, int width, bool empty) {
  std::string h = host.Header(width);
  if (!h.empty()) return h;
  return RenderHeader(width, in.config_version, in.turn_status,
                      styles.Get(in.theme, in.dark_background), empty && !in.status_active,
                      &header_caches_, in.keys);
}

// Sets the parts of a view that lie outside its painted content. It is applied to cached views as
// well, since a stored progress value would stand still while the clock moves on.
void Screen::ApplyTerminalState(termui::View& v, const ScreenInputs& in) const {
  v.window_title = TerminalTitle(in.config_version, in.session_title, in.status_active);
  v.background_color = in.terminal_background;
  v.program_status = ProgramStatusFor(in);
  v.progress_bar.reset();
  if (in.status_active) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(NowOf(in).time_since_epoch())
                  .count();
    // The value grows by one every 100 ms and wraps after 10 seconds: 12345 ms gives 123, and so
    // 23.
    v.progress_bar = termui::ProgressBar{termui::ProgressBar::State::kIndeterminate,
                                         static_cast<int>(std::max<int64_t>(ms / 100 % 100, 0))};
  }
}

// Gathers the settings blocks are drawn with. The same object serves drawing and, through Key(),
// the version, so both see the same values.
RenderEnv Screen::Env(const ScreenInputs& in, int width) const {
  RenderEnv e;
  e.width = width;
  e.theme = ChooseTheme(in.theme, in.dark_background).name;
  e.dark = e.theme == "dark";
  e.show_images = in.show_images;
  e.tool_expanded = in.tool_expanded;
  e.show_reasoning = in.show_reasoning;
  e.hide_thinking = in.hide_thinking;
  e.timestamps = in.timestamps;
  e.working_directory = in.working_directory;
  e.image_protocol = static_cast<int>(ChooseImageProtocol(in.kitty_graphics, in.term_program));
  return e;
}

// Mixes the inputs a frame depends on into one number for the caches. An input that changes the
// picture but is not mixed in here would leave an old frame on the screen. Scroll top, follow and
// scrollbar are left out because FrameKey carries them separately.
uint64_t Screen::ViewVersion(TimelineModel& t, const ScreenInputs& in, int content_width) {
  RenderEnv env = Env(in, content_width);
  VersionMix m;
  m.Add(in.msg_seq).Int(content_width).Int(in.height);
  m.Add(env.Key());
  m.Add(TimelineVersion(t, env, NowOf(in), &versions_));
  m.Str(in.config_version).Str(in.git_branch).Bool(in.status_active);
  m.Bool(in.mouse_enabled).Bool(in.viewer_open).Str(in.last_error.value_or(""));
  if (in.terminal_background) {
    const auto& c = *in.terminal_background;
    m.Int(c.r * 257).Int(c.g * 257).Int(c.b * 257).Int(0xffff);
  }
  m.Bool(in.report_focus).Str(in.modal).Str(in.session_title).Str(in.turn_status);
  m.Bool(in.has_model).Add(in.controller_shape).Bool(in.turn_outcome_done);
  // The selection is painted into the rows by Canvas, so a change of focus or selection has to
  // give a new version.
  const auto& ti = transcript;
  m.Bool(ti.focused).Int(ti.selected).Bool(ti.selecting).Bool(ti.has_selection);
  m.Int(ti.anchor_row).Int(ti.anchor_col).Int(ti.focus_row).Int(ti.focus_col);
  return m.Value();
}

// For a pure scroll at the same size the last version is reused, which spares the walk over the
// timeline. The caller may set scroll_only only if nothing but the scroll position changed;
// otherwise the old content stays visible.
uint64_t Screen::FrameVersion(TimelineModel& t, const ScreenInputs& in, int content_width) {
  if (in.scroll_only && version_valid_ && version_width_ == content_width &&
      version_height_ == in.height) {
    return version_value_;
  }
  version_value_ = ViewVersion(t, in, content_width);
  version_width_ = content_width;
  version_height_ = in.height;
  version_valid_ = true;
  return version_value_;
}

// Brings the heights of the blocks up to date and redraws only those whose version changed or
// whose drawing is gone. prefix[i] is the number of rows before block i and prefix[n] the total:
// heights 2, 3, 1 give 0, 2, 5, 6. TimelineLines relies on these numbers and on the drawings left
// in the blocks.
void Screen::RefreshMetrics(TimelineModel& t, const RenderEnv& env, const UiStyles& st,
                            standard::Time now) {
  auto& mt = metrics;
  size_t n = t.Size();
  bool due = false;
  auto rebuild = [&] {
    mt.width = env.width;
    mt.versions.assign(n, 0);
    // -1 marks a block not measured yet. It differs from 0, which is a measured block without
    // rows.
    mt.heights.assign(n, -1);
    mt.dropped = t.dropped;
    mt.valid = true;
    due = true;
  };
  if (!mt.valid || mt.width != env.width || mt.heights.size() != n) {
    rebuild();
  } else if (t.dropped > mt.dropped) {
    // Blocks left the front while as many came in at the end, so the known values move along. With
    // 100 blocks and 3 dropped, entries 3 to 99 become 0 to 96 and the last three are measured
    // anew.
    uint64_t d = t.dropped - mt.dropped;
    if (d > n) {
      rebuild();
    } else {
      mt.versions.erase(mt.versions.begin(), mt.versions.begin() + static_cast<long>(d));
      mt.heights.erase(mt.heights.begin(), mt.heights.begin() + static_cast<long>(d));
      mt.versions.resize(n, 0);
      mt.heights.resize(n, -1);
      mt.dropped = t.dropped;
      due = true;
    }
  }
  // Usually the view version of this frame has just brought them up to date.
  TimelineVersion(t, env, now, &versions_);
  const auto& versions = versions_.versions;
  size_t first = due ? 0 : n;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t v = versions[i];
    auto& b = t.blocks.ForCaches(i);
    // A block put in again with the same version (the history read anew) has no drawing yet.
    const bool drawn = mt.heights[i] == 0 || (b.render.valid && b.render.key == v);
    if (mt.heights[i] >= 0 && mt.versions[i] == v && drawn) continue;
    const BlockRenderCache* c = RenderedBlock(b, v, env, st, now);
    mt.versions[i] = v;
    const int h = c ? c->height : 0;
    // Sums up to the first changed height still hold. If block 1 of heights 2, 3, 1 grows to 4,
    // prefix[1] stays 2 and the later sums become 6 and 7.
    if (h != mt.heights[i]) first = std::min(first, i);
    mt.heights[i] = h;
  }
  if (mt.prefix.size() != n + 1) {
    mt.prefix.assign(n + 1, 0);
    first = 0;
  }
  for (size_t i = first; i < n; ++i) mt.prefix[i + 1] = mt.prefix[i] + mt.heights[i];
}

// Returns timeline rows from up to, but not including, to, both clamped to the timeline. It reads
// drawings made by RefreshMetrics and makes none itself; a block whose drawing does not match its
// measured version is passed over, so fewer rows can come back.
std::vector<std::string> Screen::TimelineLines(TimelineModel& t, int from, int to) {
  std::vector<std::string> out;
  size_t n = t.Size();
  if (!metrics.valid || n == 0 || metrics.prefix.size() != n + 1) return out;
  int total = metrics.prefix[n];
  from = std::clamp(from, 0, total);
  to = std::clamp(to, from, total);
  if (from >= to) return out;
  // Finds the first block that ends after from. With prefix 0, 2, 5, 6 and from 2, the end 5 is
  // the first above 2, so reading starts at block 1. Blocks of height 0 are skipped by the same
  // search.
  auto first = std::upper_bound(metrics.prefix.begin() + 1, metrics.prefix.end(), from) -
               (metrics.prefix.begin() + 1);
  for (size_t i = static_cast<size_t>(first); i < n && metrics.prefix[i] < to; ++i) {
    const auto& c = std::as_const(t.blocks)[i].render;
    if (!c.valid || c.key != metrics.versions[i]) continue;
    int lo = std::max(from - metrics.prefix[i], 0);
    int hi = std::min(to - metrics.prefix[i], c.height);
    for (int r = lo; r < hi; ++r) out.emplace_back(c.Line(static_cast<size_t>(r)));
  }
  return out;
}

// Takes a row of the document, not of the screen, and relies on the header height of the last
// RecordAnchor. Rows in the header or below the timeline give -1.
int Screen::BlockAtRow(int row) const {
  if (!metrics.valid || metrics.prefix.size() < 2) return -1;
  int r = row - scroll.header_height;
  if (r < 0 || r >= metrics.prefix.back()) return -1;
  auto it = std::upper_bound(metrics.prefix.begin() + 1, metrics.prefix.end(), r);
  return static_cast<int>(it - (metrics.prefix.begin() + 1));
}

// Remembers which block and which line of it stand at the top, so that a resize can find the place
// again. No anchor is kept while following, at the bottom, or when the top row lies outside the
// timeline.
void Screen::RecordAnchor(int top, int header_rows, int timeline_rows, int total, int width,
                          int height) {
  auto& s = scroll;
  s.header_height = header_rows;
  s.timeline_height = timeline_rows;
  s.anchor_width = width;
  s.anchor_height = height;
  s.anchor_valid = false;
  if (s.follow || top >= std::max(total - height, 0) || timeline_rows <= 0 || !metrics.valid) {
    return;
  }
  int r = top - header_rows;
  if (r < 0 || r >= timeline_rows || metrics.prefix.size() < 2) return;
  auto it = std::upper_bound(metrics.prefix.begin() + 1, metrics.prefix.end(), r);
  if (it == metrics.prefix.end()) return;
  size_t i = static_cast<size_t>(it - (metrics.prefix.begin() + 1));
  s.anchor_block = static_cast<int>(i);
  s.anchor_line = r - metrics.prefix[i];
  s.anchor_valid = true;
}

std::optional<int> Screen::RestoreAnchor(int header_rows, int width, int height) {
  const auto& s = scroll;
  if (!s.anchor_valid || s.follow) return std::nullopt;
  if (width == s.anchor_width && height == s.anchor_height) return std::nullopt;
  if (!metrics.valid || s.anchor_block < 0 ||
      static_cast<size_t>(s.anchor_block) >= metrics.heights.size()) {
    return std::nullopt;
  }
  size_t i = static_cast<size_t>(s.anchor_block);
  return header_rows + metrics.prefix[i] +
         std::min(std::max(s.anchor_line, 0), std::max(metrics.heights[i] - 1, 0));
}

namespace {

// Only printable ASCII: every byte is one cell and nothing is read as an escape.
bool PlainRow(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

// Paints the window row by row and joins the rows with '\n'. Finished rows are remembered by
// screen position and reused while both the text and what lies over it stay the same, so a small
// change costs few rows. A new width discards them, as they were cut for the old one.
std::string Screen::Canvas(const std::vector<std::string>& rows, int width, int height,
                           bool scrollbar, int total, int top, std::string_view hint,
                           const UiStyles& st, bool paint_transcript) {
  if (rows.empty()) return std::string(static_cast<size_t>(std::max(height, 1) - 1), '\n');
  width = std::max(width, 1);
  height = std::max(height, 1);
  if (canvas_width_ != width) {
    canvas_rows_.clear();
    canvas_width_ = width;
    canvas_row_ = termui::CellBuffer(width, 1);
  }
  canvas_rows_.resize(static_cast<size_t>(height));
  const int n = std::min(static_cast<int>(rows.size()), height);
  int hint_x = -1;
  std::string hint_text;
  if (!hint.empty()) {
    hint_x = width - termui::StringWidth(hint) - (scrollbar ? 1 : 0);
    if (hint_x >= 0) hint_text = "\x1b[7m" + std::string(hint) + "\x1b[0m";
  }
  std::vector<std::string_view> bar_lines;
  std::string bar;
  if (scrollbar) {
    bar = common::Scrollbar(st.thumb, st.track, n, total, n, top);
    if (!bar.empty()) bar_lines = base::ascii::Split(bar, '\n');
  }
  // The scrollbar is one string down the last column: its style runs on from row to row.
  termui::Style bar_style;
  termui::CellBuffer no_cells(0, 0);
  const bool painted = paint_transcript && TranscriptPainted();
  std::string out;
  for (int y = 0; y < height; ++y) {
    if (y) out += '\n';
    const std::string_view text = y < n ? std::string_view(rows[static_cast<size_t>(y)]) : "";
    std::string over;
    const bool hint_row = y == height - 1 && hint_x >= 0;
    // The key of the overlaid parts: hint column and text, then '\0', the style the bar starts
    // with and its piece. The style belongs in it because the same piece looks different under
    // another inherited style.
    if (hint_row) over = std::to_string(hint_x) + hint_text;
    const termui::Style bar_from = bar_style;
    const bool bar_row = static_cast<size_t>(y) < bar_lines.size();
    if (bar_row) {
      over += '\0';
      over += termui::SgrFor(bar_from);
      over += bar_lines[static_cast<size_t>(y)];
      // The buffer has no cells; the call is made for the style it returns. This must happen
      // before the reuse below, or the bar would lose its style after a reused row.
      bar_style = no_cells.SetString(0, 0, bar_lines[static_cast<size_t>(y)], bar_from);
    }
    CanvasRow& memo = canvas_rows_[static_cast<size_t>(y)];
    const bool paint_row = painted && y < n;
    if (!paint_row && memo.valid && memo.text == text && memo.over == over) {
      out += memo.out;
      continue;
    }
    std::string row;
    if (text != kImageRowMarker && InlineImageHeight(text) > 0) {
      row = text;  // an image row is its escape alone
    } else if (over.empty() && !paint_row && PlainRow(text)) {
      row = text.substr(0, static_cast<size_t>(width));
    } else {
      canvas_row_.Clear();
      // The later calls win where they overlap: text first, then the selection, the hint and at
      // last the scrollbar in the final column.
      if (text != kImageRowMarker) canvas_row_.SetString(0, 0, text.substr(0, text.find('\n')));
      if (paint_row) PaintTranscriptRow(canvas_row_, y, width, top, st);
      if (hint_row) canvas_row_.SetString(hint_x, 0, hint_text);
      if (bar_row) canvas_row_.SetString(width - 1, 0, bar_lines[static_cast<size_t>(y)], bar_from);
      row = canvas_row_.Row(0);
    }
    // In a row of spaces nothing is found, npos + 1 becomes 0 and the whole row is erased.
    row.erase(row.find_last_not_of(' ') + 1);
    memo.text.assign(text);
    memo.over = std::move(over);
    memo.out = std::move(row);
    // A row painted with the selection is not reused, because text and over do not tell what the
    // selection covered.
    memo.valid = !paint_row;
    out += memo.out;
  }
  return out;
}

// Composes the complete screen text and keeps the last result until the version changes. The
// content is 4 cells narrower than the screen, of which 2 become the left gutter. The viewer gets
// no overlay.
std::string Screen::FullDocument(TimelineModel& t, const ScreenInputs& in, ScreenHost& host) {
  int cw = std::max(in.width - 4, 1);
  uint64_t version = ViewVersion(t, in, cw);
  if (full_valid_ && full_version_ == version) return full_content_;
  const UiStyles& st = styles.Get(in.theme, in.dark_background);
  RenderEnv env = Env(in, cw);
  std::string body;
  std::string input;
  if (in.viewer_open) {
    body = host.FullBody(cw, in.height) + "\n";
    input = "\n" + host.InputBlock(cw);
  } else {
    body = Header(in, host, cw, t.Size() == 0) + "\n\n";
    if (in.modal == "none") {
      body += RenderTimelineRange(t, 0, static_cast<int>(t.Size()), env, st, true, in.has_model,
                                  NowOf(in)) +
              host.Deliverables(cw);
    } else {
      body += host.FullBody(cw, in.height);
    }
    body += "\n";
    if (in.modal != "task") body += host.StatusLines(cw);
    body += "\n";
    input = "\n" + host.InputBlock(cw);
  }
  full_content_ = ComposeMainScreenDocument(body, input, in.viewer_open ? "" : host.Overlay(cw),
                                            in.height, 2);
  full_version_ = version;
  full_valid_ = true;
  return full_content_;
}

// Shows a window of the fully composed document, without selection or scroll hint. It shares
// scroll, the frame cache and the last view with View.
termui::View Screen::FullScreenView(TimelineModel& t, const ScreenInputs& in, ScreenHost& host,
                                    int width, int height, uint64_t version, bool scrollbar) {
  standard::Time now = NowOf(in);
  const UiStyles& st = styles.Get(in.theme, in.dark_background);
  auto& s = scroll;
  termui::View v;
  std::vector<std::string> lines;
  FrameKey key{version, height, s.top, s.follow, scrollbar};
  if (cache.Get(key, now, &v, &lines)) {
    s.frame_lines = std::move(lines);
    s.frame_top = s.top;
    ApplyTerminalState(v, in);
  } else {
    std::vector<std::string> doc = DocumentLines(FullDocument(t, in, host), width);
    s.total = static_cast<int>(doc.size());
    // The first frame opens at the bottom and follows from there.
    if (!s.initialized) s.follow = s.initialized = true;
    int max_top = std::max(s.total - height, 0);
    s.top = s.follow ? max_top : std::clamp(s.top, 0, max_top);
    auto [row, col] = ExtractHardwareCursor(doc);
    std::vector<std::string> window;
    if (static_cast<int>(doc.size()) > height) {
      window.assign(doc.begin() + s.top, doc.begin() + std::min(s.top + height, s.total));
    } else {
      window = doc;
    }
    v.content = Canvas(window, width, height, scrollbar, s.total, s.top, "", st, false);
    v.alt_screen = true;
    v.mouse_mode = in.mouse_enabled ? termui::MouseMode::kCellMotion : termui::MouseMode::kNone;
    v.report_focus = in.report_focus;
    ApplyTerminalState(v, in);
    // The marker was looked up in the whole document, so its row is made relative to the window,
    // and a cursor scrolled out of sight is not set.
    if (row >= s.top && row < s.top + static_cast<int>(window.size())) {
      v.cursor = termui::Cursor{col, row - s.top};
    }
    s.frame_lines = window;
    s.frame_top = s.top;
    if (CacheableScreenContent(v.content)) cache.Put(key, now, v, window);
  }
  frame_images->Capture(scroll.frame_lines, in.show_images);
  last_view_ = v;
  last_view_width_ = width;
  last_view_height_ = height;
  last_view_valid_ = true;
  return v;
}

// Tries the cheapest way first: the last view while the window is blurred and its size unchanged,
// then the frame cache, and only then a new drawing. All but the first also update the scroll
// state that later lookups of rows depend on.
termui::View Screen::View(TimelineModel& t, const ScreenInputs& in, ScreenHost& host) {
  int vw = std::max(in.width, 1), h = std::max(in.height, 1);
  if (in.window_blurred && last_view_valid_ && last_view_width_ == vw && last_view_height_ == h) {
    return last_view_;
  }
  int cw = std::max(in.width - 4, 1);
  uint64_t version = FrameVersion(t, in, cw);
  if (in.modal != "none" || in.viewer_open) return FullScreenView(t, in, host, vw, h, version, false);
  bool scrollbar = ScrollbarShown(in.scrollbar_setting, in.scrollbar_visible);
  standard::Time now = NowOf(in);
  auto& s = scroll;
  termui::View v;
  std::vector<std::string> cached;
  if (cache.Get({version, h, s.top, s.follow, scrollbar}, now, &v, &cached)) {
    s.frame_lines = std::move(cached);
    s.frame_top = s.top;
    RecordAnchor(s.top, s.header_height, s.timeline_height, s.total, cw, h);
    ApplyTerminalState(v, in);
  } else {
    const UiStyles& st = styles.Get(in.theme, in.dark_background);
    RenderEnv env = Env(in, cw);
    // Metrics measured for this same version, width and block count can stay, so scrolling does
    // not check the blocks again.
    bool rebuild = !(metrics_version_set_ && metrics_version_ == version && metrics.valid &&
                     metrics.width == cw && metrics.heights.size() == t.Size());
    // The transcript document.
    TranscriptDoc doc;
    doc.header = DocumentLines(Header(in, host, cw, t.Size() == 0) + "\n\n", cw);
    if (rebuild) {
      RefreshMetrics(t, env, st, now);
      metrics_version_ = version;
      metrics_version_set_ = true;
    }
    if (t.Size() > 0) {
      doc.timeline_rows = metrics.prefix.empty() ? 0 : metrics.prefix.back();
    } else {
      doc.empty_timeline = DocumentLines(RenderEmptyTimeline(cw, in.has_model), cw);
      doc.timeline_rows = static_cast<int>(doc.empty_timeline.size());
    }
    std::string deliverables = t.Size() > 0 ? host.Deliverables(cw) : "";
    std::string status = host.StatusLines(cw);
    std::string tail_top = deliverables.empty() ? "\n" + status + "\n"
                                                : deliverables + "\n" + status + "\n";
    int header_rows = static_cast<int>(doc.header.size());
    TranscriptTail tail =
        ComposeTranscriptTail(header_rows + doc.timeline_rows, doc.timeline_rows, tail_top,
                              "\n" + host.InputBlock(cw), host.Overlay(cw), cw, h);
    if (!tail.ok) return FullScreenView(t, in, host, vw, h, version, scrollbar);
    if (!doc.empty_timeline.empty()) {
      doc.empty_timeline.resize(static_cast<size_t>(
          std::max(static_cast<int>(doc.empty_timeline.size()) - tail.trimmed, 0)));
      doc.timeline_rows = static_cast<int>(doc.empty_timeline.size());
    } else {
      // The overlay now stands in the tail in place of these rows; without the subtraction they
      // would be counted twice.
      doc.timeline_rows -= tail.trimmed;
    }
    doc.tail = std::move(tail.rows);
    s.composer_top = tail.composer_row + header_rows + doc.timeline_rows;
    s.composer_input_top = s.composer_top + host.ComposerInputOffset();
    // Row of the tail where the status starts. Deliverables of 3 rows that end in a newline take
    // rows 0 to 2, row 3 is blank and the status starts at 4.
    const int widget_top =
        deliverables.empty() ? 1 : static_cast<int>(DocumentLines(deliverables, cw).size()) + 1;
    const ScreenHost::WidgetRows w = host.StatusWidgetRows();
    s.subagents_top = widget_top + header_rows + doc.timeline_rows + w.subagents_offset;
    s.subagents_rows = w.subagents_rows;
    s.jobs_top = widget_top + header_rows + doc.timeline_rows + w.jobs_offset;
    s.jobs_rows = w.jobs_rows;

    s.total = header_rows + doc.timeline_rows + static_cast<int>(doc.tail.size());
    // Must come before the clamp, which limits the restored row, and before RecordAnchor, which
    // replaces the anchor and the size it was taken at.
    if (auto row = RestoreAnchor(header_rows, cw, h)) s.top = *row;
    if (!s.initialized) s.follow = s.initialized = true;
    int max_top = std::max(s.total - h, 0);
    s.top = s.follow ? max_top : std::clamp(s.top, 0, max_top);
    RecordAnchor(s.top, header_rows, doc.timeline_rows, s.total, cw, h);

    // The window.
    std::vector<std::string> lines;
    // The window is cut from the three parts in turn, each in its own row numbers. With header 3,
    // timeline 100, top 1 and height 10 it takes header rows 1 and 2 and timeline rows 0 to 7;
    // tail_to is negative, so the tail adds none.
    int top = s.top, end = std::min(s.total, s.top + h);
    int hr = header_rows, tr = doc.timeline_rows;
    for (int r = top; r < std::min(end, hr); ++r) lines.push_back(doc.header[static_cast<size_t>(r)]);
    if (tr > 0 && hr < end) {
      int from = std::max(top - hr, 0), to = std::min(end - hr, tr);
      if (!doc.empty_timeline.empty()) {
        for (int r = from; r < to; ++r) lines.push_back(doc.empty_timeline[static_cast<size_t>(r)]);
      } else {
        auto tl = TimelineLines(t, from, to);
        lines.insert(lines.end(), tl.begin(), tl.end());
      }
    }
    int tail_from = std::max(top - hr - tr, 0);
    int tail_to = std::min(end - hr - tr, static_cast<int>(doc.tail.size()));
    for (int r = tail_from; r < tail_to; ++r) lines.push_back(doc.tail[static_cast<size_t>(r)]);

    // The gutter comes first so that the cursor column includes its two cells. The row found here
    // is already a screen row.
    GutterWindow(lines);
    auto [row, col] = ExtractHardwareCursor(lines);
    ScrollHint hint = ScrollHintLayout(s.follow, s.total, s.top, h, vw, scrollbar);
    v.content = Canvas(lines, vw, h, scrollbar, s.total, s.top, hint.text, st, true);
    v.alt_screen = true;
    v.mouse_mode = in.mouse_enabled ? termui::MouseMode::kCellMotion : termui::MouseMode::kNone;
    v.report_focus = in.report_focus;
    ApplyTerminalState(v, in);
    if (row >= 0) v.cursor = termui::Cursor{col, row};
    s.frame_lines = lines;
    s.frame_top = s.top;
    if (CacheableScreenContent(v.content)) {
      // The key is built after top has been settled, so a later frame at this position finds it.
      // frame_lines got its copy before the rows are moved away.
      cache.Put({version, h, s.top, s.follow, scrollbar}, now, v, std::move(lines));
    }
  }
  frame_images->Capture(scroll.frame_lines, in.show_images);
  last_view_ = v;
  last_view_width_ = vw;
  last_view_height_ = h;
  last_view_valid_ = true;
  return v;
}

// Keeps at most one timer running and starts none for an empty cache. OnFrameGC disarms it, so
// this has to be called again for as long as frames remain.
platform::termui::Cmd Screen::EnsureFrameGC() {
  if (frame_gc_armed_ || cache.Size() == 0) return nullptr;
  frame_gc_armed_ = true;
  return platform::termui::Tick(FrameCache::kLifetime,
                                [](base::TimePoint) -> platform::termui::Msg { return FrameGCMsg{}; });
}

void Screen::OnFrameGC(standard::Time now) {
  frame_gc_armed_ = false;
  cache.Gc(now);
}

// Makes the next View draw again, blurred or not. Metrics are kept but lose their version, so
// RefreshMetrics checks the blocks and redraws those that need it.
void Screen::DropCaches() {
  cache.Clear();
  canvas_rows_.clear();
  full_valid_ = false;
  version_valid_ = false;
  metrics_version_set_ = false;
  scroll.frame_lines.clear();
  last_view_valid_ = false;
}

}  // namespace oru::ui::tui
