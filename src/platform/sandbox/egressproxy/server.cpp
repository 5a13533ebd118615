#include "platform/sandbox/egressproxy/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/gofmt.h"

namespace oru::platform::sandbox::egressproxy {

namespace {

using credentials::Channel;
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kBodyBound = 1 << 20;
constexpr auto kLinger = std::chrono::seconds(2);

void SetTimeouts(int fd, base::Duration idle) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(idle).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

namespace internal {

// A byte stream over a socket, optionally inside TLS, read through one buffer.
class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  ~Stream() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  void Adopt(SSL* ssl) { ssl_ = ssl; }
  int fd() const { return fd_; }
  std::string& buffered() { return buf_; }

  ssize_t ReadSome(char* p, size_t n) {
    if (!buf_.empty()) {
      size_t k = std::min(n, buf_.size());
      std::memcpy(p, buf_.data(), k);
      buf_.erase(0, k);
      return static_cast<ssize_t>(k);
    }
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_, p, static_cast<int>(n));
      return r > 0 ? r : 0;
    }
    ssize_t r;
    while ((r = ::recv(fd_, p, n, 0)) < 0 && errno == EINTR) {
    }
    return r > 0 ? r : 0;
  }
  bool Fill() {
    char tmp[16384];
    ssize_t n = ReadSome(tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  // A line without its line ending.
  std::optional<std::string> ReadLine(size_t max) {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() > max) return std::nullopt;
      std::string keep = std::move(buf_);
      buf_.clear();
      if (!Fill()) return std::nullopt;
      buf_.insert(0, keep);
    }
  }
  bool ReadN(size_t n, std::string& out) {
    while (buf_.size() < n) {
      std::string keep = std::move(buf_);
      buf_.clear();
      if (!Fill()) {
        buf_ = std::move(keep);
        return false;
      }
      buf_.insert(0, keep);
    }
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }
  // Ends the stream after our last answer. Closing over unread client bytes would reset the
  // connection and could destroy that answer, so our side is shut first and whatever the client
  // still sends is dropped unread until it closes too, for at most `linger`.
  void Shut(base::Duration linger) {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    buf_.clear();
    ::shutdown(fd_, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + linger;
    char tmp[16384];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }
  bool Write(std::string_view s) {
    while (!s.empty()) {
      ssize_t w;
      if (ssl_ != nullptr) {
        w = SSL_write(ssl_, s.data(), static_cast<int>(s.size()));
      } else {
        w = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
      }
      if (w <= 0) return false;
      s.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

struct Head {
  std::string first;  // request or status line
  std::vector<std::string> headers;
  std::string Get(std::string_view name) const {
    for (const auto& h : headers) {
      size_t colon = h.find(':');
      if (colon != std::string::npos &&
          base::ascii::Lower(h.substr(0, colon)) == base::ascii::Lower(name)) {
        return std::string(base::ascii::TrimSpace(std::string_view(h).substr(colon + 1)));
      }
    }
    return "";
  }
  bool Has(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const std::string& h) {
      size_t colon = h.find(':');
      return colon != std::string::npos &&
             base::ascii::Lower(h.substr(0, colon)) == base::ascii::Lower(name);
    });
  }
};

}  // namespace internal

namespace {

using internal::Head;
using internal::Stream;

std::optional<Head> ReadHead(Stream& s) {
  Head h;
  auto first = s.ReadLine(kMaxHead);
  if (!first || first->empty()) return std::nullopt;
  h.first = *first;
  size_t total = first->size();
  for (;;) {
    auto line = s.ReadLine(kMaxHead);
    if (!line) return std::nullopt;
    if (line->empty()) return h;
    total += line->size();
    if (total > kMaxHead || line->find(':') == std::string::npos) return std::nullopt;
    h.headers.push_back(std::move(*line));
  }
}

void PlainError(Stream& s, int code, std::string_view reason, std::string_view body) {
  s.Write(
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: "
                  "close\r\n\r\n{}",
                  code, reason, body.size(), body));
}

enum class BodyResult { kOk, kTooLarge, kBad };

// The whole request body (declared length or chunked), within the substitution bound.
BodyResult ReadBody(Stream& s, const Head& h, std::string& body) {
  if (base::ascii::Lower(h.Get("Transfer-Encoding")).find("chunked") != std::string::npos) {
    for (;;) {
      auto line = s.ReadLine(4096);
      if (!line) return BodyResult::kBad;
      size_t size = 0;
      try {
        size = std::stoul(*line, nullptr, 16);
      } catch (...) {
        return BodyResult::kBad;
      }
      if (size == 0) {
        while (auto t = s.ReadLine(4096)) {
          if (t->empty()) return BodyResult::kOk;
        }
        return BodyResult::kBad;
      }
      if (body.size() + size > kBodyBound) return BodyResult::kTooLarge;
      std::string crlf;
      if (!s.ReadN(size, body) || !s.ReadN(2, crlf)) return BodyResult::kBad;
    }
  }
  std::string cl = h.Get("Content-Length");
  if (cl.empty()) return BodyResult::kOk;
  size_t n = 0;
  try {
    n = std::stoul(cl);
  } catch (...) {
    return BodyResult::kBad;
  }
  if (n > kBodyBound) return BodyResult::kTooLarge;
  return s.ReadN(n, body) ? BodyResult::kOk : BodyResult::kBad;
}

bool HopByHop(std::string_view name) {
  std::string n = base::ascii::Lower(name);
  return n == "proxy-authorization" || n == "proxy-connection" || n == "connection" ||
         n == "keep-alive" || n == "transfer-encoding" || n == "content-length" || n == "te" ||
         n == "upgrade" || n == "expect" || n == "trailer" || n == "proxy-authenticate";
}

std::string Name(const std::string& line) { return line.substr(0, line.find(':')); }

// Writes the request upstream with the credential hooks applied for this channel.
bool WriteRequest(Stream& up, const std::string& method, const std::string& target,
                  const std::string& host_header, const Head& h, std::string body,
                  const std::string& host, Channel channel, credentials::Registry* reg) {
  std::vector<std::string> lines;
  for (const auto& l : h.headers) {
    if (!HopByHop(Name(l)) && base::ascii::Lower(Name(l)) != "host") lines.push_back(l);
  }
  lines.insert(lines.begin(), "Host: " + host_header);
  if (reg != nullptr) {
    lines = reg->RestoreInHeaders(host, channel, std::move(lines));
    body = reg->RestoreInBody(host, channel, std::move(body));
    if (channel == Channel::kInterceptedTLS) {
      lines = reg->ResignSigV4(host, method, target, std::move(lines), body);
    }
  }
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  for (const auto& l : lines) out += l + "\r\n";
  if (!body.empty() || h.Has("Content-Length") || h.Has("Transfer-Encoding")) {
    out += fmt::format("Content-Length: {}\r\n", body.size());
  }
  out += "Connection: close\r\n\r\n";
  out += body;
  return up.Write(out);
}

// Relays one response; its secrets are masked in headers and in the body as it streams.
void RelayResponse(Stream& up, Stream& client, const std::string& method, const std::string& host,
                   credentials::Registry* reg) {
  std::optional<Head> h;
  int status = 0;
  for (;;) {
    h = ReadHead(up);
    if (!h) {
      PlainError(client, 502, "Bad Gateway", "the egress proxy could not read the response");
      return;
    }
    status = h->first.size() >= 12 ? std::atoi(h->first.c_str() + 9) : 0;
    if (status / 100 != 1) break;  // interim answers stay here
  }
  const bool no_body = method == "HEAD" || status == 204 || status == 304;
  std::vector<std::string> lines;
  for (const auto& l : h->headers) {
    std::string n = base::ascii::Lower(Name(l));
    if (n == "connection" || n == "keep-alive" || n == "transfer-encoding" ||
        (!no_body && n == "content-length")) {
      continue;
    }
    lines.push_back(l);
  }
  if (reg != nullptr) lines = reg->MaskInHeaders(host, std::move(lines));
  std::string out = h->first + "\r\n";
  for (const auto& l : lines) out += l + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!client.Write(out) || no_body) return;
  credentials::Registry::BodyMasker masker;
  if (reg != nullptr) masker = reg->MaskerFor(host);
  auto emit = [&](std::string_view piece) { return client.Write(masker.Feed(piece)); };
  bool whole = false;
  if (base::ascii::Lower(h->Get("Transfer-Encoding")).find("chunked") != std::string::npos) {
    for (;;) {
      auto line = up.ReadLine(4096);
      if (!line) break;
      size_t size = std::strtoul(line->c_str(), nullptr, 16);
      if (size == 0) {
        whole = true;
        break;
      }
      std::string piece, crlf;
      if (!up.ReadN(size, piece) || !emit(piece) || !up.ReadN(2, crlf)) break;
    }
  } else if (std::string cl = h->Get("Content-Length"); !cl.empty()) {
    size_t left = std::strtoull(cl.c_str(), nullptr, 10);
    char buf[16384];
    while (left > 0) {
      ssize_t n = up.ReadSome(buf, std::min(left, sizeof buf));
      if (n <= 0 || !emit(std::string_view(buf, static_cast<size_t>(n)))) break;
      left -= static_cast<size_t>(n);
    }
    whole = left == 0;
  } else {
    // The destination was asked to close after this response, so its end ends the body.
    char buf[16384];
    ssize_t n;
    while ((n = up.ReadSome(buf, sizeof buf)) > 0) {
      if (!emit(std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    whole = n == 0;
  }
  // A cut body must not be completed for the client: it would take it for the whole one.
  if (whole) client.Write(masker.Finish());
}

// Reads the request body, then forwards the request and relays its response; a body that cannot
// be read or is over the bound is refused to the client.
void ForwardOne(Stream& client, Stream& upstream, const std::string& method,
                const std::string& target, const std::string& host_header, const Head& head,
                const std::string& host, Channel channel, credentials::Registry* reg) {
  if (base::ascii::Lower(head.Get("Expect")) == "100-continue" &&
      (head.Has("Content-Length") || head.Has("Transfer-Encoding"))) {
    client.Write("HTTP/1.1 100 Continue\r\n\r\n");
  }
  std::string body;
  switch (ReadBody(client, head, body)) {
    case BodyResult::kTooLarge:
      PlainError(client, 413, "Payload Too Large", "request body exceeds the substitution bound");
      return;
    case BodyResult::kBad:
      PlainError(client, 400, "Bad Request", "the request body could not be read");
      return;
    case BodyResult::kOk: break;
  }
  if (!WriteRequest(upstream, method, target, host_header, head, std::move(body), host, channel,
                    reg)) {
    PlainError(client, 400, "Bad Request", "the request body could not be read");
    return;
  }
  RelayResponse(upstream, client, method, host, reg);
}

base::Result<int> Dial(const base::IPAddr& ip, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len;
  if (ip.v4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, ip.b.data(), 4);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::memcpy(&a->sin6_addr, ip.b.data(), 16);
    len = sizeof *a;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::New(std::strerror(errno));
  timeval tv{15, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return base::Error::New(std::strerror(e));
  }
  return fd;
}

// Copies both ways until either side ends.
void Pump(Stream& a, Stream& b) {
  if (!a.buffered().empty()) {
    b.Write(a.buffered());
    a.buffered().clear();
  }
  char buf[16384];
  pollfd fds[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      int from = fds[i].fd, to = fds[1 - i].fd;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

std::string HostForHeader(const std::string& host, uint16_t port, uint16_t default_port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return port == default_port ? h : fmt::format("{}:{}", h, port);
}

}  // namespace

namespace internal {

std::optional<Authority> splitAuthority(std::string_view text) {
  std::string_view t = base::ascii::TrimSpace(text);
  uint16_t def = 443;
  if (t.starts_with("http://")) {
    t.remove_prefix(7);
    def = 80;
  } else if (t.starts_with("https://")) {
    t.remove_prefix(8);
  }
  t = t.substr(0, t.find('/'));
  if (t.empty()) return std::nullopt;
  std::string_view host, port;
  if (t.front() == '[') {
    size_t close = t.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = t.substr(1, close - 1);
    std::string_view rest = t.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    size_t colons = std::count(t.begin(), t.end(), ':');
    if (colons > 1) return std::nullopt;
    if (colons == 0) {
      host = t;
    } else {
      host = t.substr(0, t.find(':'));
      port = t.substr(t.find(':') + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  Authority a{std::string(host), def};
  if (!port.empty()) {
    if (port.size() > 5) return std::nullopt;
    unsigned v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v < 1 || v > 65535) return std::nullopt;
    a.port = static_cast<uint16_t>(v);
  }
  return a;
}

bool authorized(std::string_view header, const std::string& token) {
  if (token.empty()) return true;
  if (header.size() <= 6 || base::ascii::Lower(header.substr(0, 6)) != "basic ") return false;
  auto decoded = base::Base64Decode(base::ascii::TrimSpace(header.substr(6)));
  if (!decoded) return false;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  std::string_view pass = std::string_view(*decoded).substr(colon + 1);
  return pass.size() == token.size() && base::ConstantTimeEqual(pass, token);
}

}  // namespace internal

using internal::Authority;

base::Result<std::unique_ptr<Server>> Server::New(Options o) {
  if (!o.decider) return base::Error::New("egress proxy: a decider is required");
  if (o.idle <= base::Duration::zero()) o.idle = std::chrono::seconds(300);
  if (o.max_tunnels <= 0) o.max_tunnels = 256;
  auto s = std::unique_ptr<Server>(new Server(std::move(o)));
  const std::string& listen = s->opt_.listen;
  size_t colon = listen.rfind(':');
  auto ip =
      colon == std::string::npos ? std::nullopt : base::IPAddr::Parse(listen.substr(0, colon));
  int port = colon == std::string::npos ? -1 : std::atoi(listen.c_str() + colon + 1);
  if (!ip || !ip->v4 || port < 0 || port > 65535) {
    return base::Error::New(
        fmt::format("egress proxy listen on {}: not an IPv4 address and port", listen));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&sa.sin_addr, ip->b.data(), 4);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd, 128) != 0) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    return base::Error::New(
        fmt::format("egress proxy listen on {}: {}", s->opt_.listen, std::strerror(e)));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  s->listener_ = fd;
  s->port_ = ntohs(sa.sin_port);
  return s;
}

Server::~Server() {
  (void)Close();  // nobody is left to tell
  if (unix_thread_.joinable()) unix_thread_.join();
}

void Server::acceptLoop(int listener) {
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    connections_.fetch_add(1);
    std::thread([this, c] {
      handle(c);
      ::close(c);
      connections_.fetch_sub(1);
      connections_.notify_all();
    }).detach();
  }
}

base::Result<void> Server::Serve() {
  acceptLoop(listener_);
  std::lock_guard lock(mu_);
  if (closed_) return {};
  return base::Error::New(fmt::format("egress proxy accept: {}", std::strerror(errno)));
}

base::Result<void> Server::ServeUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) {
    if (fd >= 0) ::close(fd);
    return base::Error::New(fmt::format("egress proxy unix listen on {}: path too long", path));
  }
  std::memcpy(a.sun_path, path.c_str(), path.size());
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    return base::Error::New(
        fmt::format("egress proxy unix listen on {}: {}", path, std::strerror(e)));
  }
  std::lock_guard lock(mu_);
  if (closed_) {
    ::close(fd);
    return base::Error::New("egress proxy: closed");
  }
  unix_listener_ = fd;
  unix_thread_ = std::thread([this, fd] { acceptLoop(fd); });
  return {};
}

base::Result<void> Server::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (unix_listener_ >= 0) {
      ::shutdown(unix_listener_, SHUT_RDWR);
      ::close(unix_listener_);
    }
  }
  // Connection threads use this server; wait for them (their deadlines bound the wait).
  for (int n; (n = connections_.load()) > 0;) connections_.wait(n);
  return {};
}

namespace {

struct UpstreamTLS {
  SSL_CTX* ctx = nullptr;
  ~UpstreamTLS() { SSL_CTX_free(ctx); }
};

struct ClosesFd {
  int fd;
  ~ClosesFd() { ::close(fd); }
};

}  // namespace

void Server::refuse(const std::string& target, const std::string& reason) {
  if (opt_.on_refusal) opt_.on_refusal("connect", target, reason);
}

bool Server::acquireTunnel() {
  std::lock_guard lock(mu_);
  if (live_tunnels_.load() >= opt_.max_tunnels) return false;
  live_tunnels_.fetch_add(1);
  return true;
}

void Server::releaseTunnel() { live_tunnels_.fetch_sub(1); }

void Server::relay(Stream& client, int upstream) {
  if (!acquireTunnel()) return;
  Stream up(upstream);
  Pump(client, up);
  releaseTunnel();
}

namespace {

// One line of a parent proxy's reply, read a byte at a time so that nothing of the tunnel is taken.
std::optional<std::string> ReadRawLine(int fd) {
  std::string line;
  char c;
  while (line.size() < 4096) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return std::nullopt;
    line += c;
    if (c == '\n') return line;
  }
  return std::nullopt;
}

// The parent's answer to a CONNECT: whether it is 200 (or 407, when asked), with its head consumed.
std::optional<std::string> ReadParentReply(int fd) {
  auto status = ReadRawLine(fd);
  if (!status) return std::nullopt;
  if (status->find(" 200") != std::string::npos || status->find(" 407") != std::string::npos) {
    for (;;) {
      auto line = ReadRawLine(fd);
      if (!line) return std::nullopt;
      if (*line == "\r\n" || *line == "\n") break;
    }
  }
  return status;
}

base::Result<int> DialName(const std::string& hostport) {
  auto a = internal::splitAuthority(hostport);
  if (!a) return base::Error::New(fmt::format("malformed parent proxy address {}", hostport));
  if (auto ip = base::IPAddr::Parse(a->host)) return Dial(*ip, a->port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(a->host.c_str(), nullptr, &hints, &res); rc != 0) {
    return base::Error::New(::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);
  base::Error last = base::Error::New("no address");
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    auto ip = base::IPAddr::FromSockaddr(p->ai_addr);
    if (!ip) continue;
    auto fd = Dial(*ip, a->port);
    if (fd) return fd;
    last = fd.error();
  }
  return last;
}

}  // namespace

base::Result<int> Server::dialPinned(const base::IPAddr& ip, uint16_t port) {
  if (opt_.parent_proxy.empty()) return Dial(ip, port);
  auto fd = DialName(opt_.parent_proxy);
  if (!fd) return fd.error();
  std::string text = ip.String();
  if (text.find(':') != std::string::npos) text = "[" + text + "]";
  std::string target = fmt::format("{}:{}", text, port);
  SetTimeouts(*fd, opt_.idle);
  auto ask = [&](const std::string& extra) -> std::optional<std::string> {
    std::string req =
        fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", target, target, extra);
    if (::send(*fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return std::nullopt;
    }
    return ReadParentReply(*fd);
  };
  auto status = ask("");
  if (status && status->find(" 200") == std::string::npos &&
      status->find(" 407") != std::string::npos && !opt_.parent_creds.empty()) {
    status = ask(fmt::format("Proxy-Authorization: Basic {}\r\n", opt_.parent_creds));
  }
  if (!status || status->find(" 200") == std::string::npos) {
    ::close(*fd);
    return base::Error::New(fmt::format("parent proxy refused {}", target));
  }
  return *fd;
}

void Server::serveSOCKS5(Stream& client) {
  std::string greet;
  if (!client.ReadN(2, greet) || greet[0] != 0x05 || greet[1] == 0) return;
  std::string methods;
  if (!client.ReadN(static_cast<unsigned char>(greet[1]), methods)) return;
  const bool need_auth = !opt_.token.empty();
  const char want = need_auth ? 0x02 : 0x00;
  if (methods.find(want) == std::string::npos) {
    client.Write(std::string("\x05\xff", 2));
    return;
  }
  if (!client.Write(std::string("\x05", 1) + want)) return;
  if (need_auth) {
    std::string ver, ulen, user, plen, pass;
    if (!client.ReadN(2, ver) || ver[0] != 0x01 ||
        !client.ReadN(static_cast<unsigned char>(ver[1]), user) || !client.ReadN(1, plen) ||
        !client.ReadN(static_cast<unsigned char>(plen[0]), pass)) {
      refuse("socks5", "proxy authentication required");
      return;
    }
    if (pass.size() != opt_.token.size() || !base::ConstantTimeEqual(pass, opt_.token)) {
      refuse("socks5", "proxy authentication required");
      client.Write(std::string("\x01\x01", 2));
      return;
    }
    client.Write(std::string("\x01\x00", 2));
  }
  auto reply = [&](char code) {
    client.Write(std::string("\x05", 1) + code +
                 std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
  };
  std::string req;
  if (!client.ReadN(4, req) || req[0] != 0x05 || req[1] != 0x01) return reply(0x07);
  std::string host, raw;
  if (req[3] == 0x01) {
    if (!client.ReadN(4, raw)) return;
    host = base::IPAddr::V4(raw[0], raw[1], raw[2], raw[3]).String();
  } else if (req[3] == 0x03) {
    std::string n;
    if (!client.ReadN(1, n) || !client.ReadN(static_cast<unsigned char>(n[0]), host)) return;
  } else if (req[3] == 0x04) {
    if (!client.ReadN(16, raw)) return;
    base::IPAddr ip;
    std::memcpy(ip.b.data(), raw.data(), 16);
    host = ip.String();
  } else {
    return reply(0x08);
  }
  std::string port_bytes;
  if (!client.ReadN(2, port_bytes)) return;
  uint16_t port = static_cast<uint16_t>(static_cast<unsigned char>(port_bytes[0]) << 8 |
                                        static_cast<unsigned char>(port_bytes[1]));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opt_.idle);
  auto ip = opt_.decider(ctx, host, port);
  if (!ip) {
    refuse(host, ip.error().Message());
    return reply(0x02);
  }
  auto up = dialPinned(*ip, port);
  if (!up) return reply(0x04);
  std::string ok("\x05\x00\x00\x01\x7f\x00\x00\x01", 8);
  ok += static_cast<char>(port_ >> 8);
  ok += static_cast<char>(port_ & 0xff);
  if (client.Write(ok)) relay(client, *up);
  ::close(*up);
}

namespace {

// The text before the next zero byte of a SOCKS4 request.
std::optional<std::string> ReadNullTerminated(Stream& s) {
  std::string field, c;
  for (;;) {
    c.clear();
    if (!s.ReadN(1, c)) return std::nullopt;
    if (c[0] == '\0') return field;
    if (field.size() == 512) return std::nullopt;  // socks4 field overlong
    field += c;
  }
}

}  // namespace

void Server::serveSOCKS4(Stream& client) {
  auto reply = [&](bool granted) {
    return client.Write(std::string("\x00", 1) + (granted ? '\x5a' : '\x5b') +
                        std::string(6, '\0'));
  };
  std::string req;
  if (!client.ReadN(4, req) || req[1] != 0x01) {
    reply(false);
    return;
  }
  uint16_t port = static_cast<uint16_t>(static_cast<unsigned char>(req[2]) << 8 |
                                        static_cast<unsigned char>(req[3]));
  std::string raw;
  if (!client.ReadN(4, raw) || !ReadNullTerminated(client)) return;
  auto b = [&](int i) { return static_cast<uint8_t>(raw[i]); };
  std::string host = base::IPAddr::V4(b(0), b(1), b(2), b(3)).String();
  if (b(0) == 0 && b(1) == 0 && b(2) == 0 && b(3) != 0) {
    auto name = ReadNullTerminated(client);
    if (!name) return;
    host = *name;
  }
  // A 4a name goes to the decider like any other: it is judged and resolved there, once.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opt_.idle);
  auto ip = opt_.decider(ctx, host, port);
  if (!ip) {
    refuse(host, ip.error().Message());
    reply(false);
    return;
  }
  auto up = dialPinned(*ip, port);
  if (!up) {
    reply(false);
    return;
  }
  if (reply(true)) relay(client, *up);
  ::close(*up);
}

void Server::tunnel(Stream& client, const std::string& authority) {
  auto a = internal::splitAuthority(authority);
  if (!a) return PlainError(client, 400, "Bad Request", "malformed CONNECT authority");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opt_.idle);
  auto ip = opt_.decider(ctx, a->host, a->port);
  if (!ip) {
    refuse(authority, ip.error().Message());
    return PlainError(
        client, 403, "Forbidden",
        fmt::format("the egress policy refused {}: {}", authority, ip.error().Message()));
  }
  auto up = dialPinned(*ip, a->port);
  if (!up) {
    return PlainError(client, 502, "Bad Gateway",
                      "the egress proxy could not reach the destination");
  }
  if (client.Write("HTTP/1.1 200 Connection Established\r\n\r\n")) relay(client, *up);
  ::close(*up);
}

void Server::tunnelInspect(Stream& client, const std::string& authority) {
  auto a = internal::splitAuthority(authority);
  if (!a) return PlainError(client, 400, "Bad Request", "malformed CONNECT authority");
  auto tls = opt_.interceptor(a->host, a->port);
  if (!tls) {
    return PlainError(client, 502, "Bad Gateway",
                      "the egress proxy could not present a certificate");
  }
  if (*tls == nullptr) return tunnel(client, authority);
  if (!client.Write("HTTP/1.1 200 Connection Established\r\n\r\n")) return;
  SSL* s = SSL_new(tls->get());
  SSL_set_fd(s, client.fd());
  client.Adopt(s);
  if (SSL_accept(s) != 1) {
    ERR_clear_error();
    return;
  }
  if (!acquireTunnel()) return;
  // One request per tunnel, judged after the 200; what the client sends after it is never served.
  if (auto inner = ReadHead(client)) {
    std::string hh = inner->Get("Host");
    std::string hh_host = hh;
    if (auto ha = internal::splitAuthority("http://" + hh); ha) hh_host = ha->host;
    if (!hh.empty() && base::ascii::Lower(hh_host) != base::ascii::Lower(a->host)) {
      PlainError(client, 421, "Misdirected Request",
                 "the request's Host does not match the tunnel's authority");
    } else {
      forwardTLS(client, *inner, a->host, a->port);
    }
  }
  releaseTunnel();
  client.Shut(kLinger);
}

void Server::forwardTLS(Stream& client, const Head& head, const std::string& host, uint16_t port) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opt_.idle);
  auto ip = opt_.decider(ctx, host, port);
  if (!ip) {
    refuse(host, ip.error().Message());
    PlainError(client, 403, "Forbidden",
               fmt::format("the egress policy refused {}: {}", host, ip.error().Message()));
    return;
  }
  // Intercepted requests go direct: the parent proxy could only tunnel them unopened.
  auto up = Dial(*ip, port);
  if (!up) {
    PlainError(client, 502, "Bad Gateway", "the egress proxy could not reach the destination");
    return;
  }
  SetTimeouts(*up, opt_.idle);
  ClosesFd hold{*up};  // after the TLS session on it has been shut down
  Stream upstream(*up);
  UpstreamTLS uctx;
  uctx.ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(uctx.ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(uctx.ctx, TLS1_2_VERSION);
  if (opt_.upstream_ca_file.empty()) {
    SSL_CTX_set_default_verify_paths(uctx.ctx);
  } else {
    SSL_CTX_load_verify_locations(uctx.ctx, opt_.upstream_ca_file.c_str(), nullptr);
  }
  SSL* u = SSL_new(uctx.ctx);
  SSL_set_fd(u, *up);
  if (base::IPAddr::Parse(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(u), host.c_str());
  } else {
    SSL_set_tlsext_host_name(u, host.c_str());
    SSL_set1_host(u, host.c_str());
  }
  upstream.Adopt(u);
  if (SSL_connect(u) != 1) {
    ERR_clear_error();
    PlainError(client, 502, "Bad Gateway", "the upstream TLS handshake failed");
    return;
  }
  size_t sp = head.first.find(' ');
  std::string method = head.first.substr(0, sp);
  std::string target = sp == std::string::npos ? "" : head.first.substr(sp + 1);
  target = target.substr(0, target.find(' '));
  std::string host_header = head.Get("Host");
  if (host_header.empty()) host_header = HostForHeader(host, port, 443);
  ForwardOne(client, upstream, method, target, host_header, head, host, Channel::kInterceptedTLS,
             opt_.registry.get());
}

void Server::handle(int fd) {
  SetTimeouts(fd, opt_.idle);
  Stream client(fd);
  unsigned char first = 0;
  ssize_t peeked = ::recv(fd, &first, 1, MSG_PEEK);
  if (peeked == 1 && first == 0x05) return serveSOCKS5(client);
  if (peeked == 1 && first == 0x04) {
    if (!opt_.token.empty()) return;  // SOCKS4 carries no password
    return serveSOCKS4(client);
  }
  auto head = ReadHead(client);
  if (!head) return;
  std::string method = head->first.substr(0, head->first.find(' '));
  size_t sp = head->first.find(' ');
  std::string uri = sp == std::string::npos ? "" : head->first.substr(sp + 1);
  uri = uri.substr(0, uri.find(' '));
  if (!internal::authorized(head->Get("Proxy-Authorization"), opt_.token)) {
    refuse(uri, "proxy authentication required");
    client.Write(
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
        "realm=\"oru\"\r\nContent-Type: text/plain\r\nContent-Length: 29\r\nConnection: "
        "close\r\n\r\nproxy authentication required");
    return;
  }
  if (method == "CONNECT")
    return opt_.interceptor ? tunnelInspect(client, uri) : tunnel(client, uri);
  static const char* kSimple[] = {"get", "post", "head", "put", "delete", "options", "patch"};
  if (std::none_of(std::begin(kSimple), std::end(kSimple),
                   [&](const char* m) { return base::ascii::Lower(method) == m; })) {
    return PlainError(client, 405, "Method Not Allowed",
                      "the egress proxy forwards simple requests only");
  }
  std::string lower_uri = base::ascii::Lower(uri);
  if (!lower_uri.starts_with("http://") && !lower_uri.starts_with("https://")) {
    return PlainError(client, 400, "Bad Request",
                      "the egress proxy serves absolute-URI requests only");
  }
  if (lower_uri.starts_with("https://")) {
    return PlainError(client, 400, "Bad Request", "use CONNECT for https destinations");
  }
  auto a = internal::splitAuthority(uri);
  if (!a) return PlainError(client, 400, "Bad Request", "malformed request URI");
  if (std::string hh = head->Get("Host"); !hh.empty()) {
    auto ha = internal::splitAuthority("http://" + hh);
    bool names_port =
        hh.front() == '[' ? hh.find("]:") != std::string::npos : hh.find(':') != std::string::npos;
    if (!ha || base::ascii::Lower(ha->host) != base::ascii::Lower(a->host) ||
        (names_port && ha->port != a->port) || (!names_port && a->port != 80)) {
      return PlainError(client, 421, "Misdirected Request",
                        "the request's Host does not match the destination authority");
    }
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), opt_.idle);
  auto ip = opt_.decider(ctx, a->host, a->port);
  if (!ip) {
    refuse(a->host, ip.error().Message());
    return PlainError(
        client, 403, "Forbidden",
        fmt::format("the egress policy refused {}: {}", a->host, ip.error().Message()));
  }
  auto up = dialPinned(*ip, a->port);
  if (!up)
    return PlainError(client, 502, "Bad Gateway",
                      "the egress proxy could not reach the destination");
  Stream upstream(*up);
  SetTimeouts(*up, opt_.idle);
  std::string path = uri.substr(7);
  size_t slash = path.find('/');
  path = slash == std::string::npos ? "/" : path.substr(slash);
  std::string host_header = head->Get("Host");
  if (host_header.empty()) host_header = HostForHeader(a->host, a->port, 80);
  // Plain HTTP can be read on the way: real credentials never go into it.
  ForwardOne(client, upstream, method, path, host_header, *head, a->host, Channel::kPlainHTTP,
             opt_.registry.get());
  ::close(*up);
}

}  // namespace oru::platform::sandbox::egressproxy
