// The read side of a streamed model answer: a pull reader over an HTTP body, a sanitiser that keeps
// SSE comments and empty events away from parsers, and an idle watchdog with a total budget that
// ends streams which stall or run too long.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/http_headers.h"
#include "base/time.h"

namespace oru::model::provider::transport {

// "EOF": the clean end of a body.
const base::Error& ErrEOF();
// "io: read/write on closed pipe": reading after Close.
const base::Error& ErrClosedPipe();

// Marks an error as a failure of the network exchange; the provider layer classifies on it.
struct NetworkError {
  bool timeout = false;
  bool temporary = false;
};
// The mark of err or of one of its causes, or null.
const NetworkError* AsNetworkError(const base::Error& err);

// A byte stream read by one consumer.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // At least one byte unless dst is empty, or an error (ErrEOF at the end). After an error the
  // same error comes back.
  virtual base::Result<size_t> Read(std::span<char> dst) = 0;
  // Safe from any thread, also while a Read is blocked, and more than once.
  virtual base::Result<void> Close() = 0;
};

// Longest line a stream reader accepts from a remote peer.
inline constexpr size_t kMaxLineBytes = 8u << 20;

// The total budget of every watched stream.
inline constexpr base::Duration kStreamTotalBudget = std::chrono::seconds(900);

// What a model stream's transfer allows for setting up a connection (TCP and TLS), unless the
// request says otherwise. Pauses in the body are left to the idle watchdog, with its own window
// and error, so the transfer itself has no idle limit.
inline constexpr base::Duration kConnectTimeout = std::chrono::seconds(30);

// The stream delivered nothing for the idle window.
struct IdleTimeoutError {
  base::Duration window{0};

  // "provider stream stalled: no bytes for 2m0s".
  std::string Error() const;
  bool Timeout() const { return true; }
  bool Temporary() const { return true; }
  // The error value, carrying this record and a timed-out NetworkError mark.
  base::Error ToError() const;
};

// The stream ran past its total budget.
struct StreamTotalTimeoutError {
  base::Duration limit{0};

  std::string Error() const;
  bool Timeout() const { return true; }
  bool Temporary() const { return true; }
  base::Error ToError() const;
};

// Drops comment lines and blank lines that would end an event without a data payload; every
// other line passes unchanged. Lines longer than kMaxLineBytes fail the read.
class sseSanitizerReadCloser final : public ReadCloser {
 public:
  explicit sseSanitizerReadCloser(std::unique_ptr<ReadCloser> body);
  base::Result<size_t> Read(std::span<char> dst) override;
  base::Result<void> Close() override;

 private:
  // The next line with its line feed (the last one may lack it), or the inner error.
  base::Result<std::string_view> readLine();

  std::unique_ptr<ReadCloser> reader_;
  std::string in_;  // bytes read from the body, from in_pos_ on not yet consumed
  size_t in_pos_ = 0;
  std::optional<base::Error> in_err_;
  std::string buf_;  // sanitised bytes not yet handed out, from buf_pos_ on
  size_t buf_pos_ = 0;
  bool hasData = false;
};

// Reads the inner body in the consumer's thread and closes it (which must interrupt a blocked
// Read) when a Read waited the idle window for a byte, or when the total budget ran out; the
// consumer then reads IdleTimeoutError or StreamTotalTimeoutError. Time the consumer spends
// between reads never counts. Close ends the inner body too.
class idleTimeoutReadCloser final : public ReadCloser {
 public:
  idleTimeoutReadCloser(std::unique_ptr<ReadCloser> rc, base::Duration idle, base::Duration total,
                        base::Clock& clock);
  ~idleTimeoutReadCloser() override;
  idleTimeoutReadCloser(const idleTimeoutReadCloser&) = delete;
  idleTimeoutReadCloser& operator=(const idleTimeoutReadCloser&) = delete;

  base::Result<size_t> Read(std::span<char> dst) override;
  base::Result<void> Close() override;

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the timers
  std::optional<base::Error> end_;
};

// The watchdog over rc, its timers started.
std::unique_ptr<ReadCloser> newIdleTimeoutReadCloserWithTotal(
    std::unique_ptr<ReadCloser> rc, base::Duration idle, base::Duration total,
    base::Clock& clock = base::RealClock());

// The sanitiser over body, watched with the idle window and the 900 s budget when idle > 0.
std::unique_ptr<ReadCloser> WrapStreamingBody(std::unique_ptr<ReadCloser> body, base::Duration idle,
                                              base::Clock& clock = base::RealClock());

// A response whose body is still arriving.
struct StreamingResponse {
  int status = 0;
  base::HttpHeaders headers;
  std::string url;
  std::unique_ptr<ReadCloser> body;
};

// Wraps the body with WrapStreamingBody when the response is an event stream.
void WrapStreamingResponse(StreamingResponse* resp, base::Duration idle,
                           base::Clock& clock = base::RealClock());

// Sends req and returns once the response head has arrived; reading the returned body advances
// the transfer in the reader's thread. Closing the body ends the transfer. Failures of the exchange
// (also later ones, read from the body) carry a NetworkError mark unless ctx ended or the body was
// closed. ctx governs the whole transfer. Unset connect and idle limits of req become
// kConnectTimeout and none.
base::Result<StreamingResponse> OpenStream(const base::Context& ctx,
                                           std::shared_ptr<base::HttpClient> client,
                                           base::HttpRequest req);

}  // namespace oru::model::provider::transport
