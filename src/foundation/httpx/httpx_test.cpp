#include "foundation/httpx/httpx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace oru::foundation::httpx {
namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 that accepts connections (through the backlog) and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(CloneDefaultTransportTest, ClonesAreIndependentCopiesOfTheDefault) {
  Transport a = CloneDefaultTransport();
  const base::HttpClientOptions defaults;
  EXPECT_EQ(a.timeout, defaults.timeout);
  EXPECT_EQ(a.header_timeout, defaults.header_timeout);
  EXPECT_EQ(a.max_response_bytes, defaults.max_response_bytes);
  EXPECT_EQ(a.max_idle_caches, defaults.max_idle_caches);

  a.header_timeout = 1ms;
  Transport b = CloneDefaultTransport();
  EXPECT_EQ(b.header_timeout, defaults.header_timeout) << "a change to one clone stays there";
}

TEST(CloneDefaultTransportTest, ChangedCloneGovernsItsClient) {
  SilentServer server;
  Transport t = CloneDefaultTransport();
  t.header_timeout = 100ms;
  base::HttpClient client(t);
  base::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(server.Port()) + "/";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  auto r = client.Do(ctx, req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrHttpTimeout())) << r.error().Message();
}

}  // namespace
}  // namespace oru::foundation::httpx
