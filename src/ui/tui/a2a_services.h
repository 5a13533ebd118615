// What the terminal UI reads of the agent-to-agent networking and the gateway service it calls,
// declared here and bound by the control-plane facade.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/config/a2a.h"

namespace oru::ui::tui {

// The inbound gateway process.
struct A2AServeView {
  bool running = false;
  bool stale = false;    // recorded, but the process is gone
  bool managed = false;  // this program manages it
  int64_t pid = 0;
  std::string listening;
  std::string advertise_url;
  std::string started_at;  // RFC 3339; empty when unknown
  bool publish = false;
  bool registered = false;
  std::string last_error;
  std::string log_path;

  bool operator==(const A2AServeView&) const = default;
};

struct A2ATopologyNode {
  std::string id;
  std::string name;
  bool self = false;
  std::string status;
  std::string liveness;
  std::string trust;
  std::vector<std::string> skills;
};

struct A2ATopologyEdge {
  std::string caller;
  std::string target;
  int64_t count = 0;
  int64_t failures = 0;
};

// The cluster as the registry reports it.
struct A2ATopologyView {
  std::string source;
  uint64_t revision = 0;
  std::string self;
  std::vector<A2ATopologyNode> nodes;
  std::vector<A2ATopologyEdge> edges;
  std::string error;
};

// Why a requested switch is not in force.
struct A2ABlockerView {
  std::string field;  // a dotted configuration key
  std::string reason;
  std::string action;  // "enable-client", "start-gateway", ...
};

struct A2ARecentTask {
  std::string id;
  std::string state;
  std::string profile;
  std::string error;
};

// Inbound task records by state; every state but the three final ones counts as open.
struct A2ATaskCounters {
  int64_t open = 0;
  int64_t completed = 0;
  int64_t failed = 0;
  int64_t canceled = 0;
};

struct A2ARegistryProbeView {
  std::string url;
  bool reachable = false;
  int64_t agents = 0;
  uint64_t generation = 0;
  std::string error;

  bool operator==(const A2ARegistryProbeView&) const = default;
};

struct A2APeerProbeView {
  std::string target;
  std::string url;
  bool reachable = false;
  int status = 0;  // of the card request; 0 when there was none
  std::vector<std::string> problems;
  std::string error;

  bool operator==(const A2APeerProbeView&) const = default;
};

// The A2A part of the settings snapshot.
struct A2ASettings {
  foundation::config::A2AConfig config;  // the configured a2a section
  std::optional<A2ATaskCounters> tasks;  // absent without a readable task store
  // Built once by the A2A service and never changed after; absent until first read.
  std::shared_ptr<const A2ATopologyView> topology;
  std::optional<A2AServeView> serve;  // absent unless running or stale
  std::vector<A2ABlockerView> blockers;
  std::vector<std::string> discover_urls;  // effective, read side
  std::vector<std::string> publish_urls;   // effective, write side
  std::string node_id;
  std::string identity_target;
  bool identity_exists = false;
  std::vector<A2ARecentTask> recent_tasks;  // newest first, at most 5
};

// Starts and stops the gateway, tests the registries, probes agent cards.
class A2AGatewayService {
 public:
  virtual ~A2AGatewayService() = default;
  virtual base::Result<A2AServeView> StartA2AGateway(const base::Context& ctx) = 0;
  virtual base::Result<A2AServeView> RestartA2AGateway(const base::Context& ctx) = 0;
  virtual base::Result<void> StopA2AGateway(const base::Context& ctx) = 0;
  virtual base::Result<A2ARegistryProbeView> TestA2ARegistry(const base::Context& ctx) = 0;
  virtual base::Result<A2ARegistryProbeView> TestA2APublishRegistry(const base::Context& ctx) = 0;
  // target: a peer's node id, an address, or "self".
  virtual base::Result<A2APeerProbeView> ProbeA2APeer(const base::Context& ctx,
                                                      const std::string& target) = 0;
};

// Offered beside the settings service by an object that has the gateway service only while the
// application runs the A2A service.
class A2AGatewaySource {
 public:
  virtual ~A2AGatewaySource() = default;
  virtual A2AGatewayService* A2AGateway() = 0;
};

// The gateway service the object offers now, or null.
template <typename Service>
A2AGatewayService* A2AGatewayOf(Service* service) {
  if (auto* source = dynamic_cast<A2AGatewaySource*>(service)) return source->A2AGateway();
  return dynamic_cast<A2AGatewayService*>(service);
}

}  // namespace oru::ui::tui
