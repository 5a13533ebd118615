// The browser and computer menus' services: status read-outs, the open tabs, the pairing
// explanation and its rotation, the desktop helper's restart, and the configured sections.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ui/controlplane/facade.h"
#include "ui/controlplane/menu_texts.h"

namespace oru::ui::controlplane {

namespace {

// This caps the helper restart alone. The deadline is derived from the caller's context, so
// cancelling that context still ends the wait sooner.
constexpr base::Duration kHelperRestartLimit = std::chrono::seconds(15);

constexpr std::string_view kBrowserDisabledLine =
    "Browser: disabled (enable via /browser → Enable / Disable)";
constexpr std::string_view kComputerDisabledText =
    "Computer: disabled (enable via /computer → Enable / Disable)\n"
    "Native helper: available on this build (darwin/windows/linux)";
constexpr std::string_view kPairingText =
    "Authorization: automatic via the Oru native messaging host\n"
    "Start Oru, then reload the extension once after upgrading. No endpoint or pairing token is "
    "required.";

base::Error BrowserDisabled() { return base::Error::New("browser is disabled"); }

}  // namespace

// Enabled is worked out from the state and not from configuration: each state except "disabled"
// prints true, so "connected" gives "Enabled: true". Unlike the computer text, this one ends with
// a newline.
std::string BrowserStatusTextOf(const BrowserStatus& s) {
  std::string out = fmt::format("Enabled: {}\nBackend: relay\nConnection: {}\n",
                                s.state != "disabled", s.state);
  if (!s.endpoint.empty()) out += fmt::format("Endpoint: {}\n", s.endpoint);
  // The profile is printed under the same condition as the browser kind, so a profile without a
  // kind stays hidden.
  if (!s.browser_kind.empty()) {
    out += fmt::format("Browser: {}\nProfile: {}\n", s.browser_kind, s.profile);
  }
  out += fmt::format("Tabs: {}\nAttached Tabs: {}\n", s.tabs, s.attached_tabs);
  if (!s.last_error.empty()) out += fmt::format("Last error: {}\n", s.last_error);
  return out;
}

// The fixed block ends without a newline and each optional part begins with its own. A new part
// must do the same, or it runs on from the Vision line or the last optional one.
std::string ComputerStatusTextOf(const ComputerStatus& s) {
  std::string out = fmt::format(
      "Enabled: {}\nHelper: {}\nPlatform: {}\nBackend: {}\nAccessibility: {}\nScreen Capture: "
      "{}\nKeyboard: {}\nPointer: {}\nBackground Input: {}\nVision: {}",
      s.enabled, s.helper_status, s.platform, s.backend, s.accessibility, s.screen_capture,
      s.keyboard, s.pointer, s.background_input, s.vision);
  if (!s.desktop.empty()) {
    out += fmt::format("\nDesktop: {}\nDisplay Server: {}", s.desktop, s.display_server);
  }
  if (!s.degraded.empty()) {
    out += fmt::format("\nOverall: Degraded — missing: {}", fmt::join(s.degraded, ", "));
  }
  if (!s.permission_detail.empty()) out += "\nPermission Detail: " + s.permission_detail;
  if (!s.last_error.empty()) out += "\nLast Error: " + s.last_error;
  return out;
}

// No manager is read as a disabled browser and answered with ordinary text, so the menu has
// something to show. The tab and rotation calls return an error in the same case.
base::Result<std::string> Facade::BrowserStatusText(const base::Context&) {
  auto mgr = app_ ? app_->BrowserMgr() : nullptr;
  if (!mgr) return std::string(kBrowserDisabledLine);
  return BrowserStatusTextOf(mgr->Status());
}

base::Result<std::string> Facade::BrowserTabsText(const base::Context& ctx) {
  auto mgr = app_ ? app_->BrowserMgr() : nullptr;
  if (!mgr) return BrowserDisabled();
  if (mgr->Status().state != "connected") {
    return base::Error::New(
        "browser extension not connected; start Oru and reload the extension");
  }
  // The session key is built from the workspace root: "/w" asks for "tui:/w", so repeated calls
  // from one workspace use the same key.
  auto session = ORU_TRY(mgr->SessionFor("tui:" + app_->WorkspaceRootPath()));
  // A zero or negative timeout means no deadline. WithCancel then takes the place of WithTimeout,
  // so both cases give a context and a cancel function and the code below need not differ.
  const base::Duration limit = app_->ConfigStateSnapshot().first.browser.Timeout();
  auto [limited, cancel] =
      limit > base::Duration::zero() ? base::WithTimeout(ctx, limit) : base::WithCancel(ctx);
  auto tabs = session->Tabs(limited);
  // Cancel comes before the result is looked at, so the error return below cannot skip it.
  cancel();
  if (!tabs) return tabs.error();
  if (tabs->empty()) return std::string("(no open tabs)\n");
  std::string out;
  for (const auto& t : *tabs) out += fmt::format("[{}] {} — {}\n", t.id, t.title, t.url);
  return out;
}

// Without a relay the answer is an empty string and not an error.
base::Result<std::string> Facade::BrowserPairingText(const base::Context&) {
  if (!app_ || !app_->BrowserRelay()) return std::string();
  return std::string(kPairingText);
}

base::Result<std::string> Facade::BrowserRegeneratePairing(const base::Context&) {
  auto relay = app_ ? app_->BrowserRelay() : nullptr;
  if (!relay) return BrowserDisabled();
  relay->RegeneratePairing();
  return std::string("Browser authorization rotated. The extension will reconnect automatically.");
}

base::Result<std::string> Facade::ComputerStatusText(const base::Context&) {
  auto mgr = app_ ? app_->ComputerMgr() : nullptr;
  if (!mgr) return std::string(kComputerDisabledText);
  return ComputerStatusTextOf(mgr->Status());
}

base::Result<std::string> Facade::ComputerRestartHelper(const base::Context& ctx) {
  auto mgr = app_ ? app_->ComputerMgr() : nullptr;
  if (!mgr) return base::Error::New("computer disabled");
  auto [limited, cancel] = base::WithTimeout(ctx, kHelperRestartLimit);
  auto restarted = mgr->RestartHelper(limited);
  cancel();
  if (!restarted) return restarted.error();
  // The status is asked for again after the restart, so the text describes the helper as it is
  // now.
  return "Computer helper restarted. Previous element refs and frame IDs are invalid.\n" +
         ComputerStatusTextOf(mgr->Status());
}

bool Facade::BrowserEnabled() { return BrowserConfig().enabled; }

// Without an application this is a default-built section, and BrowserEnabled then reports that
// section's own flag.
platform::browser::Config Facade::BrowserConfig() {
  return app_ ? app_->ConfigStateSnapshot().first.browser : platform::browser::Config{};
}

platform::computer::Config Facade::ComputerConfig() {
  return app_ ? app_->ConfigStateSnapshot().first.computer : platform::computer::Config{};
}

}  // namespace oru::ui::controlplane
