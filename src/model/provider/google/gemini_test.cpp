#include "model/provider/google/gemini.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/json.h"
#include "foundation/standard/structured_error.h"
#include "model/provider/transport/transport.h"
#include "testkit/env_guard.h"
#include "testkit/fake_gemini.h"

namespace oru::model::provider::google {
namespace {

namespace standard = foundation::standard;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testkit::FakeGemini;
using testkit::GeminiReply;

standard::Model TestModel(std::string id = "gemini-test") {
  standard::Model m;
  m.ref.provider_id = standard::ProviderID("google");
  m.ref.model_id = standard::ModelID(std::move(id));
  m.capabilities.image_input = true;
  m.capabilities.audio_input = true;
  m.capabilities.video_input = true;
  m.capabilities.file_input = true;
  m.capabilities.pdf_input = true;
  return m;
}

standard::ModelRequest Request(std::string text = "hello") {
  standard::ModelRequest r;
  r.request_id = standard::RequestID("req-1");
  r.cycle_id = standard::CycleID("cyc-1");
  r.model = TestModel();
  standard::Message m;
  m.role = standard::kRoleUser;
  m.content.push_back(standard::NewTextContent(std::move(text)));
  r.messages.push_back(std::move(m));
  return r;
}

standard::Message Msg(standard::Role role, std::vector<standard::Content> content) {
  standard::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

standard::Content ImageByURL(std::string url) {
  standard::Content c = standard::NewImageContent("image/png", "", std::nullopt);
  c.image->url = std::move(url);
  return c;
}

struct Collected {
  std::vector<standard::ModelEvent> events;
  std::optional<base::Error> error;

  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.type.String());
    return out;
  }
};

Collected Drain(standard::ModelStream& s) {
  Collected c;
  s.Events([&](const standard::ModelEvent& e, const std::optional<base::Error>& err) {
    if (err) {
      c.error = err;
    } else {
      c.events.push_back(e);
    }
    return true;
  });
  return c;
}

std::string Code(const base::Error& err) {
  const auto* se = standard::AsStructured(err);
  return se == nullptr ? "" : se->code;
}

TEST(NewProviderTest, FillsDefaultsAndTrimsOneSlash) {
  auto p = NewProvider("", "", "", "", nullptr, base::Duration::zero());
  EXPECT_EQ(p->ID().String(), "google");
  EXPECT_EQ(p->Name(), "Google Gemini");
  EXPECT_EQ(p->BaseURL(), "https://generativelanguage.googleapis.com/v1beta");

  auto q = NewProvider("gem", "Gem", "k", "https://example.test/v1beta//", nullptr,
                       base::Duration::zero());
  EXPECT_EQ(q->ID().String(), "gem");
  EXPECT_EQ(q->Name(), "Gem");
  EXPECT_EQ(q->BaseURL(), "https://example.test/v1beta/");
}

TEST(EncodeRequestBodyTest, WritesTheGeminiShape) {
  standard::ModelRequest r = Request("hi");
  r.system.push_back(standard::NewTextContent("be brief"));
  r.system.push_back(standard::NewTextContent("and kind"));
  r.tools.push_back(standard::ToolDefinition{});
  r.tools.back().name = "read";
  r.tools.back().description = "reads a file";
  r.tools.back().parameters = base::RawJson::Unchecked(
      R"({ "type": "object", "properties": {"path": {"type": "string"}} })");
  r.tools.push_back(standard::ToolDefinition{});
  r.tools.back().name = "noop";
  r.temperature = 0.5;
  r.top_p = 0.9;
  r.max_tokens = 256;
  r.messages.push_back(Msg(standard::kRoleAssistant,
                           {standard::NewTextContent("calling"),
                            standard::NewToolCallContent(
                                "c1", "read", base::RawJson::Unchecked(R"({"path": "a b"})"), 0),
                            standard::NewToolCallContent("c2", "noop", base::RawJson(), 1)}));
  r.messages.push_back(Msg(
      standard::kRoleTool,
      {standard::NewToolResultContent("c1", "read",
                                      {standard::NewTextContent("a"),
                                       standard::NewImageContent("image/png", "PNG", std::nullopt),
                                       standard::NewTextContent("b")},
                                      true, std::nullopt, 0)}));

  auto body = EncodeRequestBody(r);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(
      *body,
      R"({"contents":[)"
      R"({"role":"user","parts":[{"text":"hi"}]},)"
      R"({"role":"model","parts":[{"text":"calling"},{"functionCall":{"name":"read","args":{"path":"a b"}}},)"
      R"({"functionCall":{"name":"noop","args":{}}}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"name":"read","response":{"output":"ab"}}},)"
      R"({"inlineData":{"mimeType":"image/png","data":"UE5H"}}]}],)"
      R"("systemInstruction":{"role":"","parts":[{"text":"be brief"},{"text":"and kind"}]},)"
      R"("tools":[{"functionDeclarations":[{"name":"read","description":"reads a file","parameters":{"type":"OBJECT","properties":{"path":{"type":"STRING"}}}},{"name":"noop"}]}],)"
      R"("generationConfig":{"temperature":0.5,"topP":0.9,"maxOutputTokens":256}})");
}

TEST(EncodeRequestBodyTest, LeavesOutWhatIsEmpty) {
  standard::ModelRequest r = Request("q");
  r.model.capabilities.reasoning = true;  // the reasoning stays a reasoning item
  auto reasoning = standard::NewReasoningContent("thinking", base::RawJson());
  r.messages.push_back(Msg(standard::kRoleAssistant, {reasoning}));
  r.messages.push_back(Msg(standard::kRoleUser, {}));  // becomes an empty text: no part
  auto body = EncodeRequestBody(r);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"contents":[{"role":"user","parts":[{"text":"q"}]}]})");
}

TEST(EncodeRequestBodyTest, MediaPartsPreferBytesOverURL) {
  struct Case {
    const char* name;
    standard::Content content;
    std::string part;
  };
  standard::Content both = standard::NewImageContent("image/jpeg", "JPG", std::nullopt);
  both.image->url = "https://example.test/x.jpg";
  standard::Content file_url =
      standard::NewFileContent("doc.pdf", "application/pdf", "", std::nullopt);
  file_url.file->url = "gs://bucket/doc.pdf";
  standard::Content untyped = ImageByURL("https://example.test/y");
  untyped.image->media_type = "";
  const std::vector<Case> cases = {
      {"url only", ImageByURL("https://example.test/a.png"),
       R"({"fileData":{"mimeType":"image/png","fileUri":"https://example.test/a.png"}})"},
      {"bytes and url", both, R"({"inlineData":{"mimeType":"image/jpeg","data":"SlBH"}})"},
      {"audio bytes", standard::NewAudioContent("audio/wav", "RIFF", std::nullopt),
       R"({"inlineData":{"mimeType":"audio/wav","data":"UklGRg=="}})"},
      {"file by url", file_url,
       R"({"fileData":{"mimeType":"application/pdf","fileUri":"gs://bucket/doc.pdf"}})"},
      {"no type", untyped, R"({"fileData":{"fileUri":"https://example.test/y"}})"},
  };
  for (const Case& c : cases) {
    standard::ModelRequest r;
    r.model = TestModel();
    r.messages.push_back(Msg(standard::kRoleUser, {c.content}));
    auto body = EncodeRequestBody(r);
    ASSERT_TRUE(body) << c.name;
    EXPECT_EQ(*body, R"({"contents":[{"role":"user","parts":[)" + c.part + "]}]}") << c.name;
  }
}

TEST(EncodeRequestBodyTest, RefusesArgumentsThatAreNotJSON) {
  standard::ModelRequest r = Request();
  r.messages.push_back(
      Msg(standard::kRoleAssistant,
          {standard::NewToolCallContent("c1", "read", base::RawJson::Unchecked("{oops"), 0)}));
  auto p = NewProvider("", "", "", "http://127.0.0.1:1/v1beta", nullptr, base::Duration::zero());
  auto s = p->Stream(base::Context::Background(), r);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), StartsWith("marshal request: "));
}

class GeminiStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = FakeGemini::Start();
    ASSERT_TRUE(f) << f.error().Message();
    fake_ = std::move(*f);
  }
  std::unique_ptr<Provider> Make(std::string key = "secret-key",
                                 base::Duration idle = base::Duration::zero()) {
    return NewProvider("google", "", std::move(key), fake_->BaseURL(), nullptr, idle);
  }
  Collected Run(Provider& p, const standard::ModelRequest& r = Request()) {
    auto s = p.Stream(base::Context::Background(), r);
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return {};
    return Drain(**s);
  }

  testkit::EnvGuard env_;
  std::unique_ptr<FakeGemini> fake_;
};

TEST_F(GeminiStreamTest, KeyTravelsInAHeaderOnlyAndOnlyWhenConfigured) {
  fake_->Reply(GeminiReply().Text("ok").Finish("STOP"));
  // Vendor-library defaults from the environment must not stand in for a missing key.
  env_.Set("GEMINI_API_KEY", "env-gemini");
  env_.Set("GOOGLE_API_KEY", "env-google");

  Run(*Make("secret-key"));
  Run(*Make(""));
  auto reqs = fake_->Server().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1beta/models/gemini-test:streamGenerateContent");
    EXPECT_EQ(r.raw_query, "alt=sse");
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_FALSE(r.headers.Has("Authorization"));
  }
  EXPECT_EQ(reqs[0].headers.Get("x-goog-api-key"), "secret-key");
  EXPECT_FALSE(reqs[1].headers.Has("x-goog-api-key"));
  EXPECT_EQ(reqs[1].body.find("env-"), std::string::npos);
}

TEST_F(GeminiStreamTest, TurnsChunksIntoEvents) {
  fake_->Reply(GeminiReply().Chunk(
      R"({"candidates":[{"content":{"parts":[{"text":"a"},{"text":"b"}]},"finishReason":"STOP"}],)"
      R"("usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":3,"totalTokenCount":10}})"));
  auto c = Run(*Make());
  ASSERT_FALSE(c.error) << c.error->Message();
  EXPECT_THAT(c.Types(), ::testing::ElementsAre("usage", "text_delta", "text_delta", "complete"));
  ASSERT_TRUE(c.events[0].data.usage);
  EXPECT_EQ(c.events[0].data.usage->input_tokens, 7);
  EXPECT_EQ(c.events[0].data.usage->output_tokens, 3);
  EXPECT_EQ(c.events[1].data.text, "a");
  EXPECT_EQ(c.events[2].data.text, "b");
  EXPECT_EQ(c.events[3].data.stop_reason, standard::kStopReasonEndTurn);
  ASSERT_TRUE(c.events[3].data.message);
  EXPECT_EQ(c.events[3].data.message->content.at(0).text->text, "ab");
  EXPECT_EQ(c.events[3].data.message->usage, c.events[0].data.usage);
  for (const auto& e : c.events) {
    EXPECT_EQ(e.request_id.String(), "req-1");
    EXPECT_EQ(e.cycle_id.String(), "cyc-1");
  }
}

TEST_F(GeminiStreamTest, ReadsThoughtsCallsAndOnlyTheFirstCandidate) {
  fake_->Reply(
      GeminiReply()
          .Thought("pondering")
          .Chunk(R"({"candidates":[{"content":{"parts":[{"text":"","thought":true}]}}]})")
          .Chunk(
              R"({"candidates":[{"content":{"parts":[{"text":"first"}]}},{"content":{"parts":[{"text":"second"}]}}]})")
          .Raw("data: [DONE]\r\n\r\n")
          .Raw("event: ping\r\n\r\n")
          .FunctionCall("read", R"({"path":"a"})")
          .FunctionCall("list", "{}")
          .Chunk(R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"bare"}}]}}]})")
          .Finish("STOP", std::pair<int64_t, int64_t>{5, 9}));
  auto c = Run(*Make());
  ASSERT_FALSE(c.error) << c.error->Message();
  EXPECT_THAT(c.Types(), ::testing::ElementsAre("reasoning_delta", "reasoning_delta", "text_delta",
                                                "tool_call_delta", "tool_call_delta",
                                                "tool_call_delta", "usage", "complete"));
  EXPECT_EQ(c.events[0].data.text, "pondering");
  EXPECT_EQ(c.events[1].data.text, "");
  EXPECT_EQ(c.events[2].data.text, "first");
  std::vector<standard::ToolCallEvent> calls;
  for (int i = 3; i < 6; ++i) calls.push_back(*c.events[i].data.tool_call);
  EXPECT_EQ(calls[0].name, "read");
  EXPECT_EQ(calls[0].arguments, R"({"path":"a"})");
  EXPECT_EQ(calls[1].name, "list");
  EXPECT_EQ(calls[1].arguments, "{}");
  EXPECT_EQ(calls[2].name, "bare");
  EXPECT_EQ(calls[2].arguments, "");
  // Every call stands alone: its own id and index, so no consumer merges two of them.
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(calls[i].id, StartsWith("call_"));
    EXPECT_EQ(calls[i].index, i);
    for (int j = 0; j < i; ++j) EXPECT_NE(calls[i].id, calls[j].id);
  }
}

// Gemini 3 refuses a replayed call without the thought signature it came with.
TEST_F(GeminiStreamTest, ThoughtSignaturesStayOnTheirCallsAndGoBack) {
  fake_->Reply(GeminiReply()
                   .FunctionCall("read", R"({"path":"a"})", "sig-1")
                   .FunctionCall("list", "{}")
                   .Finish("STOP"));
  fake_->Reply(GeminiReply().Text("done").Finish("STOP"));
  standard::ModelRequest r = Request();
  r.model = TestModel("gemini-3-pro-preview");
  auto p = Make();
  auto first = Run(*p, r);
  ASSERT_FALSE(first.error) << first.error->Message();
  ASSERT_TRUE(first.events.back().data.message);
  const standard::AssistantMessage& reply = *first.events.back().data.message;
  ASSERT_EQ(reply.content.size(), 2u);
  EXPECT_EQ(reply.content[0].provider_metadata.at(std::string(kThoughtSignatureKey)).Bytes(),
            "\"sig-1\"");
  EXPECT_TRUE(reply.content[1].provider_metadata.empty());

  r.messages.push_back(reply);
  r.messages.push_back(Msg(
      standard::kRoleTool,
      {standard::NewToolResultContent(reply.content[0].tool_call->id, "",
                                      {standard::NewTextContent("A")}, false, std::nullopt, 0),
       standard::NewToolResultContent(reply.content[1].tool_call->id, "list",
                                      {standard::NewTextContent("B")}, false, std::nullopt, 1)}));
  auto second = Run(*p, r);
  ASSERT_FALSE(second.error) << second.error->Message();
  auto sent = nlohmann::json::parse(fake_->Server().Requests().back().body);
  const auto& parts = sent["contents"][1]["parts"];
  EXPECT_EQ(parts[0]["thoughtSignature"], "sig-1");
  EXPECT_FALSE(parts[1].contains("thoughtSignature"));
  EXPECT_EQ(sent["contents"][2]["parts"][0]["functionResponse"]["name"], "read")
      << "a result without a name takes its call's";

  // A call from elsewhere carries none; the service's documented stand-in takes its place.
  standard::ModelRequest foreign = Request();
  foreign.model = TestModel("gemini-3-pro-preview");
  foreign.messages.push_back(
      Msg(standard::kRoleAssistant,
          {standard::NewToolCallContent("c1", "read", base::RawJson::Unchecked("{}"), 0)}));
  foreign.messages.push_back(
      Msg(standard::kRoleTool,
          {standard::NewToolResultContent("c1", "read", {}, false, std::nullopt, 0)}));
  auto third = Run(*p, foreign);
  ASSERT_FALSE(third.error) << third.error->Message();
}

TEST_F(GeminiStreamTest, UsageCountsThoughtsAndCachedTokensAndPrices) {
  fake_->Reply(GeminiReply().Text("x").UsageDetail(1000, 200, 300, 400).Finish("STOP"));
  standard::ModelRequest r = Request();
  standard::ModelCostRates rates;
  rates.input_cost_per_million_tokens = 1;
  rates.output_cost_per_million_tokens = 10;
  rates.cache_read_cost_per_million = 0.25;
  r.model.cost_rates = rates;
  auto c = Run(*Make(), r);
  ASSERT_FALSE(c.error);
  ASSERT_TRUE(c.events.back().data.usage);
  const standard::Usage& u = *c.events.back().data.usage;
  EXPECT_EQ(u.input_tokens, 600);
  EXPECT_EQ(u.cache_read, 400);
  EXPECT_EQ(u.output_tokens, 500);
  EXPECT_EQ(u.reasoning_tokens, 300);
  ASSERT_TRUE(u.cost);
  EXPECT_EQ(u.cost_source, "rates");
}

TEST_F(GeminiStreamTest, EndingsAndInStreamFailures) {
  // A blocked prompt gets the same answer when asked again.
  fake_->Reply(GeminiReply().Blocked("PROHIBITED_CONTENT"));
  auto blocked = Run(*Make());
  ASSERT_TRUE(blocked.error);
  EXPECT_EQ(Code(*blocked.error), "provider.content_filter");
  EXPECT_FALSE(standard::AsStructured(*blocked.error)->IsRetryable());
  EXPECT_THAT(blocked.error->Message(), HasSubstr("PROHIBITED_CONTENT"));

  // Torn after the finish chunk: the answer is whole.
  fake_->Reply(GeminiReply().Text("x").Finish("STOP").Tear());
  auto torn = Run(*Make());
  EXPECT_FALSE(torn.error) << torn.error->Message();
  EXPECT_EQ(torn.events.back().type, standard::kModelEventComplete);

  // An error object in the stream keeps its code.
  fake_->Reply(
      GeminiReply().Text("x").ErrorChunk(429, "Resource has been exhausted", "RESOURCE_EXHAUSTED"));
  auto inband = Run(*Make());
  ASSERT_TRUE(inband.error);
  EXPECT_EQ(Code(*inband.error), "provider.rate_limited");
}

TEST(EncodeRequestBodyTest, ThinkingConfigFollowsTheEffort) {
  struct Case {
    const char* model;
    const char* effort;
    std::optional<int64_t> budget;
    const char* want;  // the thinkingConfig member, empty: none
  } cases[] = {
      {"gemini-2.5-flash", "", std::nullopt, ""},
      {"gemini-2.5-flash", "low", std::nullopt,
       R"({"includeThoughts":true,"thinkingBudget":2048})"},
      {"gemini-2.5-flash", "off", std::nullopt, R"({"includeThoughts":false,"thinkingBudget":0})"},
      {"gemini-2.5-pro", "off", std::nullopt, R"({"includeThoughts":false,"thinkingBudget":128})"},
      {"gemini-2.5-pro", "high", 5000, R"({"includeThoughts":true,"thinkingBudget":5000})"},
      {"gemini-3-pro-preview", "medium", std::nullopt,
       R"({"includeThoughts":true,"thinkingLevel":"HIGH"})"},
      {"gemini-3-flash-preview", "minimal", std::nullopt,
       R"({"includeThoughts":true,"thinkingLevel":"MINIMAL"})"},
      {"gemini-3-pro-preview", "low", std::nullopt,
       R"({"includeThoughts":true,"thinkingLevel":"LOW"})"},
  };
  for (const Case& c : cases) {
    standard::ModelRequest r = Request();
    r.model = TestModel(c.model);
    r.model.capabilities.reasoning = true;
    r.reasoning_effort = standard::ReasoningEffort(c.effort);
    if (c.budget) r.reasoning = standard::ReasoningConfig{true, {}, c.budget};
    auto body = EncodeRequestBody(r);
    ASSERT_TRUE(body);
    auto j = nlohmann::json::parse(*body);
    if (*c.want == '\0') {
      EXPECT_FALSE(j.contains("generationConfig")) << c.model << " " << c.effort;
      continue;
    }
    EXPECT_EQ(j["generationConfig"]["thinkingConfig"], nlohmann::json::parse(c.want))
        << c.model << " " << c.effort;
  }
  // A model that cannot think gets no thinkingConfig.
  standard::ModelRequest plain = Request();
  plain.reasoning_effort = standard::kReasoningEffortHigh;
  EXPECT_EQ(EncodeRequestBody(plain)->find("thinkingConfig"), std::string::npos);
}

// Tool schemas are rewritten into the Schema subset, and the fake, which refuses what the
// service refuses, takes them.
TEST_F(GeminiStreamTest, ToolSchemasKeepToTheSchemaSubset) {
  standard::ModelRequest r = Request();
  r.tools.push_back(standard::ToolDefinition{});
  r.tools.back().name = "edit";
  r.tools.back().parameters = base::RawJson::Unchecked(R"({
    "$schema": "http://json-schema.org/draft-07/schema#",
    "type": "object",
    "additionalProperties": false,
    "properties": {
      "path": {"type": "string", "format": "uri", "description": "file"},
      "mode": {"const": "replace"},
      "count": {"type": ["integer", "null"], "exclusiveMinimum": 0},
      "opts": {"$ref": "#/$defs/Opts"},
      "tags": {"type": "array", "items": {"type": "string", "minLength": 1}},
      "empty": {"type": "object", "properties": {}},
      "untyped": {"properties": {"x": {"type": "number"}}}
    },
    "required": ["path", "ghost"],
    "$defs": {"Opts": {"type": "object", "properties": {"dry": {"type": "boolean"}}}}
  })");
  r.tools.push_back(standard::ToolDefinition{});
  r.tools.back().name = "noargs";
  r.tools.back().parameters =
      base::RawJson::Unchecked(R"({"type":"object","properties":{},"additionalProperties":false})");
  auto body = EncodeRequestBody(r);
  ASSERT_TRUE(body);
  auto decls = nlohmann::json::parse(*body)["tools"][0]["functionDeclarations"];
  EXPECT_EQ(decls[0]["parameters"], nlohmann::json::parse(R"({
    "type": "OBJECT",
    "properties": {
      "path": {"type": "STRING", "description": "file"},
      "mode": {"enum": ["replace"], "type": "STRING"},
      "count": {"type": "INTEGER", "nullable": true},
      "opts": {"type": "OBJECT", "properties": {"dry": {"type": "BOOLEAN"}}},
      "tags": {"type": "ARRAY", "items": {"type": "STRING", "minLength": 1}},
      "empty": {"type": "OBJECT"},
      "untyped": {"properties": {"x": {"type": "NUMBER"}}, "type": "OBJECT"}
    },
    "required": ["path"]
  })"));
  EXPECT_FALSE(decls[1].contains("parameters"));

  fake_->Reply(GeminiReply().Text("ok").Finish("STOP"));
  auto c = Run(*Make(), r);
  EXPECT_FALSE(c.error) << c.error->Message();
}

TEST_F(GeminiStreamTest, MapsFinishReasons) {
  struct Case {
    const char* reason;
    standard::StopReason stop;
  };
  const Case cases[] = {{"STOP", standard::kStopReasonEndTurn},
                        {"MAX_TOKENS", standard::kStopReasonMaxTokens},
                        {"SAFETY", standard::kStopReasonEndTurn},
                        {"MALFORMED_FUNCTION_CALL", standard::kStopReasonEndTurn}};
  for (const Case& k : cases) {
    fake_->Reply(GeminiReply().Text("x").Finish(k.reason));
  }
  auto p = Make();
  for (const Case& k : cases) {
    auto c = Run(*p);
    ASSERT_FALSE(c.error) << k.reason;
    ASSERT_FALSE(c.events.empty());
    EXPECT_EQ(c.events.back().type, standard::kModelEventComplete) << k.reason;
    EXPECT_EQ(c.events.back().data.stop_reason, k.stop) << k.reason;
  }
}

TEST_F(GeminiStreamTest, LastLineWithoutLineFeedStillCounts) {
  fake_->Reply(GeminiReply().Text("x").Raw(
      R"(data: {"candidates":[{"content":{"parts":[{"text":"y"}]},"finishReason":"STOP"}]})"));
  auto c = Run(*Make());
  ASSERT_FALSE(c.error);
  EXPECT_THAT(c.Types(), ::testing::ElementsAre("text_delta", "text_delta", "complete"));
}

TEST_F(GeminiStreamTest, AStreamCutBeforeItsFinishIsNeverComplete) {
  struct Case {
    const char* name;
    GeminiReply reply;
  };
  const std::vector<Case> cases = {
      {"clean end", GeminiReply().Text("partial")},
      {"nothing at all", GeminiReply()},
  };
  for (const Case& k : cases) fake_->Reply(k.reply);
  auto p = Make();
  for (const Case& k : cases) {
    auto c = Run(*p);
    ASSERT_TRUE(c.error) << k.name;
    EXPECT_EQ(Code(*c.error), "provider.stream_closed") << k.name;
    EXPECT_TRUE(standard::AsStructured(*c.error)->IsRetryable()) << k.name;
    for (const auto& e : c.events) EXPECT_NE(e.type, standard::kModelEventComplete) << k.name;
  }
}

TEST_F(GeminiStreamTest, RefusesOverlongLines) {
  std::string huge = "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"" +
                     std::string(transport::kMaxLineBytes, 'x') + "\"}]}}]}\n\n";
  fake_->Reply(GeminiReply().Text("before").Raw(std::move(huge)).Finish("STOP"));
  auto c = Run(*Make());
  ASSERT_TRUE(c.error);
  EXPECT_TRUE(c.error->Is(base::ErrSseLineTooLong()));
  EXPECT_THAT(c.Types(), ::testing::ElementsAre("text_delta"));
}

TEST_F(GeminiStreamTest, HttpFailuresBecomeStructuredErrors) {
  fake_->Reply(GeminiReply::Error(429, "Resource has been exhausted", "RESOURCE_EXHAUSTED")
                   .Header("Retry-After", "7"));
  auto p = Make();
  auto s = p->Stream(base::Context::Background(), Request());
  ASSERT_FALSE(s);
  const auto* se = standard::AsStructured(s.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, "provider.rate_limited");
  EXPECT_EQ(se->retry_after_ms, 7000);
  EXPECT_THAT(se->message, StartsWith("gemini api error (status 429): "));
  EXPECT_THAT(se->message, HasSubstr("RESOURCE_EXHAUSTED"));

  // A long error body is cut to 4096 bytes.
  fake_->Reply(GeminiReply::Body(400, std::string(10000, 'e'), "text/plain"));
  auto long_err = p->Stream(base::Context::Background(), Request());
  ASSERT_FALSE(long_err);
  const auto* le = standard::AsStructured(long_err.error());
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->message, "gemini api error (status 400): " + std::string(4096, 'e'));
}

TEST_F(GeminiStreamTest, TheKeyNeverFollowsARedirect) {
  auto elsewhere = FakeGemini::Start();
  ASSERT_TRUE(elsewhere);
  fake_->Reply(GeminiReply::Body(307, "").Header(
      "Location", (*elsewhere)->BaseURL() + "/models/gemini-test:streamGenerateContent?alt=sse"));
  auto p = Make();
  auto s = p->Stream(base::Context::Background(), Request());
  EXPECT_FALSE(s);
  auto img = p->GenerateImage(base::Context::Background(), TestModel(),
                              standard::kMediaProtocolGoogleGeminiImage,
                              standard::ImageRequest{.prompt = "cat"});
  ASSERT_FALSE(img);
  EXPECT_THAT(img.error().Message(), StartsWith("gemini media: HTTP 307"));
  EXPECT_TRUE((*elsewhere)->Server().Requests().empty());
}

TEST(GeminiProviderTest, ExchangeFailuresAreStructured) {
  struct Case {
    const char* base_url;
    const char* message_prefix;  // empty: any structured error
  };
  const Case cases[] = {
      {"not a url", "create request: "},
      {"http://127.0.0.1:1/v1beta", ""},
  };
  for (const Case& c : cases) {
    auto p = NewProvider("", "", "k", c.base_url, nullptr, base::Duration::zero());
    auto s = p->Stream(base::Context::Background(), Request());
    ASSERT_FALSE(s) << c.base_url;
    if (*c.message_prefix != '\0') {
      EXPECT_THAT(s.error().Message(), StartsWith(c.message_prefix));
    } else {
      EXPECT_NE(standard::AsStructured(s.error()), nullptr) << s.error().Message();
    }
  }
}

TEST_F(GeminiStreamTest, MediaGoesToTheModelsGenerateContentAddress) {
  const std::string png = "\x89PNG\r\n\x1a\nrest";
  fake_->Reply(GeminiReply::Body(
      200, R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"","data":")" +
               base::Base64Encode(png) + R"("}}]}}]})"));
  for (std::string key : {"secret-key", ""}) {
    auto p = Make(key);
    auto images = p->GenerateImage(base::Context::Background(), TestModel("img/model"),
                                   standard::kMediaProtocolGoogleGeminiImage,
                                   standard::ImageRequest{.prompt = "cat"});
    ASSERT_TRUE(images) << images.error().Message();
    ASSERT_EQ(images->size(), 1u);
    EXPECT_EQ((*images)[0].mime_type, "image/png");
  }
  auto reqs = fake_->Server().Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].raw_query, "");
  EXPECT_EQ(reqs[0].target, "/v1beta/models/img%2Fmodel:generateContent");
  EXPECT_EQ(reqs[0].headers.Get("x-goog-api-key"), "secret-key");
  EXPECT_FALSE(reqs[1].headers.Has("x-goog-api-key"));

  // Speech works without an encoder being handed in: raw samples come back as a WAV file.
  fake_->Reply(GeminiReply::Body(
      200,
      R"({"candidates":[{"content":{"parts":[{"inlineData":{"mimeType":"audio/L16;codec=pcm;rate=24000","data":")" +
          base::Base64Encode(std::string("\x01\x00\x02\x00", 4)) + R"("}}]}}]})"));
  auto speech = Make()->Synthesize(base::Context::Background(), TestModel(),
                                   standard::kMediaProtocolGoogleGeminiSpeech, {.text = "hi"});
  ASSERT_TRUE(speech) << speech.error().Message();
  EXPECT_EQ(speech->mime_type, "audio/wav");
  EXPECT_EQ(speech->data.size(), 48u);
  EXPECT_EQ(speech->data.substr(0, 4), "RIFF");

  auto p = Make();
  auto wrong = p->GenerateImage(base::Context::Background(), TestModel(),
                                standard::kMediaProtocolGoogleVertexImage,
                                standard::ImageRequest{.prompt = "cat"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "google provider cannot generate images with protocol \"google-vertex-image\"");
}

}  // namespace
}  // namespace oru::model::provider::google
