#include "foundation/standard/session.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace oru::foundation::standard {
namespace {

Time At(int seconds) { return Time(std::chrono::seconds(1700000000 + seconds)); }

Node MessageNode(const char* id, const Role& role, int at, bool with_usage) {
  Node n;
  n.id = NodeID(id);
  n.type = role == kRoleAssistant ? kNodeAssistantMessage : kNodeUserMessage;
  n.message = Message{.id = MessageID(id), .role = role};
  if (with_usage) n.usage = Usage{.input_tokens = 10};
  n.created_at = At(at);
  return n;
}

TEST(CompactedAfterLastUsageTest, ComparesNewestCompactionWithNewestAssistantUsage) {
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    std::vector<int> compactions;
    bool want;
  };
  const Case cases[] = {
      {"no compaction", {MessageNode("a", kRoleAssistant, 5, true)}, {}, false},
      {"compaction, no assistant usage at all", {}, {3}, true},
      {"usage newer than compaction", {MessageNode("a", kRoleAssistant, 5, true)}, {3}, false},
      {"usage at the same time", {MessageNode("a", kRoleAssistant, 3, true)}, {3}, false},
      {"compaction newer than usage", {MessageNode("a", kRoleAssistant, 5, true)}, {1, 7}, true},
      {"assistant without usage does not count",
       {MessageNode("a", kRoleAssistant, 2, true), MessageNode("b", kRoleAssistant, 9, false)},
       {4},
       true},
      {"user node with usage does not count",
       {MessageNode("a", kRoleAssistant, 2, true), MessageNode("u", kRoleUser, 9, true)},
       {4},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionState state;
    for (const auto& n : c.nodes) state.nodes[n.id] = n;
    for (int at : c.compactions) state.compactions.push_back(Compaction{.created_at = At(at)});
    EXPECT_EQ(CompactedAfterLastUsage(state), c.want);
  }
}

TEST(SessionJsonTest, OriginOnlyForForks) {
  Session plain{.id = SessionID("ses_1"), .created_at = At(0), .updated_at = At(0)};
  EXPECT_FALSE(nlohmann::json(plain).contains("origin"));
  Session fork = plain;
  fork.origin = SessionOrigin{SessionID("ses_0"), NodeID("node-7")};
  nlohmann::json j = fork;
  EXPECT_EQ(j["origin"]["session_id"], "ses_0");
  EXPECT_EQ(j["origin"]["node_id"], "node-7");
  EXPECT_EQ(j.get<Session>(), fork);
}

TEST(SessionStateJsonTest, TurnFieldsFollowOmissionRules) {
  SessionState state;
  state.session.id = SessionID("ses_1");
  state.turn_status = kTurnPaused;
  state.pause_reason = kPauseApproval;
  state.nodes[NodeID("n1")] = MessageNode("n1", kRoleUser, 1, false);
  nlohmann::json j = state;
  EXPECT_EQ(j["turn_status"], "paused");
  EXPECT_EQ(j["pause_reason"], "approval");
  EXPECT_TRUE(j["nodes"].contains("n1"));
  for (const char* key : {"turn_started_at", "auto_resolved_approval", "tool_executions",
                          "processes", "usage", "compactions"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  EXPECT_EQ(j.get<SessionState>(), state);

  RuntimeProjection p;
  p.turn_status = kTurnRunning;
  nlohmann::json pj = p;
  EXPECT_FALSE(pj.contains("pause_reason"));
  EXPECT_FALSE(pj.contains("cumulative_usage"));
  EXPECT_EQ(pj["last_durable_seq"], 0);
}

TEST(TurnExitTest, ReasonForPause) {
  EXPECT_EQ(TurnExitReasonForPause(kPauseNeedsUser), "paused-needs-user");
  EXPECT_EQ(TurnExitReasonForPause(kPauseBlocked), "paused-blocked");
  EXPECT_EQ(TurnExitReasonForPause(kPauseStalled), "paused-stalled");
  EXPECT_EQ(TurnExitReasonForPause(kPauseResource), "paused-resource");
  EXPECT_EQ(TurnExitReasonForPause(kPauseUser), "paused");
  EXPECT_EQ(TurnExitReasonForPause(kPauseRecovery), "paused");
}

// Read straight from the text, a turn's snapshot is what from_json makes of it; what only
// from_json can decide is left to it.
TEST(TurnSnapshotTest, FromStrictObjectAgreesWithFromJson) {
  const char* plain[] = {
      R"({"turn_id":"t1","session_id":"s1","branch_id":"main","working_directory":"/w/\u00e9",)"
      R"("policy_revision":3,"skill_revision":18446744073709551615,)"
      R"("created_at":"2024-05-01T12:00:00Z","original_request":"fix \"it\"\n","other":[{}]})",
      R"({"project_id":null,"created_at":null})",
  };
  for (const char* text : plain) {
    auto got = TurnSnapshotFromStrictObject(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, nlohmann::json::parse(text).get<TurnSnapshot>()) << text;
  }
  for (const char* text : {R"({"policy_revision":-1})", R"({"skill_revision":1.5})",
                           R"({"created_at":"soon"})", R"({"working_directory":1})", "7"}) {
    EXPECT_FALSE(TurnSnapshotFromStrictObject(text)) << text;
  }
}

// Read straight from the text, a node is what the whole decode (the parser, then from_json)
// makes of it, raw members in the form that decode gives them; what only from_json can decide is
// left to it.
TEST(NodeTest, FromStrictObjectAgreesWithTheDecoder) {
  Node built = MessageNode("n0", kRoleAssistant, 5, true);
  built.parent = NodeID("p");
  built.message->content = {
      NewReasoningContent("thinking", *base::RawJson::FromText(R"({"sig":"s","a":[1.0,2e3]})")),
      NewTextContent("line\n\"quoted\" \u00e9 \U0001F600"),
      NewToolCallContent("call_1", "read", *base::RawJson::FromText(R"({"z":1,"a":"x"})"), 2)};
  built.message->provider_metadata["p"] = *base::RawJson::FromText(R"({"y":[],"x":null})");
  const std::string written = base::WriteJson(nlohmann::json(built));
  const std::string plain[] = {
      written,
      R"({"id":"n1","parent":"n0","turn_id":"t","type":"tool_result","message":{"id":"m",)"
      R"("role":"tool","content":[{"type":"tool_result","cache_hint":"ephemeral","tool_result":)"
      R"({"tool_call_id":"c","name":"read","content":[{"type":"text","text":{"text":"out\t\\"}}],)"
      R"("is_error":true,"artifact":{"id":"a","size":9,"sha256":"ff","path":"/x"},)"
      R"("call_index":1,"duration_ms":42,"presentation":null}}],"transient":false},)"
      R"("created_at":"2024-05-01T12:00:00.123456789Z"})",
      R"({"id":"n2","message":null,"usage":null,"origin":null,"created_at":null,"extra":[1,{"a":"}"}]})",
      R"({"id":"n3","origin":{"kind":"bot","platform":"chat","voice":true}})",
      R"( { "id" : "n4" , "message" : { "content" : [ { "type" : "text" , "text" : null ,)"
      R"( "image" : null } , { "type":"tool_call","tool_call":{"id":"c","arguments":"{\"a\": 1}"}} ] ,)"
      R"( "provider_metadata" : { "k" : null , "j" : "s" } } } )",
      R"({"id":"n5","message":{"content":[]},"usage":{"input_tokens":3,"cost":{"total_cost":0.5}}})",
  };
  for (const std::string& text : plain) {
    auto got = NodeFromStrictObject(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, base::ParseJson(text)->get<Node>()) << text;
  }
  for (const char* text :
       {R"({"message":{"content":[{"type":"image","image":{"url":"https://x/y.png"}}]}})",
        R"({"message":{"content":[{"tool_result":{"presentation":{"title":"t"}}}]}})",
        R"({"message":{"content":{}}})", R"({"message":{"content":[null]}})", R"({"message":[]})",
        R"({"origin":{"voice":1}})", R"({"message":{"content":[{"tool_call":{"index":1.5}}]}})",
        R"({"message":{"content":[{"text":"x"}]}})",
        R"({"message":{"content":[{"tool_result":{"is_error":"yes"}}]}})",
        R"({"created_at":"soon"})", R"({"i\u0064":"n"})", R"({"usage":{"input_tokens":1e3}})", "7",
        "[]"}) {
    EXPECT_FALSE(NodeFromStrictObject(text)) << text;
  }
}

}  // namespace
}  // namespace oru::foundation::standard
