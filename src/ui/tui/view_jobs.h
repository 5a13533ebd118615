// The jobs widget: one row per live background process, the selected job's output below its
// row, and the key hint while the widget has the keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/standard/process_state.h"
#include "ui/tui/ui_styles.h"

namespace oru::ui::tui {

namespace standard = foundation::standard;

// What the jobs panel holds (its keys and loads belong to the menus and dialogs).
struct JobsView {
  int selected_idx = 0;
  bool focused = false;
  bool expanded = false;
  std::optional<std::string> detail_id;  // the loaded job's id
  std::string detail_output;
  bool detail_loading = false;
  std::optional<std::string> detail_err;  // the last load's error text
  std::string detail_err_id;
  std::string notice;
  std::string spinner_frame;  // empty until the jobs spinner exists
};

std::string RenderJobsWidget(const std::vector<standard::ProcessState>& live, const JobsView& j,
                             int width, const UiStyles& st, standard::Time now);

}  // namespace oru::ui::tui
