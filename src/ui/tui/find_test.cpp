/*
 * Checks the transcript search and the prompt history search, mainly by sending keys to a
 * ModelFixture and comparing the rendered body text in full. FindSnippet and UsableKeyText are
 * called directly with tables of cases. The key tests are sequences: each step starts from the
 * query, selection and dialog that the previous one left.
 */
#include <gtest/gtest.h>

#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

using testing::ModelFixture;

void AddBlock(ModelFixture& f, std::string type, std::string content, std::string title = "",
              std::string tool = "") {
  TimelineBlock b;
  b.type = std::move(type);
  b.content = std::move(content);
  b.title = std::move(title);
  b.tool_name = std::move(tool);
  f.m->timeline.AppendBlock(std::move(b));
}

TEST(FindTest, Snippets) {
  // The match starts at byte 100, so the window keeps 30 bytes before it and 60 from it on:
  // "MATCH" and 55 of the b's.
  std::string hundred = std::string(100, 'a') + "MATCH" + std::string(100, 'b');
  struct Case {
    std::string text;
    size_t at;
    std::string want;
  } cases[] = {
      {"  ", 0, ""},
      {std::string(10, 'x') + "hit", 10, std::string(10, 'x') + "hit"},
      {hundred, 100, "…" + std::string(30, 'a') + "MATCH" + std::string(55, 'b') + "…"},
      {"one\ntwo", 0, "one ⏎ two"},
      // the window's ends move off the middle of a character
      {std::string(29, 'a') + "é" + std::string(40, 'z'), 60, "…é" + std::string(40, 'z')},
  };
  for (const auto& c : cases) EXPECT_EQ(FindSnippet(c.text, c.at), c.want) << c.text;
}

TEST(FindTest, MatchesKeysAndJump) {
  ModelFixture f;
  AddBlock(f, "user", "look for foo here");
  AddBlock(f, "assistant", "nothing");
  AddBlock(f, "tool", "output", "$ FOO run", "bash");
  AddBlock(f, "assistant", "Foo again");
  f.Key("f", platform::termui::kModAlt);
  ASSERT_EQ(f.m->modal, "find");
  EXPECT_EQ(f.m->FindBody(80), "find: \n\ntype to search the transcript");
  // The spaces around the word stay in the query and in the body, but the search trims them and
  // ignores case.
  for (char c : std::string_view(" Foo ")) f.Type(std::string(1, c));
  auto matches = f.m->FindMatches();
  // Blocks 0 and 3 match by content and block 2 by its title, "$ FOO run".
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[1].index, 2);
  EXPECT_EQ(matches[1].text, "output");  // found by title, snippet from the start
  f.Key("up");
  EXPECT_EQ(f.m->find.selected, 2);  // wraps
  f.Key("down");
  EXPECT_EQ(f.m->find.selected, 0);
  f.Key("pgdown");
  EXPECT_EQ(f.m->find.selected, 2);  // not beyond the last
  EXPECT_EQ(f.m->FindBody(80),
            "find:  Foo \n\n  #0 user · look for foo here\n  #2 tool · output\n› #3 assistant · Foo again");

  // Metrics not measured: enter closes without moving.
  f.m->screen.scroll.top = 5;
  f.Key("enter");
  EXPECT_EQ(f.m->modal, "none");
  EXPECT_EQ(f.m->screen.scroll.top, 5);

  f.m->OpenFind("foo");
  f.m->screen.metrics.valid = true;
  f.m->screen.metrics.heights = {3, 4, 5, 6};
  // Each entry is the sum of the heights before it: 3 + 4 = 7 rows lie above block 2.
  f.m->screen.metrics.prefix = {0, 3, 7, 12, 18};
  f.m->screen.scroll.header_height = 2;
  f.m->screen.scroll.follow = true;
  // Moves to the second match, which is block 2; the selected index is the block's own and not its
  // place in the list.
  f.Key("down");
  f.Key("enter");
  EXPECT_EQ(f.m->screen.scroll.top, 2 + 7);
  EXPECT_FALSE(f.m->screen.scroll.follow);
  EXPECT_EQ(f.m->screen.transcript.selected, 2);

  // Backspace removes a whole character; no match keeps the modal on enter.
  f.m->OpenFind("zé");
  f.Key("backspace");
  EXPECT_EQ(f.m->find.query, "z");
  f.Key("enter");
  EXPECT_EQ(f.m->modal, "find");
  EXPECT_EQ(f.m->FindBody(80), "find: z\n\nno matches");
  f.Key("esc");
  EXPECT_EQ(f.m->modal, "none");
}

TEST(HistorySearchTest, DistinctNewestFirstAndInserted) {
  ModelFixture f;
  auto sent = f.Key("r", platform::termui::kModAlt);
  EXPECT_EQ(f.m->modal, "none");
  EXPECT_EQ(f.m->toast_text, "No prompt history yet");
  // Holds a repeated prompt, an empty one and one with a line break. The repeat must appear once,
  // at its newest place, and the empty one not at all.
  f.m->composer.history = {"deploy app", "fix\nbug", "", "deploy app", "test"};
  f.Key("r", platform::termui::kModAlt);
  ASSERT_EQ(f.m->modal, "history_search");
  EXPECT_EQ(f.m->HistorySearchMatches(), (std::vector<std::string>{"test", "deploy app", "fix\nbug"}));
  EXPECT_EQ(f.m->HistorySearchBody(80),
            "filter: \n\n› test\n  deploy app\n  fix ⏎ bug");
  f.Feed(platform::termui::PasteMsg{"FI\r\nx"});
  EXPECT_EQ(f.m->history_search.query, "FI x");
  EXPECT_EQ(f.m->HistorySearchBody(80), "filter: FI x\n\nno matching prompt");
  // Two backspaces leave "FI " with its space; trimmed and lowered it is "fi", which matches only
  // the "fix" prompt.
  f.Key("backspace");
  f.Key("backspace");
  f.Key("enter");
  EXPECT_EQ(f.m->modal, "none");
  EXPECT_EQ(f.m->composer.input, "fix\nbug");
}

TEST(HistorySearchTest, WindowKeepsSelectionVisible) {
  ModelFixture f;
  for (int i = 0; i < 12; ++i) f.m->composer.history.push_back("p" + std::to_string(i));
  f.m->height = 16;  // five visible rows
  ASSERT_EQ(f.m->ModalVisibleRows(), 5);
  f.m->OpenHistorySearch();
  for (int i = 0; i < 7; ++i) f.Key("down");
  // The newest prompt, p11, is row 0, so seven steps down reach p4. Five rows fit, so the window
  // starts at row 7 - 5 + 1 = 3, which is p8.
  EXPECT_EQ(f.m->HistorySearchBody(80), "filter: \n\n  p8\n  p7\n  p6\n  p5\n› p4");
}

TEST(UsableKeyTextTest, Table) {
  struct Case {
    std::string text;
    bool usable;
  } cases[] = {{"a", true}, {"é", true}, {"\t", true}, {"", false}, {"\x01", false},
               {"\x7f", false}, {"\xC2\x85", false}, {"\xFF", false}};
  for (const auto& c : cases) {
    platform::termui::KeyMsg k;
    k.key.text = c.text;
    EXPECT_EQ(UsableKeyText(k).empty(), !c.usable) << c.text;
  }
}

}  // namespace
}  // namespace oru::ui::tui
