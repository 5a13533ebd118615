// The 50 ms animation tick: the typewriter reveal of streamed text, the spinners, the popup
// border and the liveness check that ends a run status gone quiet.
#include "ui/tui/reveal.h"

#include <algorithm>

#include "platform/termui/text.h"
#include "ui/tui/internal/runes.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {

namespace tu = platform::termui;

namespace {

constexpr base::Duration kAnimTick = std::chrono::milliseconds(50);
// How long an active status may go without output, with no turn reported running, before it is
// ended.
constexpr base::Duration kQuietRun = std::chrono::seconds(5);
constexpr int64_t kRevealMaxStep = 512;

// Stray continuation bytes and invalid leads count as 1, so the caller can tell them from real
// multi-byte leads.
size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

bool Revealing(const TimelineBlock& b) {
  return b.streaming && (b.type == block::kAssistant || b.type == block::kReasoning);
}

}  // namespace

// Gives the length without a half-arrived last character. For `a` plus the first byte of `é`, the
// lead at 1 needs two bytes, 1 + 2 > 2, so the result is 1.
size_t TypedLen(std::string_view text) {
  if (text.empty()) return 0;
  size_t i = text.size() - 1;
  while (i > 0 && IsContinuationByte(text[i])) --i;
  auto lead = static_cast<unsigned char>(text[i]);
  if (IsContinuationByte(static_cast<char>(lead))) return 0;
  if (lead < 0x80) return text.size();
  // A lead byte whose sequence has fully arrived keeps the whole text.
  if (i + SequenceLength(lead) <= text.size() && SequenceLength(lead) > 1) return text.size();
  return i;
}

// Returns the last grapheme end within `to`. A cluster that crosses the limit is held back, so the
// result may not pass `from` at all.
size_t TypedCut(std::string_view text, long long from, long long to) {
  size_t n = TypedLen(text);
  auto limit = std::min<size_t>(n, static_cast<size_t>(std::max<long long>(to, 0)));
  auto start = std::min<size_t>(limit, static_cast<size_t>(std::max<long long>(from, 0)));
  while (start > 0 && start < text.size() && IsContinuationByte(text[start])) {
    --start;
  }
  std::string_view typed = text.substr(0, n);
  size_t pos = start;
  while (pos < typed.size()) {
    size_t end = tu::NextGrapheme(typed, pos);
    if (end <= pos || end > limit) break;
    pos = end;
  }
  return pos;
}

// Takes one whole grapheme however long it is, for clusters larger than a step.
size_t TypedCutForward(std::string_view text, long long from) {
  size_t n = TypedLen(text);
  auto f = static_cast<size_t>(std::max<long long>(from, 0));
  if (f >= n) return f;
  while (f > 0 && IsContinuationByte(text[f])) --f;
  size_t end = tu::NextGrapheme(text.substr(0, n), f);
  if (end > f && end <= n) return end;
  return f;
}

bool UIModel::NeedsAnimation() const {
  if (status.active) return true;
  if (std::any_of(subagents.list.begin(), subagents.list.end(), SubagentLive)) return true;
  if (!menu.frames.empty()) return true;
  if (jobs.focused && jobs.expanded) return true;  // the open job's output refreshes
  if (code_graph.enabled && code_graph.scanning) return true;
  // Running and streaming blocks all lie in the live tail.
  return std::ranges::any_of(timeline.LiveBlocks(), [](const TimelineBlock& b) {
    return b.streaming || (b.type == block::kCompaction && b.running);
  });
}

Cmd UIModel::EnsureAnimation() {
  if (window_blurred || anim_armed || !NeedsAnimation()) return nullptr;
  // Keeps a single tick pending; the generation lets the handler drop a stale one.
  anim_armed = true;
  uint64_t gen = ++anim_gen;
  return tu::Tick(kAnimTick, [gen](base::TimePoint) { return Msg(AnimTickMsg{gen}); });
}

Cmd UIModel::HandleAnimTick(uint64_t gen) {
  if (gen != anim_gen) return nullptr;
  // Cleared before EnsureAnimation runs below, or no further tick would be armed.
  anim_armed = false;
  if (status.active) {
    // Null when the service cannot report turns, which counts as not running and leaves the
    // decision to the quiet time.
    auto* live = dynamic_cast<TurnLiveness*>(settings);
    bool running = live && live->TurnRunning(projection.session_id);
    if (!running) {
      auto since = status.last_output_at != base::ZeroTime() ? status.last_output_at
                                                             : status.turn_started_at;
      if (since == base::ZeroTime() || Now() - since >= kQuietRun) {
        status.active = false;
        status.ClearRetry();
        SettleAllBlocks(timeline);
      }
    }
  }
  ++run_anim_ticks;
  // A full turn takes 360 / 3 = 120 ticks, about 6 s.
  if (!menu.frames.empty()) popup_border_phase = (popup_border_phase + 3) % 360;
  AdvanceReveal();
  UpdateRunningTPS();
  std::vector<Cmd> cmds{EnsureAnimation(), RefreshOpenJob()};
  if (code_graph.enabled && code_graph.scanning) {
    ++graph_frame;
    // Polls on every tenth tick, about twice a second.
    if (graph_frame % 10 == 0 && code_graph_source) {
      auto* source = code_graph_source;
      cmds.push_back([source]() -> Msg { return CodeGraphMsg{source->CodeGraphStatus()}; });
    }
  }
  return BatchCmds(std::move(cmds));
}

void UIModel::AdvanceReveal() {
  if (config.motion == "reduced") {
    FlushReveal();
    return;
  }
  for (auto& b : timeline.LiveBlocks()) {
    if (!Revealing(b)) continue;
    int64_t backlog = static_cast<int64_t>(b.content.size()) - b.revealed;
    if (backlog <= 0) continue;
    // Closes a third of the gap per tick, so long backlogs move faster: 90 bytes give 30, 3 give
    // 2, 1 gives 1, and 6000 are capped at 512.
    int64_t step = std::min(std::clamp<int64_t>(backlog / 3, 2, kRevealMaxStep), backlog);
    auto next = static_cast<int64_t>(TypedCut(b.content, b.revealed, b.revealed + step));
    // Without this a cluster wider than the step, such as a joined emoji, would stall the reveal.
    if (next <= b.revealed) next = static_cast<int64_t>(TypedCutForward(b.content, b.revealed));
    if (next > b.revealed) b.revealed = next;
  }
}

void UIModel::FlushReveal() {
  for (auto& b : timeline.LiveBlocks()) {
    if (!Revealing(b)) continue;
    // Even a flush withholds an incomplete last character.
    auto n = static_cast<int64_t>(TypedLen(b.content));
    if (b.revealed < n) {
      b.revealed = n;
      b.Touch();
    }
  }
}

}  // namespace oru::ui::tui
