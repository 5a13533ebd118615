// The subagent viewer: one child session read in place of the transcript, replayed through the
// event adapter into a nested model, polled every 2 s while the child runs; and the arm-then-stop
// of a child with two "ctrl+d" within 3 s.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/tui/adapter.h"
#include "ui/tui/services.h"
#include "ui/tui/subagents.h"

namespace oru::ui::tui {

inline constexpr base::Duration kStopArmWindow = std::chrono::seconds(3);

struct SubagentViewerState {
  standard::SessionID session_id;
  std::string title;
  std::shared_ptr<AdapterModel> model;  // the child's projection and timeline
  bool loading = true;
  std::optional<base::Error> err;
  standard::Time stop_armed_at = base::ZeroTime();
  std::string notice;
  uint64_t gen = 0;
};

struct SubagentViewMsg {
  standard::SessionID session_id;
  standard::RuntimeProjection projection;
  std::vector<standard::EventEnvelope> events;
  std::optional<base::Error> err;
};
struct SubagentViewerTickMsg {
  standard::SessionID session_id;
  uint64_t gen = 0;
};
struct SubagentStopMsg {
  standard::SessionID session_id;
  std::string title;
  std::optional<base::Error> err;
};

SubagentViewerState OpenSubagentViewer(const standard::SubagentView& v);
Cmd LoadSubagentView(standard::QueryService* queries, SessionHistoryService* history,
                     const base::Context& ctx, const standard::SessionID& session);
// Replays the child's events into the nested model; the poll tick while the child runs.
Cmd ApplySubagentView(std::optional<SubagentViewerState>& viewer, const SubagentViewMsg& msg);
bool SubagentViewerTickDue(const std::optional<SubagentViewerState>& viewer,
                           const SubagentViewerTickMsg& msg);
// "failed", "paused", "aborted", "running", else "idle"; "loading" before the nested model.
std::string ViewerStatusWord(const SubagentViewerState& v);

Cmd StopSubagent(standard::CommandService* commands, const base::Context& ctx,
                 const standard::SessionID& session, const std::string& title,
                 standard::Time now);
Cmd ArmOrStopSubagent(SubagentsModel& panel, const standard::SubagentView& v,
                      standard::CommandService* commands, const base::Context& ctx,
                      standard::Time now);
Cmd ArmOrStopViewedSubagent(SubagentViewerState& viewer, standard::CommandService* commands,
                            const base::Context& ctx, standard::Time now);
// The stop's notice; true when the panel list should be refreshed.
bool ApplySubagentStop(std::optional<SubagentViewerState>& viewer, SubagentsModel& panel,
                       const SubagentStopMsg& msg);

std::string RenderSubagentViewerHeader(std::string_view header,
                                       const std::optional<SubagentViewerState>& viewer,
                                       int width, const UiStyles& st);
std::string RenderSubagentViewerBody(const std::optional<SubagentViewerState>& viewer, int width,
                                     const RenderEnv& env, const UiStyles& st, standard::Time now);
std::string RenderSubagentViewerBar(const std::optional<SubagentViewerState>& viewer, int width,
                                    const UiStyles& st);

}  // namespace oru::ui::tui
