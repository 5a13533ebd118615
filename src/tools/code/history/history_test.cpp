/*
 * Tests the CodeHistory tool in two ways: with a fake reader, for the rendering, the limits and
 * the refusals, and over a real session store in a temporary folder, for the path from the stored
 * events to the result. The fake keeps each query it receives, so a test can check what the tool
 * made of the arguments as well as the text it returned. The store tests also put a failing event
 * log under the manager to follow an error upwards.
 */
#include "tools/code/history/history.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/session/test_util.h"

namespace oru::tools::code::history {
namespace {

// Session and query are recorded before the error is considered, so an empty record proves that
// the tool refused the call without asking the reader.
class FakeReader : public Reader {
 public:
  base::Result<std::vector<ch::Change>> History(const base::Context&, const sd::SessionID& session,
                                                const ch::Query& query) override {
    sessions.push_back(session.String());
    queries.push_back(query);
    if (!error.empty()) return base::Error::New(error);
    return changes;
  }
  std::vector<std::string> sessions;
  std::vector<ch::Query> queries;
  std::vector<ch::Change> changes;
  std::string error;
};

struct Fixture {
  // Taking the reader as a parameter lets a test pass null; the other overload uses the fixture's
  // fake. Refusals are results too, hence the unchecked dereference.
  sd::ToolResult Run(const std::string& args, std::shared_ptr<Reader> r) {
    sd::ToolRequest req;
    req.name = "CodeHistory";
    req.session_id = sd::SessionID("ses-1");
    req.arguments = base::RawJson::Unchecked(args);
    return *New(ToolContext{}, std::move(r))->Execute(base::Context::Background(), req);
  }
  sd::ToolResult Run(const std::string& args) { return Run(args, reader); }
  std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
};

std::string Text(const sd::ToolResult& r) { return r.content.at(0).text->text; }

TEST(CodeHistoryTool, RendersTheReadersChangesInOrder) {
  Fixture f;
  // The first hunk has both sides and renders a "-" and a "+" line; the second has no old text and
  // renders only "+". The user's intent appears as "said:" and the final flag as "(latest)".
  f.reader->changes = {
      {.path = "a.go", .round = 1, .hunks = {{1, 1, "old", "new \xff"}}},
      {.path = "a.go", .round = 2, .user_intent = "again", .hunks = {{2, 2, "", "x"}}, .final = true},
  };
  auto r = f.Run(R"({"path":"  a.go ","symbol":" Run ","limit":5})");
  ASSERT_FALSE(r.is_error) << Text(r);
  EXPECT_EQ(Text(r),
            "#1 a.go\n@@ 1-1 @@\n- old\n+ new \xEF\xBF\xBD\n\n#2 a.go (latest)\nsaid: again\n@@ 2-2 @@\n+ x");
  // Path and symbol were both given, and the path becomes the source.
  EXPECT_EQ(r.metadata.at("source"), "a.go");
  ASSERT_EQ(f.reader->queries.size(), 1u);
  EXPECT_EQ(f.reader->sessions[0], "ses-1");
  EXPECT_EQ(f.reader->queries[0].path, "a.go");
  EXPECT_EQ(f.reader->queries[0].symbol, "Run");
  EXPECT_EQ(f.reader->queries[0].limit, 5);
}

TEST(CodeHistoryTool, LimitsAndNoMatchTexts) {
  Fixture f;
  // A missing limit, 0 and -3 become the default of 20; 250 is cut to 100, and 100 itself passes
  // unchanged.
  for (auto [args, want] : std::vector<std::pair<std::string, int>>{
           {R"({"path":"a"})", 20}, {R"({"path":"a","limit":0})", 20},
           {R"({"path":"a","limit":-3})", 20}, {R"({"path":"a","limit":250})", 100},
           {R"({"path":"a","limit":100})", 100}}) {
    f.Run(args);
    // The fixture is shared by the loop, so the newest query is the last one.
    EXPECT_EQ(f.reader->queries.back().limit, want) << args;
  }
  EXPECT_EQ(Text(f.Run(R"({"path":"src/a.go"})")), "No recorded edits match src/a.go in this session.");
  // The blank path is trimmed away, which leaves the symbol to name the source in both the text
  // and the metadata.
  auto sym = f.Run(R"({"path":"  ","symbol":"parseArgs"})");
  EXPECT_FALSE(sym.is_error);
  EXPECT_EQ(Text(sym), "No recorded edits match symbol:parseArgs in this session.");
  EXPECT_EQ(sym.metadata.at("source"), "symbol:parseArgs");
}

TEST(CodeHistoryTool, RefusalsUseTheirTexts) {
  struct Case {
    std::string args, want;
  } cases[] = {
      {"[]", "Tool error: invalid arguments JSON: json: arguments are not an object"},
      {R"({"path":"a.go","file":"a.go"})", "Tool error: file is not an argument of this tool"},
      {R"({"query":"x"})", "Tool error: query is not an argument of this tool"},
      {R"({"filepath":"x"})", "Tool error: filepath is not an argument of this tool"},
      {R"({"path":3})", "Tool error: invalid arguments JSON: "},
      {R"({"limit":1.5,"path":"a"})", "Tool error: invalid arguments JSON: "},
      {R"({"path":" ","symbol":"\t"})", "Tool error: path or symbol is required"},
      {"", "Tool error: path or symbol is required"},
  };
  // An empty argument text counts as no arguments, so it is refused for the missing path or symbol
  // and not as bad JSON. A limit of 1.5 is refused because the field is an integer, not rounded.
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.Run(c.args);
    EXPECT_TRUE(r.is_error) << c.args;
    EXPECT_TRUE(Text(r).starts_with(c.want)) << c.args << " -> " << Text(r);
    // The reader must not have been asked for a refused call.
    EXPECT_TRUE(f.reader->queries.empty()) << c.args;
  }
  Fixture f;
  // The arguments are valid here, so the call gets as far as the check for a missing reader.
  EXPECT_EQ(Text(f.Run(R"({"path":"a"})", nullptr)),
            "Tool error: session edit history is unavailable");
  // The reader's message must come through whole, with only the "Tool error: " prefix added.
  f.reader->error = "load session ses-1: database is locked";
  auto r = f.Run(R"({"path":"a"})");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(Text(r), "Tool error: load session ses-1: database is locked");
}

namespace st = store::session::testing;

// Fails the read of events by type and leaves the other store calls to the base class, so a
// manager can be opened over it and the error appears only when the history is read.
class BrokenLog : public st::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  base::Result<void> VisitEventsAfterByType(const base::Context&, const sd::SessionID&, uint64_t,
                                            const std::vector<sd::EventType>&,
                                            const store::session::EventVisitor&) override {
    return base::Error::New("database disk image is malformed");
  }
};

class CodeHistoryOverSessions : public st::TempDirTest {};

TEST_F(CodeHistoryOverSessions, ReadsTheStoreAndPassesItsErrorUnchanged) {
  auto store = st::OpenStore(root_ + "/data");
  ASSERT_TRUE(store.manager);
  auto ctx = base::Context::Background();
  // A session with no recorded edits, which must give the no-match text and not an error.
  auto handle = store.manager->CreateSession(ctx, "quiet");
  ASSERT_TRUE(handle);
  sd::ToolRequest req;
  req.session_id = (*handle)->ID();
  req.arguments = base::RawJson::Unchecked(R"({"path":"a.go"})");
  auto r = NewOverSessions(ToolContext{}, store.manager)->Execute(ctx, req);
  EXPECT_FALSE(r->is_error);
  EXPECT_EQ(Text(*r), "No recorded edits match a.go in this session.");

  // Opened over the same events and the same folder, so the request with the first manager's
  // session id can be sent again.
  auto broken = store::session::Manager::New(std::make_shared<BrokenLog>(store.events),
                                             root_ + "/data", {});
  ASSERT_TRUE(broken);
  auto failed = NewOverSessions(ToolContext{}, *broken)->Execute(ctx, req);
  EXPECT_TRUE(failed->is_error);
  // The log's error passes through the code history, the store reader and the tool without added
  // wording, apart from the prefix.
  EXPECT_EQ(Text(*failed), "Tool error: database disk image is malformed");
}

TEST(CodeHistoryTool, Definition) {
  // The definition does not depend on the reader, so null is enough.
  auto tool = New(ToolContext{}, nullptr);
  auto d = tool->Definition();
  EXPECT_EQ(d.name, "CodeHistory");
  EXPECT_TRUE(d.defer);
  EXPECT_TRUE(d.description.ends_with(
      "Use it to answer \"what did we try before\" or \"which version was kept\"."));
  auto schema = nlohmann::json::parse(d.parameters.Bytes());
  // Both path and symbol are optional in the schema; that one of them is needed is a rule only
  // Execute enforces.
  EXPECT_FALSE(schema.contains("required"));
  EXPECT_EQ(schema["properties"].size(), 3u);
  EXPECT_EQ(tool->DefinitionForModel(sd::Model{}), d);
  EXPECT_EQ(tool->Rebind(ToolContext{})->Definition(), d);
}

}  // namespace
}  // namespace oru::tools::code::history
