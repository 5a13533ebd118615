// The loopback egress proxy of sandboxed commands: one port for plain HTTP forwarding, CONNECT
// tunnels (intercepted with the session CA where the sandbox asks for it), SOCKS5 and SOCKS4/4a;
// every destination is judged by the decider and dialled at exactly the address it returned,
// through a parent proxy when one is set.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/time.h"
#include "platform/sandbox/credentials/registry.h"

namespace oru::platform::sandbox::egressproxy {

namespace internal {
class Stream;
struct Head;
}  // namespace internal

using Decider = std::function<base::Result<base::IPAddr>(const base::Context&,
                                                         const std::string& host, uint16_t port)>;
// A TLS server context to intercept host:port with, or null to tunnel it unopened.
using Interceptor =
    std::function<base::Result<std::shared_ptr<SSL_CTX>>(const std::string& host, uint16_t port)>;
using RefusalHook = std::function<void(const std::string& kind, const std::string& target,
                                       const std::string& reason)>;

struct Options {
  std::string listen = "127.0.0.1:0";
  Decider decider;
  base::Duration idle = std::chrono::seconds(300);
  int max_tunnels = 256;
  Interceptor interceptor;
  std::shared_ptr<credentials::Registry> registry;  // may be null
  // PEM roots for upstream servers of intercepted tunnels; empty: the system's.
  std::string upstream_ca_file;
  RefusalHook on_refusal;
  // host:port of a parent HTTP proxy that tunnels every direct connection; empty: none.
  std::string parent_proxy;
  std::string parent_creds;  // Base64 of user:password for the parent, sent after "Basic "
  std::string token;         // empty: clients are not authenticated
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> New(Options options);
  ~Server();
  int Port() const { return port_; }
  // Accepts until Close; run on a thread of its own.
  base::Result<void> Serve();
  // Also accepts on a Unix socket (for commands in a network namespace, through the relay).
  base::Result<void> ServeUnix(const std::string& path);
  base::Result<void> Close();

 private:
  explicit Server(Options o) : opt_(std::move(o)) {}
  void handle(int fd);
  void serveSOCKS5(internal::Stream& client);
  void serveSOCKS4(internal::Stream& client);
  void tunnel(internal::Stream& client, const std::string& authority);
  void tunnelInspect(internal::Stream& client, const std::string& authority);
  // Forwards the one request read inside an intercepted tunnel.
  void forwardTLS(internal::Stream& client, const internal::Head& head, const std::string& host,
                  uint16_t port);
  // Connects to exactly the decided address, through the parent proxy when there is one.
  base::Result<int> dialPinned(const base::IPAddr& ip, uint16_t port);
  bool acquireTunnel();
  void releaseTunnel();
  void relay(internal::Stream& client, int upstream);
  void refuse(const std::string& target, const std::string& reason);
  void acceptLoop(int listener);

  Options opt_;
  int listener_ = -1;
  int unix_listener_ = -1;
  int port_ = 0;
  std::mutex mu_;
  bool closed_ = false;
  std::atomic<int> live_tunnels_{0};
  std::atomic<int> connections_{0};
  std::thread unix_thread_;
};

namespace internal {
struct Authority {
  std::string host;
  uint16_t port = 0;
};
std::optional<Authority> splitAuthority(std::string_view text);
bool authorized(std::string_view header, const std::string& token);
}  // namespace internal

}  // namespace oru::platform::sandbox::egressproxy
