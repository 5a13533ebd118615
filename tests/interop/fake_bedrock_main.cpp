// Serves the fake Bedrock runtime for the interop test: one scripted ConverseStream answer
// (text, a tool call, the stop reason and usage) for any model, and a throttling error for the
// model "throttled-model". Prints the base URL, then serves until stdin closes.
#include <iostream>
#include <string>

#include "testkit/fake_bedrock.h"

int main() {
  auto fake = oru::testkit::FakeBedrock::Start();
  if (!fake) {
    std::cerr << fake.error().Message() << "\n";
    return 1;
  }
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
