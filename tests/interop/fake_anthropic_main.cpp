// Serves the fake Anthropic Messages service for the interop test: one scripted streamed answer
// (thinking with a signature, text, a tool call and usage) for requests with the key
// "test-key", 401 for any other key. Prints the base URL, then serves until stdin closes.
//
// With the argument "request" it is the driver of the request comparison instead: oru's own
// client sends the test conversation to the fake, and the request is printed as JSON.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "model/provider/anthropic/anthropic.h"
#include "request_driver.h"
#include "testkit/fake_anthropic.h"

namespace {

using namespace oru;
namespace standard = foundation::standard;
using Json = nlohmann::json;

standard::ModelRequest Base() {
  standard::ModelRequest r =
      interop::Base({standard::ProviderID("anthropic"), standard::ModelID("claude-sonnet-4-5")});
  r.model.protocol_id = standard::ProtocolID("anthropic-messages");
  return r;
}

// The conversation with the thinking of the call replayed.
standard::ModelRequest Conversation() {
  standard::ModelRequest r = interop::Conversation(
      Base(),
      standard::NewReasoningContent(
          "I should describe it.",
          base::RawJson::FromJson(Json{{"provider", "anthropic"}, {"signature", "sig-1"}})),
      interop::DescribeCall("toolu_1"), interop::kDescribeSchema);
  r.reasoning = standard::ReasoningConfig{true, standard::kReasoningEffortLow, std::nullopt};
  return r;
}

int Request(testkit::FakeAnthropic& fake) {
  // The first answer hands out the signature the conversation replays.
  fake.Reply(testkit::MessagesReply()
                 .Start(1)
                 .Thinking({"I should describe it."}, "sig-1")
                 .Text({"x"})
                 .Delta("end_turn", 1)
                 .Stop());
  fake.Reply(testkit::MessagesReply().Start(1).Text({"done"}).Delta("end_turn", 1).Stop());
  auto p = model::provider::anthropic::NewProvider("", "", "test-key", fake.BaseURL(), false, {},
                                                   std::nullopt, std::chrono::seconds(30));
  if (!interop::SendAll(*p, {Base(), Conversation()})) return 1;
  const auto reqs = fake.MessagesRequests();
  interop::PrintRequest(reqs.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto fake = oru::testkit::FakeAnthropic::Start();
  if (!fake) {
    std::cerr << fake.error().Message() << "\n";
    return 1;
  }
  if (argc > 1 && std::string(argv[1]) == "request") return Request(**fake);
  (*fake)->RequireKey("test-key");
  (*fake)->Reply(oru::testkit::MessagesReply()
                     .Start(25, 3, 10)
                     .Ping()
                     .Thinking({"Let me check", " the weather."}, "sig-abc")
                     .Text({"Checking", " Paris."})
                     .ToolUse("toolu_01", "get_weather", {"{\"city\":", " \"Paris\"}"})
                     .Delta("tool_use", 42)
                     .Stop());
  std::cout << (*fake)->BaseURL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
