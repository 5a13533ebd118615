// The subagent panel and viewer in the controller: the list's refresh and its 2 s tick, the
// panel's focus and keys, the viewer's keys, loads and polls, and the stop results.
#include <algorithm>

#include "ui/tui/model.h"
#include "ui/tui/view.h"

namespace oru::ui::tui {

namespace {

constexpr std::string_view kFocusSubagents = "subagents";

}  // namespace

// Either half can be null: the query without a query service or a session id, the ticker when one
// is already armed or no child is running or paused.
Cmd UIModel::RefreshSubagents() {
  return BatchCmds({tui::RefreshSubagents(subagents, queries, ctx, projection.session_id),
                    EnsureSubagentTicker(subagents)});
}

void UIModel::FocusSubagents() {
  // The jobs panel gives up the focus first, so that the focus word set below is the last one
  // written.
  if (jobs.focused) LeaveJobs();
  subagents.focused = true;
  focus = std::string(kFocusSubagents);
  const int n = static_cast<int>(subagents.list.size());
  // An empty list needs its own case: std::clamp with an upper bound of -1 and a lower bound of 0
  // is undefined.
  subagents.selected_idx = n == 0 ? 0 : std::clamp(subagents.selected_idx, 0, n - 1);
  menu.Close();
}

Cmd UIModel::HandleSubagentsPanelKey(const std::string& key) {
  SubagentsKeyAction action = HandleSubagentsKey(subagents, key, focus);
  // Moving the selection and leaving with esc are already done inside HandleSubagentsKey; just
  // enter and ctrl+d get past this line.
  if (action == SubagentsKeyAction::kNone || subagents.list.empty()) return nullptr;
  const int last = static_cast<int>(subagents.list.size()) - 1;
  const st::SubagentView v =
      subagents.list[static_cast<size_t>(std::clamp(subagents.selected_idx, 0, last))];
  if (action == SubagentsKeyAction::kOpen) return OpenSubagent(v);
  return ArmOrStopSubagent(subagents, v, commands, ctx, Now());
}

Cmd UIModel::OpenSubagent(const st::SubagentView& v) {
  if (v.session_id.String().empty()) return nullptr;
  subagents.focused = false;
  // A ctrl+d pressed in the panel must not count towards a stop later, so the arming and its
  // notice go before the viewer opens. The viewer keeps its own arming time.
  subagents.stop_armed_id = {};
  subagents.stop_armed_at = base::ZeroTime();
  subagents.notice.clear();
  focus = std::string(kFocusComposer);
  menu.Close();
  modal = std::string(kModalNone);
  subagent_viewer = OpenSubagentViewer(v);
  subagent_viewer->model->show_images = config.show_images;
  subagent_viewer->model->working_directory = config.working_directory;
  // The history service is found by casting the settings service. If settings does not implement
  // it the cast gives null, and the load reports that as an error instead of reading events.
  return LoadSubagentView(queries, dynamic_cast<SessionHistoryService*>(settings), ctx,
                          v.session_id);
}

// The bool tells the caller whether the key was used up. With a viewer open that is true even for
// keys that do nothing; ctrl+c alone is passed on.
std::pair<Cmd, bool> UIModel::HandleSubagentViewerKey(const std::string& key) {
  if (!subagent_viewer || key == "ctrl+c") return {nullptr, false};
  if (key == "esc") {
    // Loads and ticks still under way need no cancelling: both are checked against the open viewer
    // when they arrive, and find none.
    subagent_viewer.reset();
    focus = std::string(kFocusComposer);
  } else if (key == "ctrl+d") {
    return {ArmOrStopViewedSubagent(*subagent_viewer, commands, ctx, Now()), true};
  }
  return {nullptr, true};
}

// The bool means that the message type belongs here, not that it changed anything: stale or
// foreign messages also return true.
std::pair<Cmd, bool> UIModel::HandleSubagentMessage(const Msg& msg) {
  const st::SessionID& open = projection.session_id;
  if (const auto* m = std::any_cast<SubagentsMsg>(&msg)) {
    // Arming the ticker on the answer, not on the tick, closes the polling loop: tick, query,
    // answer, next tick. A slow query therefore delays the next tick instead of piling up queries.
    if (!ApplySubagentsMsg(subagents, *m, open, focus, Now())) return {nullptr, true};
    // A running child's row spins on the animation tick.
    return {BatchCmds({EnsureSubagentTicker(subagents), EnsureAnimation()}), true};
  }
  if (const auto* m = std::any_cast<SubagentTickMsg>(&msg)) {
    if (!SubagentTickDue(subagents, m->gen)) return {nullptr, true};
    return {tui::RefreshSubagents(subagents, queries, ctx, open), true};
  }
  if (const auto* m = std::any_cast<SubagentViewMsg>(&msg)) {
    return {ApplySubagentView(subagent_viewer, *m), true};
  }
  if (const auto* m = std::any_cast<SubagentViewerTickMsg>(&msg)) {
    if (!SubagentViewerTickDue(subagent_viewer, *m)) return {nullptr, true};
    return {LoadSubagentView(queries, dynamic_cast<SessionHistoryService*>(settings), ctx,
                             m->session_id),
            true};
  }
  if (const auto* m = std::any_cast<SubagentStopMsg>(&msg)) {
    if (!ApplySubagentStop(subagent_viewer, subagents, *m)) return {nullptr, true};
    return {tui::RefreshSubagents(subagents, queries, ctx, open), true};
  }
  return {nullptr, false};
}

Cmd UIModel::ResetSubagents() {
  // A tick armed for the old session turns stale.
  const uint64_t gen = subagents.gen + 1;
  subagents = SubagentsModel{};
  // The counter has to survive the reset. With gen 4 before, it is 5 here and the next armed tick
  // carries 6, so a pending tick with 4 matches neither.
  subagents.gen = gen;
  subagent_viewer.reset();
  LeaveJobs();
  jobs = JobsModel{};
  if (focus == kFocusSubagents) focus = std::string(kFocusComposer);
  // The projection must already hold the new session when this runs, because its id is the one
  // queried.
  return tui::RefreshSubagents(subagents, queries, ctx, projection.session_id);
}

std::string UIModel::SubagentViewerDocument(int width) {
  const UiStyles& st = screen.styles.Get(config.theme, dark_background);
  const ScreenInputs in = Inputs();
  std::string header = RenderHeader(width, in.config_version, projection.turn_status.String(), st);
  return RenderSubagentViewerHeader(header, subagent_viewer, width, st) + "\n\n" +
         RenderSubagentViewerBody(subagent_viewer, width, screen.RenderEnvFor(in, width), st,
                                  in.now);
}

}  // namespace oru::ui::tui
