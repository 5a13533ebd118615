#include "testkit/pty_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/signal.h"

namespace oru::testkit {

PtyTerminal::PtyTerminal(int cols, int rows) : screen_(cols, rows) {
  screen_.OnOutput([this](std::string_view b) {
    // Replies are written from inside Feed; the pty buffers them.
    if (master_ >= 0) {
      ssize_t ignored = write(master_, b.data(), b.size());
      (void)ignored;
    }
  });
}

PtyTerminal::~PtyTerminal() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  if (master_ >= 0) close(master_);
  if (reader_.joinable()) reader_.join();
}

base::Result<void> PtyTerminal::Start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(screen_.Cols());
  ws.ws_row = static_cast<unsigned short>(screen_.Rows());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = forkpty(&master_, nullptr, nullptr, &ws);
  if (pid < 0) return base::Errorf("forkpty: {}", std::strerror(errno));
  if (pid == 0) {
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    // As a terminal starts its programs, whatever the test runner ignores (a hang-up under nohup).
    base::DefaultSignalsForChild();
    execv(args[0], args.data());
    _exit(127);
  }
  pid_ = pid;
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  reader_ = std::thread([this] { ReadLoop(); });
  return base::Ok();
}

void PtyTerminal::ReadLoop() {
  char buf[65536];
  while (true) {
    ssize_t n = read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // EIO once the program and all its children closed the pty
    std::lock_guard lk(mu_);
    output_.append(buf, static_cast<size_t>(n));
    screen_.Feed(std::string_view(buf, static_cast<size_t>(n)));
    AnswerQueries();
  }
}

void PtyTerminal::Answer(std::string query, std::string reply) {
  if (query.empty()) return;
  std::lock_guard lk(mu_);
  answers_.push_back({std::move(query), std::move(reply)});
  AnswerQueries();
}

void PtyTerminal::AnswerQueries() {
  // In the order of their queries, as a terminal answers.
  std::vector<std::pair<size_t, const std::string*>> found;
  for (auto& a : answers_) {
    for (size_t at = output_.find(a.query, a.from); at != std::string::npos;
         at = output_.find(a.query, a.from)) {
      found.emplace_back(at, &a.reply);
      a.from = at + a.query.size();
    }
    // A query cut off at the end is found once the rest arrives.
    a.from = std::max(a.from, output_.size() - std::min(output_.size(), a.query.size() - 1));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  for (const auto& [at, reply] : found) {
    if (master_ < 0) break;
    ssize_t ignored = write(master_, reply->data(), reply->size());
    (void)ignored;
  }
}

void PtyTerminal::WithScreen(const std::function<void(VtermScreen&)>& fn) {
  std::lock_guard lk(mu_);
  fn(screen_);
}

bool PtyTerminal::WaitFor(const std::function<bool(VtermScreen&)>& pred,
                          std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    {
      std::lock_guard lk(mu_);
      if (pred(screen_)) return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool PtyTerminal::WaitForText(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitFor([&](VtermScreen& s) { return s.Text().find(text) != std::string::npos; }, timeout);
}

bool PtyTerminal::WaitForOutput(const std::function<bool(std::string_view)>& pred,
                                std::chrono::milliseconds timeout) {
  return WaitFor([&](VtermScreen&) { return pred(output_); }, timeout);
}

void PtyTerminal::SendBytes(std::string_view b) {
  ssize_t ignored = write(master_, b.data(), b.size());
  (void)ignored;
}

void PtyTerminal::TypeChar(uint32_t c, int mod) {
  std::lock_guard lk(mu_);
  screen_.TypeChar(c, mod);
}

void PtyTerminal::TypeKey(int key, int mod) {
  std::lock_guard lk(mu_);
  screen_.TypeKey(key, mod);
}

size_t PtyTerminal::Resize(int cols, int rows) {
  size_t taken = 0;
  {
    std::lock_guard lk(mu_);
    screen_.Resize(cols, rows);
    taken = output_.size();
  }
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ioctl(master_, TIOCSWINSZ, &ws);
  return taken;
}

termios PtyTerminal::Modes() const {
  termios t{};
  tcgetattr(master_, &t);
  return t;
}

std::string PtyTerminal::Output() {
  std::lock_guard lk(mu_);
  return output_;
}

int PtyTerminal::Wait(std::chrono::milliseconds timeout) {
  if (exited_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = status;
      // The reader ends when the last holder of the pty is gone; by then it took every byte.
      if (reader_.joinable()) reader_.join();
      return status;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      exited_ = true;
      status_ = status;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace oru::testkit
