// Keys of the jobs panel, the task modal's job list and the session tree, the openers of the
// task, tree and artifact modals, and the answers of their loads.
#include <algorithm>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/ascii.h"
#include "ui/tui/model.h"
#include "ui/tui/view_jobs.h"

namespace oru::ui::tui {

namespace {

// Moves the selection through background jobs and the session tree, opens their modals and applies
// the answers of loads. Handlers change the state at once and return a command that works on
// captured values; its message comes back to a handler here, which for job details and artifacts
// drops data no longer asked for. The panel and the task modal share one jobs state, whose
// selection is an index into the live processes. That list is read afresh and may have shrunk, so
// key handlers clamp the index. This constant is the least age of a job's output before it is
// reloaded.
constexpr base::Duration kJobRefresh = std::chrono::seconds(1);

// A final newline does not begin another line: "a\nb\n" and "a\nb" both count 2, and an empty body
// counts 1.
int LineCount(std::string_view body) {
  std::string_view b = body;
  if (b.ends_with('\n')) b.remove_suffix(1);
  return static_cast<int>(std::count(b.begin(), b.end(), '\n')) + 1;
}

}  // namespace

// Focus moves only if the panel holds it, so a modal's focus is left alone. The selection and the
// loaded detail are kept for the next visit.
void UIModel::LeaveJobs() {
  jobs.focused = false;
  jobs.expanded = false;
  jobs.notice.clear();
  if (focus == kFocusJobs) focus = std::string(kFocusComposer);
}

// The ended job's detail stays, but its loading flag is cleared so that it does not wait for an
// answer. A load for a different job is left running. The panel gives up focus when no live
// process remains, which is read from the projection, so the ended job must have left that first.
void UIModel::JobEnded(const st::ProcessState& p) {
  const bool this_detail = jobs.detail && jobs.detail->id == p.id;
  if (!jobs.detail || this_detail) {
    jobs.detail_err.reset();
    jobs.detail_loading = false;
  }
  if (jobs.expanded && this_detail) jobs.expanded = false;
  if (jobs.focused && LiveProcesses(projection).empty()) LeaveJobs();
}

void UIModel::FocusJobs() {
  // Comes before the new focus is set because it is given the focus variable as well.
  LeaveSubagents(subagents, focus);
  jobs.focused = true;
  focus = std::string(kFocusJobs);
  const int n = static_cast<int>(LiveProcesses(projection).size());
  jobs.selected_idx = n == 0 ? -1 : std::clamp(jobs.selected_idx, 0, n - 1);
  jobs.notice.clear();
  menu.Close();
}

Cmd UIModel::HandleJobsKey(const std::string& key) {
  const auto live = LiveProcesses(projection);
  const int n = static_cast<int>(live.size());
  if (n == 0) {
    LeaveJobs();
    return nullptr;
  }
  // Jobs may have ended since the last key, so a stored index of 4 with two jobs left becomes 1.
  const int sel = std::clamp(jobs.selected_idx, 0, n - 1);
  const std::string& id = live[static_cast<size_t>(sel)].id;
  if (key == "k") return KillProcess(id);
  if (key == "up" || key == "down") {
    // Stops at either end without wrapping: with three jobs, down on index 2 stays at 2.
    jobs.selected_idx = std::clamp(sel + (key == "up" ? -1 : 1), 0, n - 1);
    jobs.expanded = false;
    jobs.detail_err.reset();
    jobs.detail_err_id.clear();
    jobs.notice.clear();
    return nullptr;
  }
  if (key == "esc" || key == "ctrl+b") {
    LeaveJobs();
    return nullptr;
  }
  if (key == "enter") {
    if (jobs.expanded) {
      jobs.expanded = false;
      return nullptr;
    }
    jobs.expanded = true;
    jobs.notice.clear();
    // The placeholder carries the id by which HandleProcessDetail recognises the answer; without
    // it the answer would be dropped.
    jobs.detail = JobDetail{.id = id};
    jobs.detail_err.reset();
    jobs.detail_err_id.clear();
    jobs.detail_loading = true;
    return BatchCmds({LoadProcessDetail(id), EnsureAnimation()});
  }
  return nullptr;
}

// Reloads only while the panel is focused and expanded with no load under way. A failed load
// removes the detail, so refreshing stops until Enter asks again.
Cmd UIModel::RefreshOpenJob() {
  if (!jobs.focused || !jobs.expanded || jobs.detail_loading || !jobs.detail) return nullptr;
  const auto live = LiveProcesses(projection);
  if (live.empty()) return nullptr;
  const int sel = std::clamp(jobs.selected_idx, 0, static_cast<int>(live.size()) - 1);
  // The list may have shifted so that the index now points at another job, whose row must not
  // trigger a load for the old one.
  if (live[static_cast<size_t>(sel)].id != jobs.detail->id) return nullptr;
  // The age counts from the last answer, not from the request, so a slow load does not lead
  // straight to the next.
  if (Now() - jobs.fetched_at < kJobRefresh) return nullptr;
  jobs.detail_loading = true;
  return LoadProcessDetail(jobs.detail->id);
}

// Drops the detail altogether, so output still on its way for the previous job finds no matching
// id and is ignored.
void UIModel::SelectJob(int idx) {
  jobs.selected_idx = idx;
  jobs.detail.reset();
  jobs.detail_err.reset();
  jobs.detail_err_id.clear();
  jobs.detail_loading = false;
  jobs.notice.clear();
  RevealJobSelection();
}

// The flag says whether the key was used here. With no live jobs every key is handed back to the
// caller.
std::pair<bool, Cmd> UIModel::HandleTaskMenuKey(const std::string& key) {
  const auto live = LiveProcesses(projection);
  const int n = static_cast<int>(live.size());
  if (n == 0) return {false, nullptr};
  const int sel = std::clamp(jobs.selected_idx, 0, n - 1);
  const std::string& id = live[static_cast<size_t>(sel)].id;
  if (key == "k") return {true, KillProcess(id)};
  if (key == "up" || key == "down") {
    SelectJob(std::clamp(sel + (key == "up" ? -1 : 1), 0, n - 1));
    return {true, nullptr};
  }
  if (key != "enter") return {false, nullptr};
  // Enter on a loaded job closes its detail. While the load is still running, the same key starts
  // it again.
  if (jobs.detail && jobs.detail->id == id && !jobs.detail_loading) {
    jobs.detail.reset();
    jobs.detail_err.reset();
    jobs.detail_err_id.clear();
    return {true, nullptr};
  }
  jobs.detail = JobDetail{.id = id};
  jobs.detail_err.reset();
  jobs.detail_err_id.clear();
  jobs.detail_loading = true;
  jobs.notice.clear();
  return {true, LoadProcessDetail(id)};
}

void UIModel::RevealJobSelection() {
  const int c = ModalContentWidth();
  const int h = ModalRows();
  const auto& st = screen.styles.Get(config.theme, dark_background);
  const TaskModalText parts = TaskModalParts(projection, jobs, c, st, Now());
  // The jobs text follows the task text directly, so the newlines in the task text give the index
  // of its first line.
  const int line = static_cast<int>(std::count(parts.task.begin(), parts.task.end(), '\n'));
  if (line >= modal_scroll && line < modal_scroll + h) return;
  const int total = LineCount(parts.task + parts.jobs);
  modal_scroll = std::min(std::max(line, 0), std::max(total - h, 0));
}

std::pair<bool, Cmd> UIModel::HandleSessionTreeKey(const std::string& key) {
  const int n = static_cast<int>(session_tree.view.nodes.size());
  if (key == "up") {
    if (session_tree.selected_idx > 0) --session_tree.selected_idx;
    return {true, nullptr};
  }
  if (key == "down") {
    if (session_tree.selected_idx + 1 < n) ++session_tree.selected_idx;
    return {true, nullptr};
  }
  if (key != "enter") return {false, nullptr};
  // The nodes of an earlier tree stay until the new one arrives; they are not acted on.
  if (session_tree.loading || session_tree.err || session_tree.selected_idx < 0 ||
      session_tree.selected_idx >= n) {
    // Enter counts as used even when there is nothing to act on.
    return {true, nullptr};
  }
  const st::NodeID node = session_tree.view.nodes[static_cast<size_t>(session_tree.selected_idx)].id;
  modal = std::string(kModalNone);
  focus = std::string(kFocusComposer);
  // A fork goes through the stored slash command with the node's id; any other action sends a
  // rewind to that node.
  if (session_tree.action == "fork") return {true, ExecuteStoredSlash("fork", "", node.String())};
  return {true, SendCommand(st::CommandType("rewind"),
                            base::RawJson::FromJson(nlohmann::json{{"target_node", node.String()}}))};
}

// Focus returns to the composer from the jobs or deliverables panel first. A caller that wants
// another focus sets it after this call, as OpenTaskModal does.
void UIModel::OpenModal(std::string_view name) {
  if (jobs.focused || focus == kFocusJobs) LeaveJobs();
  if (focus == kFocusDeliverables) {
    focus = std::string(kFocusComposer);
    deliverables.notice.clear();
  }
  modal = std::string(name);
  modal_scroll = 0;
}

void UIModel::OpenTaskModal() {
  OpenModal("task");
  focus = "modal";
  // Starts from the first job with no detail, so output requested earlier from the panel is
  // ignored when it arrives.
  jobs = JobsModel{};
}

Cmd UIModel::OpenSessionTreeFor(std::string action) {
  OpenModal("session_tree");
  session_tree.loading = true;
  session_tree.err.reset();
  session_tree.action = action;
  session_tree.selected_idx = 0;
  // The command captures copies and the service pointer instead of the model, so a later change of
  // session does not alter what it loads.
  st::QueryService* q = queries;
  st::SessionID session = projection.session_id;
  base::Context c = ctx;
  return [q, session, c, action]() -> Msg {
    SessionTreeMsg m{.action = action};
    if (!q) {
      m.err = base::Error::New("query service is unavailable");
      return m;
    }
    auto r = q->SessionTree(c, session);
    if (r) {
      m.view = std::move(*r);
    } else {
      m.err = r.error();
    }
    return m;
  };
}

Cmd UIModel::OpenArtifact(st::ArtifactID id, int64_t offset) {
  OpenModal("artifact");
  // Replaces the whole state, so no text of an earlier slice remains. The id and offset stored
  // here are what the answer is matched against.
  artifact = ArtifactModel{.id = id, .offset = offset, .loading = true};
  st::QueryService* q = queries;
  base::Context c = ctx;
  return [q, id, offset, c]() -> Msg {
    ArtifactMsg m{.id = id, .offset = offset};
    if (!q) {
      m.err = base::Error::New("query service is unavailable");
      return m;
    }
    auto r = q->Artifact(c, id, offset, kArtifactSliceLimit);
    if (r) {
      m.data = std::move(*r);
    } else {
      m.err = r.error();
    }
    return m;
  };
}

void UIModel::HandleProcessDetail(const ProcessDetailMsg& m) {
  if (m.err) {
    jobs.detail.reset();
    jobs.detail_err = m.err;
    jobs.detail_err_id = m.id;
    jobs.detail_loading = false;
    return;
  }
  // The selection moved on or the detail was closed while the load ran.
  if (!jobs.detail || jobs.detail->id != m.id) return;
  jobs.detail = m.detail;
  jobs.detail_err.reset();
  jobs.detail_loading = false;
  // Starts the interval that RefreshOpenJob waits for.
  jobs.fetched_at = Now();
}

void UIModel::HandleProcessKill(const ProcessKillMsg& m) {
  // A failure is shown beside the jobs when they are on screen and as the model's error otherwise.
  // A success goes to the timeline in both cases.
  const bool shown = modal == "task" || jobs.focused;
  if (m.err) {
    if (shown) {
      jobs.notice = m.err->Message();
    } else {
      SetError(*m.err);
    }
    return;
  }
  std::string text = fmt::format("Stopped background job {}", m.id);
  // Copies the text, because the next line moves it away.
  if (shown) jobs.notice = text;
  AppendSystem(std::move(text));
}

void UIModel::HandleSessionTreeMsg(const SessionTreeMsg& m) {
  session_tree.loading = false;
  if (m.err) {
    // The old nodes remain in the view, and the error set here keeps Enter from acting on them.
    session_tree.err = m.err;
    SetError(*m.err);
    return;
  }
  session_tree.err.reset();
  session_tree.view = m.view.value_or(st::SessionTreeView{});
  // Only user messages can be forked from. They are filtered before display, so the selected index
  // counts the remaining nodes.
  if (m.action == "fork") {
    std::erase_if(session_tree.view.nodes,
                  [](const st::SessionTreeNodeView& n) { return n.type.String() != "user_message"; });
  }
}

void UIModel::HandleArtifactMsg(const ArtifactMsg& m) {
  // Another artifact or slice has been opened since. An answer for offset 0 must not fill a view
  // now waiting at offset 65536.
  if (m.id != artifact.id || m.offset != artifact.offset) return;
  artifact.loading = false;
  if (m.err) {
    artifact.err = m.err;
    SetError(*m.err);
    return;
  }
  artifact.data = m.data;
}

std::string UIModel::JobsWidget(int width) {
  const auto live = LiveProcesses(projection);
  if (live.empty()) return "";
  JobsView v;
  v.selected_idx = jobs.selected_idx;
  v.focused = jobs.focused;
  v.expanded = jobs.expanded;
  // The detail may belong to a job other than the selected one, so its id travels with the output.
  if (jobs.detail) {
    v.detail_id = jobs.detail->id;
    v.detail_output = jobs.detail->output;
  }
  // A refresh keeps the output shown; only a first load shows the loading line.
  v.detail_loading = jobs.detail_loading && (!jobs.detail || jobs.detail->status.empty());
  if (jobs.detail_err) v.detail_err = jobs.detail_err->Message();
  v.detail_err_id = jobs.detail_err_id;
  v.notice = jobs.notice;
  return RenderJobsWidget(live, v, width, screen.styles.Get(config.theme, dark_background), Now());
}

}  // namespace oru::ui::tui
