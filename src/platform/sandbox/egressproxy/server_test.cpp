/*
 * Drives a live egress proxy over loopback sockets and checks both what the client gets back and
 * what reached the destination. A request goes from curl, a TLS client or raw bytes into the
 * proxy, then on to a fake upstream that records it and echoes the credential it saw, sometimes by
 * way of a fake parent proxy. One setup has a token, credential masking and TLS interception with
 * a stub decider; the other has neither token nor interception but uses the real policy and
 * address guard. Servers run on threads of their own, so records shared with the test body sit
 * behind mutexes, and each proxy must be closed before its serving thread is joined.
 */
#include "platform/sandbox/egressproxy/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/process.h"
#include "platform/sandbox/mitm/ca.h"
#include "platform/security/egress/guard.h"
#include "platform/security/egress/policy.h"
#include "testkit/temp_dir.h"
#include "testkit/test_cert.h"

namespace oru::platform::sandbox::egressproxy {
namespace {

namespace fs = std::filesystem;

// Sets port to the one the kernel picked. The socket is already listening on return, so a client
// can connect before the accepting thread has run.
int ListenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroing the address leaves sin_port at 0, which asks the kernel for a free port; getsockname
  // below reads back which one it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// An upstream on 127.0.0.1 that answers every request with the Authorization it received, in a
// header and in the body (chunked; with a length for paths ending in "/len", unframed for "/eof");
// over TLS when given a certificate.
class Upstream {
 public:
  // Without a certificate ctx_ stays null, and Loop takes that as the sign to speak plain HTTP.
  explicit Upstream(const testkit::TestCert* cert = nullptr) {
    fd_ = ListenLoopback(port);
    if (cert != nullptr) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx_, cert->Cert());
      SSL_CTX_use_PrivateKey(ctx_, cert->Key());
    }
    // Started last, once the listener and the TLS context exist, because Loop uses both without a
    // lock.
    t_ = std::thread([this] { Loop(); });
  }
  // Shutting the listener down makes the blocked accept fail, which ends Loop. The context is
  // freed only after the join, since a connection still being served may be using it.
  ~Upstream() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    t_.join();
    SSL_CTX_free(ctx_);
  }
  std::string LastRequest() {
    std::lock_guard l(mu_);
    return last_;
  }
  int Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  int port = 0;

 private:
  // Serves one connection at a time and one request on each, then closes. The request is recorded
  // before the answer is sent, so a client that has read its answer will find its own request in
  // LastRequest.
  void Loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = nullptr;
      if (ctx_ != nullptr) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        // A failed handshake is dropped without being counted, so over TLS Requests counts only
        // connections that got past the handshake. The thread's error queue is emptied so that it
        // can't colour the result of a later SSL call.
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::close(c);
          ERR_clear_error();
          continue;
        }
      }
      std::string req;
      char buf[4096];
      // Stops at the end of the head. Body bytes are in the record only if they arrived in the
      // same read as the head's end.
      while (req.find("\r\n\r\n") == std::string::npos) {
        int n =
            ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(c, buf, sizeof buf, 0));
        // A peer that closes early still falls through to the recording below, so even a plain
        // connection that sent nothing counts as a request.
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string auth;
      size_t p = req.find("Authorization: ");
      // 15 is the length of "Authorization: ". For "Authorization: Bearer x" followed by CRLF this
      // yields "Bearer x". The match is case-sensitive.
      if (p != std::string::npos) auth = req.substr(p + 15, req.find("\r\n", p) - p - 15);
      {
        std::lock_guard l(mu_);
        last_ = req;
        ++requests_;
      }
      // Holds the method as well, as in "GET /b/len"; only its ending is looked at.
      std::string path = req.substr(0, req.find(" HTTP/"));
      std::string body = "seen " + auth;
      std::string resp = "HTTP/1.1 200 OK\r\nX-Echo: " + auth + "\r\n";
      if (path.ends_with("/len")) {
        resp += fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), body);
      } else if (path.ends_with("/eof")) {
        // No length and no chunks: the body ends where the connection does.
        resp += "\r\n" + body;
      } else {
        // The chunk size is in hex. With no credential the body is "seen ", 5 bytes, sent as a
        // chunk of size 5 and then the empty last chunk.
        resp += fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                            body.size(), body);
      }
      if (ssl) {
        SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
        // Sends the TLS close notice, so the reader can tell a finished unframed body from a cut
        // connection. SSL_free leaves the descriptor open, hence the separate close.
        SSL_shutdown(ssl);
        SSL_free(ssl);
      } else {
        ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  std::thread t_;
  std::mutex mu_;
  std::string last_;
  // Guarded by mu_, as is last_: Loop writes them on its thread while the test reads them.
  int requests_ = 0;
};

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Reads give up after 10 seconds, so a proxy that never answers or closes fails the test instead
  // of hanging it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// A client of an intercepted tunnel: CONNECT through the proxy, then TLS that trusts only the
// session CA.
class TunnelClient {
 public:
  // If the proxy doesn't answer 200, this returns with no TLS session and tls_up false. Callers
  // must check tls_up before Send, Read or AtEnd, which use the session unconditionally.
  TunnelClient(int proxy_port, const std::string& token, const std::string& authority,
               const std::string& ca_file, const std::string& name) {
    fd_ = ConnectLoopback(proxy_port);
    std::string req =
        fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nProxy-Authorization: Basic {}\r\n\r\n",
                    authority, authority, base::Base64Encode("oru:" + token));
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    std::string head;
    // Read one byte at a time so that nothing past the head is taken from the socket; whatever
    // follows belongs to the TLS session.
    char c;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd_, &c, 1, 0) == 1) head += c;
    connect_answer = head;
    if (!head.starts_with("HTTP/1.1 200 ")) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr);
    // With peer verification and the host name set below, the handshake succeeds only for a
    // certificate that chains to ca_file and names the host. tls_up therefore also proves that the
    // proxy answered with the session CA.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, name.c_str());
    SSL_set1_host(ssl_, name.c_str());
    tls_up = SSL_connect(ssl_) == 1;
  }
  ~TunnelClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  bool Send(const std::string& s) {
    return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
  }
  // One response as the head, an empty line and the body with its framing taken off; nullopt
  // when the proxy closed the tunnel first.
  std::optional<std::string> Read() {
    // Reads may bring in more than the head; the surplus stays in buf_ for the body and for a
    // later Read.
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    size_t end = buf_.find("\r\n\r\n") + 4;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end);
    std::string body;
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      for (;;) {
        while (buf_.find("\r\n") == std::string::npos) {
          if (!Fill()) return std::nullopt;
        }
        size_t size = std::stoul(buf_.substr(0, buf_.find("\r\n")), nullptr, 16);
        buf_.erase(0, buf_.find("\r\n") + 2);
        // Waits for the chunk and its closing CRLF. For a chunk of 5 that means 7 bytes, of which
        // 5 are kept and 7 erased. The last chunk has size 0, so just its CRLF is taken; trailers
        // are not handled.
        while (buf_.size() < size + 2) {
          if (!Fill()) return std::nullopt;
        }
        body += buf_.substr(0, size);
        buf_.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (size_t p = head.find("Content-Length: "); p != std::string::npos) {
      // 16 is the length of "Content-Length: "; stoul stops at the CR after the digits.
      size_t n = std::stoul(head.substr(p + 16));
      while (buf_.size() < n) {
        if (!Fill()) return std::nullopt;
      }
      body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      // Without framing the body runs until reading fails. Fill doesn't tell a clean end from an
      // error or a timeout, so tests call AtEnd afterwards to find out.
      while (Fill()) {
      }
      body = std::move(buf_);
      buf_.clear();
    }
    return head + body;
  }
  // Whether the proxy ended the TLS session cleanly with nothing more to read.
  bool AtEnd() {
    if (!buf_.empty()) return false;
    char c;
    int n = SSL_read(ssl_, &c, 1);
    // Only the peer's close notice gives SSL_ERROR_ZERO_RETURN. A bare TCP close, a timeout or
    // another byte of data makes this false.
    bool closed = n <= 0 && SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
    ERR_clear_error();
    return closed;
  }
  // The head of the proxy's answer to CONNECT, printed when the tunnel didn't come up.
  std::string connect_answer;
  bool tls_up = false;

 private:
  bool Fill() {
    char tmp[4096];
    int n = SSL_read(ssl_, tmp, sizeof tmp);
    if (n <= 0) {
      // SSL_get_error also looks at the thread's error queue, so leftovers of this failure would
      // distort the next verdict in AtEnd.
      ERR_clear_error();
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  // Decrypted bytes that no Read has consumed yet.
  std::string buf_;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_shared<credentials::Registry>();
    credentials::Sources src{{{"API_KEY", "mask"}}, {}};
    // The environment comes back with API_KEY masked. Tests send this masked value as their
    // credential and look for where the real one turns up.
    sentinel_ = registry_->MaskEnvironment({{"API_KEY", "real-secret-123"}}, src,
                                           {"upstream.test"})["API_KEY"];
    ca_ = *mitm::NewCA();
    ca_pem_ = dir_.Path() / "session-ca.pem";
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // client loads it.
    std::ofstream(ca_pem_) << ca_->CertificatePEM();
    upstream_ca_ = dir_.Path() / "upstream-ca.pem";
    // The upstream's own certificate serves as the proxy's root for upstream servers; without it
    // the proxy would have no reason to accept the test certificate.
    std::ofstream(upstream_ca_) << cert_.CertPem();
    Options o;
    o.decider = [this](const base::Context&, const std::string& host,
                       uint16_t) -> base::Result<base::IPAddr> {
      if (host == "upstream.test" && !deny_upstream_) return base::IPAddr::V4(127, 0, 0, 1);
      return base::Error::New("the destination is not on the allow list");
    };
    o.interceptor = [this](const std::string& host, uint16_t) {
      return ca_->TLSConfigForHost(host);
    };
    o.registry = registry_;
    o.upstream_ca_file = upstream_ca_.string();
    // Called while the proxy is serving on other threads, so the list is locked here and where
    // tests read it.
    o.on_refusal = [this](const std::string& kind, const std::string& target,
                          const std::string& reason) {
      std::lock_guard l(mu_);
      refusals_.push_back(kind + " " + target + ": " + reason);
    };
    // Must stay equal to token_, which the clients send.
    o.token = "0123456789abcdef0123456789abcdef0123456789abcdef";
    auto made = Server::New(std::move(o));
    // A failed assertion leaves SetUp with server_ null and no thread started; TearDown checks for
    // exactly that.
    ASSERT_TRUE(made) << made.error().Message();
    server_ = std::move(*made);
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Close has to come first, because Serve returns only after it and the join would otherwise wait
  // forever. It also has to happen before the members that the hooks use are destroyed.
  void TearDown() override {
    if (!server_) return;
    (void)server_->Close();
    serve_.join();
  }
  // "-D -" puts the response heads on standard output ahead of the body, so tests can search r.out
  // for both. The environment holds nothing but PATH, which keeps proxy variables of the machine
  // running the test out of curl.
  base::ProcessResult Curl(std::vector<std::string> args) {
    base::ProcessSpec spec;
    spec.argv = {"curl", "-sS", "--max-time", "10", "-D", "-"};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = {{"PATH", "/usr/bin:/bin"}};
    return *base::RunProcess(base::Context::Background(), spec);
  }
  std::string ProxyURL(const std::string& token) {
    return fmt::format("http://oru:{}@127.0.0.1:{}", token, server_->Port());
  }

  testkit::TempDir dir_{"oru-proxy-"};
  testkit::TestCert cert_{"upstream.test", "DNS:upstream.test"};
  std::shared_ptr<credentials::Registry> registry_;
  std::string sentinel_;
  std::shared_ptr<mitm::CA> ca_;
  fs::path ca_pem_, upstream_ca_;
  std::unique_ptr<Server> server_;
  std::thread serve_;
  std::mutex mu_;
  std::vector<std::string> refusals_;
  // Atomic because a test flips it while the proxy's threads may be reading it in the decider.
  std::atomic<bool> deny_upstream_{false};
  const std::string token_ = "0123456789abcdef0123456789abcdef0123456789abcdef";
};

// Over plain HTTP the credential is not restored: the upstream must get the masked value as it was
// sent. The absolute URL must also arrive as a bare path, and the client's proxy credentials must
// not travel on.
TEST_F(ProxyTest, PlainHTTPForwardsWithoutRealCredentials) {
  Upstream up;
  auto r = Curl({"-x", ProxyURL(token_), "-H", "Authorization: Bearer " + sentinel_,
                 fmt::format("http://upstream.test:{}/path?q=1", up.port)});
  EXPECT_NE(r.out.find("200 OK"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("seen Bearer " + sentinel_), std::string::npos) << r.out;
  EXPECT_NE(up.LastRequest().find("GET /path?q=1 HTTP/1.1"), std::string::npos);
  EXPECT_EQ(up.LastRequest().find("real-secret"), std::string::npos);
  EXPECT_EQ(up.LastRequest().find("Proxy-Authorization"), std::string::npos);
}

TEST_F(ProxyTest, HopByHopHeadersStayOnTheirHop) {
  Upstream up;
  auto r = Curl({"-x", ProxyURL(token_), "-H", "Expect: 100-continue", "-H", "Trailer: X-Sum",
                 "-H", "Proxy-Authenticate: Basic", "-H", "Keep-Alive: 5", "-H", "X-Kept: 1",
                 "--data", "body", fmt::format("http://upstream.test:{}/len", up.port)});
  EXPECT_NE(r.out.find("200 OK"), std::string::npos) << r.out << r.err;
  // Header names are case-insensitive, so the whole request is lowered before the search.
  std::string seen = base::ascii::Lower(up.LastRequest());
  for (const char* gone : {"expect:", "trailer:", "proxy-authenticate:", "keep-alive:"}) {
    EXPECT_EQ(seen.find(gone), std::string::npos) << gone << " in " << seen;
  }
  EXPECT_NE(seen.find("x-kept: 1"), std::string::npos) << seen;
}

// Three refusals with different causes: a wrong token gives 407, a host outside the allow list
// 403, and a Host header that disagrees with the URL 421. In the last one the URL implies port 80
// while the header says 8080.
TEST_F(ProxyTest, RefusalsAndAuthentication) {
  // Nothing needs to listen on port 1, because the token is judged before the destination is
  // dialled.
  auto wrong = Curl({"-x", ProxyURL("nottheright"), "http://upstream.test:1/"});
  EXPECT_NE(wrong.out.find("407 Proxy Authentication Required"), std::string::npos) << wrong.out;
  EXPECT_NE(wrong.out.find("Proxy-Authenticate: Basic realm=\"oru\""), std::string::npos);
  auto denied = Curl({"-x", ProxyURL(token_), "http://evil.example/"});
  EXPECT_NE(denied.out.find("403 Forbidden"), std::string::npos) << denied.out;
  EXPECT_NE(denied.out.find("the egress policy refused evil.example: the destination is not on "
                            "the allow list"),
            std::string::npos);
  auto misdirected =
      Curl({"-x", ProxyURL(token_), "-H", "Host: upstream.test:8080", "http://upstream.test/"});
  EXPECT_NE(misdirected.out.find("421"), std::string::npos) << misdirected.out;
  std::lock_guard l(mu_);
  // The first two are the wrong token and the denied host. Whether the 421 is reported as well is
  // left open here.
  ASSERT_GE(refusals_.size(), 2u);
  EXPECT_EQ(refusals_[0], "connect http://upstream.test:1/: proxy authentication required");
}

TEST_F(ProxyTest, InterceptedTLSRestoresForInjectHostsAndMasksTheResponse) {
  Upstream up(&cert_);
  auto r = Curl({"-x", ProxyURL(token_), "--cacert", ca_pem_.string(), "-H",
                 "Authorization: Bearer " + sentinel_,
                 fmt::format("https://upstream.test:{}/v1", up.port)});
  // curl also prints the head of the CONNECT answer, so the check is for "200 OK", the status line
  // that the upstream writes.
  EXPECT_NE(r.out.find("200 OK"), std::string::npos) << r.out << r.err;
  EXPECT_NE(up.LastRequest().find("Authorization: Bearer real-secret-123"), std::string::npos)
      << up.LastRequest();
  // The upstream echoed the real value in a header and the body: the client sees the sentinel.
  EXPECT_EQ(r.out.find("real-secret"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("X-Echo: Bearer " + sentinel_), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("seen Bearer " + sentinel_), std::string::npos) << r.out;
}

// extra is empty or whole header lines, each with its own CRLF; the format string adds the empty
// line that ends the head.
std::string Get(const std::string& path, const std::string& extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: upstream.test\r\n{}\r\n", path, extra);
}

TEST_F(ProxyTest, InterceptedTunnelServesOneRequestAndNeverReadsASecond) {
  Upstream up(&cert_);
  std::string auth = "Authorization: Bearer " + sentinel_ + "\r\n";
  // Whatever framing the destination chose, the one response is masked and closes the tunnel.
  for (const char* path : {"/a", "/b/len", "/c/eof"}) {
    SCOPED_TRACE(path);
    // All three paths share one upstream, so its count is compared with the value before each
    // round: 0, 1 and 2.
    int before = up.Requests();
    TunnelClient c(server_->Port(), token_, fmt::format("upstream.test:{}", up.port), ca_pem_,
                   "upstream.test");
    ASSERT_TRUE(c.tls_up) << c.connect_answer;
    // Both requests are on the wire before the first answer; a keep-alive ask changes nothing.
    ASSERT_TRUE(c.Send(Get(path, auth + "Connection: keep-alive\r\n")));
    ASSERT_TRUE(c.Send(Get("/second", auth)));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->starts_with("HTTP/1.1 200 OK\r\n")) << *r;
    EXPECT_NE(r->find("\r\nConnection: close\r\n"), std::string::npos) << *r;
    // Holds for the chunked path as well: the proxy answers with its own framing instead of
    // passing the upstream's on.
    EXPECT_EQ(r->find("Transfer-Encoding"), std::string::npos) << *r;
    EXPECT_TRUE(r->ends_with("\r\n\r\nseen Bearer " + sentinel_)) << *r;
    EXPECT_EQ(r->find("real-secret"), std::string::npos) << *r;
    EXPECT_TRUE(c.AtEnd()) << "the tunnel stayed open after the response";
    // The second request was already sent by the client, yet only the first may reach the
    // destination.
    EXPECT_EQ(up.Requests(), before + 1);
    EXPECT_NE(up.LastRequest().find(fmt::format("GET {} HTTP/1.1", path)), std::string::npos);
    EXPECT_NE(up.LastRequest().find("Authorization: Bearer real-secret-123"), std::string::npos);
  }
}

// The count includes the descriptor that the directory iterator itself holds. It is there in every
// call, so differences between two counts are still exact.
size_t OpenFds() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

TEST_F(ProxyTest, InterceptedTunnelsLeaveNoDestinationConnectionOpen) {
  Upstream up(&cert_);
  // The client lives only inside the lambda, so its own socket is closed before the descriptors
  // are counted again.
  auto once = [&] {
    TunnelClient c(server_->Port(), token_, fmt::format("upstream.test:{}", up.port), ca_pem_,
                   "upstream.test");
    ASSERT_TRUE(c.tls_up) << c.connect_answer;
    ASSERT_TRUE(c.Send(Get("/len")));
    ASSERT_TRUE(c.Read());
    EXPECT_TRUE(c.AtEnd());
  };
  size_t before = OpenFds();
  for (int i = 0; i < 3; ++i) once();
  (void)server_->Close();  // waits for the connection threads; closes the listener
  // One fewer than before, for the proxy's listener; any connection the proxy had left open would
  // raise the count. TearDown closes the server again, so Close has to bear a second call.
  EXPECT_EQ(OpenFds(), before - 1);
  EXPECT_EQ(up.Requests(), 3);
}

// The answers are compared byte for byte, lengths included. For the policy case the length is 26
// for "the egress policy refused ", 13 for the host, 2 for the colon and space and 40 for the
// reason: 81.
TEST_F(ProxyTest, RefusalInsideAnInterceptedTunnelEndsIt) {
  Upstream up(&cert_);
  struct Case {
    const char* name;
    bool deny;
    std::string request;
    const char* answer;
  } cases[] = {
      {"policy", true, Get("/1"),
       "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 81\r\nConnection: "
       "close\r\n\r\nthe egress policy refused upstream.test: the destination is not on the allow "
       "list"},
      {"host", false, "GET /1 HTTP/1.1\r\nHost: other.test\r\n\r\n",
       "HTTP/1.1 421 Misdirected Request\r\nContent-Type: text/plain\r\nContent-Length: "
       "56\r\nConnection: close\r\n\r\nthe request's Host does not match the tunnel's authority"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    deny_upstream_ = k.deny;
    // The policy is asked only for the request inside: the tunnel itself is answered 200.
    TunnelClient c(server_->Port(), token_, fmt::format("upstream.test:{}", up.port), ca_pem_,
                   "upstream.test");
    ASSERT_TRUE(c.tls_up) << c.connect_answer;
    ASSERT_TRUE(c.Send(k.request));
    // The result is ignored on purpose: the proxy may already have ended the tunnel, and then this
    // write may fail.
    c.Send(Get("/2"));
    auto refused = c.Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, k.answer);
    EXPECT_TRUE(c.AtEnd());
  }
  EXPECT_EQ(up.Requests(), 0);
  std::lock_guard l(mu_);
  // Exactly one entry: the policy refusal is reported, the Host mismatch is only answered.
  EXPECT_EQ(refusals_, std::vector<std::string>{
                           "connect upstream.test: the destination is not on the allow list"});
}

// With --socks5-hostname curl sends the name unresolved, so the decider judges upstream.test and
// not an address that curl looked up.
TEST_F(ProxyTest, Socks5WithToken) {
  Upstream up;
  std::string url = fmt::format("http://upstream.test:{}/s", up.port);
  auto ok = Curl({"--socks5-hostname", fmt::format("127.0.0.1:{}", server_->Port()), "--proxy-user",
                  "oru:" + token_, url});
  EXPECT_NE(ok.out.find("200 OK"), std::string::npos) << ok.out << ok.err;
  auto bad = Curl({"--socks5-hostname", fmt::format("127.0.0.1:{}", server_->Port()),
                   "--proxy-user", "oru:wrong", url});
  EXPECT_EQ(bad.out.find("200 OK"), std::string::npos);
  EXPECT_NE(bad.exit_code, 0);
}

TEST(Authority, Split) {
  struct Case {
    const char* in;
    const char* host;
    int port;
  } cases[] = {{"http://a.test/x", "a.test", 80},     {"a.test", "a.test", 443},
               {"[::1]:8443", "::1", 8443},           {"http://a.test:0/", nullptr, 0},
               {"http://a.test:123456/", nullptr, 0}, {"[::1", nullptr, 0}};
  for (const auto& c : cases) {
    auto a = internal::splitAuthority(c.in);
    if (c.host == nullptr) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
  // Only the part after the colon is compared with the token; the user name may be anything, but
  // the colon must be there.
  EXPECT_TRUE(internal::authorized("Basic " + base::Base64Encode("any:tok"), "tok"));
  EXPECT_FALSE(internal::authorized("Basic " + base::Base64Encode("tok"), "tok"));
  EXPECT_FALSE(internal::authorized("Basic " + base::Base64Encode("tok:x"), "tok"));
}

// Everything the proxy sends back for these bytes, until it closes.
std::string RoundTrip(int port, std::string_view bytes) {
  // Everything is sent before anything is read. Tests use this to put tunnel data right behind a
  // handshake, so the proxy must pass on bytes that it received together with the handshake.
  int fd = ConnectLoopback(port);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  // Also ends at the receive timeout, which looks the same as a close; the caller sees only the
  // bytes that came.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// A parent proxy that records every CONNECT head; it grants them (after a 407 when it wants
// credentials) by tunnelling to the target, or refuses them all.
class FakeParent {
 public:
  enum Mode { kGrant, kWantCredentials, kRefuse };
  explicit FakeParent(Mode mode) : mode_(mode) {
    fd_ = ListenLoopback(port);
    t_ = std::thread([this] { Loop(); });
  }
  ~FakeParent() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    t_.join();
  }
  std::vector<std::string> Heads() {
    std::lock_guard l(mu_);
    return heads_;
  }
  int port = 0;

 private:
  // Reads byte by byte so that tunnel data behind the head stays in the socket for the forwarding
  // loop.
  static std::string ReadHead(int c) {
    std::string head;
    char ch;
    while (!head.ends_with("\r\n\r\n") && ::recv(c, &ch, 1, 0) == 1) head += ch;
    return head;
  }
  void Loop() {
    // The close sits in the loop's step, so it also runs on the continue after a refusal.
    // Connections are served one after another.
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ::close(c)) {
      std::string head = ReadHead(c);
      {
        std::lock_guard l(mu_);
        heads_.push_back(head);
      }
      std::string_view answer = "HTTP/1.1 200 Connection established\r\n\r\n";
      if (mode_ == kRefuse) answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      // The 407 leaves the connection open and the second attempt is read from the same socket, so
      // one dial adds two entries to heads_.
      if (mode_ == kWantCredentials) {
        std::string_view ask =
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n";
        ::send(c, ask.data(), ask.size(), MSG_NOSIGNAL);
        head = ReadHead(c);
        std::lock_guard l(mu_);
        heads_.push_back(head);
      }
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (mode_ == kRefuse) continue;
      std::string target = head.substr(8, head.find(' ', 8) - 8);
      int up = ConnectLoopback(std::atoi(target.c_str() + target.rfind(':') + 1));
      char buf[4096];
      pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
      while (::poll(fds, 2, 10000) > 0) {
        // When both sides are ready the client's goes first; the other is still reported by the
        // next poll. The tunnel ends as soon as either side closes, or after 10 seconds of
        // silence.
        int from = (fds[0].revents != 0) ? 0 : 1;
        ssize_t n = ::recv(fds[from].fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        ::send(fds[1 - from].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      ::close(up);
    }
  }
  Mode mode_;
  int fd_ = -1;
  std::thread t_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

class FakeResolver final : public security::egress::Resolver {
 public:
  base::Result<std::vector<base::IPAddr>> LookupNetIP(const base::Context&,
                                                      const std::string& host) override {
    if (host == "upstream.test") return std::vector{base::IPAddr::V4(127, 0, 0, 1)};
    if (host == "rebind.test") return std::vector{base::IPAddr::V4(127, 0, 0, 2)};
    return base::Error::New("lookup " + host + ": no such host");
  }
};

// A proxy without a token over the real policy and address guard: upstream.test resolves to the
// allowed 127.0.0.1, rebind.test to a loopback address that the guard refuses.
class OpenProxy {
 public:
  explicit OpenProxy(std::string parent = "", std::string creds = "") {
    auto policy = std::make_shared<const security::egress::Policy>(*security::egress::NewPolicy(
        {"upstream.test", "rebind.test", "127.0.0.1"}, {"127.0.0.3"}, false));
    security::egress::ConnectDecider d{policy, *security::egress::NewGuard(policy, {}),
                                       std::make_shared<FakeResolver>()};
    Options o;
    // The decider is captured by copy, so it outlives this constructor.
    o.decider = [d](const base::Context& ctx, const std::string& host, uint16_t port) {
      return d.DecideConnect(ctx, host, port);
    };
    o.on_refusal = [this](const std::string& kind, const std::string& target,
                          const std::string& reason) {
      std::lock_guard l(mu_);
      refusals_.push_back(kind + " " + target + ": " + reason);
    };
    o.parent_proxy = std::move(parent);
    o.parent_creds = std::move(creds);
    server_ = std::move(*Server::New(std::move(o)));
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  // The refusal hook uses mu_ and refusals_, which are destroyed before server_; the server must
  // therefore be stopped here, while they still exist.
  ~OpenProxy() {
    (void)server_->Close();
    serve_.join();
  }
  int Port() const { return server_->Port(); }
  std::vector<std::string> Refusals() {
    std::lock_guard l(mu_);
    return refusals_;
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread serve_;
  std::mutex mu_;
  std::vector<std::string> refusals_;
};

// Builds a SOCKS4 CONNECT: version 4, command 1, the port high byte first, the address, then the
// user id with a closing NUL. Port 8080 becomes 0x1f 0x90. A non-empty name is added with its own
// NUL, as SOCKS4a does.
std::string Socks4(std::array<uint8_t, 4> ip, int port, const std::string& user,
                   const std::string& name) {
  std::string r{'\x04', '\x01', static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  for (uint8_t b : ip) r += static_cast<char>(b);
  r += user + '\0';
  if (!name.empty()) r += name + '\0';
  return r;
}

TEST(Socks4, JudgesTheAddressOrTheNameLikeEveryOtherDestination) {
  Upstream up;
  OpenProxy proxy;
  // The explicit length is needed because the reply holds NUL bytes, at which a plain literal
  // would end. 0x5a grants, 0x5b rejects.
  const std::string granted("\x00\x5a\x00\x00\x00\x00\x00\x00", 8);
  const std::string rejected("\x00\x5b\x00\x00\x00\x00\x00\x00", 8);
  std::string request = "GET /four HTTP/1.1\r\nHost: upstream.test\r\n\r\n";
  struct Case {
    const char* name;
    std::array<uint8_t, 4> ip;
    std::string user, host;
    std::string reply;    // first 8 bytes back; empty: closed without a reply
    std::string refusal;  // reported, if any
  } cases[] = {
      {"socks4 address", {127, 0, 0, 1}, "me", "", granted, ""},
      {"socks4a name", {0, 0, 0, 1}, "", "upstream.test", granted, ""},
      {"user id of 512 bytes", {127, 0, 0, 1}, std::string(512, 'u'), "", granted, ""},
      {"socks4 denied address",
       {127, 0, 0, 3},
       "",
       "",
       rejected,
       "connect 127.0.0.3: the destination matches a deny rule"},
      {"socks4a denied name",
       {0, 0, 0, 9},
       "",
       "evil.test",
       rejected,
       "connect evil.test: the destination is not on the allow list"},
      {"socks4a name the guard refuses",
       {0, 0, 0, 1},
       "",
       "rebind.test",
       rejected,
       "connect rebind.test: connection to rebind.test blocked: resolved to a loopback address"},
      {"0.0.0.0 is no 4a request",
       {0, 0, 0, 0},
       "",
       "upstream.test",
       rejected,
       "connect 0.0.0.0: the destination is not on the allow list"},
      {"user id of 513 bytes", {127, 0, 0, 1}, std::string(513, 'u'), "", "", ""},
  };
  // The total expected so far. Since it grows by one per refused case, a refusal reported twice,
  // or one reported for a granted case, breaks the next comparison.
  size_t refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = RoundTrip(
        proxy.Port(), Socks4(c.ip, up.port, c.user, c.host) + (c.reply == granted ? request : ""));
    EXPECT_EQ(out.substr(0, 8), c.reply);
    if (c.reply == granted) {
      EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
      EXPECT_NE(up.LastRequest().find("GET /four"), std::string::npos);
    } else {
      // A refusal is the 8 reply bytes and nothing more, or no bytes at all where no reply is
      // expected.
      EXPECT_EQ(out.size(), c.reply.size());
    }
    auto seen = proxy.Refusals();
    if (!c.refusal.empty()) {
      ASSERT_EQ(seen.size(), ++refusals);
      EXPECT_EQ(seen.back(), c.refusal);
    }
  }
}

// A SOCKS4 request has a user id but no password field, so it can't present the token; even an
// address the proxy could reach is not dialled.
TEST_F(ProxyTest, Socks4IsClosedUnansweredWhenTheProxyHasAToken) {
  Upstream up;
  EXPECT_EQ(RoundTrip(server_->Port(), Socks4({127, 0, 0, 1}, up.port, "", "")), "");
  EXPECT_EQ(up.Requests(), 0);
}

TEST(ParentProxy, CarriesPlainRequestsTunnelsAndSocksToTheDecidedAddress) {
  Upstream up;
  FakeParent parent(FakeParent::kGrant);
  OpenProxy proxy(fmt::format("127.0.0.1:{}", parent.port));
  // The exact head for a parent without credentials: no Proxy-Authorization line, and the decided
  // address in place of the name.
  const std::string want_connect =
      fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n", up.port);

  std::string plain =
      RoundTrip(proxy.Port(), fmt::format("GET http://upstream.test:{0}/p HTTP/1.1\r\nHost: "
                                          "upstream.test:{0}\r\n\r\n",
                                          up.port));
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 200 OK")) << plain;
  EXPECT_NE(up.LastRequest().find("GET /p HTTP/1.1"), std::string::npos);

  std::string tunnelled =
      RoundTrip(proxy.Port(), fmt::format("CONNECT upstream.test:{} HTTP/1.1\r\n\r\n", up.port) +
                                  "GET /t HTTP/1.1\r\nHost: upstream.test\r\n\r\n");
  EXPECT_TRUE(tunnelled.starts_with("HTTP/1.1 200 Connection Established\r\n\r\nHTTP/1.1 200 OK"))
      << tunnelled;

  // The Host inside is "x", which no policy here allows: without an interceptor the tunnel's
  // content is passed on unread.
  std::string socks = RoundTrip(proxy.Port(), Socks4({0, 0, 0, 1}, up.port, "", "upstream.test") +
                                                  "GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(socks.substr(0, 2), std::string("\x00\x5a", 2));
  EXPECT_NE(up.LastRequest().find("GET /s HTTP/1.1"), std::string::npos);

  // The parent only ever hears of the address that the guard accepted, never a name.
  EXPECT_EQ(parent.Heads(), std::vector<std::string>(3, want_connect));
  // Refused destinations never reach the parent.
  for (const char* host : {"evil.test", "rebind.test"}) {
    std::string refused = RoundTrip(
        proxy.Port(), fmt::format("GET http://{}/ HTTP/1.1\r\nHost: {}\r\n\r\n", host, host));
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 Forbidden")) << refused;
  }
  EXPECT_EQ(parent.Heads().size(), 3u);
}

TEST(ParentProxy, SendsItsCredentialsWhenAskedAndFailsWhenRefused) {
  Upstream up;
  FakeParent wants(FakeParent::kWantCredentials);
  // The credentials are passed already encoded and must appear unchanged after "Basic ".
  OpenProxy with_creds(fmt::format("127.0.0.1:{}", wants.port), "dXNlcjpwYXNz");
  std::string out = RoundTrip(
      with_creds.Port(), fmt::format("GET http://upstream.test:{}/c HTTP/1.1\r\n\r\n", up.port));
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out;
  // Two heads for one client request: the first is answered 407, the second carries the
  // credentials.
  ASSERT_EQ(wants.Heads().size(), 2u);
  EXPECT_EQ(wants.Heads()[1],
            fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n"
                        "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n",
                        up.port));

  FakeParent refuses(FakeParent::kRefuse);
  OpenProxy proxy(fmt::format("127.0.0.1:{}", refuses.port));
  // The client is told only that the destination was out of reach; neither the parent nor its 403
  // is mentioned.
  const std::string unreachable =
      "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 48\r\n"
      "Connection: close\r\n\r\nthe egress proxy could not reach the destination";
  EXPECT_EQ(RoundTrip(proxy.Port(),
                      fmt::format("GET http://upstream.test:{}/ HTTP/1.1\r\n\r\n", up.port)),
            unreachable);
  EXPECT_EQ(
      RoundTrip(proxy.Port(), fmt::format("CONNECT upstream.test:{} HTTP/1.1\r\n\r\n", up.port)),
      unreachable);
  EXPECT_EQ(RoundTrip(proxy.Port(), Socks4({127, 0, 0, 1}, up.port, "", "")),
            std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8));
  // Each of the three attempts asked the parent once. The upstream's count stays at 1, the earlier
  // "/c", so a refused dial does not fall back to a direct connection.
  EXPECT_EQ(refuses.Heads().size(), 3u);
  EXPECT_EQ(up.Requests(), 1);
}

TEST(OpenProxy, Socks5RepliesAndPlainTunnelRefusals) {
  Upstream up;
  OpenProxy proxy;
  // Puts the greeting in front: version 5, one method offered, method 0 for no authentication. The
  // proxy's 2-byte choice is cut off, leaving the reply to the request itself.
  auto socks5 = [&](std::string request) {
    std::string out = RoundTrip(proxy.Port(), std::string("\x05\x01\x00", 3) + request);
    return out.size() >= 2 ? out.substr(2) : out;  // past the method choice
  };
  auto ipv4 = [](int port) {
    return std::string("\x01\x7f\x00\x00\x01", 5) + static_cast<char>(port >> 8) +
           static_cast<char>(port & 0xff);
  };
  int closed_port;
  {
    // Its listener is closed at the end of the block, which leaves a port number where a
    // connection is refused.
    Upstream gone;
    closed_port = gone.port;
  }
  // The end of a failure reply: a reserved byte, address type 1, and an address and port of zero.
  const std::string zero("\x00\x01\x00\x00\x00\x00\x00\x00", 8);
  std::string ok =
      socks5(std::string("\x05\x01\x00", 3) + ipv4(up.port) + "GET /5 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ok.substr(0, 10), std::string("\x05\x00\x00\x01\x7f\x00\x00\x01", 8) +
                                  static_cast<char>(proxy.Port() >> 8) +
                                  static_cast<char>(proxy.Port() & 0xff));
  // An allowed destination that can't be connected to gives code 4, host unreachable.
  EXPECT_EQ(socks5(std::string("\x05\x01\x00", 3) + ipv4(closed_port)), "\x05\x04" + zero);
  // Command 2 is BIND; code 7 says that the command is not supported.
  EXPECT_EQ(socks5(std::string("\x05\x02\x00", 3) + ipv4(up.port)), "\x05\x07" + zero);

  const std::string refused =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 82\r\n"
      "Connection: close\r\n\r\nthe egress policy refused evil.test:8443: the destination is "
      "not on the allow list";
  // With no interception the policy is asked before the tunnel is granted, so the CONNECT itself
  // gets the 403, and the target is named with its port.
  EXPECT_EQ(RoundTrip(proxy.Port(), "CONNECT evil.test:8443 HTTP/1.1\r\n\r\n"), refused);
  EXPECT_EQ(proxy.Refusals().back(),
            "connect evil.test:8443: the destination is not on the allow list");
  EXPECT_EQ(RoundTrip(proxy.Port(), "CONNECT [::1 HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 27\r\n"
            "Connection: close\r\n\r\nmalformed CONNECT authority");
}

}  // namespace
}  // namespace oru::platform::sandbox::egressproxy
