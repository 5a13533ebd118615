/*
 * Turns a settings snapshot into the text of the sandbox report. SandboxStatusText first settles
 * whether the workspace's or the general values apply, then returns the first of four reports that
 * fits: unavailable, off, policy-only or on. The small helpers above it put single setting values
 * into words and pass on values they do not know.
 */
#include "ui/tui/sandbox_status.h"

#include <fmt/format.h>

namespace oru::ui::tui {

namespace {

// An unknown policy is shown as it is, so the report still names it.
std::string Approval(const std::string& v) {
  if (v == "never")
    return "auto-approve — runs inside these limits without prompts; a denial explains itself";
  if (v == "on-request") return "request approval — asks before going beyond these limits";
  return v;
}

// An empty value reads as the restricted default, the same as "Workspace RW".
std::string Files(const std::string& v) {
  if (v.empty() || v == "Workspace RW")
    return "workspace only; credentials and control files stay protected";
  if (v == "Read-only") return "workspace readable, writes withheld";
  if (v == "Unrestricted") return "unrestricted";
  return v;
}

std::string Network(const std::string& v) {
  if (v.empty() || v == "Restricted") return "only configured hosts pass (through oru's proxy)";
  if (v == "Unrestricted") return "unrestricted";
  return v;
}

}  // namespace

std::string SandboxStatusText(const SettingsSnapshot& s) {
  // The preset falls back on its own, by its own emptiness; the values below switch as a group.
  const std::string& preset =
      s.workspace_execution_preset.empty() ? s.execution_preset : s.workspace_execution_preset;
  // The workspace's values go together once it names a profile.
  const bool ws = !s.workspace_permission_profile.empty();
  // An empty workspace value is not filled from the general one: with a workspace profile set and
  // no workspace filesystem, Files gets "" and reports workspace only.
  const std::string& profile = ws ? s.workspace_permission_profile : s.permission_profile;
  const std::string& approval = ws ? s.workspace_approval_policy : s.approval_policy;
  const std::string& files = ws ? s.workspace_filesystem : s.filesystem;
  const std::string& network = ws ? s.workspace_network : s.network;
  const std::string& type = ws ? s.workspace_sandbox_type : s.sandbox_type;
  // Comes first because a recorded reason outranks the configured mode; even a full-access setup
  // gets this report.
  if (!s.sandbox_reason.empty()) {
    return fmt::format(
        "Sandbox: UNAVAILABLE — commands run without OS isolation\n"
        "  Why:     {}\n"
        "  Still:   workspace paths, approvals and the network allowlist apply\n"
        "  Fix:     install the missing sandbox dependency, then restart (/doctor has details)\n"
        "  Strict:  set sandbox.fail_if_unavailable: true to refuse instead",
        s.sandbox_reason);
  }
  // Either one is enough, the profile or the preset.
  if (profile == "danger-full-access" || preset == "full-access") {
    return "Sandbox: OFF (full access) — no path or network isolation\n"
           "  Change:  /settings → Execution Permissions";
  }
  // Must follow the full-access check, or full access without a sandbox type would be reported as
  // policy-only.
  if (type.empty() || type == "none" || type == "unavailable") {
    return fmt::format(
        "Sandbox: policy-only — this platform has no OS sandbox\n"
        "  Still:   workspace paths, approvals and the network allowlist apply\n"
        "  Mode:    {}\n"
        "  Change:  /settings → Execution Permissions",
        Approval(approval));
  }
  return fmt::format(
      "Sandbox: on ({})\n"
      "  Files:   {}\n"
      "  Network: {}\n"
      "  Mode:    {}\n"
      "  Change:  /settings → Execution Permissions",
      type, Files(files), Network(network), Approval(approval));
}

}  // namespace oru::ui::tui
