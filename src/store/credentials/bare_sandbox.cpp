#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/gofmt.h"
#include "foundation/standard/structured_error.h"
#include "store/credentials/sandbox.h"

extern char** environ;

namespace oru::store::credentials {
namespace {

namespace standard = foundation::standard;
using Clock = std::chrono::steady_clock;

// What the result keeps of each stream; the request's sinks see everything.
constexpr size_t kResultOutputCap = size_t{1} << 20;
// How long output pipes are drained after the program ended, for children that inherited them.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);

// The variables a child takes from this process; everything else stays behind.
constexpr std::array<const char*, 12> kBaseVariables = {
    "HOME", "USERPROFILE", "ORU_HOME", "LANG",  "LC_ALL", "PATH",
    "SYSTEMROOT", "TMPDIR", "TEMP", "TMP", "WINDIR", "COMSPEC"};
constexpr std::string_view kInheritedPrefix = "RIDUR_";

std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> vars;
  for (const char* name : kBaseVariables) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') vars[name] = v;
  }
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with(kInheritedPrefix)) continue;
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [k, v] : extra) vars[k] = v;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    Reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

base::Error ErrnoError(std::string_view what, int err) {
  return base::Error::New(fmt::format("{}: {}", what, std::strerror(err)));
}

base::Error StartError(const ExecRequest& req, int err) {
  if (!req.Dir.empty()) {
    struct stat st {};
    if (::stat(req.Dir.c_str(), &st) != 0) {
      standard::StructuredError se{standard::kErrorClassPermanent, "process.working_directory",
                                   "working directory not found: " + req.Dir,
                                   standard::kRecoveryPauseUser};
      se.cause = ErrnoError("stat " + req.Dir, errno);
      return se.ToError();
    }
    if (!S_ISDIR(st.st_mode)) {
      standard::StructuredError se{standard::kErrorClassPermanent, "process.working_directory",
                                   "working directory is not a directory: " + req.Dir,
                                   standard::kRecoveryPauseUser};
      return se.ToError();
    }
  }
  if (err == ENOENT && req.Command.find('/') == std::string::npos) {
    return base::Error::New(fmt::format("exec: {}: executable file not found in $PATH",
                                        base::Quote(req.Command)));
  }
  return ErrnoError("fork/exec " + req.Command, err);
}

// The program has ended (it may not be reaped yet).
bool Exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

void Append(std::string& buf, std::string_view chunk) {
  if (buf.size() >= kResultOutputCap) return;
  buf.append(chunk.substr(0, kResultOutputCap - buf.size()));
}

class BareSandboxManager final : public SandboxManager {
 public:
  base::Result<void> Run(const base::Context& ctx, ExecRequest req,
                         const standard::ExecutionPolicySnapshot& policy,
                         ExecResult& result) override;
};

base::Result<void> BareSandboxManager::Run(const base::Context& ctx, ExecRequest req,
                                           const standard::ExecutionPolicySnapshot& policy,
                                           ExecResult& result) {
  const auto started = Clock::now();
  result = ExecResult{};
  result.Sandbox = kSandboxNone;
  const auto& profile = policy.permission_profile;
  if (profile.id != standard::kPermissionProfileDangerFullAccess ||
      profile.enforcement != standard::kSandboxEnforcementDisabled) {
    // Judging paths and confining the child is the real sandbox's job.
    return base::Error::New(
        "sandbox: the bare runner only runs unconfined commands under full access");
  }
  if (req.Command.empty()) return base::Error::New("sandbox command is required");
  if (ctx.Done()) {
    return standard::StructuredError{standard::kErrorClassCancelled, "process.cancelled",
                                     "process was cancelled before completion",
                                     standard::kRecoveryAbort}
        .ToError();
  }

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return ErrnoError("pipe", errno);
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  std::vector<std::string> env = ChildEnvironment(req.Env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args;
  args.push_back(req.Command);
  args.insert(args.end(), req.Args.begin(), req.Args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_w.get(), 2);
  if (!req.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, req.Dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that the whole tree can be killed at once.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, req.Command.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return StartError(req, rc);
  out_w.Reset();
  err_w.Reset();

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  int wake_fd = wake.get();
  base::CancelRegistration on_cancel = ctx.OnCancel([wake_fd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  });

  std::optional<Clock::time_point> deadline;
  if (req.Timeout > base::Duration::zero()) deadline = started + req.Timeout;
  enum class Ending { kNone, kTimeout, kCancel } ending = Ending::kNone;
  bool exited = false;
  Clock::time_point drain_deadline{};
  auto kill_group = [pid] { ::kill(-pid, SIGKILL); };

  std::array<char, 65536> buf;
  auto pump = [&](Fd& fd, std::string& keep, const ByteSink& sink) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      Append(keep, chunk);
      if (sink) sink(chunk);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.Reset();
    }
  };

  while (true) {
    auto now = Clock::now();
    if (!exited && ending == Ending::kNone) {
      if (ctx.Done()) {
        ending = Ending::kCancel;
        kill_group();
      } else if (deadline && now >= *deadline) {
        ending = Ending::kTimeout;
        kill_group();
      }
    }
    if (!exited && Exited(pid)) {
      exited = true;
      drain_deadline = now + kDrainAfterExit;
    }
    if (exited && ((!out_r.open() && !err_r.open()) || now >= drain_deadline)) break;

    std::vector<pollfd> fds;
    if (out_r.open()) fds.push_back({out_r.get(), POLLIN, 0});
    if (err_r.open()) fds.push_back({err_r.get(), POLLIN, 0});
    if (!exited && pidfd.open()) fds.push_back({pidfd.get(), POLLIN, 0});
    if (wake.open()) fds.push_back({wake.get(), POLLIN, 0});
    int wait_ms = -1;
    auto limit_to = [&](Clock::time_point t) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
      if (ms < 0) ms = 0;
      if (wait_ms < 0 || ms < wait_ms) wait_ms = static_cast<int>(ms);
    };
    if (exited) limit_to(drain_deadline);
    else if (deadline && ending == Ending::kNone) limit_to(*deadline);
    if (!exited && !pidfd.open()) limit_to(now + std::chrono::milliseconds(20));
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) break;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == out_r.get()) {
        pump(out_r, result.Stdout, req.Stdout);
      } else if (p.fd == err_r.get()) {
        pump(err_r, result.Stderr, req.Stderr);
      } else if (p.fd == wake.get()) {
        uint64_t v;
        [[maybe_unused]] ssize_t n = ::read(wake.get(), &v, sizeof v);
      }
    }
  }
  on_cancel.Stop();
  // Whatever the program left behind in its group goes with it.
  kill_group();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.Duration = std::chrono::duration_cast<base::Duration>(Clock::now() - started);
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

  if (ending == Ending::kTimeout) {
    return standard::StructuredError{standard::kErrorClassTransient, "process.timeout",
                                     "process timed out after " + base::FormatDuration(req.Timeout),
                                     standard::kRecoveryReturnToModel}
        .ToError();
  }
  if (ending == Ending::kCancel) {
    return standard::StructuredError{standard::kErrorClassCancelled, "process.cancelled",
                                     "process was cancelled before completion",
                                     standard::kRecoveryAbort}
        .ToError();
  }
  if (WIFSIGNALED(status)) {
    const char* d = ::sigdescr_np(WTERMSIG(status));
    std::string text = d != nullptr ? d : fmt::format("signal {}", WTERMSIG(status));
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return base::Error::New("signal: " + text);
  }
  if (result.ExitCode != 0) {
    return base::Error::New(fmt::format("exit status {}", result.ExitCode));
  }
  return base::Ok();
}

}  // namespace

std::shared_ptr<SandboxManager> NewBareSandboxManager() {
  return std::make_shared<BareSandboxManager>();
}

}  // namespace oru::store::credentials
