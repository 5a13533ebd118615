// Text helpers shared by the screen's widgets, the compact number formats, and the drawing of
// timeline blocks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace oru::ui::tui {

// At most width cells; a cut text ends in "…". Escapes are not recognised here.
std::string Truncate(std::string_view s, int width);
// White space collapsed to single blanks, then truncated.
std::string OneLine(std::string_view s, int width);
// left at the start and right flush at the end; left is shortened (escape aware) when needed.
std::string FitSides(std::string_view left, std::string_view right, int width);

// "0", "999", "1k", "1.5k", "12k", "1.5m".
std::string FormatTokenCount(int64_t n);
// "--", "128k", "131.1k", "2m".
std::string FormatTokenCapacity(int64_t n);
// Tool-card durations in milliseconds: "250ms", "12.5s", "4m 5s", "2h 30m", "3d 4h", "1y 20d".
std::string FormatToolDuration(int64_t ms);

}  // namespace oru::ui::tui

#include <vector>

#include "foundation/standard/ids.h"
#include "ui/tui/keys/keys.h"
#include "ui/tui/timeline.h"
#include "ui/tui/ui_styles.h"

namespace oru::ui::tui {

// Draws one block afresh; false when it draws nothing (hidden reasoning). Text from the model
// or tools is cleaned of every escape sequence first.
bool RenderBlock(TimelineBlock& b, const RenderEnv& env, const UiStyles& st, standard::Time now,
                 std::string* out);
// The block's cached drawing for key, drawn again when the key moved; null when it draws nothing.
const BlockRenderCache* RenderedBlock(TimelineBlock& b, uint64_t key, const RenderEnv& env,
                                      const UiStyles& st, standard::Time now);
// Blocks [start, end) concatenated; the welcome text for an empty timeline when allowed.
std::string RenderTimelineRange(TimelineModel& t, int start, int end, const RenderEnv& env,
                                const UiStyles& st, bool empty_state, bool has_model,
                                standard::Time now);
// The Markdown of an assistant or reasoning block (the revealed part while it streams),
// memoised on the block; the text unrendered when no renderer can be built.
std::string RenderAssistantMarkdown(TimelineBlock& b, const RenderEnv& env, const UiStyles& st);
std::string RenderEmptyTimeline(int width, bool has_model);
std::string RenderTimelineError(std::string_view text, int width);
std::string RenderTurnSummary(const TimelineBlock& b, int width, const UiStyles& st);
std::string RenderCompaction(const TimelineBlock& b, int width, const RenderEnv& env,
                             const UiStyles& st, standard::Time now);
std::string RenderTool(const TimelineBlock& b, int width, const RenderEnv& env, const UiStyles& st,
                       standard::Time now);
// Screen lines: hard breaks, tabs to 8-column stops, lines cut at width.
std::vector<std::string> ToolVisualLines(std::string_view text, int width);
// Tool output cleaned for display; empty when nothing worth showing remains.
std::string NormalizedToolResult(std::string_view raw);
// Greedy word wrap at blanks; long words stand alone.
std::vector<std::string> WrapWords(std::string_view text, int width);
// The shared status spinner, its frame taken from the clock (one frame per 100 ms).
std::string ClockSpinnerFrame(standard::Time now);
// Block versions kept from one call to the next: only the blocks written since, and the live
// ones whose drawing follows the clock, are looked at again.
struct TimelineVersions {
  TimelineBlocks::Mark seen;
  uint64_t env = 0;
  bool valid = false;
  std::vector<uint64_t> versions;
  uint64_t sum = 0;  // every block's version mixed with its position, added up
};
// Mixes the block count and every block's version; kept, when given, holds what the last call
// found and receives the versions.
uint64_t TimelineVersion(const TimelineModel& t, const RenderEnv& env, standard::Time now,
                         TimelineVersions* kept = nullptr);

}  // namespace oru::ui::tui

namespace oru::ui::tui {

// The wordmark "oru v<version> (◕‿◕)" in a gradient from the theme's Accent to its Border.
std::string HeaderWordmark(std::string_view version, const ThemeColors& theme);
// The four-row block-letter banner of a fresh screen; empty below 39 cells.
std::string BootBanner(int width, std::string_view version, const UiStyles& st);
// The first lines of the transcript: the wordmark (with "× failed" or "‖ paused" at the right
// end), or on a fresh screen (empty timeline, no run) the banner, then the key-hint line.
// The gradient costs a styled run per character, so the wordmark is kept per text and theme and
// the banner per width, version and theme (a theme known by its name).
struct HeaderCaches {
  std::string wordmark_text;
  std::string wordmark_theme;
  std::string wordmark;
  int banner_width = -1;
  std::string banner_version;
  std::string banner_theme;
  std::string banner;
  // The hint line per width, theme and key map.
  int hint_width = -1;
  std::string hint_theme;
  const void* hint_keys = nullptr;
  std::string hint;
};
std::string RenderHeader(int width, std::string_view version, std::string_view turn_status,
                         const UiStyles& st, bool fresh = false, HeaderCaches* caches = nullptr,
                         const keys::HelpKeyMap* keys = nullptr);

}  // namespace oru::ui::tui
