// The schedules menu: the list of scheduled tasks, one schedule's detail and the delete
// confirmation. Every read and change runs in a command with its own deadline; its message
// rebuilds the frame on top.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {

inline constexpr base::Duration kScheduleLoadLimit = std::chrono::seconds(10);
inline constexpr base::Duration kScheduleActionLimit = std::chrono::seconds(30);

struct SchedulesLoadedMsg {
  std::vector<ScheduleMenuItem> items;
  std::optional<base::Error> err;
};

struct ScheduleActionDoneMsg {
  std::string action;  // "run", "toggle" or "delete"
  std::string id;
  std::string message;
  std::optional<base::Error> err;
};

// The loading list and its load, or the unavailable list without schedule services.
Cmd OpenSchedulesMenu(UIModel& m);
// The executors of the kinds "schedules", "schedule_detail" and "schedule_delete".
Cmd ExecuteScheduleMenuItem(UIModel& m, const std::string& kind, const MenuItem& item);
// The list or detail built again from the rows already loaded, on top of the stack.
void ReopenScheduleFrame(UIModel& m, const std::string& kind);
// The two messages; false for any other.
std::pair<bool, Cmd> HandleScheduleMsg(UIModel& m, const Msg& msg);

}  // namespace oru::ui::tui
