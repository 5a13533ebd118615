/*
 * Keeps the list of child sessions, its selection and a short log of changes, and draws them as a
 * widget. A refresh command yields a message, ApplySubagentsMsg stores the list and logs what
 * changed, and EnsureSubagentTicker then arms the next refresh if a child is still live. One
 * SubagentsModel is shared by all these steps, and its gen number tells the current tick from
 * stale ones. Key handling changes the selection itself but hands opening and stopping back to the
 * caller as an action.
 */
#include "ui/tui/subagents.h"

#include <algorithm>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "platform/termui/ansi.h"
#include "platform/termui/style.h"
#include "platform/termui/text.h"
#include "ui/tui/view.h"

namespace oru::ui::tui {

namespace termui = platform::termui;

// Paused counts as live for polling, stopping and the elapsed time, while the widget's "running"
// count leaves it out.
bool SubagentLive(const standard::SubagentView& v) {
  return v.status.String() == "running" || v.status.String() == "paused";
}

std::string SubagentDisplayTitle(const standard::SubagentView& v) {
  std::string t(base::ascii::TrimSpace(v.title));
  return t.empty() ? v.session_id.String() : t;
}

// The command captures no reference to the model, so the result reaches it only through the
// message. The loading flag is set when the command is built, and left alone when there is nothing
// to query.
platform::termui::Cmd RefreshSubagents(SubagentsModel& s, standard::QueryService* queries,
                                       const base::Context& ctx,
                                       const standard::SessionID& session) {
  if (!queries || session.String().empty()) return nullptr;
  s.loading = true;
  return [queries, ctx, session]() -> platform::termui::Msg {
    auto r = queries->Subagents(ctx, session);
    SubagentsMsg msg{session, {}, std::nullopt};
    if (r) {
      msg.subagents = std::move(*r);
    } else {
      msg.err = r.error();
    }
    return msg;
  };
}

platform::termui::Cmd EnsureSubagentTicker(SubagentsModel& s) {
  // The armed flag allows one pending tick at a time, however often this is called. With no live
  // child polling ends, until a later list contains one.
  if (s.armed || std::none_of(s.list.begin(), s.list.end(), SubagentLive)) return nullptr;
  s.armed = true;
  uint64_t gen = ++s.gen;
  return platform::termui::Tick(kSubagentRefresh, [gen](base::TimePoint) -> platform::termui::Msg {
    return SubagentTickMsg{gen};
  });
}

bool SubagentTickDue(SubagentsModel& s, uint64_t gen) {
  // A stale tick must not clear the armed flag, because the newer tick may still be on its way.
  if (gen != s.gen) return false;
  // Cleared even when no child is live any more, otherwise the ticker could not be armed again.
  s.armed = false;
  return std::any_of(s.list.begin(), s.list.end(), SubagentLive);
}

std::string SubagentActivityLine(const standard::SubagentView& v) {
  std::vector<std::string> parts{v.status.String()};
  std::string tool(base::ascii::TrimSpace(v.current_tool));
  if (!tool.empty()) parts.push_back(tool);
  if (v.todos_total >= 1) parts.push_back(fmt::format("todos {}/{}", v.todos_done, v.todos_total));
  if (v.changed_files > 0) parts.push_back(fmt::format("{} changed", v.changed_files));
  if (v.jobs_running > 0) parts.push_back(fmt::format("{} jobs", v.jobs_running));
  return fmt::format("{}", fmt::join(parts, " · "));
}

void RecordSubagentActivity(SubagentsModel& s, const std::vector<standard::SubagentView>& previous,
                            standard::Time now) {
  // Without an earlier list there is nothing to compare with, so the first one loaded does not
  // fill the log with every child.
  if (previous.empty()) return;
  std::map<std::string, const standard::SubagentView*> before;
  // The map points into the previous list, which therefore must stay unchanged until the loop
  // below is done.
  for (const auto& v : previous) before[v.session_id.String()] = &v;
  bool added = false;
  for (const auto& v : s.list) {
    auto it = before.find(v.session_id.String());
    if (it != before.end()) {
      const auto& p = *it->second;
      if (p.status == v.status && p.current_tool == v.current_tool &&
          p.todos_done == v.todos_done && p.changed_files == v.changed_files) {
        continue;
      }
    }
    s.activity.push_back({v.session_id, SubagentDisplayTitle(v), SubagentActivityLine(v), now});
    added = true;
  }
  // New lines go in at the back, so trimming from the front drops the oldest. The counter goes up
  // once per call, however many lines were added.
  if (!added) return;
  while (s.activity.size() > kSubagentActivity) s.activity.pop_front();
  ++s.activity_gen;
}

void LeaveSubagents(SubagentsModel& s, std::string& focus) {
  // The focus word changes only if the panel holds it, so leaving does not take the focus from
  // another part.
  if (focus == "subagents") focus = "composer";
  s.focused = false;
}

bool ApplySubagentsMsg(SubagentsModel& s, const SubagentsMsg& msg,
                       const standard::SessionID& open, std::string& focus, standard::Time now) {
  // The loading flag stays set for a dropped answer, since the open session's own query may still
  // be running.
  if (msg.session_id != open) return false;
  s.loading = false;
  if (msg.err) {
    // The old list is kept on an error, so the panel goes on showing the last known children.
    s.err = msg.err;
    return true;
  }
  // Moved out before the new list replaces it, because the log needs both to find the changes.
  std::vector<standard::SubagentView> previous = std::move(s.list);
  s.err.reset();
  s.list = msg.subagents;
  int n = static_cast<int>(s.list.size());
  // The position is kept, not the child: index 4 in a list that shrinks to three entries becomes
  // 2.
  s.selected_idx = n == 0 ? 0 : std::clamp(s.selected_idx, 0, n - 1);
  // An empty panel cannot keep the focus, or keys would go on being sent to a list with nothing to
  // select.
  if (s.focused && s.list.empty()) LeaveSubagents(s, focus);
  RecordSubagentActivity(s, previous, now);
  return true;
}

SubagentsKeyAction HandleSubagentsKey(SubagentsModel& s, std::string_view key, std::string& focus) {
  if (s.list.empty()) {
    LeaveSubagents(s, focus);
    return SubagentsKeyAction::kNone;
  }
  int last = static_cast<int>(s.list.size()) - 1;
  int sel = std::clamp(s.selected_idx, 0, last);
  // Runs before the key is looked at, so even a key without a function here cancels an armed stop.
  // ctrl+d is left out because it needs the first press to be remembered.
  if (key != "ctrl+d") {
    s.stop_armed_id = {};
    s.stop_armed_at = base::ZeroTime();
    s.notice.clear();
  }
  if (key == "j" || key == "down") {
    // The selection stops at both ends and does not wrap around.
    s.selected_idx = std::min(sel + 1, last);
  } else if (key == "k" || key == "up") {
    s.selected_idx = std::max(sel - 1, 0);
  } else if (key == "enter") {
    return SubagentsKeyAction::kOpen;
  } else if (key == "ctrl+d") {
    return SubagentsKeyAction::kArmOrStop;
  } else if (key == "esc") {
    LeaveSubagents(s, focus);
  }
  return SubagentsKeyAction::kNone;
}

std::string ShortSubagentID(std::string_view id) {
  if (id.empty()) return "";
  // The prefix is kept and six characters follow: "ses_alpha12345" becomes "ses_alpha1". For
  // shorter ids substr returns what there is.
  if (id.starts_with("ses_")) return "ses_" + std::string(id.substr(4, 6));
  return std::string(id.substr(0, 6));
}

// Shows the two largest units and drops the rest: 59 s gives "59s", 125 s gives "2m05s", and 3725
// s gives "1h02m".
std::string SubagentElapsed(base::Duration d) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs < 60) return fmt::format("{}s", secs);
  if (secs < 3600) return fmt::format("{}m{:02d}s", secs / 60, secs % 60);
  return fmt::format("{}h{:02d}m", secs / 3600, secs / 60 % 60);
}

namespace {

std::string Count(int64_t n, std::string_view noun) {
  return n == 1 ? fmt::format("1 {}", noun) : fmt::format("{} {}s", n, noun);
}

// Empty for a child that is not live, a start time that cannot be parsed, or one in the future, as
// when two clocks differ. The row text skips empty parts.
std::string RunningFor(const standard::SubagentView& v, standard::Time now) {
  if (!SubagentLive(v)) return "";
  auto t = base::ParseRFC3339(v.started_at);
  if (!t || now < *t) return "";
  return "for " + SubagentElapsed(now - *t);
}


std::string Row(bool selected, int width, const standard::SubagentView& v, const UiStyles& st,
                standard::Time now) {
  if (width < 1) return "";
  const std::string& status = v.status.String();
  termui::Style row_style = status == "running" ? termui::Style{} : st.dim;
  // The spinner frame depends on the time passed in and no counter is kept, so rows drawn for the
  // same moment match.
  std::string glyph = status == "running"                           ? ClockSpinnerFrame(now)
                      : status == "paused"                          ? "⏸"
                      : status == "failed" || status == "aborted" ? "✗"
                      : status == "unreadable"                      ? "?"
                                                                    : "•";
  std::string prefix = "  ";
  if (selected) {
    termui::Style m = st.accent;
    m.attrs = termui::kBold;
    prefix += termui::Styled(m, "▸ ");
  }
  std::string head = prefix + termui::Styled(row_style, glyph + " ");
  std::string text = SubagentRowText(v, now);
  int room = width - termui::StringWidth(head);
  // With no column left for the text, the row is rebuilt without styles, so that the cut cannot
  // split an escape sequence. The selection mark is lost in that case.
  if (room < 1) return Truncate("  " + glyph + " " + text, width);
  return head + termui::Styled(row_style, Truncate(text, room));
}

std::string ActivityRow(int width, const SubagentActivity& a, const UiStyles& st) {
  if (width < 1) return "";
  // The time is cut to whole seconds, a type that converts to the system clock's own time point
  // whatever its precision.
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(a.at));
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string head = fmt::format("  {:02d}:{:02d}:{:02d} ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string text = (a.title.empty() ? a.session_id.String() : a.title) + " · " + a.line;
  // Stripped before measuring and cutting, because the title and line come from the child's data
  // and escapes in them would upset the row.
  text = termui::StripEscapes(text);
  int room = width - termui::StringWidth(head);
  if (room < 1) return Truncate(head + text, width);
  return termui::Styled(st.muted, head + Truncate(text, room));
}

}  // namespace

std::string SubagentRowText(const standard::SubagentView& v, standard::Time now) {
  // The order of the parts is fixed and blank ones are skipped. A running child without further
  // data reads "alpha · running · ses_alpha1".
  std::vector<std::string> parts{SubagentDisplayTitle(v), v.status.String(), RunningFor(v, now)};
  if (v.status.String() == "unreadable") parts.emplace_back(base::ascii::TrimSpace(v.error));
  parts.emplace_back(base::ascii::TrimSpace(v.current_tool));
  if (v.todos_total > 0) parts.push_back(fmt::format("todos {}/{}", v.todos_done, v.todos_total));
  if (v.changed_files > 0) parts.push_back(Count(v.changed_files, "file"));
  if (v.jobs_running > 0) parts.push_back(Count(v.jobs_running, "job"));
  if (v.tokens_used > 0) parts.push_back(FormatTokenCount(v.tokens_used) + " tok");
  // With an empty title the full id already stands first, so the short one is not added.
  if (!v.title.empty()) parts.push_back(ShortSubagentID(v.session_id.String()));
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += " · ";
    out += termui::StripEscapes(p);
  }
  return out;
}

std::string RenderSubagentsWidget(const SubagentsModel& s, int width, const UiStyles& st,
                                  standard::Time now) {
  int n = static_cast<int>(s.list.size());
  if (n == 0) return "";
  // Up to 12 rows while focused, 3 otherwise. The activity lines below appear only without the
  // focus, when the widget is a summary and not a list to work in.
  int r = s.focused ? std::min(n, 12) : std::min(n, 3);
  int a = s.focused ? 0
                    : std::min({static_cast<int>(s.activity.size()), 2, static_cast<int>(kSubagentActivity) - r});
  // Scrolls just far enough to keep the selection in sight. With 20 children, 12 rows and index
  // 14, the first row is min(8, 14 - 12 + 1) = 3, so rows 3 to 14 are drawn and the selected one
  // is last.
  int f = s.focused && r > 0 && r < n ? std::min(n - r, std::max(0, s.selected_idx - r + 1)) : 0;
  int running = static_cast<int>(std::count_if(s.list.begin(), s.list.end(), [](const auto& v) {
    return v.status.String() == "running";
  }));
  std::string header = fmt::format("agents {} · {} running", n, running);
  // Counts the children below the window and not those scrolled off above: 20 - 3 - 12 gives "5
  // more".
  if (n - f - r >= 1) header += fmt::format(" · … {} more", n - f - r);
  std::string out = termui::Styled(st.muted, Truncate(header, width)) + "\n";
  std::string notice(base::ascii::TrimSpace(s.notice));
  if (s.focused && !notice.empty()) {
    out += "  " + termui::Styled(st.muted, Truncate(notice, std::max(width - 2, 1))) + "\n";
  }
  int sel = std::clamp(s.selected_idx, 0, n - 1);
  for (int i = f; i < f + r; ++i) {
    out += Row(s.focused && i == sel, width, s.list[static_cast<size_t>(i)], st, now) + "\n";
  }
  // Takes the newest lines from the end of the log. Their number is capped by the log's size
  // above, so the start index cannot wrap below zero.
  for (size_t i = s.activity.size() - static_cast<size_t>(a); i < s.activity.size(); ++i) {
    out += ActivityRow(width, s.activity[i], st) + "\n";
  }
  if (s.focused) {
    // Two columns go to the indent, and at least one is always left for the text.
    out += "  " + termui::Styled(st.muted, Truncate("↑/↓ select · enter open · ctrl+d twice stop · esc close",
                                                    std::max(width - 2, 1))) +
           "\n";
  }
  return out;
}

}  // namespace oru::ui::tui
