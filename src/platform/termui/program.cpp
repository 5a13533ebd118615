#include "platform/termui/program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/crypto.h"
#include "platform/termui/decoder.h"
#include "platform/termui/tty.h"

extern char** environ;

namespace oru::platform::termui {
namespace {

// Leaves every mode a frame may have set; written when the process dies holding the terminal.
constexpr std::string_view kEmergencyRestore =
    "\x1b[0m\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?1004l\x1b[?2004l\x1b[<u\x1b[?1049l\x1b[?25h";
constexpr int kMaxWorkers = 64;

struct TickMsg {
  base::Duration d;
  std::function<Msg(base::TimePoint)> fn;
};
struct ExecMsg {
  std::vector<std::string> argv;
  std::function<Msg(base::Result<void>)> done;
};
struct SuspendMsg {};
struct SignalMsg {
  int sig;
};
struct FailedMsg {
  std::string what;
};

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Result<size_t> Write(std::string_view b) override {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = write(fd_, b.data() + done, b.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd p{fd_, POLLOUT, 0};
          poll(&p, 1, 100);
          continue;
        }
        return base::Errorf("write terminal: {}", std::strerror(errno));
      }
      done += static_cast<size_t>(n);
    }
    return done;
  }

 private:
  int fd_;
};

void WakeFd(int fd) {
  uint64_t one = 1;
  ssize_t ignored = write(fd, &one, sizeof one);
  (void)ignored;
}

}  // namespace

Profile DetectProfile(const std::vector<std::string>& env) {
  auto get = [&](std::string_view key) -> std::optional<std::string_view> {
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
      std::string_view e = *it;
      if (e.size() > key.size() && e.starts_with(key) && e[key.size()] == '=') {
        return e.substr(key.size() + 1);
      }
    }
    return std::nullopt;
  };
  std::string_view term = get("TERM").value_or("");
  std::string_view colorterm = get("COLORTERM").value_or("");
  if (get("NO_COLOR").value_or("") != "") return Profile::kAscii;
  if (term == "dumb") return Profile::kAscii;
  if (colorterm == "truecolor" || colorterm == "24bit") return Profile::kTrueColor;
  if (term.find("direct") != std::string_view::npos) return Profile::kTrueColor;
  if (term.find("256color") != std::string_view::npos) return Profile::kAnsi256;
  return Profile::kAnsi16;
}

Cmd Quit() {
  return [] { return Msg(QuitMsg{}); };
}
Cmd Batch(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return nullptr;
  return [cmds = std::move(cmds)] { return Msg(BatchMsg{cmds}); };
}
Cmd Sequence(std::vector<Cmd> cmds) {
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return nullptr;
  return [cmds = std::move(cmds)] { return Msg(SequenceMsg{cmds}); };
}
Cmd Tick(base::Duration d, std::function<Msg(base::TimePoint)> fn) {
  return [d, fn = std::move(fn)] { return Msg(TickMsg{d, fn}); };
}
Cmd RawWrite(std::string bytes) {
  return [b = std::move(bytes)] { return Msg(RawWriteMsg{b}); };
}
Cmd SetClipboard(std::string text, char selection) {
  return RawWrite(fmt::format("\x1b]52;{};{}\x07", selection, base::Base64Encode(text)));
}
Cmd ReadClipboard(char selection) { return RawWrite(fmt::format("\x1b]52;{};?\x07", selection)); }
Cmd RequestBackgroundColor() { return RawWrite("\x1b]11;?\x07"); }
Cmd ExecProcess(std::vector<std::string> argv, std::function<Msg(base::Result<void>)> done) {
  return [argv = std::move(argv), done = std::move(done)] { return Msg(ExecMsg{argv, done}); };
}
Cmd Suspend() {
  return [] { return Msg(SuspendMsg{}); };
}

struct Program::State : std::enable_shared_from_this<State> {
  Model& model;
  ProgramOptions opts;
  base::Clock* clock;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Msg> queue;
  bool ended = false;
  std::map<uint64_t, std::unique_ptr<base::Timer>> timers;
  std::vector<uint64_t> fired;
  uint64_t timer_seq = 0;

  // Worker pool.
  std::mutex wmu;
  std::condition_variable wcv;
  std::deque<std::function<void()>> tasks;
  size_t idle = 0;
  int workers = 0;
  int running = 0;  // tasks being run now
  std::condition_variable idle_cv;
  bool wstop = false;

  // Renderer.
  std::mutex rmu;
  std::condition_variable rcv;
  std::optional<View> pending;
  std::string raw;
  bool release = false;
  bool rstop = false;
  std::optional<std::pair<int, int>> resize;
  bool invalidate = false;
  std::thread renderer;
  bool write_failed = false;

  // Input.
  std::thread input;
  int wake_fd = -1;
  int sig_fd = -1;
  int in_fd = -1;
  std::atomic<bool> input_stop{false};
  std::atomic<uint64_t> esc_gen{0};
  std::atomic<uint64_t> flush_gen{0};
  std::mutex emu;
  std::unique_ptr<base::Timer> esc_timer;
  Decoder decoder;

  std::optional<Tty> tty;
  int width = 80, height = 24;

  State(Model& m, ProgramOptions o) : model(m), opts(std::move(o)) {
    clock = opts.clock ? opts.clock : &base::RealClock();
    if (!opts.output) opts.output = std::make_shared<FdWriter>(STDOUT_FILENO);
  }
  // Not closed when Run ends: a lone-ESC timer already firing may still write to it.
  ~State() {
    if (wake_fd >= 0) close(wake_fd);
  }

  void Send(Msg m) {
    std::lock_guard lk(mu);
    if (ended) return;
    queue.push_back(std::move(m));
    cv.notify_one();
  }

  void RunTask(std::function<void()> t) {
    std::lock_guard lk(wmu);
    tasks.push_back(std::move(t));
    // Commands may block; a new worker keeps timers and other commands moving.
    if (idle < tasks.size() && workers < kMaxWorkers) StartWorker();
    wcv.notify_one();
  }

  void Deliver(const Cmd& c) {
    try {
      Msg m = c();
      if (m.has_value()) Send(std::move(m));
    } catch (const std::exception& e) {
      Send(FailedMsg{fmt::format("command: {}", e.what())});
    } catch (...) {
      Send(FailedMsg{"command: unknown exception"});
    }
  }

  void Dispatch(Cmd c) {
    if (!c) return;
    RunTask([self = shared_from_this(), c = std::move(c)] { self->Deliver(c); });
  }

  void RunSequence(const std::vector<Cmd>& cmds) {
    for (const auto& c : cmds) {
      Msg m;
      try {
        m = c();
      } catch (const std::exception& e) {
        m = FailedMsg{fmt::format("command: {}", e.what())};
      }
      if (auto* seq = std::any_cast<SequenceMsg>(&m)) {
        RunSequence(seq->cmds);
      } else if (auto* batch = std::any_cast<BatchMsg>(&m)) {
        RunSequence(batch->cmds);
      } else if (m.has_value()) {
        Send(std::move(m));
      }
    }
  }

  // With wmu held.
  void StartWorker() {
    ++workers;
    // Detached: a command that never ends must not hold up the program's exit; each worker
    // keeps the state alive.
    std::thread([self = shared_from_this()] {
      std::unique_lock lk(self->wmu);
      while (true) {
        ++self->idle;
        self->wcv.wait(lk, [&] { return self->wstop || !self->tasks.empty(); });
        --self->idle;
        if (self->wstop) return;
        std::function<void()> t = std::move(self->tasks.front());
        self->tasks.pop_front();
        ++self->running;
        lk.unlock();
        t();
        t = nullptr;
        lk.lock();
        if (--self->running == 0) self->idle_cv.notify_all();
      }
    }).detach();
  }

  void StopWorkers() {
    std::lock_guard lk(wmu);
    wstop = true;
    tasks.clear();
    wcv.notify_all();
  }

  // Renderer thread: writes the newest view, and raw bytes before it, in one write. The size
  // comes as arguments: the loop thread changes width and height under rmu from the start.
  void RenderLoop(int start_width, int start_height) {
    FrameEncoder enc(start_width, start_height);
    std::string ahead = opts.before_first_frame;
    while (true) {
      std::string out;
      bool released = false, stop = false;
      {
        std::unique_lock lk(rmu);
        rcv.wait(lk, [&] { return rstop || release || pending || !raw.empty(); });
        if (resize) {
          enc.Resize(resize->first, resize->second);
          resize.reset();
        }
        if (invalidate) {
          enc.Invalidate();
          invalidate = false;
        }
        out = std::move(raw);
        raw.clear();
        if (pending) {
          out.insert(0, std::exchange(ahead, {}));
          out += enc.Encode(*pending);
        }
        pending.reset();
        if (release || rstop) {
          out += enc.Restore();
          released = release;
          stop = rstop;
        }
      }
      if (!out.empty()) {
        auto r = opts.output->Write(out);
        if (!r && !write_failed) {
          write_failed = true;
          Send(FailedMsg{r.error().Message()});
        }
      }
      if (released) {
        std::lock_guard lk(rmu);
        release = false;
        rcv.notify_all();
      }
      if (stop) return;
    }
  }

  void Submit(View v) {
    std::lock_guard lk(rmu);
    pending = std::move(v);
    rcv.notify_all();
  }

  void Raw(std::string b) {
    std::lock_guard lk(rmu);
    raw += b;
    rcv.notify_all();
  }

  // Writes what is pending and gives the screen back; returns once written.
  void Release() {
    std::unique_lock lk(rmu);
    release = true;
    rcv.notify_all();
    rcv.wait(lk, [&] { return !release; });
  }

  void InputLoop() {
    auto emit = [this](Msg m) { Send(std::move(m)); };
    bool input_open = in_fd >= 0;
    char buf[65536];
    while (!input_stop) {
      pollfd fds[3];
      nfds_t n = 0;
      fds[n++] = {wake_fd, POLLIN, 0};
      if (sig_fd >= 0) fds[n++] = {sig_fd, POLLIN, 0};
      nfds_t in_index = n;
      if (input_open) fds[n++] = {in_fd, POLLIN, 0};
      if (poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        Send(FailedMsg{fmt::format("poll: {}", std::strerror(errno))});
        return;
      }
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        ssize_t ignored = read(wake_fd, &v, sizeof v);
        (void)ignored;
        if (input_stop) return;
        uint64_t gen = flush_gen.load();
        if (gen != 0 && gen == esc_gen.load() && decoder.Pending()) decoder.Flush(emit);
      }
      if (sig_fd >= 0 && (fds[1].revents & POLLIN)) {
        signalfd_siginfo si;
        if (read(sig_fd, &si, sizeof si) == sizeof si) {
          if (si.ssi_signo == SIGWINCH) {
            if (tty) {
              if (auto size = tty->Size()) Send(WindowSizeMsg{size->first, size->second});
            }
          } else {
            Send(SignalMsg{static_cast<int>(si.ssi_signo)});
          }
        }
      }
      if (input_open && (fds[in_index].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t got = read(in_fd, buf, sizeof buf);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
          // End of input: no more keys, but the program runs on.
          input_open = false;
          decoder.Flush(emit);
          if (got < 0) Send(FailedMsg{fmt::format("read terminal: {}", std::strerror(errno))});
          continue;
        }
        decoder.Feed(std::string_view(buf, static_cast<size_t>(got)), emit);
        if (decoder.Pending()) ArmEscTimer();
      }
    }
  }

  void ArmEscTimer() {
    uint64_t gen = ++esc_gen;
    std::lock_guard lk(emu);
    if (esc_timer) esc_timer->Stop();
    std::weak_ptr<State> weak = shared_from_this();
    esc_timer = clock->AfterFunc(opts.esc_wait, [weak, gen] {
      if (auto self = weak.lock()) {
        self->flush_gen = gen;
        WakeFd(self->wake_fd);
      }
    });
  }

  void StartInput() {
    input_stop = false;
    input = std::thread([this] { InputLoop(); });
  }

  void StopInput() {
    if (!input.joinable()) return;
    input_stop = true;
    WakeFd(wake_fd);
    input.join();
    std::lock_guard lk(emu);
    if (esc_timer) esc_timer->Stop();
  }

  // Hands the terminal to fn and takes it back afterwards.
  template <typename Fn>
  void WithTerminalReleased(Fn fn) {
    StopInput();
    Release();
    if (tty) tty->Restore();
    DisarmEmergencyRestore();
    fn();
    if (tty) {
      (void)tty->MakeRaw();  // a cooked terminal still works, only less well
      ArmEmergencyRestore(tty->Fd(), tty->SavedModes(), STDOUT_FILENO, kEmergencyRestore);
      if (auto size = tty->Size()) {
        std::lock_guard lk(rmu);
        resize = *size;
        width = size->first;
        height = size->second;
      }
    }
    {
      std::lock_guard lk(rmu);
      invalidate = true;
    }
    StartInput();
  }

  base::Result<void> Exec(const std::vector<std::string>& argv) {
    if (argv.empty()) return base::Errorf("exec: no program");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return base::Errorf("exec {}: {}", argv[0], std::strerror(rc));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Ok();
    if (WIFEXITED(status)) return base::Errorf("exit status {}", WEXITSTATUS(status));
    return base::Errorf("killed by signal {}", WTERMSIG(status));
  }

  base::Result<void> Loop() {
    Send(WindowSizeMsg{width, height});
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    Send(ColorProfileMsg{tty || opts.no_terminal ? DetectProfile(env) : Profile::kNoTty});
    Send(EnvironmentMsg{std::move(env)});
    Dispatch(model.Init());
    Submit(model.View());
    while (true) {
      Msg msg;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !queue.empty(); });
        msg = std::move(queue.front());
        queue.pop_front();
      }
      if (opts.filter) {
        msg = opts.filter(model, std::move(msg));
        if (!msg.has_value()) continue;
      }
      if (std::any_cast<QuitMsg>(&msg)) return base::Ok();
      if (auto* f = std::any_cast<FailedMsg>(&msg)) return base::Errorf("{}", f->what);
      if (auto* s = std::any_cast<SignalMsg>(&msg)) {
        return base::Errorf("ended by signal {}", strsignal(s->sig));
      }
      if (auto* b = std::any_cast<BatchMsg>(&msg)) {
        for (auto& c : b->cmds) Dispatch(std::move(c));
        continue;
      }
      if (auto* s = std::any_cast<SequenceMsg>(&msg)) {
        RunTask(
            [self = shared_from_this(), cmds = std::move(s->cmds)] { self->RunSequence(cmds); });
        continue;
      }
      if (auto* t = std::any_cast<TickMsg>(&msg)) {
        std::weak_ptr<State> weak = shared_from_this();
        auto fn = std::move(t->fn);
        std::lock_guard lk(mu);
        // Timers that fired are let go here, so a blinking cursor does not pile them up.
        for (uint64_t id : fired) timers.erase(id);
        fired.clear();
        uint64_t id = ++timer_seq;
        timers[id] = clock->AfterFunc(t->d, [weak, fn, id] {
          if (auto self = weak.lock()) {
            {
              std::lock_guard lk(self->mu);
              self->fired.push_back(id);
            }
            self->RunTask([self, fn] { self->Deliver([&] { return fn(self->clock->Now()); }); });
          }
        });
        continue;
      }
      if (auto* r = std::any_cast<RawWriteMsg>(&msg)) {
        Raw(std::move(r->bytes));
        continue;
      }
      if (auto* e = std::any_cast<ExecMsg>(&msg)) {
        base::Result<void> result = base::Ok();
        WithTerminalReleased([&] { result = Exec(e->argv); });
        if (e->done) Dispatch([done = e->done, result] { return done(result); });
        Submit(model.View());
        continue;
      }
      if (std::any_cast<SuspendMsg>(&msg)) {
        if (!opts.no_terminal) {
          WithTerminalReleased([] { kill(0, SIGTSTP); });
        }
        Send(ResumeMsg{});
        continue;
      }
      if (auto* w = std::any_cast<WindowSizeMsg>(&msg)) {
        std::lock_guard lk(rmu);
        resize = std::pair(w->width, w->height);
        width = w->width;
        height = w->height;
      }
      Dispatch(model.Update(msg));
      Submit(model.View());
    }
  }
};

Program::Program(Model& model, ProgramOptions opts)
    : state_(std::make_shared<State>(model, std::move(opts))) {}

Program::~Program() = default;

bool Program::Drain(base::Duration timeout) {
  std::unique_lock lk(state_->wmu);
  return state_->idle_cv.wait_for(lk, timeout, [&] { return state_->running == 0; });
}

void Program::Send(Msg msg) { state_->Send(std::move(msg)); }

base::Result<void> Program::Run() {
  State& s = *state_;
  {
    std::lock_guard lk(s.mu);
    if (s.ended) return base::Errorf("program already ran");
  }
  s.in_fd = s.opts.input_fd >= 0 ? s.opts.input_fd : STDIN_FILENO;
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  bool terminal = !s.opts.no_terminal;
  if (terminal) {
    auto tty = Tty::Open(s.in_fd);
    if (!tty) return tty.error();
    s.tty.emplace(std::move(*tty));
    s.in_fd = s.tty->Fd();
    if (auto r = s.tty->MakeRaw(); !r) return r.error();
    ArmEmergencyRestore(s.tty->Fd(), s.tty->SavedModes(), STDOUT_FILENO, kEmergencyRestore);
    for (int sig : {SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
      if (s.opts.host_handles_termination && (sig == SIGINT || sig == SIGTERM || sig == SIGHUP)) {
        continue;
      }
      sigaddset(&blocked, sig);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
    s.sig_fd = signalfd(-1, &blocked, SFD_CLOEXEC | SFD_NONBLOCK);
  }
  if (s.opts.width > 0 && s.opts.height > 0) {
    s.width = s.opts.width;
    s.height = s.opts.height;
  } else if (s.tty) {
    if (auto size = s.tty->Size()) std::tie(s.width, s.height) = *size;
  }
  s.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  s.renderer = std::thread([&s, w = s.width, h = s.height] { s.RenderLoop(w, h); });
  s.StartInput();

  base::Result<void> result = base::Ok();
  try {
    result = s.Loop();
  } catch (const std::exception& e) {
    result = base::Errorf("terminal program: {}", e.what());
  } catch (...) {
    result = base::Errorf("terminal program: unknown exception");
  }

  {
    std::lock_guard lk(s.mu);
    s.ended = true;
    for (auto& [id, t] : s.timers) t->Stop();
    s.timers.clear();
    s.queue.clear();
  }
  s.StopInput();
  {
    std::lock_guard lk(s.rmu);
    s.rstop = true;
    s.rcv.notify_all();
  }
  s.renderer.join();
  s.StopWorkers();
  if (s.tty) {
    s.tty->Restore();
    DisarmEmergencyRestore();
  }
  if (s.sig_fd >= 0) close(s.sig_fd);
  if (terminal) {
    // Signals that came while blocked are dropped, not delivered late with the default action.
    timespec zero{};
    while (sigtimedwait(&blocked, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }
  return result;
}

}  // namespace oru::platform::termui
