/*
 * Keeps one running compaction card in the timeline in step with progress readings. A card is
 * opened by the begin call or by the first reading that finds none running, later readings update
 * it, and retiring removes it. Changes to an existing card are followed by Touch.
 */
#include <algorithm>

#include "ui/tui/adapter.h"

namespace oru::ui::tui {

namespace {

TimelineBlock* RunningCard(TimelineModel& t) { return t.RunningCompaction(); }

TimelineBlock NewCard(std::string_view reason, standard::Time start) {
  TimelineBlock b;
  b.type = std::string(block::kCompaction);
  b.running = true;
  b.reason = std::string(reason);
  b.timestamp = start;
  b.started_at = start;
  return b;
}

base::Duration Elapsed(const standard::CompactionProgress& p) {
  return std::chrono::milliseconds(std::max<int64_t>(p.elapsed_ms, 0));
}

}  // namespace

Cmd BeginCompactionProgress(AdapterModel& m, AdapterHost& host, std::string_view reason) {
  TimelineBlock* card = RunningCard(m.timeline);
  if (!card) {
    m.timeline.AppendBlock(NewCard(reason, host.Now()));
  } else if (!reason.empty() && reason != card->reason) {
    card->reason = std::string(reason);
    card->Touch();
  }
  return host.EnsureAnimation();
}

// Searching from the newest block, the first finished compaction card decides. A reading that
// began at or before its timestamp is stale: with the card at 100 s and now at 130 s, 40 s elapsed
// means a start at 90 s, while 20 s means 110 s and is fresh.
bool CompactionReadingIsStale(AdapterModel& m, AdapterHost& host,
                              const standard::CompactionProgress& p) {
  for (auto it = m.timeline.blocks.rbegin(); it != m.timeline.blocks.rend(); ++it) {
    if (it->type != block::kCompaction || it->running) continue;
    if (base::IsZeroTime(it->timestamp)) return false;
    return host.Now() - Elapsed(p) <= it->timestamp;
  }
  return false;
}

Cmd HandleCompactionProgress(AdapterModel& m, AdapterHost& host,
                             const standard::CompactionProgress& p) {
  base::Duration e = Elapsed(p);
  standard::Time now = host.Now();
  TimelineBlock* card = RunningCard(m.timeline);
  if (!card) {
    // A final or stale reading may update a running card but must not open one.
    if (p.stage.String() == "done" || CompactionReadingIsStale(m, host, p)) return nullptr;
    m.timeline.AppendBlock(NewCard(p.reason, now - e));
    card = m.timeline.LastBlock();
  }
  card->stage = p.stage.String();
  card->percent = p.percent;
  card->summary_tokens = p.summary_tokens;
  card->summary_budget = p.summary_budget;
  if (p.token_before > 0) card->token_before = p.token_before;
  if (!p.reason.empty()) card->reason = p.reason;
  // The start only moves earlier, so the shown time does not jump back when a reading reports less
  // elapsed time than the card already has.
  if (base::IsZeroTime(card->started_at) || now - card->started_at < e) {
    card->started_at = now - e;
    card->timestamp = card->started_at;
  }
  card->Touch();
  return host.EnsureAnimation();
}

void RetireCompactionCard(TimelineModel& t) {
  if (TimelineBlock* card = RunningCard(t)) t.RemoveBlock(card);
}

}  // namespace oru::ui::tui
