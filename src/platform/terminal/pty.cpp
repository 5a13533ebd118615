// The Linux layer of terminals: a pseudo terminal from posix_openpt, the program as the leader
// of a new session with the terminal as its controlling terminal, killed with its group.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/process.h"
#include "platform/terminal/terminal.h"

namespace oru::platform::terminal {
namespace {

std::string ErrnoText() {
  std::string s = std::strerror(errno);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

class PtyProcess : public TermProcess {
 public:
  explicit PtyProcess(std::unique_ptr<base::Child> child) : child_(std::move(child)) {}

  base::Result<void> Start() override { return base::Ok(); }  // runs from its creation

  base::Result<void> Wait() override {
    // The end is awaited without the lock, so Terminate can reach the group meanwhile.
    pollfd p{child_->PidFd(), POLLIN, 0};
    while (!child_->Exited()) {
      if (p.fd < 0 || ::poll(&p, 1, p.fd < 0 ? 10 : -1) < 0) {
        if (errno != EINTR) ::usleep(10000);
      }
    }
    std::lock_guard lock(mu_);
    child_->Wait(base::Context::Background());
    waited_ = true;
    return base::Ok();
  }

  int ExitCode() override {
    std::lock_guard lock(mu_);
    return waited_ ? child_->ExitCode() : -1;
  }

  base::Result<void> Terminate() override {
    std::lock_guard lock(mu_);
    if (!waited_) child_->SignalGroup(SIGKILL);
    return base::Ok();
  }

 private:
  std::unique_ptr<base::Child> child_;
  std::mutex mu_;
  bool waited_ = false;
};

}  // namespace

Master::Master(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Master::~Master() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

base::Result<size_t> Master::Read(char* buf, size_t n) {
  while (true) {
    if (closed_) return base::Error::New("read terminal: closed");
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("read terminal: {}", ErrnoText());
    }
    if (closed_ || (fds[1].revents & POLLIN)) return base::Error::New("read terminal: closed");
    ssize_t got = ::read(fd_, buf, n);
    if (got > 0) return static_cast<size_t>(got);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got == 0) return base::Error::New("read terminal: end of stream");
    return base::Errorf("read terminal: {}", ErrnoText());
  }
}

base::Result<void> Master::Write(std::string_view data) {
  std::lock_guard lock(write_mu_);
  if (closed_) return base::Error::New("write terminal: closed");
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("write terminal: {}", ErrnoText());
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

void Master::Close() {
  closed_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
}

base::Result<PtyPair> openPTY(int rows, int cols) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return base::Errorf("open pseudo terminal: {}", ErrnoText());
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    auto err = base::Errorf("open pseudo terminal: {}", ErrnoText());
    ::close(master);
    return err;
  }
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    auto err = base::Errorf("open pseudo terminal {}: {}", name, ErrnoText());
    ::close(master);
    return err;
  }
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows < 1 ? 24 : rows);
  size.ws_col = static_cast<unsigned short>(cols < 1 ? 80 : cols);
  if (::ioctl(master, TIOCSWINSZ, &size) != 0) {
    auto err = base::Errorf("terminal size: {}", ErrnoText());
    ::close(slave);
    ::close(master);
    return err;
  }
  PtyPair pair;
  pair.master = std::make_shared<Master>(master);
  pair.slave = slave;
  std::weak_ptr<Master> weak = pair.master;
  pair.release = [weak]() -> base::Result<void> {
    if (auto m = weak.lock()) m->Close();
    return base::Ok();
  };
  return pair;
}

base::Result<std::unique_ptr<TermProcess>> startOnPTY(const PtyPair& pair, const std::string& shell,
                                                      const std::vector<std::string>& args,
                                                      const Config& config) {
  if (config.policy.permission_profile.enforcement ==
      foundation::standard::kSandboxEnforcementManaged) {
    return base::Error::New(
        "interactive terminals need the process started on a pseudo terminal, which the managed "
        "Linux sandbox's process path cannot pass; run with execution_preset full-access, or use "
        "a one-shot command");
  }
  if (pair.slave < 0) return base::Error::New("terminal has no pseudo terminal");
  base::ChildSpec spec;
  spec.argv.push_back(shell);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  if (!base::ascii::TrimSpace(config.cwd).empty()) spec.dir = config.cwd;
  spec.env = base::CurrentEnvironment();
  spec.tty_fd = pair.slave;
  auto child = base::StartChild(spec);
  if (!child) {
    std::string line;
    for (const auto& a : spec.argv) line += (line.empty() ? "" : " ") + a;
    return base::Errorf("start {}: {}", base::Quote(line), child.error());
  }
  return std::unique_ptr<TermProcess>(new PtyProcess(std::move(*child)));
}

std::vector<std::string> interactiveArgs(const std::string&) {
  // A shell whose input is a terminal is interactive by itself.
  return {};
}

}  // namespace oru::platform::terminal
