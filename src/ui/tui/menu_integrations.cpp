// The A2A tab of the slash menu: its three section rows and the rows of the Console, Topology
// and Tasks frames, built afresh from the settings snapshot and the stored probe results.
#include <map>

#include <fmt/format.h>

#include "base/ascii.h"
#include "ui/tui/a2a.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {

namespace config = foundation::config;

namespace {

// Row sets this tab on what it builds; rows that are put together without Row have to set it
// themselves.
constexpr std::string_view kTab = "a2a";
constexpr int kCanvasWidth = 60;

const char* Bool(bool b) { return b ? "true" : "false"; }

// Whitespace alone counts as blank, so OrDash turns both "" and "  " into "-".
bool Blank(std::string_view s) { return base::ascii::TrimSpace(s).empty(); }

std::string OrDash(const std::string& s) { return Blank(s) ? "-" : s; }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

// Texts from the registry, peers and the gateway are shown only as A2AOneLine leaves them.
MenuItem Row(std::string_view label, std::string_view current, std::string_view detail,
             std::string value = "") {
  // The value skips A2AOneLine because it is an action id, not display text, and has to reach the
  // handler exactly as it was built.
  return {.label = A2AOneLine(label),
          .detail = A2AOneLine(detail),
          .value = std::move(value),
          .tab = std::string(kTab),
          .current = A2AOneLine(current)};
}

// One switch: both states, and the reason when the requested state is not in force.
MenuItem SwitchRow(std::string label, bool configured, bool effective, const std::string& reason,
                   std::string detail, std::string value) {
  // A switch set to true but held back reads "configured=true · effective=false · ⚠", with the
  // reason at the end of the detail.
  std::string current =
      fmt::format("configured={} · effective={}", Bool(configured), Bool(effective));
  // Without a reason the sign is left off too, since the detail would have nothing to explain it.
  if (configured != effective && !reason.empty()) {
    current += " · ⚠";
    detail += " · ⚠ " + reason;
  }
  return Row(std::move(label), std::move(current), std::move(detail), std::move(value));
}

// Turns a blocker into a row that either fixes it on Enter or says which setting to edit. Only the
// four actions in kFixes yield a value; the edit cases leave it empty.
MenuItem BlockerRow(const A2ABlockerView& b) {
  static const std::map<std::string, std::string, std::less<>> kFixes = {
      {"enable-client", "a2a:toggle-client"},
      {"enable-server", "a2a:toggle-server"},
      {"start-gateway", "a2a:start-gateway"},
      {"restart-gateway", "a2a:restart-gateway"},
  };
  std::string value, suffix;
  if (auto it = kFixes.find(b.action); it != kFixes.end()) {
    value = it->second;
    suffix = " · [Enter] fixes";
  } else if (b.action == "add-publish-urls") {
    suffix = " · edit with /a2a publish_urls=… or Web settings";
  } else if (b.action == "add-discover-urls") {
    suffix = " · edit with /a2a discover_urls=… or Web settings";
  } else {
    // An action that none of the branches above knows also ends up here, with the hint for the
    // shared urls list.
    suffix = " · edit with /a2a urls=… or Web settings";
  }
  return Row("Blocked " + b.field, "not effective", b.reason + suffix, std::move(value));
}

}  // namespace

// Shortens the list in force to one line. Three URLs with their own configured list read "<first>
// and 2 more"; with the list unset or set but empty, " (inherits urls)" is added, also after "not
// configured".
std::string A2ARegistryValue(const std::vector<std::string>& effective,
                             const foundation::config::OptionalList& configured) {
  const std::string suffix = configured && !configured->empty() ? "" : " (inherits urls)";
  if (effective.empty()) return "not configured" + suffix;
  if (effective.size() == 1) return effective.front() + suffix;
  return fmt::format("{} and {} more{}", effective.front(), effective.size() - 1, suffix);
}

std::string A2AGatewayDetail(const std::optional<A2AServeView>& gateway) {
  if (!gateway) return "stopped · no state file";
  // Running is tested before stale, so the stale flag counts only for a gateway that is not
  // running.
  if (gateway->running) {
    std::string s =
        fmt::format("running · pid={} · listen={}", gateway->pid, OrDash(gateway->listening));
    if (gateway->managed) s += " · managed";
    return s;
  }
  if (gateway->stale) return "stale: the state file remains but the process is gone";
  return "stopped";
}

// Registration is mentioned only for a running gateway that publishes, so a gateway with publish
// off is not reported as "not registered". The topology may be null; when it names this node, the
// name goes in front, as in "<self> · not listening".
std::string A2ASelfStatus(const std::optional<A2AServeView>& gateway,
                          const A2ATopologyView* topology) {
  std::string s = "not listening";
  if (gateway && gateway->running) {
    s = "listening " + OrDash(gateway->listening);
    if (gateway->publish) s += gateway->registered ? " · registered" : " · not registered";
  }
  if (topology && !topology->self.empty()) s = topology->self + " · " + s;
  return s;
}

std::string A2ARegistryProbeDetail(const std::optional<A2ARegistryProbeView>& probe) {
  if (!probe) return "";
  // A failed probe shows its error alone, because agents and generation only mean something after
  // an answer.
  if (!probe->reachable) return OrDash(probe->error);
  return fmt::format("{} · agents={} · generation={}", OrDash(probe->url), probe->agents,
                     probe->generation);
}

// The URL stays in front for both outcomes, so a failure still says which endpoint was tried. A
// reachable card can have problems as well: two of them are added as "⚠ first; second".
std::string A2ACardDetail(const std::optional<A2APeerProbeView>& card) {
  if (!card) return "";
  const std::string url = OrDash(card->url);
  if (!card->reachable) return url + " · " + OrDash(card->error);
  std::string s = fmt::format("{} · status={}", url, card->status);
  if (!card->problems.empty()) s += " · ⚠ " + Join(card->problems, "; ");
  return s;
}

std::string UIModel::A2AConsoleStatus() const {
  const auto& a = config.a2a;
  // Uses the effective state, so a client that is configured on but blocked shows as "client off"
  // here.
  std::string s = a.config.Effective().client_enabled ? "client on" : "client off";
  // A missing serve view counts as stopped; the test before -> keeps the empty optional from being
  // read.
  s += a.serve && a.serve->running ? " · gateway running" : " · gateway stopped";
  if (!a.blockers.empty()) s += fmt::format(" · ⚠ {} blocked", a.blockers.size());
  return s;
}

std::string UIModel::A2ATopologyStatus() const {
  const auto& t = config.a2a.topology;
  return t ? fmt::format("{} · rev {}", t->source, t->revision) : "not read yet";
}

std::string UIModel::A2ATasksStatus() const {
  const auto& t = config.a2a.tasks;
  if (!t) return "no records yet";
  return fmt::format("open {} · done {} · fail {} · cancel {}", t->open, t->completed, t->failed,
                     t->canceled);
}

// Each value names the section that Enter opens, and the current column is a summary made by the
// status methods above.
std::vector<MenuItem> UIModel::A2APanelItems() const {
  return {
      Row("Console", A2AConsoleStatus(),
          "Node and gateway cards: switches, registry, and gateway start/stop (Enter opens)",
          "a2a:section-console"),
      Row("Topology", A2ATopologyStatus(),
          "Cluster as seen by the registry, peer probes and local status (Enter opens)",
          "a2a:section-topology"),
      Row("Tasks", A2ATasksStatus(), "Inbound delegations handled by the gateway (Enter opens)",
          "a2a:section-tasks"),
  };
}

// Builds the frame from top to bottom: node and identity, the read card, the gateway state, the
// write card, the gateway actions, the log and last the blockers. The push_back order is the order
// on screen.
std::vector<MenuItem> UIModel::A2AConsoleItems() const {
  const auto& a = config.a2a;
  const auto& c = a.config;
  // c holds what was configured and eff what is in force; the switch rows need both to show a
  // difference.
  const auto eff = c.Effective();
  std::map<std::string, std::string> reasons;  // a later blocker of a field wins
  for (const auto& b : a.blockers) reasons[b.field] = b.reason;
  // A field without a blocker gives an empty string, which SwitchRow takes as no reason to show.
  auto reason = [&](std::string_view field) {
    auto it = reasons.find(std::string(field));
    return it == reasons.end() ? std::string() : it->second;
  };
  const bool running = a.serve && a.serve->running;
  // An identity without a key reference is shown as coming from the keyring.
  const std::string source = c.identity.key_ref ? c.identity.key_ref->Source.String() : "keyring";

  std::vector<MenuItem> rows;
  rows.push_back(
      Row("Node", a.node_id.empty() ? "unknown (neither node nor gateway is running)" : a.node_id,
          "Local node id: the name the running node or gateway reports on its identity card"));
  rows.push_back(Row("  Identity", fmt::format("{} · present={}", source, Bool(a.identity_exists)),
                     "Node private-key reference and resolution: keyring / file / environment "
                     "variable; target " +
                         OrDash(a.identity_target)));
  // Each card: its two switches, then its registry list and the last connection test.
  struct Switch {
    const char* label;
    bool configured, effective;
    // Must be spelled exactly like the field of a blocker, because the reason is looked up by this
    // string.
    const char* field;
    const char* detail;
    const char* value;
  };
  // Appends to rows through the reference capture, so the place of each call decides where its
  // card appears. The array parameter has a fixed size of two, so a third switch needs a change
  // here as well.
  auto card = [&](const Switch(&switches)[2], const char* side, const char* key,
                  const std::vector<std::string>& effective, const config::OptionalList& configured,
                  const char* value) {
    for (const auto& s : switches) {
      rows.push_back(
          SwitchRow(s.label, s.configured, s.effective, reason(s.field), s.detail, s.value));
    }
    rows.push_back(Row(fmt::format("  Registry ({})", side),
                       A2ARegistryValue(effective, configured),
                       fmt::format("Enter tests the connection with {}-side credentials · edit "
                                   "with /a2a {}=… or Web settings",
                                   side, key),
                       value));
    // Before a first test there is no stored result and the row is left out.
    if (a2a_registry_probe) {
      rows.push_back(Row(fmt::format("  Last test ({})", side),
                         A2ARegistryProbeDetail(a2a_registry_probe),
                         "Result of the last connection test"));
    }
  };
  // The read side pairs the client and discover switches with the discover list; the write card
  // further down pairs server and publish with the publish list.
  card(
      {{"  client", c.client.enabled, eff.client_enabled, "a2a.client.enabled",
        "Enter toggles: with client off, a2a tools are not registered", "a2a:toggle-client"},
       {"  discover", c.registry.discover, eff.discover, "a2a.registry.discover",
        "Enter toggles whether the node discovers peers from the registry", "a2a:toggle-discover"}},
      "read", "discover_urls", a.discover_urls, c.registry.discover_urls, "a2a:test-registry");
  rows.push_back(Row("Gateway (oru a2a serve)", A2AGatewayDetail(a.serve),
                     "State reported by the gateway process (serve.json): pid, listen address and "
                     "registration result"));
  card({{"  server", c.server.enabled, eff.server_enabled, "a2a.server.enabled",
         "Enter toggles: server is the master switch for the listener", "a2a:toggle-server"},
        {"  publish", c.registry.publish, eff.publish, "a2a.registry.publish",
         "Enter toggles whether the gateway registers itself with the registry",
         "a2a:toggle-publish"}},
       "write", "publish_urls", a.publish_urls, c.registry.publish_urls,
       "a2a:test-publish-registry");
  // Stays selectable while a gateway runs; only the detail text changes.
  rows.push_back(Row("  [Start gateway]", "",
                     running ? "Already running; starting again returns the current gateway"
                             : "Spawns oru a2a serve from the configuration and waits for the "
                               "listener",
                     "a2a:start-gateway"));
  rows.push_back(Row("  [Stop gateway]", "",
                     "Sends SIGTERM to the pid in the state file; the gateway deregisters before "
                     "exiting",
                     "a2a:stop-gateway"));
  rows.push_back(Row("  [Restart gateway]", "",
                     "Use this when registration failed: only a new process rebuilds the registry "
                     "client",
                     "a2a:restart-gateway"));
  if (a.serve && !a.serve->log_path.empty()) {
    rows.push_back(Row("  Log", a.serve->log_path, "Gateway process output is written here"));
  }
  // Lists each blocker, including those whose reason was replaced in the map by a later one for
  // the same field.
  for (const auto& b : a.blockers) rows.push_back(BlockerRow(b));
  return rows;
}

std::vector<MenuItem> UIModel::A2ATopologyItems() const {
  const auto& a = config.a2a;
  // A borrowed pointer: the snapshot in config keeps the topology alive while the rows are built.
  const A2ATopologyView* t = a.topology.get();
  // With no topology this single row is the whole frame, so the probe rows are not offered either.
  if (!t) {
    return {
        Row("Topology", "not read yet", "Press r to refresh the registry's view of the cluster")};
  }
  std::vector<MenuItem> rows;
  rows.push_back(
      Row("Topology", A2ATopologyStatus(),
          "Cluster as seen by the registry: this node at the root, peers grouped by trust"));
  if (!t->error.empty())
    rows.push_back(Row("  Error", t->error, "Why reading the registry failed"));
  rows.push_back(
      Row("[Probe self]", A2ASelfStatus(a.serve, t),
          "Enter fetches this node's AgentCard from the local endpoint, not the registry",
          "a2a:probe-self"));
  // These lines are added without Row and carry only a label and the tab, so Enter has no action
  // value to work with.
  for (auto& line : A2ATopologyCanvas(t, kCanvasWidth)) {
    rows.push_back({.label = std::move(line), .tab = std::string(kTab)});
  }
  // Probe rows come from the configured peers, not from the registry's view. An unset list becomes
  // an empty vector, and the loop keeps that temporary alive until it ends.
  for (const auto& p :
       a.config.server.peers.value_or(std::vector<foundation::config::A2APeerConfig>{})) {
    std::string current = "trust=" + OrDash(p.trust);
    if (p.skills && !p.skills->empty()) current += " · skills=" + Join(*p.skills, ",");
    // The id is cleaned for the label but kept unchanged in the value, so peer "p1" gives
    // "a2a:probe:p1".
    rows.push_back(Row("[Probe] " + p.id, std::move(current),
                       "Enter fetches this peer's AgentCard and checks its endpoint",
                       "a2a:probe:" + p.id));
  }
  if (a2a_peer_probe) {
    rows.push_back(
        Row("Last probe", A2ACardDetail(a2a_peer_probe), "Result of the last peer probe"));
  }
  return rows;
}

std::vector<MenuItem> UIModel::A2ATaskItems() const {
  const auto& a = config.a2a;
  // Missing counters fall back to a default A2ATaskCounters here, while A2ATasksStatus says "no
  // records yet" in the same case.
  const A2ATaskCounters counters = a.tasks.value_or(A2ATaskCounters{});
  std::vector<MenuItem> rows;
  rows.push_back(Row("Tasks",
                     fmt::format("open {} · done {} · fail {} · cancel {}", counters.open,
                                 counters.completed, counters.failed, counters.canceled),
                     "Inbound delegation records: open / completed / failed / canceled"));
  for (const auto& t : a.recent_tasks) {
    std::string current = "state=" + t.state;
    if (!t.profile.empty()) current += " · " + t.profile;
    // An error takes the place of the general detail, so a failed task explains itself when
    // selected.
    rows.push_back(Row(t.id, std::move(current),
                       t.error.empty() ? "Inbound delegations handled by the gateway" : t.error));
  }
  // Decided by the recent list alone, so the row can stand below counters that are not zero.
  if (a.recent_tasks.empty()) {
    rows.push_back(
        {.label = "No task records yet: the gateway has not handled any inbound delegation",
         .tab = std::string(kTab)});
  }
  return rows;
}

}  // namespace oru::ui::tui
