/*
 * Closes a turn in the timeline with one block, whose title names the model, the provider and the
 * elapsed time and whose content joins the turn's usage, cost, tool count and file changes, and
 * then clears the usage and tool counters.
 */
#include <cmath>

#include <fmt/format.h>

#include "ui/tui/adapter.h"
#include "ui/tui/view.h"

namespace oru::ui::tui {

std::string FormatElapsed(base::Duration d) {
  if (d < base::Duration(0)) d = base::Duration(0);
  // Rounds to the nearest second, so 59.6 s prints 00:01:00 and 3725 s prints 01:02:05. Hours
  // don't wrap at 24.
  int64_t secs = static_cast<int64_t>(std::llround(std::chrono::duration<double>(d).count()));
  return fmt::format("{:02d}:{:02d}:{:02d}", secs / 3600, secs / 60 % 60, secs % 60);
}

void AppendTurnSummary(AdapterModel& m, std::string_view status,
                       const standard::EventEnvelope& env) {
  base::Duration elapsed{0};
  // With no start time, or an event stamped no later than it, elapsed stays zero and the title
  // carries no time.
  if (!base::IsZeroTime(m.status.turn_started_at) && env.timestamp > m.status.turn_started_at) {
    elapsed = env.timestamp - m.status.turn_started_at;
  }
  std::string label = "oru";
  if (const auto& model = m.projection.model) {
    if (!model->display_name.empty()) {
      label = model->display_name;
    } else if (!model->ref.model_id.String().empty()) {
      // A model with an empty display name falls back to its id; if that is empty too, the label
      // stays "oru".
      label = model->ref.model_id.String();
    }
    if (!model->ref.provider_id.String().empty()) label += " via " + model->ref.provider_id.String();
  }
  if (elapsed > base::Duration(0)) label += " in " + FormatElapsed(elapsed);
  std::vector<std::string> facts;
  if (!status.empty()) facts.emplace_back(status);
  const auto& u = m.turn_usage;
  if (u.input_tokens > 0 || u.output_tokens > 0) {
    facts.push_back("↑" + FormatTokenCount(u.input_tokens));
    facts.push_back("↓" + FormatTokenCount(u.output_tokens));
  }
  if (u.cost && u.cost->total_cost > 0) facts.push_back(fmt::format("${:.3f}", u.cost->total_cost));
  if (m.turn_tools >= 1) facts.push_back(fmt::format("{} tools", m.turn_tools));
  if (std::string files = m.turn_changes.Label(); !files.empty()) facts.push_back(files);
  TimelineBlock b;
  b.type = std::string(block::kTurnSummary);
  b.id = env.id.String();
  b.turn_id = env.turn_id;
  b.timestamp = env.timestamp;
  b.title = std::move(label);
  // With no facts the content is empty, and the block is still appended.
  b.content = fmt::format("{}", fmt::join(facts, " · "));
  m.timeline.AppendBlock(std::move(b));
  m.turn_usage = {};
  m.turn_tools = 0;
}

}  // namespace oru::ui::tui
