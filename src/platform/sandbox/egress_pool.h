// One loopback egress proxy per network policy (revision, allowed hosts, granted hosts), shared
// by every command under it; the trust bundle with the session CA; the credential handling of a
// child's environment.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sandbox/credentials/registry.h"
#include "platform/sandbox/manager.h"

namespace oru::platform::sandbox {

namespace mitm {
class CA;
}
namespace egressproxy {
class Server;
}

struct EgressPoolOptions {
  // Holds ca.pem and ca.key; empty: "egress" under ORU_HOME, else under ~/.oru; a CA that lives
  // in memory only when neither is known.
  std::string ca_dir;
  // Where the 0700 folders of the proxies' Unix sockets and the trust bundle are made; empty:
  // the system's temporary folder.
  std::string runtime_dir;
  // Roots for upstream servers of intercepted tunnels; empty: the system's.
  std::string upstream_ca_file;
  ViolationStore* violations = nullptr;
};

class DefaultEgressPool final : public EgressPool {
 public:
  explicit DefaultEgressPool(EgressPoolOptions options);
  ~DefaultEgressPool() override;

  base::Result<ProxyEndpoint> Ensure(const ExecutionPolicySnapshot& policy) override;
  std::pair<std::map<std::string, std::string>, std::vector<std::string>>
  ApplyCredentialEnvironment(std::map<std::string, std::string> env, bool proxied) override;
  void Close() override;
  std::vector<std::string> MaskedWithoutInjectHosts() const override;

  void SetCredentials(std::map<std::string, std::string> modes, std::vector<std::string> extract,
                      std::vector<std::string> inject_hosts);
  std::shared_ptr<credentials::Registry> Credentials();
  std::string TrustBundle();
  // Where refused destinations are recorded: the manager's store.
  void SetViolations(ViolationStore* store);

 private:
  struct Proxy {
    std::unique_ptr<egressproxy::Server> server;
    std::thread serving;
    ProxyEndpoint endpoint;
    std::string socket_dir;
  };
  base::Result<void> writeTrustBundle();

  EgressPoolOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Proxy>> by_key_;
  std::vector<std::shared_ptr<Proxy>> proxies_;
  std::shared_ptr<mitm::CA> ca_;
  std::shared_ptr<credentials::Registry> registry_;
  credentials::Sources sources_;
  std::vector<std::string> inject_hosts_;
  bool bundle_tried_ = false;
  std::string bundle_;
  std::optional<base::Error> bundle_error_;
};

}  // namespace oru::platform::sandbox
