// The "/sandbox" report: whether commands run inside the OS sandbox and what still protects.
#pragma once

#include <string>

#include "ui/tui/services.h"

namespace oru::ui::tui {

// Without a trailing line break.
std::string SandboxStatusText(const SettingsSnapshot& s);

}  // namespace oru::ui::tui
