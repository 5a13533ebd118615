// The program's HTTP client, over libcurl. One client serves every thread: each request gets its
// own transfer, connections are kept in a small pool of caches for reuse. Proxies come from the
// environment (http_proxy, https_proxy, no_proxy); loopback addresses never go through one.
// TLS peers are always verified. Redirects are followed only when the request has a hook, which
// sees and may refuse each hop. A request with pins or an address guard runs on connections of
// its own, never reused nor kept, so no other request's cache or connection bypasses them.
// Errors begin with "http: ".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_headers.h"
#include "base/time.h"

namespace oru::base {

// Sentinels, found with Is() through the wrapping message.
const Error& ErrHttpTimeout();   // a header or total time-out ran out
const Error& ErrHttpTooLarge();  // a request or response body exceeded its cap
// Returned by a stream callback to end the transfer early; Stream then succeeds.
const Error& ErrHttpStopped();

// A host name the transfer reaches only at these addresses, never through DNS.
struct HttpPin {
  std::string host;  // without brackets
  int port = 0;
  std::vector<std::string> addresses;  // IPv4 or IPv6 text, without brackets
};

struct HttpRedirect {
  int status = 0;    // the 3xx status of the hop
  std::string from;  // the URL that answered with it
  std::string to;    // the absolute URL it points to
  int hop = 0;       // 1 for the first redirect
  // The hook may add pins here; they hold for this hop and those after it.
  std::vector<HttpPin> pins;
};
// Ok follows the hop; an error refuses it and fails the request (the error is kept as cause).
using HttpRedirectHook = std::function<Result<void>(HttpRedirect&)>;

// An address the transfer is about to open a socket to.
struct HttpPeerAddress {
  std::string ip;  // text form, without brackets
  int port = 0;
};
// Ok lets the socket open; an error refuses it. When no address is left, the request fails
// with that error as cause.
using HttpAddressGuard = std::function<Result<void>(const HttpPeerAddress&)>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Unset takes the client's default; zero means none.
  std::optional<Duration> timeout;          // the whole exchange, body included
  std::optional<Duration> header_timeout;   // until the response headers have arrived
  std::optional<Duration> connect_timeout;  // TCP and TLS set-up of each connection
  std::optional<Duration> idle_timeout;     // longest pause between body bytes
  // Unset: the client's cap for Do, no cap for Stream.
  std::optional<size_t> max_response_bytes;
  // Unset: a redirect is returned as the response.
  HttpRedirectHook redirect;
  int max_redirects = 10;
  // Names the transfer must reach at the given addresses, on every hop. A proxy resolves names
  // itself: pins hold only for direct connections (no_proxy, or a loopback host).
  std::vector<HttpPin> pins;
  // Sees every address any hop opens a socket to.
  HttpAddressGuard address_guard;
  bool no_proxy = false;  // connect directly, whatever the environment says
  // TLS, PEM files; empty: the system's trust store, no client certificate.
  std::string ca_file;  // trusted in place of the system store
  std::string client_cert_file;
  std::string client_key_file;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;  // empty for Stream: the body went to the callback
  std::string url;   // after redirects
};

struct HttpStreamCallbacks {
  // Once, with status, headers and URL, before any body byte. An error ends the transfer.
  std::function<Result<void>(const HttpResponse& head)> on_head;
  // Each body chunk as it arrives. ErrHttpStopped ends the transfer with success; another
  // error ends it and Stream returns that error unchanged.
  std::function<Result<void>(std::string_view chunk)> on_chunk;
};

// A response body that the reader pulls: the transfer advances only inside Read, on the reading
// thread, so no thread or queue sits between the socket and the reader.
class HttpBody {
 public:
  HttpBody() = default;
  HttpBody(HttpBody&&) noexcept;
  HttpBody& operator=(HttpBody&&) noexcept;
  ~HttpBody();  // ends an unfinished transfer

  // Some bytes (at least one when dst is not empty), 0 at the clean end, or the failure; after
  // the end or a failure the same comes back. One reader at a time.
  Result<size_t> Read(std::span<char> dst);
  // Ends the transfer: a blocked or later Read fails with ErrHttpStopped. Safe from any thread
  // while the body exists, also during a Read, and more than once.
  void Close();

  struct State;
  explicit HttpBody(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

struct HttpBodyStream {
  int status = 0;
  HttpHeaders headers;
  std::string url;  // after redirects
  HttpBody body;
};

struct HttpClientOptions {
  Duration timeout{0};         // default total time-out; zero: none
  Duration header_timeout{0};  // default time to response headers; zero: none
  // Zero: none of our own (curl then allows five minutes to connect).
  Duration connect_timeout = std::chrono::seconds(30);
  Duration idle_timeout = std::chrono::minutes(5);  // zero: a body may pause for ever
  size_t max_request_bytes = 64u << 20;
  size_t max_response_bytes = 64u << 20;  // for Do
  size_t max_idle_caches = 8;             // connection caches kept between requests
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole body. A non-2xx status is a response, not an error.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req);
  // Sends the request and hands the body to the callbacks as it arrives.
  Result<HttpResponse> Stream(const Context& ctx, const HttpRequest& req,
                              const HttpStreamCallbacks& callbacks);
  // Sends the request and returns once the final response head has arrived; the body is read
  // from the result. ctx governs the whole transfer, body included.
  Result<HttpBodyStream> Open(const Context& ctx, HttpRequest req);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process-wide client with default options.
HttpClient& DefaultHttpClient();

// The URL without query, fragment and user info: safe to put in messages and logs.
std::string RedactUrl(std::string_view url);

}  // namespace oru::base
