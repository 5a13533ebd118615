// Serves the fake Bedrock runtime for the interop test: one scripted ConverseStream answer
// (text, a tool call, the stop reason and usage) for any model, and a throttling error for the
// model "throttled-model". Prints the base URL, then serves until stdin closes.
//
// With the argument "request" it is the driver of the request comparison instead: oru's own
// client sends the test conversation to the fake, and the request is printed as JSON.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "model/provider/bedrock/bedrock.h"
#include "request_driver.h"
#include "testkit/fake_bedrock.h"

namespace {

using namespace oru;
namespace standard = foundation::standard;
using Json = nlohmann::json;

standard::ModelRequest Base() {
  return interop::Base({standard::ProviderID("amazon-bedrock"),
                        standard::ModelID("global.anthropic.claude-sonnet-4-5-20250929-v1:0")});
}

// The conversation with the thinking of the call replayed.
standard::ModelRequest Conversation() {
  standard::ModelRequest r = interop::Conversation(
      Base(),
      standard::NewReasoningContent(
          "I should describe it.",
          base::RawJson::FromJson(Json{{"provider", "anthropic"}, {"signature", "sig-b"}})),
      interop::DescribeCall("tooluse_1"), interop::kDescribeSchema);
  r.reasoning = standard::ReasoningConfig{true, standard::kReasoningEffortLow, std::nullopt};
  return r;
}

int Request(testkit::FakeBedrock& fake) {
  // The first answer hands out the signature the conversation replays.
  fake.Reply(testkit::ConverseReply()
                 .Start()
                 .Reasoning({"I should describe it."}, "sig-b")
                 .Text({"x"})
                 .Stop("end_turn")
                 .Metadata(3, 1));
  fake.Reply(testkit::ConverseReply().Start().Text({"done"}).Stop("end_turn").Metadata(3, 1));
  auto p = model::provider::bedrock::NewProvider("", "", "us-east-1", "test-key", fake.BaseURL(),
                                                 nullptr, std::chrono::seconds(30));
  if (!interop::SendAll(*p, {Base(), Conversation()})) return 1;
  const auto reqs = fake.ConverseRequests();
  interop::PrintRequest(reqs.back());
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
