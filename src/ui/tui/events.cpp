// The agent's events into the model, command acknowledgements, session switches and the run
// status with its token rate.
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "foundation/standard/commands.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

bool IsBranchChange(const st::EventEnvelope& ev) {
  const auto& t = ev.type.String();
  return t == "branch_created" || t == "branch_head_moved" || t == "branch_switched";
}

bool Durable(const st::EventEnvelope& ev) { return ev.durability == st::kEventDurabilityDurable; }

bool WideScript(char32_t r) {
  return (r >= 0x1100 && r <= 0x11FF) ||    // Hangul Jamo
         (r >= 0x2E80 && r <= 0x2FDF) ||    // CJK radicals
         (r >= 0x3005 && r <= 0x3007) ||    // ideographic marks
         (r >= 0x3021 && r <= 0x3029) ||    // Hangzhou numerals
         (r >= 0x3038 && r <= 0x303B) ||    //
         (r >= 0x3041 && r <= 0x309F) ||    // Hiragana
         (r >= 0x30A0 && r <= 0x30FF) ||    // Katakana
         (r >= 0x3130 && r <= 0x318F) ||    // Hangul compatibility Jamo
         (r >= 0x31F0 && r <= 0x31FF) ||    // Katakana extensions
         (r >= 0x3400 && r <= 0x4DBF) ||    // CJK extension A
         (r >= 0x4E00 && r <= 0x9FFF) ||    // CJK unified
         (r >= 0xA960 && r <= 0xA97F) ||    // Hangul Jamo extended A
         (r >= 0xAC00 && r <= 0xD7FF) ||    // Hangul syllables and Jamo extended B
         (r >= 0xF900 && r <= 0xFAFF) ||    // CJK compatibility
         (r >= 0xFF66 && r <= 0xFF9F) ||    // halfwidth Katakana
         (r >= 0xFFA0 && r <= 0xFFDC) ||    // halfwidth Hangul
         (r >= 0x1B000 && r <= 0x1B16F) ||  // Kana supplement and extended
         (r >= 0x20000 && r <= 0x3134F);    // CJK extensions B to G
}

}  // namespace

Cmd UIModel::HandleSessionEvent(const SessionEventMsg& m) {
  if (m.session_id != projection.session_id || m.closed) return nullptr;
  Cmd cmd = Update(DurableEventMsg{m.event});
  return BatchOf({cmd, WaitSessionEvent(event_channel, m.session_id)});
}

Cmd UIModel::HandleDurable(const DurableEventMsg& m) {
  bool was_active = status.active;
  Cmd applied = BatchOf({ApplyEvent(m.event), EnsureAnimation()});
  if (pending_exit && m.event.type.String() == "turn_paused") {
    return tu::Sequence({applied, tu::Quit()});
  }
  if (!was_active && status.active) return BatchOf({StartRunStatus(), applied});
  if (IsBranchChange(m.event) || last_error) return BatchOf({LoadProjection(), applied});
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
  Cmd applied = BatchOf(std::move(cmds));
  if (exit) return tu::Sequence({applied, tu::Quit()});
  std::vector<Cmd> out{applied};
  if (!was_active && status.active) out.push_back(StartRunStatus());
  if (branch || last_error) out.push_back(LoadProjection());
  if (!m.closed) out.push_back(WaitSessionEvent(event_channel, m.session_id));
  return BatchOf(std::move(out));
}

Cmd UIModel::HandleAck(const CommandAckMsg& m) {
  auto stop_run = [&] {
    pending_exit = false;
    status.active = false;
    status.retry_attempt = status.retry_max = 0;
    status.retry_until = {};
    status.retry_error.clear();
  };
  if (m.err) {
    stop_run();
    SetError(*m.err);
    SyncModals();
    return nullptr;
  }
  if (m.ack.accepted) {
    if (m.command.String() == "switch_model" && !m.payload.Empty()) {
      auto ref = st::DecodeSwitchModelPayload(m.payload);
      if (ref && !ref->model_id.String().empty()) {
        SettingsPatch patch;
        patch.default_model = *ref;
        return ApplySettings(std::move(patch));
      }
    }
    SyncModals();
    return nullptr;
  }
  stop_run();
  if (m.command.String() == "steer" && !m.payload.Empty()) {
    return SendCommand(st::CommandType("submit_turn"), m.payload);
  }
  if (m.ack.error) {
    SetError(m.ack.error->ToError());
  } else {
    SetError(base::Errorf("command {} was rejected", m.ack.command_id.String()));
  }
  SyncModals();
  return nullptr;
}

Cmd UIModel::HandleSessionChanged(const SessionChangedMsg& m) {
  if (m.err) {
    SetError(*m.err);
    return nullptr;
  }
  if (has_cancel_events) cancel_events();
  has_cancel_events = false;
  event_channel.reset();
  event_session = {};
  SetProjection(m.projection);
  last_event_seq = 0;
  timeline.Clear();
  screen = ScreenScroll{};
  transcript = TranscriptState{};
  composer.history.clear();
  composer.history_idx = 0;
  menu.Close();
  composer.SetText("");
  status.active = false;
  const auto& id = projection.session_id;
  std::vector<Cmd> cmds;
  if (!id.String().empty()) cmds.push_back(LoadSessionHistory(id));
  cmds.push_back(LoadDraft(id));
  cmds.push_back(SubscribeSessionEvents(id));
  cmds.push_back(LoadSettings());
  return BatchOf(std::move(cmds));
}

Cmd UIModel::HandleHistory(const SessionHistoryMsg& m) {
  if (m.session_id != projection.session_id) return nullptr;
  if (m.err) {
    SetError(*m.err);
    FlushPendingNotice();
    return nullptr;
  }
  timeline.Clear();
  last_event_seq = 0;
  std::vector<Cmd> cmds;
  for (const auto& ev : m.events) cmds.push_back(ApplyEvent(ev));
  SeedPromptHistory();
  FlushPendingNotice();
  return BatchOf(std::move(cmds));
}

Cmd UIModel::StartRunStatus() {
  status.active = true;
  status.turn_started_at = Now();
  status.generation_started_at = {};
  status.last_output_at = {};
  status.tokens_per_second = 0;
  status.output_tokens = 0;
  status.anim_ticks = 0;
  status.retry_attempt = status.retry_max = 0;
  status.retry_until = {};
  status.retry_error.clear();
  return EnsureAnimation();
}

void UIModel::RecordStreamDelta(std::string_view text, base::TimePoint t) {
  if (text.empty()) return;
  if (t == base::TimePoint{} || base::IsZeroTime(t)) t = Now();
  if (status.generation_started_at == base::TimePoint{}) status.generation_started_at = t;
  status.last_output_at = t;
  for (size_t i = 0; i < text.size();) {
    size_t w = 1;
    char32_t r = base::DecodeRune(text, i, &w);
    status.output_tokens += WideScript(r) ? 1.0 : 0.25;
    i += w;
  }
  UpdateRunningTPS();
}

void UIModel::UpdateRunningTPS() {
  if (!status.active || status.generation_started_at == base::TimePoint{}) return;
  double elapsed = std::chrono::duration<double>(Now() - status.generation_started_at).count();
  if (elapsed > 0 && status.output_tokens > 0) {
    status.tokens_per_second = status.output_tokens / elapsed;
  }
}

}  // namespace oru::ui::tui
