// Serves the fake Gemini service for the interop test: prints its root address, then answers
// until standard input closes. Requests need the x-goog-api-key "test-key". The first request
// gets a streamed answer with a thought, text, a function call and usage; later ones get 429.
#include <cstdio>
#include <iostream>

#include "testkit/fake_gemini.h"

int main() {
  using oru::testkit::GeminiReply;
  auto fake = oru::testkit::FakeGemini::Start();
  if (!fake) {
    std::fprintf(stderr, "fake gemini: %s\n", fake.error().Message().c_str());
    return 1;
  }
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
