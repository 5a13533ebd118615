#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/sse.h"
#include "model/provider/transport/transport.h"

namespace oru::model::provider::transport {

const base::Error& ErrEOF() {
  static const base::Error e = base::Error::Sentinel("EOF");
  return e;
}

const base::Error& ErrClosedPipe() {
  static const base::Error e = base::Error::Sentinel("io: read/write on closed pipe");
  return e;
}

const NetworkError* AsNetworkError(const base::Error& err) { return err.As<NetworkError>(); }

std::string IdleTimeoutError::Error() const {
  return "provider stream stalled: no bytes for " + base::FormatDuration(window);
}

base::Error IdleTimeoutError::ToError() const {
  return base::Error::New(Error()).WithPayload(*this).WithPayload(NetworkError{true, true});
}

std::string StreamTotalTimeoutError::Error() const {
  return "provider stream exceeded its " + base::FormatDuration(limit) +
         " total budget without finishing";
}

base::Error StreamTotalTimeoutError::ToError() const {
  return base::Error::New(Error()).WithPayload(*this).WithPayload(NetworkError{true, true});
}

// --- sanitiser -------------------------------------------------------------------------------

namespace {

constexpr size_t kLineReadBytes = 4096;

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

base::Error TooLong() {
  return base::ErrSseLineTooLong().WrapAs(
      fmt::format("sse: line longer than {} bytes", kMaxLineBytes));
}

bool BlankText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return IsBlank(c); });
}

}  // namespace

sseSanitizerReadCloser::sseSanitizerReadCloser(std::unique_ptr<ReadCloser> body)
    : reader_(std::move(body)) {}

base::Result<std::string_view> sseSanitizerReadCloser::readLine() {
  size_t scanned = in_pos_;
  while (true) {
    size_t nl = in_.find('\n', scanned);
    if (nl != std::string::npos) {
      if (base::ascii::TrimTrailingLineEnds(std::string_view(in_.data() + in_pos_, nl - in_pos_))
              .size() > kMaxLineBytes) {
        return TooLong();
      }
      std::string_view line(in_.data() + in_pos_, nl + 1 - in_pos_);
      in_pos_ = nl + 1;
      return line;
    }
    scanned = in_.size();
    // Room for a CR LF ending beyond the limit.
    if (in_.size() - in_pos_ > kMaxLineBytes + 2) return TooLong();
    if (in_err_) {
      if (in_pos_ < in_.size()) {  // a last line without a line feed
        std::string_view line(in_.data() + in_pos_, in_.size() - in_pos_);
        in_pos_ = in_.size();
        return line;
      }
      return *in_err_;
    }
    // The consumed prefix is dropped before the buffer grows.
    if (in_pos_ > 0) {
      in_.erase(0, in_pos_);
      scanned -= in_pos_;
      in_pos_ = 0;
    }
    size_t old = in_.size();
    in_.resize(old + kLineReadBytes);
    auto n = reader_->Read(std::span<char>(in_.data() + old, kLineReadBytes));
    in_.resize(old + (n ? *n : 0));
    if (!n) in_err_ = n.error();
  }
}

base::Result<size_t> sseSanitizerReadCloser::Read(std::span<char> dst) {
  if (dst.empty()) return size_t{0};
  if (buf_pos_ == buf_.size()) {
    buf_.clear();
    buf_pos_ = 0;
  }
  while (buf_.empty()) {
    auto line = readLine();
    if (!line) {
      if (buf_.empty()) return line.error();
      break;
    }
    if (line->empty()) continue;
    std::string_view trimmed = base::ascii::TrimTrailingLineEnds(*line);
    if (trimmed.starts_with(':')) continue;  // comment
    if (!trimmed.empty()) {
      buf_.append(*line);
      if (trimmed.starts_with("data:") && !BlankText(trimmed.substr(5))) hasData = true;
      continue;
    }
    // An event boundary passes only after a data payload.
    if (hasData) {
      buf_.append(*line);
      hasData = false;
    }
  }
  size_t n = std::min(dst.size(), buf_.size() - buf_pos_);
  std::memcpy(dst.data(), buf_.data() + buf_pos_, n);
  buf_pos_ += n;
  return n;
}

base::Result<void> sseSanitizerReadCloser::Close() { return reader_->Close(); }

std::unique_ptr<ReadCloser> WrapStreamingBody(std::unique_ptr<ReadCloser> body, base::Duration idle,
                                              base::Clock& clock) {
  auto sanitised = std::make_unique<sseSanitizerReadCloser>(std::move(body));
  if (idle > base::Duration::zero()) {
    return newIdleTimeoutReadCloserWithTotal(std::move(sanitised), idle, kStreamTotalBudget, clock);
  }
  return sanitised;
}

void WrapStreamingResponse(StreamingResponse* resp, base::Duration idle, base::Clock& clock) {
  if (resp == nullptr || resp->body == nullptr) return;
  if (resp->headers.Get("Content-Type").find("text/event-stream") == std::string::npos) return;
  resp->body = WrapStreamingBody(std::move(resp->body), idle, clock);
}

}  // namespace oru::model::provider::transport
