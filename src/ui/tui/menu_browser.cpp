/*
 * Builds the browser and computer settings frames, applies the choices made in them and fetches
 * service text for them. A frame is named by its input, such as "/browser behavior", from which
 * BuildFrame makes the title and rows using the current config. When a frame needs service text,
 * OpenBrowserFrame returns a command that fetches it; the resulting BrowserFrameMsg reaches
 * HandleBrowserMsg, which pushes the frame if the user is still where the request began. Rows with
 * values are settings and end in a SettingsPatch. Commands hold the services by plain pointer, so
 * the services must outlive any command still running.
 */
#include "ui/tui/menu_browser.h"

#include <ctime>
#include <functional>

#include <fmt/format.h>

#include "base/ascii.h"

namespace oru::ui::tui {

namespace {

using Fetch = std::function<base::Result<std::string>(BrowserMenuServices&, const base::Context&)>;

// Reaches the user as an error through BrowserTextCommand, or inside the browser diagnostics title
// through FallbackText.
constexpr std::string_view kServicesUnavailable = "browser services are unavailable";

// What counts in a boolean row is that this list is not empty, which marks the row as a setting.
// The Cycle functions flip the flag themselves and do not step through the list.
const std::vector<std::string> kBool = {"true", "false"};
// Unlike kBool, this list is handed to NextIn together with the current value to find the next
// one.
const std::vector<std::string> kTri = {"on", "off", "ask"};

std::string Bool(bool b) { return b ? "true" : "false"; }

// The services' config wins over the model's own, which is used when there are no services. The
// two functions below follow the same rule, so the rows shown and the values cycled start from the
// same state.
platform::browser::Config BrowserConfigOf(const UIModel& m) {
  return m.browser_services ? m.browser_services->BrowserConfig() : m.config.browser;
}
platform::computer::Config ComputerConfigOf(const UIModel& m) {
  return m.browser_services ? m.browser_services->ComputerConfig() : m.config.computer;
}
bool BrowserEnabledOf(const UIModel& m) {
  return m.browser_services ? m.browser_services->BrowserEnabled() : m.config.browser_enabled;
}

// Switched on but not yet running shows as "true (restart required)". The opposite case, switched
// off while still running, shows a plain "false".
std::string LiveSwitch(bool enabled, bool live) {
  if (enabled && !live) return "true (restart required)";
  return Bool(enabled);
}

// Leaves values empty, so the Execute functions handle the row by its name and do not cycle it.
MenuItem Section(std::string label, std::string value, std::string detail) {
  return {.label = std::move(label), .detail = std::move(detail), .value = std::move(value)};
}
// The values list must not be empty: that is how ExecuteBrowserMenuItem and
// ExecuteComputerMenuItem tell a setting from other rows.
MenuItem Choice(std::string label, std::string value, std::string current,
                std::vector<std::string> values, std::string detail) {
  return {.label = std::move(label),
          .detail = std::move(detail),
          .value = std::move(value),
          .current = std::move(current),
          .values = std::move(values)};
}

// The title, and the rows, of a frame of either tree; false for an unknown Input.
bool BuildFrame(const UIModel& m, const std::string& input, const std::string& text,
                MenuFrame& f) {
  // Input and kind are filled in before the input is known to be valid, so after a false result
  // the frame must be thrown away, as PushFrame does.
  f.input = input;
  // Decides which executor and which opener in RefreshOpenMenu later serve the frame; an input
  // that does not start with "/computer" counts as browser.
  f.kind = input.starts_with("/computer") ? "computer" : "browser";
  if (input == "/browser") {
    f.title = "Browser:";
    f.items = {
        Section("Status", "status", "Connection, tabs, attached tabs, recent error"),
        Choice("Enable / Disable", "enable",
               LiveSwitch(BrowserEnabledOf(m), m.config.browser_relay_live), kBool,
               "Master switch. Disabling stops the relay and removes the browser tool; the menu "
               "stays available."),
        Section("Connection", "connection",
                "Automatic authorization, reconnect, auto connect, relay address"),
        Section("Behavior", "behavior",
                "Action verification, wait strategy, timeout, screenshot on failure"),
        Section("Permissions", "permissions",
                "Uploads, downloads, domain rules, evaluate, full CDP"),
        Section("Diagnostics", "diagnostics",
                "Connection test, extension test, snapshot test, recent errors"),
    };
    return true;
  }
  if (input == "/computer") {
    const auto c = ComputerConfigOf(m);
    f.title = "Computer:";
    f.items = {
        Section("Status", "status", "Enabled, backend, helper status, platform permissions"),
        Section("Restart Helper", "restart",
                "Apply newly granted OS permissions without restarting Oru"),
        Choice("Enable / Disable", "enable", LiveSwitch(c.enabled, m.config.computer_helper_live),
               kBool, "Master switch for the native computer-control helper."),
        Choice("Backend", "backend", c.backend, {"auto", "native_helper"},
               "auto picks the best available backend once one ships; native helper runs "
               "platform APIs in a separate process"),
        Section("Vision", "vision",
                "Screenshots for appearance checks and controls without an accessibility "
                "surface"),
        Section("Safety", "safety", "Approval gates for clipboard writes and consequential actions"),
        Section("Diagnostics", "diagnostics", "Helper status and recent errors"),
    };
    return true;
  }
  if (input == "/browser diagnostics" || input == "/computer diagnostics") {
    const bool browser = f.kind == "browser";
    // The service text starts right after the title's first line break, where ReopenBrowserFrame
    // looks for it, so the heading itself must stay on one line.
    f.title = fmt::format("{} / Diagnostics:\n{}", browser ? "Browser" : "Computer", text);
    f.items = {{.label = browser ? "Refresh Status" : "Refresh", .value = "refresh"}};
    return true;
  }
  // The trailing space matches the subframes alone, as the root was handled above. An unknown
  // computer input ends here with false and does not run on into the browser cases.
  if (input.starts_with("/computer ")) {
    const auto c = ComputerConfigOf(m);
    if (input == "/computer vision") {
      f.title = "Computer / Vision:";
      f.items = {
          Choice("Visual Targeting", "vision_enabled", Bool(c.vision.enabled), kBool,
                 "Use screenshots for appearance checks and for controls no accessibility "
                 "surface exposes"),
          Choice("Coordinate Actions", "coordinate_actions", c.vision.coordinate_actions, kTri,
                 "Allow frame-scoped coordinate actions; bare x,y is rejected by contract "
                 "(§108)"),
      };
      return true;
    }
    if (input == "/computer safety") {
      f.title = "Computer / Safety:";
      f.items = {
          Choice("Approval: Clipboard Write", "approval_clipboard",
                 Bool(c.safety.approval_for_clipboard_write), kBool,
                 "Require approval before writing the clipboard"),
          Choice("Approval: Consequential Actions", "approval_consequential",
                 Bool(c.safety.approval_for_consequential), kBool,
                 "Require approval for purchases, deletions, sends and other irreversible "
                 "actions"),
      };
      return true;
    }
    return false;
  }
  const auto b = BrowserConfigOf(m);
  if (input == "/browser connection") {
    f.title = "Browser / Connection:\n" + text;
    f.items = {
        Choice("Auto Connect", "auto_connect", Bool(b.relay.auto_connect), kBool,
               "Wait for the extension to reconnect automatically when the relay drops"),
        Section("Relay Address", "relay_address",
                "Loopback-only bind address. Changing it requires a Oru restart (§76)."),
        Section("Relay Port", "relay_port", "0 picks a random free loopback port at startup."),
        Section("Rotate Authorization", "regenerate_pairing",
                "Rotate the private browser credential; the extension reconnects automatically."),
    };
    // The indexes follow the list just above: 1 is the address row, 2 the port row, so a row
    // inserted before them shifts both. The current value is set by hand because these rows come
    // from Section and must keep an empty values list, or they would be cycled as settings.
    f.items[1].current = b.relay.host + " (restart required)";
    f.items[2].current = fmt::format("{} (0=random, restart required)", b.relay.port);
    return true;
  }
  if (input == "/browser behavior") {
    f.title = "Browser / Behavior:";
    f.items = {
        Choice("Action Verification", "verification", Bool(b.behavior.action_verification),
               kBool, "Capture a successor state after every write action (§32)"),
        Choice("Default Timeout (s)", "timeout", std::to_string(b.behavior.timeout_seconds),
               {"10", "20", "30", "60", "120"},
               "Per-operation deadline for browser actions and waits"),
        Choice("Wait Strategy", "wait_strategy", b.behavior.wait_strategy, {"stable", "none"},
               "'stable' waits for DOM stability after actions before verifying"),
        Choice("Screenshot On Failure", "screenshot_on_failure",
               Bool(b.behavior.screenshot_on_failure), kBool,
               "Capture a PNG artifact when an action fails"),
    };
    return true;
  }
  if (input == "/browser permissions") {
    f.title = "Browser / Permissions:";
    f.items = {
        Choice("Uploads", "uploads", b.policy.uploads, kTri,
               "File uploads go through the sandbox and approval pipeline (§39); never bypass "
               "it"),
        Choice("Downloads", "downloads", b.policy.downloads, kTri,
               "Downloads land in the artifact store with hash and size (§38)"),
        Choice("Evaluate JavaScript", "evaluate", Bool(b.policy.evaluate), kBool,
               "ADVANCED / ELEVATED (§61): expose arbitrary page JS. Default off; shell+sandbox "
               "own arbitrary execution."),
        Choice("Full CDP Access", "full_cdp", Bool(b.policy.full_cdp), kBool,
               "ADVANCED / ELEVATED (§31): allow the full Chrome DevTools protocol surface. "
               "Default off."),
    };
    return true;
  }
  return false;
}

// The service text a frame shows, and what it shows when the services cannot give it.
Fetch FrameText(const std::string& input) {
  // The inputs tested here are the frames whose title carries service text. Each also needs a
  // branch in BuildFrame that uses the text and a fitting result in FallbackText.
  if (input == "/browser connection") {
    return [](BrowserMenuServices& s, const base::Context& ctx) { return s.BrowserPairingText(ctx); };
  }
  if (input == "/browser diagnostics") {
    return [](BrowserMenuServices& s, const base::Context& ctx) { return s.BrowserStatusText(ctx); };
  }
  if (input == "/computer diagnostics") {
    return [](BrowserMenuServices& s, const base::Context& ctx) { return s.ComputerStatusText(ctx); };
  }
  // A null result tells OpenBrowserFrame that the frame can be pushed at once, without a service
  // call.
  return nullptr;
}

// Only the browser diagnostics show the error itself. The last return serves every other input,
// which among those with a fetch leaves "/computer diagnostics"; a new fetch in FrameText would
// get the computer text unless it has its own case here.
std::string FallbackText(const std::string& input, const base::Error& err, base::TimePoint now) {
  if (input == "/browser connection") return "—";
  if (input == "/browser diagnostics") return "unavailable: " + err.Message();
  return ComputerUnavailableText(now);
}

// Pushes nothing for an unknown input. RefreshOpenMenu notices this by the stack not having grown.
void PushFrame(UIModel& m, const std::string& input, const std::string& text) {
  MenuFrame f;
  if (BuildFrame(m, input, text, f)) m.PushMenu(std::move(f));
}

// The service's text written to the transcript, or its error shown.
Cmd TranscriptCommand(const UIModel& m, Fetch fetch) {
  // Takes copies of what the command needs, because it runs after this function has returned and
  // does not capture m. The pointer is dereferenced there without a check, so callers must first
  // make sure that browser_services is set.
  BrowserMenuServices* svc = m.browser_services;
  base::Context ctx = m.ctx;
  return [svc, ctx, fetch]() -> Msg {
    SlashResultMsg msg;
    auto text = fetch(*svc, ctx);
    if (text) {
      msg.result.message = std::move(*text);
    } else {
      msg.err = text.error();
    }
    return msg;
  };
}

// Keeps at least one frame. On an empty stack PushMenu would put a new slash root beneath the next
// frame.
void DropTopUnlessLast(UIModel& m) {
  if (m.menu.frames.size() > 1) m.menu.frames.pop_back();
}

Cmd ApplyPatch(UIModel& m, SettingsPatch p) { return m.ApplySettings(std::move(p)); }

// Changes one field in a copy of the current config and sends the whole config in the patch; m's
// config is not written here. The keys are the row values set in BuildFrame, so the two must be
// kept in step: an unknown key returns null and changes nothing.
Cmd CycleBrowserSetting(UIModel& m, const MenuItem& item) {
  const std::string& key = item.value;
  SettingsPatch p;
  if (key == "enable") {
    // The browser's main switch has its own patch field outside the browser config, so this branch
    // returns before a config is read.
    p.browser_enabled = !BrowserEnabledOf(m);
    return ApplyPatch(m, std::move(p));
  }
  auto b = BrowserConfigOf(m);
  if (key == "auto_connect") {
    b.relay.auto_connect = !b.relay.auto_connect;
  } else if (key == "verification") {
    b.behavior.action_verification = !b.behavior.action_verification;
  } else if (key == "screenshot_on_failure") {
    b.behavior.screenshot_on_failure = !b.behavior.screenshot_on_failure;
  } else if (key == "evaluate") {
    b.policy.evaluate = !b.policy.evaluate;
  } else if (key == "full_cdp") {
    b.policy.full_cdp = !b.policy.full_cdp;
  } else if (key == "timeout") {
    // NextIn works on text, so the seconds are turned into a string and the answer parsed back.
    // The row's values must therefore all be whole numbers, as stoll throws on text without one.
    b.behavior.timeout_seconds =
        std::stoll(NextIn(item.values, std::to_string(b.behavior.timeout_seconds)));
  } else if (key == "wait_strategy") {
    b.behavior.wait_strategy = NextIn(item.values, b.behavior.wait_strategy);
  } else if (key == "uploads") {
    b.policy.uploads = NextIn(item.values, b.policy.uploads);
  } else if (key == "downloads") {
    b.policy.downloads = NextIn(item.values, b.policy.downloads);
  } else {
    return nullptr;
  }
  p.browser_config = std::move(b);
  return ApplyPatch(m, std::move(p));
}

// Works like CycleBrowserSetting, except that the main switch is a field of the computer config
// and travels in the same patch field as the rest.
Cmd CycleComputerSetting(UIModel& m, const MenuItem& item) {
  const std::string& key = item.value;
  auto c = ComputerConfigOf(m);
  if (key == "enable") {
    c.enabled = !c.enabled;
  } else if (key == "vision_enabled") {
    c.vision.enabled = !c.vision.enabled;
  } else if (key == "approval_clipboard") {
    c.safety.approval_for_clipboard_write = !c.safety.approval_for_clipboard_write;
  } else if (key == "approval_consequential") {
    c.safety.approval_for_consequential = !c.safety.approval_for_consequential;
  } else if (key == "backend") {
    c.backend = NextIn(item.values, c.backend);
  } else if (key == "coordinate_actions") {
    c.vision.coordinate_actions = NextIn(item.values, c.vision.coordinate_actions);
  } else {
    return nullptr;
  }
  SettingsPatch p;
  p.computer_config = std::move(c);
  return ApplyPatch(m, std::move(p));
}

}  // namespace

// Gives the reason on one line and the time of the check, in local time, on the next. The caller
// passes the time in, so this function reads no clock.
std::string ComputerUnavailableText(base::TimePoint now) {
  // to_time_t takes only the system clock's own duration, hence the cast, which drops any finer
  // ticks.
  const std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm tm{};
  localtime_r(&tt, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = stamp;
  // RFC 3339: "Z" for UTC, else the offset with a colon.
  if (s.ends_with("+0000")) {
    s.replace(s.size() - 5, 5, "Z");
  } else if (s.size() >= 5) {
    // Two places from the end is between hours and minutes: "+0200" becomes "+02:00". The size
    // test keeps the position valid should strftime leave nothing.
    s.insert(s.size() - 2, ":");
  }
  return "helper: unavailable or computer control is disabled\nchecked at: " + s;
}

// Pushes at once and returns null when the frame needs no service text or there are no services to
// ask. Otherwise it changes nothing yet and returns a command, and the frame opens when
// HandleBrowserMsg gets the answer. With replace the top frame is dropped just before the push on
// both paths, so the old frame stays visible while the fetch runs.
Cmd OpenBrowserFrame(UIModel& m, const std::string& input, bool replace) {
  Fetch fetch = FrameText(input);
  if (!fetch || !m.browser_services) {
    const std::string text =
        fetch ? FallbackText(input, base::Error::New(std::string(kServicesUnavailable)), m.Now())
              : "";
    if (replace) DropTopUnlessLast(m);
    PushFrame(m, input, text);
    return nullptr;
  }
  BrowserMenuServices* svc = m.browser_services;
  base::Context ctx = m.ctx;
  const MenuFrame* top = m.menu.Current();
  // Remembers which frame is on top now; HandleBrowserMsg compares it with the top frame when the
  // answer arrives.
  BrowserFrameMsg base_msg{.from = top ? top->input : "", .input = input, .replace = replace};
  // Read now because the command has no access to the model. The time in a fallback text is
  // therefore that of the request, not of the failure.
  const base::TimePoint now = m.Now();
  return [svc, ctx, fetch, base_msg, now]() -> Msg {
    // The captured message is const inside the lambda, so a copy is made to take the text.
    BrowserFrameMsg msg = base_msg;
    auto text = fetch(*svc, ctx);
    msg.text = text ? std::move(*text) : FallbackText(msg.input, text.error(), now);
    return msg;
  };
}

// Rebuilds a frame with fresh config values but the service text it already had, cut from the old
// title: "Browser / Connection:\nabc" gives "abc". A title without a line break gives empty text.
void ReopenBrowserFrame(UIModel& m, const std::string& input, const std::string& title) {
  const size_t nl = title.find('\n');
  PushFrame(m, input, nl == std::string::npos ? "" : title.substr(nl + 1));
}

// Settings are told apart by their values list before any name is looked at; the names below
// belong to rows made with Section. A name that matches no branch does nothing.
Cmd ExecuteBrowserMenuItem(UIModel& m, const MenuItem& item) {
  if (!item.values.empty()) return CycleBrowserSetting(m, item);
  const std::string& v = item.value;
  if (v == "status") {
    // The status goes to the transcript and not into a frame, so the menu frame it was chosen from
    // is dropped first.
    DropTopUnlessLast(m);
    return BrowserTextCommand(m, "status");
  }
  if (v == "connection" || v == "behavior" || v == "permissions" || v == "diagnostics") {
    return OpenBrowserFrame(m, "/browser " + v);
  }
  if (v == "refresh") return OpenBrowserFrame(m, "/browser diagnostics");
  if (v == "regenerate_pairing" && m.browser_services) {
    return TranscriptCommand(m, [](BrowserMenuServices& s, const base::Context& ctx) {
      return s.BrowserRegeneratePairing(ctx);
    });
  }
  return nullptr;
}

Cmd ExecuteComputerMenuItem(UIModel& m, const MenuItem& item) {
  if (!item.values.empty()) return CycleComputerSetting(m, item);
  const std::string& v = item.value;
  if (v == "vision" || v == "safety" || v == "diagnostics") {
    return OpenBrowserFrame(m, "/computer " + v);
  }
  // Passing true for replace makes the new diagnostics frame take the place of the old one, so
  // repeated refreshes do not pile up frames for esc to walk back through.
  if (v == "refresh") return OpenBrowserFrame(m, "/computer diagnostics", true);
  // Past this line there are only the two rows that answer in the transcript, which is why the
  // frame is dropped for both.
  if (v != "status" && v != "restart") return nullptr;
  DropTopUnlessLast(m);
  if (!m.browser_services) return nullptr;
  if (v == "status") {
    return TranscriptCommand(m, [](BrowserMenuServices& s, const base::Context& ctx) {
      return s.ComputerStatusText(ctx);
    });
  }
  return TranscriptCommand(m, [](BrowserMenuServices& s, const base::Context& ctx) {
    return s.ComputerRestartHelper(ctx);
  });
}

// Any name other than "tabs" gives the status text. Without services the error is set on the model
// here and no command is returned, which also keeps TranscriptCommand from getting a null pointer.
Cmd BrowserTextCommand(UIModel& m, const std::string& which) {
  if (!m.browser_services) {
    m.SetError(base::Error::New(std::string(kServicesUnavailable)));
    return nullptr;
  }
  if (which == "tabs") {
    return TranscriptCommand(
        m, [](BrowserMenuServices& s, const base::Context& ctx) { return s.BrowserTabsText(ctx); });
  }
  return TranscriptCommand(
      m, [](BrowserMenuServices& s, const base::Context& ctx) { return s.BrowserStatusText(ctx); });
}

// The flag says whether the message was a BrowserFrameMsg, and it is true even when the answer
// comes too late and is dropped. The pointer form of any_cast gives null for other message types
// instead of throwing.
std::pair<bool, Cmd> HandleBrowserMsg(UIModel& m, const Msg& msg) {
  const auto* frame = std::any_cast<BrowserFrameMsg>(&msg);
  if (!frame) return {false, nullptr};
  // The user has moved on: the text opens nothing.
  const MenuFrame* top = m.menu.Current();
  // Text requested from "/browser" is dropped once "/browser behavior" is on top. For a refresh,
  // from is the diagnostics frame's own input, so it passes while that frame is still open.
  if (!top || (top->kind != "browser" && top->kind != "computer") || top->input != frame->from) {
    return {true, nullptr};
  }
  if (frame->replace) DropTopUnlessLast(m);
  PushFrame(m, frame->input, frame->text);
  return {true, nullptr};
}

}  // namespace oru::ui::tui
