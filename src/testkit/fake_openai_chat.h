// A fake OpenAI-compatible chat completions service on 127.0.0.1, built on FakeHttpServer. It
// speaks the real wire protocol: POST /v1/chat/completions answers with server-sent
// `chat.completion.chunk` events (`choices[].delta`, `finish_reason`, a usage chunk with empty
// `choices`, then `data: [DONE]`), or with one `chat.completion` object when the request does not
// ask to stream; errors carry OpenAI's {"error": {...}} body; GET /v1/models lists models.
// Replies are scripted per request and may pause, stall, tear the connection or break the
// protocol on purpose; they can refuse (`delta.refusal`), fail inside the stream the way the
// service and gateways do, and report usage with cached and reasoning tokens.
//
// Like the service, the fake checks what it is sent and answers 400 with the service's error
// body when a request breaks a rule: model and messages present; images as web addresses or
// data URLs and inline files as data URLs; no assistant message with neither content nor tool
// calls; every tool message answering a call of the assistant message before it, and every such
// call answered; stream_options only with stream.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_headers.h"
#include "base/json.h"
#include "base/time.h"
#include "testkit/fake_http_server.h"

namespace oru::testkit {

// OpenAI's error body, {"error": {"message", "type", "param", "code"}}, for the OpenAI fakes: an
// empty type becomes the status's usual one, an empty param or code null.
std::string OpenAIErrorBody(int status, std::string_view message, std::string_view type = "",
                            std::string_view param = "", std::string_view code = "");
// The text of a member, nothing when it is absent or not a string.
std::optional<std::string> StringMember(const base::Json& v, std::string_view key);

// One scripted answer of the fake.
class ChatReply {
 public:
  // Pieces of a streamed answer, sent in order.
  ChatReply& Text(std::string_view delta);
  // field: "reasoning_content" (the default) or "reasoning".
  ChatReply& Reasoning(std::string_view delta, std::string_view field = "reasoning_content");
  // A piece of a refusal (`delta.refusal`).
  ChatReply& Refusal(std::string_view delta);
  // One tool-call fragment; an empty id or name is left out, as servers do after the first.
  // A negative index leaves "index" out, as some compatible servers do.
  ChatReply& ToolCall(int index, std::string_view id, std::string_view name,
                      std::string_view arguments);
  ChatReply& Finish(std::string_view reason);
  // A usage chunk (empty `choices`); usage_json is the whole `usage` object.
  ChatReply& Usage(std::string usage_json);
  // With the service's details: cached prompt tokens and reasoning tokens.
  ChatReply& Usage(int64_t prompt_tokens, int64_t completion_tokens, int64_t cached_tokens = 0,
                   int64_t reasoning_tokens = 0);
  // The service's in-band failure: a chunk holding only {"error": {...}} with this code.
  ChatReply& StreamError(std::string_view message, std::string_view code,
                         std::string_view type = "server_error");
  // A gateway's in-band failure: the HTTP status as a numeric error code, on a chunk whose
  // choice ends with finish_reason "error".
  ChatReply& GatewayError(int status, std::string_view message);
  // A data event whose payload is exactly this text (malformed chunks included).
  ChatReply& Chunk(std::string payload);
  ChatReply& Comment(std::string_view text);
  // Bytes as they are.
  ChatReply& Raw(std::string bytes);
  // A pause before the next piece (the bytes so far are flushed first).
  ChatReply& Pause(base::Duration d);
  // "data: [DONE]".
  ChatReply& Done();
  // How the body ends after the pieces: properly (default), torn, or stalled (open, silent).
  ChatReply& Tear();
  ChatReply& Stall();

  // An error status with OpenAI's error body (or `body` as is when raw).
  static ChatReply Error(int status, std::string_view message, std::string_view type = "",
                         std::string_view code = "");
  static ChatReply RawError(int status, std::string body, std::string content_type = "");
  // Extra response headers (Retry-After, …).
  ChatReply& Header(std::string_view name, std::string_view value);
  // Never answer: no status, no headers, until the client leaves.
  static ChatReply Hang();

  struct Piece {
    enum class Kind {
      kText,
      kReasoning,
      kRefusal,
      kToolCall,
      kFinish,
      kUsage,
      kChunk,
      kRaw,
      kPause,
      kDone
    };
    Kind kind = Kind::kRaw;
    std::string text;   // delta, reason, payload or bytes
    std::string field;  // reasoning field, tool-call id
    std::string name;   // tool-call name
    int index = 0;
    base::Duration pause{0};
  };

  std::vector<Piece> pieces;
  StreamEnd end = StreamEnd::kFinish;
  int status = 200;
  std::string error_body;
  std::string error_content_type;
  base::HttpHeaders headers;
  bool hang = false;
};

class FakeOpenAIChat {
 public:
  static base::Result<std::unique_ptr<FakeOpenAIChat>> Start();
  ~FakeOpenAIChat();

  // "http://127.0.0.1:port/v1": the base address clients are configured with.
  std::string BaseURL() const;
  FakeHttpServer& Server() { return *server_; }

  // One reply per request in order; the last one repeats. Without any: HTTP 500.
  void Reply(ChatReply reply);
  // Replaces every reply; the next request gets the first of these.
  void Script(std::vector<ChatReply> replies);
  // Requests without "Authorization: Bearer <key>" get 401 from now on; empty: no check.
  void RequireKey(std::string key);
  void SetModels(std::vector<std::string> ids);

  // The chat requests received (bodies as sent); refused ones included.
  std::vector<RecordedRequest> ChatRequests() const;
  // Forgets the requests received so far, of every path.
  void ClearRequests();

  // Why the service would refuse this request body: its error body, or nothing when valid.
  static std::optional<std::string> Check(std::string_view body);
  // When the last byte of the most recent streamed answer was handed to the socket.
  std::optional<base::SteadyPoint> LastByteSent() const;

  struct State;

 private:
  FakeOpenAIChat() = default;
  std::unique_ptr<FakeHttpServer> server_;
  std::shared_ptr<State> state_;
};

}  // namespace oru::testkit
