/*
 * Runs the browser and computer menus on a model fixture whose settings and service calls end in a
 * recording fake. A test types a slash command or picks a row, which returns a command; running
 * that command yields messages that are fed back to the model until no more follow. The fake logs
 * each text call and each settings patch, so clearing the log between steps shows which step did
 * the asking. Expectations then read the frame stack, the top frame's title and rows, the last
 * transcript block and the last error.
 */
#include "ui/tui/menu_browser.h"

#include <gtest/gtest.h>

#include <ctime>

#include "testkit/env_guard.h"
#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

using testing::ModelFixture;

// The facade's browser services and settings: every text call counted, patches recorded.
class FakeBrowserFacade final : public SettingsService,
                                public SettingsMutationService,
                                public BrowserMenuServices {
 public:
  base::Result<SettingsSnapshot> Snapshot(const base::Context&) override { return snap; }
  // Keeps the patch for the tests and stores the two config records, so a rebuilt menu reads the
  // new values back. A patch with only browser_enabled is recorded but leaves browser.enabled as
  // it was.
  base::Result<SettingsSnapshot> ApplySettings(const base::Context&,
                                               const SettingsPatch& p) override {
    patches.push_back(p);
    if (p.browser_config) browser = *p.browser_config;
    if (p.computer_config) computer = *p.computer_config;
    return snap;
  }
  base::Result<std::string> BrowserStatusText(const base::Context&) override {
    return Call("status", "Enabled: true\nConnection: connected\n");
  }
  base::Result<std::string> BrowserTabsText(const base::Context&) override {
    return Call("tabs", "[t1] Home — https://example\n");
  }
  base::Result<std::string> BrowserPairingText(const base::Context&) override {
    return Call("pairing", "Authorization: automatic");
  }
  base::Result<std::string> BrowserRegeneratePairing(const base::Context&) override {
    return Call("rotate", "Browser authorization rotated.");
  }
  base::Result<std::string> ComputerStatusText(const base::Context&) override {
    return Call("computer", "Enabled: true\nHelper: running");
  }
  base::Result<std::string> ComputerRestartHelper(const base::Context&) override {
    return Call("restart", "Computer helper restarted.");
  }
  bool BrowserEnabled() override { return browser.enabled; }
  platform::browser::Config BrowserConfig() override { return browser; }
  platform::computer::Config ComputerConfig() override { return computer; }

  // The name is logged before the failure check, so a failing call is counted too. With "restart"
  // in fail the error reads "restart failed", which the tests compare literally.
  base::Result<std::string> Call(std::string name, std::string text) {
    calls.push_back(name);
    if (fail.contains(name)) return base::Error::New(name + " failed");
    return text;
  }

  SettingsSnapshot snap;
  platform::browser::Config browser = platform::browser::DefaultConfig();
  platform::computer::Config computer = platform::computer::DefaultConfig();
  std::vector<SettingsPatch> patches;
  std::vector<std::string> calls;
  // Holds the short names passed to Call, such as "status" or "restart", not the method names.
  std::set<std::string> fail;
};

struct BrowserFixture : ModelFixture {
  FakeBrowserFacade facade;
  // With services false only the settings pointer is set here: patches still reach the fake, while
  // its text services stay unconnected.
  explicit BrowserFixture(bool services = true) {
    m->settings = &facade;
    if (services) m->browser_services = &facade;
  }
  // The key's command is run and its answers fed back, frame and slash messages included.
  void Drive(const Cmd& cmd) {
    for (const auto& msg : testing::Run(cmd)) {
      // Only these three message types go back into the model; others are dropped. The command
      // that Update returns is driven in turn, so a chain of answers is followed to its end.
      if (std::any_cast<BrowserFrameMsg>(&msg) || std::any_cast<SlashResultMsg>(&msg) ||
          std::any_cast<SettingsMsg>(&msg)) {
        Drive(m->Update(msg));
      }
    }
  }
  void Submit(std::string text) {
    m->composer.SetText(std::move(text));
    Drive(m->Update(KeyMsgOf("enter", 0)));
  }
  // Puts the cursor on the labelled row and presses Enter, but hands the command back without
  // running it, so a test can look at the state in between. If no row has the label, the cursor
  // stays put and Enter acts on the row already selected.
  Cmd Select(std::string_view label) {
    auto rows = m->CurrentMenuItems();
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].label == label) m->menu.frames.back().selected_idx = static_cast<int>(i);
    }
    return m->Update(KeyMsgOf("enter", 0));
  }
  void Choose(std::string_view label) { Drive(Select(label)); }
  const MenuFrame& Top() const { return m->menu.frames.back(); }
  std::vector<std::string> Inputs() const {
    std::vector<std::string> out;
    for (const auto& f : m->menu.frames) out.push_back(f.input);
    return out;
  }
  // Searches the top frame's stored items and returns a reference into them, so read it before the
  // next key can rebuild the frame. An unknown label gives an empty static item.
  const MenuItem& Row(std::string_view label) const {
    for (const auto& it : Top().items) {
      if (it.label == label) return it;
    }
    static const MenuItem none;
    return none;
  }
  std::string LastBlock() const {
    return m->timeline.blocks.empty() ? "" : m->timeline.blocks.back().content;
  }
  std::string Error() const { return m->last_error ? m->last_error->Message() : ""; }
};

// Service texts are fetched by the command the key returns, never while the key is handled.
TEST(BrowserMenuTest, ServiceCallsRunInTheirCommands) {
  struct Case {
    // Rows before the last are chosen and answered in full; only the last one has its command held
    // back.
    std::vector<std::string> path;  // rows chosen, the last one measured
    std::string call;
    std::string top_input;  // after the answer
    // Empty means the transcript is not checked for this case.
    std::string block;      // the transcript's last block after the answer
  } cases[] = {
      {{"Status"}, "status", "/", "Enabled: true\nConnection: connected\n"},
      {{"Connection"}, "pairing", "/browser connection", ""},
      {{"Connection", "Rotate Authorization"}, "rotate", "/browser connection",
       "Browser authorization rotated."},
      {{"Diagnostics"}, "status", "/browser diagnostics", ""},
      {{"Diagnostics", "Refresh Status"}, "status", "/browser diagnostics", ""},
  };
  for (const auto& c : cases) {
    BrowserFixture f;
    f.Submit("/browser");
    for (size_t i = 0; i + 1 < c.path.size(); ++i) f.Choose(c.path[i]);
    // Opening Connection or Diagnostics on the way already fetched a text, so the log is emptied
    // to count the last row alone.
    f.facade.calls.clear();
    Cmd cmd = f.Select(c.path.back());
    EXPECT_TRUE(f.facade.calls.empty()) << c.path.back();
    ASSERT_TRUE(cmd) << c.path.back();
    f.Drive(cmd);
    // Comparing the whole list proves both that the right service was asked and that it was asked
    // once.
    EXPECT_EQ(f.facade.calls, std::vector<std::string>{c.call}) << c.path.back();
    EXPECT_EQ(f.m->menu.frames.empty() ? "" : f.Top().input, c.top_input) << c.path.back();
    if (!c.block.empty()) {
      EXPECT_EQ(f.LastBlock(), c.block) << c.path.back();
    }
  }

  // One fixture serves both rows, so the menu is closed and the log cleared on each round.
  BrowserFixture f;
  for (auto label : {"Status", "Restart Helper"}) {
    f.m->menu.Close();
    f.Submit("/computer");
    f.facade.calls.clear();
    Cmd cmd = f.Select(label);
    EXPECT_TRUE(f.facade.calls.empty()) << label;
    EXPECT_EQ(f.Top().kind, "slash") << label;  // the computer frame went first
    f.Drive(cmd);
    EXPECT_EQ(f.facade.calls.size(), 1u);
  }
  EXPECT_EQ(f.LastBlock(), "Computer helper restarted.");
  // A failing restart is reported through last_error, where the successful one above wrote a
  // transcript block.
  f.facade.fail = {"restart"};
  f.m->menu.Close();
  f.Submit("/computer");
  f.Choose("Restart Helper");
  EXPECT_EQ(f.Error(), "restart failed");
}

TEST(BrowserMenuTest, TextsInTitlesAndTheirRebuilds) {
  BrowserFixture f;
  f.Submit("/browser");
  f.Choose("Connection");
  EXPECT_EQ(f.Top().title, "Browser / Connection:\nAuthorization: automatic");
  EXPECT_EQ(f.Inputs(), (std::vector<std::string>{"/", "/browser", "/browser connection"}));
  // A settings change rebuilds the frame with the text it had, asking nothing again.
  f.facade.calls.clear();
  f.Choose("Auto Connect");
  EXPECT_EQ(f.Top().notice, "✓ Settings updated");
  EXPECT_EQ(f.Top().title, "Browser / Connection:\nAuthorization: automatic");
  EXPECT_TRUE(f.facade.calls.empty());
  // Compared with the fake's record after the patch, so the check holds whichever default the
  // switch started from.
  EXPECT_EQ(f.Row("Auto Connect").current, f.facade.browser.relay.auto_connect ? "true" : "false");

  // Esc: back to the browser menu, then out of the menus altogether.
  f.Drive(f.m->Update(f.KeyMsgOf("esc", 0)));
  EXPECT_EQ(f.Top().input, "/browser");
  // Submit left the slash frame "/" below "/browser", and this one Esc removes both.
  f.Drive(f.m->Update(f.KeyMsgOf("esc", 0)));
  EXPECT_TRUE(f.m->menu.frames.empty());

  // Repeated refreshes stack browser diagnostics; the computer's replaces its frame.
  f.Submit("/browser");
  f.Choose("Diagnostics");
  f.Choose("Refresh Status");
  EXPECT_EQ(f.Inputs(), (std::vector<std::string>{"/", "/browser", "/browser diagnostics",
                                                  "/browser diagnostics"}));
  EXPECT_EQ(f.Top().title, "Browser / Diagnostics:\nEnabled: true\nConnection: connected\n");
  // A failed fetch still opens the frame, with the error in the title where the status text would
  // be.
  f.facade.fail = {"status"};
  f.Choose("Refresh Status");
  EXPECT_EQ(f.Top().title, "Browser / Diagnostics:\nunavailable: status failed");
  f.m->menu.Close();
  f.Submit("/computer");
  f.Choose("Diagnostics");
  f.Choose("Refresh");
  f.Choose("Refresh");
  EXPECT_EQ(f.Inputs(), (std::vector<std::string>{"/", "/computer", "/computer diagnostics"}));
  EXPECT_EQ(f.Top().title, "Computer / Diagnostics:\nEnabled: true\nHelper: running");

  // A text that arrives after the user left opens nothing.
  f.m->menu.Close();
  f.Submit("/browser");
  // The command is held back so that the menu can close between the request and its answer.
  Cmd late = f.Select("Connection");
  f.m->menu.Close();
  f.Drive(late);
  EXPECT_TRUE(f.m->menu.frames.empty());
}

TEST(BrowserMenuTest, RowsSendTheWholeRecordWithOneChange) {
  BrowserFixture f;
  f.facade.browser.enabled = true;
  f.facade.browser.behavior.timeout_seconds = 45;
  f.facade.browser.policy.uploads = "";
  // Enabled in the settings but with no live relay is the state that adds "(restart required)" to
  // the row.
  f.m->config.browser_relay_live = false;
  f.Submit("/browser");
  EXPECT_EQ(f.Row("Enable / Disable").current, "true (restart required)");
  f.Choose("Enable / Disable");
  ASSERT_EQ(f.facade.patches.size(), 1u);
  // The switch sends its own flag, the opposite of the shown true, and no config record with it.
  EXPECT_EQ(f.facade.patches[0].browser_enabled, std::optional<bool>(false));
  EXPECT_FALSE(f.facade.patches[0].browser_config);

  f.Choose("Behavior");
  EXPECT_EQ(f.Row("Default Timeout (s)").current, "45");
  f.Choose("Default Timeout (s)");
  auto sent = f.facade.patches.back().browser_config;
  ASSERT_TRUE(sent);
  // The step from 45 leads to 10; the same row is tried from 120 below and ends at 10 as well.
  EXPECT_EQ(sent->behavior.timeout_seconds, 10);
  EXPECT_EQ(sent->relay, f.facade.browser.relay);  // everything else as it was
  f.facade.browser.behavior.timeout_seconds = 120;
  // The timeout was changed directly on the fake without a patch, so the open rows must be rebuilt
  // to show it.
  f.m->RefreshOpenMenu();
  f.Choose("Default Timeout (s)");
  EXPECT_EQ(f.facade.patches.back().browser_config->behavior.timeout_seconds, 10);
  f.Drive(f.m->Update(f.KeyMsgOf("esc", 0)));
  f.Choose("Permissions");
  EXPECT_EQ(f.Row("Uploads").current, "");
  f.Choose("Uploads");
  // An empty policy value is shown as empty, and the first Enter moves it to "on".
  EXPECT_EQ(f.facade.patches.back().browser_config->policy.uploads, "on");
  f.Drive(f.m->Update(f.KeyMsgOf("esc", 0)));
  f.Choose("Connection");
  // The address and port rows only display their values, so choosing them must leave the patch
  // count unchanged.
  const size_t n = f.facade.patches.size();
  f.Choose("Relay Address");
  f.Choose("Relay Port");
  EXPECT_EQ(f.facade.patches.size(), n);

  f.m->menu.Close();
  f.facade.computer.backend = "auto";
  f.Submit("/computer");
  f.Choose("Backend");
  EXPECT_EQ(f.facade.patches.back().computer_config->backend, "native_helper");
  f.Choose("Vision");
  f.Choose("Coordinate Actions");
  auto computer = f.facade.patches.back().computer_config;
  ASSERT_TRUE(computer);
  // The expected value is worked out from the default with NextIn, so the test does not depend on
  // which of the three the default is.
  EXPECT_EQ(computer->vision.coordinate_actions,
            NextIn({"on", "off", "ask"}, platform::computer::DefaultConfig().vision.coordinate_actions));
  // The backend chosen two steps earlier must still be in this record, which shows that the vision
  // change was made on the current config.
  EXPECT_EQ(computer->backend, "native_helper");
}

TEST(BrowserMenuTest, WithoutServicesEveryPathFallsBack) {
  testkit::EnvGuard env;
  // The time in the computer text is local, so the zone is fixed, and tzset makes the C library
  // read it, before a text is built.
  env.Set("TZ", "UTC");
  tzset();
  BrowserFixture f(false);
  // Without browser services the rows take their values from the model's own config, so the test
  // sets them there.
  f.m->config.browser_enabled = true;
  f.m->config.browser.relay.host = "127.0.0.1";
  f.Submit("/browser");
  EXPECT_EQ(f.Row("Enable / Disable").current, "true (restart required)");
  f.Choose("Connection");
  EXPECT_EQ(f.Top().title, "Browser / Connection:\n—");
  EXPECT_EQ(f.Row("Relay Address").current, "127.0.0.1 (restart required)");
  EXPECT_EQ(f.Row("Relay Port").current, "0 (0=random, restart required)");
  f.Choose("Rotate Authorization");
  EXPECT_EQ(f.Top().input, "/browser connection");
  f.Drive(f.m->Update(f.KeyMsgOf("esc", 0)));
  f.Choose("Diagnostics");
  EXPECT_EQ(f.Top().title, "Browser / Diagnostics:\nunavailable: browser services are unavailable");
  f.Drive(f.m->Update(f.KeyMsgOf("esc", 0)));
  f.Choose("Status");
  // The Status row has no frame to put the message in, so it goes to last_error, while Diagnostics
  // above showed it in its title.
  EXPECT_EQ(f.Error(), "browser services are unavailable");
  EXPECT_EQ(f.Top().kind, "slash");

  f.m->menu.Close();
  // The next command is expected to give the very same message, so the old one is removed or the
  // check would pass without it.
  f.m->last_error.reset();
  f.Submit("/browser tabs");
  EXPECT_EQ(f.Error(), "browser services are unavailable");
  // Arguments are case-sensitive: "status" is accepted, "Status" is refused and quoted as typed.
  f.Submit("/browser Status");
  EXPECT_EQ(f.Error(),
            "/browser: unknown argument \"Status\" (try status|tabs|connect|disconnect or none "
            "for the menu)");
  f.Submit("/browser disconnect");
  // Disconnecting goes through the settings as a patch, so it works without the browser services.
  EXPECT_EQ(f.facade.patches.back().browser_enabled, std::optional<bool>(false));

  f.m->menu.Close();
  f.Submit("/computer");
  f.Choose("Diagnostics");
  EXPECT_EQ(f.Top().title,
            "Computer / Diagnostics:\nhelper: unavailable or computer control is disabled\n"
            "checked at: 2023-11-14T22:13:20Z");
  f.Drive(f.m->Update(f.KeyMsgOf("esc", 0)));
  f.Choose("Restart Helper");
  EXPECT_EQ(f.Top().kind, "slash");
  EXPECT_TRUE(f.facade.calls.empty());
}

TEST(BrowserMenuTest, ComputerUnavailableTextOffsets) {
  testkit::EnvGuard env;
  env.Set("TZ", "Europe/Berlin");
  tzset();
  // This second is 22:13:20 UTC on a November day, when Berlin is one hour ahead, hence
  // 23:13:20+01:00. Under UTC the offset is written as "Z".
  const base::TimePoint t{std::chrono::seconds(1'700'000'000)};
  EXPECT_EQ(ComputerUnavailableText(t),
            "helper: unavailable or computer control is disabled\nchecked at: "
            "2023-11-14T23:13:20+01:00");
}

TEST(BrowserMenuTest, SlashStatusAndTabsAreDeliveredByCommands) {
  BrowserFixture f;
  // Submit would run the command at once, so the text and the Enter key are sent by hand to check
  // the log first.
  f.m->composer.SetText("/browser tabs");
  Cmd cmd = f.m->Update(f.KeyMsgOf("enter", 0));
  EXPECT_TRUE(f.facade.calls.empty());
  f.Drive(cmd);
  EXPECT_EQ(f.LastBlock(), "[t1] Home — https://example\n");
  f.facade.fail = {"status"};
  f.Submit("/browser status");
  EXPECT_EQ(f.Error(), "status failed");
  // The argument "menu" opens the same frame as no argument.
  f.Submit("/browser menu");
  EXPECT_EQ(f.Top().input, "/browser");
}

}  // namespace
}  // namespace oru::ui::tui
