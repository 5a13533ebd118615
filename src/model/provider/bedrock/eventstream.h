// The binary event-stream framing of streamed AWS responses: each message is a prelude (total
// length and headers length, big-endian), a CRC32 of the prelude, typed headers, the payload and
// a CRC32 of everything before it. The decoder checks both checksums and caps the size of one
// message, so a remote peer cannot make it buffer without bound.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace oru::model::provider::bedrock {

// Largest message the decoder accepts.
inline constexpr size_t kMaxEventMessageBytes = 8u << 20;

struct EventMessage {
  // Headers in order; values of non-string types are kept as their raw bytes.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload;

  // The first value of the header, empty when absent.
  std::string Header(std::string_view name) const;
};

class EventStreamDecoder {
 public:
  explicit EventStreamDecoder(size_t max_message_bytes = kMaxEventMessageBytes)
      : max_(max_message_bytes) {}

  // Takes the next bytes and appends every message they complete to out. After an error the
  // decoder stays failed.
  base::Result<void> Feed(std::string_view bytes, std::vector<EventMessage>* out);
  // Bytes of an unfinished message are buffered.
  bool Pending() const { return buf_.size() > pos_; }

 private:
  base::Result<void> Fail(base::Error e);

  size_t max_;
  std::string buf_;
  size_t pos_ = 0;
  std::optional<base::Error> failed_;
};

}  // namespace oru::model::provider::bedrock
