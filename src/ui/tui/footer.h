// The metrics footer (usage, cache, cost, context fill, sandbox marker; provider and model on
// the right) with its colours lifted to stay readable on light terminals, and the sandbox
// status report of "/sandbox".
#pragma once

#include <array>
#include <string>

#include "ui/tui/adapter.h"
#include "ui/tui/ui_styles.h"

namespace oru::ui::tui {

// The settings the footer and the sandbox report read.
struct SandboxSettings {
  std::string sandbox_reason;  // not empty when the OS sandbox is unavailable
  std::string execution_preset, permission_profile, approval_policy, filesystem, network,
      sandbox_type;
  std::string workspace_execution_preset, workspace_permission_profile, workspace_approval_policy,
      workspace_filesystem, workspace_network, workspace_sandbox_type;
};

struct FooterSettings {
  bool auto_compact = false;
  std::string reasoning_effort;
  SandboxSettings sandbox;
};

double RelativeLuminance(platform::termui::Rgb c);
double ContrastOnLuminance(platform::termui::Rgb c, double luminance);
bool FooterNeedsLift(const ThemeColors& t);
// The twelve footer styles of the theme.
std::array<platform::termui::Style, 12> FooterStyles(const ThemeColors& t);
std::string SandboxFooterMarker(const SandboxSettings& s,
                                const std::array<platform::termui::Style, 12>& st);
std::string RenderMetricsFooter(const AdapterModel& m, const FooterSettings& s, int width,
                                const ThemeColors& theme);
// The "/sandbox" report, without a final line break.
std::string SandboxStatusText(const SandboxSettings& s);

}  // namespace oru::ui::tui

#include "foundation/standard/prompt_records.h"

namespace oru::ui::tui {

// "code index" with a 24-cell bar and "done/total", "scanning" or "resolving" while the code
// graph is being indexed; empty otherwise.
std::string RenderCodeGraphProgress(const standard::CodeGraphStatus& s, const UiStyles& st);

}  // namespace oru::ui::tui
