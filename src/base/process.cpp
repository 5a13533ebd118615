#include "base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/gofmt.h"
#include "base/signal.h"

extern char** environ;

namespace oru::base {
namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int err) {
  std::string s = ::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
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

// A close-on-exec pipe whose ends are above the standard descriptors, so that setting up the
// child's 0, 1 and 2 never overwrites one of them.
bool Pipe(Fd& read_end, Fd& write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  for (int& fd : p) {
    if (fd < 3) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      ::close(fd);
      fd = moved;
    }
  }
  read_end = Fd(p[0]);
  write_end = Fd(p[1]);
  return read_end.open() && write_end.open();
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// What the child reports through the status pipe when it cannot exec.
struct StartFailure {
  int step;  // 0 chdir, 1 exec, 2 set-up
  int err;
};

// One captured stream.
struct Stream {
  Fd fd;
  std::string* data = nullptr;
  uint64_t* total = nullptr;
  size_t cap = SIZE_MAX;
  const OutputSink* sink = nullptr;

  // Reads what is there; closes the stream at its end.
  void Drain() {
    std::array<char, 65536> buf;
    while (fd.open()) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        std::string_view chunk(buf.data(), static_cast<size_t>(n));
        *total += chunk.size();
        if (data->size() < cap) data->append(chunk.substr(0, cap - data->size()));
        if (sink != nullptr && *sink) (*sink)(chunk);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.Reset();
    }
  }
};

// Writes to a pipe the child may have closed: SIGPIPE is held back on this thread and a pending
// one is taken away, so a child that ignores its input cannot end this process.
class PipeWriter {
 public:
  PipeWriter(Fd fd, std::string_view data) : fd_(std::move(fd)), data_(data) {
    if (data_.empty()) fd_.Reset();
  }
  bool open() const { return fd_.open(); }
  int get() const { return fd_.get(); }

  void Write() {
    sigset_t pipe_set, old;
    ::sigemptyset(&pipe_set);
    ::sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    ::sigpending(&pending);
    const bool was_pending = ::sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    while (fd_.open() && !data_.empty()) {
      ssize_t n = ::write(fd_.get(), data_.data(), data_.size());
      if (n > 0) {
        data_.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      fd_.Reset();  // EPIPE and the like: the child does not read any more
    }
    if (data_.empty()) fd_.Reset();
    if (!was_pending) {
      const timespec zero{0, 0};
      while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

 private:
  Fd fd_;
  std::string_view data_;
};

std::vector<std::string> EnvStrings(const Environment& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Environment CurrentEnvironment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

Environment OverrideEnvironment(Environment env, const Environment& overrides) {
  for (const auto& [name, value] : overrides) {
    auto it = std::find_if(env.begin(), env.end(), [&](const auto& e) { return e.first == name; });
    if (it != env.end()) {
      it->second = value;
      env.erase(
          std::remove_if(std::next(it), env.end(), [&](const auto& e) { return e.first == name; }),
          env.end());
    } else {
      env.emplace_back(name, value);
    }
  }
  return env;
}

std::optional<std::string> LookupEnvironment(const Environment& env, std::string_view name) {
  for (const auto& [n, v] : env) {
    if (n == name) return v;
  }
  return std::nullopt;
}

const Error& ErrProgramNotFound() {
  static const Error err = Error::Sentinel("executable file not found in $PATH");
  return err;
}

Result<std::string> LookPath(std::string_view name, std::optional<std::string_view> path_list) {
  auto not_found = [&] { return Errorf("exec: {}: {}", Quote(name), ErrProgramNotFound()); };
  if (name.empty()) return not_found();
  if (name.find('/') != std::string_view::npos) {
    if (IsExecutableFile(std::string(name))) return std::string(name);
    return not_found();
  }
  std::string_view path;
  if (path_list) {
    path = *path_list;
  } else if (const char* p = std::getenv("PATH")) {
    path = p;
  }
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir);
      if (!candidate.ends_with('/')) candidate += '/';
      candidate += name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return not_found();
}

std::optional<Error> ProcessResult::ExitError() const {
  if (signal != 0) {
    const char* d = ::sigdescr_np(signal);
    std::string text = d != nullptr ? d : fmt::format("signal {}", signal);
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Error::New("signal: " + text);
  }
  if (exit_code != 0) return Errorf("exit status {}", exit_code);
  return std::nullopt;
}

namespace {

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void ChildMain(pid_t parent, int in_fd, int out_fd, int err_fd, int tty_fd,
                            int status_fd, const char* dir, const char* program, char* const* argv,
                            char* const* envp, const int* keep, size_t keep_count,
                            int cgroup_fd) {
  auto fail = [status_fd](int step) {
    StartFailure f{step, errno};
    [[maybe_unused]] ssize_t n = ::write(status_fd, &f, sizeof f);
    ::_exit(127);
  };
  if (tty_fd >= 0) {
    if (::setsid() < 0 || ::ioctl(tty_fd, TIOCSCTTY, 0) != 0) fail(2);
    in_fd = out_fd = err_fd = tty_fd;
  } else if (::setpgid(0, 0) != 0) {
    fail(2);
  }
  // Dies with the launcher thread, that is with this process, even when it is killed outright.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(2);
  if (::getppid() != parent) ::_exit(127);
  if (cgroup_fd >= 0 && ::write(cgroup_fd, "0", 1) != 1) fail(2);
  DefaultSignalsForChild();
  if (in_fd < 0) {
    in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) fail(2);
  }
  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) fail(2);
  // Descriptors some library opened without close-on-exec stay behind too.
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
  for (size_t i = 0; i < keep_count; ++i) {
    if (keep[i] > 2 && ::fcntl(keep[i], F_SETFD, 0) != 0) fail(2);
  }
  if (dir != nullptr && ::chdir(dir) != 0) fail(0);
  ::execve(program, argv, envp);
  fail(1);
  ::_exit(127);
}

// The one thread that forks every child of this process. It is never stopped, so it outlives
// every child, and their death signal stays tied to this process.
class ForkThread {
 public:
  static ForkThread& Get() {
    // Never destroyed: children may outlive statics. A forked copy of this process has no
    // launcher thread and gets its own.
    static std::atomic<ForkThread*> current{nullptr};
    ForkThread* t = current.load();
    while (t == nullptr || t->owner_ != ::getpid()) {
      auto* fresh = new ForkThread();
      if (current.compare_exchange_strong(t, fresh)) {
        fresh->Launch();
        return *fresh;
      }
      delete fresh;  // another caller won; t is its launcher now
    }
    return *t;
  }
  void Run(const std::function<void()>& fn) {
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    {
      std::lock_guard lock(mu_);
      tasks_.push_back([&] {
        fn();
        std::lock_guard l(done_mu);
        done = true;
        done_cv.notify_one();
      });
    }
    cv_.notify_one();
    std::unique_lock l(done_mu);
    done_cv.wait(l, [&] { return done; });
  }

 private:
  void Launch() {
    std::thread([this] {
      // No handler may run in a child that still shares this thread's memory; the children
      // reset every disposition and then unblock.
      sigset_t all;
      ::sigfillset(&all);
      ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
      while (true) {
        std::function<void()> task;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return !tasks_.empty(); });
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
        task();
      }
    }).detach();
  }
  const pid_t owner_ = ::getpid();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    SignalGroup(SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  CloseFd(pidfd_);
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
}

int Child::TakeStdin() { return std::exchange(stdin_fd_, -1); }
int Child::TakeStdout() { return std::exchange(stdout_fd_, -1); }
int Child::TakeStderr() { return std::exchange(stderr_fd_, -1); }

void Child::SignalGroup(int sig) {
  if (reaped_ || pid_ <= 0) return;
  if (pidfd_ >= 0) ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
  ::kill(-pid_, sig);
}

bool Child::Exited() const {
  if (reaped_) return true;
  siginfo_t info{};
  const int w = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  // ECHILD: something else reaped it (SIGCHLD ignored process-wide, say).
  return (w == 0 && info.si_pid == pid_) || (w < 0 && errno == ECHILD);
}

bool Child::Wait(const Context& ctx) {
  if (reaped_) return true;
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int wake_fd = wake.get();
  CancelRegistration on_cancel = ctx.OnCancel([wake_fd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  });
  while (!Exited()) {
    if (ctx.Done()) return false;
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // Without a pidfd the end is polled.
    const int timeout = pidfd_ >= 0 ? -1 : 10;
    if (::poll(pidfd_ >= 0 ? fds : fds + 1, pidfd_ >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) {
      return false;
    }
  }
  on_cancel.Stop();
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (got == pid_ && WIFEXITED(status)) {
    exit_code_ = WEXITSTATUS(status);
  } else if (got == pid_ && WIFSIGNALED(status)) {
    signal_ = WTERMSIG(status);
    exit_code_ = 128 + signal_;
  }
  return true;
}

// Starts children for StartChild and RunProcess once the program is found.
struct ChildLauncher {
  static Result<std::unique_ptr<Child>> Start(const ChildSpec& spec, const std::string& program);
};

Result<std::unique_ptr<Child>> StartChild(const ChildSpec& spec) {
  if (spec.argv.empty()) return Error::New("exec: no command");
  return ChildLauncher::Start(spec, ORU_TRY(LookPath(spec.argv[0])));
}

Result<std::unique_ptr<Child>> ChildLauncher::Start(const ChildSpec& spec,
                                                    const std::string& program) {
  const bool tty = spec.tty_fd >= 0;
  Fd in_r, in_w, out_r, out_w, err_r, err_w, status_r, status_w;
  if ((!tty && spec.pipe_stdin && !Pipe(in_r, in_w)) || (!tty && !Pipe(out_r, out_w)) ||
      (!tty && !spec.merge_stderr && !Pipe(err_r, err_w)) || !Pipe(status_r, status_w)) {
    return Errorf("pipe: {}", ErrnoText(errno));
  }
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv = Pointers(args);
  std::vector<std::string> env = EnvStrings(spec.env);
  std::vector<char*> envp = Pointers(env);
  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();

  pid_t pid = -1;
  int fork_errno = 0;
  ForkThread::Get().Run([&] {
    const pid_t parent = ::getpid();
    // vfork: no copy of this process's page tables, so the cost of a start does not grow with
    // the size of oru. The child only makes system calls until it execs or exits.
    pid = ::vfork();
    if (pid == 0) {
      ChildMain(parent, in_r.get(), out_w.get(), spec.merge_stderr ? out_w.get() : err_w.get(),
                spec.tty_fd, status_w.get(), dir, program.c_str(), argv.data(), envp.data(),
                spec.keep_fds.data(), spec.keep_fds.size(), spec.cgroup_fd);
    }
    fork_errno = errno;
    // The group exists from here on whatever the child got to do.
    if (pid > 0 && !tty) ::setpgid(pid, pid);
  });
  if (pid < 0) return Errorf("fork/exec {}: {}", program, ErrnoText(fork_errno));
  auto child = std::unique_ptr<Child>(new Child());
  child->pid_ = pid;
  child->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (child->pidfd_ >= 0) ::fcntl(child->pidfd_, F_SETFD, FD_CLOEXEC);
  in_r.Reset();
  out_w.Reset();
  err_w.Reset();
  status_w.Reset();

  StartFailure failure{};
  ssize_t got;
  while ((got = ::read(status_r.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof failure)) {
    child->Wait(Context::Background());
    switch (failure.step) {
      case 0: return Errorf("chdir {}: {}", spec.dir, ErrnoText(failure.err));
      case 1: return Errorf("fork/exec {}: {}", program, ErrnoText(failure.err));
      default: return Errorf("start {}: {}", program, ErrnoText(failure.err));
    }
  }
  // The handle owns copies; the originals close here.
  child->stdin_fd_ = in_w.open() ? ::fcntl(in_w.get(), F_DUPFD_CLOEXEC, 3) : -1;
  child->stdout_fd_ = out_r.open() ? ::fcntl(out_r.get(), F_DUPFD_CLOEXEC, 3) : -1;
  child->stderr_fd_ = err_r.open() ? ::fcntl(err_r.get(), F_DUPFD_CLOEXEC, 3) : -1;
  return child;
}

Result<ProcessResult> RunProcess(const Context& ctx, const ProcessSpec& spec) {
  const auto started = Clock::now();
  if (spec.argv.empty()) return Error::New("exec: no command");
  const std::string program = ORU_TRY(LookPath(spec.argv[0]));
  if (auto err = ctx.Err()) return *err;

  ChildSpec child_spec;
  child_spec.argv = spec.argv;
  child_spec.dir = spec.dir;
  child_spec.env = spec.env;
  child_spec.pipe_stdin = !spec.stdin_data.empty();
  child_spec.merge_stderr = spec.merge_stderr;
  child_spec.keep_fds = spec.keep_fds;
  child_spec.cgroup_fd = spec.cgroup_fd;
  const std::unique_ptr<Child> child = ORU_TRY(ChildLauncher::Start(child_spec, program));
  if (spec.on_started) spec.on_started(child->Pid());

  ProcessResult res;
  Stream out{Fd(child->TakeStdout()), &res.out, &res.out_bytes, spec.stdout_cap, &spec.on_stdout};
  Stream err{Fd(child->TakeStderr()), &res.err, &res.err_bytes, spec.stderr_cap, &spec.on_stderr};
  PipeWriter input(Fd(child->TakeStdin()), spec.stdin_data);
  for (int fd : {out.fd.get(), err.fd.get(), input.get()}) {
    if (fd >= 0) SetNonBlocking(fd);
  }

  const int pidfd = child->PidFd();
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int wake_fd = wake.get();
  CancelRegistration on_cancel;
  if (wake_fd >= 0) {
    on_cancel = ctx.OnCancel([wake_fd] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
    });
  }

  std::optional<Clock::time_point> deadline;
  if (spec.timeout > Duration::zero()) deadline = started + spec.timeout;
  std::optional<Clock::time_point> kill_at;      // SIGTERM was sent; SIGKILL follows then
  std::optional<Clock::time_point> drain_until;  // the program ended
  auto stop = [&](bool& why) {
    why = true;
    child->SignalGroup(SIGTERM);
    kill_at = Clock::now() + spec.kill_grace;
  };

  while (true) {
    const auto now = Clock::now();
    if (!drain_until && !kill_at) {
      if (ctx.Done()) {
        stop(res.cancelled);
      } else if (deadline && now >= *deadline) {
        stop(res.timed_out);
      }
    }
    if (kill_at && now >= *kill_at) {
      child->SignalGroup(SIGKILL);
      kill_at = Clock::time_point::max();
    }
    if (!drain_until && child->Exited()) {
      drain_until = now + spec.drain_after_exit;
      out.Drain();
      err.Drain();
    }
    if (drain_until && ((!out.fd.open() && !err.fd.open()) || now >= *drain_until || ctx.Done() ||
                        (deadline && now >= *deadline))) {
      break;
    }

    std::array<pollfd, 5> fds{};
    nfds_t n = 0;
    auto watch = [&](int fd, short events) {
      if (fd >= 0) fds[n++] = {fd, events, 0};
    };
    watch(out.fd.get(), POLLIN);
    watch(err.fd.get(), POLLIN);
    watch(input.get(), POLLOUT);
    if (!drain_until) watch(pidfd, POLLIN);
    if (!kill_at) watch(wake.get(), POLLIN);
    int wait_ms = -1;
    auto limit_to = [&](Clock::time_point t) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
      ms = std::max<int64_t>(ms, 0);
      if (wait_ms < 0 || ms < wait_ms) wait_ms = static_cast<int>(std::min<int64_t>(ms, 60000));
    };
    if (drain_until) limit_to(*drain_until);
    if (deadline && !kill_at) limit_to(*deadline);
    if (kill_at && *kill_at != Clock::time_point::max()) limit_to(*kill_at);
    // Without a pidfd (or eventfd) the child's end and the context are polled.
    if (!drain_until && (pidfd < 0 || !wake.open())) limit_to(now + std::chrono::milliseconds(20));
    if (::poll(fds.data(), n, wait_ms) < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out.fd.get()) {
        out.Drain();
      } else if (fds[i].fd == err.fd.get()) {
        err.Drain();
      } else if (fds[i].fd == input.get()) {
        input.Write();
      }
    }
  }
  on_cancel.Stop();
  // Whatever the program left behind in its group goes with it; the unreaped leader keeps the
  // group's id from being reused until then.
  if (!spec.leave_group || kill_at || !child->Exited()) child->SignalGroup(SIGKILL);
  child->Wait(Context::Background());
  res.elapsed = std::chrono::duration_cast<Duration>(Clock::now() - started);
  // Reaped elsewhere, how it ended is unknown, and not success.
  res.exit_code = child->Signal() != 0 ? -1 : child->ExitCode();
  res.signal = child->Signal();
  return res;
}

}  // namespace oru::base
