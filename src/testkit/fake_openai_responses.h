// A fake OpenAI Responses API on 127.0.0.1, built on FakeHttpServer. POST /v1/responses (and
// the account service's /backend-api/codex/responses) answers with the real streaming events:
// response.created, one output item after another (reasoning with summary parts and encrypted
// content, assistant messages with output_text parts, function calls with argument deltas),
// each opened with response.output_item.added and closed with response.output_item.done, then
// response.completed with the full output and usage, or response.incomplete / response.failed.
// Refusals stream as a message whose refusal part arrives in response.refusal.delta events;
// failures come as response.failed or an in-band "error" event, each with its error code.
// Errors carry OpenAI's {"error": {...}} body. Replies are scripted per request and may break
// the protocol on purpose (no final event, raw events, torn or stalled connections).
//
// Like the service, the fake checks what it is sent and answers 400 with the service's error
// body when a request breaks a rule: model and input present; images and inline files as data
// URLs (files) or web addresses (images); every function_call_output with an output and the
// call_id of an earlier function_call; every reasoning item followed by the message or call it
// produced.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "testkit/fake_http_server.h"

namespace oru::testkit {

class ResponsesReply {
 public:
  // One reasoning item: summary text in these deltas, and encrypted content when not empty.
  ResponsesReply& Reasoning(std::vector<std::string> summary_deltas,
                            std::string encrypted_content = "");
  // One assistant message item with these output_text deltas.
  ResponsesReply& Message(std::vector<std::string> text_deltas);
  // One assistant message item whose refusal part arrives in these deltas.
  ResponsesReply& Refusal(std::vector<std::string> deltas);
  // One function call item whose arguments arrive in these deltas.
  ResponsesReply& FunctionCall(std::string call_id, std::string name,
                               std::vector<std::string> argument_deltas);
  // Usage reported by the final event.
  ResponsesReply& Usage(int64_t input_tokens, int64_t output_tokens, int64_t cached_tokens = 0,
                        int64_t reasoning_tokens = 0);
  // An event with exactly this data (its "type" member names it), at this point.
  ResponsesReply& Event(std::string json);
  // An in-band "error" event with this code, at this point.
  ResponsesReply& StreamError(std::string code, std::string message);
  // Bytes as they are, at this point.
  ResponsesReply& Raw(std::string bytes);
  ResponsesReply& Pause(base::Duration d);

  // How the answer ends: response.completed (the default), response.incomplete with a reason,
  // response.failed with a message and error code, or no final event at all.
  ResponsesReply& Incomplete(std::string reason);
  ResponsesReply& Failed(std::string message, std::string code = "server_error");
  ResponsesReply& NoFinalEvent();
  // How the body ends after that: properly (default), torn, or stalled.
  ResponsesReply& Tear();
  ResponsesReply& Stall();

  // An error status with OpenAI's error body.
  static ResponsesReply Error(int status, std::string_view message, std::string_view type = "",
                              std::string_view code = "");
  ResponsesReply& Header(std::string_view name, std::string_view value);

  struct Step {
    enum class Kind { kReasoning, kMessage, kRefusal, kFunctionCall, kEvent, kRaw, kPause };
    Kind kind = Kind::kRaw;
    std::vector<std::string> deltas;
    std::string a;  // encrypted content, call id, event JSON or raw bytes
    std::string b;  // function name
    base::Duration pause{0};
  };
  enum class Final { kCompleted, kIncomplete, kFailed, kNone };

  std::vector<Step> steps;
  Final final = Final::kCompleted;
  std::string final_text;  // incomplete reason or failure message
  std::string final_code;  // failure code
  bool has_usage = false;
  int64_t input_tokens = 0, output_tokens = 0, cached_tokens = 0, reasoning_tokens = 0;
  StreamEnd end = StreamEnd::kFinish;
  int status = 200;
  std::string error_body;
  base::HttpHeaders headers;
};

class FakeOpenAIResponses {
 public:
  static base::Result<std::unique_ptr<FakeOpenAIResponses>> Start();
  // Serves the same routes on a server owned elsewhere, which must outlive the fake.
  static base::Result<std::unique_ptr<FakeOpenAIResponses>> Attach(FakeHttpServer* server);
  ~FakeOpenAIResponses();

  // "http://127.0.0.1:port/v1".
  std::string BaseURL() const;
  // "http://127.0.0.1:port/backend-api/codex": the account service's base address.
  std::string AccountBaseURL() const;
  FakeHttpServer& Server() { return *server_; }

  // One reply per request in order; the last one repeats. Without any: HTTP 500.
  void Reply(ResponsesReply reply);
  // Requests without "Authorization: Bearer <key>" get 401 from now on; empty: no check.
  void RequireKey(std::string key);
  // The Responses requests received (both routes), bodies as sent; refused ones included.
  std::vector<RecordedRequest> ResponseRequests() const;

  // Why the service would refuse this request body: its error body, or nothing when valid.
  static std::optional<std::string> Check(std::string_view body);

  struct State;

 private:
  FakeOpenAIResponses() = default;
  std::unique_ptr<FakeHttpServer> owned_;
  FakeHttpServer* server_ = nullptr;
  std::shared_ptr<State> state_;
};

}  // namespace oru::testkit
