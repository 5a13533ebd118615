// The subagent panel: the open session's children with their status, a short log of recent
// changes, the 2 s refresh while a child is live, the panel's focus and keys; and its widget.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/commands.h"
#include "foundation/standard/subagent.h"
#include "platform/termui/program.h"
#include "ui/tui/ui_styles.h"

namespace oru::ui::tui {

namespace standard = foundation::standard;

inline constexpr base::Duration kSubagentRefresh = std::chrono::seconds(2);
inline constexpr size_t kSubagentActivity = 5;

struct SubagentActivity {
  standard::SessionID session_id;
  std::string title;
  std::string line;
  standard::Time at = base::ZeroTime();
};

struct SubagentsModel {
  std::vector<standard::SubagentView> list;
  bool loading = false;
  std::optional<base::Error> err;
  std::deque<SubagentActivity> activity;
  uint64_t activity_gen = 0;
  bool focused = false;
  int selected_idx = 0;
  standard::SessionID stop_armed_id;
  standard::Time stop_armed_at = base::ZeroTime();
  std::string notice;
  uint64_t gen = 0;    // generation of the refresh tick
  bool armed = false;  // a refresh tick is pending
};

struct SubagentsMsg {
  standard::SessionID session_id;
  std::vector<standard::SubagentView> subagents;
  std::optional<base::Error> err;
};
struct SubagentTickMsg {
  uint64_t gen = 0;
};

bool SubagentLive(const standard::SubagentView& v);
std::string SubagentDisplayTitle(const standard::SubagentView& v);
// None without a query service or an open session.
platform::termui::Cmd RefreshSubagents(SubagentsModel& s, standard::QueryService* queries,
                                       const base::Context& ctx,
                                       const standard::SessionID& session);
platform::termui::Cmd EnsureSubagentTicker(SubagentsModel& s);
// The tick: a refresh while a child is live, for the current generation only.
bool SubagentTickDue(SubagentsModel& s, uint64_t gen);
// A list answer; none for another session. focus moves to the composer when the focused panel
// empties. Returns whether the ticker should be armed (always, for the open session).
bool ApplySubagentsMsg(SubagentsModel& s, const SubagentsMsg& msg,
                       const standard::SessionID& open, std::string& focus, standard::Time now);
void RecordSubagentActivity(SubagentsModel& s, const std::vector<standard::SubagentView>& previous,
                            standard::Time now);
std::string SubagentActivityLine(const standard::SubagentView& v);

// What a key of the focused panel asks for beyond the model.
enum class SubagentsKeyAction { kNone, kOpen, kArmOrStop };
SubagentsKeyAction HandleSubagentsKey(SubagentsModel& s, std::string_view key, std::string& focus);
void LeaveSubagents(SubagentsModel& s, std::string& focus);

// "ses_" and six bytes of the rest, or the first six bytes.
std::string ShortSubagentID(std::string_view id);
std::string SubagentElapsed(base::Duration d);
std::string SubagentRowText(const standard::SubagentView& v, standard::Time now);
std::string RenderSubagentsWidget(const SubagentsModel& s, int width, const UiStyles& st,
                                  standard::Time now);

}  // namespace oru::ui::tui
