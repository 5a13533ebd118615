// A scriptable HTTP server on 127.0.0.1 for tests, built on base::HttpServer: canned responses
// (with delays, stalls and torn bodies), scripted server-sent event streams (delays between
// events, then a clean end, a torn connection or a stall), handlers for anything else, and a
// record of every request it received. Fake model, chat and registry servers build on it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/http_headers.h"
#include "base/http_server.h"
#include "base/sse.h"
#include "base/time.h"

namespace oru::testkit {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent (absolute form when the server acts as a proxy)
  std::string path;    // decoded
  std::string raw_query;
  base::HttpHeaders headers;
  std::string body;
};

struct CannedResponse {
  int status = 200;
  base::HttpHeaders headers;
  std::string body;
  // Wait before answering; ends early when the client leaves.
  base::Duration delay{0};
  // Never answer: hold the request until the client leaves or the server stops.
  bool stall = false;
  // Announce the full length, send the headers and this many body bytes, then drop the
  // connection.
  std::optional<size_t> tear_after;
};

enum class StreamEnd {
  kFinish,  // end the body properly
  kTear,    // drop the connection mid-stream
  kStall,   // keep the connection open and send nothing more
};

struct SseScript {
  struct Step {
    base::Duration delay{0};  // before these bytes
    std::string bytes;
  };

  int status = 200;
  base::HttpHeaders headers;  // Content-Type text/event-stream unless set here
  std::vector<Step> steps;
  StreamEnd end = StreamEnd::kFinish;

  SseScript& Event(const base::SseEvent& event, base::Duration delay = base::Duration::zero());
  SseScript& Comment(std::string_view text, base::Duration delay = base::Duration::zero());
  // Bytes as they are, for malformed or partial events.
  SseScript& Raw(std::string bytes, base::Duration delay = base::Duration::zero());
  SseScript& End(StreamEnd how);
};

class FakeHttpServer {
 public:
  // Listens on 127.0.0.1 whatever the options say.
  static base::Result<std::unique_ptr<FakeHttpServer>> Start(base::HttpServerOptions options = {});
  // Stops at once, cutting what still runs.
  ~FakeHttpServer();

  uint16_t Port() const;
  std::string URL() const;  // "http://127.0.0.1:port"
  std::string Url(std::string_view path) const;

  // Method "" answers any method; patterns as base::HttpRouter takes them. Setting the same
  // method and pattern again replaces what it does.
  base::Result<void> On(std::string_view method, std::string_view pattern, CannedResponse response);
  // One response per request in order; the last one repeats.
  base::Result<void> OnSequence(std::string_view method, std::string_view pattern,
                                std::vector<CannedResponse> responses);
  base::Result<void> OnSse(std::string_view method, std::string_view pattern, SseScript script);
  base::Result<void> OnHandler(std::string_view method, std::string_view pattern,
                               base::HttpHandler handler);

  // Every request received, matched or not, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  // True once at least n requests have arrived.
  bool WaitForRequests(size_t n, base::Duration timeout) const;
  void ClearRequests();

  base::Result<void> Shutdown(base::Duration drain);

  struct Impl;

 private:
  explicit FakeHttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Accepts TCP connections on 127.0.0.1 and never reads or writes: a server that hangs, and,
// with its small receive buffer, a peer that stops taking a request body early.
class SilentServer {
 public:
  static base::Result<std::unique_ptr<SilentServer>> Start();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string URL() const;
  size_t Accepted() const;

 private:
  SilentServer() = default;
  void Loop();

  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<int> conns_;
  std::jthread thread_;
};

}  // namespace oru::testkit
