// Serves the fake Anthropic Messages service for the interop test: one scripted streamed answer
// (thinking with a signature, text, a tool call and usage) for requests with the key
// "test-key", 401 for any other key. Prints the base URL, then serves until stdin closes.
#include <iostream>
#include <string>

#include "testkit/fake_anthropic.h"

int main() {
  auto fake = oru::testkit::FakeAnthropic::Start();
  if (!fake) {
    std::cerr << fake.error().Message() << "\n";
    return 1;
  }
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
