// The facade's A2A gateway services and the A2A part of the settings snapshot, over the
// application's A2A operations.
#include "ui/controlplane/a2a.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/gofmt.h"
#include "ui/controlplane/facade.h"

namespace oru::ui::controlplane {

namespace fs = std::filesystem;

namespace {

constexpr auto kServeStateMaxAge = std::chrono::hours(24 * 7);
constexpr size_t kRecentTasks = 5;

bool ProcessRunning(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string SecondsRFC3339(base::TimePoint t, int offset) {
  return base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(t), offset);
}

tui::A2ARegistryProbeView RegistryView(const A2ARegistryResult& r) {
  return {.url = r.url,
          .reachable = r.reachable,
          .agents = r.agents,
          .generation = r.generation,
          .error = r.error};
}

std::optional<tui::A2AServeView> ServeViewFromStatus(const A2AGatewayStatus& g) {
  if (!g.running && !g.stale) return std::nullopt;
  tui::A2AServeView v{.running = g.running,
                      .stale = g.stale,
                      .managed = g.managed,
                      .pid = g.pid,
                      .listening = g.listen,
                      .advertise_url = g.advertise_url,
                      .publish = g.publish,
                      .registered = g.registered,
                      .last_error = g.last_error,
                      .log_path = g.log_path};
  if (g.started_at) {
    v.started_at = SecondsRFC3339(*g.started_at, base::LocalOffsetSeconds(*g.started_at));
  }
  return v;
}

base::Error NoA2AService() { return base::Error::New("app is not initialized"); }

}  // namespace

bool A2AServeState::Alive(base::TimePoint now) const {
  if (pid <= 0 || !started_at) return false;
  if (now - *started_at > kServeStateMaxAge) return false;
  return ProcessRunning(pid);
}

tui::A2AServeView ServeViewFromState(const A2AServeState& state, base::TimePoint now) {
  return {.running = state.Alive(now),
          .managed = state.managed_by > 0,
          .pid = state.pid,
          .listening = state.listen,
          .advertise_url = state.advertise_url,
          .started_at = state.started_at ? SecondsRFC3339(*state.started_at, 0) : "",
          .publish = state.publish,
          .registered = state.registered,
          .last_error = state.last_error};
}

base::Result<A2AOperations*> Facade::a2aOperations() const {
  if (!app_) return base::Error::New("application settings are unavailable");
  A2AOperations* ops = app_->A2A();
  if (!ops) return NoA2AService();
  return ops;
}

tui::A2AGatewayService* Facade::A2AGateway() { return app_ && app_->A2A() ? this : nullptr; }

base::Result<tui::A2AServeView> Facade::StartA2AGateway(const base::Context& ctx) {
  A2AOperations* ops = ORU_TRY(a2aOperations());
  A2AServeState state = ORU_TRY(ops->StartA2AGateway(ctx));
  return ServeViewFromState(state, base::Now());
}

base::Result<tui::A2AServeView> Facade::RestartA2AGateway(const base::Context& ctx) {
  A2AOperations* ops = ORU_TRY(a2aOperations());
  A2AServeState state = ORU_TRY(ops->RestartA2AGateway(ctx));
  return ServeViewFromState(state, base::Now());
}

base::Result<void> Facade::StopA2AGateway(const base::Context& ctx) {
  A2AOperations* ops = ORU_TRY(a2aOperations());
  return ops->StopA2AGateway(ctx);
}

base::Result<tui::A2ARegistryProbeView> Facade::TestA2ARegistry(const base::Context& ctx) {
  A2AOperations* ops = ORU_TRY(a2aOperations());
  A2ARegistryResult r = ORU_TRY(ops->A2ARegistryTest(ctx));
  return RegistryView(r);
}

base::Result<tui::A2ARegistryProbeView> Facade::TestA2APublishRegistry(const base::Context& ctx) {
  A2AOperations* ops = ORU_TRY(a2aOperations());
  A2ARegistryResult r = ORU_TRY(ops->A2APublishRegistryTest(ctx));
  return RegistryView(r);
}

base::Result<tui::A2APeerProbeView> Facade::ProbeA2APeer(const base::Context& ctx,
                                                         const std::string& target) {
  A2AOperations* ops = ORU_TRY(a2aOperations());
  A2ACard card = ORU_TRY(ops->A2AProbe(ctx, target));
  return tui::A2APeerProbeView{.target = target,
                               .url = card.url,
                               .reachable = card.reachable,
                               .status = card.status_code,
                               .problems = card.problems,
                               .error = card.error};
}

tui::A2ASettings Facade::a2aSettings(const base::Context& ctx,
                                     const foundation::config::A2AConfig& section) {
  tui::A2ASettings s;
  s.config = section;
  A2AOperations* ops = app_ ? app_->A2A() : nullptr;
  if (!ops) return s;
  A2AStatus status = ops->Status();
  s.node_id = status.node_id;
  s.identity_target = status.identity_target;
  s.identity_exists = status.identity_exists;
  s.discover_urls = status.discover_urls;
  s.publish_urls = status.publish_urls;
  s.blockers = status.blockers;
  s.serve = ServeViewFromStatus(status.gateway);
  s.topology = ops->TopologyView(ctx);

  const fs::path store = fs::path(app_->OruDir()) / "a2a" / "tasks.db";
  std::error_code ec;
  if (!fs::exists(store, ec)) return s;
  auto tasks = ops->ReadTasks(store.string());
  if (!tasks) return s;
  tui::A2ATaskCounters counters;
  for (const auto& t : *tasks) {
    if (t.state == "completed") {
      ++counters.completed;
    } else if (t.state == "failed") {
      ++counters.failed;
    } else if (t.state == "canceled") {
      ++counters.canceled;
    } else {
      ++counters.open;
    }
  }
  s.tasks = counters;
  for (size_t i = 0; i < tasks->size() && i < kRecentTasks; ++i) {
    const auto& t = (*tasks)[i];
    s.recent_tasks.push_back(
        {.id = t.task_id, .state = t.state, .profile = t.profile, .error = t.error});
  }
  return s;
}

}  // namespace oru::ui::controlplane
