// The terminal front end's outer loop: a one-shot print of the transcript when there is no
// terminal, otherwise the program on the terminal, the shutdown watcher that pauses a running
// turn when the run context ends, the first-frame log record, and the resume hint.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/termui/program.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {

inline constexpr base::Duration kShutdownPauseWait = std::chrono::seconds(5);

struct AppOptions {
  int input_fd = 0;   // standard input; /dev/tty is read when it is not a terminal
  int output_fd = 1;  // frames, the one-shot document and the resume hint
  // Timers of the program and the input filter; the real clock when unset.
  base::Clock* clock = nullptr;
};

// Lets through at most one pointer motion and one wheel batch per 16 ms; wheel steps that
// wait are summed and let out by a flush tick, so no scrolling distance waits for the next
// notch.
class InputFilter {
 public:
  explicit InputFilter(base::Clock* clock) : clock_(clock) {}
  Msg Filter(Msg msg);

 private:
  bool Allow(base::TimePoint& last);

  base::Clock* clock_;
  base::TimePoint last_motion_{};
  base::TimePoint last_wheel_{};
  int wheel_lines_ = 0;
  bool flush_armed_ = false;
  CoalescedWheelMsg wheel_mouse_;
};

// Pauses a running turn of the model's session (read through the published copy of its id)
// and waits up to 5 s for it to read paused. Called once the run context has ended.
void PauseRunningTurn(st::QueryService* queries, st::CommandService* commands,
                      const st::SessionID& session, base::Clock& clock);

class App {
 public:
  explicit App(std::unique_ptr<UIModel> model, AppOptions options = {});
  ~App();

  // Runs the front end to its end; nil in one-shot mode, else the program's error. SIGINT and
  // SIGTERM are left to the caller's signal watcher, which ends root.
  base::Result<void> Run(const base::Context& root);
  UIModel& Model() { return *model_; }

 private:
  base::Result<void> RunTea(const base::Context& root);
  void PrintExitBanner();

  std::unique_ptr<UIModel> model_;
  AppOptions options_;
};

// Runs the given model to its end.
base::Result<void> Run(const base::Context& root, std::unique_ptr<UIModel> model,
                       AppOptions options = {});

struct StartOptions {
  st::SessionID session;
  // The control-plane facade: settings and the services it offers; may be absent.
  SettingsService* settings = nullptr;
  DraftStore* drafts = nullptr;
  // The facade's schedules and browser services; none without a scheduler or the facade.
  ScheduleMenuServices* schedules = nullptr;
  BrowserMenuServices* browser = nullptr;
  bool open_session_picker = false;
  AppOptions app;
};

// The model of the session: its projection ("load session projection failed: %w") and the
// application's services.
base::Result<std::unique_ptr<UIModel>> BuildUIModel(const base::Context& ctx, AppServices& app,
                                                    const StartOptions& options);
// The command line's start of the terminal UI: builds the model and runs it; a failure of the
// program comes back as "TUI exited with error: %w".
base::Result<void> StartTUI(const base::Context& ctx, AppServices& app,
                            const StartOptions& options);

}  // namespace oru::ui::tui
