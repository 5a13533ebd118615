// A fake Gemini service on 127.0.0.1, built on FakeHttpServer. It speaks the real wire format:
// POST <prefix>/<model>:streamGenerateContent?alt=sse answers with server-sent events, one
// GenerateContentResponse per event (`candidates[].content.parts`, `finishReason`,
// `usageMetadata`); POST <prefix>/<model>:generateContent answers with one such object (the
// streamed pieces folded together, or a scripted JSON body). The prefix is anything, so the same
// fake serves the Gemini API layout (/v1beta/models/<model>) and the Vertex AI layout
// (/v1/publishers/google/models/<model>). Errors carry Google's {"error": {code, message,
// status}} body. Replies are scripted per request and may pause, tear or stall. Requests are
// checked as the service checks them (roles, non-empty parts and texts, known part members,
// tool schemas within the Schema subset, replayed Gemini 3 calls with the thought signature
// they were given); a broken rule gets 400 INVALID_ARGUMENT.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_headers.h"
#include "base/time.h"
#include "testkit/fake_http_server.h"

namespace oru::testkit {

class GeminiReply {
 public:
  // One event each, in order.
  GeminiReply& Text(std::string_view text);
  GeminiReply& Thought(std::string_view text);
  // A call; with a signature the part carries it as thoughtSignature, and the fake then
  // accepts the call back only with that signature.
  GeminiReply& FunctionCall(std::string_view name, std::string args_json,
                            std::string_view signature = "");
  // A refused prompt: promptFeedback.blockReason and no candidates.
  GeminiReply& Blocked(std::string_view reason);
  // An event with the whole usageMetadata, thoughts and cached prompt tokens included.
  GeminiReply& UsageDetail(int64_t prompt_tokens, int64_t candidates_tokens,
                           int64_t thoughts_tokens, int64_t cached_tokens);
  // An error object sent in the stream, as the service does when it fails mid-answer.
  GeminiReply& ErrorChunk(int code, std::string_view message, std::string_view status_text);
  // An event with the finish reason ("STOP", "MAX_TOKENS", …) and, when given, the usage, as
  // the service sends its last event.
  GeminiReply& Finish(std::string_view reason,
                      std::optional<std::pair<int64_t, int64_t>> usage = std::nullopt);
  // An event with usageMetadata only (prompt and candidates tokens).
  GeminiReply& Usage(int64_t prompt_tokens, int64_t candidates_tokens);
  // An event whose data is exactly this text.
  GeminiReply& Chunk(std::string payload);
  // Bytes as they are.
  GeminiReply& Raw(std::string bytes);
  GeminiReply& Pause(base::Duration d);
  // How the body ends after the pieces.
  GeminiReply& Tear();
  GeminiReply& Stall();
  GeminiReply& Header(std::string_view name, std::string_view value);

  // An error status with Google's error body; status_text such as "RESOURCE_EXHAUSTED".
  static GeminiReply Error(int status, std::string_view message, std::string_view status_text);
  // A whole answer body as is (generateContent, or an error in another shape).
  static GeminiReply Body(int status, std::string body,
                          std::string content_type = "application/json");

  struct Piece {
    std::string payload;  // an event's data, or raw bytes
    bool raw = false;
    base::Duration pause{0};
  };
  std::vector<Piece> pieces;
  std::vector<std::string> signatures;  // handed out, accepted back
  StreamEnd end = StreamEnd::kFinish;
  int status = 200;
  std::optional<std::string> body;
  std::string content_type;
  base::HttpHeaders headers;
};

class FakeGemini {
 public:
  static base::Result<std::unique_ptr<FakeGemini>> Start();
  ~FakeGemini();

  // "http://127.0.0.1:port/v1beta": the Gemini API base address.
  std::string BaseURL() const;
  // "http://127.0.0.1:port/v1/publishers/google/models": a Vertex AI base address.
  std::string VertexBaseURL() const;
  FakeHttpServer& Server() { return *server_; }

  // One reply per request in order; the last one repeats. Without any: HTTP 500.
  void Reply(GeminiReply reply);
  // From now on requests without this x-goog-api-key header get 400 API_KEY_INVALID, as the
  // service answers; empty: no check.
  void RequireKey(std::string key);

  struct State;

 private:
  FakeGemini() = default;
  std::unique_ptr<FakeHttpServer> server_;
  std::shared_ptr<State> state_;
};

}  // namespace oru::testkit
