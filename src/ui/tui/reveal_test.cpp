/*
 * Checks the byte-position helpers on hand-built UTF-8 strings, then the animation that moves a
 * streaming block's revealed count forward. RevealFixture puts a streaming block on the model's
 * timeline and calls HandleAnimTick directly, so each step is made by hand and time moves only
 * through the fixture's clock. The later tests cover what else hangs on that tick: reduced motion,
 * stale generations, lost focus, the end of a quiet run and the border phase of an open menu.
 */
#include "ui/tui/reveal.h"

#include <gtest/gtest.h>

#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

using testing::ModelFixture;

TEST(TypedTextTest, Positions) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::string e_acute = "e\xCC\x81";  // e + combining acute
  // A character counts only once all its bytes are there: "a" plus two of the three euro bytes
  // gives 1, not 3. Continuation bytes without a lead byte give 0.
  struct Len {
    std::string text;
    size_t want;
  } lens[] = {
      {"", 0},  {"abc", 3}, {"a" + euro, 4}, {"a" + euro.substr(0, 2), 1},
      {"a" + euro.substr(0, 1), 1}, {"\x82\xAC", 0},
  };
  for (const auto& c : lens) EXPECT_EQ(TypedLen(c.text), c.want) << c.text;

  // Bounds outside the text are clamped, so -3 to 100 over six bytes gives 6.
  struct Cut {
    std::string text;
    long long from, to;
    size_t want;
  } cuts[] = {
      {"abcdef", 0, 4, 4},
      {"abcdef", -3, 100, 6},
      {"x" + e_acute + "y", 0, 2, 1},  // the cluster e+accent is not split
      {"x" + e_acute + "y", 0, 4, 4},
      {"x" + e_acute + "y", 3, 4, 4},  // from a continuation byte back to its character
      {"ab" + euro.substr(0, 2), 0, 10, 2},  // the incomplete tail stays hidden
  };
  for (const auto& c : cuts) EXPECT_EQ(TypedCut(c.text, c.from, c.to), c.want) << c.text;

  EXPECT_EQ(TypedCutForward("x" + e_acute + "y", 1), 4u);
  // Offset 2 lies inside the cluster that spans bytes 1 to 3, and the answer is still that
  // cluster's end, 4.
  EXPECT_EQ(TypedCutForward("x" + e_acute + "y", 2), 4u);
  // A start past the end comes back unchanged.
  EXPECT_EQ(TypedCutForward("ab", 5), 5u);
  EXPECT_EQ(TypedCutForward("a" + euro.substr(0, 2), 1), 1u);
}

struct RevealFixture : ModelFixture {
  TimelineBlock& Streaming(std::string content) {
    TimelineBlock b;
    b.type = std::string(block::kAssistant);
    b.id = "msg";
    b.content = std::move(content);
    b.streaming = true;
    m->timeline.AppendBlock(std::move(b));
    // Refers to the stored block, since b has been moved from.
    return m->timeline.blocks.back();
  }
  // Passes the current generation, so the tick is never taken for a stale one.
  Cmd Tick() {
    if (!m->anim_armed) m->EnsureAnimation();
    return m->HandleAnimTick(m->anim_gen);
  }
};

TEST(RevealTest, StepsFollowTheBacklog) {
  RevealFixture f;
  auto& b = f.Streaming(std::string(3000, 'a'));
  // The third tick leaves 1464 bytes, so the fourth adds 488; after that 976 / 3 adds 325 and 651
  // / 3 adds 217.
  std::vector<int64_t> seen;
  for (int i = 0; i < 6; ++i) {
    f.Tick();
    seen.push_back(f.m->timeline.blocks.back().revealed);
  }
  // 512 per tick while the backlog is 1536 or more, then a third of it.
  EXPECT_EQ(seen, (std::vector<int64_t>{512, 1024, 1536, 2024, 2349, 2566}));
  (void)b;

  RevealFixture g;
  g.Streaming(std::string(600, 'a'));
  g.Tick();
  EXPECT_EQ(g.m->timeline.blocks.back().revealed, 200);

  // One byte of backlog still shows.
  RevealFixture h;
  auto& one = h.Streaming("abc");
  // A third of one byte rounds down to 0, so without a minimum step of 1 the last byte would never
  // show.
  one.revealed = 2;
  h.Tick();
  EXPECT_EQ(h.m->timeline.blocks.back().revealed, 3);
}

TEST(RevealTest, ClustersAndIncompleteTailsAreNotSplit) {
  RevealFixture f;
  // "ab" then e + combining acute, then half of a three-byte character.
  f.Streaming("ab" "e\xCC\x81" "\xE2\x82");
  for (int i = 0; i < 5; ++i) f.Tick();
  EXPECT_EQ(f.m->timeline.blocks.back().revealed, 5);
  // Even a flush stops at byte 5, because the last character still lacks its third byte.
  f.m->FlushReveal();
  EXPECT_EQ(f.m->timeline.blocks.back().revealed, 5);
}

TEST(RevealTest, ReducedMotionShowsAllAtOnce) {
  RevealFixture f;
  f.m->config.motion = "reduced";
  f.Streaming(std::string(3000, 'a'));
  f.Tick();
  EXPECT_EQ(f.m->timeline.blocks.back().revealed, 3000);
  EXPECT_TRUE(f.m->anim_armed);  // still ticking while something streams
}

TEST(RevealTest, StaleTicksAndBlurDoNothing) {
  RevealFixture f;
  f.Streaming(std::string(90, 'a'));
  ASSERT_NE(f.m->EnsureAnimation(), nullptr);
  // Once this tick has been handled its generation is spent: a replay returns null and leaves
  // revealed at 30, a third of 90.
  uint64_t old = f.m->anim_gen;
  EXPECT_EQ(f.m->EnsureAnimation(), nullptr);  // one tick at most
  f.m->HandleAnimTick(old);
  f.m->EnsureAnimation();
  EXPECT_EQ(f.m->HandleAnimTick(old), nullptr);
  EXPECT_EQ(f.m->timeline.blocks.back().revealed, 30);

  f.Feed(platform::termui::BlurMsg{});
  EXPECT_EQ(f.m->timeline.blocks.back().revealed, 90);
  // With the flag cleared, the null below cannot come from a tick that is already pending.
  f.m->anim_armed = false;
  EXPECT_EQ(f.m->EnsureAnimation(), nullptr);
}

TEST(RevealTest, QuietRunStatusEndsAfterFiveSeconds) {
  RevealFixture f;
  f.m->status.active = true;
  f.m->status.last_output_at = f.clock.Now();
  auto& b = f.Streaming("hello");
  (void)b;
  // 4900 ms is still inside the limit and 5000 ms is already the end, which also stops the block's
  // streaming.
  f.clock.Advance(std::chrono::milliseconds(4900));
  f.Tick();
  EXPECT_TRUE(f.m->status.active);
  f.clock.Advance(std::chrono::milliseconds(100));
  f.Tick();
  EXPECT_FALSE(f.m->status.active);
  EXPECT_FALSE(f.m->timeline.blocks.back().streaming);
}

TEST(RevealTest, BorderPhaseTurnsWithAnOpenMenu) {
  RevealFixture f;
  f.m->menu.frames.push_back(MenuFrame{"models", ""});
  // Each tick adds 3 and the phase wraps at 360: 7 + 180 = 187, then 187 + 180 = 367, which is 7
  // again.
  f.m->popup_border_phase = 7;
  for (int i = 0; i < 60; ++i) f.Tick();
  EXPECT_EQ(f.m->popup_border_phase, 187);
  for (int i = 0; i < 60; ++i) f.Tick();
  EXPECT_EQ(f.m->popup_border_phase, 7);
}

}  // namespace
}  // namespace oru::ui::tui
