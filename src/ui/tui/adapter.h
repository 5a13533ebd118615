// The event adapter: folds every agent event of the shown session into the timeline, the
// projection copy and the run status. It changes only the model; what the controller does with
// it (notifications, naming, refreshes) comes back as commands through the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "foundation/standard/approval.h"
#include "foundation/standard/envelope.h"
#include "foundation/standard/process_state.h"
#include "foundation/standard/session.h"
#include "foundation/standard/usage.h"
#include "foundation/task/evaluator.h"
#include "platform/termui/program.h"
#include "ui/tui/timeline.h"

namespace oru::ui::tui {

using Cmd = platform::termui::Cmd;

inline constexpr std::string_view kComposerModeTurn = "turn";
inline constexpr std::string_view kComposerModeSteering = "steering";
inline constexpr std::string_view kFocusComposer = "composer";
inline constexpr std::string_view kFocusJobs = "jobs";
inline constexpr std::string_view kFocusDeliverables = "timeline";
inline constexpr std::string_view kModalNone = "none";
inline constexpr std::string_view kModalApproval = "approval";

// The run status that feeds the live status line and the footer.
struct StatusModel {
  standard::Time turn_started_at = base::ZeroTime();
  standard::Time generation_started_at = base::ZeroTime();
  standard::Time last_output_at = base::ZeroTime();
  int cycle = 0;
  int steering_queued = 0;
  double tokens_per_second = 0;
  foundation::task::BudgetState budget;
  bool finalizing = false;
  double output_tokens = 0;
  bool active = false;
  int retry_attempt = 0;
  int retry_max = 0;
  standard::Time retry_until = base::ZeroTime();
  std::string retry_error;

  void ClearRetry();
  // attempt > 0 sets the retry line; otherwise it is cleared.
  void SetProviderRetry(int attempt, int max, base::Duration delay, std::string_view error,
                        standard::Time now);
  // Streamed text: starts the generation clock and counts estimated output tokens.
  void RecordStreamDelta(std::string_view text, standard::Time at);
};

struct TurnChange {
  std::string path;
  int added = 0;
  int deleted = 0;
};

// Files the turn changed, read by the turn summary and the deliverables strip.
struct TurnChanges {
  std::vector<TurnChange> files;
  int added = 0;
  int deleted = 0;

  // "a, b" for up to three files, "4 files (a, …)" above, then " (+A/−D)".
  std::string Label() const;
  const TurnChange* Stat(std::string_view path) const;
};

struct DeliverablesModel {
  int selected_idx = 0;
  std::string notice;
};

// The parts of the UI model the event adapter writes.
struct AdapterModel {
  standard::RuntimeProjection projection;
  TimelineModel timeline;
  StatusModel status;
  uint64_t last_event_seq = 0;
  std::optional<base::Error> last_error;
  // Set by a durable-sequence gap: the blocks of the missed events are gone, so the controller
  // reloads the session history (and the projection) and clears this.
  bool history_reload_due = false;
  standard::Usage cumulative_usage;
  std::optional<standard::Usage> latest_usage;
  standard::Usage turn_usage;
  int turn_tools = 0;
  TurnChanges turn_changes;
  // Results and usages already counted this turn: the runtime reports a committed message or
  // result both as its own event and as the node that stores it.
  std::unordered_set<std::string> counted;
  DeliverablesModel deliverables;
  std::string focus{kFocusComposer};
  std::string modal{kModalNone};
  int modal_scroll = 0;
  std::string composer_mode{kComposerModeTurn};
  // The pending approval the dialog shows.
  std::optional<standard::ApprovalRequest> approval;
  bool subagents_loading = false;
  // Settings the adapter reads.
  bool show_images = false;
  std::string working_directory;
};

// What the adapter asks of the controller. Every hook may return no command.
class AdapterHost {
 public:
  virtual ~AdapterHost() = default;
  virtual standard::Time Now() = 0;
  virtual Cmd NotifyTurnFinished(std::string_view /*type*/, standard::Time /*at*/) {
    return nullptr;
  }
  virtual Cmd AutoNameSession() { return nullptr; }
  virtual Cmd NotifyApprovalRequested(const standard::ApprovalRequest&) { return nullptr; }
  virtual Cmd NotifyBackgroundJob(const standard::ProcessState&) { return nullptr; }
  virtual Cmd NotifySubagentSettled(std::string_view /*child*/,
                                           std::string_view /*stop_reason*/,
                                           std::string_view /*title*/, standard::Time /*at*/) {
    return nullptr;
  }
  // The subagent-list refresh with its ticker; none without a query service or session.
  virtual Cmd RefreshSubagents() { return nullptr; }
  // Loads image parts of a result that carry only an artifact reference.
  virtual Cmd HydrateToolResultImages(const TimelineBlock&, const standard::ToolResult&) {
    return nullptr;
  }
  // The animation tick (streamed text, spinners, the compaction card).
  virtual Cmd EnsureAnimation() { return nullptr; }
  // A background job ended: tidy the jobs panel.
  virtual void JobEnded(const standard::ProcessState&) {}
  // The approval dialog state was opened or closed; the adapter already set modal and focus.
  virtual void ApprovalChanged() {}
};

// Folds one event into the model; returns at most one command. Never fails: problems show as
// last_error or are ignored.
Cmd ApplyEvent(AdapterModel& m, AdapterHost& host, const standard::EventEnvelope& env);

// None for no commands, the command itself for one, a batch for more.
Cmd BatchCmds(std::vector<Cmd> cmds);

// The error text of a failed turn made readable, with its recovery hint.
std::string FriendlyErrorText(std::string_view payload);
// At most 4096 bytes of valid UTF-8, with a note when cut.
std::string BoundedPreview(std::string_view text);
// Live output kept to its last 65,500 bytes, cut at a character boundary, once over 65,536.
void AppendLiveOutput(std::string& content, std::string_view text);
// Clears streaming and pending on every block and retires a running compaction card.
void SettleAllBlocks(TimelineModel& t);

// Compaction card.
Cmd BeginCompactionProgress(AdapterModel& m, AdapterHost& host, std::string_view reason);
Cmd HandleCompactionProgress(AdapterModel& m, AdapterHost& host,
                                    const standard::CompactionProgress& p);
bool CompactionReadingIsStale(AdapterModel& m, AdapterHost& host,
                              const standard::CompactionProgress& p);
void RetireCompactionCard(TimelineModel& t);

// Turn summary.
void AppendTurnSummary(AdapterModel& m, std::string_view status,
                       const standard::EventEnvelope& env);
std::string FormatElapsed(base::Duration d);

}  // namespace oru::ui::tui

namespace oru::ui::tui {

// The output writer's release step: image bytes of finished tool results go, where an artifact
// holds them to load again; images without an artifact keep their bytes (they could not come
// back). Returns the bytes released.
size_t ReleaseFinishedImageBytes(TimelineModel& t);

}  // namespace oru::ui::tui
