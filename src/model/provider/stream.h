// What every protocol's streamed answer shares: the body it owns and closes once (from any
// thread, also while the events run), the ids its events carry, a failure to open reported as
// the stream's only item, the pull reader of server-sent events, the read of a refused
// request's error body, and the errors of an answer that stalled or ended unfinished. A
// protocol keeps its request builder and its event decoder.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sse.h"
#include "base/time.h"
#include "foundation/standard/model_request.h"
#include "model/provider/transport/transport.h"

namespace oru::model::provider {

namespace standard = foundation::standard;

// How much of a refused request's body is read for its error message.
inline constexpr size_t kErrorBodyBytes = 65536;

// What a stream keeps of its request: the ids its events carry and the model; never the
// history or its media.
struct StreamOrigin {
  standard::RequestID request_id;
  standard::CycleID cycle_id;
  standard::Model model;

  static StreamOrigin Of(const standard::ModelRequest& request);
};

// Up to limit bytes of a refused request's body; the body is closed afterwards.
std::string ReadErrorBody(transport::ReadCloser& body, size_t limit = kErrorBodyBytes);

// The body of an accepted answer, watched for stalls and its total budget when idle > 0.
std::unique_ptr<transport::ReadCloser> WatchBody(std::unique_ptr<transport::ReadCloser> body,
                                                 base::Duration idle);

// Pulls server-sent events out of a body, one at a time, on the reader's thread.
class SseEvents {
 public:
  explicit SseEvents(transport::ReadCloser& body);
  SseEvents(const SseEvents&) = delete;
  SseEvents& operator=(const SseEvents&) = delete;

  // The next event; nothing at the clean end of the body. A body that ends inside an event
  // fails with an error that wraps transport::ErrEOF (and base::ErrSseUnterminated); a failed
  // read fails with the read's error.
  base::Result<std::optional<base::SseEvent>> Next();

 private:
  transport::ReadCloser& body_;
  base::SseParser parser_;
  std::deque<base::SseEvent> ready_;
  std::string buf_;
  char last_ = '\n';
  std::optional<base::Error> failed_;
  bool ended_ = false;
};

// The skeleton of a protocol's stream. Events runs Run once and closes the body when it
// returns; after Close, or a second time, Events delivers nothing.
class ModelStreamBase : public standard::ModelStream {
 public:
  // With an open_error (the request failed before any body), Events delivers
  // OpenError(open_error) alone.
  ModelStreamBase(StreamOrigin origin, std::unique_ptr<transport::ReadCloser> body,
                  std::optional<base::Error> open_error = std::nullopt);
  ~ModelStreamBase() override;
  ModelStreamBase(const ModelStreamBase&) = delete;
  ModelStreamBase& operator=(const ModelStreamBase&) = delete;

  void Events(const standard::ModelEventYield& yield) final;
  // Safe from any thread, also while Events runs, and more than once.
  base::Result<void> Close() final;

 protected:
  // Reads and decodes the body, yielding events and at most one error, last.
  virtual void Run(const standard::ModelEventYield& yield) = 0;
  // What the consumer sees of a failure to open; the error itself unless a protocol maps it.
  virtual base::Error OpenError(const base::Error& err) const { return err; }

  const StreamOrigin& Origin() const { return origin_; }
  transport::ReadCloser& Body() { return *body_; }
  bool Closed() const { return closed_.load(); }
  // An event of this stream's request; an empty type goes with an error.
  standard::ModelEvent Event(const standard::ModelEventType& type = {}) const;

  // Hands the body to decode a chunk at a time until decode returns false or the body ends.
  // Returns the failed read's error; none at the clean end or when decode stopped.
  std::optional<base::Error> ReadBody(const std::function<bool(std::string_view)>& decode);
  // Whether the last byte ReadBody read closed a line.
  bool EndedOnLineBreak() const { return last_ == '\n' || last_ == '\r'; }

  // The error of an answer that did not finish: a stall stays the stall, a failed exchange or
  // an early clean end (no read error) is a closed stream the runtime may retry, and any other
  // failure stays as it is.
  static base::Error Unfinished(const std::optional<base::Error>& read_error);

 private:
  StreamOrigin origin_;
  std::unique_ptr<transport::ReadCloser> body_;
  std::optional<base::Error> open_error_;
  std::atomic<bool> closed_{false};
  char last_ = '\n';
};

}  // namespace oru::model::provider
