/*
 * Drives the popup model the way its host does: items built from plain paths go in through
 * SetItems, Open starts a query, keys go through Update, and the tests read back order, selection,
 * returned messages and rendered rows. KeyOf, Files and Labels keep the cases short. The remaining
 * tests call the free functions for tiers, matched cells and single rows directly with small
 * tables or literals.
 */
#include "ui/tui/completions/completions.h"

#include <gtest/gtest.h>

#include "platform/termui/text.h"

namespace oru::ui::tui::completions {
namespace {

namespace tu = platform::termui;

tu::KeyMsg KeyOf(char32_t code, uint8_t mod = 0, std::string text = {}) {
  tu::KeyMsg k;
  k.key.code = code;
  k.key.mod = mod;
  k.key.text = std::move(text);
  return k;
}

std::vector<Item> Files(const std::vector<std::string>& paths) {
  std::vector<Item> out;
  for (const auto& p : paths) out.push_back(Item{std::make_shared<FileValue>(p), {}});
  return out;
}

std::vector<std::string> Labels(const Model& m) {
  std::vector<std::string> out;
  for (const auto& it : m.Items()) out.push_back(it.value->Label());
  return out;
}

TEST(CompletionsTest, OrdersByNameTierThenScore) {
  Model m;
  m.SetItems(Files({"docs/model-notes.txt", "src/model/a.go", "src/modeler.go", "model.go",
                    "pkg/model.h", "src/mxoxdxexl.go"}));
  // The capital and the trailing space must both be gone before names are compared, or "model.go"
  // would not equal the query by its stem.
  m.Open("Model ");
  EXPECT_EQ(Labels(m), (std::vector<std::string>{
                           "model.go", "pkg/model.h",       // tier 0
                           "src/modeler.go",                // tier 1
                           "docs/model-notes.txt", "src/model/a.go",  // tier 2
                           "src/mxoxdxexl.go"}));                     // fuzzy only
  // An empty query lists every item in its order, with no match marks.
  m.Filter("  ");
  // A fatal check, because the next lines index element 0.
  ASSERT_EQ(m.Items().size(), 6u);
  EXPECT_EQ(m.Items()[0].value->Label(), "docs/model-notes.txt");
  EXPECT_TRUE(m.Items()[0].match.Indexes.empty());
}

// The empty query must land in tier 3 although every name begins with it, and a backslash splits
// path segments just as a slash does.
TEST(CompletionsTest, NamePriorityTiers) {
  struct Case {
    std::string_view label, query;
    int tier;
  } cases[] = {
      {"a/b/Readme.md", "readme", 0}, {"a/b/readme.md", "readme.md", 0}, {".env", ".env", 0},
      {"a/readme2.md", "readme", 1},  {"x/readme/y.c", "readme", 2},    {"a\\readme\\y", "readme", 2},
      {"xreadme", "readme", 3},       {"abc", "", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(NamePriorityTier(c.label, c.query), c.tier) << c.label;
}

TEST(CompletionsTest, KeysMoveSelectAndClose) {
  Model m;
  m.SetItems(Files({"a", "b", "c"}));
  m.Open("");
  auto [msg, handled] = m.Update(KeyOf(tu::kKeyUp));
  EXPECT_TRUE(handled);
  EXPECT_FALSE(msg.has_value());
  EXPECT_EQ(m.Selected(), 2);  // wraps to the last
  m.Update(KeyOf(tu::kKeyDown));
  EXPECT_EQ(m.Selected(), 0);  // and back to the first

  // Ctrl+N moves before it selects: the selection goes from index 0 to 1, so the message carries
  // "b" while the popup stays open.
  auto [keep, h2] = m.Update(KeyOf('n', tu::kModCtrl));
  ASSERT_TRUE(h2);
  // The pointer form of any_cast gives null on an empty or different message, so a wrong type
  // fails the check instead of throwing.
  const auto* sel = std::any_cast<SelectionMsg>(&keep);
  ASSERT_NE(sel, nullptr);
  EXPECT_TRUE(sel->keep_open);
  EXPECT_EQ(sel->value->Insert(), "b");
  EXPECT_TRUE(m.IsOpen());

  // A letter is not the popup's: it reaches the composer.
  EXPECT_FALSE(m.Update(KeyOf('x', 0, "x")).second);

  auto [done, h3] = m.Update(KeyOf(tu::kKeyEnter));
  EXPECT_TRUE(h3);
  ASSERT_NE(std::any_cast<SelectionMsg>(&done), nullptr);
  EXPECT_FALSE(std::any_cast<SelectionMsg>(&done)->keep_open);
  EXPECT_FALSE(m.IsOpen());

  // Closed: nothing is handled.
  EXPECT_FALSE(m.Update(KeyOf(tu::kKeyDown)).second);

  // None of a, b and c matches, so Enter is consumed without a message.
  m.Open("zzz");
  auto [none, h4] = m.Update(KeyOf(tu::kKeyEnter));
  EXPECT_TRUE(h4);
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(m.Selected(), -1);
  // That Esc is still handled shows the Enter before it left the popup open, since a closed one
  // handles no key.
  auto [closed, h5] = m.Update(KeyOf(tu::kKeyEsc));
  EXPECT_TRUE(h5);
  EXPECT_NE(std::any_cast<ClosedMsg>(&closed), nullptr);
  EXPECT_FALSE(m.IsOpen());
}

TEST(CompletionsTest, WindowFollowsSelection) {
  std::vector<std::string> paths;
  for (int i = 1; i <= 25; ++i) paths.push_back("f" + std::to_string(100 + i));
  Model m;
  m.SetItems(Files(paths));
  m.Open("");
  EXPECT_EQ(m.Height(), 10);
  // Fourteen steps from index 0 select index 14, "f115". A ten-row window ending there starts at
  // index 5, "f106".
  for (int i = 0; i < 14; ++i) m.Update(KeyOf(tu::kKeyDown));
  std::string out = m.Render(20);
  auto lines = tu::Wrap(out, 1000);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_NE(lines.front().find("f106"), std::string::npos);
  EXPECT_NE(lines.back().find("f115"), std::string::npos);
  m.Close();
  EXPECT_EQ(m.Render(20), "");
}

// Positions count runes, not bytes or cells: in "a界b" position 2 is the b, which sits in cell 3
// and joins the wide character's range to give [1, 4).
TEST(CompletionsTest, MatchedCellRanges) {
  struct Case {
    std::string_view label;
    std::vector<int> positions;
    int limit;
    std::vector<std::pair<int, int>> want;
  } cases[] = {
      {"abcdef", {0, 1, 3}, 10, {{0, 2}, {3, 4}}},
      // a wide character takes both its cells
      {"a界b", {1}, 10, {{1, 3}}},
      {"a界b", {1, 2}, 10, {{1, 4}}},
      // cut at the shown width
      {"abcdefgh", {5, 6, 7}, 6, {{5, 6}}},
      {"abcdefgh", {7}, 6, {}},
      {"ab", {5}, 10, {}},
      {"ab", {}, 10, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchedCellRanges(c.label, c.positions, c.limit), c.want) << c.label;
  }
}

TEST(CompletionsTest, RowIsPaddedToWidthAndCut) {
  Styles st;
  // The match style needs something to emit, as the test looks for an escape sequence in the row.
  st.Match.fg = tu::Color::Indexed(1);
  std::string row = RenderRow(st, {0}, "abcdefghijkl", "", false, 8);
  EXPECT_EQ(tu::StringWidth(row), 8);
  EXPECT_NE(row.find("…"), std::string::npos);
  EXPECT_NE(row.find("\x1b["), std::string::npos);  // the match is styled
  EXPECT_EQ(tu::StringWidth(RenderRow(st, {}, "ab", "detail", true, 30)), 30);
  EXPECT_EQ(RenderRow(st, {}, "ab", "", false, 0), "");
}

}  // namespace
}  // namespace oru::ui::tui::completions
