/*
 * Checks which commands are suggested for the composer's text, how a typed command is matched and
 * run, and how the inline menu's stack of frames changes. The fixture replaces the model's command
 * table with a small one whose names, alias and templates overlap on "mo". One test sets the
 * composer's text directly, two type keys through the model, and the last works on a bare menu
 * stack.
 */
#include <gtest/gtest.h>

#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

using testing::ModelFixture;

st::SlashMenuEntry Spec(std::string name, std::vector<std::string> aliases = {}) {
  st::SlashMenuEntry e;
  e.name = std::move(name);
  e.aliases = std::move(aliases);
  return e;
}

struct SlashFixture : ModelFixture {
  SlashFixture() {
    m->slash_specs = {Spec("/compact"), Spec("/model", {"/models"}), Spec("/gomod"),
                      Spec("/sessions", {"/mo"}), Spec("/help")};
    // Indexes already in the map would point into the table just replaced, so they go before the
    // new ones are entered.
    m->slash_by_name.clear();
    int i = 0;
    for (const auto& s : m->slash_specs) {
      m->slash_by_name[s.name] = i;
      // An alias yields to a key already present, while the assignment above lets a name take over
      // an earlier alias.
      for (const auto& a : s.aliases) m->slash_by_name.try_emplace(a, i);
      ++i;
    }
    // Here i is 5, one past the last spec, so the name can be looked up but has no row to suggest.
    m->slash_by_name["/find"] = i;  // hidden
    m->config.prompt_templates = {{"review", "Review the diff"}, {"mocks", "Write mocks"}};
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& s : m->SlashSuggestions()) out.push_back(s.name);
    return out;
  }
};

TEST(SlashSuggestionsTest, PrefixBeforeSubstringAndTemplates) {
  SlashFixture f;
  // "/sessions" is found through its alias "/mo"; "/gomod" holds "mo" but not "/mo" and is left
  // out.
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"/mo", {"/model", "/sessions", "/mocks"}},
      {"  /MO ", {"/model", "/sessions", "/mocks"}},
      {"/", {"/compact", "/model", "/gomod", "/sessions", "/help", "/review", "/mocks"}},
      {"//mo", {}},
      {"/model x", {}},
      {"", {}},
      {"/find", {}},  // hidden
  };
  for (const auto& c : cases) {
    f.m->composer.input = c.text;
    EXPECT_EQ(f.Names(), c.want) << c.text;
  }
  // The same text gave three names above, so an empty list here can only come from Close.
  f.m->composer.input = "/mo";
  f.m->menu.Close();
  EXPECT_TRUE(f.Names().empty());  // dismissed until the text changes

  // A match is trimmed and lower-cased, an alias comes back as itself, and an empty string means
  // no match.
  struct Exact {
    std::string text, want;
  } exact[] = {{"/find", "/find"}, {"  /FIND ", "/find"}, {"/models", "/models"},
               {"/find x", ""},    {"/nope", ""},         {"", ""}};
  for (const auto& e : exact) EXPECT_EQ(f.m->ExactSlashName(e.text), e.want) << e.text;
}

TEST(SlashMenuTest, FollowsTheComposerAndCloses) {
  SlashFixture f;
  f.Type("/");
  ASSERT_EQ(f.m->menu.frames.size(), 1u);
  EXPECT_EQ(f.m->menu.frames[0].kind, "slash");
  f.Type("m");
  f.Type("o");
  EXPECT_EQ(f.m->composer.input, "/mo");
  EXPECT_EQ(f.m->menu.frames[0].input, "/mo");
  f.Key("down");  // the Models tab, where "/model" leads, holds one row
  EXPECT_EQ(f.m->menu.frames[0].selected_idx, 0);
  f.Type("x");  // no command holds "/mox"
  EXPECT_TRUE(f.m->menu.frames.empty());
  EXPECT_TRUE(f.m->menu.dismissed);
  f.Key("backspace");
  ASSERT_EQ(f.m->menu.frames.size(), 1u);  // the next change looks again
  platform::termui::KeyMsg tab;
  tab.key.code = platform::termui::kKeyTab;
  f.Feed(tab);
  EXPECT_EQ(f.m->composer.input, "/model");
  f.Type(" ");
  f.Type("x");  // an argument: the menu closes, the text stays
  EXPECT_TRUE(f.m->menu.frames.empty());
  EXPECT_EQ(f.m->composer.input, "/model x");
}

TEST(SlashMenuTest, EnterRunsTheExactCommandAndFindOpens) {
  SlashFixture f;
  for (char c : std::string_view("/find")) f.Type(std::string(1, c));
  EXPECT_TRUE(f.m->menu.frames.empty());  // hidden command: nothing to suggest
  f.Key("enter");
  EXPECT_EQ(f.m->modal, "find");
  f.Key("esc");

  // Starts again from empty text, so the argument "bug" must come from this second typing.
  f.m->composer.SetText("");
  for (char c : std::string_view("/find bug")) f.Type(std::string(1, c));
  f.Key("enter");
  EXPECT_EQ(f.m->modal, "find");
  EXPECT_EQ(f.m->find.query, "bug");
}

TEST(MenuStackTest, PopDropClose) {
  InlineMenuModel m;
  EXPECT_FALSE(m.Pop().second);
  m.Push(MenuFrame{"slash", "tab1"});
  // The bottom frame cannot be popped, so the stack still holds it afterwards.
  EXPECT_FALSE(m.Pop().second);
  EXPECT_EQ(m.frames.size(), 1u);
  m.Push(MenuFrame{"models", ""});
  auto [popped, ok] = m.Pop();
  EXPECT_TRUE(ok);
  EXPECT_EQ(popped.kind, "models");
  // Drop and Close both empty the stack and remember the tab, but only Close marks the menu
  // dismissed.
  m.Drop();
  EXPECT_TRUE(m.frames.empty());
  EXPECT_EQ(m.last_tab, "tab1");
  EXPECT_FALSE(m.dismissed);
  m.Push(MenuFrame{"slash", "tab2"});
  m.Close();
  EXPECT_TRUE(m.dismissed);
  EXPECT_EQ(m.last_tab, "tab2");

  // An empty query matches everything; "DAR" matches "dark" whatever the case.
  EXPECT_TRUE(ItemMatches("", "x", ""));
  EXPECT_TRUE(ItemMatches("DAR", "Theme", "dark"));
  EXPECT_FALSE(ItemMatches("zz", "Theme", "dark"));
}

}  // namespace
}  // namespace oru::ui::tui
