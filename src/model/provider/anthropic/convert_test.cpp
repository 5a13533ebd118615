#include "model/provider/anthropic/convert.h"

#include <gtest/gtest.h>

#include "foundation/standard/structured_error.h"

namespace oru::model::provider::anthropic {
namespace {

using Json = nlohmann::json;

standard::Model ClaudeModel(std::string id = "claude-sonnet-4-5", bool caching = false,
                            bool reasoning = false) {
  standard::Model m;
  m.ref = {standard::ProviderID("anthropic"), standard::ModelID(std::move(id))};
  m.protocol_id = standard::ProtocolID("anthropic-messages");
  m.capabilities.prompt_caching = caching;
  m.capabilities.reasoning = reasoning;
  m.capabilities.image_input = true;
  m.capabilities.pdf_input = true;
  // Media the API cannot take must reach the conversion to be refused there.
  m.capabilities.audio_input = true;
  m.capabilities.file_input = true;
  return m;
}

standard::Message Msg(const standard::Role& role, std::vector<standard::Content> content,
                      bool transient = false) {
  standard::Message m;
  m.role = role;
  m.content = std::move(content);
  m.transient = transient;
  return m;
}

standard::ModelRequest Request(std::vector<standard::Message> messages = {}) {
  standard::ModelRequest r;
  r.model = ClaudeModel();
  r.messages = std::move(messages);
  if (r.messages.empty()) r.messages = {Msg(standard::kRoleUser, {standard::NewTextContent("hi")})};
  return r;
}

standard::Content Stable(std::string text) {
  auto c = standard::NewTextContent(std::move(text));
  c.cache_hint = standard::CacheHint("stable");
  return c;
}

// Every cache_control member in the body, as "<where>" paths.
void CollectBreakpoints(const Json& v, const std::string& path, std::vector<std::string>* out) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "cache_control") out->push_back(path);
      CollectBreakpoints(it.value(), path + "." + it.key(), out);
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.size(); ++i) {
      CollectBreakpoints(v[i], path + "[" + std::to_string(i) + "]", out);
    }
  }
}

std::vector<std::string> Breakpoints(const Json& body) {
  std::vector<std::string> out;
  CollectBreakpoints(body, "", &out);
  return out;
}

TEST(ConvertRequestTest, MaxTokensAndThinkingBudget) {
  struct Case {
    const char* name;
    std::optional<int64_t> max_tokens;
    std::optional<standard::ReasoningConfig> reasoning;
    bool model_reasons = true;
    std::string model_id = "claude-sonnet-4-5";
    std::string thinking_format;
    int64_t want_max_tokens;
    std::optional<int64_t> want_budget;
  };
  auto effort = [](const char* e) {
    return standard::ReasoningConfig{true, standard::ReasoningEffort(e), std::nullopt};
  };
  auto budget = [](int64_t b) {
    return standard::ReasoningConfig{true, standard::ReasoningEffort(), b};
  };
  const Case cases[] = {
      {"no limit, no reasoning", std::nullopt, std::nullopt, true, "claude-sonnet-4-5", "", 4096,
       std::nullopt},
      {"zero limit", 0, std::nullopt, true, "claude-sonnet-4-5", "", 4096, std::nullopt},
      {"own limit", 1000, std::nullopt, true, "claude-sonnet-4-5", "", 1000, std::nullopt},
      {"high effort, no limit", std::nullopt, effort("high"), true, "claude-sonnet-4-5", "", 20480,
       16384},
      {"low effort", std::nullopt, effort("low"), true, "claude-sonnet-4-5", "", 16384, 2048},
      {"medium effort halved by the limit", 8000, effort("medium"), true, "claude-sonnet-4-5", "",
       8000, 4000},
      {"small limit keeps the budget", 1500, budget(5000), true, "claude-sonnet-4-5", "", 9096,
       5000},
      {"budget raised to the minimum", std::nullopt, budget(500), true, "claude-sonnet-4-5", "",
       16384, 1024},
      {"reasoning switched off", std::nullopt,
       standard::ReasoningConfig{false, standard::ReasoningEffort("high"), std::nullopt}, true,
       "claude-sonnet-4-5", "", 4096, std::nullopt},
      {"model without reasoning", std::nullopt, effort("high"), false, "claude-sonnet-4-5", "",
       4096, std::nullopt},
      {"effort dialect by format", std::nullopt, effort("high"), true, "claude-opus-4-20250514",
       "output-config-effort", 4096, std::nullopt},
      {"adaptive dialect by version", std::nullopt, effort("high"), true, "claude-opus-5", "", 4096,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = Request();
    r.model = ClaudeModel(c.model_id, false, c.model_reasons);
    if (!c.thinking_format.empty()) {
      r.model.compat = standard::ModelCompat{};
      r.model.compat->thinking_format = c.thinking_format;
    }
    r.max_tokens = c.max_tokens;
    r.reasoning = c.reasoning;
    auto body = ConvertRequest(r);
    ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error().Message();
    EXPECT_EQ((*body)["max_tokens"], c.want_max_tokens) << c.name;
    if (c.want_budget) {
      EXPECT_EQ((*body)["thinking"], (Json{{"type", "enabled"}, {"budget_tokens", *c.want_budget}}))
          << c.name;
    } else {
      EXPECT_FALSE(body->contains("thinking")) << c.name;
    }
  }
}

TEST(ConvertRequestTest, SamplingAndNothingElse) {
  auto r = Request();
  r.temperature = 0.5;
  r.top_p = 0.9;
  r.stop_sequences = {"END"};
  r.tool_choice = {standard::kToolChoiceRequired, ""};
  auto body = ConvertRequest(r);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["temperature"], 0.5);
  EXPECT_EQ((*body)["top_p"], 0.9);
  for (const char* absent :
       {"tool_choice", "stop_sequences", "metadata", "top_k", "stream", "system", "tools"}) {
    EXPECT_FALSE(body->contains(absent)) << absent;
  }
  EXPECT_EQ((*body)["model"], "claude-sonnet-4-5");
}

TEST(ConvertRequestTest, SystemBlocksAndCacheBreakpoints) {
  auto r = Request({
      Msg(standard::kRoleUser, {standard::NewTextContent("first")}),
      Msg(standard::kRoleSystem,
          {standard::NewTextContent("late rule"), standard::NewTextContent("")}),
      Msg(standard::kRoleAssistant, {standard::NewTextContent("answer")}),
      Msg(standard::kRoleSystem, {standard::NewTextContent("one-off note")}, /*transient=*/true),
  });
  r.system = {Stable("base"), Stable("tools"), standard::NewTextContent(""),
              standard::NewTextContent("dynamic")};
  r.model.capabilities.prompt_caching = true;
  auto body = ConvertRequest(r);
  ASSERT_TRUE(body.has_value()) << body.error().Message();

  const Json& system = (*body)["system"];
  ASSERT_EQ(system.size(), 4u) << system.dump();
  EXPECT_EQ(system[0]["text"], "base");
  EXPECT_EQ(system[1]["text"], "tools");
  EXPECT_EQ(system[2]["text"], "dynamic");
  EXPECT_EQ(system[3]["text"], "late rule") << "set-aside system texts follow the prompt";

  const Json& messages = (*body)["messages"];
  ASSERT_EQ(messages.size(), 3u) << messages.dump();
  EXPECT_EQ(messages[2],
            (Json{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "one-off note"}}}}}));
  // One breakpoint on the last stable system block, one on the last stored message.
  EXPECT_EQ(Breakpoints(*body),
            (std::vector<std::string>{".messages[1].content[0]", ".system[1]"}));

  r.model.capabilities.prompt_caching = false;
  auto plain = ConvertRequest(r);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(Breakpoints(*plain).empty());
}

TEST(ConvertRequestTest, MessageBreakpointPlacement) {
  auto reasoning = [] {
    return standard::NewReasoningContent(
        "thought", base::RawJson::Unchecked(R"({"provider":"anthropic","signature":"sig"})"));
  };
  struct Case {
    const char* name;
    std::vector<standard::Message> messages;
    std::vector<std::string> want;
  } cases[] = {
      {"last message transient",
       {Msg(standard::kRoleUser, {standard::NewTextContent("a")}),
        Msg(standard::kRoleUser, {standard::NewTextContent("b")}, true)},
       {".messages[0].content[0]"}},
      {"every message transient",
       {Msg(standard::kRoleUser, {standard::NewTextContent("a")}, true)},
       {}},
      {"ends with thinking",
       {Msg(standard::kRoleUser, {standard::NewTextContent("a")}),
        Msg(standard::kRoleAssistant, {standard::NewTextContent("x"), reasoning()})},
       {}},
      {"tool result",
       {Msg(standard::kRoleTool, {standard::NewToolResultContent("t1", "ls", {}, false, {}, 0)})},
       {".messages[0].content[0]"}},
  };
  for (auto& c : cases) {
    auto r = Request(c.messages);
    r.model.capabilities.prompt_caching = true;
    r.model.capabilities.reasoning = true;
    auto body = ConvertRequest(r);
    ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error().Message();
    EXPECT_EQ(Breakpoints(*body), c.want) << c.name << ": " << body->dump();
  }
}

TEST(ConvertRequestTest, ContentBlocks) {
  auto image = standard::NewImageContent("image/png", "\x89PNG", std::nullopt);
  image.image->url = "https://example.com/a.png";
  auto url_image = standard::NewImageContent("image/png", "", std::nullopt);
  url_image.image->url = "https://example.com/b.png";
  auto pdf = standard::NewFileContent("a.pdf", "application/pdf", "%PDF", std::nullopt);
  auto failed = standard::NewToolResultContent(
      "call.1", "ls", {standard::NewTextContent("denied"), image}, true, std::nullopt, 0);
  auto empty_result = standard::NewToolResultContent("call_2", "ls", {}, false, std::nullopt, 1);

  auto r = Request({
      Msg(standard::kRoleUser, {standard::NewTextContent(""), image, url_image, pdf}),
      Msg(standard::kRoleAssistant,
          {standard::NewToolCallContent("call.1", "ls", base::RawJson(), 0),
           standard::NewToolCallContent("call_2", "ls", base::RawJson::Unchecked("null"), 1),
           standard::NewToolCallContent("call_3", "ls", base::RawJson::Unchecked(R"({"dir":"."})"),
                                        2)}),
      Msg(standard::kRoleTool, {failed, empty_result}),
  });
  auto body = ConvertRequest(r);
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  const Json& m = (*body)["messages"];
  ASSERT_EQ(m.size(), 3u);

  const Json& user = m[0]["content"];
  ASSERT_EQ(user.size(), 3u) << "the service refuses empty text blocks, so none is sent";
  EXPECT_EQ(user[0]["source"],
            (Json{{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw=="}}))
      << "bytes win over the URL";
  EXPECT_EQ(user[1]["source"], (Json{{"type", "url"}, {"url", "https://example.com/b.png"}}));
  EXPECT_EQ(
      user[2],
      (Json{{"type", "document"},
            {"source",
             {{"type", "base64"}, {"media_type", "application/pdf"}, {"data", "JVBERg=="}}}}));

  const Json& calls = m[1]["content"];
  EXPECT_EQ(calls[0]["input"], Json::object());
  EXPECT_EQ(calls[1]["input"], Json::object());
  EXPECT_EQ(calls[2]["input"], (Json{{"dir", "."}}));
  EXPECT_EQ(calls[0]["id"], "call_1") << "ids take the form the API accepts";

  const Json& results = m[2];
  EXPECT_EQ(results["role"], "user");
  ASSERT_EQ(results["content"].size(), 2u) << "all results of one message form one user message";
  EXPECT_EQ(results["content"][0]["tool_use_id"], "call_1");
  EXPECT_EQ(results["content"][0]["is_error"], true);
  EXPECT_EQ(results["content"][0]["content"].size(), 2u);
  EXPECT_EQ(results["content"][1]["is_error"], false);
  EXPECT_EQ(results["content"][1]["content"],
            (Json::array({{{"type", "text"}, {"text", "[no tool output]"}}})));
}

TEST(ConvertRequestTest, ReasoningReplay) {
  auto thinking = [](std::string summary, std::string opaque) {
    return standard::NewReasoningContent(std::move(summary),
                                         base::RawJson::Unchecked(std::move(opaque)));
  };
  struct Case {
    const char* name;
    standard::Content part;
    std::optional<bool> signature_required;
    Json want;  // the assistant message's blocks
    const char* provider_id = "anthropic";
  } cases[] = {
      {"own signed thinking", thinking("plan", R"({"provider":"anthropic","signature":"sig"})"),
       std::nullopt,
       Json::array({{{"type", "thinking"}, {"thinking", "plan"}, {"signature", "sig"}}})},
      // Claude's signatures hold on every platform that serves it, whatever the provider's name.
      {"signed thinking on Claude elsewhere",
       thinking("plan", R"({"provider":"anthropic","signature":"sig"})"), std::nullopt,
       Json::array({{{"type", "thinking"}, {"thinking", "plan"}, {"signature", "sig"}}}),
       "google-vertex-anthropic"},
      {"redacted thinking", thinking("", R"({"provider":"anthropic","redacted":"enc"})"),
       std::nullopt, Json::array({{{"type", "redacted_thinking"}, {"data", "enc"}}})},
      {"another provider's reasoning", thinking("plan", R"({"provider":"openai","id":"r1"})"),
       std::nullopt,
       Json::array({{{"type", "text"}, {"text", "[Historical reasoning summary]\nplan"}}})},
      {"unsigned, signature required", thinking("plan", R"({"provider":"anthropic"})"),
       std::nullopt,
       Json::array({{{"type", "text"}, {"text", "[Historical reasoning summary]\nplan"}}})},
      {"unsigned, signature not required", thinking("plan", R"({"provider":"anthropic"})"), false,
       Json::array({{{"type", "thinking"}, {"thinking", "plan"}, {"signature", ""}}})},
  };
  for (auto& c : cases) {
    auto r = Request({Msg(standard::kRoleUser, {standard::NewTextContent("q")}),
                      Msg(standard::kRoleAssistant, {c.part, standard::NewTextContent("a")})});
    r.model.capabilities.reasoning = true;
    r.model.ref.provider_id = standard::ProviderID(c.provider_id);
    if (c.signature_required) {
      r.model.compat = standard::ModelCompat{};
      r.model.compat->requires_thinking_signature = c.signature_required;
    }
    auto body = ConvertRequest(r);
    ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error().Message();
    Json blocks = (*body)["messages"][1]["content"];
    blocks.erase(blocks.size() - 1);
    EXPECT_EQ(blocks, c.want) << c.name;
  }

  // Reasoning that carries nothing to replay leaves no message behind.
  auto r = Request({Msg(standard::kRoleUser, {standard::NewTextContent("q")}),
                    Msg(standard::kRoleAssistant, {thinking("", R"({"provider":"openai"})")})});
  r.model.capabilities.reasoning = true;
  auto body = ConvertRequest(r);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["messages"].size(), 1u) << body->dump();
}

TEST(ConvertRequestTest, Tools) {
  auto r = Request();
  standard::ToolDefinition null_schema;
  null_schema.name = "noop";
  null_schema.parameters = base::RawJson::Unchecked("null");
  standard::ToolDefinition typed;
  typed.name = "ls";
  typed.description = "List files";
  typed.parameters = base::RawJson::Unchecked(
      R"({"properties":{"dir":{"type":"string"}},"required":["dir"],"additionalProperties":false})");
  r.tools = {null_schema, typed};
  auto body = ConvertRequest(r);
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  EXPECT_EQ((*body)["tools"][0],
            (Json{{"name", "noop"},
                  {"input_schema", {{"type", "object"}, {"properties", Json::object()}}}}));
  EXPECT_EQ((*body)["tools"][1], (Json{{"name", "ls"},
                                       {"description", "List files"},
                                       {"input_schema",
                                        {{"type", "object"},
                                         {"properties", {{"dir", {{"type", "string"}}}}},
                                         {"required", {"dir"}},
                                         {"additionalProperties", false}}}}));
}

TEST(ConvertRequestTest, Rejections) {
  auto audio = standard::NewAudioContent("audio/wav", "RIFF", std::nullopt);
  auto url_image = standard::NewImageContent("image/png", "", std::nullopt);
  url_image.image->url = "https://example.com/a.png";
  auto text_file = standard::NewFileContent("a.txt", "text/plain", "hi", std::nullopt);
  standard::ToolDefinition bad_tool;
  bad_tool.name = "bad";
  bad_tool.parameters = base::RawJson::Unchecked("[1,2]");

  struct Case {
    const char* name;
    std::vector<standard::Content> system;
    std::vector<standard::Message> messages;
    std::vector<standard::ToolDefinition> tools;
    std::string want;
    bool has_cause = false;
  } cases[] = {
      {"system image",
       {standard::NewImageContent("image/png", "x", std::nullopt)},
       {},
       {},
       "unsupported canonical content for Anthropic Messages: role=system type=image"},
      {"user audio",
       {},
       {Msg(standard::kRoleUser, {audio})},
       {},
       "unsupported canonical content for Anthropic Messages: role=user type=audio"},
      {"user text file",
       {},
       {Msg(standard::kRoleUser, {text_file})},
       {},
       "unsupported canonical content for Anthropic Messages: role=user type=file"},
      {"tool message with text",
       {},
       {Msg(standard::kRoleTool, {standard::NewTextContent("x")})},
       {},
       "unsupported canonical content for Anthropic Messages: role=tool type=text"},
      {"tool result with URL image",
       {},
       {Msg(standard::kRoleTool,
            {standard::NewToolResultContent("t", "ls", {url_image}, false, std::nullopt, 0)})},
       {},
       "unsupported canonical content for Anthropic Messages: role=tool type=image"},
      {"unknown role",
       {},
       {Msg(standard::Role("developer"), {standard::NewTextContent("x")})},
       {},
       "unsupported canonical content for Anthropic Messages: role=developer type="},
      {"bad tool-call arguments",
       {},
       {Msg(standard::kRoleAssistant,
            {standard::NewToolCallContent("t", "ls", base::RawJson::Unchecked("{oops"), 0)})},
       {},
       "invalid canonical tool call arguments",
       true},
      {"tool schema not an object", {}, {}, {bad_tool}, "invalid canonical tool schema", true},
  };
  for (auto& c : cases) {
    auto r = Request(c.messages);
    r.system = c.system;
    r.tools = c.tools;
    auto body = ConvertRequest(r);
    ASSERT_FALSE(body.has_value()) << c.name;
    const auto* se = standard::AsStructured(body.error());
    ASSERT_NE(se, nullptr) << c.name << ": " << body.error().Message();
    EXPECT_EQ(se->error_class, standard::kErrorClassPermanent) << c.name;
    EXPECT_EQ(se->code, "standard.invalid_contract") << c.name;
    EXPECT_EQ(se->recovery, standard::kRecoveryFail) << c.name;
    EXPECT_EQ(se->message, c.want) << c.name;
    EXPECT_EQ(se->cause.has_value(), c.has_cause) << c.name;
  }
}

TEST(DialectTest, ClaudeVersions) {
  struct Case {
    const char* id;
    ClaudeVersion want;
  } cases[] = {
      {"claude-3-7-sonnet", {3, 7, true}},
      {"claude-opus-4-1", {4, 1, true}},
      {"claude-opus-4-20250514", {4, 20250514, true}},
      {"us.anthropic.claude-sonnet-4-5-20250929-v1:0", {4, 5, true}},
      {"claude-opus-5", {5, 0, true}},
      {"claude-instant", {}},
      {"gpt-4o", {}},
  };
  for (const auto& c : cases) {
    ClaudeVersion v = claudeMajorMinor(c.id);
    EXPECT_EQ(v.ok, c.want.ok) << c.id;
    EXPECT_EQ(v.major, c.want.major) << c.id;
    EXPECT_EQ(v.minor, c.want.minor) << c.id;
  }
}

TEST(DialectTest, EffortDialect) {
  struct Case {
    const char* format;
    const char* model;
    const char* want;
  } cases[] = {
      {"output-config-effort", "claude-3-7-sonnet", "output-config-effort"},
      {"output-config-effort", "gpt-4o", "output-config-effort"},
      {"openai", "claude-opus-5", "claude-adaptive"},
      {"anthropic-thinking", "claude-sonnet-6-1", "claude-adaptive"},
      {"openai", "claude-opus-4-20250514", ""},
      {"", "mystery-model", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(effortDialectFormat(c.format, ClaudeModel(c.model)), c.want)
        << c.format << " " << c.model;
  }
}

TEST(MessagesBaseURLTest, Normalises) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://api.example.com", "https://api.example.com"},
      {"https://api.example.com/", "https://api.example.com"},
      {"https://api.example.com/v1/", "https://api.example.com"},
      {"https://api.example.com/v1//", "https://api.example.com"},
      {"https://api.example.com/v1/v1", "https://api.example.com/v1"},
      {"https://gw.example.com/anthropic", "https://gw.example.com/anthropic"},
  };
  for (const auto& c : cases) EXPECT_EQ(MessagesBaseURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace oru::model::provider::anthropic
