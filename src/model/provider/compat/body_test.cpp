#include "model/provider/compat/body.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace oru::model::provider::compat {
namespace {

namespace standard = foundation::standard;
using Json = nlohmann::json;

standard::ModelRequest Request() {
  standard::ModelRequest r;
  r.request_id = standard::RequestID("req-1");
  r.model.ref = {standard::ProviderID("p"), standard::ModelID("m-1")};
  r.system = {standard::NewTextContent("  Be brief.  "), standard::NewTextContent("Be kind.")};
  standard::Message user;
  user.role = standard::kRoleUser;
  user.content = {standard::NewTextContent("hi")};
  r.messages = {user};
  return r;
}

Json Body(const standard::ModelRequest& r, const standard::ModelCompat& c) {
  auto b = buildBody(r, c);
  EXPECT_TRUE(b.has_value());
  return Json::parse(b.value_or("{}"));
}

TEST(BuildBodyTest, DefaultCompat) {
  auto r = Request();
  r.max_tokens = 100;
  r.reasoning_effort = standard::ReasoningEffort("high");
  r.temperature = 0.5;
  standard::ModelCompat c = compatFor(r.model);
  auto text = buildBody(r, c);
  ASSERT_TRUE(text.has_value());
  // Keys in the protocol's order.
  EXPECT_EQ(*text,
            R"({"model":"m-1","messages":[{"role":"system","content":"Be brief.  \nBe kind."},)"
            R"({"role":"user","content":"hi"}],"temperature":0.5,"max_tokens":100,)"
            R"("reasoning_effort":"high","stream":true,"stream_options":{"include_usage":true}})");
}

TEST(BuildBodyTest, CompatSettings) {
  auto r = Request();
  r.max_tokens = 7;
  r.reasoning_effort = standard::ReasoningEffort("low");
  standard::ModelCompat c;  // every setting unset
  Json b = Body(r, c);
  EXPECT_EQ(b["store"], false) << "unset store support still sends store:false";
  EXPECT_EQ(b["max_completion_tokens"], 7) << "an empty field name is not max_tokens";
  EXPECT_FALSE(b.contains("max_tokens"));
  EXPECT_EQ(b["reasoning_effort"], "low");
  EXPECT_EQ(b["messages"][0]["role"], "system");

  c.supports_developer_role = true;
  c.supports_reasoning_effort = false;
  c.supports_usage_in_streaming = false;
  c.supports_store = false;
  b = Body(r, c);
  EXPECT_EQ(b["messages"][0]["role"], "developer");
  EXPECT_FALSE(b.contains("reasoning_effort"));
  EXPECT_FALSE(b.contains("stream_options"));
  EXPECT_FALSE(b.contains("store"));

  r.max_tokens = 0;
  b = Body(r, c);
  EXPECT_FALSE(b.contains("max_tokens"));
  EXPECT_FALSE(b.contains("max_completion_tokens"));
}

TEST(BuildBodyTest, HistoryRoles) {
  auto r = Request();
  r.system.clear();
  standard::Message images;
  images.role = standard::kRoleUser;
  images.content = {standard::NewImageContent("image/png", "PNG", std::nullopt)};
  standard::Message assistant;
  assistant.role = standard::kRoleAssistant;
  assistant.content = {
      standard::NewReasoningContent("think 1", {}),
      standard::NewReasoningContent("", {}),
      standard::NewReasoningContent("think 2", {}),
      standard::NewTextContent("calling"),
      standard::NewToolCallContent("c1", "ls", base::RawJson(), 0),
      standard::NewToolCallContent("c2", "cat", base::RawJson::Unchecked(R"({"f":1})"), 1)};
  standard::Message tool;
  tool.role = standard::kRoleTool;
  tool.content = {standard::NewToolResultContent(
                      "c1", "ls", {standard::NewTextContent("a"), standard::NewTextContent("b")},
                      false, std::nullopt, 0),
                  standard::NewTextContent("ignored"),
                  standard::NewToolResultContent("c2", "cat", {standard::NewTextContent("x")},
                                                 false, std::nullopt, 1)};
  standard::Message empty_system;
  empty_system.role = standard::kRoleSystem;
  standard::Message other;
  other.role = standard::Role("narrator");
  other.content = {standard::NewTextContent("dropped")};
  r.messages = {images, assistant, tool, empty_system, other};

  Json msgs = Body(r, compatFor(r.model))["messages"];
  EXPECT_EQ(msgs, Json::parse(R"([
    {"role":"user"},
    {"role":"assistant","content":"calling","reasoning_content":"think 1\nthink 2",
     "tool_calls":[{"id":"c1","type":"function","function":{"name":"ls","arguments":"{}"}},
                   {"id":"c2","type":"function","function":{"name":"cat","arguments":"{\"f\":1}"}}]},
    {"role":"tool","content":"ab","name":"ls","tool_call_id":"c1"},
    {"role":"tool","content":"x","name":"cat","tool_call_id":"c2"}
  ])"));
}

TEST(BuildBodyTest, ToolsAndBadSchemas) {
  auto r = Request();
  standard::ToolDefinition t;
  t.name = "ls";
  t.parameters = base::RawJson::Unchecked(R"({"type":"object"})");
  standard::ToolDefinition bare;
  bare.name = "noop";
  bare.description = "does nothing";
  r.tools = {t, bare};
  Json b = Body(r, compatFor(r.model));
  EXPECT_EQ(b["tools"], Json::parse(R"([
    {"type":"function","function":{"name":"ls","parameters":{"type":"object"}}},
    {"type":"function","function":{"name":"noop","description":"does nothing"}}])"));

  r.tools[0].parameters = base::RawJson::Unchecked("{broken");
  auto failed = buildBody(r, compatFor(r.model));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Message().starts_with("marshal request: "));
}

TEST(PatchBodyTest, ThinkingConventionEditsTheBody) {
  auto r = Request();
  r.model.capabilities.reasoning = true;
  r.reasoning_effort = standard::ReasoningEffort("high");
  standard::ModelCompat c = compatFor(r.model);
  c.thinking_format = "thinking-type";
  std::string body = *buildBody(r, c);
  std::string patched = patchBody(body, r, c);
  Json j = Json::parse(patched);
  EXPECT_EQ(j["thinking"]["type"], "enabled");
  EXPECT_EQ(j["model"], "m-1");
  EXPECT_TRUE(patched.starts_with(R"({"max_tokens")") || patched.starts_with(R"({"messages")"))
      << "keys come back sorted";

  c.thinking_format = "openai";
  EXPECT_EQ(patchBody(body, r, c), body) << "no patches: the body is untouched";
}

}  // namespace
}  // namespace oru::model::provider::compat
