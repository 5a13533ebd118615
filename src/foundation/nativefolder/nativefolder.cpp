#include "foundation/nativefolder/nativefolder.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"

extern char** environ;

namespace oru::foundation::nativefolder {
namespace {

constexpr std::string_view kTitle = "选择 oru 工作区文件夹";

std::string TrimSpace(std::string_view s) { return std::string(base::ascii::TrimSpace(s)); }

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// The first executable file named name in the folders of PATH.
std::string LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

struct RunResult {
  std::string out;
  std::string err;
  std::optional<base::Error> failure;
};

// Runs argv with its output captured; the child is killed when ctx ends.
RunResult Run(const base::Context& ctx, const std::vector<std::string>& argv) {
  RunResult res;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    res.failure = base::Error::New(fmt::format("pipe: {}", std::strerror(errno)));
    return res;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    res.failure = base::Error::New(fmt::format("pipe: {}", std::strerror(errno)));
    ::close(out[0]);
    ::close(out[1]);
    return res;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    res.failure = base::Error::New(fmt::format("fork/exec {}: {}", argv[0], std::strerror(rc)));
    return res;
  }

  // The child is not reaped before the registration is stopped, so a kill never hits a reused
  // process id.
  auto registration = ctx.OnCancel([pid] { ::kill(pid, SIGKILL); });

  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&res.out, &res.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  registration.Stop();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (ctx.Done()) {
    res.failure = *ctx.Err();
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    res.failure = base::Error::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    res.failure = base::Error::New(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  }
  return res;
}

}  // namespace

const base::Error& ErrFolderSelectionCancelled() {
  static const base::Error e = base::Error::Sentinel("folder selection cancelled");
  return e;
}

const base::Error& ErrNoNativeFolderDialog() {
  static const base::Error e =
      base::Error::Sentinel("no native folder dialog is available on this host");
  return e;
}

base::Result<std::string> Pick(const base::Context& ctx, std::string_view initial_dir) {
  const std::string zenity = LookPath("zenity");
  if (zenity.empty()) return ErrNoNativeFolderDialog();
  // A dialog needs a desktop session to show on.
  if (!EnvSet("DISPLAY") && !EnvSet("WAYLAND_DISPLAY")) return ErrNoNativeFolderDialog();

  // Arguments go to the program as they are, so no folder name can break out of its place.
  std::vector<std::string> argv = {zenity, "--file-selection", "--directory",
                                   fmt::format("--title={}", kTitle)};
  std::string initial = TrimSpace(initial_dir);
  if (!initial.empty()) {
    if (!initial.ends_with('/')) initial += '/';
    argv.push_back("--filename=" + initial);
  }
  RunResult run = Run(ctx, argv);
  std::string out = TrimSpace(run.out);
  if (run.failure) {
    // The dialog answers a cancel with exit status 1 and nothing on its output.
    if (!ctx.Done() && out.empty() && run.failure->Message() == "exit status 1") {
      return ErrFolderSelectionCancelled();
    }
    return base::Errorf("zenity: {}: {}", *run.failure, TrimSpace(run.err));
  }
  if (out.empty()) return ErrFolderSelectionCancelled();
  return out;
}

}  // namespace oru::foundation::nativefolder
