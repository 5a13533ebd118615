// The agent-to-agent commands: a2a serve runs the inbound gateway; identity, status, peers, probe
// and tasks read the configuration and the node's state under the home folder. The node, its
// state files, the registry and card clients and the gateway belong to the A2A subsystem, which
// binds the services declared here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "cmd/cli/cli.h"
#include "cmd/start/web.h"
#include "foundation/config/config.h"
#include "foundation/config/secret_value.h"

namespace oru::cmd::manage {

struct A2ANodeIdentity {
  std::string NodeID;
  std::string PublicKey;  // the 32 bytes of the Ed25519 public key
};

struct A2APeerStatus {
  std::string ID;
  std::string Trust;
  std::vector<std::string> Skills;
  nlohmann::json JSON;  // the record's own JSON form
};

struct A2ATaskCounts {
  int64_t Open = 0;
  int64_t Completed = 0;
  int64_t Failed = 0;
  int64_t Canceled = 0;
};

struct A2AGatewayState {
  bool Running = false;
  std::string Listen;
  std::string AdvertiseURL;
};

// The node's state as the configuration, the gateway state file and the task file tell it.
struct A2AStatus {
  std::string NodeID;
  bool ClientEnabled = false;
  bool ToolRegistered = false;
  bool ServerEnabled = false;
  bool ServerRunning = false;
  bool ServerStale = false;
  std::string ServerListening;
  bool Publish = false;
  bool Discover = false;
  int64_t RegistryRevision = 0;
  std::vector<std::string> DiscoverURLs;
  std::vector<std::string> PublishURLs;
  std::string IdentitySource;
  std::string IdentityTarget;
  bool IdentityExists = false;
  std::vector<A2APeerStatus> Peers;
  std::optional<A2ATaskCounts> Tasks;  // whenever the task file could be read
  std::vector<std::string> Downgrades;
  std::vector<std::string> PendingRestart;
  A2AGatewayState Gateway;
  nlohmann::json JSON;  // the whole record's own JSON form
};

struct A2ARegistryResult {
  std::vector<std::string> URLs;
  bool Reachable = false;
  std::string URL;  // the first address, when reachable
  nlohmann::json Agents = nlohmann::json::array();
  int64_t Generation = 0;
  int64_t DurationMs = 0;
  std::string Error;
  base::TimePoint CheckedAt{};
};
// urls, reachable, url, agents, generation, durationMs, error, checkedAt; url and error only when
// set.
void to_json(nlohmann::json& j, const A2ARegistryResult& r);

struct A2ACardResult {
  std::string URL;
  bool Reachable = false;
  int64_t StatusCode = 0;
  int64_t DurationMs = 0;
  std::string Name;
  std::string Description;
  std::string Version;
  std::vector<std::string> Interfaces;  // "address (binding)"
  std::vector<std::string> Skills;      // skill ids
  std::vector<std::string> Problems;
  std::string Error;
  base::TimePoint FetchedAt{};
};
// url, reachable, statusCode, durationMs, name, description, version, interfaces, skills,
// problems, error, fetchedAt; empty texts and lists left out.
void to_json(nlohmann::json& j, const A2ACardResult& r);

struct A2ATask {
  std::string TaskID;
  std::string State;
  std::string Profile;
  std::string PeerID;
  std::string Error;
  std::string TraceURL;
  nlohmann::json JSON;  // the record's own JSON form
};

class A2AServices {
 public:
  virtual ~A2AServices() = default;
  // The node identity, created when none exists yet; key_ref none means the key-ring entry.
  virtual base::Result<A2ANodeIdentity> Identity(
      const base::Context& ctx, const std::optional<foundation::config::SecretRef>& key_ref,
      const std::vector<std::string>& revoked_keys,
      foundation::config::SecretResolver& resolver) = 0;
  // The status without a running service.
  virtual A2AStatus StatusFrom(const std::string& home, const std::string& work_dir,
                               const foundation::config::A2AConfig& a2a) = 0;
  virtual A2ARegistryResult Registry(const base::Context& ctx, const std::vector<std::string>& urls,
                                     const std::string& token) = 0;
  // A node id looked up in the registry, or an http(s) address unchanged.
  virtual base::Result<std::string> ResolveEndpoint(const base::Context& ctx,
                                                    const std::vector<std::string>& urls,
                                                    const std::string& token,
                                                    const std::string& target) = 0;
  // Fetches and checks the agent card under endpoint.
  virtual A2ACardResult Fetch(const base::Context& ctx, const std::string& endpoint) = 0;
  // Newest first; a missing file or table gives none.
  virtual base::Result<std::vector<A2ATask>> ReadTasks(const std::string& path) = 0;
  virtual base::Result<std::unique_ptr<start::A2AHost>> StartA2AHost(
      const base::Context& ctx, app::App& application, const start::A2AHostOptions& options) = 0;
};

// The current folder and the configuration: config_path alone over the defaults when given,
// else the folder's effective configuration.
base::Result<std::pair<std::string, foundation::config::AppConfig>> loadA2AConfig(
    const std::string& config_path);
// The trimmed secret; empty for no reference.
base::Result<std::string> resolveRegistryTokenCLI(
    const base::Context& ctx, const std::optional<foundation::config::SecretRef>& ref);

base::Result<void> runA2AServe(const base::Context& ctx, A2AServices& a2a, const cli::CLI& c,
                               cli::IOStreams io);
base::Result<void> runA2AIdentity(const base::Context& ctx, A2AServices& a2a, const cli::CLI& c,
                                  std::ostream& out);
base::Result<void> runA2AStatus(A2AServices& a2a, const cli::CLI& c, std::ostream& out);
base::Result<void> runA2APeers(const base::Context& ctx, A2AServices& a2a, const cli::CLI& c,
                               std::ostream& out);
base::Result<void> runA2AProbe(const base::Context& ctx, A2AServices& a2a, const cli::CLI& c,
                               std::ostream& out);
base::Result<void> runA2ATasks(A2AServices& a2a, const cli::CLI& c, std::ostream& out);

// Binds the six a2a commands; without services each ends with the missing service's name.
void RegisterA2A(cli::Handlers& handlers, std::shared_ptr<A2AServices> services);

}  // namespace oru::cmd::manage
