// Close of the App: every service once, in a fixed order, all failures joined.
#include <filesystem>
#include <system_error>

#include "app/internal/stages.h"

namespace oru::app {

namespace fs = std::filesystem;

namespace {

constexpr auto kComponent = "bootstrap";
// One budget for the whole shutdown, not five seconds per step. Only the telemetry and profiler
// steps are handed the context that carries it.
constexpr auto kShutdownDeadline = std::chrono::seconds(5);

// Turns a result into the form a close step returns, where an empty optional means success.
std::optional<base::Error> errOf(const base::Result<void>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace

// Builds the list without closing anything; a service that was not set up adds no step. The list
// order is the closing order, with the database last because the sessions are stored through it.
// The steps hold the App and the context by reference, so both must outlive the list.
std::vector<closeStep> closeSteps(App& a, const base::Context& ctx) {
  std::vector<closeStep> steps;
  auto add = [&](std::string name, std::function<std::optional<base::Error>()> fn) {
    steps.push_back({std::move(name), std::move(fn)});
  };
  if (a.HotReload) {
    add("hot reload", [&a]() -> std::optional<base::Error> {
      a.HotReload->Stop();
      return std::nullopt;
    });
  }
  if (a.GitBranch) {
    add("git watcher", [&a] {
      a.GitBranch->Close();
      return std::nullopt;
    });
  }
  if (a.Runtime) add("runtime", [&a] { return errOf(a.Runtime->Close()); });
  if (a.TerminalManager)
    add("terminals", [&a] {
      (void)a.TerminalManager->Close();  // nothing to report: its sessions simply end
      return std::nullopt;
    });
  // Either object is reason enough for the step, so CodeMode has to be tested again inside it.
  if (a.CodeMode || a.CodeModeSvc) {
    add("code graphs", [&a]() -> std::optional<base::Error> {
      if (a.CodeMode) a.CodeMode->CloseGraphDatabase();
      a.CloseAllCodeGraphs();
      return std::nullopt;
    });
  }
  if (a.Observability) {
    add("telemetry", [&a, &ctx] { return errOf(a.Observability.Close(ctx)); });
  }
  if (a.Profiler) add("profiler", [&a, &ctx] { return errOf(a.Profiler.Stop(ctx)); });
  if (a.ProcessManager) {
    // The reaper is stopped before the manager it accompanies is closed; the sandbox step does the
    // same with its detection and probe. Only the manager's own result is reported.
    add("processes", [&a] {
      if (a.reaper_) a.reaper_->stop();
      return errOf(a.ProcessManager->Close());
    });
  }
  if (a.SandboxManager) {
    add("sandbox", [&a] {
      a.stopDetection_();
      if (a.sandboxProbe_) a.sandboxProbe_->stop();
      return errOf(a.SandboxManager->Close());
    });
  }
  if (a.Sessions) add("sessions", [&a] { return errOf(a.Sessions->CloseAll()); });
  if (!a.PrivateTemp.empty()) {
    add("private temp", [&a]() -> std::optional<base::Error> {
      std::error_code ec;
      // A folder that is already gone is not an error for remove_all, so only a real failure to
      // delete is reported.
      fs::remove_all(a.PrivateTemp, ec);
      if (ec) return base::Errorf("remove private temp {}: {}", a.PrivateTemp, ec.message());
      return std::nullopt;
    });
  }
  if (a.Database) add("database", [&a] { return errOf(a.Database->Close()); });
  return steps;
}

// A failing step does not stop the ones after it. The errors are collected in step order, joined,
// logged once and returned.
std::optional<base::Error> runCloseSteps(const std::vector<closeStep>& steps,
                                         const log::BaseLogger& logger) {
  std::vector<base::Error> errs;
  for (const auto& step : steps) {
    if (auto e = step.run()) errs.push_back(*e);
  }
  if (errs.empty()) {
    logger.Info("shutdown completed", log::String("component", kComponent));
    return std::nullopt;
  }
  base::Error joined = base::Error::Join(errs);
  logger.Error("shutdown failed", log::String("component", kComponent), log::Err(joined));
  return joined;
}

// The first call does the work and concurrent callers wait for it. Later calls run nothing and
// return the same stored outcome from closeErr_.
base::Result<void> App::Close() {
  std::call_once(closeOnce_, [this] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kShutdownDeadline);
    Logger.Info("graceful shutdown started", log::String("component", kComponent));
    std::vector<base::Error> errs;
    if (auto e = runCloseSteps(closeSteps(*this, ctx), Logger)) errs.push_back(*e);
    // The log is closed last because the steps and their summary still write to it. Its own
    // failure therefore appears only in the returned error.
    if (LogCloser) {
      if (auto r = LogCloser(); !r) errs.push_back(r.error());
    }
    cancel();
    if (!errs.empty()) closeErr_ = base::Error::Join(errs);
  });
  if (closeErr_) return *closeErr_;
  return base::Ok();
}

// Closes an App that nobody closed explicitly; after an explicit Close this does nothing. The
// error is dropped, since a destructor has no way to return it.
App::~App() { (void)Close(); }

// The thread owns its copies of the context and the function. The context derives from the parent,
// so cancelling either the parent or this task reaches fn.
backgroundTask::backgroundTask(const base::Context& parent,
                               std::function<void(const base::Context&)> fn) {
  auto [ctx, cancel] = base::WithCancel(parent);
  cancel_ = cancel;
  thread_ = std::thread([ctx = ctx, fn = std::move(fn)] { fn(ctx); });
}

// Cancels first, then waits, so fn must return once its context is cancelled or this call blocks.
// A repeated call finds nothing left to join.
void backgroundTask::stop() {
  cancel_();
  if (thread_.joinable()) thread_.join();
}

// Returns a copy made under the shared lock, so the caller can read it without locking.
// ConfigRevision takes the lock separately, so a change may fall between the two calls.
config::AppConfig App::ConfigSnapshot() const {
  std::shared_lock lk(configMu_);
  return Config;
}

uint64_t App::ConfigRevision() const {
  std::shared_lock lk(configMu_);
  return configRevision_;
}

// Returns false both when there is no notice channel and when the channel does not take the text.
bool App::OfferNotice(std::string text) {
  if (!Notices) return false;
  return Notices->TrySend(std::move(text));
}

}  // namespace oru::app
