// The slash menu's panel rows: the context tab's compaction slider and auto-compact switch,
// and the integrations tab's status rows.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/utf8.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {

namespace {

constexpr std::string_view kSliderKey = "ctx:compaction";
constexpr int kMinPercent = 5;
constexpr int kMaxPercent = 95;

int DisplayedPercent(double ratio) {
  return std::clamp(static_cast<int>(std::floor(100 * ratio + 0.5)), kMinPercent, kMaxPercent);
}

bool PanelRowMatches(std::string_view query, const MenuItem& row) {
  if (ItemMatches(query, row.label, row.current)) return true;
  std::string_view v = row.value;
  if (v.starts_with("/")) v.remove_prefix(1);
  if (auto colon = v.find(':'); colon != std::string_view::npos) v = v.substr(colon + 1);
  return base::utf8::Lower(v).find(base::utf8::Lower(query)) != std::string::npos;
}

std::vector<MenuItem> FilterPanelRows(std::vector<MenuItem> rows, std::string_view query) {
  const std::string_view q = base::utf8::TrimSpace(query);
  if (q.empty()) return rows;
  std::erase_if(rows, [&](const MenuItem& r) { return !PanelRowMatches(q, r); });
  return rows;
}

}  // namespace

std::string CompactionSliderBar(int percent, bool grabbed) {
  const int filled = (10 * percent + 50) / 100;
  std::string bar;
  for (int i = 0; i < 10; ++i) bar += i < filled ? "█" : "░";
  std::string text = fmt::format("[{}] {}%", bar, percent);
  return grabbed ? "‹ " + text + " ›" : text;
}

std::vector<MenuItem> UIModel::ContextPanelItems(std::string_view query) const {
  const MenuFrame* top = menu.Current();
  const bool grabbed = top && top->kind == "slash" && top->held == kSliderKey;
  const int percent = grabbed ? top->held_draft : DisplayedPercent(config.compaction_ratio);
  std::vector<MenuItem> rows = {
      {.label = "Compaction threshold",
       .detail = grabbed ? "←/→ moves 1% · shift+←/→ moves 5% · Enter saves · Esc cancels"
                         : fmt::format("Compact when context usage reaches this percentage "
                                       "({}%–{}%); press Enter to grab the slider, then adjust "
                                       "with ←/→",
                                       kMinPercent, kMaxPercent),
       .value = std::string(kSliderKey),
       .tab = "context",
       .current = CompactionSliderBar(percent, grabbed)},
      {.label = "Auto-compact",
       .detail = "Compact automatically as the context approaches the window limit. When off, "
                 "only /compact and the threshold gate compact (the status bar's (auto) marker "
                 "disappears).",
       .value = "ctx:auto-compact",
       .tab = "context",
       .current = config.auto_compact ? "true" : "false"},
  };
  return FilterPanelRows(std::move(rows), query);
}

Cmd UIModel::ExecuteContextPanelItem(std::string_view key) {
  if (key == "compaction") {
    if (MenuFrame* top = menu.Current(); top && top->kind == "slash") {
      top->held = std::string(kSliderKey);
      top->held_draft = DisplayedPercent(config.compaction_ratio);
    }
    return nullptr;
  }
  if (key == "auto-compact") return CycleSettingValue({"auto_compact", "", {}});
  return nullptr;
}

void UIModel::NudgeCompactionSlider(std::string_view key) {
  MenuFrame* top = menu.Current();
  if (!top || top->kind != "slash" || top->held != kSliderKey) return;
  int step = key.starts_with("shift+") ? 5 : 1;
  if (key.ends_with("left")) step = -step;
  top->held_draft = std::clamp(top->held_draft + step, kMinPercent, kMaxPercent);
}

Cmd UIModel::SaveCompactionSlider() {
  MenuFrame* top = menu.Current();
  if (!top || top->kind != "slash" || top->held != kSliderKey) return nullptr;
  top->held.clear();
  const int value = std::clamp(top->held_draft, kMinPercent, kMaxPercent);
  if (value == DisplayedPercent(config.compaction_ratio)) return nullptr;
  SettingsPatch p;
  p.compaction_threshold = value / 100.0;
  return ApplySettings(std::move(p));
}

std::vector<MenuItem> UIModel::IntegrationPanelItems(std::string_view query) const {
  const auto& c = config;
  auto live = [](bool enabled, bool running) {
    if (!enabled) return std::string("disabled");
    return std::string(running ? "enabled · running" : "enabled · restart required");
  };
  std::string mcp = "not configured";
  if (!c.mcp_settings.empty()) {
    const auto on = std::count_if(c.mcp_settings.begin(), c.mcp_settings.end(),
                                  [](const MCPServerSetting& s) { return s.enabled; });
    mcp = fmt::format("{}/{} enabled", on, c.mcp_settings.size());
  }
  std::string providers = "none";
  if (!c.search_providers.empty()) {
    providers.clear();
    for (size_t i = 0; i < c.search_providers.size(); ++i) {
      providers += fmt::format("{}#{} {}", i ? " → " : "", i + 1, c.search_providers[i]);
    }
  }
  std::string decision = "not configured";
  if (c.zizuveve_configured) {
    const std::string_view src = base::utf8::TrimSpace(c.zizuveve_source);
    decision = src.empty() ? "configured" : "configured (" + std::string(src) + ")";
  }
  const std::string trust = c.project_trust == "trusted"     ? "trusted (this workspace)"
                            : c.project_trust == "untrusted" ? "untrusted"
                                                             : "undecided";
  auto row = [](std::string label, std::string value, std::string current, std::string detail) {
    return MenuItem{.label = std::move(label),
                    .detail = std::move(detail),
                    .value = std::move(value),
                    .tab = "integrations",
                    .current = std::move(current)};
  };
  std::vector<MenuItem> rows = {
      row("Browser", "/browser", live(c.browser_enabled, c.browser_relay_live),
          "Browser control: connection, behavior, permissions and diagnostics (Enter opens)"),
      row("Computer", "/computer", live(c.computer_enabled, c.computer_helper_live),
          "Computer control: backend, vision and safety approvals (Enter opens)"),
      row("MCP", "/mcp", mcp,
          "MCP servers: enable or disable each server and see its status (Enter opens)"),
      row("Skills", "/skills",
          fmt::format("{} skills · routing {}", c.skills.size(),
                      c.zizuveve_configured ? "ZizuVeve (semantic)" : "BM25 (built-in)"),
          "Skill inventory and routing matches (Enter opens)"),
      row("Web search", "/search",
          (c.search_mode.empty() ? std::string("priority") : c.search_mode) + " · " + providers,
          "Search mode, provider order and API keys (Enter opens)"),
      row("Decision model", "/decision", decision,
          "The decision model behind skill routing: ZizuVeve semantic routing or built-in BM25 "
          "(Enter configures)"),
      row("Trust", "/trust", trust,
          "Trust decision for this workspace: whether project configuration applies (Enter "
          "selects)"),
  };
  return FilterPanelRows(std::move(rows), query);
}

}  // namespace oru::ui::tui
