/*
 * Runs the CodeGraph tool from JSON arguments to result text against an in-memory querier, so
 * decoding, checking, the lookup by folder and the wrapping of the report are tested without a
 * real index. A fixture holds the context, the fake and the list of folders asked for; its runner
 * builds a new tool per call from the context as it stands, so a test changes the context first.
 * Tests then compare the result text with the queries the fake recorded.
 */
#include "tools/code/graph/graph.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/tooltest/fakes.h"

namespace oru::tools::code::graph {
namespace {

// Records the query before choosing the answer, so a failing call is seen too. A non-empty error
// takes precedence over the report.
class FakeQuerier : public Querier {
 public:
  base::Result<std::string> Query(const base::Context&, const graph::Query& q) override {
    std::lock_guard lock(mu);
    seen.push_back(q);
    if (!error.empty()) return base::Error::New(error);
    return report;
  }
  std::mutex mu;
  std::vector<graph::Query> seen;
  std::string error;
  std::string report = "CodeGraph status: ready";
};

struct Fixture {
  Fixture() {
    tctx.code_enabled = true;
    tctx.work_dir = "/ws";
  }
  // The returned function captures this fixture, so the fixture must outlive the tool. Only "/ws"
  // has a querier; another folder gets null, the sign that no code graph serves it.
  QuerierFor Source() {
    return [this](std::string_view dir) -> std::shared_ptr<Querier> {
      asked.emplace_back(dir);
      return dir == "/ws" ? querier : nullptr;
    };
  }
  // Refusals come back as a result with is_error set, which is why the outer Result is
  // dereferenced unchecked. The base request supplies further fields such as the session id; its
  // name and arguments are overwritten.
  sd::ToolResult Run(const std::string& args, const sd::ToolRequest& base = {}) {
    sd::ToolRequest r = base;
    r.name = "CodeGraph";
    r.arguments = base::RawJson::Unchecked(args);
    return *New(tctx, Source())->Execute(base::Context::Background(), r);
  }
  ToolContext tctx;
  std::shared_ptr<FakeQuerier> querier = std::make_shared<FakeQuerier>();
  std::vector<std::string> asked;
};

std::string Text(const sd::ToolResult& r) { return r.content.at(0).text->text; }

TEST(CodeGraph, NormalisesTheQueryAndReturnsTheReport) {
  Fixture f;
  // The byte 0xFF cannot occur in UTF-8, so the result must carry U+FFFD (EF BF BD) in its place.
  f.querier->report = "CodeGraph callers: Run\nbad \xff byte";
  auto r = f.Run(R"({"operation":"  CALLERS ","target":" Run ","path":" a.go ","limit":3})");
  ASSERT_FALSE(r.is_error) << Text(r);
  EXPECT_EQ(Text(r), "CodeGraph callers: Run\nbad \xEF\xBF\xBD byte");
  ASSERT_EQ(f.querier->seen.size(), 1u);
  // The operation is trimmed and lowercased, "  CALLERS " to "callers", while the target is only
  // trimmed: " Run " keeps its capital. Fields not named here must arrive with their defaults.
  EXPECT_EQ(f.querier->seen[0], (Query{.operation = "callers", .target = "Run", .path = "a.go",
                                       .limit = 3}));

  // An empty object, a blank operation and an empty argument text all fall back to "status".
  for (const char* args : {"{}", R"({"operation":"   "})", ""}) {
    EXPECT_FALSE(f.Run(args).is_error) << args;
    EXPECT_EQ(f.querier->seen.back().operation, "status") << args;
  }
  // A target that hubs has no use for is accepted, not refused.
  EXPECT_FALSE(f.Run(R"({"operation":"hubs","target":"ignored"})").is_error);
  EXPECT_FALSE(f.Run(R"({"operation":"explore","target":"parse"})").is_error);
  EXPECT_FALSE(f.Run(R"({"operation":"at","path":"a.go","line":7})").is_error);
  EXPECT_EQ(f.querier->seen.back().line, 7);
}

TEST(CodeGraph, RefusalsUseTheirTexts) {
  struct Case {
    std::string args, want;
  } cases[] = {
      {"[1]", "Tool error: invalid arguments JSON: "},
      {R"({"operation":"status","uri":"x"})", "Tool error: uri is not an argument of this tool"},
      {R"({"operation":7})", "Tool error: invalid arguments JSON: "},
      {R"({"operation":"at","path":"a.go","line":0})",
       "Tool error: path and a positive line are required"},
      {R"({"operation":"at","path":"a.go","line":-2})",
       "Tool error: path and a positive line are required"},
      {R"({"operation":"at","line":4})", "Tool error: path and a positive line are required"},
      {R"({"operation":"file"})", "Tool error: path is required"},
      {R"({"operation":"path","from":"a"})", "Tool error: from and to are required"},
      {R"({"operation":"impact","target":"  "})", "Tool error: target is required"},
      {R"({"operation":"tests"})", "Tool error: target is required"},
      {R"({"operation":"who"})",
       "Tool error: operation must be search, explore, callers, callees, impact, file, at, "
       "children, tests, implements, hubs, packages, path, or status"},
  };
  // Each case gets its own fixture, so the list of asked folders starts empty.
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.Run(c.args);
    EXPECT_TRUE(r.is_error) << c.args;
    // Only the start is compared, because the JSON refusals go on with the parser's detail.
    EXPECT_TRUE(Text(r).starts_with(c.want)) << c.args << " -> " << Text(r);
    // No folder was asked for, so the arguments are judged before the querier is looked up.
    EXPECT_TRUE(f.asked.empty()) << c.args;
  }
}

TEST(CodeGraph, UnavailableSurfaceGraphOrQuerierError) {
  Fixture off;
  off.tctx.code_enabled = false;
  EXPECT_EQ(Text(off.Run(R"({"operation":"status"})")),
            "Tool error: the code surface is unavailable in this workspace (not a Git working tree)");

  Fixture elsewhere;
  elsewhere.tctx.work_dir = "/other";
  auto r = elsewhere.Run(R"({"operation":"status"})");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(Text(r), "Tool error: the code graph is unavailable in this workspace");

  Fixture none;
  // Here the function itself is null. Calling an empty std::function throws, so the tool has to
  // test it first; the text is the same as for a folder without a querier.
  auto bare = New(none.tctx, nullptr);
  sd::ToolRequest req;
  req.arguments = base::RawJson::Unchecked("{}");
  EXPECT_EQ(Text(*bare->Execute(base::Context::Background(), req)),
            "Tool error: the code graph is unavailable in this workspace");

  Fixture failing;
  failing.querier->error = "index store is closed";
  EXPECT_EQ(Text(failing.Run(R"({"operation":"hubs"})")), "Tool error: index store is closed");
}

TEST(CodeGraph, RebindAsksForTheNewWorkFolder) {
  Fixture f;
  ToolContext other = f.tctx;
  other.work_dir = "/other";
  // Built for "/other" and rebound to "/ws": the querier function is carried over, and the one
  // recorded folder shows that the lookup waits for Execute instead of happening in New or Rebind.
  auto tool = New(other, f.Source())->Rebind(f.tctx);
  sd::ToolRequest req;
  req.arguments = base::RawJson::Unchecked("{}");
  EXPECT_FALSE(tool->Execute(base::Context::Background(), req)->is_error);
  EXPECT_EQ(f.asked, std::vector<std::string>{"/ws"});
}

TEST(CodeGraph, LongReportSpills) {
  Fixture f;
  auto artifacts = std::make_shared<tooltest_fakes::MemoryArtifacts>();
  f.tctx.artifacts = artifacts;
  // 40000 bytes are too many to return inline, so the result is marked truncated and one artifact
  // is stored.
  f.querier->report = std::string(40000, 'x');
  sd::ToolRequest req;
  req.session_id = sd::SessionID("ses-1");
  auto r = f.Run(R"({"operation":"status"})", req);
  ASSERT_FALSE(r.is_error);
  EXPECT_TRUE(r.truncated);
  ASSERT_EQ(artifacts->data.size(), 1u);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(artifacts->data.begin()->second.second.name.rfind("code-graph-read", 0), 0u)
      << artifacts->data.begin()->second.second.name;
}

TEST(CodeGraph, Definition) {
  ToolContext tctx;
  tctx.artifact_inline_limit = 99;
  auto tool = New(tctx, nullptr);
  auto d = tool->Definition();
  EXPECT_EQ(d.name, "CodeGraph");
  EXPECT_TRUE(d.defer);
  EXPECT_FALSE(d.always_load);
  EXPECT_EQ(d.output.inline_limit, 99);
  auto schema = nlohmann::json::parse(d.parameters.Bytes());
  // The schema requires the operation although Execute takes its absence as "status".
  EXPECT_EQ(schema["required"], nlohmann::json::array({"operation"}));
  EXPECT_EQ(schema["properties"].size(), 7u);
  EXPECT_EQ(schema["properties"]["line"]["type"], "integer");
  EXPECT_EQ(tool->DefinitionForModel(sd::Model{}), d);
}

}  // namespace
}  // namespace oru::tools::code::graph
