#include "tools/search/toolsearch/toolsearch.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace oru::tools::toolsearch {
namespace {

sd::ToolDefinition Def(std::string name, std::string desc = "", std::string hint = "") {
  sd::ToolDefinition d;
  d.name = std::move(name);
  d.description = std::move(desc);
  d.search_hint = std::move(hint);
  d.parameters = base::RawJson::Unchecked(R"({"type":"object"})");
  return d;
}

class FakeSource : public Source, public availabilitySource, public pendingSource {
 public:
  void Activate(const sd::SessionID& s, const std::vector<std::string>& names) override {
    activated[s.String()] = names;
  }
  std::vector<sd::ToolDefinition> DeferredDefinitions() override { return defs; }
  std::optional<std::string> AvailableName(std::string_view n) override {
    if (n == "read" || n == "Read") return "Read";
    return std::nullopt;
  }
  std::vector<std::string> PendingServers() override { return pending; }
  std::vector<sd::ToolDefinition> defs;
  std::vector<std::string> pending;
  std::map<std::string, std::vector<std::string>> activated;
};

std::vector<std::string> Names(const std::vector<sd::ToolDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

int ScoreOf(const sd::ToolDefinition& d, std::string_view q) {
  // A single candidate is kept when it scores; compare two to read relative scores.
  return Search({d}, q, 20).size();
}

TEST(ToolSearchRanking, ExactAndKeywordQueries) {
  std::vector<sd::ToolDefinition> defs = {Def("Bar"), Def("Foo")};
  EXPECT_EQ(Names(Search(defs, "select:Foo, bar,foo", 1)),
            (std::vector<std::string>{"Bar", "Foo"}));
  EXPECT_TRUE(Search(defs, "Select:Foo", 5).empty());  // one keyword "select:foo"

  // Native web_fetch: word "fetch" exact (10) + description word (2) = 12, ties with the MCP
  // tool's exact word (12) and sorts by name; WebFetch only contains it (5).
  std::vector<sd::ToolDefinition> fetchers = {Def("WebFetch"), Def("mcp__srv__fetch_url"),
                                              Def("web_fetch", "Fetch a page"),
                                              Def("zz", "prefetching only")};
  EXPECT_EQ(Names(Search(fetchers, "fetch", 5)),
            (std::vector<std::string>{"mcp__srv__fetch_url", "web_fetch", "WebFetch"}));
  fetchers[2].description = "";
  EXPECT_EQ(Names(Search(fetchers, "fetch", 5))[0], "mcp__srv__fetch_url");

  std::vector<sd::ToolDefinition> slack = {Def("a", "posts to slack"), Def("b", "slacking off"),
                                           Def("c", "nothing")};
  EXPECT_EQ(Names(Search(slack, "+slack", 5)), std::vector<std::string>{"a"});
  EXPECT_EQ(ScoreOf(Def("x", "", "re-read files"), "read"), 1);
  EXPECT_EQ(ScoreOf(Def("x", "a reader"), "read"), 0);

  std::vector<sd::ToolDefinition> many;
  for (int i = 0; i < 30; ++i) many.push_back(Def(fmt::format("tool_{:02}", i)));
  EXPECT_EQ(Search(many, "tool", 5).size(), 5u);
}

sd::ToolRequest Call(std::string args) {
  sd::ToolRequest r;
  r.call_id = "c";
  r.name = "ToolSearch";
  r.session_id = sd::SessionID("s");
  r.arguments = base::RawJson::Unchecked(std::move(args));
  return r;
}

std::string Exec(Tool& tool, std::string args, bool* is_error = nullptr,
                 sd::ToolResult* out = nullptr) {
  auto r = tool.Execute(base::Context::Background(), Call(std::move(args)));
  EXPECT_TRUE(r);
  if (is_error) *is_error = r->is_error;
  if (out) *out = *r;
  return r->content.at(0).text->text;
}

TEST(ToolSearchTool, TextsAndActivation) {
  auto src = std::make_shared<FakeSource>();
  Tool tool(src);
  bool err = false;
  EXPECT_EQ(Exec(tool, "", &err).rfind("Invalid arguments JSON: ", 0), 0u);
  EXPECT_TRUE(err);
  EXPECT_EQ(Exec(tool, "[1]", &err).rfind("Invalid arguments JSON: ", 0), 0u);
  Tool none(nullptr);
  EXPECT_EQ(Exec(none, R"({"query":"x"})", &err),
            "Tool error: the deferred tool catalog is unavailable");

  EXPECT_EQ(Exec(tool, R"({"query":"x"})", &err),
            "No deferred tools are configured in this build.");
  EXPECT_FALSE(err);
  src->pending = {"a", "b"};
  EXPECT_EQ(Exec(tool, R"({"query":"x"})"),
            "No deferred tools are loaded yet.\nMCP servers still connecting: a, b. Their tools "
            "may appear after they finish; search again.");
  src->pending.clear();

  for (int i = 0; i < 150; ++i) src->defs.push_back(Def(fmt::format("t{:03}", i), "d"));
  std::string listing = Exec(tool, R"({"query":"  "})");
  EXPECT_EQ(listing.rfind("Deferred tools available by name: t000, t001", 0), 0u);
  EXPECT_NE(listing.find("t099, and 50 more\nSearch with a keyword, or select:Name1,Name2 to "
                         "load exact schemas."),
            std::string::npos);

  src->defs = {Def("Alpha", "first"), Def("Beta", "second")};
  EXPECT_EQ(Exec(tool, R"({"query":"select:Read"})"),
            "No deferred tool matched \"select:Read\". Available deferred tools: Alpha, Beta"
            "\nAlready available without loading: Read. Call them directly; ToolSearch only "
            "loads deferred tools.");
  EXPECT_TRUE(src->activated.empty());

  sd::ToolResult result;
  std::string loaded = Exec(tool, R"({"query":"select:beta,alpha"})", &err, &result);
  EXPECT_EQ(
      loaded,
      "<functions>\n"
      R"(<function>{"description":"first","name":"Alpha","parameters":{"type":"object"}}</function>)"
      "\n"
      R"(<function>{"description":"second","name":"Beta","parameters":{"type":"object"}}</function>)"
      "\n</functions>\n\nLoaded 2 deferred tool(s) for this session: Alpha, Beta. They are "
      "available with their full schemas on the next step.");
  EXPECT_EQ(src->activated.at("s"), (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(result.metadata.at("next_tool"), "Alpha,Beta");
  EXPECT_EQ(result.call_id, "c");
}

TEST(ToolSearchTool, Definition) {
  auto d = Tool(nullptr).Definition();
  EXPECT_TRUE(d.always_load);
  EXPECT_FALSE(d.defer);
  EXPECT_EQ(
      d.parameters.Bytes(),
      R"j({"properties":{"max_results":{"description":"Maximum number of matches (default 5, maximum 20)","type":"integer"},)j"
      R"("query":{"description":"Use select:Name1,Name2 for exact tools, or keywords. A +term must match","type":"string"}},)"
      R"("required":["query"],"type":"object"})");
  EXPECT_TRUE(sd::ValidateToolDefinition(d));
}

}  // namespace
}  // namespace oru::tools::toolsearch
