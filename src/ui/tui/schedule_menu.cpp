/*
 * Builds the schedule frames and carries user choices to the scheduler and back. Opening the menu
 * shows a placeholder and returns a load command; its message comes in through HandleScheduleMsg,
 * which stores the rows and rebuilds the top frame. Choosing an action returns a command whose
 * success message triggers another load, so the frames show what the scheduler reports and not a
 * guess. The steps share three model fields: schedule_views holds the last loaded rows,
 * schedule_menu_id the open schedule, and schedule_notice a text waiting for the next load.
 */
#include "ui/tui/schedule_menu.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/gofmt.h"

namespace oru::ui::tui {

namespace {

constexpr std::string_view kList = "schedules";
constexpr std::string_view kDetail = "schedule_detail";
constexpr std::string_view kConfirm = "schedule_delete";
constexpr std::string_view kTitle = "Scheduled tasks:";
// Marks list rows that open a schedule: "schedule:s2" leads to the id "s2". Placeholder rows have
// no value, so choosing them does nothing.
constexpr std::string_view kValuePrefix = "schedule:";

// False on an empty stack, where there is no current frame.
bool TopIs(const UIModel& m, std::string_view kind) {
  const MenuFrame* top = m.menu.Current();
  return top && top->kind == kind;
}

MenuFrame ListShell(std::string notice = "") {
  return MenuFrame{.kind = std::string(kList),
                   .input = "/schedules",
                   .notice = std::move(notice),
                   .title = std::string(kTitle)};
}

MenuItem UnavailableRow() {
  return {.label = "Scheduling is unavailable",
          .detail = "This process was started without the schedule store."};
}

MenuFrame LoadingList() {
  MenuFrame f = ListShell();
  f.items = {{.label = "Loading schedules…"}};
  return f;
}

MenuFrame LoadErrorList(const base::Error& err) {
  MenuFrame f = ListShell();
  f.items = {{.label = "Could not load schedules", .detail = err.Message()}};
  return f;
}

// Joins the parts with dots, as in "0 9 * * 1 · next not scheduled · runs in session ses_1234"; an
// empty prompt adds no trailing separator.
std::string ListDetail(const ScheduleMenuItem& s) {
  std::string d = fmt::format("{} · next {} · runs in {}", s.when, s.next, s.target);
  if (!s.prompt.empty()) d += " · " + s.prompt;
  return d;
}

// The unavailable row and the empty-list row exclude each other, but rows already held are listed
// even without services.
MenuFrame ListFrame(const UIModel& m, const std::vector<ScheduleMenuItem>& items,
                    std::string notice) {
  MenuFrame f = ListShell(std::move(notice));
  if (!m.schedule_services) {
    f.items.push_back(UnavailableRow());
  } else if (items.empty()) {
    f.items.push_back(
        {.label = "No scheduled tasks",
         .detail = "Create one from the Web Schedules page, or ask the assistant to schedule it."});
  }
  for (const auto& s : items) {
    f.items.push_back({.label = s.name,
                       .detail = ListDetail(s),
                       .value = std::string(kValuePrefix) + s.id,
                       .current = s.state});
  }
  return f;
}

// Each row has its own value, even the information rows that do nothing when chosen, so the cursor
// can be put back by value after a rebuild. "toggle" stays the same while its label changes
// between Pause and Resume, which keeps the cursor on that row.
MenuFrame DetailFrame(const ScheduleMenuItem& s, std::string notice) {
  MenuFrame f{.kind = std::string(kDetail),
              .input = "/schedules " + s.id,
              .notice = std::move(notice),
              .title = s.name + ":"};
  f.items = {
      {.label = "Task", .detail = s.prompt, .value = "task"},
      {.label = "Runs", .detail = "When this schedule fires", .value = "when", .current = s.when},
      {.label = "Next run",
       .detail = "The next slot the scheduler will claim",
       .value = "next",
       .current = s.next},
      {.label = "Target",
       .detail = "Where each run's turn is delivered",
       .value = "target",
       .current = s.target},
      {.label = "Status",
       .detail = "Pause or resume the schedule with the rows below",
       .value = "status",
       .current = s.state},
      {.label = "Run now",
       .detail = "Deliver this task now without waiting for its next slot",
       .value = "run"},
      {.label = s.enabled ? "Pause" : "Resume",
       .detail = "Change whether the scheduler claims future slots",
       .value = "toggle"},
      {.label = "Delete", .detail = "Remove the schedule after a confirmation", .value = "delete"},
  };
  return f;
}

MenuFrame ConfirmFrame(const ScheduleMenuItem& s) {
  MenuFrame f{.kind = std::string(kConfirm),
              .input = "/schedules " + s.id,
              .title = "Delete " + s.name + "?"};
  f.items = {{.label = "Delete schedule",
              .detail = "The task and its pending runs are removed",
              .value = "confirm"},
             {.label = "Keep it", .detail = "Leave the schedule as it is", .value = "cancel"}};
  return f;
}

// The pointer leads into schedule_views and is good only until those rows are replaced. An empty
// id matches nothing.
const ScheduleMenuItem* Held(const UIModel& m, std::string_view id) {
  if (id.empty()) return nullptr;
  auto it = std::find_if(m.schedule_views.begin(), m.schedule_views.end(),
                         [&](const ScheduleMenuItem& s) { return s.id == id; });
  return it == m.schedule_views.end() ? nullptr : &*it;
}

base::Error Gone(std::string_view id) {
  return base::Errorf("schedule {} is no longer available", base::Quote(id));
}

std::string SelectedValue(const UIModel& m) {
  const MenuFrame* top = m.menu.Current();
  auto rows = m.CurrentMenuItems();
  // The empty check has to come before the clamp, whose upper bound would otherwise be -1, below
  // its lower bound. An index past the end reads the last row: 9 of 8 rows becomes 7.
  if (!top || rows.empty()) return "";
  return rows[static_cast<size_t>(std::clamp(top->selected_idx, 0,
                                             static_cast<int>(rows.size()) - 1))]
      .value;
}

// Replaces the top frame; the slash frame goes beneath a frame pushed on an empty stack.
void InstallScheduleFrame(UIModel& m, MenuFrame f, const std::string& keep) {
  m.menu.Drop();
  m.PushMenu(std::move(f));
  if (!keep.empty()) {
    MenuFrame& top = m.menu.frames.back();
    auto rows = m.CurrentMenuItems();
    for (size_t i = 0; i < rows.size(); ++i) {
      // The row is found by value and not by index, since a reload can add, remove or reorder
      // rows. Without a match the cursor stays where PushMenu left it.
      if (rows[i].value != keep) continue;
      top.selected_idx = static_cast<int>(i);
      // The page must follow the cursor: row 7 with 5 rows per page is on page 1. The max guards
      // against division by zero.
      top.pager.page = top.selected_idx / std::max(top.pager.per_page, 1);
      break;
    }
  }
  // Runs last, so that it sees the restored selection.
  m.UpdateComposerForMenuSelection();
}

void PushSchedulesList(UIModel& m, const std::vector<ScheduleMenuItem>& items,
                       std::string notice) {
  // Read before the install drops the old frame. Under a different top frame there is no cursor
  // worth keeping.
  const std::string keep = TopIs(m, kList) ? SelectedValue(m) : "";
  InstallScheduleFrame(m, ListFrame(m, items, std::move(notice)), keep);
}

void PushScheduleDetail(UIModel& m, std::string notice, const ScheduleMenuItem& s) {
  const std::string keep = TopIs(m, kDetail) ? SelectedValue(m) : "";
  InstallScheduleFrame(m, DetailFrame(s, std::move(notice)), keep);
}

void OpenScheduleDetail(UIModel& m, const std::string& id) {
  const ScheduleMenuItem* s = Held(m, id);
  if (!s) {
    m.SetError(Gone(id));
    return;
  }
  // Set only once the row is found, so a failed open leaves the earlier id in place.
  m.schedule_menu_id = id;
  // A copy, so the item no longer depends on schedule_views staying unchanged.
  const ScheduleMenuItem item = *s;
  PushScheduleDetail(m, "", item);
}

void OpenScheduleDeleteConfirm(UIModel& m) {
  const ScheduleMenuItem* s = Held(m, m.schedule_menu_id);
  if (!s) {
    m.SetError(Gone(m.schedule_menu_id));
    return;
  }
  // Pushed on top instead of replacing the detail, so "Keep it" can simply pop back to it.
  m.PushMenu(ConfirmFrame(*s));
}

Cmd LoadSchedulesCommand(const UIModel& m) {
  ScheduleMenuServices* svc = m.schedule_services;
  if (!svc) return nullptr;
  // Captures the service pointer and not the model, because the command runs outside the update
  // loop. The services must therefore outlive a pending command.
  return [svc]() -> Msg {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kScheduleLoadLimit);
    auto listed = svc->Schedules(ctx);
    // Ends the context as soon as the call returns, without waiting for the deadline.
    cancel();
    SchedulesLoadedMsg msg;
    if (listed) {
      msg.items = std::move(*listed);
    } else {
      msg.err = listed.error();
    }
    return msg;
  };
}

// The action's call under its deadline; without services the answer is the facade's error.
Cmd ScheduleActionCommand(
    const UIModel& m, std::string action, std::string id,
    std::function<base::Result<std::string>(ScheduleMenuServices&, const base::Context&)> call) {
  ScheduleMenuServices* svc = m.schedule_services;
  return [svc, action, id, call]() -> Msg {
    ScheduleActionDoneMsg msg{.action = action, .id = id};
    // Checked inside the command, so missing services reach ApplyScheduleAction as an ordinary
    // failed action.
    if (!svc) {
      msg.err = base::Error::New("scheduling is unavailable");
      return msg;
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kScheduleActionLimit);
    auto done = call(*svc, ctx);
    cancel();
    if (done) {
      msg.message = std::move(*done);
    } else {
      msg.err = done.error();
    }
    return msg;
  };
}

void ApplySchedulesLoaded(UIModel& m, const SchedulesLoadedMsg& msg) {
  if (msg.err) {
    m.SetError(*msg.err);
    // Only the list gives way to the error row; a detail on top stays, and the rows loaded earlier
    // are kept.
    if (TopIs(m, kList)) InstallScheduleFrame(m, LoadErrorList(*msg.err), "");
    return;
  }
  // Must come before any Held call below, which would otherwise search the old rows and return a
  // pointer that this assignment invalidates.
  m.schedule_views = msg.items;
  // Taken and cleared whatever is on top, so a notice cannot turn up later in an unrelated frame.
  std::string notice = std::exchange(m.schedule_notice, "");
  if (TopIs(m, kList)) {
    PushSchedulesList(m, m.schedule_views, std::move(notice));
  } else if (TopIs(m, kDetail)) {
    if (const ScheduleMenuItem* s = Held(m, m.schedule_menu_id)) {
      const ScheduleMenuItem item = *s;
      PushScheduleDetail(m, std::move(notice), item);
    } else {
      // The open schedule is missing from the new rows, so the list takes the place of its detail.
      m.schedule_menu_id.clear();
      PushSchedulesList(m, m.schedule_views, std::move(notice));
    }
  }
}

Cmd ApplyScheduleAction(UIModel& m, const ScheduleActionDoneMsg& msg) {
  // A failed action leaves the frames and any waiting notice alone and starts no reload.
  if (msg.err) {
    m.SetError(*msg.err);
    return nullptr;
  }
  // Not shown yet: the load that follows takes it and puts it on the rebuilt frame.
  m.schedule_notice = msg.message;
  if (msg.action == "delete") {
    if (m.schedule_notice.empty()) m.schedule_notice = "Schedule deleted";
    // The id and the frames of the deleted schedule go first, so the reload does not look for a
    // row that no longer exists.
    m.schedule_menu_id.clear();
    while (TopIs(m, kConfirm) || TopIs(m, kDetail)) m.menu.frames.pop_back();
    if (m.menu.frames.empty() || !(TopIs(m, "slash") || TopIs(m, kList))) {
      // Another menu is on top by now, or none, so there is no list to refresh and nowhere to show
      // the notice.
      m.schedule_notice.clear();
      return nullptr;
    }
    // With the slash frame on top there is no list yet, and the reload fills only a list or detail
    // that is already there.
    if (TopIs(m, "slash")) InstallScheduleFrame(m, LoadingList(), "");
  }
  return LoadSchedulesCommand(m);
}

}  // namespace

Cmd OpenSchedulesMenu(UIModel& m) {
  m.menu.dismissed = false;
  if (!m.schedule_services) {
    MenuFrame f = ListShell();
    f.items = {UnavailableRow()};
    // Without services no load follows, so this frame is final and not a placeholder.
    InstallScheduleFrame(m, std::move(f), "");
    return nullptr;
  }
  InstallScheduleFrame(m, LoadingList(), "");
  return LoadSchedulesCommand(m);
}

Cmd ExecuteScheduleMenuItem(UIModel& m, const std::string& kind, const MenuItem& item) {
  const std::string& v = item.value;
  if (kind == kList) {
    if (v.starts_with(kValuePrefix)) OpenScheduleDetail(m, v.substr(kValuePrefix.size()));
    return nullptr;
  }
  if (kind == kDetail) {
    const ScheduleMenuItem* s = Held(m, m.schedule_menu_id);
    // The held rows no longer have this schedule, so nothing is sent; the reload then replaces the
    // detail with the list.
    if (!s) return LoadSchedulesCommand(m);
    // Copied because s points into schedule_views, which may be replaced before the command runs.
    const std::string id = s->id;
    if (v == "run") {
      return ScheduleActionCommand(m, "run", id, [id](auto& svc, const base::Context& ctx) {
        return svc.RunScheduleNow(ctx, id);
      });
    }
    if (v == "toggle") {
      // Settled from the row as the user saw it: an enabled schedule showed "Pause", so false is
      // sent.
      const bool enable = !s->enabled;
      return ScheduleActionCommand(m, "toggle", id,
                                   [id, enable](auto& svc, const base::Context& ctx) {
                                     return svc.SetScheduleEnabled(ctx, id, enable);
                                   });
    }
    if (v == "delete") OpenScheduleDeleteConfirm(m);
    return nullptr;
  }
  if (kind == kConfirm) {
    if (v == "confirm") {
      const std::string id = m.schedule_menu_id;
      return ScheduleActionCommand(
          m, "delete", id,
          [id](auto& svc, const base::Context& ctx) -> base::Result<std::string> {
            ORU_TRY(svc.DeleteSchedule(ctx, id));
            // The empty message makes ApplyScheduleAction fall back to its own "Schedule deleted".
            return std::string();
          });
    }
    // Reached by "cancel"; the size check keeps the last frame on the stack.
    if (m.menu.frames.size() > 1) m.menu.frames.pop_back();
  }
  return nullptr;
}

// Starts no load, so the frame is only as fresh as schedule_views. A detail whose schedule is gone
// falls through to the list, as does any other kind.
void ReopenScheduleFrame(UIModel& m, const std::string& kind) {
  if (kind == kDetail) {
    if (const ScheduleMenuItem* s = Held(m, m.schedule_menu_id)) {
      m.PushMenu(DetailFrame(*s, ""));
      return;
    }
    m.schedule_menu_id.clear();
  }
  m.PushMenu(ListFrame(m, m.schedule_views, ""));
}

std::pair<bool, Cmd> HandleScheduleMsg(UIModel& m, const Msg& msg) {
  // The pointer form of any_cast gives null for another type instead of throwing, so foreign
  // messages fall through to false.
  if (const auto* loaded = std::any_cast<SchedulesLoadedMsg>(&msg)) {
    ApplySchedulesLoaded(m, *loaded);
    return {true, nullptr};
  }
  if (const auto* done = std::any_cast<ScheduleActionDoneMsg>(&msg)) {
    return {true, ApplyScheduleAction(m, *done)};
  }
  return {false, nullptr};
}

}  // namespace oru::ui::tui
