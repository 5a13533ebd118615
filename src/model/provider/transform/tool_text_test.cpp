#include "model/provider/transform/tool_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace oru::model::provider::transform {
namespace {

using ::testing::MatchesRegex;
using Json = nlohmann::json;

Json Args(const standard::ToolCallContent& c) { return Json::parse(c.arguments.Bytes()); }

TEST(StripControlTokensTest, Tokens) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Hello<|im_end|>", "Hello"},
      {"<|start|>assistant<|channel|>final<|message|>Hi", "Hi"},
      {"<|channel|>analysis<|message|>thinking", "thinking"},
      {"a <| b", "a <| b"},
      {"<|this_token_name_is_far_too_long_to_count|>",
       "<|this_token_name_is_far_too_long_to_count|>"},
      {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripControlTokens(c.in), c.want) << c.in;
}

TEST(ExtractToolCallsTest, QwenBlockAtTheEnd) {
  auto got = ExtractToolCalls(
      "Let me check.\n<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": "
      "\"Paris\"}}\n</tool_call>");
  ASSERT_TRUE(got.found);
  EXPECT_EQ(got.text, "Let me check.");
  ASSERT_EQ(got.calls.size(), 1u);
  EXPECT_EQ(got.calls[0].name, "get_weather");
  EXPECT_EQ(Args(got.calls[0]), Json::parse(R"({"city":"Paris"})"));
  EXPECT_EQ(got.calls[0].index, 0);
  EXPECT_THAT(got.calls[0].id, MatchesRegex("call_ext_[0-9a-f]{8}_[0-9]{1,6}"));
}

TEST(ExtractToolCallsTest, QwenShapesTheHunyuanStepLeaves) {
  auto got = ExtractToolCalls(
      "<tool_call>{\"function\": \"search\", \"parameters\": \"hello\"}</tool_call>");
  ASSERT_TRUE(got.found);
  EXPECT_EQ(got.calls[0].name, "search");
  EXPECT_EQ(Args(got.calls[0]), Json::parse(R"({"value":"hello"})"));
  EXPECT_EQ(got.text, "");
}

TEST(ExtractToolCallsTest, HunyuanBlocks) {
  auto one = ExtractToolCalls(
      "<tool_call:abc>get_weather<tool_sep:abc><arg_key>city</arg_key><arg_value>Paris"
      "</arg_value>\n<arg_key:abc> days </arg_key:abc><arg_value:abc>42</arg_value:abc>"
      "</tool_call:abc>");
  ASSERT_TRUE(one.found);
  ASSERT_EQ(one.calls.size(), 1u);
  EXPECT_EQ(one.calls[0].id, "call_abc");
  EXPECT_EQ(one.calls[0].name, "get_weather");
  EXPECT_EQ(Args(one.calls[0]), Json::parse(R"({"city":"Paris","days":42})"));

  auto group = ExtractToolCalls(
      "before <tool_calls><tool_call:a>f<tool_sep></tool_call:a><tool_call:b>g<tool_sep>"
      "</tool_call:b><tool_call:c>{\"name\":\"h\",\"arguments\":\"{\\\"x\\\":1}\"}"
      "</tool_call:c></tool_calls> after");
  ASSERT_TRUE(group.found);
  ASSERT_EQ(group.calls.size(), 3u);
  EXPECT_EQ(group.calls[0].id, "call_a");
  EXPECT_EQ(group.calls[1].id, "call_b_1");
  EXPECT_EQ(group.calls[2].id, "call_c_2");
  EXPECT_EQ(group.calls[2].arguments.Bytes(), "{\"x\":1}") << "JSON text arguments pass as is";
  EXPECT_EQ(group.calls[0].arguments.Bytes(), "{}");
  EXPECT_EQ(group.text, "before  after");
  EXPECT_EQ(group.calls[2].index, 2);
}

TEST(ExtractToolCallsTest, MarkdownFences) {
  auto two = ExtractToolCalls(
      "Running:\n```tool_calls\n[{\"name\":\"a\",\"arguments\":{}},{\"tool\":\"b\"},{}]\n```");
  ASSERT_TRUE(two.found);
  ASSERT_EQ(two.calls.size(), 2u);
  EXPECT_EQ(two.calls[1].name, "b");
  EXPECT_EQ(two.calls[1].arguments.Bytes(), "{}");
  EXPECT_EQ(two.text, "Running:");

  auto empty = ExtractToolCalls("x ```tool_calls\n[]\n```");
  EXPECT_FALSE(empty.found);
  EXPECT_EQ(empty.text, "x ```tool_calls\n[]\n```");

  auto single = ExtractToolCalls("```tool_call  \n{\"name\":\"ls\",\"arguments\":[1]}\n```");
  ASSERT_TRUE(single.found);
  EXPECT_EQ(single.calls[0].arguments.Bytes(), "[1]");
}

TEST(ExtractToolCallsTest, UndecodableMarkupStays) {
  for (std::string text : {"<tool_call>{not json}</tool_call>",
                           "<tool_call>{\"name\":\"a\",\"name\":\"b\"}</tool_call>",
                           "<tool_call>{\"arguments\":{}}</tool_call>", "no markup here",
                           "```tool_call\n{\"name\": 5}\n```"}) {
    auto got = ExtractToolCalls(text);
    EXPECT_FALSE(got.found) << text;
    EXPECT_EQ(got.text, text);
  }
}

TEST(ArgumentsTest, Marshal) {
  Json hello = "hello";
  Json object_text = "{\"a\":1}";
  Json number = 3.5;
  Json object = {{"b", true}};
  Json null;
  EXPECT_EQ(marshalArguments(nullptr).Bytes(), "{}");
  EXPECT_EQ(marshalArguments(&null).Bytes(), "{}");
  EXPECT_EQ(marshalArguments(&hello).Bytes(), R"({"value":"hello"})");
  EXPECT_EQ(marshalArguments(&object_text).Bytes(), "{\"a\":1}");
  EXPECT_EQ(marshalArguments(&number).Bytes(), "3.5");
  EXPECT_EQ(marshalArguments(&object).Bytes(), R"({"b":true})");

  EXPECT_EQ(parseArgValue(""), Json(""));
  EXPECT_EQ(parseArgValue("42"), Json(42));
  EXPECT_EQ(parseArgValue("\"q\""), Json("q"));
  EXPECT_EQ(parseArgValue("[1,true]"), Json::parse("[1,true]"));
  EXPECT_EQ(parseArgValue("Paris"), Json("Paris"));
}

standard::AssistantMessage Reply(std::vector<standard::Content> contents) {
  standard::AssistantMessage m;
  m.content = std::move(contents);
  m.stop_reason = standard::kStopReasonEndTurn;
  return m;
}

constexpr const char* kQwen =
    "<tool_call>{\"function\":\"run\",\"arguments\":{\"cmd\":\"ls\"}}</tool_call>";

TEST(AdaptModelCompletionTest, AnswerTextMarkupBecomesCalls) {
  standard::Model model;
  EXPECT_EQ(AdaptModelCompletion(nullptr, model), nullptr);

  auto m = Reply({standard::NewTextContent(std::string("Sure.\n") + kQwen)});
  ASSERT_EQ(AdaptModelCompletion(&m, model), &m);
  ASSERT_EQ(m.content.size(), 2u);
  EXPECT_EQ(m.content[0].text->text, "Sure.");
  EXPECT_EQ(m.content[1].type, standard::kContentToolCall);
  EXPECT_EQ(m.content[1].tool_call->name, "run");
  EXPECT_EQ(m.content[1].tool_call->index, 0);
  EXPECT_EQ(m.stop_reason, standard::kStopReasonToolUse);

  auto only = Reply({standard::NewTextContent(kQwen)});
  AdaptModelCompletion(&only, model);
  ASSERT_EQ(only.content.size(), 1u) << "a text left empty is dropped";
  EXPECT_EQ(only.content[0].type, standard::kContentToolCall);
}

TEST(AdaptModelCompletionTest, LeavesOtherRepliesAlone) {
  standard::Model model;
  // A native call wins over markup in the text.
  auto native =
      Reply({standard::NewTextContent(kQwen),
             standard::NewToolCallContent("c1", "real", base::RawJson::Unchecked("{}"), 0)});
  auto before = native;
  AdaptModelCompletion(&native, model);
  EXPECT_EQ(native, before);

  // Reasoning that talks about a call does not make one.
  auto thought = Reply({standard::NewReasoningContent(kQwen, base::RawJson()),
                        standard::NewTextContent("I will not run anything.")});
  before = thought;
  AdaptModelCompletion(&thought, model);
  EXPECT_EQ(thought, before);

  auto broken = Reply({standard::NewTextContent("<tool_call>{oops}</tool_call>")});
  before = broken;
  AdaptModelCompletion(&broken, model);
  EXPECT_EQ(broken, before);
  EXPECT_EQ(broken.stop_reason, standard::kStopReasonEndTurn);
}

}  // namespace
}  // namespace oru::model::provider::transform
