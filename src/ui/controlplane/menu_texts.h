// The finished texts of the schedules, browser and computer menus, built from the services'
// records.
#pragma once

#include <string>

#include "base/time.h"
#include "store/database/schedule_repository.h"
#include "ui/controlplane/services.h"
#include "ui/tui/services.h"

namespace oru::ui::controlplane {

// The menu row of a schedule whose trigger reads `when`, listed at `now` (local time).
tui::ScheduleMenuItem ScheduleMenuItemOf(const store::database::Schedule& s, std::string when,
                                         base::TimePoint now);

// One line each, every line ending in a line feed.
std::string BrowserStatusTextOf(const BrowserStatus& s);
// Lines joined by line feeds, none at the end.
std::string ComputerStatusTextOf(const ComputerStatus& s);

}  // namespace oru::ui::controlplane
