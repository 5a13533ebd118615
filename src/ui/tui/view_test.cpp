/*
 * Compares what the screen-drawing functions return with expected text, going from string cutting
 * and number formats through single timeline blocks to the header and the whole document. The
 * block tests pass through Draw, which renders with a new dark style set, and Plain, which strips
 * the escapes so that only visible cells are compared. Where a result may come from a cache, as
 * with Markdown, the header and the block versions, it is set against the current text or a result
 * worked out anew. Fixed times stand in for the clock.
 */
#include "ui/tui/view.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "platform/termui/text.h"

namespace oru::ui::tui {
namespace {

// The width counts terminal cells and includes the ellipsis. "日本語です" in 5 cells keeps two wide
// characters, 4 cells, plus 1 for the mark. A combining accent adds no cells, and a joined emoji
// stays whole.
TEST(Truncate, Table) {
  struct Case {
    std::string in;
    int width;
    std::string want;
  } cases[] = {
      {"abcdef", 4, "abc…"},
      {"abc", 3, "abc"},
      {"abc", 1, "…"},
      {"abc", 0, ""},
      {"日本語です", 5, "日本…"},          // wide: 2 cells each
      {"日本語", 6, "日本語"},
      {"e\u0301e\u0301e\u0301x", 3, "e\u0301e\u0301…"},  // combining marks stay on their base
      {"👩‍👩‍👧ab", 3, "👩‍👩‍👧…"},  // one emoji sequence, 2 cells
      {"±±±±", 3, "±±…"},               // East Asian ambiguous counts one
  };
  for (const auto& c : cases) EXPECT_EQ(Truncate(c.in, c.width), c.want) << c.in << " " << c.width;
}

TEST(OneLine, CollapsesWhiteSpace) {
  EXPECT_EQ(OneLine("  a\n\tb   c  ", 20), "a b c");
  EXPECT_EQ(OneLine("hello world", 6), "hello…");
  EXPECT_EQ(OneLine("x", 0), "");
}

// The right side wins the room. At width 12, "right" and one space take 6 cells, so the left is
// cut to 6. At width 5 the right side alone is too long, yet it is kept whole and the left
// dropped. Escapes take no cells.
TEST(FitSides, Table) {
  EXPECT_EQ(FitSides("left", "right", 20), "left" + std::string(11, ' ') + "right");
  EXPECT_EQ(FitSides("a long left side", "right", 12), "a lon… right");
  EXPECT_EQ(FitSides("\x1b[1mbold\x1b[0m", "r", 8), "\x1b[1mbold\x1b[0m   r");
  EXPECT_EQ(FitSides("left", "toolongright", 5), " toolongright");
  EXPECT_EQ(FitSides("a", "b", 0), "");
  // Wide characters cannot fill just any width: 6 cells are left, two characters and the mark take
  // 5, and the spare cell becomes a space, so the total is still 8.
  EXPECT_EQ(platform::termui::StringWidth(FitSides("日本語日本語", "r", 8)), 8);
}

TEST(Formats, TokenCountAndCapacity) {
  // Below 10k one decimal is kept and rounded, so 1999 reads 2.0k, while an exact 1000 drops it.
  // From 10k up to a million the decimals are cut, not rounded: 999999 stays 999k.
  std::pair<int64_t, const char*> counts[] = {{0, "0"},       {999, "999"},       {1000, "1k"},
                                              {1500, "1.5k"}, {1999, "2.0k"},     {10500, "10k"},
                                              {999999, "999k"}, {1500000, "1.5m"}, {2000000, "2m"}};
  for (auto [n, want] : counts) EXPECT_EQ(FormatTokenCount(n), want) << n;
  // Capacities keep the decimal in the larger range too, as in 131.1k, and zero is drawn as two
  // dashes.
  std::pair<int64_t, const char*> caps[] = {{0, "--"},          {128000, "128k"}, {131072, "131.1k"},
                                            {1048576, "1.0m"}, {2000000, "2m"},  {1500, "1.5k"}};
  for (auto [n, want] : caps) EXPECT_EQ(FormatTokenCapacity(n), want) << n;
}

TEST(Formats, ToolDuration) {
  // Seconds are rounded, which is how 59999 ms reads 60.0s and not 1m. From a minute on the two
  // largest units are shown and a zero one is left out; 33264000000 ms is 385 days, a year of 365
  // and 20 more.
  std::pair<int64_t, const char*> cases[] = {
      {0, "0ms"},          {999, "999ms"},     {1000, "1.0s"},        {59999, "60.0s"},
      {60000, "1m"},       {61000, "1m 1s"},   {3600000, "1h"},       {86400000, "1d"},
      {90000000, "1d 1h"}, {31536000000, "1y"}, {33264000000, "1y 20d"}};
  for (auto [ms, want] : cases) EXPECT_EQ(FormatToolDuration(ms), want) << ms;
}

}  // namespace
}  // namespace oru::ui::tui

#include <gmock/gmock.h>

#include "base/gofmt.h"
#include "base/version.h"
#include "ui/tui/screen_document.h"
#include "ui/tui/timeline.h"
#include "ui/tui/ui_styles.h"

namespace oru::ui::tui {
namespace {

// A fixed time, 56 years of 365 days after the zero time, so that no expected string depends on
// the real clock.
const standard::Time kNow = base::ZeroTime() + std::chrono::hours(24 * 365 * 56);

// A block that RenderBlock declines to draw gives "<hidden>", which keeps it apart from a block
// drawn as nothing, such as the unknown type below.
std::string Draw(TimelineBlock b, RenderEnv env = {.width = 60}) {
  UiStyleCache cache;
  std::string out;
  if (!RenderBlock(b, env, cache.Get("dark", true), kNow, &out)) return "<hidden>";
  return out;
}

std::string Plain(std::string s) { return platform::termui::StripEscapes(s); }

TEST(RenderBlock, LinesByType) {
  // Steering text is joined to one line while system text keeps its lines, a tab in an error is
  // widened to column 8, and of six summary lines four are shown and the other two counted.
  struct Case {
    TimelineBlock b;
    std::string want;
  } cases[] = {
      {{.type = "followup", .content = "", .pending = true}, "  ↳ follow-up queued · alt+g guide\n"},
      {{.type = "followup", .content = ""}, "  ↳ follow-up running\n"},
      {{.type = "followup", .content = "later", .is_error = true}, "  ↳ follow-up cancelled: later\n"},
      {{.type = "followup", .content = "x", .guided = true}, "  ↳ follow-up guided: x\n"},
      {{.type = "steering", .content = "go\nleft", .pending = true}, "  ↳ steering queued · go left\n"},
      {{.type = "system", .content = "a\nb"}, "  a\n  b\n"},
      {{.type = "error", .content = "bad\tthing\nnext"}, "  × bad     thing\n    next\n"},
      // Markdown: a soft line break joins the paragraph.
      {{.type = "assistant", .content = "hello\nworld"}, " hello world\n\n"},
      {{.type = "assistant", .content = "hidden", .streaming = true, .revealed = 0}, "  ▊\n\n"},
      {{.type = "reasoning", .content = "thinking", .streaming = true, .revealed = 8}, " thinking ▊\n"},
      {{.type = "compaction", .content = "s1\ns2\ns3\ns4\ns5\ns6", .token_before = 120000,
        .token_after = 9000},
       "  ⟳ context compacted · 120000 → 9000 tokens\n     s1\n     s2\n     s3\n     s4\n"
       "     … (2 more lines, ctrl+o to expand)\n"},
      {{.type = "compaction", .content = "\n\n", .token_after = 0}, "  ⟳ context compacted\n"},
      {{.type = "unknown"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Plain(Draw(c.b)), c.want) << c.b.type << " " << c.b.content;
}

// The two settings differ: show_reasoning off removes the block, while hide_thinking only folds it
// to a label. A block with its own expand_set and expanded on overrides the fold.
TEST(RenderBlock, ReasoningSettings) {
  TimelineBlock r{.type = "reasoning", .content = "deep"};
  EXPECT_EQ(Draw(r, {.width = 40, .show_reasoning = false}), "<hidden>");
  EXPECT_EQ(Plain(Draw(r, {.width = 40, .hide_thinking = true})), " ▸ Thought\n");
  r.streaming = true;
  r.revealed = 4;
  EXPECT_EQ(Plain(Draw(r, {.width = 40, .hide_thinking = true})), " ▸ Thinking...\n");
  r.expand_set = r.expanded = true;
  EXPECT_EQ(Plain(Draw(r, {.width = 40, .hide_thinking = true})), " deep ▊\n");
}

TEST(RenderBlock, AssistantMarkdownIsStyled) {
  const std::string md = "# Plan\n\n- first step\n- second step\n\n```go\nfunc main() {}\n```\n";
  // The streamed pass reveals the full length, so both passes must show the same parts, with the
  // Markdown markers turned into styling and not printed.
  for (bool streaming : {false, true}) {
    TimelineBlock b{.type = "assistant", .content = md, .streaming = streaming,
                    .revealed = static_cast<int64_t>(md.size())};
    std::string drawn = Draw(b);
    std::string plain = Plain(drawn);
    EXPECT_NE(drawn, plain) << "no styling";
    for (const char* want : {"Plan", "first step", "second step", "func main() {}"})
      EXPECT_THAT(plain, ::testing::HasSubstr(want)) << streaming;
    EXPECT_THAT(plain, ::testing::Not(::testing::HasSubstr("```")));
    EXPECT_THAT(plain, ::testing::Not(::testing::HasSubstr("#")));
    EXPECT_THAT(plain, ::testing::Not(::testing::HasSubstr("- first")));
    // Every line keeps the one-cell indent.
    for (const auto& l : RenderedLines(plain)) {
      if (!l.empty()) {
        EXPECT_EQ(l[0], ' ') << l;
      }
    }
  }
}

TEST(RenderBlock, ToolCardTitleLine) {
  TimelineBlock b{.type = "tool", .tool_name = "fetch_weather", .duration_ms = 1200};
  standard::ToolResult r;
  r.content.push_back(standard::NewTextContent("sunny"));
  b.tool_res = r;
  standard::ToolCallEvent call;
  call.arguments = R"({"city":"Oslo"})";
  b.tool_call = call;
  auto lines = RenderedLines(Plain(Draw(b)));
  // Ends the test if there are fewer rows, as the index below would read past the end.
  ASSERT_GE(lines.size(), 4u);
  // A blank line, the card's top margin, then the title line of the card.
  EXPECT_THAT(lines[2], ::testing::HasSubstr("Fetch Weather Oslo"));
  std::string all = Plain(Draw(b));
  EXPECT_THAT(all, ::testing::HasSubstr("sunny"));
  EXPECT_THAT(all, ::testing::HasSubstr("Took 1.2s"));
}

// The Markdown output is reused only for the same text: a rewrite of the same length is drawn
// anew, and the cached rows match the block's drawing row for row.
TEST(RenderBlock, MarkdownReuseAndRows) {
  UiStyleCache cache;
  const UiStyles& st = cache.Get("dark", true);
  RenderEnv env{.width = 60};
  TimelineBlock b{.type = "assistant", .content = "first **bold** answer"};
  EXPECT_THAT(Plain(RenderAssistantMarkdown(b, env, st)), ::testing::HasSubstr("first bold"));
  // Same block and same length as before, so a cache that compared lengths alone would still
  // return "first".
  b.content = "other **bold** answer";
  EXPECT_THAT(Plain(RenderAssistantMarkdown(b, env, st)), ::testing::HasSubstr("other bold"));
  b.content = "line one\n\nline two, long enough to wrap across the sixty cells of this width";
  const BlockRenderCache* c = RenderedBlock(b, 1, env, st, kNow);
  ASSERT_NE(c, nullptr);
  // The fresh drawing is split by DocumentLines at the same width, so that wrapped rows can be
  // compared one by one with the cached ones.
  std::vector<std::string> want = DocumentLines(Draw(b, env), env.width);
  ASSERT_EQ(c->LineCount(), want.size());
  EXPECT_EQ(c->height, static_cast<int>(want.size()));
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(c->Line(i), want[i]) << i;
}

TEST(RenderBlock, TurnSummaryLine) {
  UiStyleCache cache;
  const UiStyles& st = cache.Get("dark", true);
  TimelineBlock b{.type = "turn_summary", .title = "Big via acme", .content = "↑1k · ↓2"};
  std::string line = Plain(RenderTurnSummary(b, 40, st));
  // The line is filled to 40 cells: 14 for the indented label, 8 for the facts and 2 spaces leave
  // 16 for the rule.
  EXPECT_EQ(line, "  Big via acme " + [] {
    std::string r;
    for (int i = 0; i < 40 - 14 - 8 - 2; ++i) r += "─";
    return r;
  }() + " ↑1k · ↓2\n\n");
  EXPECT_EQ(platform::termui::StringWidth(RenderedLines(line)[0]), 40);
  // Facts dropped when they do not fit; at last the label on its own line.
  EXPECT_EQ(Plain(RenderTurnSummary(b, 24, st)).find("↑"), std::string::npos);
  EXPECT_EQ(Plain(RenderTurnSummary(b, 8, st)), "   ─────\n  Big…\n\n");
  b.content = "failed · 1 tools";
  // Searched in the styled output and not through Plain, since the point is the colour: these
  // facts must use the error style.
  EXPECT_NE(RenderTurnSummary(b, 60, st).find(platform::termui::SgrFor(st.error)), std::string::npos);
}

TEST(RenderBlock, TimestampsOnlyOnUserAndAssistant) {
  RenderEnv env{.width = 40, .timestamps = true};
  TimelineBlock u{.timestamp = kNow, .type = "user", .content = "hi"};
  TimelineBlock s{.timestamp = kNow, .type = "system", .content = "note"};
  EXPECT_THAT(Plain(Draw(u, env)), ::testing::MatchesRegex("[0-9][0-9]:[0-9][0-9]\n.*"));
  EXPECT_EQ(Plain(Draw(s, env)), "  note\n");
}

TEST(RenderTimelineRange, EmptyState) {
  TimelineModel t;
  UiStyleCache cache;
  RenderEnv env{.width = 120};
  // The two calls differ only in the second flag; with it false, the advice on choosing a model
  // follows.
  EXPECT_EQ(RenderTimelineRange(t, 0, 0, env, cache.Get("dark", true), true, true, kNow),
            "What do you want to build?\n");
  EXPECT_EQ(RenderTimelineRange(t, 0, 0, env, cache.Get("dark", true), true, false, kNow),
            "What do you want to build?\n\n! No model is configured. Choose one with /model, or add "
            "a provider key in /settings.\n");
}

TEST(DocumentLines, Splitting) {
  EXPECT_EQ(DocumentLines("", 10), std::vector<std::string>{""});
  EXPECT_EQ(DocumentLines("a\n", 10), std::vector<std::string>{"a"});
  // Ten cells at width 4 give rows of 4, 4 and 2. The colour must be open on the second row too,
  // so that a row can be drawn on its own.
  auto rows = DocumentLines("\x1b[31m0123456789\x1b[0m", 4);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(platform::termui::StringWidth(rows[2]), 2);
  EXPECT_NE(rows[1].find("\x1b[31m"), std::string::npos);
  EXPECT_EQ(DocumentLines("a\tb", 10).size(), 1u);
  EXPECT_EQ(DocumentLines("   \nx", 10), (std::vector<std::string>{"", "x"}));
}

TEST(ComposeMainScreenDocument, InputAtTheBottomOverlayAbove) {
  // Height 5 less one row each for body, menu and input leaves two blank rows, and the margin of 2
  // is put on the blank rows too.
  std::string doc = ComposeMainScreenDocument("body", "input", "menu", 5, 2);
  EXPECT_EQ(doc, "  body\n  \n  \n  menu\n  input\n");
  // An overlay taller than the rows above the input pushes blank rows on top.
  doc = ComposeMainScreenDocument("b", "in", "m1\nm2\nm3", 2, 0);
  // Four rows come out although the height is 2: overlay and input are kept whole and the body is
  // covered.
  EXPECT_EQ(doc, "m1\nm2\nm3\nin");
}

TEST(ComposeTranscriptTail, OverlayCoversTimelineRowsOrFails) {
  auto t = ComposeTranscriptTail(10, 8, "\nstatus\n", "\ninput", "", 40, 5);
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.trimmed, 0);
  t = ComposeTranscriptTail(10, 8, "\n", "\ninput", "a\nb\nc\nd", 40, 5);
  EXPECT_TRUE(t.ok);
  EXPECT_EQ(t.trimmed, 3);
  EXPECT_EQ(t.composer_row, 4);
  // Only the second argument differs from the call above: with 8 the overlay could take three
  // rows, with 1 it cannot, and ok reports that.
  t = ComposeTranscriptTail(10, 1, "\n", "\ninput", "a\nb\nc\nd", 40, 5);
  EXPECT_FALSE(t.ok);
}

}  // namespace
}  // namespace oru::ui::tui

namespace oru::ui::tui {
namespace {

TEST(RenderHeader, WordmarkAndStateMark) {
  UiStyleCache cache;
  const UiStyles& st = cache.Get("dark", true);
  std::string h = Plain(RenderHeader(80, "v1.4", "", st));
  EXPECT_EQ(h, "oru v1.4 (◕‿◕)\n/ commands · ! shell");
  // An empty version falls back to the built-in one. The prefix "oru v" is 5 characters, hence the
  // 5 in the cut.
  EXPECT_EQ(Plain(RenderHeader(80, "", "", st)).substr(0, 5 + std::string(base::kVersion).size()),
            std::string("oru v") + base::kVersion);
  // The state is pushed to the right edge: 14 cells of wordmark, 18 blanks and 8 of state make 40.
  // At 16 cells the wordmark is cut to 7 and the state stays whole.
  h = Plain(RenderHeader(40, "1.4", "paused", st));
  EXPECT_EQ(RenderedLines(h)[0], "oru v1.4 (◕‿◕)" + std::string(18, ' ') + "‖ paused");
  h = Plain(RenderHeader(16, "1.4", "failed", st));
  EXPECT_EQ(RenderedLines(h)[0], "oru v1… × failed");
}

TEST(RenderHeader, BannerOnAFreshScreen) {
  UiStyleCache cache;
  const UiStyles& st = cache.Get("dark", true);
  auto lines = RenderedLines(Plain(RenderHeader(60, "v1.4", "", st, true)));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("(◕‿◕) halvorn"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" v1.4 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("╱"), std::string::npos);
  EXPECT_EQ(lines[4], "/ commands · ! shell");
  // Too narrow for the banner, or a turn state to show: the one-line wordmark.
  EXPECT_EQ(Plain(RenderHeader(38, "1.4", "", st, true)), "oru v1.4 (◕‿◕)\n/ commands · ! shell");
  lines = RenderedLines(Plain(RenderHeader(60, "1.4", "failed", st, true)));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("× failed"));
}

// A cached header must change with every input it was drawn from: theme, width and version.
TEST(RenderHeader, CachesFollowThemeWidthAndVersion) {
  UiStyleCache dark_cache, light_cache;
  const UiStyles& dark = dark_cache.Get("dark", true);
  const UiStyles& light = light_cache.Get("light", true);
  HeaderCaches caches;
  struct Case {
    int width;
    std::string version;
    const UiStyles* st;
    bool fresh;
  };
  // The second case repeats the first, so it can be answered from the cache; the later ones change
  // width, theme, version or freshness against the one before. Each is compared with a draw that
  // is given no cache.
  const Case cases[] = {{60, "1.4", &dark, true},  {60, "1.4", &dark, true},
                        {61, "1.4", &dark, true},  {61, "1.4", &light, true},
                        {61, "1.5", &light, true}, {61, "1.5", &light, false},
                        {61, "1.6", &dark, false}, {30, "1.6", &dark, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(RenderHeader(c.width, c.version, "", *c.st, c.fresh, &caches),
              RenderHeader(c.width, c.version, "", *c.st, c.fresh))
        << c.width << " " << c.version << " " << c.st->name;
  }
}

}  // namespace
}  // namespace oru::ui::tui

namespace oru::ui::tui {
namespace {

TEST(RenderCompaction, RunningCard) {
  // 1500 of 4000 tokens reads 1.5k/4k, and a start five seconds before kNow reads 00:00:05. The
  // bar still ends in an empty cell at percent 1.0, so the value is not a fraction where 1 means
  // full.
  UiStyleCache cache;
  TimelineBlock b{.type = "compaction", .stage = "summarizing", .reason = "manual", .running = true,
                  .summary_tokens = 1500, .summary_budget = 4000, .percent = 1.0};
  b.started_at = kNow - std::chrono::seconds(5);
  // A clock before 1970 still picks a spinner frame.
  auto rows = RenderedLines(Plain(RenderCompaction(b, 40, {.width = 40}, cache.Get("dark", true), kNow)));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_THAT(rows[0], ::testing::EndsWith(" Stage: summarizing · manual"));
  EXPECT_THAT(rows[1], ::testing::EndsWith("░     1.5k/4k tokens · 00:00:05"));
  // The remainder of a negative number is negative in C++, so an index taken directly from such a
  // time could fall outside the frames.
  EXPECT_NE(ClockSpinnerFrame(kNow - std::chrono::milliseconds(1)), "");
}

// The versions kept from the last look must match a fresh walk after any write, however the
// block was reached.
TEST(TimelineVersion, KeptVersionsFollowEveryWrite) {
  // The text depends on the id alone, so a rewrite such as "TEXT OF b1" has exactly the old length
  // and only its letters give it away.
  auto block = [](std::string id) {
    TimelineBlock b;
    b.type = std::string(block::kSystem);
    b.id = id;
    b.content = "text of " + id;
    b.title = "title";
    b.reason = "why";
    return b;
  };
  // write runs between two looks at the same model. The cases reach a block by index, reference,
  // search, loop and whole-model assignment, since a change must be noticed by whichever way it
  // came in.
  struct Case {
    std::string name;
    size_t blocks;
    std::function<void(TimelineModel&)> write;
  } cases[] = {
      {"index", 5, [](TimelineModel& t) { t.blocks[1].content += " edited"; }},
      {"back", 5, [](TimelineModel& t) { t.blocks.back().title = "t"; }},
      {"front", 5, [](TimelineModel& t) { t.blocks.front().expanded = true; }},
      {"find", 5, [](TimelineModel& t) { t.FindByID("b2")->is_error = true; }},
      {"iteration", 5,
       [](TimelineModel& t) {
         for (auto& b : t.blocks)
           if (b.id == "b0") b.content = "x";
       }},
      // Rewrites of the same length, with no revision bumped.
      {"same length", 5, [](TimelineModel& t) { t.blocks[1].content = "TEXT OF b1"; }},
      {"same length title", 5, [](TimelineModel& t) { t.blocks[1].title = "TITLE"; }},
      {"same length reason", 5, [](TimelineModel& t) { t.FindByID("b3")->reason = "WHY"; }},
      {"same length in place", 5,
       [](TimelineModel& t) { t.blocks[2].content.Edit([](std::string& s) { s[0] = 'T'; }); }},
      {"same length from a copy", 5,
       [](TimelineModel& t) {
         TimelineBlock other = t.blocks[4];
         other.content = "TEXT OF b4";
         t.blocks[4].content = other.content;
       }},
      {"remove", 5, [](TimelineModel& t) { t.RemoveBlock(&std::as_const(t.blocks)[2]); }},
      {"insert", 5,
       [&](TimelineModel& t) { t.blocks.insert(std::as_const(t.blocks).begin() + 1, block("n")); }},
      {"append", 5, [&](TimelineModel& t) { t.AppendBlock(block("n")); }},
      {"clear", 5,
       [&](TimelineModel& t) {
         t.Clear();
         t.AppendBlock(block("b0"));
       }},
      {"assign", 5, [&](TimelineModel& t) { t.blocks = {block("b0"), block("b1")}; }},
      {"copy back", 5,
       [](TimelineModel& t) {
         // The copy is changed and assigned back, so the new text arrives without a write through
         // t's own blocks.
         TimelineModel other = t;
         other.blocks[4].content = "y";
         t = other;
       }},
      {"cap then index", kMaxTimelineBlocks,
       [&](TimelineModel& t) {
         // The model already holds kMaxTimelineBlocks blocks, so the append goes beyond that
         // number before position 3 is written.
         t.AppendBlock(block("n"));
         t.blocks[3].content += " edited";
       }},
  };
  RenderEnv env;
  env.width = 40;
  const standard::Time now = base::ZeroTime() + std::chrono::hours(1);
  for (const auto& c : cases) {
    TimelineModel t;
    for (size_t i = 0; i < c.blocks; ++i) t.AppendBlock(block("b" + std::to_string(i)));
    t.SettleAll();  // only written blocks are looked at again
    TimelineVersions kept;
    // The first look fills kept; the second may reuse what it holds and must still notice the
    // write.
    const uint64_t before = TimelineVersion(t, env, now, &kept);
    c.write(t);
    const uint64_t after = TimelineVersion(t, env, now, &kept);
    EXPECT_NE(after, before) << c.name;
    // The reference is a walk without kept versions. The loop below then compares block by block,
    // which also shows which entry is stale.
    EXPECT_EQ(after, TimelineVersion(t, env, now)) << c.name;
    ASSERT_EQ(kept.versions.size(), t.Size()) << c.name;
    for (size_t i = 0; i < t.Size(); ++i) {
      ASSERT_EQ(kept.versions[i], t.blocks[i].Version(env, now)) << c.name << " " << i;
    }
    // With nothing written in between, a third look must give the same number, or unchanged
    // content would count as changed.
    EXPECT_EQ(TimelineVersion(t, env, now, &kept), after) << c.name;
  }
}

// A streaming block is drawn again as the clock moves only when its drawing shows the clock.
TEST(TimelineVersion, OnlyCardsThatShowTheClockFollowIt) {
  struct Case {
    std::string_view type;
    bool running;
    bool follows;
  } cases[] = {
      {block::kAssistant, false, false},
      {block::kReasoning, false, false},
      {block::kTool, false, true},
      {block::kCompaction, true, true},
  };
  RenderEnv env;
  env.width = 40;
  const standard::Time t0 = base::ZeroTime() + std::chrono::hours(1);
  for (const auto& c : cases) {
    TimelineBlock b;
    b.type = std::string(c.type);
    b.content = "partial text";
    b.streaming = true;
    b.running = c.running;
    b.timestamp = t0;
    // The same block is looked at twice, one second apart, so a difference can come only from the
    // clock.
    const bool moved = b.Version(env, t0 + std::chrono::seconds(1)) !=
                       b.Version(env, t0 + std::chrono::seconds(2));
    EXPECT_EQ(moved, c.follows) << c.type;
  }
}

}  // namespace
}  // namespace oru::ui::tui
