/*
 * Checks the edit history at two levels: most tests feed hand-built events straight to a Collector
 * or call Describe, and the last one sends such events through a real store and CodeHistory. Log
 * makes the events on a clock that moves one second per Tick, so expected times and event
 * positions can be counted out: User adds one event and one second, Edit three of each. Expected
 * results are mostly compared by the first line of Describe, which shows round, path and the
 * latest mark together.
 */
#include "agent/codehistory/codehistory.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/standard/receipts.h"
#include "foundation/standard/tool.h"
#include "store/session/test_util.h"

namespace oru::agent::codehistory {
namespace {

namespace st = store::session::testing;
using namespace std::chrono_literals;

const sd::Time kT0 = base::ParseRFC3339("2026-03-01T10:00:00Z").value();

// Builds a session's events in order, each a second after the last unless told.
struct Log {
  std::vector<sd::EventEnvelope> events;
  sd::Time clock = kT0;

  // Uses the time it is given and does not move the clock. The returned reference points into
  // events, so the next Add may invalidate it.
  sd::EventEnvelope& Add(std::string_view type, const nlohmann::json& payload, sd::Time at) {
    auto e = st::Event(type, st::Json(payload));
    e.timestamp = at;
    events.push_back(std::move(e));
    return events.back();
  }
  // Advances before returning, so the first event falls at kT0 plus one second and kT0 itself
  // stays earlier than every ticked event.
  sd::Time Tick() { return clock += 1s; }
  void User(std::string_view turn, std::string_view text) {
    auto n = st::TextNode("n" + std::to_string(events.size()), "", "message", "user", text, turn);
    n.created_at = Tick();
    Add("node_created", nlohmann::json(n), n.created_at);
  }
  // A call of tool name on path: the assistant's call, its start and its committed result.
  void Edit(std::string_view turn, std::string_view call, std::string_view path,
            const nlohmann::json& hunks, std::string_view name = "edit",
            std::string_view result_name = "edit") {
    // The same arguments go into the assistant's call and the start receipt, so Changes could find
    // the path through either.
    std::string args = nlohmann::json{{"path", path}, {"old", "a"}}.dump();
    auto n = st::TextNode("a" + std::to_string(events.size()), "", "message", "assistant", "", turn);
    n.message->content.push_back(
        sd::NewToolCallContent(std::string(call), std::string(name), base::RawJson::Unchecked(args), 0));
    n.created_at = Tick();
    Add("node_created", nlohmann::json(n), n.created_at);
    // The execution id is the call id with "x-" in front; tests that replace or add a result for a
    // call rely on that form.
    Start(turn, "x-" + std::string(call), call, name, args);
    // The result's name is passed apart from the call's, so a test can leave it blank and make
    // Changes fall back to the receipt's name.
    Result("x-" + std::string(call), call, result_name, hunks.dump());
  }
  void Start(std::string_view turn, std::string_view exec, std::string_view call,
             std::string_view name, std::string_view args) {
    sd::ToolExecutionReceipt r;
    r.execution_id = sd::ToolExecutionID(exec);
    r.turn_id = sd::TurnID(turn);
    r.call_id = std::string(call);
    r.tool_name = std::string(name);
    r.args = std::string(args);
    r.started_at = Tick();
    Add("tool_execution_started", nlohmann::json(r), r.started_at);
  }
  void Result(std::string_view exec, std::string_view call, std::string_view name,
              std::string_view diff) {
    sd::ToolResult r;
    r.execution_id = sd::ToolExecutionID(exec);
    r.call_id = std::string(call);
    r.name = std::string(name);
    // The hunks are JSON text held inside a string, so the Collector has to parse them a second
    // time after decoding the result.
    r.metadata["diff"] = std::string(diff);
    Add("tool_result_committed", nlohmann::json(r), Tick());
  }
  // Starts a fresh Collector for each query, as History does, and checks that Observe succeeds
  // even on events it passes over.
  std::vector<Change> Changes(const Query& q) const {
    Collector c;
    for (const auto& e : events) EXPECT_TRUE(c.Observe(e));
    return c.Changes(q);
  }
};

nlohmann::json OneHunk(std::string_view removed, std::string_view added, int line = 1) {
  return nlohmann::json::array(
      {{{"start_line", line}, {"end_line", line + 1}, {"removed", removed}, {"added", added}}});
}

// When a description has a single line, find returns npos and substr keeps the whole text.
std::vector<std::string> Heads(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(Describe(c).substr(0, Describe(c).find('\n')));
  return out;
}

TEST(Collector, KeepsOnlyEditResultsWithAStartAndAPath) {
  Log log;
  log.Edit("t1", "c1", "a.go", OneHunk("x", "y"));
  log.Edit("t1", "c2", "w.go", OneHunk("x", "y"), "write", "write");
  log.Edit("t1", "c3", "b.go", OneHunk("x", "y"), "edit", "");  // name from the start receipt
  log.Result("x-missing", "", "edit", OneHunk("x", "y").dump());  // no start event
  // No assistant call is logged for c4, so its path has to come from the receipt's arguments, here
  // under another key.
  log.Start("t1", "x-c4", "c4", "edit", R"({"file_path":"c.go"})");
  log.Result("other-exec", "c4", "edit", OneHunk("x", "y").dump());  // found by call id
  log.Edit("t1", "c5", "d.go", OneHunk("x", "y"));
  // Edit adds its result last, so back() is c5's result; its diff is replaced by blanks, which
  // count as no diff.
  log.events.back().payload = st::Json({{"execution_id", "x-c5"}, {"name", "edit"},
                                        {"metadata", {{"diff", "  "}}}});
  log.Edit("t1", "c6", "e.go", nlohmann::json::object());  // not a list of hunks
  log.Start("t1", "x-c7", "c7", "edit", R"({"path":"   "})");
  log.Result("x-c7", "c7", "edit", OneHunk("x", "y").dump());  // no path
  // Valid JSON but a plain string, so it parses and then fails to convert to a result.
  log.Add("tool_result_committed", "not a result", log.Tick());
  EXPECT_EQ(Heads(log.Changes({})),
            (std::vector<std::string>{"#1 a.go (latest)", "#1 b.go (latest)", "#1 c.go (latest)"}));
}

TEST(Collector, PathAndSymbolMatching) {
  Log log;
  // The doubled backslashes are JSON escapes in a raw string, so the recorded path is
  // docs\guide\index.md.
  log.Start("t1", "x1", "c1", "edit", R"({"path":"docs\\guide\\index.md"})");
  log.Result("x1", "c1", "edit", OneHunk("", "call parseArgs()").dump());
  // In turn: a bare file name, a partial path, a path longer than the recorded one, no filter, and
  // a path that matches only once trimmed and cleaned.
  for (std::string q : {"index.md", "guide/index.md", "C:/work/docs/guide/index.md", ".",
                        " docs/./guide/../guide/index.md "}) {
    auto got = log.Changes({.path = q});
    ASSERT_EQ(got.size(), 1u) << q;
    EXPECT_EQ(got[0].path, "docs/guide/index.md");
  }
  // One cuts a file name in the middle and the other differs in case; neither matches.
  for (std::string q : {"ndex.md", "Index.md"}) EXPECT_TRUE(log.Changes({.path = q}).empty()) << q;
  // Trimmed and lowered to "parse", which is found inside "call parseargs()", so part of a name is
  // enough.
  EXPECT_EQ(log.Changes({.symbol = " Parse "}).size(), 1u);
  EXPECT_TRUE(log.Changes({.symbol = "missing"}).empty());
  EXPECT_EQ(log.Changes({.path = "index.md", .symbol = "PARSEARGS"}).size(), 1u);
  // Both filters must hold: the symbol is there, but the path is not.
  EXPECT_TRUE(log.Changes({.path = "other.md", .symbol = "parse"}).empty());
}

TEST(Collector, RoundsFinalMarksAndLimit) {
  Log log;
  log.Edit("t1", "c1", "a.go", OneHunk("1", "2"));
  log.Edit("t1", "c2", "b.go", OneHunk("1", "2"));
  log.Edit("t1", "c3", "a.go", OneHunk("2", "3"));
  log.Edit("t1", "c4", "a.go", OneHunk("3", "4"));
  EXPECT_EQ(Heads(log.Changes({})), (std::vector<std::string>{"#1 a.go", "#1 b.go (latest)",
                                                              "#2 a.go", "#3 a.go (latest)"}));
  // The limit cuts from the old end and leaves the numbers alone, so the list starts at #2.
  EXPECT_EQ(Heads(log.Changes({.limit = 2})),
            (std::vector<std::string>{"#2 a.go", "#3 a.go (latest)"}));
}

TEST(Collector, SortsByCommitTimeKeepingEventOrderForTies) {
  Log log;
  log.Edit("t1", "c1", "a.go", OneHunk("1", "2"));
  log.Edit("t1", "c2", "b.go", OneHunk("1", "2"));
  log.Edit("t1", "c3", "c.go", OneHunk("1", "2"));
  // Each Edit adds a call, a start and a result, so the results sit at 2, 5 and 8. Moving b and c
  // to kT0 puts both before a, which stays at three seconds past, and leaves them tied with each
  // other.
  log.events[5].timestamp = kT0;       // b's result before a's
  log.events[8].timestamp = kT0;       // c's too, after b's in event order
  EXPECT_EQ(Heads(log.Changes({})), (std::vector<std::string>{"#1 b.go (latest)",
                                                              "#1 c.go (latest)",
                                                              "#1 a.go (latest)"}));
}

TEST(Collector, IntentIsTheNewestUserMessageOfTheTurnAtOrBeforeTheEdit) {
  Log log;
  log.User("t1", "first ask");
  log.User("t2", "other turn");
  log.User("t1", "  fix the parser  ");
  log.Edit("t1", "c1", "a.go", OneHunk("1", "2"));
  // Sent at second 7, after the result at second 6, so it must not be chosen although it is the
  // newest message of t1.
  log.User("t1", "sent after the edit");
  // Turn t3 has no user message, and words from other turns are not borrowed, so the intent stays
  // empty.
  log.Edit("t3", "c2", "b.go", OneHunk("1", "2"));
  auto got = log.Changes({});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].user_intent, "fix the parser");
  EXPECT_EQ(got[0].turn_id, sd::TurnID("t1"));
  EXPECT_EQ(got[0].call_id, "c1");
  EXPECT_EQ(got[1].user_intent, "");
}

TEST(Describe, RendersHeadTimeIntentAndHunks) {
  // With created_at and user_intent unset, the "at" and "said" lines are left out, and the newline
  // that ends the removed text adds no empty "- " line.
  Change c{.path = "p", .round = 2, .hunks = {{3, 4, "a\nb\n", "c"}}, .final = true};
  EXPECT_EQ(Describe(c), "#2 p (latest)\n@@ 3-4 @@\n- a\n- b\n+ c");
  // The extra half second shows that times are printed in whole seconds: 1500 ms past gives
  // 10:00:01.
  c.created_at = kT0 + 1500ms;
  c.user_intent = "rename it";
  c.final = false;
  // Empty removed text writes no "- " line, while the blank line inside the added text keeps its
  // own "+ ".
  c.hunks = {{1, 1, "", "x\n\ny"}};
  EXPECT_EQ(Describe(c), "#2 p\nat: 2026-03-01T10:00:01Z\nsaid: rename it\n@@ 1-1 @@\n+ x\n+ \n+ y");
}

class CodeHistoryStore : public st::TempDirTest {};

TEST_F(CodeHistoryStore, ReadsTheSessionsEventsFromARealStore) {
  auto store = st::OpenStore(root_ + "/data");
  ASSERT_TRUE(store.manager);
  auto ctx = base::Context::Background();
  auto handle = store.manager->CreateSession(ctx, "edits");
  ASSERT_TRUE(handle);
  sd::SessionID id = (*handle)->ID();
  auto last = store.manager->LastSeq(ctx, id);
  ASSERT_TRUE(last);
  Log log;
  log.User("t1", "make it faster");
  log.Edit("t1", "c1", "src/a.go", OneHunk("slow()", "fast()", 10));
  // The new session may already hold events, so numbering goes on from its last sequence number.
  uint64_t seq = *last;
  for (auto& e : log.events) {
    // Changes takes the session id from the start event's envelope, not from the receipt, so it is
    // set here for the check below.
    e.session_id = id;
    e.seq = ++seq;
  }
  ASSERT_TRUE(store.events->AppendEvents(ctx, log.events));

  CodeHistory history(store.manager);
  auto got = history.History(ctx, id, {.path = "a.go"});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].session_id, id);
  // The message is at second 1, the call at 2, the start at 3 and the result at 4; the change
  // carries the result's time.
  EXPECT_EQ(Describe((*got)[0]), "#1 src/a.go (latest)\nat: 2026-03-01T10:00:04Z\n"
                                 "said: make it faster\n@@ 10-11 @@\n- slow()\n+ fast()");

  // Without a manager the answer is an empty list, not an error.
  EXPECT_TRUE(CodeHistory(nullptr).History(ctx, id, {})->empty());
}

}  // namespace
}  // namespace oru::agent::codehistory
