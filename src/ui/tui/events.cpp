// The agent's events into the model, and the run status with its token rate.
#include "base/gofmt.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

bool IsBranchChange(const st::EventEnvelope& ev) {
  const auto& t = ev.type.String();
  return t == "branch_created" || t == "branch_head_moved" || t == "branch_switched";
}

bool Durable(const st::EventEnvelope& ev) { return ev.durability == st::kEventDurabilityDurable; }

}  // namespace

Cmd UIModel::HandleSessionEvent(const SessionEventMsg& m) {
  if (m.session_id != projection.session_id || m.closed) return nullptr;
  Cmd cmd = Update(DurableEventMsg{m.event});
  return BatchCmds({cmd, WaitSessionEvent(event_channel, m.session_id)});
}

// A durable-sequence gap lost blocks: the history is read again, with the projection.
Cmd UIModel::TakeHistoryReload() {
  if (!history_reload_due) return nullptr;
  history_reload_due = false;
  if (last_error) SetError(*last_error);
  return BatchCmds({LoadSessionHistory(projection.session_id), LoadProjection()});
}

Cmd UIModel::HandleDurable(const DurableEventMsg& m) {
  bool was_active = status.active;
  Cmd applied = BatchCmds({ApplyEvent(m.event), EnsureAnimation(), TakeHistoryReload()});
  if (pending_exit && m.event.type.String() == "turn_paused") {
    return tu::Sequence({applied, tu::Quit()});
  }
  if (!was_active && status.active) return BatchCmds({StartRunStatus(EventStart()), applied});
  if (IsBranchChange(m.event) || last_error) return BatchCmds({LoadProjection(), applied});
  return applied;
}

Cmd UIModel::HandleBatch(const SessionBatchEventMsg& m) {
  if (m.session_id != projection.session_id) return nullptr;
  bool was_active = status.active;
  std::vector<Cmd> cmds;
  bool branch = false, exit = false;
  for (const auto& ev : m.events) {
    cmds.push_back(ApplyEvent(ev));
    if (Durable(ev)) {
      if (IsBranchChange(ev)) branch = true;
      if (pending_exit && ev.type.String() == "turn_paused") exit = true;
    }
  }
  cmds.push_back(EnsureAnimation());
  cmds.push_back(TakeHistoryReload());
  Cmd applied = BatchCmds(std::move(cmds));
  if (exit) return tu::Sequence({applied, tu::Quit()});
  std::vector<Cmd> out{applied};
  if (!was_active && status.active) out.push_back(StartRunStatus(EventStart()));
  if (branch || last_error) out.push_back(LoadProjection());
  if (!m.closed) out.push_back(WaitSessionEvent(event_channel, m.session_id));
  return BatchCmds(std::move(out));
}

// A new request opens its dialog afresh with grace, also in place of one already shown, so
// that typing already under way cannot answer it.
void UIModel::ApprovalChanged() {
  ask_form = {};
  if (!approval) {
    SyncModals();
    return;
  }
  approval_selected = 0;
  modal_scroll = 0;
  if (jobs.focused) LeaveJobs();
  SyncModals(true);
}

// A turn started by an event runs from the event's time: taken late on a loaded machine, the
// clock's reading may fall after the turn already ended, and its summary lost its duration.
st::Time UIModel::EventStart() {
  return base::IsZeroTime(status.turn_started_at) ? Now() : status.turn_started_at;
}

Cmd UIModel::StartRunStatus(st::Time started) {
  status.active = true;
  status.turn_started_at = started;
  status.generation_started_at = base::ZeroTime();
  status.last_output_at = base::ZeroTime();
  status.tokens_per_second = 0;
  status.output_tokens = 0;
  run_anim_ticks = 0;
  status.ClearRetry();
  return EnsureAnimation();
}

void UIModel::UpdateRunningTPS() {
  if (!status.active || base::IsZeroTime(status.generation_started_at)) return;
  double elapsed = std::chrono::duration<double>(Now() - status.generation_started_at).count();
  if (elapsed > 0 && status.output_tokens > 0) {
    status.tokens_per_second = status.output_tokens / elapsed;
  }
}

}  // namespace oru::ui::tui
