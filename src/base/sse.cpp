#include "base/sse.h"

#include <cstring>
#include <limits>

namespace oru::base {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::optional<int64_t> ParseRetry(std::string_view v) {
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Calls fn for each line of text, splitting at CRLF, CR and LF.
template <typename Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  size_t i = 0;
  while (true) {
    size_t eol = text.find_first_of("\r\n", i);
    if (eol == std::string_view::npos) {
      fn(text.substr(i));
      return;
    }
    fn(text.substr(i, eol - i));
    i = eol + 1;
    if (text[eol] == '\r' && i < text.size() && text[i] == '\n') ++i;
  }
}

std::string OneLine(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

}  // namespace

const Error& ErrSseUnterminated() {
  static const Error e = Error::Sentinel("sse: stream ended inside an event");
  return e;
}

const Error& ErrSseLineTooLong() {
  static const Error e = Error::Sentinel("sse: line too long");
  return e;
}

SseParser::SseParser(EventFn on_event, CommentFn on_comment, SseParserOptions options)
    : on_event_(std::move(on_event)), on_comment_(std::move(on_comment)), options_(options) {}

Result<void> SseParser::Fail(Error e) {
  failed_ = e;
  return e;
}

Result<void> SseParser::Feed(std::string_view chunk) {
  if (failed_) return *failed_;
  if (!bom_done_) {
    size_t take = 0;
    bool mismatch = false;
    while (bom_.size() < kBom.size() && take < chunk.size()) {
      bom_.push_back(chunk[take++]);
      if (kBom.substr(0, bom_.size()) != bom_) {
        mismatch = true;
        break;
      }
    }
    if (!mismatch && bom_.size() < kBom.size()) return Ok();  // need more bytes to tell
    bom_done_ = true;
    std::string head = std::move(bom_);
    bom_.clear();
    if (head != kBom) {
      auto r = Process(head);
      if (!r) return r;
    }
    chunk.remove_prefix(take);
  }
  return Process(chunk);
}

Result<void> SseParser::Process(std::string_view bytes) {
  const size_t n = bytes.size();
  if (n == 0) return Ok();
  const char* base = bytes.data();
  const char* end = base + n;
  size_t i = 0;
  if (skip_lf_) {
    skip_lf_ = false;
    if (base[0] == '\n') i = 1;
  }
  const size_t max = options_.max_line_bytes;
  // The next LF is remembered across CR-ended lines so a CR-only stream stays linear.
  const char* lf = nullptr;
  while (i < n) {
    const char* start = base + i;
    if (lf == nullptr || lf < start) {
      lf = static_cast<const char*>(std::memchr(start, '\n', end - start));
      if (lf == nullptr) lf = end;
    }
    const char* cr = static_cast<const char*>(std::memchr(start, '\r', lf - start));
    const char* eol = cr != nullptr ? cr : lf;
    size_t len = eol - start;
    if (eol == end) {
      if (pending_.size() + len > max) {
        return Fail(Errorf("{} (limit {} bytes)", ErrSseLineTooLong(), max));
      }
      pending_.append(start, len);
      break;
    }
    Result<void> r;
    if (!pending_.empty()) {
      if (pending_.size() + len > max) {
        return Fail(Errorf("{} (limit {} bytes)", ErrSseLineTooLong(), max));
      }
      pending_.append(start, len);
      r = Line(pending_);
      pending_.clear();
    } else {
      if (len > max) return Fail(Errorf("{} (limit {} bytes)", ErrSseLineTooLong(), max));
      r = Line(std::string_view(start, len));
    }
    if (!r) return r;
    i += len + 1;
    if (*eol == '\r') {
      if (i < n) {
        if (base[i] == '\n') ++i;
      } else {
        skip_lf_ = true;
      }
    }
  }
  return Ok();
}

Result<void> SseParser::Line(std::string_view line) {
  if (line.empty()) return Dispatch();
  if (line[0] == ':') {
    if (!on_comment_) return Ok();
    std::string_view text = line.substr(1);
    if (!text.empty() && text[0] == ' ') text.remove_prefix(1);
    auto r = on_comment_(text);
    if (!r) return Fail(r.error());
    return Ok();
  }
  in_event_ = true;
  size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (data_.size() + value.size() + 1 > options_.max_line_bytes) {
      return Fail(Errorf("sse: event data longer than {} bytes", options_.max_line_bytes));
    }
    data_.append(value);
    data_.push_back('\n');
    has_data_ = true;
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    if (auto v = ParseRetry(value)) {
      retry_ = v;
      block_retry_ = v;
    }
  }
  return Ok();
}

Result<void> SseParser::Dispatch() {
  in_event_ = false;
  if (!has_data_) {
    event_.clear();
    block_retry_.reset();
    return Ok();
  }
  data_.pop_back();  // the "\n" after the last data line
  SseEvent ev{std::move(event_), std::move(data_), last_id_, block_retry_};
  event_.clear();
  data_.clear();
  has_data_ = false;
  block_retry_.reset();
  auto r = on_event_(std::move(ev));
  if (!r) return Fail(r.error());
  return Ok();
}

Result<void> SseParser::Finish() {
  if (failed_) return *failed_;
  if (!bom_done_) {
    bom_done_ = true;
    std::string head = std::move(bom_);
    bom_.clear();
    auto r = Process(head);
    if (!r) return r;
  }
  bool torn = in_event_ || (!pending_.empty() && pending_[0] != ':');
  pending_.clear();
  event_.clear();
  data_.clear();
  has_data_ = false;
  in_event_ = false;
  if (torn) return Fail(ErrSseUnterminated());
  return Ok();
}

std::string FormatSseEvent(const SseEvent& event) {
  std::string out;
  out.reserve(event.data.size() + event.event.size() + event.id.size() + 32);
  if (!event.event.empty()) out.append("event: ").append(OneLine(event.event)).push_back('\n');
  if (!event.id.empty()) out.append("id: ").append(OneLine(event.id)).push_back('\n');
  if (event.retry) out.append("retry: ").append(std::to_string(*event.retry)).push_back('\n');
  ForEachLine(event.data,
              [&](std::string_view line) { out.append("data: ").append(line).push_back('\n'); });
  out.push_back('\n');
  return out;
}

std::string FormatSseComment(std::string_view text) {
  std::string out;
  ForEachLine(text, [&](std::string_view line) { out.append(": ").append(line).push_back('\n'); });
  return out;
}

}  // namespace oru::base
