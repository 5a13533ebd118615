#include "platform/termui/tty.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace oru::platform::termui {

base::Result<Tty> Tty::Open(int input_fd) {
  if (isatty(input_fd)) return Tty(input_fd, false);
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open /dev/tty: {}", std::strerror(errno));
  return Tty(fd, true);
}

Tty::Tty(Tty&& o) noexcept : fd_(o.fd_), owned_(o.owned_), raw_(o.raw_), saved_(o.saved_) {
  o.fd_ = -1;
  o.owned_ = false;
  o.raw_ = false;
}

Tty::~Tty() {
  Restore();
  if (owned_ && fd_ >= 0) close(fd_);
}

base::Result<void> Tty::MakeRaw() {
  if (tcgetattr(fd_, &saved_) != 0) return base::Errorf("tcgetattr: {}", std::strerror(errno));
  termios raw = saved_;
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd_, TCSANOW, &raw) != 0)
    return base::Errorf("tcsetattr: {}", std::strerror(errno));
  raw_ = true;
  return base::Ok();
}

void Tty::Restore() {
  if (!raw_) return;
  tcsetattr(fd_, TCSANOW, &saved_);
  raw_ = false;
}

base::Result<std::pair<int, int>> Tty::Size() const {
  winsize ws{};
  if (ioctl(fd_, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) {
    return base::Errorf("terminal size unknown");
  }
  return std::pair<int, int>(ws.ws_col, ws.ws_row);
}

namespace {

constexpr int kFatal[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

struct Emergency {
  std::atomic<bool> armed{false};
  int tty_fd = -1;
  int out_fd = -1;
  termios modes{};
  char bytes[512]{};
  size_t len = 0;
  struct sigaction old[std::size(kFatal)]{};
};
Emergency g_emergency;

void OnFatal(int sig) {
  if (g_emergency.armed.exchange(false)) {
    ssize_t ignored = write(g_emergency.out_fd, g_emergency.bytes, g_emergency.len);
    (void)ignored;
    tcsetattr(g_emergency.tty_fd, TCSANOW, &g_emergency.modes);
  }
  for (size_t i = 0; i < std::size(kFatal); ++i) {
    if (kFatal[i] == sig) sigaction(sig, &g_emergency.old[i], nullptr);
  }
  raise(sig);
}

}  // namespace

void ArmEmergencyRestore(int tty_fd, const termios& modes, int out_fd, std::string_view bytes) {
  bool was = g_emergency.armed.exchange(false);
  g_emergency.tty_fd = tty_fd;
  g_emergency.out_fd = out_fd;
  g_emergency.modes = modes;
  g_emergency.len = std::min(bytes.size(), sizeof(g_emergency.bytes));
  std::memcpy(g_emergency.bytes, bytes.data(), g_emergency.len);
  if (!was) {
    struct sigaction sa {};
    sa.sa_handler = OnFatal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kFatal); ++i) sigaction(kFatal[i], &sa, &g_emergency.old[i]);
  }
  g_emergency.armed = true;
}

void DisarmEmergencyRestore() {
  if (!g_emergency.armed.exchange(false)) return;
  for (size_t i = 0; i < std::size(kFatal); ++i) sigaction(kFatal[i], &g_emergency.old[i], nullptr);
}

}  // namespace oru::platform::termui
