/*
 * Builds the terminal UI's state record and keeps the small operations that read or replace its
 * settings, projection and error state. A new model indexes its slash commands, takes the
 * session's projection and runs on default settings until AdoptSettingsSnapshot replaces them.
 * Errors and system lines join the timeline as local blocks numbered from one shared counter.
 */
#include "ui/tui/model.h"

#include <atomic>

namespace oru::ui::tui {

namespace {

// Actions whose slash commands run when typed but are not listed.
bool HiddenAction(std::string_view action) {
  static constexpr std::string_view kHidden[] = {"memory", "find",  "branch",   "rewind",
                                                 "diff",   "pause", "continue", "abort"};
  for (auto h : kHidden) {
    if (h == action) return true;
  }
  return false;
}

SettingsSnapshot DefaultSettings() {
  SettingsSnapshot s;
  s.theme = "dark";
  s.show_reasoning = true;
  s.show_images = true;
  s.auto_compact = true;
  s.compaction_ratio = 0.7;
  s.reasoning_effort = "high";
  s.steering_mode = "one-at-a-time";
  s.execution_preset = "auto-approve";
  s.memory_enabled = true;
  return s;
}

}  // namespace

int64_t NextIDStamp(base::TimePoint now) {
  static std::atomic<int64_t> last{0};
  int64_t want = now.time_since_epoch().count();
  int64_t prev = last.load();
  while (true) {
    // With last at 100, a clock reading of 90 or 100 gives 101, and 250 gives 250. When another
    // thread gets in first, the failed exchange reloads prev, so the next round counts from that
    // thread's stamp.
    int64_t next = want > prev ? want : prev + 1;
    if (last.compare_exchange_weak(prev, next)) return next;
  }
}

std::unique_ptr<UIModel> NewUIModelWithSettings(st::CommandService* commands,
                                                st::QueryService* queries,
                                                st::EventSubscriber* events,
                                                SettingsService* settings,
                                                st::RuntimeProjection projection) {
  auto m = std::make_unique<UIModel>();
  for (auto& row : st::SlashMenu()) {
    // Read before the row is handed to std::move, which may leave its action empty.
    bool hidden = HiddenAction(row.action);
    m->slash_commands.push_back({std::move(row), hidden});
  }
  for (const auto& c : m->slash_commands) {
    if (!c.hidden) m->slash_specs.push_back(c.spec);
  }
  for (size_t i = 0; i < m->slash_commands.size(); ++i) {
    m->slash_by_name[m->slash_commands[i].spec.name] = static_cast<int>(i);
  }
  // Aliases wait until every name is in the map: try_emplace keeps an existing entry, so an alias
  // can't displace a command's name, and the first of two equal aliases wins.
  for (size_t i = 0; i < m->slash_commands.size(); ++i) {
    for (const auto& alias : m->slash_commands[i].spec.aliases) {
      m->slash_by_name.try_emplace(alias, static_cast<int>(i));
    }
  }
  m->commands = commands;
  m->queries = queries;
  m->events = events;
  m->settings = settings;
  // Must come before the projection is moved away on the next line.
  m->last_turn_status = projection.turn_status;
  m->SetProjection(std::move(projection));
  m->config = DefaultSettings();
  // The blink command is asked for again by Init.
  (void)m->composer.cursor.Focus();
  return m;
}

st::Time UIModel::Now() { return clock ? clock->Now() : base::Now(); }

std::string UIModel::FormatCurrentModel() const {
  if (!projection.model || projection.model->ref.model_id.String().empty()) return "unconfigured";
  const auto& ref = projection.model->ref;
  if (ref.provider_id.String().empty()) return ref.model_id.String();
  return ref.provider_id.String() + "/" + ref.model_id.String();
}

std::optional<ProviderSetting> UIModel::ProviderSettingFor(const std::string& id) const {
  auto it = provider_by_id.find(id);
  if (it == provider_by_id.end()) return std::nullopt;
  // The map stores positions, so it is valid only for the config.providers it was built from;
  // whoever replaces that list must rebuild the map.
  return config.providers[static_cast<size_t>(it->second)];
}

void UIModel::AdoptSettingsSnapshot(const SettingsSnapshot& s) {
  config = s;
  // Deliverables open relative to the workspace the settings name.
  working_directory = s.working_directory;
  mouse_enabled = s.mouse;
  if (!mouse_enabled) {
    screen.transcript.selecting = false;
    screen.transcript.has_selection = false;
  }
  // Cleared first so that providers gone from the new snapshot leave no stale position; of two
  // equal ids the later one wins.
  provider_by_id.clear();
  for (size_t i = 0; i < config.providers.size(); ++i) {
    provider_by_id[config.providers[i].id] = static_cast<int>(i);
  }
}

void UIModel::SetError(const base::Error& err) {
  // Keeps the error as it came; only the timeline block gets the friendlier wording.
  last_error = err;
  TimelineBlock b;
  b.type = "error";
  b.content = FriendlyErrorText(err.Message());
  b.is_error = true;
  b.timestamp = Now();
  // Incremented before use, so the first local block is 1 and local_blocks equals the newest one's
  // number.
  b.local_seq = ++local_blocks;
  timeline.AppendBlock(std::move(b));
}

void UIModel::AppendSystem(std::string text) {
  TimelineBlock b;
  b.type = "system";
  b.content = std::move(text);
  b.timestamp = Now();
  b.local_seq = ++local_blocks;
  timeline.AppendBlock(std::move(b));
}

void UIModel::SetProjection(st::RuntimeProjection p) {
  projection = std::move(p);
  // Reads the member, since p has been moved from.
  shared_session->Store(projection.session_id);
}

bool UIModel::TurnRunning() const { return projection.turn_status == st::kTurnRunning; }

}  // namespace oru::ui::tui
