// The deliverables strip: the files the agent presented, their selection and notice, the keys
// that move through them, and opening one with the desktop's handler, confined to the workspace.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ui/tui/adapter.h"
#include "ui/tui/ui_styles.h"

namespace oru::ui::tui {

struct DeliverableOpenedMsg {
  std::string path;  // as the deliverable lists it
  std::optional<base::Error> err;
};

// The listed path resolved inside the workspace (links resolved on both sides, compared by path
// components). Only regular files that are neither executable nor desktop entries qualify: the
// path comes from the model, and the handler would run such files.
base::Result<std::string> ResolveDeliverablePath(std::string_view listed,
                                                 std::string_view workspace);
// Hands the resolved file to xdg-open (an argument list, no shell); returns its error.
base::Result<void> OpenPath(const std::string& path);

// Gives the strip the focus; false when there is nothing to focus (the caller closes its menus
// on true).
bool FocusDeliverables(AdapterModel& m);
// Every key while the strip holds the focus; returns the open command or none.
Cmd HandleDeliverablesKey(AdapterModel& m, std::string_view key);
// The notice after an open attempt.
void ApplyDeliverableOpened(AdapterModel& m, const DeliverableOpenedMsg& msg);
// Everything the strip draws, for the screen's versions.
uint64_t DeliverablesShape(const AdapterModel& m);
// The framed strip followed by a line break, or empty.
std::string RenderDeliverables(const AdapterModel& m, int width, const UiStyles& st);
// The end of the text in at most width cells, behind "…" when cut.
std::string TruncateHead(std::string_view s, int width);

}  // namespace oru::ui::tui
