// Helpers for this package's HTTP tests: a router-backed server on 127.0.0.1 and a raw socket
// client for what a well-behaved client never sends. Included by tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/http_server.h"

namespace oru::base::testing {

struct TestServer {
  std::shared_ptr<HttpRouter> router = std::make_shared<HttpRouter>();
  std::unique_ptr<HttpServer> server;

  explicit TestServer(HttpServerOptions options = {}) {
    auto r = router;
    auto s =
        HttpServer::Start(std::move(options),
                          [r](HttpServerRequest& req, HttpResponseWriter& w) { r->Serve(req, w); });
    if (!s) ADD_FAILURE() << s.error().Message();
    if (s) server = std::move(*s);
  }
  void Route(std::string_view method, std::string_view pattern, HttpHandler h) {
    auto r = router->Handle(method, pattern, std::move(h));
    if (!r) ADD_FAILURE() << r.error().Message();
  }
  std::string Url(std::string_view path) const { return server->URL() + std::string(path); }
};

// A blocking TCP connection to 127.0.0.1:port.
class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Close();
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  void Send(std::string_view bytes) {
    while (!bytes.empty() && fd_ >= 0) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads until the peer closes or timeout_ms passes.
  std::string ReadAll(int timeout_ms = 5000) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (fd_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace oru::base::testing
