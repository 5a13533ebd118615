// Serves the fake Bedrock runtime for the interop test: one scripted ConverseStream answer
// (text, a tool call, the stop reason and usage) for any model, and a throttling error for the
// model "throttled-model". Prints the base URL, then serves until stdin closes.
//
// With the argument "request" it is the driver of the request comparison instead: oru's own
// client sends the test conversation to the fake, and the request is printed as JSON.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/crypto.h"
#include "model/provider/bedrock/bedrock.h"
#include "testkit/fake_bedrock.h"

namespace {

using namespace oru;
namespace standard = foundation::standard;
using Json = nlohmann::json;

constexpr std::string_view kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==";

standard::Message Msg(const standard::Role& role, std::vector<standard::Content> content) {
  standard::Message m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

standard::ModelRequest Base() {
  standard::ModelRequest r;
  r.request_id = standard::RequestID("req-interop");
  r.model.ref = {standard::ProviderID("amazon-bedrock"),
                 standard::ModelID("global.anthropic.claude-sonnet-4-5-20250929-v1:0")};
  r.model.capabilities.reasoning = true;
  r.messages = {Msg(standard::kRoleUser, {standard::NewTextContent("hi")})};
  return r;
}

// Text, an image, a tool call with its result, and the thinking of the call replayed.
standard::ModelRequest Conversation() {
  standard::ModelRequest r = Base();
  r.system = {standard::NewTextContent("You are terse.")};
  r.messages = {
      Msg(standard::kRoleUser, {standard::NewTextContent("What is in this picture?"),
                                standard::NewImageContent("image/png", *base::Base64Decode(kPng), std::nullopt)}),
      Msg(standard::kRoleAssistant,
          {standard::NewReasoningContent("I should describe it.",
                                         base::RawJson::FromJson(Json{{"provider", "anthropic"}, {"signature", "sig-b"}})),
           standard::NewTextContent("Let me look closer."),
           standard::NewToolCallContent("tooluse_1", "describe", base::RawJson::Unchecked(R"({"detail":"high"})"), 0)}),
      Msg(standard::kRoleTool, {standard::NewToolResultContent("tooluse_1", "describe",
                                                               {standard::NewTextContent("a red pixel")}, false,
                                                               std::nullopt, 0)}),
  };
  standard::ToolDefinition tool;
  tool.name = "describe";
  tool.description = "Describes the picture";
  tool.parameters = base::RawJson::Unchecked(
      R"({"type":"object","properties":{"detail":{"type":"string"}},"required":["detail"]})");
  r.tools = {tool};
  r.max_tokens = 4096;
  r.reasoning = standard::ReasoningConfig{true, standard::kReasoningEffortLow, std::nullopt};
  return r;
}

int Request(testkit::FakeBedrock& fake) {
  // The first answer hands out the signature the conversation replays.
  fake.Reply(testkit::ConverseReply().Start().Reasoning({"I should describe it."}, "sig-b").Text({"x"}).Stop("end_turn").Metadata(3, 1));
  fake.Reply(testkit::ConverseReply().Start().Text({"done"}).Stop("end_turn").Metadata(3, 1));
  auto p = model::provider::bedrock::NewProvider("", "", "us-east-1", "test-key", fake.BaseURL(), nullptr,
                                                 std::chrono::seconds(30));
  for (const auto& r : {Base(), Conversation()}) {
    auto s = p->Stream(base::Context::Background(), r);
    if (!s) {
      std::cerr << "the fake refused the request: " << s.error().Message() << "\n";
      return 1;
    }
    std::optional<base::Error> failure;
    (*s)->Events([&](const standard::ModelEvent&, const std::optional<base::Error>& err) {
      if (err) failure = err;
      return true;
    });
    if (failure) {
      std::cerr << failure->Message() << "\n";
      return 1;
    }
  }
  const auto reqs = fake.ConverseRequests();
  const auto& last = reqs.back();
  Json headers = Json::object();
  for (const auto& [name, value] : last.headers.Fields()) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[lower] = value;
  }
  std::cout << Json{{"path", last.path}, {"query", last.raw_query}, {"headers", headers}, {"body", Json::parse(last.body)}}.dump()
            << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto fake = oru::testkit::FakeBedrock::Start();
  if (!fake) {
    std::cerr << fake.error().Message() << "\n";
    return 1;
  }
  if (argc > 1 && std::string(argv[1]) == "request") return Request(**fake);
  (*fake)->Reply(oru::testkit::ConverseReply()
                     .Start()
                     .Text({"Checking", " Paris."})
                     .ToolUse("tooluse_1", "get_weather", {"{\"city\":", " \"Paris\"}"})
                     .Stop("tool_use")
                     .Metadata(25, 42));
  (*fake)->ReplyFor("throttled-model", oru::testkit::ConverseReply::Error(
                                           429, "ThrottlingException", "Too many requests"));
  std::cout << (*fake)->BaseURL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
