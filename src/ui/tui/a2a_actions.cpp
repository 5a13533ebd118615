// The A2A frames and what their rows do: switch toggles as settings patches, gateway start,
// stop and restart, registry tests and card probes as commands off the update thread, and the
// typed "/a2a key=value" edits.
#include <charconv>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "ui/tui/a2a.h"
#include "ui/tui/model.h"

namespace oru::ui::tui {

namespace config = foundation::config;

namespace {

constexpr std::string_view kUsage =
    "usage: /a2a timeout=15000 | listen=127.0.0.1:9000 | urls=http://a,http://b | "
    "discover_urls=… | publish_urls=…";
constexpr std::string_view kProbePrefix = "a2a:probe:";

// A base-10 integer of 64 bits with an optional sign, as strconv.ParseInt reads it.
std::optional<int64_t> ParseInt64(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

SettingsPatch A2ASettingsPatch(config::A2APatch patch) {
  SettingsPatch p;
  p.a2a = std::move(patch);
  return p;
}

}  // namespace

std::vector<std::string> SplitA2AURLList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = base::utf8::TrimSpace(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

base::Result<config::A2APatch> ParseA2ACommand(std::string_view arg) {
  const std::string_view t = base::utf8::TrimSpace(arg);
  const size_t eq = t.find('=');
  if (eq == std::string_view::npos) return base::Error::New(std::string(kUsage));
  const std::string key = base::utf8::Lower(base::utf8::TrimSpace(t.substr(0, eq)));
  const std::string value(base::utf8::TrimSpace(t.substr(eq + 1)));
  if (key.empty()) return base::Error::New(std::string(kUsage));
  config::A2APatch patch;
  if (key == "timeout") {
    auto ms = ParseInt64(value);
    if (!ms || *ms <= 0) {
      return base::Errorf("timeout must be a positive number of milliseconds, got {}",
                          base::Quote(value));
    }
    patch.Client = config::A2AClientPatch{.TimeoutMs = *ms};
  } else if (key == "listen") {
    if (value.empty()) return base::Error::New("listen needs an address such as 127.0.0.1:9000");
    patch.Server = config::A2AServerPatch{.Listen = value};
  } else if (key == "urls") {
    patch.Registry = config::A2ARegistryPatch{.URLs = SplitA2AURLList(value)};
  } else if (key == "discover_urls") {
    patch.Registry = config::A2ARegistryPatch{.DiscoverURLs = SplitA2AURLList(value)};
  } else if (key == "publish_urls") {
    patch.Registry = config::A2ARegistryPatch{.PublishURLs = SplitA2AURLList(value)};
  } else {
    return base::Errorf(
        "unknown a2a field {}; try timeout, listen, urls, discover_urls or publish_urls",
        base::Quote(key));
  }
  return patch;
}

void UIModel::OpenA2ASection(std::string_view value) {
  if (value == "a2a:section-console") OpenA2AConsoleMenu();
  if (value == "a2a:section-topology") OpenA2ATopologyMenu();
  if (value == "a2a:section-tasks") OpenA2ATasksMenu();
}

void UIModel::OpenA2AConsoleMenu() {
  PushMenu({.kind = "a2a_console",
            .input = "/a2a console",
            .title = "A2A / Console:",
            .items = A2AConsoleItems()});
}

void UIModel::OpenA2ATopologyMenu() {
  PushMenu({.kind = "a2a_topology",
            .input = "/a2a topology",
            .title = "A2A / Topology:",
            .items = A2ATopologyItems()});
}

void UIModel::OpenA2ATasksMenu() {
  PushMenu({.kind = "a2a_tasks",
            .input = "/a2a tasks",
            .title = "A2A / Tasks:",
            .items = A2ATaskItems()});
}

Cmd UIModel::ExecuteA2ASectionItem(const MenuItem& item) {
  if (!item.value.starts_with("a2a:")) return nullptr;
  return ApplyA2AToggle(item.value);
}

Cmd UIModel::ApplyA2AToggle(std::string_view value) {
  const std::string_view v = base::utf8::TrimSpace(value);
  const auto& c = config.a2a.config;
  // The opposite of the configured switch, not of the effective one.
  if (v == "a2a:toggle-client") {
    return ApplySettings(
        A2ASettingsPatch({.Client = config::A2AClientPatch{.Enabled = !c.client.enabled}}));
  }
  if (v == "a2a:toggle-server") {
    return ApplySettings(
        A2ASettingsPatch({.Server = config::A2AServerPatch{.Enabled = !c.server.enabled}}));
  }
  if (v == "a2a:toggle-publish") {
    return ApplySettings(
        A2ASettingsPatch({.Registry = config::A2ARegistryPatch{.Publish = !c.registry.publish}}));
  }
  if (v == "a2a:toggle-discover") {
    return ApplySettings(
        A2ASettingsPatch({.Registry = config::A2ARegistryPatch{.Discover = !c.registry.discover}}));
  }
  if (v.starts_with("a2a:section-")) {
    OpenA2ASection(v);
    return nullptr;
  }
  if (!settings) return nullptr;
  if (v == "a2a:start-gateway") return A2AGatewayCommand("start");
  if (v == "a2a:stop-gateway") return A2AGatewayCommand("stop");
  if (v == "a2a:restart-gateway") return A2AGatewayCommand("restart");
  if (v == "a2a:test-registry") return A2ARegistryProbeCommand(false);
  if (v == "a2a:test-publish-registry") return A2ARegistryProbeCommand(true);
  if (v == "a2a:probe-self") return A2APeerProbeCommand("self");
  if (value.starts_with(kProbePrefix)) {
    return A2APeerProbeCommand(std::string(value.substr(kProbePrefix.size())));
  }
  return nullptr;
}

Cmd UIModel::A2AGatewayCommand(std::string action) const {
  SettingsService* svc = settings;
  A2AGatewayService* gw = A2AGatewayOf(settings);
  base::Context c = ctx;
  return [svc, gw, c, action = std::move(action)]() -> Msg {
    A2AGatewayMsg m;
    m.action = action;
    if (!gw) {
      m.err = base::Error::New(
          "gateway control unavailable: the settings service does not support process "
          "management");
      return m;
    }
    if (action == "stop") {
      if (auto r = gw->StopA2AGateway(c); !r) m.err = r.error();
    } else if (action == "start" || action == "restart") {
      auto r = action == "start" ? gw->StartA2AGateway(c) : gw->RestartA2AGateway(c);
      if (r) {
        m.gateway = std::move(*r);
      } else {
        m.err = r.error();
      }
    }
    // A failed reload adds no error: the model keeps the settings it has.
    if (svc) {
      if (auto snap = svc->Snapshot(c)) {
        m.settings = std::move(*snap);
        m.loaded = true;
      }
    }
    return m;
  };
}

Cmd UIModel::A2ARegistryProbeCommand(bool publish) const {
  A2AGatewayService* gw = A2AGatewayOf(settings);
  base::Context c = ctx;
  return [gw, c, publish]() -> Msg {
    A2AGatewayMsg m;
    m.action = "test-registry";
    if (!gw) {
      m.err = base::Error::New("registry test unavailable");
      return m;
    }
    auto r = publish ? gw->TestA2APublishRegistry(c) : gw->TestA2ARegistry(c);
    m.registry_probe = r ? std::move(*r) : A2ARegistryProbeView{};
    if (!r) m.err = r.error();
    return m;
  };
}

Cmd UIModel::A2APeerProbeCommand(std::string target) const {
  A2AGatewayService* gw = A2AGatewayOf(settings);
  base::Context c = ctx;
  return [gw, c, target = std::move(target)]() -> Msg {
    A2AGatewayMsg m;
    m.action = "probe";
    if (!gw) {
      m.err = base::Error::New("probe unavailable");
      return m;
    }
    auto r = gw->ProbeA2APeer(c, target);
    m.card = r ? std::move(*r) : A2APeerProbeView{.target = target};
    if (!r) m.err = r.error();
    return m;
  };
}

Cmd UIModel::HandleA2ACommand(const std::string& arg) {
  auto patch = ParseA2ACommand(arg);
  if (!patch) {
    SetError(patch.error());
    return nullptr;
  }
  return ApplySettings(A2ASettingsPatch(std::move(*patch)));
}

void UIModel::HandleA2AGateway(const A2AGatewayMsg& m) {
  if (m.loaded) AdoptSettingsSnapshot(m.settings);
  if (m.registry_probe) a2a_registry_probe = m.registry_probe;
  if (m.card) a2a_peer_probe = m.card;
  if (m.err) {
    SetError(*m.err);
    return;
  }
  last_error.reset();
  RefreshOpenMenu();
}

}  // namespace oru::ui::tui
