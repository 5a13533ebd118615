// The program's HTTP server, over Boost.Beast: routing with path parameters, middleware, body
// caps, streamed responses and server-sent events with a deadline on every write, WebSocket
// upgrades, and graceful shut-down. One I/O thread does all socket work; handlers run on a pool
// of threads, so a handler may block without stalling other connections.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_headers.h"
#include "base/sse.h"
#include "base/time.h"

namespace oru::base {

struct HttpServerRequest {
  std::string method;
  std::string target;     // as sent: origin form ("/a?b") or absolute form (proxies)
  std::string path;       // decoded
  std::string raw_path;   // as sent
  std::string raw_query;  // after '?', not decoded
  int version = 11;       // 10 or 11
  HttpHeaders headers;
  std::string body;
  std::string remote_address;  // "127.0.0.1:53422"
  std::string pattern;         // the route that matched; empty when none did
  std::vector<std::pair<std::string, std::string>> params;  // decoded path parameters
  // Done when the client goes away, when the handler has returned, or when a shut-down's drain
  // time has run out.
  Context ctx = Context::Background();

  // The path parameter of that name; empty when absent.
  std::string Param(std::string_view name) const;
  // The first decoded value of a query parameter.
  std::optional<std::string> Query(std::string_view name) const;
};

struct WebSocketOptions {
  size_t max_message_bytes = 16u << 20;
  // When the peer is quiet this long it is pinged, and dropped if it stays silent; zero: never.
  Duration idle_timeout = std::chrono::seconds(60);
};

struct WebSocketMessage {
  bool binary = false;
  std::string data;
};

// The code and reason of a close frame, attached to ErrWebSocketClosed errors.
struct WebSocketCloseStatus {
  int code = 0;
  std::string reason;
};

// "http: websocket closed": the peer closed, or the connection is gone.
const Error& ErrWebSocketClosed();

// A WebSocket taken over from an HTTP request. Valid while the handler that accepted it runs;
// when that handler returns the server closes it (code 1000 unless already closed). Read may
// run on one thread while another writes.
class WebSocketConn {
 public:
  struct Impl;
  explicit WebSocketConn(std::shared_ptr<Impl> impl);
  ~WebSocketConn();

  // The next whole message. Pings are answered on their own.
  Result<WebSocketMessage> Read(const Context& ctx);
  // Each write has the server's write deadline; a peer that does not take it is dropped.
  Result<void> Write(std::string_view data, bool binary = false);
  Result<void> Ping(std::string_view payload = {});
  // Sends a close frame and waits (within the write deadline) for the peer's.
  Result<void> Close(int code = 1000, std::string_view reason = {});

 private:
  std::shared_ptr<Impl> impl_;
};

class HttpResponseWriter {
 public:
  struct Impl;
  explicit HttpResponseWriter(Impl* impl) : impl_(impl) {}

  // Before the headers have gone out.
  HttpHeaders& Headers();
  void SetStatus(int status);  // 200 unless set
  int Status() const;
  // Appends to the body. Until the first Flush the whole response is held and sent with its
  // length when the handler returns.
  Result<void> Write(std::string_view data);
  // Sends the headers (the first time) and the body written so far, chunked; waits at most the
  // write time-out and drops the connection when it runs out.
  Result<void> Flush();
  // Status, content type and body in one go (replaces a body not yet sent).
  void Reply(int status, std::string_view content_type, std::string_view body);
  void SetWriteTimeout(Duration d);
  bool Started() const;
  // Drops the connection without finishing the response: the client sees a torn body.
  void Abort();
  // Takes the connection over for a WebSocket; only on an upgrade request, before anything was
  // sent. Middleware has run by then (origin and auth checks belong there).
  Result<std::unique_ptr<WebSocketConn>> AcceptWebSocket(const WebSocketOptions& options = {});

 private:
  Impl* impl_;
};

using HttpHandler = std::function<void(HttpServerRequest&, HttpResponseWriter&)>;
// Runs around the rest of the chain; not calling next short-circuits it.
using HttpMiddleware =
    std::function<void(HttpServerRequest&, HttpResponseWriter&, const HttpHandler& next)>;

// Routes by method and path pattern. Patterns are "/"-separated: literal segments, "{name}" for
// one non-empty segment, "{name...}" as the last segment for the rest of the path (may be
// empty). Literals win over parameters, parameters over the rest-of-path form. Method "" takes
// any method; GET routes also answer HEAD. No route: 404; a route without the method: 405 with
// Allow. Middleware runs around every request, routed or not, with the route already resolved.
// Safe to add routes while serving.
class HttpRouter {
 public:
  HttpRouter();
  ~HttpRouter();
  HttpRouter(const HttpRouter&) = delete;
  HttpRouter& operator=(const HttpRouter&) = delete;

  Result<void> Handle(std::string_view method, std::string_view pattern, HttpHandler handler);
  // The first middleware added runs outermost.
  void Use(HttpMiddleware middleware);
  void SetNotFound(HttpHandler handler);
  void Serve(HttpServerRequest& req, HttpResponseWriter& w) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct HttpServerOptions {
  std::string address = "127.0.0.1";  // an IP address
  uint16_t port = 0;                  // 0: any free port (see Port())
  size_t max_body_bytes = 32u << 20;  // larger request bodies get 413
  size_t max_header_bytes = 64u << 10;
  Duration idle_timeout = std::chrono::minutes(2);     // waiting for the next request
  Duration header_timeout = std::chrono::seconds(30);  // reading one request's headers
  Duration read_timeout = std::chrono::minutes(5);     // reading one request's body
  Duration write_timeout = std::chrono::seconds(30);   // each write
  size_t max_handler_threads = 256;
  // Past these the server answers 503 and closes the connection.
  size_t max_connections = 1024;
  size_t max_queued_requests = 1024;  // waiting for a handler thread
  // Bodies being read or handled, over all connections; a body of unknown length (chunked)
  // counts as max_body_bytes.
  size_t max_body_bytes_in_flight = 256u << 20;
  // "%2F" and "%5C" in request paths (stand-ins for outside services need them); refused with
  // 400 otherwise. "." and ".." segments of the decoded path are refused either way.
  bool allow_escaped_separators = false;
};

class HttpServer {
 public:
  static Result<std::unique_ptr<HttpServer>> Start(HttpServerOptions options, HttpHandler handler);
  // Shuts down with no drain time if that was not done.
  ~HttpServer();

  uint16_t Port() const;
  std::string Address() const;  // "127.0.0.1:8080"
  std::string URL() const;      // "http://127.0.0.1:8080"

  // Stops accepting and closes idle connections; lets requests in progress finish for up to
  // drain; then cancels their contexts, closes every connection and waits for the handlers to
  // return (handlers must honour their context). Fails when requests had to be cut.
  Result<void> Shutdown(Duration drain);

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Server-sent events on a response: Content-Type text/event-stream and Cache-Control no-cache
// (unless the handler set them), headers flushed at once; each write is flushed.
Result<void> StartSse(HttpResponseWriter& w);
Result<void> WriteSse(HttpResponseWriter& w, const SseEvent& event);
Result<void> WriteSseComment(HttpResponseWriter& w, std::string_view text);

}  // namespace oru::base
