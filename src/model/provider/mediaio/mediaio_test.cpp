#include "model/provider/mediaio/mediaio.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <csignal>
#include <future>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "testkit/temp_dir.h"
#include "testkit/test_cert.h"

namespace oru::model::provider::mediaio {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// An HTTPS server on 127.0.0.1 with a fresh self-signed certificate for the names media.test
// and other.test and the address 127.0.0.1. Answers each request from a table by path, one
// request per connection.
class TlsServer {
 public:
  struct Reply {
    int status = 200;
    std::string location;
    std::string body;
    bool stall = false;  // hold the connection without answering
  };

  TlsServer() {
    // A client that stops reading at its size cap must not kill the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    ca_pem_ = cert_.CertPem();

    ssl_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ssl_, cert_.Cert());
    SSL_CTX_use_PrivateKey(ssl_, cert_.Key());

    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~TlsServer() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      for (int fd : conns_) shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : workers_) t.join();
    close(listen_fd_);
    SSL_CTX_free(ssl_);
  }

  void On(const std::string& path, Reply reply) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(reply);
  }
  std::vector<std::string> Paths() const {
    std::lock_guard lk(mu_);
    return paths_;
  }
  bool WaitForRequests(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return paths_.size() >= n; });
  }
  uint16_t Port() const { return port_; }
  const std::string& CaPem() const { return ca_pem_; }
  std::string Url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  void Accept() {
    while (true) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lk(mu_);
      if (stopping_) {
        close(fd);
        return;
      }
      conns_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    SSL* s = SSL_new(ssl_);
    SSL_set_fd(s, fd);
    std::string req;
    if (SSL_accept(s) == 1) {
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(s, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
    }
    if (req.find("\r\n\r\n") != std::string::npos) {
      size_t sp = req.find(' ');
      std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      Reply reply{404, "", "no route", false};
      {
        std::lock_guard lk(mu_);
        paths_.push_back(path);
        if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
      }
      cv_.notify_all();
      if (reply.stall) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_; });
      } else {
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) +
                           " X\r\nConnection: close\r\n" +
                           "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        if (!reply.location.empty()) head += "Location: " + reply.location + "\r\n";
        std::string out = head + "\r\n" + reply.body;
        for (size_t off = 0; off < out.size();) {
          int n = SSL_write(s, out.data() + off,
                            static_cast<int>(std::min<size_t>(out.size() - off, 1 << 20)));
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
        SSL_shutdown(s);
      }
    }
    SSL_free(s);
    std::lock_guard lk(mu_);
    std::erase(conns_, fd);
    close(fd);
  }

  testkit::TestCert cert_{"media.test", "DNS:media.test,DNS:other.test,IP:127.0.0.1"};
  SSL_CTX* ssl_ = nullptr;
  std::string ca_pem_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> paths_;
};

// Tests may reach 127.0.0.1; everything else is judged as in production.
class LoopbackToo final : public AddressPolicy {
 public:
  base::Result<void> Check(const IpAddress& addr) const override {
    if (addr == *IpAddress::Parse("127.0.0.1")) return base::Ok();
    return PublicAddresses().Check(addr);
  }
};

// Names resolve from a table; every lookup is recorded.
struct FakeDns {
  std::map<std::string, std::vector<std::string>> table;
  std::vector<std::string> lookups;

  Resolver AsResolver() {
    return [this](const base::Context&,
                  const std::string& host) -> base::Result<std::vector<IpAddress>> {
      lookups.push_back(host);
      auto it = table.find(host);
      if (it == table.end()) return base::Error::New("no such host");
      std::vector<IpAddress> out;
      for (const auto& a : it->second) out.push_back(*IpAddress::Parse(a));
      return out;
    };
  }
};

class DownloadTest : public ::testing::Test {
 protected:
  DownloadOptions Options(const AddressPolicy* policy) {
    DownloadOptions o;
    o.policy = policy;
    o.resolver = dns_.AsResolver();
    o.ca_file = ca_file_;
    return o;
  }
  void SetUp() override {
    ca_file_ = (dir_.Path() / "ca.pem").string();
    std::ofstream(ca_file_) << server_.CaPem();
  }
  base::Result<std::string> Get(const std::string& url, int64_t limit = 0) {
    return Download(base::Context::Background(), url, limit, Options(&loopback_));
  }

  TlsServer server_;
  testkit::TempDir dir_;
  std::string ca_file_;
  FakeDns dns_{{{"media.test", {"127.0.0.1"}}, {"other.test", {"127.0.0.1"}}}, {}};
  LoopbackToo loopback_;
};

TEST(PublicAddressesTest, JudgesEveryRange) {
  struct Case {
    const char* addr;
    bool allowed;
  };
  const Case cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"172.32.0.1", true},
      {"198.20.0.1", true},
      {"223.255.255.255", true},
      {"2606:4700::1111", true},
      {"2001:4860:4860::8888", true},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::808:808", true},  // NAT64 of 8.8.8.8
      {"2002:808:808::1", true},   // 6to4 of 8.8.8.8
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.0.1", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"169.254.169.254", false},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"224.0.0.1", false},
      {"239.1.2.3", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      {"::", false},
      {"::1", false},
      {"::127.0.0.1", false},  // IPv4-compatible
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      {"ff0e::1", false},
      {"2001:db8::1", false},
      {"2001::1", false},  // Teredo
      {"::ffff:127.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"::ffff:169.254.169.254", false},
      {"64:ff9b::7f00:1", false},     // NAT64 of 127.0.0.1
      {"64:ff9b::a9fe:a9fe", false},  // NAT64 of 169.254.169.254
      {"64:ff9b:1::808:808", false},  // local-use NAT64
      {"2002:7f00:1::1", false},      // 6to4 of 127.0.0.1
      {"2002:c0a8:101::1", false},    // 6to4 of 192.168.1.1
      {"2002:a00:1::", false},        // 6to4 of 10.0.0.1
  };
  for (const Case& c : cases) {
    auto addr = IpAddress::Parse(c.addr);
    ASSERT_TRUE(addr) << c.addr;
    auto r = PublicAddresses().Check(*addr);
    EXPECT_EQ(r.has_value(), c.allowed) << c.addr;
    if (!c.allowed && !r) {
      EXPECT_EQ(r.error().Message(),
                "media download: refusing non-public address " + addr->String());
    }
  }
}

TEST_F(DownloadTest, RefusesOtherSchemesAndHostlessUrlsBeforeAnyLookup) {
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http://media.test/a.png",
       "media download: only https URLs are accepted, got \"http://media.test/a.png\""},
      {"ftp://media.test/a.png",
       "media download: only https URLs are accepted, got \"ftp://media.test/a.png\""},
      {" file:///etc/passwd",
       "media download: only https URLs are accepted, got \" file:///etc/passwd\""},
      {"https:///a.png", "media download: only https URLs are accepted, got \"https:///a.png\""},
      {"/a.png", "media download: only https URLs are accepted, got \"/a.png\""},
  };
  for (const Case& c : cases) {
    auto r = Download(base::Context::Background(), c.url, 0, Options(&PublicAddresses()));
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  auto bad =
      Download(base::Context::Background(), "https://[::1/a", 0, Options(&PublicAddresses()));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("media download: parse url: "));
  EXPECT_TRUE(dns_.lookups.empty());
  EXPECT_TRUE(server_.Paths().empty());
}

TEST_F(DownloadTest, RefusesNonPublicHostsBeforeAnyRequest) {
  dns_.table["mixed.test"] = {"93.184.216.34", "10.0.0.7", "8.8.8.8"};
  dns_.table["empty.test"] = {};
  const std::string port = std::to_string(server_.Port());
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"https://127.0.0.1:" + port + "/a", "media download: refusing non-public address 127.0.0.1"},
      {"https://10.1.2.3/a", "media download: refusing non-public address 10.1.2.3"},
      {"https://192.168.0.1/a", "media download: refusing non-public address 192.168.0.1"},
      {"https://169.254.169.254/latest/meta-data",
       "media download: refusing non-public address 169.254.169.254"},
      {"https://[::1]:" + port + "/a", "media download: refusing non-public address ::1"},
      {"https://[fe80::1]/a", "media download: refusing non-public address fe80::1"},
      {"https://media.test:" + port + "/a",
       "media download: refusing non-public address 127.0.0.1"},
      {"https://mixed.test/a", "media download: refusing non-public address 10.0.0.7"},
      {"https://empty.test/a", "media download: empty.test resolved to no address"},
      {"https://nowhere.test/a", "media download: resolve nowhere.test: no such host"},
  };
  for (const Case& c : cases) {
    auto r = Download(base::Context::Background(), c.url, 0, Options(&PublicAddresses()));
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // The system resolver, under the production policy.
  auto local = Download(base::Context::Background(), "https://localhost:" + port + "/a", 0);
  ASSERT_FALSE(local);
  EXPECT_THAT(local.error().Message(), StartsWith("media download: refusing non-public address "));
  EXPECT_TRUE(server_.Paths().empty());
}

TEST_F(DownloadTest, ConnectsToTheCheckedAddressWithoutResolvingAgain) {
  server_.On("/img.png", {200, "", "PNGDATA", false});
  // media.test exists only in the fake table: the transfer can succeed only by using the
  // address the check saw. An uppercase scheme is accepted too.
  auto r = Get("  HTTPS://media.test:" + std::to_string(server_.Port()) + "/img.png\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "PNGDATA");
  EXPECT_EQ(dns_.lookups, std::vector<std::string>{"media.test"});
}

TEST_F(DownloadTest, EnforcesTheSizeLimit) {
  server_.On("/ten", {200, "", std::string(10, 'x'), false});
  server_.On("/eleven", {200, "", std::string(11, 'x'), false});
  server_.On("/default", {200, "", std::string(kDefaultDownloadMaxBytes, 'd'), false});
  server_.On("/over-default", {200, "", std::string(kDefaultDownloadMaxBytes + 1, 'd'), false});

  auto ten = Get(server_.Url("media.test", "/ten"), 10);
  ASSERT_TRUE(ten) << ten.error().Message();
  EXPECT_EQ(ten->size(), 10u);

  auto eleven = Get(server_.Url("media.test", "/eleven"), 10);
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().Message(), "media download: response exceeds 10 bytes");

  for (int64_t limit : {0, -1}) {
    auto full = Get(server_.Url("media.test", "/default"), limit);
    ASSERT_TRUE(full) << full.error().Message();
    EXPECT_EQ(full->size(), static_cast<size_t>(kDefaultDownloadMaxBytes));
  }
  auto over = Get(server_.Url("media.test", "/over-default"), 0);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "media download: response exceeds 33554432 bytes");
}

TEST_F(DownloadTest, OnlyStatus200Succeeds) {
  server_.On("/gone", {404, "", "not here", false});
  server_.On("/moved-nowhere", {302, "", "", false});  // a redirect without Location
  auto gone = Get(server_.Url("media.test", "/gone"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "media download: HTTP 404");
  auto nowhere = Get(server_.Url("media.test", "/moved-nowhere"));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().Message(), "media download: HTTP 302");
}

TEST_F(DownloadTest, ChecksEveryRedirectHop) {
  const std::string port = std::to_string(server_.Port());
  dns_.table["inside.test"] = {"192.168.1.20"};
  server_.On("/to-http", {302, "http://media.test:" + port + "/final", "", false});
  server_.On("/to-private", {301, "https://inside.test/final", "", false});
  server_.On("/to-private-literal", {307, "https://[::ffff:10.0.0.1]/final", "", false});
  server_.On("/to-other", {308, "https://other.test:" + port + "/final", "", false});
  server_.On("/relative", {303, "/final", "", false});
  server_.On("/final", {200, "", "done", false});

  struct Case {
    std::string path;
    std::optional<std::string> error_part;  // nullopt: success
  };
  const std::vector<Case> cases = {
      {"/to-http", "media download: redirect left https"},
      {"/to-private", "media download: refusing non-public address 192.168.1.20"},
      {"/to-private-literal", "media download: refusing non-public address ::ffff:10.0.0.1"},
      {"/to-other", std::nullopt},
      {"/relative", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = Get(server_.Url("media.test", c.path));
    if (!c.error_part) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
      EXPECT_EQ(*r, "done");
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    EXPECT_THAT(r.error().Message(), StartsWith("media download: Get \"")) << c.path;
    EXPECT_THAT(r.error().Message(), HasSubstr(*c.error_part)) << c.path;
  }
  // Hops are resolved through the check, each host on its own.
  EXPECT_THAT(dns_.lookups, ::testing::Contains("inside.test"));
  EXPECT_THAT(dns_.lookups, ::testing::Contains("other.test"));
}

TEST_F(DownloadTest, FollowsAtMostFourRedirects) {
  for (int i = 0; i < 6; ++i) {
    server_.On("/r" + std::to_string(i), {302, "/r" + std::to_string(i + 1), "", false});
  }
  server_.On("/r4", {200, "", "four hops", false});
  auto four = Get(server_.Url("media.test", "/r0"));
  ASSERT_TRUE(four) << four.error().Message();
  EXPECT_EQ(*four, "four hops");

  server_.On("/r4", {302, "/r5", "", false});
  auto five = Get(server_.Url("media.test", "/r0"));
  ASSERT_FALSE(five);
  EXPECT_THAT(five.error().Message(), HasSubstr("media download: too many redirects"));
}

TEST_F(DownloadTest, EndsWhenTheContextIsCancelled) {
  server_.On("/stall", {200, "", "", true});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, c = cancel] {
    server_.WaitForRequests(1);
    c();
  });
  auto r = Download(ctx, server_.Url("media.test", "/stall"), 0, Options(&loopback_));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("media download: "));
  EXPECT_TRUE(r.error().Is(base::ErrCanceled()));
}

TEST(DownloadSystemResolverTest, ADoneContextEndsTheLookup) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // On a thread of its own, so a deadlock fails the test instead of hanging it.
  auto result = std::make_shared<std::promise<base::Result<std::string>>>();
  std::thread([ctx, result] {
    result->set_value(Download(ctx, "https://localhost/x", 0));
  }).detach();
  auto f = result->get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

TEST(ImageMIMETest, SniffsImageSignatures) {
  using namespace std::string_literals;
  struct Case {
    std::string data;
    std::string mime;
  };
  const Case cases[] = {
      {"", "image/png"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {"GIF87a....", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"BM\x36\0\0\0"s, "image/bmp"},
      {"\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"plain text, not an image", "image/png"},
      {"<html><body></body></html>", "image/png"},
      {"%PDF-1.7", "image/png"},
  };
  for (const Case& c : cases) EXPECT_EQ(ImageMIME(c.data), c.mime) << c.data;
}

}  // namespace
}  // namespace oru::model::provider::mediaio
