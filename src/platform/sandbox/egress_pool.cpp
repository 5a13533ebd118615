#include "platform/sandbox/egress_pool.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/gofmt.h"
#include "foundation/fsstore/fsstore.h"
#include "foundation/log/base_logger.h"
#include "foundation/log/value.h"
#include "foundation/orupath/path.h"
#include "platform/sandbox/egressproxy/server.h"
#include "platform/sandbox/mitm/ca.h"
#include "platform/security/egress/guard.h"

namespace oru::platform::sandbox {

namespace standard = foundation::standard;
namespace orupath = foundation::orupath;
namespace egress = security::egress;

namespace {

std::string Join(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

std::string DefaultCADir() {
  if (const char* h = std::getenv("ORU_HOME"); h != nullptr && *h != '\0') {
    return orupath::Join(h, "egress");
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return orupath::Join(home, ".oru", "egress");
  }
  return "";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Result<std::string> MakePrivateDir(const std::string& root, const char* prefix) {
  std::string tmpl = orupath::Join(root, std::string(prefix) + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return base::Error::New(fmt::format("create {}: {}", tmpl, std::strerror(errno)));
  }
  return tmpl;  // mkdtemp makes it 0700
}

}  // namespace

DefaultEgressPool::DefaultEgressPool(EgressPoolOptions options) : options_(std::move(options)) {
  if (options_.runtime_dir.empty()) {
    std::error_code ec;
    options_.runtime_dir = std::filesystem::temp_directory_path(ec).string();
    if (ec) options_.runtime_dir = "/tmp";
  }
}

DefaultEgressPool::~DefaultEgressPool() { Close(); }

void DefaultEgressPool::SetCredentials(std::map<std::string, std::string> modes,
                                       std::vector<std::string> extract,
                                       std::vector<std::string> inject_hosts) {
  std::lock_guard lock(mu_);
  sources_ = {std::move(modes), std::move(extract)};
  inject_hosts_ = std::move(inject_hosts);
  if (!registry_) registry_ = std::make_shared<credentials::Registry>();
}

std::shared_ptr<credentials::Registry> DefaultEgressPool::Credentials() {
  std::lock_guard lock(mu_);
  if (!registry_) registry_ = std::make_shared<credentials::Registry>();
  return registry_;
}

void DefaultEgressPool::SetViolations(ViolationStore* store) {
  std::lock_guard lock(mu_);
  options_.violations = store;
}

std::string DefaultEgressPool::TrustBundle() {
  std::lock_guard lock(mu_);
  return proxies_.empty() ? "" : bundle_;
}

base::Result<void> DefaultEgressPool::writeTrustBundle() {
  if (bundle_tried_) {
    if (bundle_error_) return *bundle_error_;
    return {};
  }
  bundle_tried_ = true;
  auto fail = [&](base::Error e) -> base::Result<void> {
    bundle_error_ = e;
    return e;
  };
  std::string dir = options_.ca_dir.empty() ? DefaultCADir() : options_.ca_dir;
  auto ca = dir.empty()
                ? mitm::NewCA()
                : mitm::LoadOrNewCA(orupath::Join(dir, "ca.pem"), orupath::Join(dir, "ca.key"));
  if (!ca) return fail(ca.error());
  ca_ = *ca;
  // The bundle is bound over the system's inside the sandbox, so it keeps the system's roots
  // for the destinations that are tunnelled unopened.
  std::string roots;
  const char* cert_file = std::getenv("SSL_CERT_FILE");
  roots = ReadAll(cert_file != nullptr && *cert_file ? cert_file
                                                     : "/etc/ssl/certs/ca-certificates.crt");
  if (!roots.empty() && roots.back() != '\n') roots += '\n';
  auto folder = MakePrivateDir(options_.runtime_dir, "oru-ca-");
  if (!folder) return fail(folder.error());
  std::string path = orupath::Join(*folder, "oru-egress-ca.pem");
  if (auto w = foundation::fsstore::WriteFileAtomic(path, roots + ca_->CertificatePEM(), 0600);
      !w) {
    return fail(w.error());
  }
  bundle_ = path;
  return {};
}

base::Result<ProxyEndpoint> DefaultEgressPool::Ensure(const ExecutionPolicySnapshot& snap) {
  const auto& net = snap.permission_profile.network;
  const auto& grant = snap.temporary_grant;
  if (net.access == standard::kNetworkAccessUnrestricted) return ProxyEndpoint{};
  if (net.allow_hosts.empty() && grant.network_hosts.empty()) return ProxyEndpoint{};
  const std::string key = fmt::format("{}:{}|{}", snap.policy_revision, Join(net.allow_hosts),
                                      Join(grant.network_hosts));
  std::lock_guard lock(mu_);
  if (auto it = by_key_.find(key); it != by_key_.end()) return it->second->endpoint;

  std::vector<std::string> allowed = net.allow_hosts;
  allowed.insert(allowed.end(), grant.network_hosts.begin(), grant.network_hosts.end());
  auto policy = egress::NewPolicy(allowed, net.denied_hosts, false);
  if (!policy) return base::Errorf("egress proxy: {}", policy.error());
  auto shared_policy = std::make_shared<const egress::Policy>(std::move(*policy));
  auto guard = egress::NewGuard(shared_policy, net.denied_resolved_addresses);
  if (!guard) return base::Errorf("egress proxy: {}", guard.error());
  std::vector<egress::Pattern> excludes;
  for (const auto& e : net.exclude_domains) {
    auto p = egress::ParsePattern(e);
    if (!p) return base::Errorf("egress proxy exclude_domains: {}", p.error());
    excludes.push_back(*p);
  }
  if (auto b = writeTrustBundle(); !b)
    return base::Errorf("egress proxy trust bundle: {}", b.error());
  if (!registry_) registry_ = std::make_shared<credentials::Registry>();

  auto decider = std::make_shared<egress::ConnectDecider>(
      egress::ConnectDecider{shared_policy, *guard, egress::SystemResolver()});
  egressproxy::Options o;
  o.decider = [decider](const base::Context& ctx, const std::string& host, uint16_t port) {
    return decider->DecideConnect(ctx, host, port);
  };
  auto ca = ca_;
  o.interceptor = [ca, excludes](const std::string& host,
                                 uint16_t port) -> base::Result<std::shared_ptr<SSL_CTX>> {
    std::string h = egress::CanonicalHost(host);
    for (const auto& p : excludes) {
      if (egress::Matches(p, h, port)) return std::shared_ptr<SSL_CTX>();
    }
    return ca->TLSConfigForHost(host);
  };
  o.registry = registry_;
  o.upstream_ca_file = options_.upstream_ca_file;
  ViolationStore* violations = options_.violations;
  o.on_refusal = [violations](const std::string& kind, const std::string& target,
                              const std::string& reason) {
    if (violations != nullptr) violations->Add(ViolationKind(kind), target, reason);
  };
  o.token = base::RandomHex(24);
  auto server = egressproxy::Server::New(o);
  if (!server) return base::Errorf("egress proxy: {}", server.error());
  auto proxy = std::make_shared<Proxy>();
  proxy->server = std::move(*server);
  auto dir = MakePrivateDir(options_.runtime_dir, "oru-egress-");
  if (!dir) return base::Errorf("egress proxy: {}", dir.error());
  proxy->socket_dir = *dir;
  std::string sock = orupath::Join(*dir, "proxy.sock");
  if (auto u = proxy->server->ServeUnix(sock); !u)
    return base::Errorf("egress proxy: {}", u.error());
  egressproxy::Server* raw = proxy->server.get();
  proxy->serving = std::thread([raw] {
    if (auto served = raw->Serve(); !served) {
      foundation::log::Default().Warn("egress proxy stopped",
                                      foundation::log::String("error", served.error().Message()));
    }
  });
  proxy->endpoint = ProxyEndpoint{proxy->server->Port(), o.token, sock, bundle_};
  by_key_[key] = proxy;
  proxies_.push_back(proxy);
  return proxy->endpoint;
}

std::pair<std::map<std::string, std::string>, std::vector<std::string>>
DefaultEgressPool::ApplyCredentialEnvironment(std::map<std::string, std::string> env,
                                              bool proxied) {
  credentials::Sources sources;
  std::vector<std::string> hosts;
  std::shared_ptr<credentials::Registry> registry;
  {
    std::lock_guard lock(mu_);
    sources = sources_;
    hosts = inject_hosts_;
    registry = registry_;
  }
  std::vector<std::string> withheld;
  if (sources.env_vars.empty()) return {std::move(env), withheld};
  std::map<std::string, std::string> queued;
  for (const auto& [name, mode] : sources.env_vars) {
    if (mode == credentials::kModeDeny || (mode == credentials::kModeMask && !proxied)) {
      withheld.push_back(name);
      env.erase(name);
      continue;
    }
    if (mode != credentials::kModeMask) continue;
    if (auto it = env.find(name); it != env.end()) {
      if (registry == nullptr || !registry->Masked(it->second)) queued[name] = it->second;
    } else if (const char* own = std::getenv(name.c_str()); own != nullptr) {
      queued[name] = own;
    }
  }
  if (!queued.empty() && registry != nullptr) {
    for (auto& [name, value] : registry->MaskEnvironment(queued, sources, hosts)) {
      if (sources.env_vars.count(name)) env[name] = value;
    }
  }
  return {std::move(env), withheld};
}

std::vector<std::string> DefaultEgressPool::MaskedWithoutInjectHosts() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (!inject_hosts_.empty()) return out;
  for (const auto& [name, mode] : sources_.env_vars) {
    if (mode == credentials::kModeMask) out.push_back(name);
  }
  return out;
}

void DefaultEgressPool::Close() {
  std::vector<std::shared_ptr<Proxy>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(proxies_);
    by_key_.clear();
  }
  for (auto& p : all) {
    (void)p->server->Close();  // shutting down: nothing is left to do about it
    if (p->serving.joinable()) p->serving.join();
    std::error_code ec;
    std::filesystem::remove_all(p->socket_dir, ec);
  }
}

}  // namespace oru::platform::sandbox
