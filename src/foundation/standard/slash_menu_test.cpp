#include "foundation/standard/slash_menu.h"

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/standard/prompt_records.h"

namespace oru::foundation::standard {
namespace {

TEST(SlashMenuTest, TableIntegrity) {
  const auto menu = SlashMenu();
  ASSERT_EQ(menu.size(), 43u);
  std::set<std::string> tabs;
  for (const auto& t : SlashTabs()) tabs.insert(t.id.String());
  ASSERT_EQ(tabs.size(), 6u);
  std::set<std::string> names;
  for (const auto& e : menu) {
    EXPECT_TRUE(tabs.count(e.tab.String())) << e.name;
    EXPECT_EQ("/" + e.action, e.name);
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    for (const auto& alias : e.aliases) EXPECT_TRUE(names.insert(alias).second) << alias;
  }
  EXPECT_TRUE(SlashMenuTab(SlashTabID("a2a")).empty());
  EXPECT_TRUE(SlashTabs()[4].panel);
}

TEST(SlashMenuTest, ContextTab) {
  const auto context = SlashMenuTab(SlashTabID("context"));
  ASSERT_EQ(context.size(), 12u);
  EXPECT_EQ(context.front().name, "/compact");
  EXPECT_EQ(context.back().name, "/abort");
  int hidden = 0;
  for (const auto& e : context) hidden += e.hidden ? 1 : 0;
  EXPECT_EQ(hidden, 5);
}

TEST(SlashMenuTest, Json) {
  const auto menu = SlashMenu();
  nlohmann::json j = menu[2];  // /update-models
  EXPECT_EQ(j["tuiOnly"], true);
  EXPECT_EQ(j["aliases"], nlohmann::json::array({"/pull-models"}));
  EXPECT_FALSE(j.contains("keys"));
  EXPECT_FALSE(j.contains("hidden"));
  EXPECT_EQ(j.get<SlashMenuEntry>(), menu[2]);
}

TEST(PromptRecordsTest, RuleMatchAndSectionJson) {
  EXPECT_TRUE(RuleMatch{}.MatchesAnything());
  EXPECT_FALSE((RuleMatch{{"src/**"}, {}}).MatchesAnything());
  SystemPromptSection s{.id = "base", .content = "x"};
  nlohmann::json j = s;
  EXPECT_FALSE(j.contains("retention"));
  EXPECT_FALSE(j.contains("freshness"));
  EXPECT_FALSE(j.contains("tail"));
  EXPECT_EQ(j.get<SystemPromptSection>(), s);
  Rule r{.id = RuleID{kRuleScopeProject, "style"}, .scope = kRuleScopeProject};
  EXPECT_FALSE(nlohmann::json(r).contains("match"));
}

}  // namespace
}  // namespace oru::foundation::standard
