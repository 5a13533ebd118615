// The application's A2A operations as the facade reaches them, and the records of the A2A
// service they return. The application offers them once it runs an A2A service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "foundation/config/a2a_patch.h"
#include "ui/tui/a2a_services.h"

namespace oru::ui::controlplane {

// The gateway's state file, serve.json.
struct A2AServeState {
  std::string listen;
  std::string advertise_url;
  std::optional<base::TimePoint> started_at;
  int64_t pid = 0;
  bool publish = false;
  bool registered = false;
  std::string last_error;
  int64_t managed_by = 0;  // process id of the managing process; 0 when none

  // A process id above 0, a start time at most 7 days before now, and that process running.
  bool Alive(base::TimePoint now) const;
};

struct A2AGatewayStatus {
  bool running = false;
  bool stale = false;
  bool managed = false;
  int64_t pid = 0;
  std::string listen;
  std::string advertise_url;
  std::optional<base::TimePoint> started_at;
  bool publish = false;
  bool registered = false;
  std::string last_error;
  std::string log_path;
};

struct A2AStatus {
  std::string node_id;
  std::string identity_target;
  bool identity_exists = false;
  std::vector<std::string> discover_urls;
  std::vector<std::string> publish_urls;
  std::vector<tui::A2ABlockerView> blockers;
  A2AGatewayStatus gateway;
};

// One registry connection test; an unreachable registry is reported here, not as an error.
struct A2ARegistryResult {
  std::string url;
  bool reachable = false;
  int64_t agents = 0;
  uint64_t generation = 0;
  std::string error;
};

// One fetched and checked agent card.
struct A2ACard {
  std::string url;
  bool reachable = false;
  int status_code = 0;
  std::vector<std::string> problems;
  std::string error;
};

// One inbound task of the task store.
struct A2ATaskRecord {
  std::string task_id;
  std::string state;
  std::string profile;
  std::string error;
};

class A2AOperations {
 public:
  virtual ~A2AOperations() = default;
  virtual A2AStatus Status() = 0;
  // The cached view; null until the first refresh has finished.
  virtual std::shared_ptr<const tui::A2ATopologyView> TopologyView(const base::Context& ctx) = 0;
  // Validates, writes the a2a section and reconciles the running node, rolling back on failure.
  virtual base::Result<void> ApplyA2APatch(const base::Context& ctx,
                                           const foundation::config::A2APatch& patch) = 0;
  virtual base::Result<A2AServeState> StartA2AGateway(const base::Context& ctx) = 0;
  virtual base::Result<A2AServeState> RestartA2AGateway(const base::Context& ctx) = 0;
  virtual base::Result<void> StopA2AGateway(const base::Context& ctx) = 0;
  virtual base::Result<A2ARegistryResult> A2ARegistryTest(const base::Context& ctx) = 0;
  virtual base::Result<A2ARegistryResult> A2APublishRegistryTest(const base::Context& ctx) = 0;
  virtual base::Result<A2ACard> A2AProbe(const base::Context& ctx, const std::string& target) = 0;
  // The task store at path, newest first; a missing file gives no tasks.
  virtual base::Result<std::vector<A2ATaskRecord>> ReadTasks(const std::string& path) = 0;
};

// The gateway view a start or restart answers with: times in UTC.
tui::A2AServeView ServeViewFromState(const A2AServeState& state, base::TimePoint now);

}  // namespace oru::ui::controlplane
