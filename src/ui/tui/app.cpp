/*
 * Drives the terminal UI from start to exit. When input or output is not a terminal, the
 * transcript is printed once and the run ends. Otherwise an event program runs with two helper
 * threads: one logs the time to the first frame, the other waits for the root context to end,
 * pauses a running turn and then quits the program. An input filter thins pointer motion and wheel
 * steps before the program sees them. The order at shutdown matters: both threads are woken and
 * joined before the locals they refer to go away, and the run context is cancelled before the last
 * commands are drained.
 */
#include "ui/tui/app.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/log/base_logger.h"
#include "platform/termui/tty.h"

extern char** environ;

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  // environ itself can be null, for example after clearenv, so the pointer is tested before the
  // entry it points to.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Process start, for the time to the first frame.
const base::TimePoint kStartInstant = base::Now();

// write may take fewer bytes than offered, so each pass drops what was taken and offers the rest;
// EINTR retries with the same bytes. An error after a partial write does not say how much went
// out.
base::Result<void> WriteAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = write(fd, b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("write: {}", std::strerror(errno));
    }
    b.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// Notes when the first byte reached the terminal.
class FirstWriteRecorder : public tu::Writer {
 public:
  explicit FirstWriteRecorder(int fd) : fd_(fd) {}

  // Reporting the full size is right because WriteAll takes every byte or fails. Empty writes do
  // not count as the first frame.
  base::Result<size_t> Write(std::string_view bytes) override {
    ORU_TRY(WriteAll(fd_, bytes));
    if (!bytes.empty()) {
      std::call_once(once_, [&] {
        std::lock_guard lk(mu_);
        elapsed_ = base::Now() - kStartInstant;
        wrote_ = true;
        cv_.notify_all();
      });
    }
    return bytes.size();
  }

  // Waits for the first write or done; the elapsed time when the write came first.
  std::optional<base::Duration> Wait(const bool& done) {
    // done belongs to the caller but is guarded by mu_, which is why it is set through Finish and
    // not directly.
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return wrote_ || done; });
    // When both are true the write wins, so a frame drawn just before the end is still logged.
    if (wrote_) return elapsed_;
    return std::nullopt;
  }
  void Finish(bool& done) {
    std::lock_guard lk(mu_);
    done = true;
    cv_.notify_all();
  }

 private:
  int fd_;
  std::once_flag once_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool wrote_ = false;
  base::Duration elapsed_{};
};

}  // namespace

// A zero time point marks a gate not yet used, so the first event passes. last moves only when an
// event passes: after one at 100 ms, with a gate of 16 ms, 110 is refused and 116 passes.
bool InputFilter::Allow(base::TimePoint& last) {
  auto now = clock_ ? clock_->Now() : base::Now();
  if (last != base::TimePoint{} && now - last < kInputGate) return false;
  last = now;
  return true;
}

// Returns an empty message for whatever is withheld; messages other than mouse and flush ones pass
// unchanged. Wheel steps are summed and leave at once when the gate is open, or with the flush
// message when it is not.
Msg InputFilter::Filter(Msg msg) {
  if (std::any_cast<WheelFlushMsg>(&msg)) {
    flush_armed_ = false;
    // The sum can be zero here, when opposite steps cancelled out or an open gate already let the
    // batch go.
    int lines = std::exchange(wheel_lines_, 0);
    if (lines == 0) return {};
    // The flush does not ask the gate but still stamps it, so a step right after it waits for the
    // next batch.
    last_wheel_ = clock_ ? clock_->Now() : base::Now();
    CoalescedWheelMsg out = wheel_mouse_;
    out.lines = lines;
    return out;
  }
  const auto* m = std::any_cast<tu::MouseMsg>(&msg);
  if (!m) return msg;
  if (m->action == tu::MouseAction::kMotion && !m->IsWheel()) {
    return Allow(last_motion_) ? msg : Msg{};
  }
  if (m->button == tu::MouseButton::kWheelUp || m->button == tu::MouseButton::kWheelDown) {
    // Three steps down and one up in a batch leave as lines = 2, with the position and modifiers
    // of the latest step.
    wheel_lines_ += m->button == tu::MouseButton::kWheelUp ? -1 : 1;
    wheel_mouse_.x = m->x;
    wheel_mouse_.y = m->y;
    wheel_mouse_.mod = m->mod;
    if (!Allow(last_wheel_)) {
      // One flush is enough for a closed gate: later steps only add to the sum it will carry.
      if (flush_armed_) return {};
      flush_armed_ = true;
      return WheelFlushArmMsg{};
    }
    int lines = std::exchange(wheel_lines_, 0);
    if (lines == 0) return {};
    CoalescedWheelMsg out = wheel_mouse_;
    out.lines = lines;
    return out;
  }
  // Wheel buttons other than up and down are dropped here.
  if (m->IsWheel()) return {};
  return msg;
}

void PauseRunningTurn(st::QueryService* queries, st::CommandService* commands,
                      const st::SessionID& session, base::Clock& clock) {
  if (!queries || !commands) return;
  // Starts from Background because the run context has already ended by now and would cancel the
  // queries at once. The command and the polling share this one time limit.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kShutdownPauseWait);
  auto p = queries->Projection(ctx, session);
  if (p && p->turn_status == st::kTurnRunning) {
    st::CommandEnvelope env;
    env.id = st::CommandID(fmt::format("cmd-shutdown-{}", NextIDStamp(clock.Now())));
    env.session_id = p->session_id;
    env.turn_id = p->turn_id;
    env.type = st::CommandType("pause");
    // The quit goes ahead whatever the runtime answers.
    (void)commands->Execute(ctx, env);
    // A failed read does not end the wait; the projection is asked again every 10 ms until it
    // reads paused or time runs out.
    while (!ctx.Done()) {
      auto again = queries->Projection(ctx, session);
      if (again && again->turn_status == st::kTurnPaused) break;
      ctx.WaitFor(std::chrono::milliseconds(10));
    }
  }
  cancel();
}

App::App(std::unique_ptr<UIModel> model, AppOptions options)
    : model_(std::move(model)), options_(options) {}

App::~App() = default;

base::Result<void> App::Run(const base::Context& root) {
  auto& m = *model_;
  m.ctx = root;
  // A clock already set on the model is kept.
  if (options_.clock && !m.clock) m.clock = options_.clock;
  auto tty = tu::Tty::Open(options_.input_fd);
  if (!tty || !isatty(options_.output_fd)) {
    // No terminal to read keys from or to draw on: the transcript once, as it stands.
    if (m.queries) {
      if (auto p = m.queries->Projection(root, m.projection.session_id)) m.SetProjection(*p);
    }
    if (m.settings) {
      if (auto s = m.settings->Snapshot(root)) m.AdoptSettingsSnapshot(*s);
    }
    // The event replay needs a settings service that also offers the history; the cast gives null
    // when it does not, or when there are no settings.
    if (auto* history = dynamic_cast<SessionHistoryService*>(m.settings)) {
      if (auto evs = history->SessionEvents(root, m.projection.session_id)) {
        for (const auto& ev : *evs) (void)m.ApplyEvent(ev);
      }
    }
    return WriteAll(options_.output_fd, m.RenderFullDocument());
  }
  m.hardware_cursor = true;
  (void)m.composer.cursor.SetMode(tu::TextCursor::Mode::kHide);
  m.composer.cursor.SetBlinked(true);
  // Without a size the model keeps the width and height it had.
  if (auto size = tty->Size()) {
    m.width = size->first;
    m.height = size->second;
  }
  return RunTea(root);
}

base::Result<void> App::RunTea(const base::Context& root) {
  auto& m = *model_;
  // Ends with the program: the waits and loads the run started end with it, even those whose
  // answer never arrived.
  auto [run, end_run] = base::WithCancel(root);
  m.ctx = run;
  auto recorder = std::make_shared<FirstWriteRecorder>(options_.output_fd);
  auto filter = std::make_shared<InputFilter>(options_.clock);
  tu::ProgramOptions po;
  po.input_fd = options_.input_fd;
  po.output = m.FrameWriter(recorder);
  po.width = m.width;
  po.height = m.height;
  po.filter = [filter](tu::Model&, Msg msg) { return filter->Filter(std::move(msg)); };
  po.clock = options_.clock;
  // The capability queries go out before the switch to the alternate screen; their answers
  // arrive as input like any other.
  const std::vector<std::string> env = ProcessEnvironment();
  po.before_first_frame = capabilities::QueryBytes(env);
  m.kitty_query_again = capabilities::KittyQueryAgain(env);
  // The process's signal watcher ends root on an interrupt or termination; taken here instead,
  // the signal would end the run without pausing the turn.
  po.host_handles_termination = true;
  tu::Program program(m, po);
  m.suspend_terminal = [&program] { program.Send(tu::Suspend()()); };

  bool done = false;
  std::thread first_frame([recorder, &done] {
    if (auto elapsed = recorder->Wait(done)) {
      foundation::log::Default().Info(
          "tui_startup", foundation::log::Int("pid", getpid()),
          foundation::log::Int(
              "first_frame_ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(*elapsed).count()));
    }
  });

  // The watcher wakes when the run context ends or the program has ended.
  std::mutex mu;
  std::condition_variable cv;
  bool program_done = false;
  // Taking mu before notifying closes the gap between the watcher's test of root.Done() and its
  // sleep; a cancel in that gap would otherwise be missed.
  auto reg = root.OnCancel([&] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });
  // The watcher runs beside the program's loop, so it reads the session id through this shared
  // holder and not from the model's projection.
  auto shared = m.shared_session;
  base::Clock& clock = options_.clock ? *options_.clock : base::RealClock();
  std::thread watcher([&, shared] {
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return program_done || root.Done(); });
      if (program_done) return;
    }
    // mu is released by now: the pause can take seconds, and the code after program.Run needs mu
    // to report the end.
    PauseRunningTurn(m.queries, m.commands, shared->Load(), clock);
    program.Quit();
  });

  auto result = program.Run();

  // Wakes the first-frame thread when nothing was ever written; its join below would otherwise
  // hang.
  recorder->Finish(done);
  {
    std::lock_guard lk(mu);
    program_done = true;
    cv.notify_all();
  }
  // If the watcher is in the middle of a pause, this waits for it, so program is still alive when
  // Quit is called.
  watcher.join();
  first_frame.join();
  reg.Stop();
  // The function refers to the local program and must not outlast it.
  m.suspend_terminal = nullptr;
  if (m.has_cancel_events) m.cancel_events();
  end_run();
  // Commands still under way point into the application's services, which the caller tears
  // down once this returns; with the subscription cancelled they end quickly.
  (void)program.Drain(std::chrono::seconds(2));
  PrintExitBanner();
  return result;
}

void App::PrintExitBanner() {
  const auto& id = model_->projection.session_id.String();
  if (id.empty()) return;
  (void)WriteAll(options_.output_fd, fmt::format("\nSession {}\nResume with: oru -s {}\n", id, id));
}

base::Result<void> Run(const base::Context& root, std::unique_ptr<UIModel> model,
                       AppOptions options) {
  App app(std::move(model), options);
  return app.Run(root);
}

base::Result<std::unique_ptr<UIModel>> BuildUIModel(const base::Context& ctx, AppServices& app,
                                                    const StartOptions& options) {
  // The model keeps a plain pointer to app, so app has to outlive it.
  auto projection = app.Queries().Projection(ctx, options.session);
  if (!projection) return base::Errorf("load session projection failed: {}", projection.error());
  auto model = NewUIModelWithSettings(&app.Commands(), &app.Queries(), &app.Events(),
                                      options.settings, std::move(*projection));
  model->drafts = options.drafts;
  model->schedule_services = options.schedules;
  model->browser_services = options.browser;
  model->code_graph_source = &app;
  model->open_session_picker = options.open_session_picker;
  model->temp_dir = app.TempDir();
  return model;
}

base::Result<void> StartTUI(const base::Context& ctx, AppServices& app,
                            const StartOptions& options) {
  // A load error returns here with its own text; only an error of the run gets the TUI prefix.
  auto model = ORU_TRY(BuildUIModel(ctx, app, options));
  auto run = Run(ctx, std::move(model), options.app);
  if (!run) return base::Errorf("TUI exited with error: {}", run.error());
  return base::Ok();
}

}  // namespace oru::ui::tui
