#include "model/provider/responses/convert.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/standard/structured_error.h"

namespace oru::model::provider::responses {
namespace {

using Json = nlohmann::json;
using standard::Content;
using standard::Message;

Message Msg(const standard::Role& role, std::vector<Content> content) {
  Message m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

standard::ModelRequest Request(std::string model_id, std::vector<Message> messages = {}) {
  standard::ModelRequest r;
  r.model.ref = {standard::ProviderID("openai"), standard::ModelID(std::move(model_id))};
  r.model.protocol_id = standard::ProtocolID("openai-responses");
  r.model.capabilities.reasoning = true;
  r.model.capabilities.temperature = true;
  r.model.capabilities.image_input = true;
  r.model.capabilities.pdf_input = true;
  r.model.capabilities.file_input = true;
  r.messages = std::move(messages);
  return r;
}

Json Convert(const standard::ModelRequest& r) {
  auto body = ConvertRequest(r);
  EXPECT_TRUE(body.has_value()) << body.error().Message();
  return body ? *body : Json();
}

Content Replay(std::string summary, std::string provider, std::string encrypted) {
  return standard::NewReasoningContent(
      std::move(summary),
      base::RawJson::FromJson(
          Json{{"provider", provider}, {"id", "rs_1"}, {"encrypted_content", encrypted}}));
}

TEST(IsGPT5FamilyTest, Ids) {
  struct Case {
    const char* id;
    bool want;
  } cases[] = {{"gpt-5", true},      {"GPT-5-mini", true},
               {"gpt-5.1", true},    {"gpt-5-chat-latest", false},
               {"gpt-5-pro", false}, {"gpt-4o", false}};
  for (const auto& c : cases) EXPECT_EQ(isGPT5Family(c.id), c.want) << c.id;
}

TEST(ConvertRequestTest, SettingsAndReasoning) {
  struct Case {
    const char* name;
    std::string model;
    bool reasoning_cap;
    std::string effort;
    std::optional<standard::ReasoningConfig> config;
    std::optional<std::string> want_effort;
    bool want_include;
  };
  std::vector<Case> cases = {
      {"gpt-5 without effort", "gpt-5", true, "", std::nullopt, "medium", true},
      {"gpt-5 with off", "gpt-5", true, "off", std::nullopt, "none", true},
      {"chat variant", "gpt-5-chat-latest", true, "", std::nullopt, std::nullopt, false},
      {"no reasoning capability", "gpt-5", false, "high", std::nullopt, std::nullopt, true},
      {"effort from the config", "o3", true, "",
       standard::ReasoningConfig{.enabled = true, .effort = standard::kReasoningEffortLow}, "low",
       false},
      {"disabled config", "o3", true, "",
       standard::ReasoningConfig{.enabled = false, .effort = standard::kReasoningEffortLow},
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    standard::ModelRequest r = Request(c.model);
    r.model.capabilities.reasoning = c.reasoning_cap;
    r.reasoning_effort = standard::ReasoningEffort(c.effort);
    r.reasoning = c.config;
    Json body = Convert(r);
    if (c.want_effort) {
      EXPECT_EQ(body["reasoning"], (Json{{"effort", *c.want_effort}, {"summary", "auto"}}))
          << c.name;
    } else {
      EXPECT_FALSE(body.contains("reasoning")) << c.name;
    }
    EXPECT_EQ(body.contains("include"), c.want_include) << c.name;
    if (c.want_include) {
      EXPECT_EQ(body["include"], Json::parse(R"(["reasoning.encrypted_content"])")) << c.name;
    }
  }
}

TEST(ConvertRequestTest, TopLevelMembers) {
  standard::ModelRequest r =
      Request("o3", {Msg(standard::kRoleUser, {standard::NewTextContent("hi")})});
  r.system = {standard::NewTextContent("a"), standard::NewTextContent(""),
              standard::NewTextContent("b")};
  r.temperature = 0.5;
  r.top_p = 0.9;
  r.max_tokens = 0;
  r.tool_choice = {standard::kToolChoiceRequired, ""};
  r.response_format = standard::ResponseFormat{standard::kResponseFormatJSONObject, {}};
  Json body = Convert(r);
  EXPECT_EQ(body["model"], "o3");
  EXPECT_EQ(body["instructions"], "a\nb");
  EXPECT_EQ(body["input"], Json::parse(R"([{"role":"user","content":"hi"}])"));
  EXPECT_EQ(body["max_output_tokens"], 0);
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_EQ(body["top_p"], 0.9);
  for (const char* absent : {"tools", "tool_choice", "text", "store", "stream", "include"}) {
    EXPECT_FALSE(body.contains(absent)) << absent;
  }

  r.model.capabilities.temperature = false;
  body = Convert(r);
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("top_p"));
}

TEST(ConvertRequestTest, Store) {
  standard::ModelRequest r = Request("o3");
  EXPECT_FALSE(Convert(r).contains("store"));
  r.model.compat = standard::ModelCompat{};
  EXPECT_EQ(Convert(r)["store"], false);
  r.model.compat->supports_store = false;
  EXPECT_FALSE(Convert(r).contains("store"));
}

TEST(ConvertRequestTest, DefaultModeReplacesMembers) {
  standard::ModelRequest r = Request("o3");
  r.max_tokens = 10;
  r.model.modes = {{.id = "big",
                    .body = {{"max_output_tokens", base::RawJson::Unchecked("99")},
                             {"service_tier", base::RawJson::Unchecked("\"priority\"")}}}};
  r.model.default_mode = "big";
  Json body = Convert(r);
  EXPECT_EQ(body["max_output_tokens"], 99);
  EXPECT_EQ(body["service_tier"], "priority");
}

TEST(ConvertRequestTest, History) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    Json want;
  };
  Content call = standard::NewToolCallContent("call_1", "read", base::RawJson(), 0);
  std::vector<Case> cases = {
      {"assistant reasoning, text and call",
       {Msg(standard::kRoleAssistant,
            {Replay("thought", "openai", "ENC"), standard::NewTextContent("a"), call,
             standard::NewTextContent("b")})},
       Json::parse(
           R"([{"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"thought"}],
           "encrypted_content":"ENC"},
          {"role":"assistant","content":"ab"},
          {"type":"function_call","call_id":"call_1","name":"read","arguments":"{}"}])")},
      {"reasoning that nothing follows is left out",
       {Msg(standard::kRoleAssistant, {Replay("thought", "openai", "ENC")})},
       Json::array()},
      {"another provider's reasoning",
       {Msg(standard::kRoleAssistant,
            {Replay("x", "azure", "ENC"), standard::NewTextContent("t")})},
       Json::parse(R"([{"role":"assistant","content":"[Historical reasoning summary]\nxt"}])")},
      {"reasoning without encrypted content",
       {Msg(standard::kRoleAssistant, {Replay("x", "openai", ""), standard::NewTextContent("t")})},
       Json::parse(R"([{"role":"assistant","content":"t"}])")},
      {"user text, image, text",
       {Msg(standard::kRoleUser,
            {standard::NewTextContent("a"), standard::NewImageContent("image/png", "PNG", {}),
             standard::NewTextContent("b")})},
       Json::parse(R"([{"role":"user","content":[{"type":"input_text","text":"a"},
          {"type":"input_image","detail":"auto","image_url":"data:image/png;base64,UE5H"},
          {"type":"input_text","text":"b"}]}])")},
      {"system message stays in the input",
       {Msg(standard::kRoleSystem, {standard::NewTextContent("s")})},
       Json::parse(R"([{"role":"system","content":"s"}])")},
      {"tool results",
       {Msg(standard::kRoleTool,
            {standard::NewToolResultContent("c1", "t", {}, true, std::nullopt, 0),
             standard::NewToolResultContent("c2", "t", {}, false, std::nullopt, 1),
             standard::NewToolResultContent(
                 "c3", "t",
                 {standard::NewTextContent("see"),
                  standard::NewFileContent("report", "application/pdf", "%PDF", {})},
                 false, std::nullopt, 2)})},
       Json::parse(
           R"([{"type":"function_call_output","call_id":"c1","output":"[Tool execution error]"},
          {"type":"function_call_output","call_id":"c2","output":""},
          {"type":"function_call_output","call_id":"c3","output":[{"type":"input_text","text":"see"},
            {"type":"input_file","detail":"auto","file_data":"data:application/pdf;base64,JVBERg==","filename":"report.pdf"}]}])")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Convert(Request("o3", c.messages))["input"], c.want) << c.name;
  }
}

TEST(ConvertRequestTest, ContentTheProtocolCannotCarry) {
  standard::ModelRequest audio = Request(
      "o3", {Msg(standard::kRoleUser, {standard::NewAudioContent("audio/wav", "RIFF", {})})});
  audio.model.capabilities.audio_input = true;
  standard::ModelRequest assistant_image = Request(
      "o3", {Msg(standard::kRoleAssistant, {standard::NewImageContent("image/png", "x", {})})});
  struct Case {
    standard::ModelRequest request;
    std::string message;
  } cases[] = {
      {audio, "unsupported canonical content: audio in user message (openai-responses)"},
      {assistant_image,
       "unsupported canonical content: image in assistant message (openai-responses)"},
  };
  for (const auto& c : cases) {
    auto got = ConvertRequest(c.request);
    ASSERT_FALSE(got.has_value());
    const auto* se = standard::AsStructured(got.error());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->error_class, standard::kErrorClassPermanent);
    EXPECT_EQ(se->code, "standard.invalid_contract");
    EXPECT_EQ(se->recovery, standard::kRecoveryFail);
    EXPECT_EQ(se->message, c.message);
  }
}

TEST(ConvertRequestTest, Tools) {
  standard::ModelRequest r = Request("o3");
  r.tools = {{.name = "a", .parameters = base::RawJson::Unchecked(R"({"type":"object"})")},
             {.name = "b", .description = "B"}};
  EXPECT_EQ(Convert(r)["tools"], Json::parse(R"([
      {"type":"function","name":"a","parameters":{"type":"object","properties":{}},"strict":false},
      {"type":"function","name":"b","description":"B","parameters":{"type":"object","properties":{}},"strict":false}])"));
  r.tools[0].parameters = base::RawJson::Unchecked("[1]");
  auto bad = ConvertRequest(r);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("tool a has an undecodable parameter schema: "));
}

TEST(FileNameTest, Names) {
  struct Case {
    std::string name, type, want;
  } cases[] = {{"report", "application/pdf", "report.pdf"},
               {"report.txt", "application/pdf", "report.txt"},
               {" ", "application/pdf", "input-file.pdf"},
               {"clip", "VIDEO/WEBM", "clip.webm"}};
  for (const auto& c : cases) EXPECT_EQ(fileName(c.name, c.type), c.want) << c.name;
}

}  // namespace
}  // namespace oru::model::provider::responses
