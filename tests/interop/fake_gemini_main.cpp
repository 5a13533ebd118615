// Serves the fake Gemini service for the interop test: prints its root address, then answers
// until standard input closes. Requests need the x-goog-api-key "test-key". The first request
// gets a streamed answer with a thought, text, a function call and usage; later ones get 429.
//
// With the argument "request" it is the driver of the request comparison instead: oru's own
// client sends the test conversation to the fake, and the request is printed as JSON.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "model/provider/google/gemini.h"
#include "testkit/fake_gemini.h"

namespace {

using namespace oru;
namespace standard = foundation::standard;
using Json = nlohmann::json;
using testkit::GeminiReply;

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
  r.model.ref = {standard::ProviderID("google"), standard::ModelID("gemini-3-flash-preview")};
  r.model.capabilities.reasoning = true;
  r.model.capabilities.image_input = true;
  r.messages = {Msg(standard::kRoleUser, {standard::NewTextContent("hi")})};
  return r;
}

// Text, an image, a tool call with its result, and the call's thought signature replayed.
standard::ModelRequest Conversation() {
  standard::ModelRequest r = Base();
  r.system = {standard::NewTextContent("You are terse.")};
  standard::Content call =
      standard::NewToolCallContent("call_1", "describe", base::RawJson::Unchecked(R"({"detail":"high"})"), 0);
  call.provider_metadata[std::string(model::provider::google::kThoughtSignatureKey)] = base::RawJson::FromJson(Json("sig-g"));
  r.messages = {
      Msg(standard::kRoleUser, {standard::NewTextContent("What is in this picture?"),
                                standard::NewImageContent("image/png", *base::Base64Decode(kPng), std::nullopt)}),
      Msg(standard::kRoleAssistant, {standard::NewTextContent("Let me look closer."), call}),
      Msg(standard::kRoleTool, {standard::NewToolResultContent("call_1", "describe",
                                                               {standard::NewTextContent("a red pixel")}, false,
                                                               std::nullopt, 0)}),
  };
  standard::ToolDefinition tool;
  tool.name = "describe";
  tool.description = "Describes the picture";
  tool.parameters = base::RawJson::Unchecked(
      R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object","properties":{"detail":{"type":"string"}},"required":["detail"],"additionalProperties":false})");
  r.tools = {tool};
  r.max_tokens = 4096;
  r.reasoning_effort = standard::kReasoningEffortLow;
  return r;
}

int Request(testkit::FakeGemini& fake) {
  // The first answer hands out the signature the conversation replays.
  fake.Reply(GeminiReply().FunctionCall("describe", R"({"detail":"high"})", "sig-g").Finish("STOP"));
  fake.Reply(GeminiReply().Text("done").Finish("STOP"));
  auto p = model::provider::google::NewProvider("", "", "test-key", fake.BaseURL(), nullptr, std::chrono::seconds(30));
  for (const auto& r : {Base(), Conversation()}) {
    auto s = p->Stream(base::Context::Background(), r);
    if (!s) {
      std::cerr << s.error().Message() << "\n";
      return 1;
    }
    std::optional<base::Error> failure;
    (*s)->Events([&](const standard::ModelEvent&, const std::optional<base::Error>& err) {
      if (err) failure = err;
      return true;
    });
    if (failure) {
      std::cerr << "the fake refused the request: " << failure->Message() << "\n";
      return 1;
    }
  }
  const auto reqs = fake.Server().Requests();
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
  auto fake = oru::testkit::FakeGemini::Start();
  if (!fake) {
    std::fprintf(stderr, "fake gemini: %s\n", fake.error().Message().c_str());
    return 1;
  }
  if (argc > 1 && std::string(argv[1]) == "request") return Request(**fake);
  (*fake)->RequireKey("test-key");
  (*fake)->Reply(GeminiReply()
                     .Thought("Looking up the weather.")
                     .Text("Let me check ")
                     .Text("that for you.")
                     .FunctionCall("get_weather", R"({"city":"Paris","unit":"celsius"})")
                     .Finish("STOP", std::pair<int64_t, int64_t>{42, 17}));
  (*fake)->Reply(GeminiReply::Error(429, "Resource has been exhausted (e.g. check quota).", "RESOURCE_EXHAUSTED")
                     .Header("Retry-After", "3"));
  std::cout << (*fake)->Server().URL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
