// Both OpenAI fakes refuse what the services refuse, with the services' error bodies.
#include "testkit/fake_openai_chat.h"
#include "testkit/fake_openai_responses.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace oru::testkit {
namespace {

using Json = nlohmann::json;

struct Case {
  const char* name;
  std::function<void(Json&)> edit;
  std::string message_start, param, code;
};

// valid passes the check; each case breaks one rule of it.
void ExpectRefusals(std::optional<std::string> (*check)(std::string_view), const Json& valid,
                    const std::vector<Case>& cases) {
  auto accepted = check(valid.dump());
  ASSERT_FALSE(accepted) << *accepted;
  for (const auto& c : cases) {
    Json body = valid;
    c.edit(body);
    auto refused = check(body.dump());
    ASSERT_TRUE(refused) << c.name;
    Json err = Json::parse(*refused)["error"];
    EXPECT_EQ(err["type"], "invalid_request_error") << c.name;
    EXPECT_TRUE(err["message"].get<std::string>().starts_with(c.message_start))
        << c.name << ": " << err["message"];
    EXPECT_EQ(err["param"], c.param.empty() ? Json(nullptr) : Json(c.param)) << c.name;
    EXPECT_EQ(err["code"], c.code.empty() ? Json(nullptr) : Json(c.code)) << c.name;
  }
}

// A request the service takes: every rule the fake checks is met once.
Json ValidChat() {
  return Json::parse(R"({"model":"gpt-4o","stream":true,"stream_options":{"include_usage":true},
    "messages":[
      {"role":"system","content":"Be brief."},
      {"role":"user","content":[{"type":"text","text":"see"},
        {"type":"image_url","image_url":{"url":"data:image/png;base64,UE5H"}},
        {"type":"file","file":{"file_data":"data:application/pdf;base64,JVBERg==","filename":"r.pdf"}}]},
      {"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},
      {"role":"tool","tool_call_id":"c1","content":""},
      {"role":"assistant","content":""}]})");
}

Json ValidResponses() {
  return Json::parse(R"({"model":"gpt-5","stream":true,"input":[
      {"role":"user","content":[{"type":"input_text","text":"see"},
        {"type":"input_image","detail":"auto","image_url":"data:image/png;base64,UE5H"},
        {"type":"input_file","detail":"auto","file_data":"data:application/pdf;base64,JVBERg==","filename":"r.pdf"}]},
      {"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"ENC"},
      {"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
      {"type":"function_call_output","call_id":"c1","output":""},
      {"role":"assistant","content":"done"}]})");
}

TEST(FakeOpenAIChatTest, RefusesWhatTheServiceRefuses) {
  std::vector<Case> cases = {
      {"no model", [](Json& b) { b.erase("model"); }, "you must provide a model parameter", "", ""},
      {"no messages", [](Json& b) { b.erase("messages"); },
       "Missing required parameter: 'messages'.", "messages", "missing_required_parameter"},
      {"bare base64 file",
       [](Json& b) { b["messages"][1]["content"][2]["file"]["file_data"] = "JVBERg=="; },
       "Invalid file data: 'messages[1].content[2].file.file_data'.",
       "messages[1].content[2].file.file_data", "invalid_value"},
      {"image without scheme",
       [](Json& b) { b["messages"][1]["content"][1]["image_url"]["url"] = "UE5H"; },
       "Invalid image URL", "messages[1].content[1].image_url.url", "invalid_value"},
      {"assistant with neither content nor calls",
       [](Json& b) {
         b["messages"][4] = Json{{"role", "assistant"}};
       },
       "Invalid value for 'content': expected a string, got null.", "messages.[4].content", ""},
      {"tool result for an unknown call", [](Json& b) { b["messages"][3]["tool_call_id"] = "c9"; },
       "Invalid parameter: 'tool_call_id' of 'c9' not found", "messages.[3].tool_call_id", ""},
      {"tool result without a call before it", [](Json& b) { b["messages"].erase(2); },
       "Invalid parameter: messages with role 'tool' must be a response", "messages.[2].role", ""},
      {"call without a result", [](Json& b) { b["messages"].erase(3); },
       "An assistant message with 'tool_calls' must be followed by tool messages",
       "messages.[2].role", ""},
      {"stream_options without stream", [](Json& b) { b["stream"] = false; },
       "The 'stream_options' parameter is only allowed", "stream_options", ""},
  };
  ExpectRefusals(&FakeOpenAIChat::Check, ValidChat(), cases);
}

TEST(FakeOpenAIResponsesTest, RefusesWhatTheServiceRefuses) {
  std::vector<Case> cases = {
      {"no model", [](Json& b) { b.erase("model"); }, "Missing required parameter: 'model'.",
       "model", "missing_required_parameter"},
      {"no input", [](Json& b) { b.erase("input"); }, "Missing required parameter: 'input'.",
       "input", "missing_required_parameter"},
      {"bare base64 file", [](Json& b) { b["input"][0]["content"][2]["file_data"] = "JVBERg=="; },
       "Invalid file data: 'input[0].content[2].file_data'.", "input[0].content[2].file_data",
       "invalid_value"},
      {"reasoning after its call", [](Json& b) { std::swap(b["input"][1], b["input"][2]); },
       "Item 'rs_1' of type 'reasoning' was provided without its required following item.", "input",
       ""},
      {"reasoning last", [](Json& b) { b["input"] = Json::array({b["input"][1]}); },
       "Item 'rs_1' of type 'reasoning'", "input", ""},
      {"output without output", [](Json& b) { b["input"][3].erase("output"); },
       "Missing required parameter: 'input[3].output'.", "input[3].output",
       "missing_required_parameter"},
      {"output for an unknown call", [](Json& b) { b["input"][3]["call_id"] = "c9"; },
       "No tool call found for function call output with call_id c9.", "input", ""},
  };
  ExpectRefusals(&FakeOpenAIResponses::Check, ValidResponses(), cases);
}

}  // namespace
}  // namespace oru::testkit
