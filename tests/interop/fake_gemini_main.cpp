// Serves the fake Gemini service for the interop test: prints its root address, then answers
// until standard input closes. Requests need the x-goog-api-key "test-key". The first request
// gets a streamed answer with a thought, text, a function call and usage; later ones get 429.
//
// With the argument "request" it is the driver of the request comparison instead: oru's own
// client sends the test conversation to the fake, and the request is printed as JSON.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "model/provider/google/gemini.h"
#include "request_driver.h"
#include "testkit/fake_gemini.h"

namespace {

using namespace oru;
namespace standard = foundation::standard;
using Json = nlohmann::json;
using testkit::GeminiReply;

standard::ModelRequest Base() {
  return interop::Base(
      {standard::ProviderID("google"), standard::ModelID("gemini-3-flash-preview")});
}

// The conversation with the call's thought signature replayed; the tool schema as a JSON Schema
// document, which the client brings into the Schema subset.
standard::ModelRequest Conversation() {
  standard::Content call = interop::DescribeCall("call_1");
  call.provider_metadata[std::string(model::provider::google::kThoughtSignatureKey)] =
      base::RawJson::FromJson(Json("sig-g"));
  standard::ModelRequest r = interop::Conversation(
      Base(), std::nullopt, std::move(call),
      R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"object","properties":{"detail":{"type":"string"}},"required":["detail"],"additionalProperties":false})");
  r.reasoning_effort = standard::kReasoningEffortLow;
  return r;
}

int Request(testkit::FakeGemini& fake) {
  // The first answer hands out the signature the conversation replays.
  fake.Reply(
      GeminiReply().FunctionCall("describe", R"({"detail":"high"})", "sig-g").Finish("STOP"));
  fake.Reply(GeminiReply().Text("done").Finish("STOP"));
  auto p = model::provider::google::NewProvider("", "", "test-key", fake.BaseURL(), nullptr,
                                                std::chrono::seconds(30));
  if (!interop::SendAll(*p, {Base(), Conversation()})) return 1;
  const auto reqs = fake.Server().Requests();
  interop::PrintRequest(reqs.back());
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
  (*fake)->Reply(GeminiReply::Error(429, "Resource has been exhausted (e.g. check quota).",
                                    "RESOURCE_EXHAUSTED")
                     .Header("Retry-After", "3"));
  std::cout << (*fake)->Server().URL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
