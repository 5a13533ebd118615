#include "model/provider/stream.h"

#include <algorithm>

#include "model/provider/errors.h"

namespace oru::model::provider {

namespace {

constexpr size_t kReadBytes = 32768;

}  // namespace

StreamOrigin StreamOrigin::Of(const standard::ModelRequest& request) {
  return {request.request_id, request.cycle_id, request.model};
}

std::string ReadErrorBody(transport::ReadCloser& body, size_t limit) {
  std::string text;
  char buf[8192];
  while (text.size() < limit) {
    auto n = body.Read(std::span<char>(buf, std::min(sizeof buf, limit - text.size())));
    if (!n) break;
    text.append(buf, *n);
  }
  (void)body.Close();  // the text is read; a failed close changes nothing
  return text;
}

std::unique_ptr<transport::ReadCloser> WatchBody(std::unique_ptr<transport::ReadCloser> body,
                                                 base::Duration idle) {
  if (idle <= base::Duration::zero()) return body;
  return transport::newIdleTimeoutReadCloserWithTotal(std::move(body), idle,
                                                      transport::kStreamTotalBudget);
}

// --- server-sent events ----------------------------------------------------------------------

SseEvents::SseEvents(transport::ReadCloser& body)
    : body_(body),
      parser_([this](base::SseEvent ev) -> base::Result<void> {
        ready_.push_back(std::move(ev));
        return base::Ok();
      }),
      buf_(kReadBytes, '\0') {}

base::Result<std::optional<base::SseEvent>> SseEvents::Next() {
  while (ready_.empty()) {
    if (failed_) return *failed_;
    if (ended_) return std::optional<base::SseEvent>();
    auto n = body_.Read(std::span<char>(buf_.data(), buf_.size()));
    if (!n) {
      if (!n.error().Is(transport::ErrEOF())) {
        failed_ = n.error();
        continue;
      }
      ended_ = true;
      // Complete lines at the end still count; a torn last line does not.
      if (last_ == '\n' || last_ == '\r') {
        if (auto fed = parser_.Feed("\r\n"); !fed) failed_ = fed.error();
      } else if (auto fin = parser_.Finish(); !fin) {
        failed_ = base::Errorf("{}: {}", fin.error(), transport::ErrEOF());
      }
      continue;
    }
    last_ = buf_[*n - 1];
    if (auto fed = parser_.Feed(std::string_view(buf_.data(), *n)); !fed) failed_ = fed.error();
  }
  base::SseEvent ev = std::move(ready_.front());
  ready_.pop_front();
  return std::optional<base::SseEvent>(std::move(ev));
}

// --- the stream skeleton ---------------------------------------------------------------------

ModelStreamBase::ModelStreamBase(StreamOrigin origin, std::unique_ptr<transport::ReadCloser> body,
                                 std::optional<base::Error> open_error)
    : origin_(std::move(origin)), body_(std::move(body)), open_error_(std::move(open_error)) {}

ModelStreamBase::~ModelStreamBase() { (void)Close(); }  // nobody is left to tell

base::Result<void> ModelStreamBase::Close() {
  if (closed_.exchange(true)) return base::Ok();
  return body_ ? body_->Close() : base::Ok();
}

void ModelStreamBase::Events(const standard::ModelEventYield& yield) {
  if (closed_.load()) return;
  if (open_error_) {
    (void)Close();  // the open error is the one reported
    yield(Event(), OpenError(*open_error_));
    return;
  }
  Run(yield);
  (void)Close();
}

standard::ModelEvent ModelStreamBase::Event(const standard::ModelEventType& type) const {
  standard::ModelEvent e;
  e.request_id = origin_.request_id;
  e.cycle_id = origin_.cycle_id;
  e.type = type;
  return e;
}

std::optional<base::Error> ModelStreamBase::ReadBody(
    const std::function<bool(std::string_view)>& decode) {
  std::string buf(kReadBytes, '\0');
  while (true) {
    auto n = body_->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      if (n.error().Is(transport::ErrEOF())) return std::nullopt;
      return n.error();
    }
    last_ = buf[*n - 1];
    if (!decode(std::string_view(buf.data(), *n))) return std::nullopt;
  }
}

base::Error ModelStreamBase::Unfinished(const std::optional<base::Error>& read_error) {
  if (auto stalled = StreamStalledError(read_error)) return stalled->ToError();
  if (read_error && transport::AsNetworkError(*read_error) == nullptr) return *read_error;
  return StreamClosedError(read_error).ToError();
}

}  // namespace oru::model::provider
