// The frame: one window of the transcript document (or of the whole-screen document while a
// dialog or the subagent viewer is open), its scroll window, the frame cache, the hardware
// cursor and the terminal state that rides along (title, progress, program status).
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/termui/cell.h"
#include "platform/termui/msg.h"
#include "platform/termui/program.h"
#include "platform/termui/view.h"
#include "ui/tui/keys/keys.h"
#include "ui/tui/terminal_image.h"
#include "ui/tui/timeline.h"
#include "ui/tui/transcript_interaction.h"
#include "ui/tui/ui_styles.h"
#include "ui/tui/view.h"

namespace oru::ui::tui {

namespace termui = platform::termui;

inline constexpr std::string_view kCursorMarker = "\x1b_oru:cur\x1b\\";

struct ScreenScroll {
  int top = 0;
  bool follow = false;
  bool initialized = false;
  int total = 0;
  int anchor_block = 0, anchor_line = 0;
  bool anchor_valid = false;
  int anchor_width = 0, anchor_height = 0;
  int header_height = 0, timeline_height = 0;
  std::vector<std::string> frame_lines;
  int frame_top = 0;
  int composer_top = 0, composer_input_top = 0;
  // Document rows of the two status widgets, for clicks on them.
  int subagents_top = 0, subagents_rows = 0;
  int jobs_top = 0, jobs_rows = 0;

  // Moves the window: top clamped to 0..max(total - height, 0), following exactly at the end.
  void SetTop(int requested, int height);
};

struct FrameGCMsg {};

struct FrameKey {
  uint64_t version = 0;
  int height = 0, top = 0;
  bool follow = false, scrollbar = false;
  auto operator<=>(const FrameKey&) const = default;
};

// Frames of the last 3 s, at most 32, least recently used evicted first.
class FrameCache {
 public:
  static constexpr size_t kCapacity = 32;
  static constexpr base::Duration kLifetime = std::chrono::seconds(3);

  bool Get(const FrameKey& k, standard::Time now, termui::View* view,
           std::vector<std::string>* lines);
  void Put(const FrameKey& k, standard::Time now, const termui::View& view,
           std::vector<std::string> lines);
  // Drops entries older than the lifetime; true while entries remain.
  bool Gc(standard::Time now);
  void Clear();
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    termui::View view;
    std::vector<std::string> lines;
    standard::Time at;
  };
  void Erase(const FrameKey& k);
  std::map<FrameKey, Entry> entries_;
  std::vector<FrameKey> order_;
};

// Block heights and their prefix sums, so a window of the timeline is found without joining it.
struct TimelineMetrics {
  int width = 0;
  std::vector<uint64_t> versions;
  std::vector<int> heights;
  std::vector<int> prefix;
  uint64_t dropped = 0;
  bool valid = false;
};

// What the controller's model contributes to a frame.
struct ScreenInputs {
  int width = 100, height = 30;
  uint64_t msg_seq = 0;
  bool scroll_only = false;
  bool window_blurred = false;
  std::string modal = "none";
  bool viewer_open = false;
  bool mouse_enabled = false;
  std::string scrollbar_setting;
  bool scrollbar_visible = false;
  bool report_focus = false;
  std::optional<termui::Rgb> terminal_background;
  std::string theme;
  bool dark_background = true;
  bool show_images = false, tool_expanded = false, show_reasoning = true, hide_thinking = false,
       timestamps = false;
  bool kitty_graphics = false;  // the terminal answered the kitty graphics query
  std::string term_program;     // TERM_PROGRAM
  std::string working_directory;
  std::string config_version;
  std::string git_branch;
  std::string session_title;  // the open session's title from the settings snapshot
  bool status_active = false;
  std::optional<std::string> last_error;
  std::string turn_status;
  bool turn_outcome_done = false;
  bool has_model = false;
  const keys::HelpKeyMap* keys = nullptr;  // the header hint shows its one-line help
  // The composer, menus, dialogs and panels, mixed by the controller into one version.
  uint64_t controller_shape = 0;
  standard::Time now = base::ZeroTime();
};

// The parts of the frame that other packages draw; each may be empty.
class ScreenHost {
 public:
  virtual ~ScreenHost() = default;
  // The header; empty for the screen's own wordmark and hint line.
  virtual std::string Header(int /*width*/) { return ""; }
  // Task and process status lines above the input block.
  virtual std::string StatusLines(int /*width*/) { return ""; }
  // Where the last StatusLines put its two widgets: rows above each and each one's rows.
  struct WidgetRows {
    int subagents_offset = 0, subagents_rows = 0, jobs_offset = 0, jobs_rows = 0;
  };
  virtual WidgetRows StatusWidgetRows() { return {}; }
  // The composer with its footer, or the run status and composer while a turn runs.
  virtual std::string InputBlock(int /*width*/) { return ""; }
  // Rows from the input block's top to the composer's first text row, for the mouse.
  virtual int ComposerInputOffset() { return 0; }
  // The open inline menu or completion list, drawn right above the input block.
  virtual std::string Overlay(int /*width*/) { return ""; }
  virtual std::string Deliverables(int /*width*/) { return ""; }
  // The body shown in place of the timeline while a dialog or the subagent viewer is open.
  virtual std::string FullBody(int /*width*/, int /*height*/) { return ""; }
};

class Screen {
 public:
  termui::View View(TimelineModel& t, const ScreenInputs& in, ScreenHost& host);
  // The whole-screen document's content (also printed once when output is not a terminal).
  std::string FullDocument(TimelineModel& t, const ScreenInputs& in, ScreenHost& host);
  // After a suspension every cache is dropped.
  void DropCaches();
  // The 3 s collection tick of the frame cache, armed while it holds frames.
  platform::termui::Cmd EnsureFrameGC();
  void OnFrameGC(standard::Time now);
  // How blocks are drawn at that content width.
  RenderEnv RenderEnvFor(const ScreenInputs& in, int width) const { return Env(in, width); }
  // Block row that document row lies in, through the metrics; -1 outside the timeline.
  int BlockAtRow(int row) const;

  // The window moved by delta rows from where it shows (the end while following).
  void MoveWindow(int delta, int height);
  // A press on the scrollbar column: a page up or down, or the thumb grabbed. False when the
  // document fits the window or the row is off screen.
  bool ScrollbarPress(int y, int height);
  // Pointer motion while the thumb is held.
  bool ScrollbarDrag(int y, int height);
  // A left click on the scroll hint: the window follows the end again. True when it hit.
  bool ScrollHintClick(int x, int y, int width, int height, bool scrollbar);
  // A left click on a transcript row: a click series, a new selection, the block under it.
  // shift extends an existing selection. False off the frame.
  bool TranscriptClick(int x, int y, bool shift, int width, standard::Time now);
  // Motion with the button held: autoscroll at the edges, the selection's moving end.
  bool TranscriptDrag(int x, int y, int width, int height);
  TranscriptRelease TranscriptReleaseAt(int x, int y, int width);
  // The delayed single click: unfolds or folds the block under it. True when it did.
  bool DelayedClick(TimelineModel& t, const DelayedTranscriptClickMsg& msg, bool tool_expanded,
                    bool show_reasoning, bool hide_thinking);
  // The plain text of a frame row; empty off the frame and for image rows.
  std::string FrameRowText(int y) const;
  std::string SelectedText(int width) const;

  // Block-focus mode: alt+t, and the keys offered while it is on.
  void ToggleTranscriptFocus(const TimelineModel& t, int height);
  struct FocusKey {
    bool handled = false;
    std::string copy;  // the selected block's text, when "c" copied it
  };
  // key is the lower-case key name, typed the key's text as typed ("G" for shift+g).
  FocusKey HandleTranscriptFocusKey(TimelineModel& t, std::string_view key, std::string_view typed,
                                    int height, bool tool_expanded, bool show_reasoning,
                                    bool hide_thinking);
  void SelectTranscriptBlock(const TimelineModel& t, int index, int height);
  void EnsureBlockVisible(int index, int height);
  void PageTranscript(const TimelineModel& t, int direction, int height);

  TranscriptInteraction transcript;

  ScreenScroll scroll;
  FrameCache cache;
  // The OSC 1337 images of the last frame, for the output writer.
  std::shared_ptr<FrameImages> frame_images = std::make_shared<FrameImages>();
  TimelineMetrics metrics;
  UiStyleCache styles;

 private:
  RenderEnv Env(const ScreenInputs& in, int width) const;
  std::string Header(const ScreenInputs& in, ScreenHost& host, int width, bool empty);
  uint64_t ViewVersion(TimelineModel& t, const ScreenInputs& in, int content_width);
  uint64_t FrameVersion(TimelineModel& t, const ScreenInputs& in, int content_width);
  void RefreshMetrics(TimelineModel& t, const RenderEnv& env, const UiStyles& st,
                      standard::Time now);
  std::vector<std::string> TimelineLines(TimelineModel& t, int from, int to);
  void RecordAnchor(int top, int header_rows, int timeline_rows, int total, int width, int height);
  std::optional<int> RestoreAnchor(int header_rows, int width, int height);
  termui::View FullScreenView(TimelineModel& t, const ScreenInputs& in, ScreenHost& host,
                              int width, int height, uint64_t version, bool scrollbar);
  void ApplyTerminalState(termui::View& v, const ScreenInputs& in) const;
  std::string Canvas(const std::vector<std::string>& rows, int width, int height, bool scrollbar,
                     int total, int top, std::string_view hint, const UiStyles& st,
                     bool paint_transcript);
  // Whether the selection or the focused block paints over the transcript's rows.
  bool TranscriptPainted() const;
  // Paints the selection and the focus marker over row i of the window, drawn on line 0 of row.
  void PaintTranscriptRow(termui::CellBuffer& row, int i, int width, int top,
                          const UiStyles& st) const;
  int DocRow(int y) const;

  HeaderCaches header_caches_;
  termui::View last_view_;
  int last_view_width_ = 0, last_view_height_ = 0;
  bool last_view_valid_ = false;
  uint64_t version_value_ = 0;
  int version_width_ = 0, version_height_ = 0;
  bool version_valid_ = false;
  uint64_t metrics_version_ = 0;
  bool metrics_version_set_ = false;
  uint64_t full_version_ = 0;
  bool full_valid_ = false;
  bool frame_gc_armed_ = false;
  std::string full_content_;
  // Block versions of the last view version, for the metrics of the same frame.
  TimelineVersions versions_;
  // The canvas's rows as last drawn, each with its text and what was drawn over it: a row
  // whose text and overlays did not change is not drawn into cells again.
  struct CanvasRow {
    std::string text, over, out;
    bool valid = false;
  };
  std::vector<CanvasRow> canvas_rows_;
  int canvas_width_ = 0;
  termui::CellBuffer canvas_row_{0, 1};
};

// The window title: "oru v<version>", the session title on one line without control
// characters, and " · working" while a turn runs.
std::string TerminalTitle(std::string_view version, std::string_view session_title, bool active);
// Row and column of the first cursor marker; every marker is removed. (-1, -1) when none.
std::pair<int, int> ExtractHardwareCursor(std::vector<std::string>& lines);
bool CacheableScreenContent(std::string_view content);
// The text "c" copies of a block: a tool block as "## name", title, arguments and result.
std::string BlockCopyText(const TimelineModel& t, int index);
// Folds or unfolds a tool block with something to show, or a reasoning block while reasoning is
// shown and thinking hidden. True when it toggled.
bool ToggleBlockExpanded(TimelineModel& t, int index, bool tool_expanded, bool show_reasoning,
                         bool hide_thinking);
bool IsMouseMessage(const termui::Msg& msg);
// Whether the scrollbar is drawn: "never" hides it, "default" while revealed, anything else
// always.
bool ScrollbarShown(std::string_view setting, bool visible);
// Text, column and presence of the scroll hint.
struct ScrollHint {
  std::string text;
  int column = 0;
  bool present = false;
};
ScrollHint ScrollHintLayout(bool follow, int total, int top, int height, int width, bool scrollbar);
termui::ProgramStatus ProgramStatusFor(const ScreenInputs& in);

}  // namespace oru::ui::tui
