#include "platform/sandbox/egressproxy/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/process.h"
#include "platform/sandbox/mitm/ca.h"
#include "testkit/temp_dir.h"
#include "testkit/test_cert.h"

namespace oru::platform::sandbox::egressproxy {
namespace {

namespace fs = std::filesystem;

// An upstream on 127.0.0.1 that answers every request with the Authorization it received, in a
// header and in the body; over TLS when given a certificate.
class Upstream {
 public:
  explicit Upstream(const testkit::TestCert* cert = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (cert != nullptr) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx_, cert->Cert());
      SSL_CTX_use_PrivateKey(ctx_, cert->Key());
    }
    t_ = std::thread([this] { Loop(); });
  }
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
  int port = 0;

 private:
  void Loop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = nullptr;
      if (ctx_ != nullptr) {
        ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::close(c);
          ERR_clear_error();
          continue;
        }
      }
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        int n =
            ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(c, buf, sizeof buf, 0));
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string auth;
      size_t p = req.find("Authorization: ");
      if (p != std::string::npos) auth = req.substr(p + 15, req.find("\r\n", p) - p - 15);
      {
        std::lock_guard l(mu_);
        last_ = req;
      }
      std::string resp =
          "HTTP/1.1 200 OK\r\nX-Echo: " + auth + "\r\nTransfer-Encoding: chunked\r\n\r\n";
      resp += fmt::format("{:x}\r\nseen {}\r\n0\r\n\r\n", auth.size() + 5, auth);
      if (ssl) {
        SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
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
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = std::make_shared<credentials::Registry>();
    credentials::Sources src{{{"API_KEY", "mask"}}, {}};
    sentinel_ = registry_->MaskEnvironment({{"API_KEY", "real-secret-123"}}, src,
                                           {"upstream.test"})["API_KEY"];
    ca_ = *mitm::NewCA();
    ca_pem_ = dir_.Path() / "session-ca.pem";
    std::ofstream(ca_pem_) << ca_->CertificatePEM();
    upstream_ca_ = dir_.Path() / "upstream-ca.pem";
    std::ofstream(upstream_ca_) << cert_.CertPem();
    Options o;
    o.decider = [](const base::Context&, const std::string& host,
                   uint16_t) -> base::Result<base::IPAddr> {
      if (host == "upstream.test") return base::IPAddr::V4(127, 0, 0, 1);
      return base::Error::New("the destination is not on the allow list");
    };
    o.interceptor = [this](const std::string& host, uint16_t) {
      return ca_->TLSConfigForHost(host);
    };
    o.registry = registry_;
    o.upstream_ca_file = upstream_ca_.string();
    o.on_refusal = [this](const std::string& kind, const std::string& target,
                          const std::string& reason) {
      std::lock_guard l(mu_);
      refusals_.push_back(kind + " " + target + ": " + reason);
    };
    o.token = "0123456789abcdef0123456789abcdef0123456789abcdef";
    auto made = Server::New(std::move(o));
    ASSERT_TRUE(made) << made.error().Message();
    server_ = std::move(*made);
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (!server_) return;
    (void)server_->Close();
    serve_.join();
  }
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
  const std::string token_ = "0123456789abcdef0123456789abcdef0123456789abcdef";
};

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

TEST_F(ProxyTest, RefusalsAndAuthentication) {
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
  ASSERT_GE(refusals_.size(), 2u);
  EXPECT_EQ(refusals_[0], "connect http://upstream.test:1/: proxy authentication required");
}

TEST_F(ProxyTest, InterceptedTLSRestoresForInjectHostsAndMasksTheResponse) {
  Upstream up(&cert_);
  auto r = Curl({"-x", ProxyURL(token_), "--cacert", ca_pem_.string(), "-H",
                 "Authorization: Bearer " + sentinel_,
                 fmt::format("https://upstream.test:{}/v1", up.port)});
  EXPECT_NE(r.out.find("200 OK"), std::string::npos) << r.out << r.err;
  EXPECT_NE(up.LastRequest().find("Authorization: Bearer real-secret-123"), std::string::npos)
      << up.LastRequest();
  // The upstream echoed the real value in a header and the body: the client sees the sentinel.
  EXPECT_EQ(r.out.find("real-secret"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("X-Echo: Bearer " + sentinel_), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("seen Bearer " + sentinel_), std::string::npos) << r.out;
}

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
  EXPECT_TRUE(internal::authorized("Basic " + base::Base64Encode("any:tok"), "tok"));
  EXPECT_FALSE(internal::authorized("Basic " + base::Base64Encode("tok"), "tok"));
  EXPECT_FALSE(internal::authorized("Basic " + base::Base64Encode("tok:x"), "tok"));
}

}  // namespace
}  // namespace oru::platform::sandbox::egressproxy
