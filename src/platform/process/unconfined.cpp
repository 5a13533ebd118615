#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "platform/process/spawner.h"

namespace oru::platform::process {
namespace {

using std::chrono::milliseconds;

// How long output is still read after the program ended, for children of it that hold the
// pipes; then what is left of its group is killed.
constexpr milliseconds kDrainAfterExit{100};

class UnconfinedProcess : public Process {
 public:
  UnconfinedProcess(base::Context ctx, SpawnRequest req)
      : ctx_(std::move(ctx)), req_(std::move(req)) {}

  ~UnconfinedProcess() override { on_cancel_.Stop(); }

  base::Result<void> Start() override {
    if (auto err = ctx_.Err()) return *err;
    base::ChildSpec spec;
    spec.argv.push_back(req_.command);
    spec.argv.insert(spec.argv.end(), req_.args.begin(), req_.args.end());
    spec.dir = req_.dir;
    spec.env = base::CurrentEnvironment();
    auto child = ORU_TRY(base::StartChild(spec));
    {
      std::lock_guard lock(mu_);
      child_ = std::move(child);
      pid_ = child_->Pid();
    }
    on_cancel_ = ctx_.OnCancel([this] {
      (void)Terminate();  // Wait reports how it ended
    });
    return base::Ok();
  }

  // The first caller reads the output and reaps the program on its own thread; later callers
  // wait for that.
  base::Result<void> Wait() override {
    std::unique_lock lock(mu_);
    if (!child_) return base::Error::New("process: not started");
    if (!pumping_) {
      pumping_ = true;
      lock.unlock();
      Pump();
      lock.lock();
    }
    done_cv_.wait(lock, [this] { return done_; });
    if (exit_code_ != 0) return base::Errorf("exit status {}", exit_code_);
    return base::Ok();
  }

  bool WaitDone(base::Duration d) override {
    std::unique_lock lock(mu_);
    return done_cv_.wait_for(lock, d, [this] { return done_; });
  }

  int ExitCode() const override {
    std::lock_guard lock(mu_);
    return done_ ? exit_code_ : -1;
  }

  int PID() const override { return pid_.load(); }

  base::Result<void> Terminate() override {
    std::lock_guard lock(mu_);
    if (child_ && !reaped_) child_->SignalGroup(SIGKILL);
    return base::Ok();
  }

 private:
  // Reads both pipes until the program has ended and they are drained, then reaps it.
  void Pump() {
    int out = child_->StdoutFd();
    int err = child_->StderrFd();
    for (int fd : {out, err}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::array<char, 65536> buf;
    auto drain = [&](int& fd, const ByteSink& sink) {
      while (fd >= 0) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
          if (sink) sink(std::string_view(buf.data(), static_cast<size_t>(n)));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        fd = -1;  // end of stream; the Child closes it
      }
    };
    bool exited = false;
    bool killed_rest = false;
    std::chrono::steady_clock::time_point drain_until{};
    while (out >= 0 || err >= 0 || !exited) {
      std::array<pollfd, 3> fds{};
      nfds_t n = 0;
      if (out >= 0) fds[n++] = {out, POLLIN, 0};
      if (err >= 0) fds[n++] = {err, POLLIN, 0};
      if (!exited) fds[n++] = {child_->PidFd(), POLLIN, 0};
      int timeout = -1;
      if (exited) {
        auto left = std::chrono::duration_cast<milliseconds>(drain_until -
                                                             std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
      } else if (child_->PidFd() < 0) {
        timeout = 10;
      }
      int ready = ::poll(fds.data(), n, timeout);
      if (ready < 0 && errno != EINTR) break;
      drain(out, req_.stdout_sink);
      drain(err, req_.stderr_sink);
      if (!exited && child_->Exited()) {
        exited = true;
        drain_until = std::chrono::steady_clock::now() + kDrainAfterExit;
        continue;
      }
      if (exited && ready == 0 && !killed_rest) {
        // Something the program left running still holds the pipes: it goes with the group.
        std::lock_guard lock(mu_);
        child_->SignalGroup(SIGKILL);
        killed_rest = true;
        drain_until = std::chrono::steady_clock::now() + milliseconds(1000);
      } else if (exited && ready == 0) {
        break;
      }
    }
    std::lock_guard lock(mu_);
    child_->SignalGroup(SIGKILL);  // the rest of the group ends with the leader
    child_->Wait(base::Context::Background());
    reaped_ = true;
    exit_code_ = child_->ExitCode();
    done_ = true;
    done_cv_.notify_all();
  }

  base::Context ctx_;
  SpawnRequest req_;
  mutable std::mutex mu_;
  std::condition_variable done_cv_;
  std::unique_ptr<base::Child> child_;
  std::atomic<int> pid_{0};
  bool reaped_ = false;
  bool done_ = false;
  int exit_code_ = -1;
  bool pumping_ = false;
  base::CancelRegistration on_cancel_;
};

class UnconfinedSpawner : public Spawner {
 public:
  base::Result<std::unique_ptr<Process>> Spawn(
      const base::Context& ctx, SpawnRequest request,
      const foundation::standard::ExecutionPolicySnapshot&) override {
    if (request.command.empty()) return base::Error::New("sandbox command is required");
    return std::unique_ptr<Process>(new UnconfinedProcess(ctx, std::move(request)));
  }
};

}  // namespace

std::unique_ptr<Spawner> NewUnconfinedSpawner() { return std::make_unique<UnconfinedSpawner>(); }

}  // namespace oru::platform::process
