#include "platform/sandbox/process.h"

#include <signal.h>
#include <sys/stat.h>

#include <future>

#include "base/gofmt.h"
#include "foundation/log/base_logger.h"
#include "foundation/standard/structured_error.h"
#include "platform/sandbox/manager.h"

namespace oru::platform::sandbox {

namespace standard = foundation::standard;
namespace log = foundation::log;

namespace {

base::Error StartError(const ExecRequest& req, const SandboxType& type, const base::Error& err) {
  if (!req.Dir.empty()) {
    struct stat st {};
    if (::stat(req.Dir.c_str(), &st) != 0) {
      auto se = standard::NewStructuredError(
          standard::kErrorClassPermanent, "process.working_directory",
          "working directory not found: " + req.Dir, standard::kRecoveryPauseUser);
      se.cause = err;
      return se.ToError();
    }
    if (!S_ISDIR(st.st_mode)) {
      auto se = standard::NewStructuredError(
          standard::kErrorClassPermanent, "process.working_directory",
          "working directory is not a directory: " + req.Dir, standard::kRecoveryPauseUser);
      se.cause = err;
      return se.ToError();
    }
  }
  if (type == standard::kSandboxNone) return err;
  auto se = standard::NewStructuredError(
      standard::kErrorClassPermanent, "sandbox.setup_failed",
      fmt::format("sandboxed process failed to start ({}): {}", type.String(), err.Message()),
      standard::kRecoveryPauseUser);
  se.cause = err;
  return se.ToError();
}

}  // namespace

Process::Process(base::Context ctx, PreparedCommand prepared, base::ProcessSpec spec,
                 ExecRequest req, ExecutionPolicySnapshot policy,
                 std::weak_ptr<SandboxManagerImpl> manager)
    : ctx_(std::move(ctx)),
      prepared_(std::move(prepared)),
      spec_(std::move(spec)),
      request_(std::move(req)),
      policy_(std::move(policy)),
      manager_(std::move(manager)),
      started_(base::Now()) {}

Process::~Process() {
  if (runner_.joinable()) {
    (void)Terminate();  // nobody is left to tell
    runner_.join();
  }
  finish();
}

void Process::onStarted(int pid) {
  pid_.store(pid);
  if (prepared_.after_start) {
    if (auto r = prepared_.after_start(pid); !r) {
      setup_error_ = r.error();
      ::kill(-pid, SIGKILL);
    }
  }
  if (setup_error_) return;
  if (auto m = manager_.lock()) {
    m->options_.logger.Debug("sandbox process started", log::Int("pid", pid),
                             log::String("sandbox_type", prepared_.type.String()));
  }
}

base::Result<void> Process::Start() {
  std::lock_guard lock(mu_);
  if (started_thread_) return base::Error::New("process already started");
  started_thread_ = true;
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> ready = started->get_future();
  spec_.on_started = [this, started](int pid) {
    onStarted(pid);
    started->set_value();
  };
  runner_ = std::thread([this, started] {
    auto r = base::RunProcess(ctx_, spec_);
    if (pid_.load() == 0) started->set_value();
    result_ = std::move(r);
    done_.store(true);
  });
  ready.wait();
  if (pid_.load() == 0) {
    runner_.join();
    joined_ = true;
    auto err = StartError(request_, prepared_.type, result_->error());
    finish();
    return err;
  }
  if (setup_error_) return *setup_error_;
  return {};
}

base::Result<void> Process::Wait() {
  {
    std::unique_lock lock(mu_);
    if (!started_thread_) return base::Error::New("process not started");
    if (in_caller_) {
      done_cv_.wait(lock, [this] { return done_.load(); });
    } else if (!joined_) {
      runner_.join();
      joined_ = true;
    }
  }
  finish();
  if (setup_error_) return *setup_error_;
  if (!*result_) return result_->error();
  if (auto failed = (*result_)->ExitError()) return *failed;
  return {};
}

// The caller waits anyway, so the command runs on its thread: no watcher thread to start.
base::Result<void> Process::Run() {
  {
    std::lock_guard lock(mu_);
    if (started_thread_) return base::Error::New("process already started");
    started_thread_ = true;
    in_caller_ = true;
  }
  spec_.on_started = [this](int pid) { onStarted(pid); };
  auto r = base::RunProcess(ctx_, spec_);
  {
    std::lock_guard lock(mu_);
    result_ = std::move(r);
    done_.store(true);
  }
  done_cv_.notify_all();
  if (pid_.load() == 0) {
    auto err = StartError(request_, prepared_.type, result_->error());
    finish();
    return err;
  }
  return Wait();
}

int Process::ExitCode() const {
  if (!done_.load() || !result_ || !*result_) return -1;
  return (*result_)->exit_code;
}

bool Process::TimedOut() const {
  return done_.load() && result_ && *result_ && (*result_)->timed_out;
}
bool Process::Cancelled() const {
  return done_.load() && result_ && *result_ && (*result_)->cancelled;
}

base::Result<void> Process::Terminate() {
  int pid = pid_.load();
  if (pid == 0 || done_.load()) {
    return base::Error::New("terminate process tree: the process has already finished");
  }
  if (auto m = manager_.lock()) m->options_.logger.Warn("process killed", log::Int("pid", pid));
  if (prepared_.terminate) {
    if (auto r = prepared_.terminate(pid); !r) {
      return base::Errorf("terminate process tree: {}", r.error());
    }
  }
  ::kill(-pid, SIGKILL);
  return {};
}

void Process::finish() {
  std::call_once(finish_once_, [this] {
    if (prepared_.cleanup) prepared_.cleanup();
    auto m = manager_.lock();
    if (!m) return;
    m->forget(this);
    const bool timed_out = TimedOut();
    if (timed_out) {
      m->options_.logger.Warn("process timeout", log::Int("pid", pid_.load()),
                              log::Duration("timeout", request_.Timeout));
    }
    auto duration = std::chrono::duration_cast<base::Duration>(base::Now() - started_);
    m->options_.logger.Debug("sandbox process exited", log::Int("pid", pid_.load()),
                             log::Int("exit_code", ExitCode()),
                             log::Duration("duration", duration));
    m->audit(policy_, prepared_.type, request_.Dir, kDecisionAllow, request_.Requested, ExitCode(),
             duration, timed_out);
  });
}

}  // namespace oru::platform::sandbox
