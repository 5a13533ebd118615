/*
 * Starts a program with posix_spawn and collects its output in a single poll loop. The loop
 * watches the output pipes, a pidfd for the child's end and an eventfd that the context's cancel
 * callback writes to. Cancellation kills the process group, but the loop goes on until the child
 * is reaped, so a result is returned only after its end. Failures before the start return early,
 * with exit_code still -1.
 */
#include "platform/gitworktree/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <set>

#include "base/gofmt.h"

extern char** environ;

namespace oru::platform::gitworktree::internal {
namespace {

// The first letter is lowered so that the text fits after a prefix: ENOENT gives "no such file or
// directory".
std::string ErrnoText(int err) {
  std::string s = ::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// Folders usually carry the execute permission too, hence the test for a regular file; stat
// follows symbolic links.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Inherited entries whose name is in extra are dropped first, because a program given two entries
// of one name may use either.
std::vector<std::string> BuildEnv(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::set<std::string> replaced;
  for (const auto& [name, value] : extra) replaced.insert(name);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (replaced.count(name) == 0) env.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// One captured stream.
struct Stream {
  // -1 marks a stream that is closed or was never opened; Drain and Close then do nothing.
  int fd = -1;
  std::string* data = nullptr;
  uint64_t* total = nullptr;
  size_t keep = SIZE_MAX;

  // Reads what is there; false once the stream reached its end or failed.
  bool Drain() {
    char buf[65536];
    // Reads until the pipe is empty, which needs a non-blocking fd: a blocking read would hang
    // here while the child is silent.
    while (fd >= 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        *total += static_cast<uint64_t>(n);
        // Reading goes on past the limit, or the child would block on a full pipe. With keep at
        // 1000 and 600 bytes held, a read of 500 appends 400 and counts 500.
        if (data->size() < keep) {
          data->append(buf, std::min(static_cast<size_t>(n), keep - data->size()));
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      // At the end or on an error the fd is closed, so that poll does not report the same hang-up
      // again and again.
      Close();
      return false;
    }
    return false;
  }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Destroys the spawn attributes and file actions on every return path of RunProcess.
class SpawnAttrs {
 public:
  SpawnAttrs() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttrs() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Expects the status of a child that ended by a signal or by exiting: SIGKILL gives "signal:
// killed", exit code 3 gives "exit status 3".
base::Error WaitStatusError(int status) {
  if (WIFSIGNALED(status)) {
    return base::Error::New("signal: " + [&] {
      const char* s = ::strsignal(WTERMSIG(status));
      std::string text = s ? s : "unknown signal";
      if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
      return text;
    }());
  }
  return base::Errorf("exit status {}", WEXITSTATUS(status));
}

}  // namespace

std::string LookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : "";
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env ? path_env : "";
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // Empty and relative PATH entries would find programs in the working folder.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    // "/usr/bin:/bin" loses its first 9 bytes here, the colon included, and leaves "/bin" for the
    // next round.
    path.remove_prefix(colon + 1);
  }
  return "";
}

ProcessResult RunProcess(const base::Context& ctx, const ProcessSpec& spec) {
  ProcessResult res;
  if (spec.argv.empty()) {
    res.error = base::Error::New("exec: no command");
    return res;
  }
  // posix_spawn does no PATH search, so the path is settled here, with this process's PATH and not
  // one given in spec.env.
  const std::string program = LookPath(spec.argv[0]);
  if (program.empty()) {
    res.not_found = true;
    res.error =
        base::Errorf("exec: {}: executable file not found in $PATH", base::Quote(spec.argv[0]));
    return res;
  }
  if (auto err = ctx.Err()) {
    res.error = *err;
    return res;
  }

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      (!spec.merge_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    // errno is saved first, as close may change it. The -1 entries are pipes that were not opened.
    int e = errno;
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    res.error = base::Errorf("pipe: {}", ErrnoText(e));
    return res;
  }

  SpawnAttrs sa;
  ::posix_spawn_file_actions_addopen(&sa.actions_, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&sa.actions_, out_pipe[1], 1);
  ::posix_spawn_file_actions_adddup2(&sa.actions_, spec.merge_stderr ? out_pipe[1] : err_pipe[1],
                                     2);
  if (!spec.dir.empty()) ::posix_spawn_file_actions_addchdir_np(&sa.actions_, spec.dir.c_str());
  // Own process group, so that a time-out kills what the program started too; default signal
  // handling and an empty mask whatever this process uses.
  sigset_t all, none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  ::posix_spawnattr_setpgroup(&sa.attr_, 0);
  ::posix_spawnattr_setsigdefault(&sa.attr_, &all);
  ::posix_spawnattr_setsigmask(&sa.attr_, &none);
  ::posix_spawnattr_setflags(
      &sa.attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // envp and argv hold pointers into env and args, so both vectors must stay alive and unchanged
  // until posix_spawn returns.
  std::vector<std::string> env = BuildEnv(spec.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = spec.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &sa.actions_, &sa.attr_, argv.data(), envp.data());
  ::close(out_pipe[1]);
  // The parent gives up its write ends, otherwise the read ends would never report the end of the
  // stream.
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  // posix_spawn returns the error number itself and does not report it through errno.
  if (rc != 0) {
    ::close(out_pipe[0]);
    if (err_pipe[0] >= 0) ::close(err_pipe[0]);
    res.error = spec.dir.empty()
                    ? base::Errorf("fork/exec {}: {}", program, ErrnoText(rc))
                    : base::Errorf("fork/exec {} in {}: {}", program, spec.dir, ErrnoText(rc));
    return res;
  }

  Stream out{out_pipe[0], &res.out, &res.out_bytes, spec.keep_stdout};
  Stream err{err_pipe[0], &res.err, &res.err_bytes, spec.keep_stderr};
  for (Stream* s : {&out, &err}) {
    if (s->fd >= 0) ::fcntl(s->fd, F_SETFL, ::fcntl(s->fd, F_GETFL) | O_NONBLOCK);
  }

  // The pidfd turns readable when the child ends, so one poll can wait for output and exit
  // together. It is -1 where the kernel lacks the call.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  bool killed = false;
  int status = 0;
  bool reaped = false;
  {
    // Declared inside this block so that the registration is gone before wake, which its callback
    // writes to, is closed.
    base::CancelRegistration reg;
    if (wake >= 0) {
      reg = ctx.OnCancel([wake] {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
      });
    }
    while (!reaped) {
      pollfd fds[4];
      int n = 0;
      // The slot of fd in fds, or -1 when it is not watched.
      auto watch = [&](int fd, bool on) {
        if (fd < 0 || !on) return -1;
        fds[n] = {fd, POLLIN, 0};
        return n++;
      };
      const int out_i = watch(out.fd, true);
      const int err_i = watch(err.fd, true);
      const int pid_i = watch(pidfd, true);
      // The eventfd is never read and stays readable, so watching it after the kill would make the
      // loop spin.
      const int wake_i = watch(wake, !killed);
      // Without a pidfd (or eventfd) the child's end and the context are polled.
      int timeout = (pidfd < 0 || wake < 0) ? 20 : -1;
      int pr = ::poll(fds, static_cast<nfds_t>(n), timeout);
      // An interrupted poll leaves every revents at 0, so the round goes on with only the context
      // and, without a pidfd, the child checked. Another error leaves the loop for the forced kill
      // below.
      if (pr < 0 && errno != EINTR) break;
      if (out_i >= 0 && fds[out_i].revents != 0) out.Drain();
      if (err_i >= 0 && fds[err_i].revents != 0) err.Drain();
      if (!killed && (ctx.Done() || (wake_i >= 0 && fds[wake_i].revents != 0))) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        killed = true;
      }
      bool exited = false;
      if (pid_i >= 0 && fds[pid_i].revents != 0) {
        // A readable pidfd only announces the end; waitpid below still has to collect the status
        // and remove the zombie.
        exited = true;
      } else if (pidfd < 0) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
          reaped = true;
          exited = true;
        }
      }
      if (exited) {
        // The child's end ends the run: whatever it wrote is in the pipes now. Anything its
        // own children still hold open is not waited for.
        out.Drain();
        err.Drain();
        if (!reaped) {
          while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
          }
          reaped = true;
        }
      }
    }
  }
  // Reached only when poll failed: the child is killed first so that the blocking waitpid is sure
  // to return.
  if (!reaped) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  out.Close();
  err.Close();
  if (pidfd >= 0) ::close(pidfd);
  if (wake >= 0) ::close(wake);

  // A child ended by a signal has no exit code and keeps the -1.
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) res.error = WaitStatusError(status);
  return res;
}

}  // namespace oru::platform::gitworktree::internal
