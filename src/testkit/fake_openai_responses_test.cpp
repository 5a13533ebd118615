#include "testkit/fake_openai_responses.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace oru::testkit {
namespace {

using Json = nlohmann::json;

Json Valid() {
  return Json::parse(R"({"model":"gpt-5","stream":true,"input":[
      {"role":"user","content":[{"type":"input_text","text":"see"},
        {"type":"input_image","detail":"auto","image_url":"data:image/png;base64,UE5H"},
        {"type":"input_file","detail":"auto","file_data":"data:application/pdf;base64,JVBERg==","filename":"r.pdf"}]},
      {"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"ENC"},
      {"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},
      {"type":"function_call_output","call_id":"c1","output":""},
      {"role":"assistant","content":"done"}]})");
}

TEST(FakeOpenAIResponsesTest, RefusesWhatTheServiceRefuses) {
  ASSERT_FALSE(FakeOpenAIResponses::Check(Valid().dump()))
      << *FakeOpenAIResponses::Check(Valid().dump());
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string message_start, param, code;
  };
  std::vector<Case> cases = {
      {"no model", [](Json& b) { b.erase("model"); }, "Missing required parameter: 'model'.",
       "model", "missing_required_parameter"},
      {"no input", [](Json& b) { b.erase("input"); }, "Missing required parameter: 'input'.",
       "input", "missing_required_parameter"},
      {"bare base64 file", [](Json& b) { b["input"][0]["content"][2]["file_data"] = "JVBERg=="; },
       "Invalid file data: 'input[0].content[2].file_data'.", "input[0].content[2].file_data",
       "invalid_value"},
      {"reasoning after its call", [](Json& b) { std::swap(b["input"][1], b["input"][2]); },
       "Item 'rs_1' of type 'reasoning' was provided without its required following item.",
       "input", ""},
      {"reasoning last", [](Json& b) { b["input"] = Json::array({b["input"][1]}); },
       "Item 'rs_1' of type 'reasoning'", "input", ""},
      {"output without output", [](Json& b) { b["input"][3].erase("output"); },
       "Missing required parameter: 'input[3].output'.", "input[3].output",
       "missing_required_parameter"},
      {"output for an unknown call", [](Json& b) { b["input"][3]["call_id"] = "c9"; },
       "No tool call found for function call output with call_id c9.", "input", ""},
  };
  for (const auto& c : cases) {
    Json body = Valid();
    c.edit(body);
    auto refused = FakeOpenAIResponses::Check(body.dump());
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
