#include "testkit/fake_openai_chat.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace oru::testkit {
namespace {

using Json = nlohmann::json;

// A request the service takes: every rule the fake checks is met once.
Json Valid() {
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

TEST(FakeOpenAIChatTest, RefusesWhatTheServiceRefuses) {
  ASSERT_FALSE(FakeOpenAIChat::Check(Valid().dump())) << *FakeOpenAIChat::Check(Valid().dump());
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string message_start, param, code;
  };
  std::vector<Case> cases = {
      {"no model", [](Json& b) { b.erase("model"); }, "you must provide a model parameter", "", ""},
      {"no messages", [](Json& b) { b.erase("messages"); },
       "Missing required parameter: 'messages'.", "messages", "missing_required_parameter"},
      {"bare base64 file", [](Json& b) { b["messages"][1]["content"][2]["file"]["file_data"] = "JVBERg=="; },
       "Invalid file data: 'messages[1].content[2].file.file_data'.", "messages[1].content[2].file.file_data",
       "invalid_value"},
      {"image without scheme", [](Json& b) { b["messages"][1]["content"][1]["image_url"]["url"] = "UE5H"; },
       "Invalid image URL", "messages[1].content[1].image_url.url", "invalid_value"},
      {"assistant with neither content nor calls",
       [](Json& b) { b["messages"][4] = Json{{"role", "assistant"}}; },
       "Invalid value for 'content': expected a string, got null.", "messages.[4].content", ""},
      {"tool result for an unknown call", [](Json& b) { b["messages"][3]["tool_call_id"] = "c9"; },
       "Invalid parameter: 'tool_call_id' of 'c9' not found", "messages.[3].tool_call_id", ""},
      {"tool result without a call before it",
       [](Json& b) { b["messages"].erase(2); },
       "Invalid parameter: messages with role 'tool' must be a response", "messages.[2].role", ""},
      {"call without a result", [](Json& b) { b["messages"].erase(3); },
       "An assistant message with 'tool_calls' must be followed by tool messages", "messages.[2].role", ""},
      {"stream_options without stream", [](Json& b) { b["stream"] = false; },
       "The 'stream_options' parameter is only allowed", "stream_options", ""},
  };
  for (const auto& c : cases) {
    Json body = Valid();
    c.edit(body);
    auto refused = FakeOpenAIChat::Check(body.dump());
    ASSERT_TRUE(refused) << c.name;
    Json err = Json::parse(*refused)["error"];
    EXPECT_EQ(err["type"], "invalid_request_error") << c.name;
    EXPECT_TRUE(err["message"].get<std::string>().starts_with(c.message_start))
        << c.name << ": " << err["message"];
    EXPECT_EQ(err["param"], c.param.empty() ? Json(nullptr) : Json(c.param)) << c.name;
    EXPECT_EQ(err["code"], c.code.empty() ? Json(nullptr) : Json(c.code)) << c.name;
  }
}

}  // namespace
}  // namespace oru::testkit
