#include "agent/context/rules.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace oru::agent::context {
namespace {

namespace fs = std::filesystem;

std::string Names(const std::vector<sd::Rule>& rules) {
  std::string out;
  for (const auto& r : rules) {
    if (!out.empty()) out += ",";
    out += r.id.name;
  }
  return out;
}

TEST(ParseRulesTest, FormsTable) {
  struct Case {
    std::string name;
    std::string content;
    std::string want_names;
    std::vector<std::string> contents;
  } cases[] = {
      {"sections",
       "## Style\nUse tabs.\n\n## Tests\nwhen: paths=**/*.spec.ts\nMock nothing.\n",
       "Style,Tests",
       {"Use tabs.", "Mock nothing."}},
      {"text above headings",
       "Be brief.\n## A\none\n## #\nnameless\n",
       "rule_0,A,rule_2",
       {"Be brief.", "one", "nameless"}},
      {"applicability only", "## Only\nwhen: tools=bash\n## B\nb", "B", {"b"}},
      {"single hash is body",
       "## A\n# not a heading\ntext\n#### deep",
       "A",
       {"# not a heading\ntext\n#### deep"}},
      {"bullets",
       "- one\n* two\n\n- **Never** push",
       "item_0,item_1,item_2",
       {"one", "two", "Never** push"}},
      {"bare dash makes plain text", "- one\n-\n- two", "default", {"- one\n-\n- two"}},
      {"plain", "  Just be careful.\r\n", "default", {"Just be careful."}},
      {"empty", "  \n ", "", {}},
      {"binary", "\xff\xfe rules", "", {}},
      {"crlf sections", "## A\r\nline\r\n", "A", {"line"}},
  };
  for (const auto& c : cases) {
    auto rules = ParseRulesMarkdown(c.content, sd::kRuleScopeProject, 0);
    EXPECT_EQ(Names(rules), c.want_names) << c.name;
    for (size_t i = 0; i < rules.size() && i < c.contents.size(); ++i) {
      EXPECT_EQ(rules[i].content, c.contents[i]) << c.name;
      EXPECT_EQ(rules[i].priority, 10);
      EXPECT_EQ(rules[i].id.scope, sd::kRuleScopeProject);
    }
  }
}

TEST(ParseRulesTest, ApplicabilityLines) {
  struct Case {
    std::string line;
    std::vector<std::string> paths, tools;
  } cases[] = {
      {"when: paths=src/**/*.ts", {"src/**/*.ts"}, {}},
      {"When: paths=[ \"web/**\", \"docs/*.md\" ], tools=edit", {"web/**", "docs/*.md"}, {"edit"}},
      {"when: tools=bash, write, paths=scripts/**", {"scripts/**"}, {"bash", "write"}},
      {"when: files=*.ts", {}, {}},
      {"when: files=*.ts, x, tools='a'", {}, {"a"}},
  };
  for (const auto& c : cases) {
    auto rules = ParseRulesMarkdown("## R\n" + c.line + "\nbody", sd::kRuleScopeGlobal, 5);
    ASSERT_EQ(rules.size(), 1u) << c.line;
    EXPECT_EQ(rules[0].match.paths, c.paths) << c.line;
    EXPECT_EQ(rules[0].match.tools, c.tools) << c.line;
    EXPECT_EQ(rules[0].content, c.paths.empty() && c.tools.empty() ? c.line + "\nbody" : "body");
    EXPECT_EQ(rules[0].priority, 5);
  }
}

TEST(RuleMatchesTest, Table) {
  auto rule = [](std::vector<std::string> paths, std::vector<std::string> tools) {
    sd::Rule r;
    r.match.paths = std::move(paths);
    r.match.tools = std::move(tools);
    return r;
  };
  struct Case {
    std::string name;
    sd::Rule rule;
    std::string wd, request;
    std::vector<std::string> tools;
    bool want;
  } cases[] = {
      {"no match lists", rule({}, {}), "", "", {}, true},
      {"paths without candidates", rule({"src/**"}, {}), "", "fix it", {}, false},
      {"docs dir", rule({"docs/**"}, {}), "/home/u/proj/docs", "", {}, true},
      {"docs in request", rule({"docs/**"}, {}), "", "see docs/guide.md please", {}, true},
      {"url is no candidate", rule({"docs/**"}, {}), "", "https://x.org/docs/a.md", {}, false},
      {"trimmed word", rule({"src/*.go"}, {}), "", "edit `src/a.go`, then", {}, true},
      {"leading dot trimmed", rule({".github/**"}, {}), "", ".github/workflows/ci.yml", {}, false},
      {"suffix candidate", rule({"workflows/*.yml"}, {}), "", ".github/workflows/ci.yml", {}, true},
      {"backslashes", rule({"app/src"}, {}), "D:\\proj\\app\\src", "", {}, true},
      {"tool glob", rule({}, {"mcp__*"}), "", "", {"read", "mcp__gh__x"}, true},
      {"tool glob without tools", rule({}, {"mcp__*"}), "", "", {}, false},
      {"both needed", rule({"docs/**"}, {"edit"}), "/p/docs", "", {"read"}, false},
      {"case counts", rule({"Docs/**"}, {}), "/p/docs", "", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuleMatches(c.rule, c.wd, c.request, c.tools), c.want) << c.name;
  }
}

sd::Rule Rule(std::string scope, std::string name, std::string content, int64_t priority) {
  sd::Rule r;
  r.id = sd::RuleID{sd::RuleScope(scope), name};
  r.scope = sd::RuleScope(scope);
  r.content = std::move(content);
  r.priority = priority;
  return r;
}

TEST(RuleOrderTest, DedupClampAndRender) {
  auto sorted = DeduplicateAndSortRules(
      {Rule("global", "g", "Keep it\n\n short ", 10), Rule("project", "p", "Keep it short", 10),
       Rule("task", "t", "task rule", 10), Rule("global", "hi", "high", 30)});
  EXPECT_EQ(Names(sorted), "hi,t,p");
  EXPECT_EQ(Names(ClampRulesToBudget(sorted, 2, 0)), "hi,t");
  auto clamped = ClampRulesToBudget(
      {Rule("global", "big", std::string(700, 'x'), 1), Rule("global", "small", "ok", 1)}, 0, 100);
  EXPECT_EQ(Names(clamped), "small");
  EXPECT_EQ(RenderStickyRulesBlock(
                {Rule("global", "default", " a\nb ", 1), Rule("global", "item_0", "c", 1)}),
            "<sticky_rules>\nThe following active rules must be respected across all steps of "
            "your reasoning and tool calls:\n- a\nb\n- [item_0] c\n</sticky_rules>");
  EXPECT_EQ(RenderStickyRulesBlock({}), "");
}

TEST(RuleStoreTest, RevisionsAndScopes) {
  auto store = NewRuleStore();
  store->SetRule(Rule("session", "s", "x", 1));
  EXPECT_EQ(store->Revision(), 1u);
  EXPECT_TRUE(store->ResolveActiveRules({}, {}).empty());
  store->ClearSessionRules(sd::SessionID("none"));
  EXPECT_EQ(store->Revision(), 1u);
  store->SetSessionRule(sd::SessionID("s1"), Rule("global", "a", "x", 1));
  store->SetTaskRule(sd::TaskID("t1"), Rule("global", "b", "y", 1));
  auto all = store->ResolveActiveRules(sd::SessionID("s1"), sd::TaskID("t1"));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].scope, sd::kRuleScopeSession);
  EXPECT_EQ(all[0].revision, 2u);
  EXPECT_EQ(all[1].scope, sd::kRuleScopeTask);
  EXPECT_TRUE(store->ResolveActiveRules({}, {}).empty());
  store->ClearSessionRules(sd::SessionID("s1"));
  EXPECT_EQ(store->Revision(), 4u);
  store->ClearProjectRules();
  EXPECT_EQ(store->Revision(), 5u);
}

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(RuleStoreTest, LoadsGlobalAndNearestProjectFile) {
  testkit::TempDir tmp;
  fs::path home = tmp.Path() / "home";
  fs::path ws = tmp.Path() / "repo" / "pkg";
  Write(home / ".oru" / "RULES.md", "- g1\n- g2");
  Write(tmp.Path() / "repo" / "RULES.md", "outer");
  Write(ws / ".oru" / "RULES.MD", "## Style\nTabs.\n## Tests\nwhen: paths=**/*.spec.ts\nMocks.");
  auto store = LoadRuleStore(ws.string(), home.string());
  EXPECT_EQ(store->Revision(), 4u);
  auto rules = store->ResolveActiveRules({}, {});
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].id.name, "item_0");
  EXPECT_EQ(rules[0].revision, 1u);
  EXPECT_EQ(rules[2].id.name, "Style");
  EXPECT_EQ(rules[2].priority, 20);
  EXPECT_EQ(rules[3].revision, 4u);

  // Binary, huge and unreadable files never fail the load.
  Write(ws / ".oru" / "RULES.MD", std::string("\x00\xff\xfe", 3) + std::string(1 << 20, 'z'));
  auto binary = LoadRuleStore(ws.string(), (tmp.Path() / "nohome").string());
  EXPECT_EQ(binary->Revision(), 0u);

  sd::StickyRuleConfig cfg{true, 16, 2048};
  StickyRuleSource source(store.get(), cfg, {}, {});
  SourceInput in;
  in.working_directory = ws.string();
  auto sections = source.Build(base::Context::Background(), in);
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 1u);
  const auto& s = (*sections)[0];
  EXPECT_EQ(s.id, "sticky_rules");
  EXPECT_EQ(s.priority, 1);
  EXPECT_TRUE(s.required);
  EXPECT_TRUE(s.regenerable);
  EXPECT_FALSE(s.tail);
  EXPECT_EQ(s.content.find("Mocks."), std::string::npos);
  EXPECT_NE(s.content.find("- [Style] Tabs.\n"), std::string::npos);
  cfg.enabled = false;
  EXPECT_TRUE(
      StickyRuleSource(store.get(), cfg, {}, {}).Build(base::Context::Background(), in)->empty());
}

}  // namespace
}  // namespace oru::agent::context
