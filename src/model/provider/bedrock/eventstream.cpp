#include "model/provider/bedrock/eventstream.h"

#include <fmt/format.h>
#include <zlib.h>

#include <optional>

namespace oru::model::provider::bedrock {

namespace {

constexpr size_t kPreludeBytes = 12;  // total length, headers length, prelude CRC
constexpr size_t kMinMessageBytes = kPreludeBytes + 4;

uint32_t BigEndian32(std::string_view b, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

uint32_t Crc(std::string_view b) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
}

base::Result<void> ParseHeaders(std::string_view b, EventMessage* msg) {
  size_t i = 0;
  auto need = [&](size_t n) -> base::Result<void> {
    if (b.size() - i < n) return base::Error::New("eventstream: truncated header");
    return base::Ok();
  };
  while (i < b.size()) {
    ORU_TRY(need(1));
    size_t name_len = static_cast<unsigned char>(b[i++]);
    ORU_TRY(need(name_len + 1));
    std::string name(b.substr(i, name_len));
    i += name_len;
    int type = static_cast<unsigned char>(b[i++]);
    size_t len = 0;
    switch (type) {
      case 0:  // true
      case 1:  // false
        break;
      case 2: len = 1; break;
      case 3: len = 2; break;
      case 4: len = 4; break;
      case 5:
      case 8: len = 8; break;   // long, timestamp
      case 9: len = 16; break;  // uuid
      case 6:
      case 7: {  // bytes, string: 2-byte length first
        ORU_TRY(need(2));
        len = (static_cast<size_t>(static_cast<unsigned char>(b[i])) << 8) |
              static_cast<unsigned char>(b[i + 1]);
        i += 2;
        break;
      }
      default: return base::Error::New(fmt::format("eventstream: unknown header type {}", type));
    }
    ORU_TRY(need(len));
    msg->headers.emplace_back(std::move(name), std::string(b.substr(i, len)));
    i += len;
  }
  return base::Ok();
}

}  // namespace

std::string EventMessage::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return {};
}

base::Result<void> EventStreamDecoder::Fail(base::Error e) {
  failed_ = e;
  return e;
}

base::Result<void> EventStreamDecoder::Feed(std::string_view bytes,
                                            std::vector<EventMessage>* out) {
  if (failed_) return *failed_;
  buf_.append(bytes);
  while (buf_.size() - pos_ >= kPreludeBytes) {
    std::string_view rest = std::string_view(buf_).substr(pos_);
    const uint32_t total = BigEndian32(rest, 0);
    const uint32_t headers_len = BigEndian32(rest, 4);
    if (Crc(rest.substr(0, 8)) != BigEndian32(rest, 8)) {
      return Fail(base::Error::New("eventstream: prelude checksum mismatch"));
    }
    if (total > max_) {
      return Fail(base::Error::New(
          fmt::format("eventstream: message of {} bytes exceeds the limit of {}", total, max_)));
    }
    if (total < kMinMessageBytes || headers_len > total - kMinMessageBytes) {
      return Fail(base::Error::New("eventstream: invalid message lengths"));
    }
    if (rest.size() < total) break;
    std::string_view whole = rest.substr(0, total);
    if (Crc(whole.substr(0, total - 4)) != BigEndian32(whole, total - 4)) {
      return Fail(base::Error::New("eventstream: message checksum mismatch"));
    }
    EventMessage msg;
    if (auto ok = ParseHeaders(whole.substr(kPreludeBytes, headers_len), &msg); !ok) {
      return Fail(ok.error());
    }
    msg.payload = std::string(
        whole.substr(kPreludeBytes + headers_len, total - kMinMessageBytes - headers_len));
    out->push_back(std::move(msg));
    pos_ += total;
  }
  // Drop consumed bytes once they dominate the buffer.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return base::Ok();
}

}  // namespace oru::model::provider::bedrock
