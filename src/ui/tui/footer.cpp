/*
 * Builds the footer line, the sandbox report and the indexing bar as styled terminal strings.
 * Theme colours pass a contrast check into a fixed array of styles, and the footer picks from that
 * array by slot number, so its order is a contract between the two. Sandbox settings are first
 * resolved to one effective set, which the footer's marker and the longer report share, so both
 * agree on what counts as full access.
 */
#include "ui/tui/footer.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/termui/style.h"
#include "ui/tui/view.h"

namespace oru::ui::tui {

namespace termui = platform::termui;

double RelativeLuminance(termui::Rgb c) {
  auto lin = [](uint8_t v) {
    double x = (v * 257.0) / 65535.0;
    // The sRGB curve is linear near black and a power above: v = 10 gives x = 0.0392 and takes the
    // division, v = 11 gives 0.0431 and takes the power.
    return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}

double ContrastOnLuminance(termui::Rgb c, double l) {
  double lc = RelativeLuminance(c);
  return (std::max(lc, l) + 0.05) / (std::min(lc, l) + 0.05);
}

bool FooterNeedsLift(const ThemeColors& t) {
  return RelativeLuminance(t.text) < RelativeLuminance(t.muted);
}

namespace {

// Returns the first blend from c towards the text colour that reaches a contrast of 4.5 against
// white. The fractions run from 0/19 to 19/19, so the colour moves no further than needed; if no
// step reaches 4.5, the text colour is used as it is.
termui::Rgb Lift(termui::Rgb c, const ThemeColors& t) {
  if (!FooterNeedsLift(t)) return c;
  for (int k = 0; k < 20; ++k) {
    termui::Rgb b = termui::Blend(c, t.text, k / 19.0);
    if (ContrastOnLuminance(b, 1.0) >= 4.5) return b;
  }
  return t.text;
}

struct Effective {
  std::string preset, profile, approval, filesystem, network, sandbox_type;
};

// The preset falls back on its own, but the other five fields move as a group, chosen by the
// workspace permission profile alone. An empty field in the chosen workspace group stays empty: a
// general sandbox_type of "bwrap" is then ignored.
Effective EffectiveOf(const SandboxSettings& s) {
  Effective e;
  e.preset = s.workspace_execution_preset.empty() ? s.execution_preset : s.workspace_execution_preset;
  if (!s.workspace_permission_profile.empty()) {
    e.profile = s.workspace_permission_profile;
    e.approval = s.workspace_approval_policy;
    e.filesystem = s.workspace_filesystem;
    e.network = s.workspace_network;
    e.sandbox_type = s.workspace_sandbox_type;
  } else {
    e.profile = s.permission_profile;
    e.approval = s.approval_policy;
    e.filesystem = s.filesystem;
    e.network = s.network;
    e.sandbox_type = s.sandbox_type;
  }
  return e;
}

bool FullAccess(const Effective& e) {
  return e.profile == "danger-full-access" || e.preset == "full-access";
}

}  // namespace

// RenderMetricsFooter relies on this order: 0 token counts, 1 to 3 cache rate from high to low, 4
// and 5 cache read and write, 6 cost, 7 to 9 context fill, 10 and 11 labels. The sandbox markers
// borrow 8 and 9. Inserting a style in the middle would recolour the items after it.
std::array<termui::Style, 12> FooterStyles(const ThemeColors& t) {
  std::vector<termui::Rgb> ramp(6);
  termui::Rgb from = Lift(t.success, t);
  for (int k = 0; k < 6; ++k) ramp[static_cast<size_t>(k)] = termui::Blend(from, t.muted, k / 5.0);
  std::array<termui::Style, 12> s{
      Fg(Lift(t.accent, t)), Fg(ramp[0]),  Fg(ramp[2]),           Fg(ramp[4]),
      Fg(ramp[2]),           Fg(ramp[4]),  Fg(Lift(t.border, t)), Fg(t.muted),
      Fg(Lift(t.warning, t)), Fg(Lift(t.error, t)), Fg(t.muted), Fg(t.dim)};
  s[9].attrs = termui::kBold;
  return s;
}

// An unavailable sandbox outranks full access, as in SandboxStatusText. Empty means no marker, and
// the caller checks for that to avoid a stray space.
std::string SandboxFooterMarker(const SandboxSettings& s,
                                const std::array<termui::Style, 12>& st) {
  if (!s.sandbox_reason.empty()) return termui::Styled(st[8], "⚠ unsandboxed");
  if (FullAccess(EffectiveOf(s))) return termui::Styled(st[9], "⚠ full access");
  return "";
}

std::string RenderMetricsFooter(const AdapterModel& m, const FooterSettings& s, int width,
                                const ThemeColors& theme) {
  auto st = FooterStyles(theme);
  std::string marker = SandboxFooterMarker(s.sandbox, st);
  const auto& model = m.projection.model;
  if (!model || model->ref.model_id.String().empty()) {
    std::string left = termui::Styled(st[10], "0.0%/--");
    if (s.auto_compact) left += " " + termui::Styled(st[11], "(auto)");
    if (!marker.empty()) left = marker + " " + left;
    return FitSides(left, termui::Styled(st[10], "unconfigured"), width);
  }
  standard::Usage u = m.cumulative_usage;
  // Zero cumulative input swaps in the projection's whole usage, output and cost included, not
  // just the input count.
  if (u.input_tokens == 0 && m.projection.usage) u = *m.projection.usage;
  std::vector<std::string> items;
  if (!marker.empty()) items.push_back(marker);
  if (u.input_tokens > 0) items.push_back(termui::Styled(st[0], "↑" + FormatTokenCount(u.input_tokens)));
  if (u.output_tokens > 0) items.push_back(termui::Styled(st[0], "↓" + FormatTokenCount(u.output_tokens)));
  if (u.cache_read > 0) {
    // The share is taken over fresh input, cache reads and cache writes: 40000 read beside 12345
    // input is 40000 / 52345 = 76.42%, which is below 80 and gets slot 2.
    int64_t sum = u.input_tokens + u.cache_read + u.cache_write;
    double rate = sum > 0 ? 100.0 * static_cast<double>(u.cache_read) / static_cast<double>(sum) : 0;
    const auto& slot = rate >= 80 ? st[1] : rate >= 50 ? st[2] : st[3];
    items.push_back(termui::Styled(slot, fmt::format("cache {:.2f}%", rate)));
    items.push_back(termui::Styled(st[4], "R" + FormatTokenCount(u.cache_read)));
  }
  if (u.cache_write > 0) items.push_back(termui::Styled(st[5], "W" + FormatTokenCount(u.cache_write)));
  std::optional<standard::Cost> cost = u.cost;
  if (!cost && (u.input_tokens > 0 || u.output_tokens > 0 || u.cache_read > 0 || u.cache_write > 0)) {
    // Pricing receives a pointer to a copy, so u stays unchanged for the context fill below.
    standard::Usage copy = u;
    cost = standard::ResolveUsageCost(&copy, nullptr, &*model);
  }
  if (cost && cost->total_cost > 0) {
    items.push_back(termui::Styled(st[6], fmt::format("${:.3f}", cost->total_cost)));
  }
  // The latest usage is preferred, then the projection's, then u; with none of them the fill is 0.
  // The pointer may refer to the local u, so it must not outlive this call.
  const standard::Usage* ctx = m.latest_usage        ? &*m.latest_usage
                               : m.projection.usage  ? &*m.projection.usage
                               : u.input_tokens > 0  ? &u
                                                     : nullptr;
  int64_t tokens = ctx ? ctx->input_tokens + ctx->output_tokens + ctx->cache_read + ctx->cache_write : 0;
  int64_t window = model->context_window;
  // A window below 1 gives 0 instead of a division by zero, and usage beyond the window is held at
  // 100.
  double fill = window >= 1 ? std::min(100.0, static_cast<double>(tokens) * 100.0 /
                                                  static_cast<double>(window))
                            : 0;
  // The comparisons are strict and use the unrounded value: exactly 90 stays in slot 8, while
  // 90.04 prints as 90.0% but gets slot 9.
  const auto& fs = fill > 90 ? st[9] : fill > 70 ? st[8] : st[7];
  items.push_back(termui::Styled(fs, fmt::format("{:.1f}%/{}", fill, FormatTokenCapacity(window))));
  if (s.auto_compact) items.push_back(termui::Styled(st[11], "(auto)"));
  std::string left = fmt::format("{}", fmt::join(items, " "));
  std::string right = termui::Styled(st[11], "(" + model->ref.provider_id.String() + ")") + " " +
                      termui::Styled(st[10], model->ref.model_id.String());
  if (!s.reasoning_effort.empty()) {
    right += " " + termui::Styled(st[11], "• " + s.reasoning_effort);
  }
  return FitSides(left, right, width);
}

std::string SandboxStatusText(const SandboxSettings& s) {
  Effective e = EffectiveOf(s);
  auto approval = [&] {
    if (e.approval == "never") {
      return std::string("auto-approve — runs inside these limits without prompts; a denial explains itself");
    }
    if (e.approval == "on-request") {
      return std::string("request approval — asks before going beyond these limits");
    }
    return e.approval;
  };
  std::string out;
  // The order of the branches matters: a missing sandbox is reported before full access, and full
  // access before the sandbox type is looked at.
  if (!s.sandbox_reason.empty()) {
    out = "Sandbox: UNAVAILABLE — commands run without OS isolation\n"
          "  Why:     " + s.sandbox_reason + "\n"
          "  Still:   workspace paths, approvals and the network allowlist apply\n"
          "  Fix:     install the missing sandbox dependency, then restart (/doctor has details)\n"
          "  Strict:  set sandbox.fail_if_unavailable: true to refuse instead";
  } else if (FullAccess(e)) {
    out = "Sandbox: OFF (full access) — no path or network isolation\n"
          "  Change:  /settings → Execution Permissions";
  } else if (e.sandbox_type.empty() || e.sandbox_type == "none" || e.sandbox_type == "unavailable") {
    out = "Sandbox: policy-only — this platform has no OS sandbox\n"
          "  Still:   workspace paths, approvals and the network allowlist apply\n"
          "  Mode:    " + approval() + "\n"
          "  Change:  /settings → Execution Permissions";
  } else {
    std::string files = e.filesystem.empty() || e.filesystem == "Workspace RW"
                            ? "workspace only; credentials and control files stay protected"
                        : e.filesystem == "Read-only"    ? "workspace readable, writes withheld"
                        : e.filesystem == "Unrestricted" ? "unrestricted"
                                                         : e.filesystem;
    std::string net = e.network.empty() || e.network == "Restricted"
                          ? "only configured hosts pass (through oru's proxy)"
                      : e.network == "Unrestricted" ? "unrestricted"
                                                    : e.network;
    out = "Sandbox: on (" + e.sandbox_type + ")\n"
          "  Files:   " + files + "\n"
          "  Network: " + net + "\n"
          "  Mode:    " + approval() + "\n"
          "  Change:  /settings → Execution Permissions";
  }
  return out;
}

}  // namespace oru::ui::tui

#include "platform/termui/widgets.h"

namespace oru::ui::tui {

std::string RenderCodeGraphProgress(const standard::CodeGraphStatus& s, const UiStyles& st) {
  if (!s.enabled || !s.scanning) return "";
  std::string label;
  double fill = 0;
  // Resolving shows a full bar whatever the counts say. The total is checked before dividing, so a
  // scan without one gets an empty bar and a word in place of the counts.
  if (s.phase == "resolving") {
    label = "resolving";
    fill = 1;
  } else if (s.total > 0) {
    label = fmt::format("{}/{}", s.done, s.total);
    fill = static_cast<double>(s.done) / static_cast<double>(s.total);
  } else {
    label = "scanning";
  }
  termui::ProgressBarWidget bar;
  bar.width = 24;
  bar.show_percent = false;
  bar.from = {0x5a, 0x56, 0xe0};
  bar.to = {0xee, 0x6f, 0xf8};
  bar.empty_color = termui::Color::Rgb(0x60, 0x60, 0x60);
  return termui::Styled(st.muted, "code index ") + bar.View(std::clamp(fill, 0.0, 1.0)) + " " +
         termui::Styled(st.muted, label);
}

}  // namespace oru::ui::tui
