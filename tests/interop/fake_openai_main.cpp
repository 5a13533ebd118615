// Serves the fake OpenAI API for the interop test: Chat Completions and Responses on one
// address, each with one scripted streamed answer (reasoning, text, a tool call and usage) for
// requests with the key "test-key", 401 for any other key. Prints the base URL, then serves
// until stdin closes.
#include <iostream>
#include <string>

#include "testkit/fake_openai_chat.h"
#include "testkit/fake_openai_responses.h"

int main() {
  auto chat = oru::testkit::FakeOpenAIChat::Start();
  if (!chat) {
    std::cerr << chat.error().Message() << "\n";
    return 1;
  }
  auto responses = oru::testkit::FakeOpenAIResponses::Attach(&(*chat)->Server());
  if (!responses) {
    std::cerr << responses.error().Message() << "\n";
    return 1;
  }
  (*chat)->RequireKey("test-key");
  (*chat)->Reply(oru::testkit::ChatReply()
                     .Reasoning("Looking up")
                     .Reasoning(" the weather.")
                     .Text("Checking")
                     .Text(" Paris.")
                     .ToolCall(0, "call_01", "get_weather", "{\"city\":")
                     .ToolCall(0, "", "", " \"Paris\"}")
                     .Finish("tool_calls")
                     .Usage(R"({"prompt_tokens":25,"completion_tokens":42,"total_tokens":67,)"
                            R"("prompt_tokens_details":{"cached_tokens":3},)"
                            R"("completion_tokens_details":{"reasoning_tokens":7}})")
                     .Done());
  (*responses)->RequireKey("test-key");
  (*responses)->Reply(oru::testkit::ResponsesReply()
                          .Reasoning({"Looking up", " the weather."}, "enc-abc")
                          .Message({"Checking", " Paris."})
                          .FunctionCall("call_01", "get_weather", {"{\"city\":", " \"Paris\"}"})
                          .Usage(25, 42, 3, 7));
  std::cout << (*chat)->BaseURL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
