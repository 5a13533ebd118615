// Server-sent events: an incremental parser for the client side of every event stream, and the
// encoder the servers write with.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace oru::base {

struct SseEvent {
  // Empty means the default type, "message".
  std::string event;
  // The data lines of the event joined with "\n".
  std::string data;
  // The last event id in force when the event was dispatched (ids carry over between events).
  std::string id;
  // Reconnection time in milliseconds, when the event's block carried a valid retry field.
  std::optional<int64_t> retry;

  bool operator==(const SseEvent&) const = default;
};

// "sse: stream ended inside an event": the end of a torn stream (see SseParser::Finish).
const Error& ErrSseUnterminated();
// "sse: line too long" (wrapped with the limit).
const Error& ErrSseLineTooLong();

struct SseParserOptions {
  // Longest line, and longest joined data of one event, in bytes; beyond it Feed fails.
  size_t max_line_bytes = 8u << 20;
};

// Feed arbitrary chunks (split anywhere, also inside "\r\n" or the byte-order mark); events are
// dispatched on each blank line. An error from a callback stops parsing and is returned as is.
// After any error the parser stays failed.
class SseParser {
 public:
  using EventFn = std::function<Result<void>(SseEvent event)>;
  // Gets the text after ':' (one leading space removed).
  using CommentFn = std::function<Result<void>(std::string_view text)>;

  explicit SseParser(EventFn on_event, CommentFn on_comment = nullptr,
                     SseParserOptions options = {});

  Result<void> Feed(std::string_view chunk);
  // The end of the stream. An event not closed by a blank line is not dispatched; it fails with
  // ErrSseUnterminated so callers can tell a torn stream from a finished one.
  Result<void> Finish();

  // The last valid retry value seen, in milliseconds.
  std::optional<int64_t> Retry() const { return retry_; }
  const std::string& LastEventId() const { return last_id_; }

 private:
  Result<void> Process(std::string_view bytes);
  Result<void> Line(std::string_view line);
  Result<void> Dispatch();
  Result<void> Fail(Error e);

  EventFn on_event_;
  CommentFn on_comment_;
  SseParserOptions options_;

  std::string pending_;  // an unterminated line carried to the next chunk
  std::string bom_;      // first bytes, until we know whether they are a byte-order mark
  bool bom_done_ = false;
  bool skip_lf_ = false;   // the last chunk ended in CR; a leading LF belongs to it
  bool in_event_ = false;  // a field line was seen since the last blank line

  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::optional<int64_t> block_retry_;
  std::string last_id_;
  std::optional<int64_t> retry_;
  std::optional<Error> failed_;
};

// One event in wire form, ending with the blank line. Data is split into one "data:" line per
// line (CR, LF and CRLF all split); CR and LF are dropped from event and id so they cannot
// break the framing.
std::string FormatSseEvent(const SseEvent& event);
// A comment block (": text" per line, no blank line): keep-alives and notes.
std::string FormatSseComment(std::string_view text);

}  // namespace oru::base
