#include "wire/piwire/mappers.h"

#include "wire/piwire/coordinator.h"

#include <gtest/gtest.h>

namespace oru::wire::piwire {
namespace {

using namespace std::chrono_literals;

standard::Model ReasoningModel(std::vector<std::string> efforts) {
  standard::Model m;
  m.ref.model_id = standard::ModelID("m1");
  m.capabilities.reasoning = true;
  m.capabilities.reasoning_options = {{.type = "budget"},
                                      {.type = "effort", .values = efforts},
                                      {.type = "effort", .values = {"xhigh", "max"}}};
  return m;
}

std::string Text(const auto& record) {
  auto text = Encode(record);
  EXPECT_TRUE(text.has_value());
  return text ? *text : "";
}

standard::Time At(int64_t ms) { return standard::Time(std::chrono::milliseconds(ms)); }

TEST(MappersTest, ClampThinkingLevel) {
  standard::Model plain;
  struct Case {
    std::string level;
    standard::Model model;
    std::string want;
  } cases[] = {
      {"xhigh", ReasoningModel({"low", "max"}), "high"},  // 4 and 6 tie around 5: lower wins
      {"xhigh", ReasoningModel({"xhigh"}), "xhigh"},
      {"max", ReasoningModel({"xhigh"}), "xhigh"},
      {"max", ReasoningModel({}), "high"},
      {"minimal", ReasoningModel({}), "minimal"},
      {"high", plain, "off"},
      {"bogus", ReasoningModel({"max"}), "off"},
      {"", ReasoningModel({}), "off"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClampThinkingLevel(c.level, c.model), c.want) << c.level;
  }
}

TEST(MappersTest, StopReasons) {
  const std::pair<const char*, const char*> cases[] = {{"stop", "stop"},
                                                       {"end_turn", "stop"},
                                                       {"tool_use", "toolUse"},
                                                       {"cancelled", "aborted"},
                                                       {"max_tokens", "length"},
                                                       {"needs_user", "error"},
                                                       {"", "error"},
                                                       {"weird", "error"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(MapStopReason(in), want) << in;
}

TEST(MappersTest, UsageAndModel) {
  EXPECT_FALSE(MapUsage(std::nullopt).has_value());
  standard::Usage u{.input_tokens = 10, .output_tokens = 5, .cache_read = 3, .cache_write = 2};
  EXPECT_EQ(Text(*MapUsage(u)),
            R"({"input":10,"output":5,"cacheRead":3,"cacheWrite":2,"totalTokens":20,)"
            R"("cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"total":0}})");
  u.reasoning_tokens = 4;
  u.cost =
      standard::Cost{.input_cost = 0.5, .total_cost = 1.5, .currency = "USD", .source = "rates"};
  EXPECT_EQ(
      Text(*MapUsage(u)),
      R"({"input":10,"output":5,"cacheRead":3,"cacheWrite":2,"reasoning":4,"totalTokens":20,)"
      R"("cost":{"input":0.5,"output":0,"cacheRead":0,"cacheWrite":0,"total":1.5,"source":"rates"}})");

  standard::Model bare;
  bare.ref.model_id = standard::ModelID("m");
  bare.protocol_id = standard::ProtocolID("google-vertex");
  EXPECT_EQ(Text(MapModel([](const standard::Model&) { return std::string(); }, bare)),
            R"({"id":"m","name":"m","api":"google-vertex","provider":"",)"
            R"("baseUrl":"https://generativelanguage.googleapis.com","reasoning":false,)"
            R"("input":["text"],"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0},)"
            R"("contextWindow":0,"maxTokens":0})");

  standard::Model full = bare;
  full.display_name = "Model";
  full.protocol_id = standard::ProtocolID("unknown");
  full.capabilities.pdf_input = true;
  full.capabilities.image_input = true;
  full.cost_rates = standard::ModelCostRates{
      .input_cost_per_million_tokens = 3,
      .tiers = {
          {.input_cost_per_million_tokens = 6, .threshold_type = "input", .threshold_size = 1000}}};
  full.compat = standard::ModelCompat{.supports_reasoning_effort = true};
  EXPECT_EQ(Text(MapModel(nullptr, full)),
            R"({"id":"m","name":"Model","api":"unknown","provider":"","baseUrl":"",)"
            R"("reasoning":false,"input":["text","image","pdf"],"cost":{"input":3,"output":0,)"
            R"("cacheRead":0,"cacheWrite":0,"tiers":[{"input":6,"output":0,"cacheRead":0,)"
            R"("cacheWrite":0,"inputTokensAbove":1000}]},"contextWindow":0,"maxTokens":0,)"
            R"("compat":{"supportsReasoningEffort":true}})");
  EXPECT_EQ(
      ResolveEndpoint([](const standard::Model&) { return std::string("https://x/v2/"); }, bare),
      standard::SanitizeEndpoint("https://x/v2/"));
}

TEST(MappersTest, ArgsAndMessages) {
  for (const char* bad : {"[1]", "null", "{\"a\":", "", "3"}) {
    EXPECT_EQ(ParseArgsJSON(bad), Object::object()) << bad;
  }
  EXPECT_EQ(ParseArgsJSON(R"({"b":1,"a":2})").dump(), R"({"b":1,"a":2})");

  auto two_texts =
      UserPiMessageFromContents({standard::NewTextContent("a"), standard::NewTextContent("b")}, 7);
  EXPECT_EQ(Text(two_texts), R"({"role":"user","content":"ab","timestamp":7})");
  auto image_only =
      UserPiMessageFromContents({standard::NewImageContent("image/png", "\x01", {})}, 7);
  EXPECT_EQ(
      Text(image_only),
      R"({"role":"user","content":[{"type":"image","data":"AQ==","mimeType":"image/png"}],"timestamp":7})");
  EXPECT_EQ(Text(UserPiMessage("", {}, 1)), R"({"role":"user","content":"","timestamp":1})");

  std::vector<standard::Content> mixed = {
      standard::NewReasoningContent("why", {}), standard::NewTextContent("t"),
      standard::NewToolCallContent("c1", "Read", base::RawJson::Unchecked("{bad"), 0)};
  auto blocks = MapPiContent(mixed);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(Text(blocks[1]), R"({"type":"toolCall","id":"c1","name":"Read","arguments":{}})");
}

standard::EventEnvelope NodeEvent(const standard::Node& node) {
  standard::EventEnvelope env;
  env.id = standard::EventID("ev1");
  env.type = standard::ToEventType(standard::EventKind::kNodeCreated);
  env.timestamp = At(1769846709042);
  env.payload = base::RawJson::FromJson(node);
  return env;
}

TEST(MappersTest, EntriesOfRuntimeEvents) {
  standard::Node user;
  user.id = standard::NodeID("n1");
  user.message =
      standard::Message{.role = standard::kRoleUser, .content = {standard::NewTextContent("hi")}};
  user.created_at = At(1000);
  auto entry = EntryFromOruEvent(NodeEvent(user));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(Text(*entry),
            R"({"type":"message","id":"n1","parentId":null,"timestamp":"2026-01-31T08:05:09.042Z",)"
            R"("message":{"role":"user","content":"hi","timestamp":1000}})");

  standard::Node system = user;
  system.parent = standard::NodeID("n0");
  system.message->role = standard::kRoleSystem;
  EXPECT_EQ(
      Text(*EntryFromOruEvent(NodeEvent(system))),
      R"({"type":"message","id":"n1","parentId":"n0","timestamp":"2026-01-31T08:05:09.042Z"})");

  standard::Node no_message;
  no_message.id = standard::NodeID("n2");
  EXPECT_FALSE(EntryFromOruEvent(NodeEvent(no_message)).has_value());

  standard::EventEnvelope switched;
  switched.id = standard::EventID("ev9");
  switched.type = standard::ToEventType(standard::EventKind::kModelSwitched);
  switched.timestamp = At(0);
  standard::Model model;
  model.ref = {standard::ProviderID("p"), standard::ModelID("m")};
  switched.payload = base::RawJson::FromJson(model);
  EXPECT_EQ(
      Text(*EntryFromOruEvent(switched)),
      R"({"type":"model_change","id":"ev9","parentId":null,"timestamp":"1970-01-01T00:00:00.000Z","provider":"p","modelId":"m"})");
  switched.payload = base::RawJson::Unchecked("[]");
  EXPECT_FALSE(EntryFromOruEvent(switched).has_value());
}

TEST(MappersTest, BashRecordIsOneBashMessageWhateverItsRole) {
  for (const auto& role : {standard::kRoleTool, standard::kRoleUser}) {
    standard::Node node;
    node.id = standard::NodeID("b1");
    node.created_at = At(5);
    node.message = standard::Message{
        .role = role,
        .content = {standard::NewToolResultContent(
            "bash-1", "bash", {standard::NewTextContent("out")}, false, {}, 0)},
        .provider_metadata = {
            {std::string(kBashMetaKey),
             base::RawJson::Unchecked(
                 R"({"exitCode":0,"command":"ls","cancelled":false,"truncated":false})")}}};
    auto m = NodeToAgentMessage(node);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(
        Text(*m),
        R"({"role":"bashExecution","command":"ls","output":"out","exitCode":0,"cancelled":false,"truncated":false,"timestamp":5})");
  }
}

TEST(MappersTest, AssistantNodeMessage) {
  standard::Node node;
  node.id = standard::NodeID("a");
  node.stop_reason = standard::kStopReasonNeedsUser;
  node.message = standard::Message{
      .role = standard::kRoleAssistant,
      .content = {standard::NewReasoningContent("r", {}), standard::NewTextContent("t")}};
  auto m = NodeToAgentMessage(node);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->stop_reason, "error");
  EXPECT_EQ(std::get<std::vector<ContentBlock>>(m->content).size(), 1u);
  EXPECT_TRUE(m->usage.has_value());
}

TEST(CoordinatorTest, ModelAndCompactionReason) {
  Coordinator c(nullptr);
  EXPECT_EQ(c.CompactionReason(), "manual");
  c.SetCompactionReason("threshold");
  EXPECT_EQ(c.CompactionReason(), "threshold");
  EXPECT_FALSE(c.HasModel());
  c.TrackModel(ReasoningModel({}));
  EXPECT_TRUE(c.HasModel());
  c.TrackModel(standard::Model{});
  EXPECT_FALSE(c.HasModel());
  EXPECT_TRUE(c.RuntimeProjection().session_id.Empty());
}

}  // namespace
}  // namespace oru::wire::piwire
