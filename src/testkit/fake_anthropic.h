// A fake Anthropic Messages service on 127.0.0.1, built on FakeHttpServer. POST /v1/messages
// answers with the API's server-sent events (message_start, content_block_start/delta/stop for
// thinking, text and tool_use blocks, message_delta with the stop reason and usage,
// message_stop); errors carry the API's {"type": "error", "error": {...}} body. The same answers
// Requests are checked as the service checks them (required members, roles, non-empty text,
// every tool_use answered by a tool_result in the next turn, thinking blocks replayed with the
// signature issued for them, thinking budget below max_tokens); a request that breaks a rule
// gets 400 with an invalid_request_error body. The same answers
// are served on Vertex AI's publisher-model paths
// (/v1/projects/.../models/<model>:streamRawPredict), and a token endpoint for Google
// service-account assertions can be switched on. Replies are scripted per request and may pause,
// stall, tear the connection or break the protocol.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http_headers.h"
#include "base/time.h"
#include "testkit/fake_http_server.h"

namespace oru::testkit {

// One scripted answer. Content blocks get their indexes in the order they are added.
class MessagesReply {
 public:
  // message_start, whose usage reports the prompt.
  MessagesReply& Start(int64_t input_tokens, int64_t cache_read = 0, int64_t cache_write = 0);
  // A thinking block: its text in pieces, then its signature (none when empty). The fake
  // accepts the block back later only with this signature and this text.
  MessagesReply& Thinking(std::vector<std::string> deltas, std::string_view signature);
  // A redacted_thinking block carrying this encrypted data.
  MessagesReply& RedactedThinking(std::string_view data);
  MessagesReply& Text(std::vector<std::string> deltas);
  // A tool_use block whose input arrives as these input_json_delta fragments.
  MessagesReply& ToolUse(std::string_view id, std::string_view name,
                         std::vector<std::string> partial_json);
  // message_delta with the stop reason (null when empty) and the output tokens.
  MessagesReply& Delta(std::string_view stop_reason, int64_t output_tokens);
  MessagesReply& Stop();  // message_stop
  MessagesReply& Ping();
  // The API's in-stream error event.
  MessagesReply& ErrorEvent(std::string_view type, std::string_view message);
  // Any event: "event: <type>" and the data as is.
  MessagesReply& Event(std::string_view type, std::string data);
  // Bytes as they are.
  MessagesReply& Raw(std::string bytes);
  // A pause before the next piece (the bytes so far are flushed first).
  MessagesReply& Pause(base::Duration d);
  // How the body ends after the pieces: properly (default), torn, or stalled (open, silent).
  MessagesReply& Tear();
  MessagesReply& Stall();

  // An error status with the API's error body.
  static MessagesReply Error(int status, std::string_view type, std::string_view message);
  // Extra response headers (retry-after, …).
  MessagesReply& Header(std::string_view name, std::string_view value);

  struct Piece {
    enum class Kind { kStart, kBytes, kPause };
    Kind kind = Kind::kBytes;
    std::string bytes;
    int64_t input_tokens = 0;
    int64_t cache_read = 0;
    int64_t cache_write = 0;
    base::Duration pause{0};
  };

  std::vector<Piece> pieces;
  // What this reply hands out that may come back in a later request.
  std::vector<std::pair<std::string, std::string>> signed_thinking;  // (text, signature)
  std::vector<std::string> redacted;
  StreamEnd end = StreamEnd::kFinish;
  int status = 200;
  std::string error_body;
  base::HttpHeaders headers;

 private:
  int next_index_ = 0;
};

class FakeAnthropic {
 public:
  static base::Result<std::unique_ptr<FakeAnthropic>> Start();
  ~FakeAnthropic();

  // "http://127.0.0.1:port": clients append /v1/messages.
  std::string BaseURL() const;
  FakeHttpServer& Server() { return *server_; }

  // One reply per request in order; the last one repeats. Without any: HTTP 500.
  void Reply(MessagesReply reply);
  // Requests that carry this key neither in "x-api-key" nor as "Authorization: Bearer" get 401
  // from now on; empty: no check.
  void RequireKey(std::string key);
  // Requests without "Authorization: Bearer <token>" get 401 from now on; empty: no check.
  void RequireBearer(std::string token);
  // Serves POST /token: a JWT-bearer grant whose assertion is signed (RS256) with the key of
  // ServiceAccountKey, issued by its account and addressed to this endpoint gets this access
  // token, valid for expires_in seconds. Anything else gets 400 invalid_grant.
  void ServeTokens(std::string access_token, int64_t expires_in);
  // A service-account key file (JSON) for the project, with a private key made for this fake.
  std::string ServiceAccountKey(std::string_view project_id);
  // A user credentials file (authorized_user) whose refresh token the token endpoint takes:
  // a refresh_token grant with its client id, secret and token gets the served access token.
  std::string AuthorizedUserFile(std::string_view quota_project_id);
  // Serves a metadata server's token and project id under /computeMetadata/v1 to requests that
  // carry "Metadata-Flavor: Google" (403 without it); the served token is that of ServeTokens.
  void ServeMetadata(std::string project_id);
  // The metadata server's address ("http://127.0.0.1:port").
  std::string MetadataURL() const;
  std::vector<RecordedRequest> MetadataRequests() const;
  // The token endpoint's address.
  std::string TokenURL() const;

  // The Messages requests received (direct and Vertex form), bodies as sent.
  std::vector<RecordedRequest> MessagesRequests() const;
  // The token requests received.
  std::vector<RecordedRequest> TokenRequests() const;

  struct State;

 private:
  FakeAnthropic() = default;
  std::unique_ptr<FakeHttpServer> server_;
  std::shared_ptr<State> state_;
};

}  // namespace oru::testkit
