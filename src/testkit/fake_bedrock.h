// A fake Amazon Bedrock runtime on 127.0.0.1, built on FakeHttpServer. POST
// /model/<model id>/converse-stream answers with the binary event stream of ConverseStream
// (messageStart, contentBlockStart/Delta/Stop, messageStop, metadata; exceptions as exception
// frames); error statuses carry the service's {"message": ...} body and x-amzn-ErrorType header.
// Every request must carry an Authorization header: a Bedrock API key as a bearer token, or a
// Signature Version 4 header (its form is checked, the signature itself is not). Replies are
// scripted per request (optionally per model) and may pause, stall, tear the connection or send
// broken frames. Requests are checked as Converse checks them (a user turn first, roles that
// alternate, no empty content or blank text, every toolUse answered by a toolResult with
// content in the next turn, reasoning replayed with the signature it came with, a thinking
// budget below maxTokens); a broken rule gets 400 ValidationException.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http_headers.h"
#include "base/time.h"
#include "testkit/fake_http_server.h"

namespace oru::testkit {

// One event-stream message with string headers.
std::string EncodeEventStreamMessage(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view payload);

// One scripted answer. Content blocks get their indexes in the order they are added.
class ConverseReply {
 public:
  ConverseReply& Start();  // messageStart
  // A text block in pieces.
  ConverseReply& Text(std::vector<std::string> deltas);
  // A reasoning block: its text in pieces, then its signature (none when empty). The fake takes
  // the block back later only with this text and signature.
  ConverseReply& Reasoning(std::vector<std::string> deltas, std::string_view signature);
  // A redacted reasoning block (the bytes as base64).
  ConverseReply& RedactedReasoning(std::string_view data_base64);
  // A tool-use block whose input arrives in fragments.
  ConverseReply& ToolUse(std::string_view id, std::string_view name,
                         std::vector<std::string> input_fragments);
  ConverseReply& Stop(std::string_view reason);  // messageStop
  ConverseReply& Metadata(int64_t input_tokens, int64_t output_tokens, int64_t cache_read = 0,
                          int64_t cache_write = 0);
  // Any event frame with this payload.
  ConverseReply& Event(std::string_view type, std::string payload);
  // An exception frame ("throttlingException", …).
  ConverseReply& Exception(std::string_view type, std::string_view message);
  // Bytes as they are (broken frames).
  ConverseReply& Raw(std::string bytes);
  ConverseReply& Pause(base::Duration d);
  ConverseReply& Tear();
  ConverseReply& Stall();

  // An error status: type goes to x-amzn-ErrorType ("ThrottlingException"), message to the body.
  static ConverseReply Error(int status, std::string_view type, std::string_view message);
  static ConverseReply RawError(int status, std::string body, std::string content_type);
  ConverseReply& Header(std::string_view name, std::string_view value);

  struct Piece {
    std::string bytes;
    base::Duration pause{0};
  };
  std::vector<Piece> pieces;
  std::vector<std::pair<std::string, std::string>>
      signed_reasoning;  // (text, signature) handed out
  std::vector<std::string> redacted;
  StreamEnd end = StreamEnd::kFinish;
  int status = 200;
  std::string error_body;
  std::string error_content_type;
  base::HttpHeaders headers;

 private:
  int next_index_ = 0;
};

class FakeBedrock {
 public:
  static base::Result<std::unique_ptr<FakeBedrock>> Start();
  ~FakeBedrock();

  // "http://127.0.0.1:port": the endpoint clients are configured with.
  std::string BaseURL() const;
  FakeHttpServer& Server() { return *server_; }

  // One reply per request in order; the last one repeats. Without any: HTTP 500.
  void Reply(ConverseReply reply);
  // Replies for one model id only, in order, the last repeating; they win over Reply.
  void ReplyFor(std::string model_id, ConverseReply reply);
  // Bearer tokens other than "Bearer <key>" get 403 from now on; empty: any bearer token.
  void RequireKey(std::string key);

  // The ConverseStream requests received, bodies as sent.
  std::vector<RecordedRequest> ConverseRequests() const;

  struct State;

 private:
  FakeBedrock() = default;
  std::unique_ptr<FakeHttpServer> server_;
  std::shared_ptr<State> state_;
};

}  // namespace oru::testkit
