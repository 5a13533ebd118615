// The slash menu's panel rows (the context tab's compaction slider and auto-compact switch, the
// integrations tab's status rows) and the integration menus behind them: MCP servers, web search
// and its providers, and the key entries they open.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "ui/tui/model.h"
#include "ui/tui/zizuveve_probe.h"

namespace oru::ui::tui {

namespace {

// Serves both as the slider row's value and as the mark in a frame's held field while the slider
// is grabbed. Moving and saving do nothing unless the mark is there.
constexpr std::string_view kSliderKey = "ctx:compaction";
// The limits in whole percent apply to the displayed value, to the draft while it moves and to the
// value saved.
constexpr int kMinPercent = 5;
constexpr int kMaxPercent = 95;

int DisplayedPercent(double ratio) {
  return std::clamp(static_cast<int>(std::floor(100 * ratio + 0.5)), kMinPercent, kMaxPercent);
}

// A row matches by its label or current text, or else by its value without the leading "/" or the
// part up to the colon. So "/mcp" is searched as "mcp" and "ctx:auto-compact" as "auto-compact";
// with the prefix left in, "ctx" would find every context row.
bool PanelRowMatches(std::string_view query, const MenuItem& row) {
  if (ItemMatches(query, row.label, row.current)) return true;
  std::string_view v = row.value;
  if (v.starts_with("/")) v.remove_prefix(1);
  if (auto colon = v.find(':'); colon != std::string_view::npos) v = v.substr(colon + 1);
  return base::utf8::Lower(v).find(base::utf8::Lower(query)) != std::string::npos;
}

// A query of only blanks counts as no query and keeps every row; otherwise the matching rows stay
// in their order.
std::vector<MenuItem> FilterPanelRows(std::vector<MenuItem> rows, std::string_view query) {
  const std::string_view q = base::utf8::TrimSpace(query);
  if (q.empty()) return rows;
  std::erase_if(rows, [&](const MenuItem& r) { return !PanelRowMatches(q, r); });
  return rows;
}

}  // namespace

std::string CompactionSliderBar(int percent, bool grabbed) {
  // Rounds to the nearest of ten cells in integer arithmetic: 84 gives 890 / 100 = 8 cells, 85
  // gives 900 / 100 = 9. At the limits, 5 fills one cell and 95 fills all ten.
  const int filled = (10 * percent + 50) / 100;
  std::string bar;
  for (int i = 0; i < 10; ++i) bar += i < filled ? "█" : "░";
  std::string text = fmt::format("[{}] {}%", bar, percent);
  return grabbed ? "‹ " + text + " ›" : text;
}

std::vector<MenuItem> UIModel::ContextPanelItems(std::string_view query) const {
  const MenuFrame* top = menu.Current();
  const bool grabbed = top && top->kind == "slash" && top->held == kSliderKey;
  // While the slider is grabbed the row shows the frame's draft, so each move is visible although
  // the config has not changed yet.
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

// The key is the row's value without "ctx:". An unknown key does nothing.
Cmd UIModel::ExecuteContextPanelItem(std::string_view key) {
  if (key == "compaction") {
    if (MenuFrame* top = menu.Current(); top && top->kind == "slash") {
      // Grabbing only marks the frame and starts the draft from the displayed percent, overwriting
      // any earlier draft. Nothing is sent until SaveCompactionSlider.
      top->held = std::string(kSliderKey);
      top->held_draft = DisplayedPercent(config.compaction_ratio);
    }
    return nullptr;
  }
  if (key == "auto-compact") return CycleSettingValue({"auto_compact", "", {}});
  return nullptr;
}

// Expects an arrow key, with or without "shift+": a key that does not end in "left" moves the
// slider to the right.
void UIModel::NudgeCompactionSlider(std::string_view key) {
  MenuFrame* top = menu.Current();
  if (!top || top->kind != "slash" || top->held != kSliderKey) return;
  int step = key.starts_with("shift+") ? 5 : 1;
  if (key.ends_with("left")) step = -step;
  // A step past a limit stops at it: from 93, shift+right gives 98 and is held at 95.
  top->held_draft = std::clamp(top->held_draft + step, kMinPercent, kMaxPercent);
}

Cmd UIModel::SaveCompactionSlider() {
  MenuFrame* top = menu.Current();
  if (!top || top->kind != "slash" || top->held != kSliderKey) return nullptr;
  // The slider is released before the value is compared, so saving lets go of it even when there
  // is nothing to send. The draft may stay behind, as it is read only while held is set.
  top->held.clear();
  const int value = std::clamp(top->held_draft, kMinPercent, kMaxPercent);
  // Compared as displayed percents, so grabbing and saving without a move sends nothing. A stored
  // 0.804 shows as 80 and is not rewritten to 0.80.
  if (value == DisplayedPercent(config.compaction_ratio)) return nullptr;
  SettingsPatch p;
  p.compaction_threshold = value / 100.0;
  return ApplySettings(std::move(p));
}

std::vector<MenuItem> UIModel::IntegrationPanelItems(std::string_view query) const {
  const auto& c = config;
  // The enabled setting is tested first: something switched off reads "disabled" even if it is
  // still running, and something switched on but not running asks for a restart.
  auto live = [](bool enabled, bool running) {
    if (!enabled) return std::string("disabled");
    return std::string(running ? "enabled · running" : "enabled · restart required");
  };
  std::string mcp = "not configured";
  if (!c.mcp_settings.empty()) {
    // Counts the enabled servers among all configured ones, for example "2/3 enabled". With no
    // servers the text stays "not configured".
    const auto on = std::count_if(c.mcp_settings.begin(), c.mcp_settings.end(),
                                  [](const MCPServerSetting& s) { return s.enabled; });
    mcp = fmt::format("{}/{} enabled", on, c.mcp_settings.size());
  }
  const std::string providers = SearchProvidersSummary(c.search_providers);
  std::string decision = "not configured";
  if (c.zizuveve_configured) {
    const std::string_view src = base::utf8::TrimSpace(c.zizuveve_source);
    // The source is named only when it is more than blanks, which avoids empty parentheses.
    decision = src.empty() ? "configured" : "configured (" + std::string(src) + ")";
  }
  // Any value other than the two known ones, an empty one included, reads as "undecided".
  const std::string trust = c.project_trust == "trusted"     ? "trusted (this workspace)"
                            : c.project_trust == "untrusted" ? "untrusted"
                                                             : "undecided";
  // The arguments come in the order label, value, current, detail, which differs from the order of
  // the MenuItem fields. All four are strings, so a swapped pair would still compile.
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

// Web search and MCP menus.

namespace {

// The views point at string literals in the table below, so they stay valid for the whole run.
struct SearchProviderInfo {
  std::string_view id, name;
};
// The web search service's providers, in its order.
constexpr SearchProviderInfo kSearchCatalogue[] = {{"tavily", "Tavily"}, {"exa", "Exa"}};
// Checked only when a provider is switched on; a longer list that is already in the settings is
// not cut.
constexpr size_t kMaxActiveSearchProviders = 3;

// Ignores case for the known ids; an unknown id is returned as it is, so a list that contains one
// can still be shown.
std::string SearchDisplayName(std::string_view id) {
  if (base::utf8::EqualFold(id, "exa")) return "Exa";
  if (base::utf8::EqualFold(id, "tavily")) return "Tavily";
  return std::string(id);
}

// The id must match exactly. A configured provider without a masked key is shown as coming from
// the environment; a provider that is missing from the list and one that is not configured both
// read "unconfigured".
std::string SearchKeyState(const SettingsSnapshot& c, std::string_view id) {
  for (const auto& p : c.search_all) {
    if (p.id != id) continue;
    if (!p.configured) break;
    return p.masked_key.empty() ? "configured (env)" : "configured (" + p.masked_key + ")";
  }
  return "unconfigured";
}

// Reads the first two entries without a check, so the caller must make sure that there are at
// least two.
std::string SwapDetail(const std::vector<std::string>& active) {
  return fmt::format("Swap the primary and backup providers (current: 1.{} ⇄ 2.{})",
                     SearchDisplayName(active[0]), SearchDisplayName(active[1]));
}

// Works on a copy, so the config keeps its order until the patch is applied. Fewer than two
// entries give no result.
std::optional<std::vector<std::string>> SwapFirstTwo(const std::vector<std::string>& active) {
  if (active.size() < 2) return std::nullopt;
  auto out = active;
  std::swap(out[0], out[1]);
  return out;
}

}  // namespace

// Numbers the providers from 1 in priority order, for example "#1 Tavily → #2 Exa".
std::string SearchProvidersSummary(const std::vector<std::string>& ids) {
  if (ids.empty()) return "none";
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    out += fmt::format("{}#{} {}", i ? " → " : "", i + 1, SearchDisplayName(ids[i]));
  }
  return out;
}

// Exchanges the provider with the one step places away: -1 raises its priority, 1 lowers it. With
// tavily, exa, moving exa by -1 gives exa, tavily. An unknown id or a move past either end gives
// no result.
std::optional<std::vector<std::string>> MoveSearchProvider(const std::vector<std::string>& active,
                                                           const std::string& id, int step) {
  auto it = std::find(active.begin(), active.end(), id);
  if (it == active.end()) return std::nullopt;
  const auto from = it - active.begin();
  // Both positions are signed, so moving the first entry up gives -1 and is caught by the range
  // check before the cast to size_t.
  const auto to = from + step;
  if (to < 0 || to >= static_cast<long>(active.size())) return std::nullopt;
  auto out = active;
  std::swap(out[static_cast<size_t>(from)], out[static_cast<size_t>(to)]);
  return out;
}

std::optional<std::vector<std::string>> ToggleSearchProvider(const std::vector<std::string>& active,
                                                             const std::string& id) {
  auto out = active;
  if (std::find(out.begin(), out.end(), id) != out.end()) {
    // The last active provider cannot be switched off, so toggling never leaves the list empty.
    if (out.size() <= 1) return std::nullopt;
    std::erase(out, id);
    return out;
  }
  if (out.size() >= kMaxActiveSearchProviders) return std::nullopt;
  // A provider that is switched on joins at the end, with the lowest priority; the move rows can
  // raise it afterwards.
  out.push_back(id);
  return out;
}

void UIModel::OpenMCPMenu() {
  MenuFrame f{.kind = "mcp", .input = "/mcp", .title = "Configure MCP servers:"};
  for (const auto& s : config.mcp_settings) {
    // The detail is built from the back: transport and status first, then the command and then the
    // URL are put in front where they are set. A server with both starts with its URL.
    std::string detail = fmt::format("{} transport · {}", s.transport, s.status);
    if (!s.command.empty()) detail = fmt::format("command: {} · {}", s.command, detail);
    if (!s.url.empty()) detail = fmt::format("url: {} · {}", s.url, detail);
    f.items.push_back({.label = s.name,
                       .detail = std::move(detail),
                       .value = s.name,
                       .current = fmt::format("{} • {}", s.transport, s.status),
                       .checked = s.enabled});
  }
  PushMenu(std::move(f));
}

// Takes the state to flip from the config by server name, not from the row's check mark, so a row
// drawn earlier still reverses the present state. A name that is no longer listed is sent as
// enabled.
Cmd UIModel::ExecuteMCPMenuItem(const MenuItem& item) {
  bool enable = true;
  for (const auto& s : config.mcp_settings) {
    if (s.name == item.value) {
      enable = !s.enabled;
      break;
    }
  }
  SettingsPatch p;
  p.mcp_server = item.value;
  p.mcp_enabled = enable;
  return ApplySettings(std::move(p));
}

void UIModel::OpenSearchSettingsMenu() {
  const auto& c = config;
  const auto& active = c.search_providers;
  MenuFrame f{.kind = "search_settings", .input = "/search", .title = "Web search settings:"};
  // The values listed here travel with the item to CycleSettingValue, which gets them together
  // with the current mode.
  f.items.push_back(
      {.label = "Search mode",
       .detail = "priority: call providers in order, falling back on failure; parallel: query "
                 "providers concurrently, deduplicate and merge (up to 3)",
       .value = "mode",
       .current = c.search_mode.empty() ? std::string("priority") : c.search_mode,
       .values = {"priority", "parallel"}});
  f.items.push_back({.label = "Active providers",
                     .detail = "Choose active search providers, their priority order "
                               "(primary/backup) and on/off state (Enter manages)",
                     .value = "providers",
                     .current = SearchProvidersSummary(active)});
  // SwapDetail and the label read the first two entries, so the row exists only when there are
  // two.
  if (active.size() >= 2) {
    f.items.push_back({.label = fmt::format("⇄ Swap order ({} ⇄ {})", SearchDisplayName(active[0]),
                                            SearchDisplayName(active[1])),
                       .detail = SwapDetail(active),
                       .value = "swap_order",
                       .current = "1 ⇄ 2"});
  }
  // The key rows come from the catalogue and not from the active list, so a key can be entered
  // before its provider is switched on.
  for (const auto& p : kSearchCatalogue) {
    f.items.push_back({.label = fmt::format("{} API Key", p.name),
                       .detail = fmt::format("Configure the {} API key (Enter to enter)", p.name),
                       .value = fmt::format("key_{}", p.id),
                       .current = SearchKeyState(c, p.id)});
  }
  PushMenu(std::move(f));
}

void UIModel::OpenSearchProvidersMenu() {
  const auto& active = config.search_providers;
  MenuFrame f{.kind = "search_providers",
              .input = "/search providers",
              .title = "Search providers & priority order:"};
  if (active.size() >= 2) {
    f.items.push_back({.label = fmt::format("⇄ Swap 1 & 2: {} ⇄ {}", SearchDisplayName(active[0]),
                                            SearchDisplayName(active[1])),
                       .detail = SwapDetail(active),
                       .value = "swap_order",
                       .current = "1 ⇄ 2"});
  }
  // Positions count from 1 to match the labels, so the entry is active[i - 1]. The first has no Up
  // row and the last no Down row: two providers give one Down and one Up, a single one gives
  // neither.
  for (size_t i = 1; i <= active.size(); ++i) {
    const std::string name = SearchDisplayName(active[i - 1]);
    if (i > 1) {
      f.items.push_back({.label = fmt::format("↑ Move {} Up (#{} → #{})", name, i, i - 1),
                         .detail = fmt::format("Move {} up to priority #{}", name, i - 1),
                         .value = "move_up_" + active[i - 1]});
    }
    if (i < active.size()) {
      f.items.push_back({.label = fmt::format("↓ Move {} Down (#{} → #{})", name, i, i + 1),
                         .detail = fmt::format("Move {} down to priority #{}", name, i + 1),
                         .value = "move_down_" + active[i - 1]});
    }
  }
  // Toggle rows cover the catalogue only; an active id outside it has move rows above but no
  // toggle here.
  for (const auto& p : kSearchCatalogue) {
    auto it = std::find(active.begin(), active.end(), p.id);
    // For an inactive provider this is one past the end of the list and means nothing, so the
    // state below tests for that case first.
    const auto pos = it - active.begin() + 1;
    std::string state = it == active.end() ? "Inactive"
                        : pos == 1         ? "Active (#1 primary)"
                                           : fmt::format("Active (#{} backup)", pos);
    f.items.push_back({.label = std::string(p.name),
                       .detail = fmt::format("{} · Key: {} · Enter toggles active/inactive", p.name,
                                             SearchKeyState(config, p.id)),
                       .value = fmt::format("toggle_{}", p.id),
                       .current = std::move(state),
                       .checked = it != active.end()});
  }
  PushMenu(std::move(f));
}

Cmd UIModel::ExecuteSearchSettingsMenuItem(const MenuItem& item) {
  const std::string& v = item.value;
  if (v == "mode") return CycleSettingValue({"mode", item.current, item.values});
  if (v == "providers") {
    OpenSearchProvidersMenu();
    return nullptr;
  }
  if (v == "swap_order") {
    // The swap is worked out from the config as it is now; if fewer than two providers are left
    // since the row was drawn, nothing is sent.
    auto swapped = SwapFirstTwo(config.search_providers);
    if (!swapped) return nullptr;
    SettingsPatch p;
    p.search_providers = std::move(*swapped);
    return ApplySettings(std::move(p));
  }
  for (const auto& p : kSearchCatalogue) {
    // Must be built in the same way as the row values in OpenSearchSettingsMenu, or the key rows
    // stop opening their entry.
    if (v == fmt::format("key_{}", p.id)) {
      OpenSearchKeyModal(std::string(p.id), std::string(p.name));
      return nullptr;
    }
  }
  return nullptr;
}

Cmd UIModel::ExecuteSearchProvidersMenuItem(const MenuItem& item) {
  const std::string_view v = item.value;
  const auto& active = config.search_providers;
  // Stays empty for an unknown row value and for a move or toggle that is refused, and then no
  // patch is sent.
  std::optional<std::vector<std::string>> next;
  if (v == "swap_order") {
    next = SwapFirstTwo(active);
  } else if (v.starts_with("move_up_")) {
    // The substr offsets here and below are the prefix lengths, 8, 10 and 7, and leave the bare
    // provider id. They must change together with the prefixes.
    next = MoveSearchProvider(active, std::string(v.substr(8)), -1);
  } else if (v.starts_with("move_down_")) {
    next = MoveSearchProvider(active, std::string(v.substr(10)), 1);
  } else if (v.starts_with("toggle_")) {
    next = ToggleSearchProvider(active, std::string(v.substr(7)));
  }
  if (!next) return nullptr;
  SettingsPatch p;
  // The patch carries the complete new list in priority order, not just the provider that changed.
  p.search_providers = std::move(*next);
  return ApplySettings(std::move(p));
}

// Borrows the provider credential entry. The method name "search_key" is what SubmitSettingsEntry
// later uses to tell this entry from the others.
void UIModel::OpenSearchKeyModal(const std::string& provider_id, const std::string& provider_name) {
  OpenProviderCredential("search_key", ProviderSetting{.id = provider_id, .name = provider_name});
}

// The skill-routing menu ("decision model").

void UIModel::OpenSkillRoutingMenu() {
  const auto& c = config;
  // Settings made only of blanks count as unset, so the rows show the default instead of an empty
  // value.
  auto blank = [](std::string_view s) { return base::utf8::TrimSpace(s).empty(); };
  const std::string root(kZizuVeveDefaultBaseURL);
  // Used only in the help text of the base URL row, to show where requests go. Without an endpoint
  // of its own it is the default root plus "/v1/systemone".
  const std::string endpoint =
      blank(c.zizuveve_endpoint) ? root + "/v1/systemone" : c.zizuveve_endpoint;
  MenuFrame f{.kind = "skill_routing", .input = "/decision", .title = "Decision model:"};
  f.items = {
      {.label = "Engine",
       .detail =
           "The skill-routing algorithm in effect: ZizuVeve semantic routing or built-in BM25",
       .value = "status",
       .current = c.zizuveve_configured ? "ZizuVeve (semantic)" : "BM25 (built-in)"},
      {.label = "ZizuVeve API key",
       .detail = "Configure the ZizuVeve API key (Enter to enter; clear it to fall back to "
                 "built-in BM25)",
       .value = "key",
       .current = blank(c.zizuveve_masked_key)
                      ? "not set (environment variable ZIZUVEVE_API_KEY is unset)"
                      : c.zizuveve_masked_key},
      {.label = "ZizuVeve base URL",
       .detail = "ZizuVeve API root URL, default " + root + " (requests go to " + endpoint +
                 "; do not enter /v1/systemone)",
       .value = "base_url",
       .current = blank(c.zizuveve_base_url) ? "default (" + root + ")" : c.zizuveve_base_url},
      {.label = "ZizuVeve model",
       .detail = "Model used for skill routing, default jev-latest (Enter to enter; clear to "
                 "restore the default)",
       .value = "model",
       .current = blank(c.zizuveve_model) ? "default (jev-latest)" : c.zizuveve_model},
      {.label = "Test connection",
       .detail = "Call the ZizuVeve API to verify the current configuration",
       .value = "test"},
  };
  PushMenu(std::move(f));
}

// The row values become the methods "zizuveve_key", "zizuveve_base_url" and "zizuveve_model",
// which SubmitSettingsEntry compares by name. The Engine row, with the value "status", only
// informs and does nothing on Enter.
Cmd UIModel::ExecuteSkillRoutingMenuItem(const MenuItem& item) {
  const std::string& v = item.value;
  if (v == "key" || v == "base_url" || v == "model") {
    OpenZizuVeveCredentialModal("zizuveve_" + v);
    return nullptr;
  }
  if (v == "test") return ProbeZizuVeve();
  return nullptr;
}

void UIModel::OpenZizuVeveCredentialModal(const std::string& method) {
  OpenProviderCredential(method, ProviderSetting{.id = "zizuveve", .name = "ZizuVeve"});
  // Set after the entry has been opened, so that opening it cannot overwrite the choice. The key
  // is typed hidden; the base URL and the model are shown.
  provider_auth.echo = method != "zizuveve_key";
}

// Turns the text of the open entry into a settings patch with one field, chosen by the entry's
// method. An empty text is sent as well, which is how a key, URL or model is cleared.
Cmd UIModel::SubmitSettingsEntry() {
  auto& pa = provider_auth;
  SettingsPatch p;
  std::string text(base::ascii::TrimSpace(pa.secret));
  if (pa.method == "search_key") p.search_key = SettingsPatch::SearchKey{pa.provider_id, text};
  if (pa.method == "zizuveve_key") p.zizuveve_api_key = text;
  if (pa.method == "zizuveve_base_url") p.zizuveve_base_url = text;
  if (pa.method == "zizuveve_model") p.zizuveve_model = text;
  // Asks whether a field was set, not whether its text is empty, so clearing a value still counts.
  // An unknown method closes the entry and sends nothing.
  const bool known = p.search_key || p.zizuveve_api_key || p.zizuveve_base_url || p.zizuveve_model;
  // The patch has its own copy by now, so the local text can be wiped. Wiping it any earlier would
  // send the wiped text.
  WipeString(text);
  // pa refers to the model's entry state, so everything needed from it must be read before the
  // entry is closed.
  CloseProviderAuth();
  if (!known) return nullptr;
  return ApplySettings(std::move(p));
}

}  // namespace oru::ui::tui
