// The fake OpenAI API for the interop test, in two modes.
//
// Without arguments it serves four scenarios, each on its own address with Chat Completions
// and Responses: "main" (reasoning, text, a tool call and usage), "refusal", "failure" (a
// rate limit reported inside the stream) and "agent" (a plain answer that ends the turn, for
// driving oru itself). Requests need the key "test-key" (401 otherwise);
// GET /_oru/last/chat and /_oru/last/responses give the body of the last request of each kind;
// POST /_oru/script replaces the chat replies (see ScriptedReplies).
// Prints the base URLs as one JSON line, then serves until stdin closes.
//
// With "--send chat" or "--send responses" it runs oru's own client for the interop
// conversation against an in-process fake and prints the request body the client sent, so the
// test can compare it with the official client's request for the same conversation.
#include <chrono>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "foundation/standard/model_request.h"
#include "model/provider/openai/provider.h"
#include "model/provider/responses/provider.h"
#include "testkit/fake_openai_chat.h"
#include "testkit/fake_openai_responses.h"

namespace {

namespace standard = oru::foundation::standard;
using oru::testkit::ChatReply;
using oru::testkit::ResponsesReply;

// The conversation both clients send: system text; a user turn with text, an image and a PDF;
// an assistant turn that (for Responses) reasoned, wrote text and called a tool; the tool's
// result; a last user turn.
standard::ModelRequest Conversation(bool responses) {
  standard::ModelRequest r;
  r.request_id = standard::RequestID("interop");
  r.model.ref = {standard::ProviderID("openai"), standard::ModelID(responses ? "gpt-5" : "gpt-4o")};
  r.model.capabilities.image_input = true;
  r.model.capabilities.pdf_input = true;
  r.model.capabilities.reasoning = responses;
  if (responses) r.reasoning_effort = standard::ReasoningEffort("low");
  r.system.push_back(standard::NewTextContent("Be brief."));

  standard::Message user{.role = standard::kRoleUser};
  user.content = {
      standard::NewTextContent("What is in these?"),
      standard::NewImageContent("image/png", "\x89PNG\r\n\x1a\n", std::nullopt),
      standard::NewFileContent("report.pdf", "application/pdf", "%PDF-1.4", std::nullopt)};
  standard::Message assistant{.role = standard::kRoleAssistant};
  if (responses) {
    assistant.content.push_back(standard::NewReasoningContent(
        "Need the file.", oru::base::RawJson::Unchecked(
                              R"({"provider":"openai","id":"rs_1","encrypted_content":"ENC"})")));
  }
  assistant.content.push_back(standard::NewTextContent("Let me look."));
  assistant.content.push_back(standard::NewToolCallContent(
      "call_1", "read_file", oru::base::RawJson::Unchecked(R"({"path":"a.txt"})"), 0));
  standard::Message tool{.role = standard::kRoleTool};
  tool.content = {standard::NewToolResultContent(
      "call_1", "read_file", {standard::NewTextContent("hello")}, false, std::nullopt, 0)};
  standard::Message thanks{.role = standard::kRoleUser,
                           .content = {standard::NewTextContent("Thanks")}};
  r.messages = {user, assistant, tool, thanks};

  standard::ToolDefinition read;
  read.name = "read_file";
  read.description = "Reads a file";
  read.parameters = oru::base::RawJson::Unchecked(
      R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})");
  r.tools.push_back(read);
  return r;
}

int Fail(std::string_view what) {
  std::cerr << what << "\n";
  return 1;
}

// Runs oru's client for the conversation and prints the body it sent.
int Send(std::string_view kind) {
  const bool responses = kind == "responses";
  if (!responses && kind != "chat") return Fail("usage: --send chat|responses");
  auto chat = oru::testkit::FakeOpenAIChat::Start();
  if (!chat) return Fail(chat.error().Message());
  auto resp = oru::testkit::FakeOpenAIResponses::Attach(&(*chat)->Server());
  if (!resp) return Fail(resp.error().Message());
  (*chat)->Reply(ChatReply().Text("ok").Finish("stop").Usage(1, 1).Done());
  (*resp)->Reply(ResponsesReply().Message({"ok"}).Usage(1, 1));

  std::unique_ptr<standard::Provider> provider;
  if (responses) {
    provider = oru::model::provider::responses::NewProvider(
        standard::ProviderID("openai"), "OpenAI", "test-key", (*chat)->BaseURL(), {},
        std::chrono::seconds(10));
  } else {
    oru::model::provider::openai::ProviderOptions o;
    o.id = standard::ProviderID("openai");
    o.name = "OpenAI";
    o.api_key = "test-key";
    o.endpoint = (*chat)->BaseURL();
    provider = oru::model::provider::openai::NewProvider(std::move(o));
  }
  auto stream = provider->Stream(oru::base::Context::Background(), Conversation(responses));
  if (!stream) return Fail(stream.error().Message());
  std::optional<oru::base::Error> failure;
  (*stream)->Events([&](const standard::ModelEvent&, const std::optional<oru::base::Error>& err) {
    if (err) failure = err;
    return true;
  });
  // The fake refuses what the service refuses: that is a failure of our request.
  if (failure) return Fail(failure->Message());
  auto requests = responses ? (*resp)->ResponseRequests() : (*chat)->ChatRequests();
  if (requests.empty()) return Fail("no request was sent");
  std::cout << requests.back().body << std::endl;
  return 0;
}

// The body of POST /_oru/script: a list of replies, each a list of steps, one member each:
// {"text": s}, {"reasoning": s}, {"tool_call": [index, id, name, arguments]}, {"pause_ms": n},
// {"finish": reason}, {"usage": [prompt, completion]}, {"error": [status, message]}. A reply
// that is not an error ends with "data: [DONE]".
oru::base::Result<std::vector<ChatReply>> ScriptedReplies(std::string_view body) {
  auto bad = [](std::string_view what) {
    return oru::base::Error::New("script: " + std::string(what));
  };
  oru::base::Json doc = ORU_TRY(oru::base::ParseJson(body));
  if (!doc.is_array()) return bad("not a list of replies");
  std::vector<ChatReply> replies;
  for (const auto& steps : doc) {
    if (!steps.is_array()) return bad("a reply is not a list of steps");
    ChatReply r;
    bool error = false;
    for (const auto& step : steps) {
      if (!step.is_object() || step.size() != 1) return bad("a step is not one member");
      const auto& [key, v] = *step.items().begin();
      try {
        if (key == "text") {
          r.Text(v.get<std::string>());
        } else if (key == "reasoning") {
          r.Reasoning(v.get<std::string>());
        } else if (key == "tool_call") {
          r.ToolCall(v.at(0).get<int>(), v.at(1).get<std::string>(), v.at(2).get<std::string>(),
                     v.at(3).get<std::string>());
        } else if (key == "pause_ms") {
          r.Pause(std::chrono::milliseconds(v.get<int64_t>()));
        } else if (key == "finish") {
          r.Finish(v.get<std::string>());
        } else if (key == "usage") {
          r.Usage(v.at(0).get<int64_t>(), v.at(1).get<int64_t>());
        } else if (key == "error") {
          r = ChatReply::Error(v.at(0).get<int>(), v.at(1).get<std::string>());
          error = true;
        } else {
          return bad("unknown step " + key);
        }
      } catch (const std::exception& e) {
        return bad(key + ": " + e.what());
      }
    }
    if (!error) r.Done();
    replies.push_back(std::move(r));
  }
  return replies;
}

// One fake pair (Chat Completions and Responses on one address) answering every request with
// the same scripted replies; its base URL.
struct Scenario {
  std::unique_ptr<oru::testkit::FakeOpenAIChat> chat;
  std::unique_ptr<oru::testkit::FakeOpenAIResponses> responses;
};

oru::base::Result<Scenario> StartScenario(ChatReply chat_reply, ResponsesReply responses_reply) {
  Scenario s;
  s.chat = ORU_TRY(oru::testkit::FakeOpenAIChat::Start());
  s.responses = ORU_TRY(oru::testkit::FakeOpenAIResponses::Attach(&s.chat->Server()));
  oru::testkit::FakeOpenAIChat* c = s.chat.get();
  oru::testkit::FakeOpenAIResponses* r = s.responses.get();
  for (auto [path, last] :
       {std::pair<std::string, std::function<std::vector<oru::testkit::RecordedRequest>()>>{
            "/_oru/last/chat", [c] { return c->ChatRequests(); }},
        {"/_oru/last/responses", [r] { return r->ResponseRequests(); }}}) {
    ORU_TRY(c->Server().OnHandler(
        "GET", path, [last](oru::base::HttpServerRequest&, oru::base::HttpResponseWriter& w) {
          auto requests = last();
          if (requests.empty()) {
            w.Reply(404, "text/plain", "no request yet");
          } else {
            w.Reply(200, "application/json", requests.back().body);
          }
        }));
  }
  ORU_TRY(c->Server().OnHandler(
      "POST", "/_oru/script", [c](oru::base::HttpServerRequest& req, oru::base::HttpResponseWriter& w) {
        auto replies = ScriptedReplies(req.body);
        if (!replies) {
          w.Reply(400, "text/plain", replies.error().Message());
          return;
        }
        c->Script(std::move(*replies));
        w.Reply(204, "text/plain", "");
      }));
  c->RequireKey("test-key");
  c->Reply(std::move(chat_reply));
  r->RequireKey("test-key");
  r->Reply(std::move(responses_reply));
  return s;
}

int Serve() {
  auto main =
      StartScenario(ChatReply()
                        .Reasoning("Looking up")
                        .Reasoning(" the weather.")
                        .Text("Checking")
                        .Text(" Paris.")
                        .ToolCall(0, "call_01", "get_weather", "{\"city\":")
                        .ToolCall(0, "", "", " \"Paris\"}")
                        .Finish("tool_calls")
                        .Usage(25, 42, 3, 7)
                        .Done(),
                    ResponsesReply()
                        .Reasoning({"Looking up", " the weather."}, "enc-abc")
                        .Message({"Checking", " Paris."})
                        .FunctionCall("call_01", "get_weather", {"{\"city\":", " \"Paris\"}"})
                        .Usage(25, 42, 3, 7));
  if (!main) return Fail(main.error().Message());
  auto refusal = StartScenario(
      ChatReply().Refusal("I can't").Refusal(" help with that.").Finish("stop").Usage(9, 4).Done(),
      ResponsesReply().Refusal({"I can't", " help with that."}).Usage(9, 4));
  if (!refusal) return Fail(refusal.error().Message());
  auto failure = StartScenario(
      ChatReply().Text("par").StreamError("Rate limit reached", "rate_limit_exceeded", "requests"),
      ResponsesReply().Message({"par"}).Failed("Rate limit reached", "rate_limit_exceeded"));
  if (!failure) return Fail(failure.error().Message());
  // Paced like a real service: oru hands streamed and stored events over on two paths, and an
  // answer sent all at once could overtake the start of its own cycle.
  auto agent = StartScenario(ChatReply()
                                 .Pause(std::chrono::milliseconds(100))
                                 .Text("Hello")
                                 .Text(" from the fake.")
                                 .Pause(std::chrono::milliseconds(100))
                                 .Finish("stop")
                                 .Usage(12, 5)
                                 .Done(),
                             ResponsesReply().Message({"Hello", " from the fake."}).Usage(12, 5));
  if (!agent) return Fail(agent.error().Message());
  std::cout << "{\"main\":\"" << main->chat->BaseURL() << "\",\"refusal\":\""
            << refusal->chat->BaseURL() << "\",\"failure\":\"" << failure->chat->BaseURL()
            << "\",\"agent\":\"" << agent->chat->BaseURL() << "\"}" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--send") return Send(argv[2]);
  return Serve();
}
