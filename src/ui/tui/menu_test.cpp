/*
 * Checks the terminal UI's menus from key press to result: slash commands, the menu stack, the
 * settings and picker frames, and the drawn popup. MenuFixture connects a UIModel to a FakeFacade
 * that stands in for the settings and command services and records what it is asked. Keys go in
 * through the fixture, and some of the result messages they return have to be fed back before the
 * model shows their effect. The tests then read frames, timeline blocks and the recorded patches
 * and requests. State builds up inside one fixture, so the steps of a test depend on their order
 * and a clean start needs a new fixture.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/standard/slash_menu.h"
#include "platform/termui/ansi.h"
#include "testkit/screen_golden.h"
#include "ui/tui/internal/test_util.h"
#include "ui/tui/sandbox_status.h"
#include "ui/tui/slash_commands.h"

namespace oru::ui::tui {
namespace {

using testing::ModelFixture;
namespace tu = platform::termui;

// Passing efforts turns reasoning on and adds one "effort" option with those values. Without them
// the capabilities keep their defaults, and the settings menu then has no "Thinking level" row for
// the model.
st::Model MakeModel(std::string provider, std::string id, std::string display = "",
                    std::vector<std::string> efforts = {}) {
  st::Model m;
  m.ref.provider_id = st::ProviderID(std::move(provider));
  m.ref.model_id = st::ModelID(std::move(id));
  m.display_name = std::move(display);
  if (!efforts.empty()) {
    m.capabilities.reasoning = true;
    m.capabilities.reasoning_options = {{.type = "effort", .values = std::move(efforts)}};
  }
  return m;
}

// The facade as the menus see it: a snapshot, patches applied to it, slash actions recorded.
class FakeFacade final : public SettingsService,
                         public SettingsMutationService,
                         public SlashCommandService,
                         public SessionAdmin,
                         public ProviderLogoutService {
 public:
  base::Result<SettingsSnapshot> Snapshot(const base::Context&) override { return snap; }
  // Records the patch, then copies five of its fields into snap and returns it. Other fields, such
  // as default_model and compaction_threshold, do not reach the snapshot, so tests on those read
  // patches instead.
  base::Result<SettingsSnapshot> ApplySettings(const base::Context&,
                                               const SettingsPatch& p) override {
    patches.push_back(p);
    if (p.theme) snap.theme = *p.theme;
    if (p.show_reasoning) snap.show_reasoning = *p.show_reasoning;
    if (p.execution_preset) snap.execution_preset = *p.execution_preset;
    if (p.scoped_models) snap.scoped_models = *p.scoped_models;
    return snap;
  }
  base::Result<SlashResult> ExecuteSlash(const base::Context&, const SlashRequest& r) override {
    // Recorded before the error is looked at, so a test can see the request of a failing action
    // too.
    requests.push_back(r);
    if (slash_error) return *slash_error;
    return SlashResult{.message = "did " + r.action};
  }
  // Only notes the id and leaves snap.sessions alone. A session list that gets shorter after a
  // delete was therefore shortened by the model.
  base::Result<void> DeleteSession(const base::Context&, const st::SessionID& id) override {
    deleted.push_back(id.String());
    return base::Ok();
  }
  // Returns the snapshot unchanged, so the provider still counts as configured in it after a
  // logout.
  base::Result<SettingsSnapshot> LogoutProvider(const base::Context&,
                                                const std::string& id) override {
    logged_out.push_back(id);
    return snap;
  }
  SettingsSnapshot snap;
  std::optional<base::Error> slash_error;
  std::vector<SettingsPatch> patches;
  std::vector<SlashRequest> requests;
  std::vector<std::string> deleted, logged_out;
};

struct MenuFixture : ModelFixture {
  FakeFacade facade;
  MenuFixture() {
    auto& s = facade.snap;
    s.theme = "dark";
    s.execution_preset = "auto-approve";
    // One provider with a login, one that needs no credentials and one with neither. The third is
    // there so that pickers have something to leave out.
    s.providers = {{.id = "fake", .name = "Fake", .configured = true, .can_logout = true},
                   {.id = "open", .name = "Open", .credential_free = true},
                   {.id = "off", .name = "Off"}};
    // The order is deliberately not the one the model picker shows, which is a0, Model One, B Two.
    // The display names cover a provider prefix to strip and a name that is nothing but the
    // prefix.
    s.models = {MakeModel("fake", "m1", "fake/Model One", {"low", "high"}),
                MakeModel("open", "b2", "B Two"), MakeModel("off", "x"),
                MakeModel("fake", "a0", "fake/")};
    // The default is open/b2 while the session runs on fake/m1, so the "default" mark and the
    // check mark fall on different rows.
    s.default_model = s.models[1].ref;
    m->settings = &facade;
    // The model takes its settings at this moment. A test that edits facade.snap later has to hand
    // it over again, as the session picker test does.
    m->AdoptSettingsSnapshot(s);
  }
  // Fills the composer in one step instead of typing, so no slash frame opens on the way and the
  // stack holds only what the command itself opened. The listed result messages are fed back,
  // because blocks and frames that depend on them appear only then; other messages are dropped.
  void Submit(std::string text) {
    m->composer.SetText(std::move(text));
    for (const auto& msg : Key("enter")) {
      if (std::any_cast<SlashResultMsg>(&msg) || std::any_cast<SessionDeletedMsg>(&msg) ||
          std::any_cast<ProviderLogoutMsg>(&msg) || std::any_cast<SessionChangedMsg>(&msg) ||
          std::any_cast<SessionTreeMsg>(&msg)) {
        Feed(msg);
      }
    }
  }
  // An empty string stands for no open menu, so it can be compared directly with a case that
  // expects none.
  std::string TopKind() const { return m->menu.frames.empty() ? "" : m->menu.frames.back().kind; }
  std::vector<std::string> Labels() const {
    std::vector<std::string> out;
    for (const auto& it : m->CurrentMenuItems()) out.push_back(it.label);
    return out;
  }
  // The last block's text; for an error block the error's own text.
  std::string LastBlock() const {
    if (m->timeline.blocks.empty()) return "";
    const auto& b = m->timeline.blocks.back();
    // The error text is used only while last_error is set; otherwise the block's own content is
    // returned, even for an error block.
    return b.type == "error" && m->last_error ? m->last_error->Message() : b.content.str();
  }
  bool HasBlock(std::string_view text) const {
    for (const auto& b : m->timeline.blocks) {
      if (b.content == text) return true;
    }
    return false;
  }
  // Selects the row with this label on the top frame and presses Enter. A menu must be open. A
  // label that is not among the rows leaves the selection where it was, and Enter acts on that
  // row. The messages from Enter are not returned, so a test that needs them has to press the key
  // itself.
  void Choose(std::string_view label) {
    auto rows = m->CurrentMenuItems();
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].label == label) m->menu.frames.back().selected_idx = static_cast<int>(i);
    }
    Key("enter");
  }
};

// A failed catalogue refresh still hands over the snapshot it took: the error shows and the
// settings follow the snapshot.
TEST(SlashDispatchTest, SettingsThatComeWithAnErrorAreApplied) {
  MenuFixture f;
  SettingsSnapshot fresh = f.facade.snap;
  fresh.theme = "light";
  // The payload differs from facade.snap in its theme, so "light" can reach the model only through
  // the error.
  f.facade.slash_error = base::Error::New("model catalog fetch failed: offline").WithPayload(fresh);
  f.Submit("/update-models");
  EXPECT_EQ(f.LastBlock(), "model catalog fetch failed: offline");
  EXPECT_EQ(f.m->config.theme, "light");
}

// Every row of the shared table, typed alone, and what it leads to.
TEST(SlashDispatchTest, EveryRowHasAnOutcome) {
  // Fields left out of a case are empty strings. For command, action and menu, empty means that
  // none may appear; for block and modal it means not checked. So "/fork" sends no command or
  // action, opens no menu, writes a block that begins with "no tree" and shows the session_tree
  // modal.
  struct Case {
    std::string text;
    std::string command;  // runtime command sent
    std::string action;   // backend slash action
    std::string menu;     // kind of the frame on top
    std::string block;    // last transcript block
    std::string modal;
  } cases[] = {
      {"/new", "", "", "", "session service is unavailable"},
      {"/model", "", "", "model"},
      {"/model fake/m1", "switch_model"},
      {"/update-models", "", "update-models", "", "did update-models"},
      {"/settings", "", "", "settings"},
      {"/sandbox", "", "", "", "Sandbox: policy-only — this platform has no OS sandbox"},
      {"/browser", "", "", "browser"},
      {"/browser status", "", "", "", "browser services are unavailable"},
      {"/browser Status", "", "", "",
       "/browser: unknown argument \"Status\" (try status|tabs|connect|disconnect or none for "
       "the menu)"},
      {"/computer", "", "", "computer"},
      {"/scoped-models", "", "", "scoped_models"},
      {"/export", "", "export", "", "did export"},
      {"/import", "", "", "", "usage: /import <path>"},
      {"/share", "", "share", "", "did share"},
      {"/copy", "", "", "", ""},
      {"/name x", "", "name", "", "did name"},
      {"/session", "", "session", "", "did session"},
      {"/changelog", "", "changelog", "", "did changelog"},
      {"/hotkeys", "", "", "", "Keyboard shortcuts\n"},
      {"/fork n1", "", "fork", "", "did fork"},
      {"/clone", "", "clone", "", "did clone"},
      {"/tree", "", "", "", "no tree", "session_tree"},
      {"/fork", "", "", "", "no tree", "session_tree"},
      {"/trust", "", "", "trust"},
      {"/trust TRUSTED", "", "trust", "", "did trust"},
      {"/trust maybe", "", "", "", "usage: /trust [trusted|untrusted]"},
      {"/login", "", "", "provider_auth"},
      {"/logout", "", "", "provider_logout"},
      {"/logout fake", "", "", "", "✓ Signed out from fake"},
      {"/compact", "compact_context"},
      {"/resume", "", "", "session"},
      {"/reload", "", "reload", "", "did reload"},
      {"/task", "", "", "", "", "task"},
      {"/schedules", "", "", "schedules"},
      {"/goal ship it", "set_goal"},
      {"/goal DONE", "complete_goal"},
      {"/queue", "", "", "", "usage: /queue <text>"},
      {"/queue later", "queue_followup"},
      {"/quit", ""},
      {"/mcp", "", "", "mcp"},
      {"/search", "", "", "search_settings"},
      {"/search Providers", "", "", "search_providers"},
      {"/search needle", "", "", "", "", "find"},
      {"/decision", "", "", "skill_routing"},
      {"/skills", "", "", "", "No matching skills"},
      {"/memory forget", "", "", "", "usage: /memory forget <claim-id>"},
      {"/memory clear", "", "", "",
       "usage: /memory clear confirm — this forgets every belief and removes the generated "
       "memory files"},
      {"/find x", "", "", "", "", "find"},
      {"/context", "", "", "", "Context usage is not available yet"},
      {"/branch b1", "switch_branch"},
      {"/branch", "", "", "", "no tree", "session_tree"},
      {"/rewind n1", "rewind"},
      {"/rewind", "", "", "", "no tree", "session_tree"},
      {"/diff", "", "", "", "No diff or artifact is available in current session", "none"},
      {"/pause", "pause"},
      {"/continue", "resume"},
      {"/abort", "abort"},
      {"/a2a", "", "", "", "usage: /a2a timeout=15000 | listen=127.0.0.1:9000"},
  };
  std::set<std::string> covered;
  for (const auto& c : cases) {
    // A new fixture for each case keeps the front entries of the command and request lists tied to
    // this one command.
    MenuFixture f;
    f.Submit(c.text);
    // Keeps the part before the first space: "/goal ship it" counts as "/goal". With no space,
    // find returns npos and substr takes the whole text.
    covered.insert(c.text.substr(0, c.text.find(' ')));
    std::vector<std::string> types = f.commands.Types();
    EXPECT_EQ(types.empty() ? "" : types.front(), c.command) << c.text;
    EXPECT_EQ(f.facade.requests.empty() ? "" : f.facade.requests.front().action, c.action)
        << c.text;
    EXPECT_EQ(f.TopKind(), c.menu) << c.text;
    if (!c.block.empty()) {
      // Compares the beginning only, so long outputs such as the shortcut list can be given by
      // their first line.
      EXPECT_TRUE(f.LastBlock().starts_with(c.block)) << c.text << ": " << f.LastBlock();
    }
    // "/diff" names "none" here, which checks that no modal opened; an empty string would have
    // skipped the test.
    if (!c.modal.empty()) {
      EXPECT_EQ(f.m->modal, c.modal) << c.text;
    }
  }
  // A new row in the shared table fails here until it has a case above.
  for (const auto& row : st::SlashMenu()) EXPECT_TRUE(covered.contains(row.name)) << row.name;
  for (const auto& row : st::SlashMenu()) EXPECT_TRUE(SlashHandlers().contains(row.action));
  // Together with the check that each row's action has a handler, equal sizes also catch a handler
  // left without a row, as long as no two rows share an action.
  EXPECT_EQ(SlashHandlers().size(), st::SlashMenu().size());
}

// Works on one snapshot that gathers settings step by step, so each expectation includes the
// assignments before it.
TEST(SandboxReportTest, FourReports) {
  SettingsSnapshot s;
  s.sandbox_type = "bwrap";
  s.approval_policy = "never";
  s.filesystem = "Read-only";
  // The whole text is compared once, to fix the layout and the wording; the later reports are
  // recognised by their start or by one line.
  EXPECT_EQ(SandboxStatusText(s),
            "Sandbox: on (bwrap)\n"
            "  Files:   workspace readable, writes withheld\n"
            "  Network: only configured hosts pass (through oru's proxy)\n"
            "  Mode:    auto-approve — runs inside these limits without prompts; a denial "
            "explains itself\n"
            "  Change:  /settings → Execution Permissions");
  // The global sandbox_type is still "bwrap", yet the report drops to policy-only: once the
  // workspace has a value of its own, the global ones no longer fill its gaps.
  s.workspace_permission_profile = "workspace";  // the workspace's values, as a group
  EXPECT_TRUE(SandboxStatusText(s).starts_with("Sandbox: policy-only"));
  s.workspace_execution_preset = "full-access";
  EXPECT_TRUE(SandboxStatusText(s).starts_with("Sandbox: OFF (full access)"));
  // The reason gets a line of its own even with the sandbox off.
  s.sandbox_reason = "bwrap is missing";
  EXPECT_NE(SandboxStatusText(s).find("  Why:     bwrap is missing\n"), std::string::npos);
}

TEST(SlashDispatchTest, ShortcutKeysAndTheirLimits) {
  MenuFixture f;
  f.Key("g", tu::kModCtrl);
  EXPECT_EQ(f.TopKind(), "settings");
  f.Key("g", tu::kModCtrl);  // not over another menu
  // The two frames are the slash frame and settings above it; a second settings frame would have
  // made three.
  EXPECT_EQ(f.m->menu.frames.size(), 2u);
  f.Key("esc");
  EXPECT_EQ(f.TopKind(), "slash");
  // Closes the slash frame as well, so the next shortcuts are pressed with no menu open.
  f.Key("esc");
  f.Key("h", tu::kModCtrl);
  EXPECT_TRUE(f.LastBlock().starts_with("Keyboard shortcuts"));
  f.Key("l", tu::kModCtrl);
  EXPECT_EQ(f.commands.Types(), std::vector<std::string>{"compact_context"});
}

TEST(MenuStackTest, PickerOverRestoredSlashFrame) {
  MenuFixture f;
  // Typed letter by letter, because typing is what opens and filters the slash frame; Submit would
  // go past it.
  for (char c : std::string_view("/sett")) f.Type(std::string(1, c));
  f.Key("enter");
  ASSERT_EQ(f.TopKind(), "settings");
  EXPECT_EQ(f.m->composer.input, "");
  EXPECT_EQ(f.m->menu.frames.size(), 2u);
  // The slash frame stays below settings and remembers its query, although the composer has
  // already been cleared.
  EXPECT_TRUE(f.m->menu.frames[0].restored);
  EXPECT_EQ(f.m->menu.frames[0].input, "/sett");

  // Settings, then theme, then Esc twice: settings rebuilt with its selection, then the slash menu.
  f.Choose("Theme");
  ASSERT_EQ(f.TopKind(), "theme");
  f.Key("esc");
  ASSERT_EQ(f.TopKind(), "settings");
  // The selection is looked up by its label, so the check holds if rows are added above "Theme".
  EXPECT_EQ(
      f.m->CurrentMenuItems()[static_cast<size_t>(f.m->menu.frames.back().selected_idx)].label,
      "Theme");
  f.Key("esc");
  EXPECT_EQ(f.TopKind(), "slash");
  EXPECT_EQ(f.m->composer.input, "");  // a restored frame leaves the composer alone
  // Typing over a restored slash frame closes it, and the letter goes to the composer instead of
  // being added to the old "/sett".
  f.Type("q");
  EXPECT_TRUE(f.m->menu.frames.empty());
  EXPECT_EQ(f.m->composer.input, "q");
}

// Uses 26 rows, which at 8 a page make three full pages and a last one with two rows.
TEST(MenuStackTest, PagingAndFiltering) {
  MenuFixture f;
  MenuFrame frame{.kind = "provider_auth"};
  for (int i = 0; i < 25; ++i) frame.items.push_back({.label = "row" + std::to_string(i)});
  frame.items.push_back({.label = "xl match"});
  f.m->PushMenu(frame);
  // This reference is used until the end of the test, so no frame may be pushed or popped after it
  // is taken.
  auto& top = f.m->menu.frames.back();
  EXPECT_EQ(top.pager.per_page, 8);
  EXPECT_EQ(top.pager.total_pages, 4);
  f.Key("l");  // no filter: next page
  EXPECT_EQ(top.pager.page, 1);
  EXPECT_EQ(top.selected_idx, 8);
  // More presses than there are pages left: from page 1 the selection can move on only as far as
  // page 3, the last one.
  for (int i = 0; i < 5; ++i) f.Key("pgdown");
  EXPECT_EQ(top.pager.page, 3);  // no wrapping
  f.Type("x");
  // The same key turned the page earlier. Now that the filter has text, "l" is added to it.
  f.Type("l");
  EXPECT_EQ(top.filter, "xl");
  EXPECT_EQ(f.Labels(), std::vector<std::string>{"xl match"});
  f.Key("backspace");
  EXPECT_EQ(top.filter, "x");
  // Brings back the full list, so that the wheel steps below move over more than a single row.
  f.m->SetMenuFilter(top, "");
  f.m->mouse_enabled = true;
  // Scrolling up by three stops at row 0. Ten lines down then reach row 10, which lies on page 10
  // / 8 = 1, so the pager has to follow the selection.
  f.Feed(CoalescedWheelMsg{.lines = -3});  // the wheel moves the selection
  EXPECT_EQ(top.selected_idx, 0);
  f.Feed(CoalescedWheelMsg{.lines = 10});
  EXPECT_EQ(top.selected_idx, 10);
  EXPECT_EQ(top.pager.page, 1);
}

TEST(SlashTabsTest, RowsFollowTheQueryAndTheChosenTab) {
  MenuFixture f;
  f.Type("/");
  // With no query the first tab is active, and its rows keep this fixed order rather than an
  // alphabetical one.
  EXPECT_EQ(f.Labels(), (std::vector<std::string>{"new", "export", "import", "share", "name",
                                                  "session", "fork", "clone", "tree", "resume"}));
  auto counts = f.m->SlashTabCounts();
  // The same number as the section rows that A2APanelItems returns.
  EXPECT_EQ(counts["a2a"], 3);
  f.Key("left");  // sessions wraps to system
  EXPECT_EQ(f.m->ActiveSlashTab(f.m->menu.frames[0]), "system");
  // Shift+Right wraps the other way, from the last tab back to the first.
  f.Key("right", tu::kModShift);
  EXPECT_EQ(f.m->ActiveSlashTab(f.m->menu.frames[0]), "sessions");

  MenuFixture g;
  for (char c : std::string_view("/comp")) g.Type(std::string(1, c));
  // No tab has been chosen yet, so the query decides. "/comp" lands on Integrations, although
  // Context stands earlier in the strip and has a match too.
  EXPECT_EQ(g.m->ActiveSlashTab(g.m->menu.frames[0]), "integrations");
  EXPECT_EQ(g.Labels(), std::vector<std::string>{"Computer"});  // the panel row stands for it
  g.Key("left");
  // The second step goes from Context to Models, which has no match. A tab chosen by key is kept
  // even when it is empty.
  g.Key("left");
  EXPECT_EQ(g.m->ActiveSlashTab(g.m->menu.frames[0]), "models");
  EXPECT_TRUE(g.Labels().empty());
  // Returns the titles shown in the strip, not the ids that ActiveSlashTab gives.
  EXPECT_EQ(g.m->SlashTabsWithMatches(g.m->menu.frames[0]),
            (std::vector<std::string>{"Context", "Integrations", "A2A"}));
  g.Key("esc");
  // Esc stores the id of the tab that was left, even though that tab had no rows.
  EXPECT_EQ(g.m->menu.last_tab, "models");
}

TEST(ContextPanelTest, SliderGrabNudgeSave) {
  // The bar has ten cells, so 70% fills seven. At 5% one cell is still filled, and a held slider
  // gets arrows on both sides.
  EXPECT_EQ(CompactionSliderBar(70, false), "[███████░░░] 70%");
  EXPECT_EQ(CompactionSliderBar(5, true), "‹ [█░░░░░░░░░] 5% ›");
  MenuFixture f;
  // A ratio between two whole percents: 0.875 is shown as 88%, with nine cells filled.
  f.m->config.compaction_ratio = 0.875;
  f.Type("/");
  f.Key("right");
  f.Key("right");  // context
  auto rows = f.m->CurrentMenuItems();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].current, "[█████████░] 88%");
  f.Key("enter");  // grab
  EXPECT_EQ(f.m->menu.frames[0].held, "ctx:compaction");
  EXPECT_EQ(f.m->CurrentMenuItems()[0].current, "‹ [█████████░] 88% ›");
  f.Key("enter");  // unchanged: nothing saved
  // Grabbing and letting go without a change must not send a patch.
  EXPECT_TRUE(f.facade.patches.empty());
  f.Key("enter");
  f.Key("right", tu::kModShift);
  f.Key("right", tu::kModShift);
  f.Key("left");
  f.Key("enter");
  // The three nudges send nothing on their own; only the Enter that lets go saves, in a single
  // patch.
  ASSERT_EQ(f.facade.patches.size(), 1u);
  // Read from the patch, because the fake does not copy this field into its snapshot. The patch
  // calls it compaction_threshold, while the model keeps it as compaction_ratio.
  EXPECT_DOUBLE_EQ(*f.facade.patches[0].compaction_threshold, 0.94);
  EXPECT_FALSE(f.m->menu.frames.empty());  // the menu stays open
  f.Key("enter");
  f.Key("up");  // moving releases without saving
  EXPECT_EQ(f.m->menu.frames[0].held, "");

  // Filtering panel rows by the query: "auto" keeps the switch, "restart" the live rows.
  EXPECT_EQ(f.m->ContextPanelItems("auto").size(), 1u);
  // Switched on in the configuration alone, so the row has to say that a restart is needed before
  // it takes effect.
  f.m->config.browser_enabled = true;
  auto live = f.m->IntegrationPanelItems("restart");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].current, "enabled · restart required");
  EXPECT_EQ(f.m->IntegrationPanelItems("search")[0].current, "priority · none");
}

TEST(SettingsMenuTest, RowsCyclingAndConfirmations) {
  MenuFixture f;
  f.m->OpenSettingsMenu();
  auto rows = f.m->CurrentMenuItems();
  ASSERT_EQ(rows.size(), 20u);  // "fake/m1" is the session's model and has thinking levels
  EXPECT_EQ(rows[13].label, "Thinking level");
  // The levels come from the efforts that MenuFixture gives to fake/m1.
  EXPECT_EQ(rows[13].detail, "Reasoning depth this model accepts: low, high");
  f.m->projection.model = MakeModel("open", "b2");
  // The open frame keeps the rows it was built with, so it must be rebuilt before the new model
  // shows. open/b2 has no efforts, so the thinking row goes and 20 rows become 19.
  f.m->RefreshOpenMenu();
  EXPECT_EQ(f.m->CurrentMenuItems().size(), 19u);

  // Space changes the selected row just as Enter does, and is not taken as the start of a filter.
  f.Type(" ");  // first row: show reasoning
  ASSERT_EQ(f.facade.patches.size(), 1u);
  EXPECT_EQ(f.facade.patches[0].show_reasoning, std::optional<bool>(true));
  EXPECT_EQ(f.m->menu.frames.back().notice, "✓ Settings updated");
  // The new value makes the full round: patch, snapshot returned by the fake, rebuilt row.
  EXPECT_EQ(f.m->CurrentMenuItems()[0].current, "true");

  // auto-approve goes next to full access only through the confirmation.
  f.Choose("Execution Permissions");
  EXPECT_EQ(f.TopKind(), "full_access_confirm");
  // Still the single patch from the first row: opening the confirmation has saved nothing.
  EXPECT_EQ(f.facade.patches.size(), 1u);
  f.Choose("Cancel");
  EXPECT_EQ(f.TopKind(), "settings");
  f.Choose("Execution Permissions");
  f.Choose("Enable full access");
  EXPECT_EQ(f.facade.patches.back().execution_preset, std::optional<std::string>("full-access"));
  f.Key("esc");
  ASSERT_EQ(f.TopKind(), "settings");
  // Back in settings, the selection is still on the permissions row, which now shows the new
  // preset.
  EXPECT_EQ(
      f.m->CurrentMenuItems()[static_cast<size_t>(f.m->menu.frames.back().selected_idx)].current,
      "full-access");
  f.Choose("Execution Permissions");  // leaving full access needs no confirmation
  // The three presets form a cycle: auto-approve, full-access, request-approval. The saved value
  // is the next one after full access.
  EXPECT_EQ(f.facade.patches.back().execution_preset,
            std::optional<std::string>("request-approval"));

  // A second fixture, because here Cancel has to leave an empty stack, with no settings frame
  // underneath.
  MenuFixture q;
  q.m->config.confirm_on_quit = true;
  q.Submit("/quit");
  ASSERT_EQ(q.TopKind(), "quit_confirm");
  q.Choose("Cancel");
  EXPECT_TRUE(q.m->menu.frames.empty());
  q.Submit("/quit");
  // Row 0 is selected by hand rather than with Choose, since the messages returned by this Enter
  // are what the next line checks.
  q.m->menu.frames.back().selected_idx = 0;
  EXPECT_TRUE(testing::Quits(q.Key("enter")));
}

TEST(PickersTest, ThemeMarksAndApplies) {
  MenuFixture f;
  f.m->OpenThemeMenu();
  auto rows = f.m->CurrentMenuItems();
  // Row 1 is "dark", the theme in the fixture's snapshot.
  EXPECT_TRUE(rows[1].checked);
  f.Choose("light");
  EXPECT_EQ(f.facade.patches.back().theme, std::optional<std::string>("light"));
  // Applying a theme leaves the picker open, and the check mark moves to the chosen row.
  EXPECT_TRUE(f.m->CurrentMenuItems()[2].checked);
  EXPECT_EQ(f.m->menu.frames.back().notice, "✓ Settings updated");
}

TEST(PickersTest, ModelPickerRowsAndSwitch) {
  MenuFixture f;
  f.m->OpenModelMenu();
  auto rows = f.m->CurrentMenuItems();
  ASSERT_EQ(rows.size(), 3u);      // "off" is neither configured nor keyless
  EXPECT_EQ(rows[0].label, "a0");  // a display name of only the prefix
  EXPECT_EQ(rows[1].label, "Model One");
  // Marks the model of the session, fake/m1, which is not the configured default.
  EXPECT_TRUE(rows[1].checked);
  EXPECT_EQ(rows[2].current, "[open] · default");
  f.Choose("B Two");
  EXPECT_TRUE(f.m->menu.frames.empty());
  // One choice has two effects: a command that switches the running session, and a patch that
  // makes the model the new default.
  ASSERT_EQ(f.commands.Types(), std::vector<std::string>{"switch_model"});
  auto j = nlohmann::json::parse(f.commands.sent[0].payload.Bytes());
  EXPECT_EQ(j["model"]["provider_id"], "open");
  EXPECT_EQ(f.facade.patches.back().default_model, std::optional(st::ParseModelRef("open/b2")));

  MenuFixture none;
  // With no provider there would be nothing to list, so the picker stays closed and a block tells
  // the user what to do.
  none.m->config.providers.clear();
  none.m->OpenModelMenu();
  EXPECT_TRUE(none.m->menu.frames.empty());
  EXPECT_EQ(none.LastBlock(),
            "⚠ No platform is configured yet — add a provider key in /settings, then pick a "
            "model here.");
}

TEST(PickersTest, ScopePatterns) {
  // An empty pattern list lets a model through. A pattern without a star has to equal the
  // provider, the model id or the whole reference, so "a/gpt-[0-9]o" is taken literally and
  // misses. With a star the brackets become a glob, and "a/gpt-[0-9]*" matches "a/gpt-4o". An
  // unclosed bracket matches nothing, and case and outer spaces are ignored.
  struct Case {
    std::string ref;
    std::vector<std::string> patterns;
    bool want;
  } cases[] = {
      {"a/x", {}, true},
      {"a/x", {"a"}, true},
      {"a/x", {"a/*"}, true},
      {"b/x", {"x"}, true},
      {"a/gpt-4o", {"*pt-4*"}, true},
      {"a/gpt-4o", {"gpt-*"}, true},
      {"a/gpt-4o", {"*"}, true},
      {"a/gpt-4o", {"a/gpt-[0-9]o"}, false},  // no star: no glob
      {"a/gpt-4o", {"a/gpt-[0-9]*"}, true},
      {"a/gpt-4o", {"a/gpt-[^0-9]*"}, false},
      {"a/gpt-4o", {"a/gpt-[0-9*"}, false},
      {"a/b\\c", {"*"}, false},
      {"a/x", {"  A/X "}, true},
      {"a/x", {"b", "c/*"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesScopePattern(c.ref, c.patterns), c.want) << c.ref << " " << c.patterns[0];
  }
}

TEST(PickersTest, ScopedModelsEditAndQuickCycle) {
  MenuFixture f;
  // One exact reference and one pattern. The pattern covers both fake models, so all three rows
  // start enabled.
  f.m->config.scoped_models = {"open/b2", "fake/*"};
  f.m->OpenScopedModelsMenu();
  auto rows = f.m->CurrentMenuItems();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].value, "open/b2");  // pinned first
  EXPECT_TRUE(rows[1].checked && rows[2].checked);
  // A wide window leaves room for the hint. It is searched for in two pieces because the box may
  // break the line between them.
  f.m->width = 200;
  const std::string popup = platform::termui::StripEscapes(f.m->RenderInlineMenu(196));
  EXPECT_NE(popup.find("Ctrl+P provider • Alt+Up/Alt+Down"), std::string::npos) << popup;
  EXPECT_NE(popup.find("reorder • Ctrl+S save • 3/3 enabled"), std::string::npos) << popup;
  // Clears the three marks. The selection then travels with "open/b2" as it moves down, so Enter
  // enables that row again and one model is left to save.
  f.Key("x", tu::kModCtrl);
  f.Key("down", tu::kModAlt);  // "open/b2" moves below "fake/a0"
  f.Key("enter");
  f.Key("s", tu::kModCtrl);
  EXPECT_TRUE(f.m->menu.frames.empty());
  EXPECT_EQ(f.facade.patches.back().scoped_models, std::vector<std::string>{"open/b2"});
  EXPECT_TRUE(f.HasBlock("✓ Saved scoped models (1 enabled)"));

  // The ring: "open/b2", then fake's models in configuration order; the current is fake/m1.
  f.m->config.scoped_models = {"open/b2", "fake/*"};
  // The ring is open/b2, fake/m1, fake/a0, so the step from fake/m1 goes to fake/a0.
  f.Key("p", tu::kModCtrl);
  EXPECT_TRUE(f.HasBlock("✓ Switched model: fake/a0"));
  // A ring of one leaves nothing to step to, and the key answers with a message.
  f.m->config.scoped_models = {"open/b2"};
  f.Key("p", tu::kModCtrl);
  EXPECT_EQ(f.LastBlock(), "Current model open/b2 is the only available model");
}

TEST(PickersTest, SessionPickerTwoPressDelete) {
  MenuFixture f;
  st::Session a{.id = st::SessionID("ses_a"), .title = "Here"};
  // An empty title checks the replacement label "Untitled session", which the delete notice uses
  // too.
  st::Session b{.id = st::SessionID("ses_b"), .title = ""};
  // Measured against the fixture's own clock, so "5m ago" does not depend on when the test runs.
  b.updated_at = f.clock.Now() - std::chrono::minutes(5);
  f.facade.snap.sessions = {a, b};
  // The sessions were added after the fixture was built, so the model needs the snapshot again.
  f.m->AdoptSettingsSnapshot(f.facade.snap);
  f.Submit("/resume");
  ASSERT_EQ(f.TopKind(), "session");
  auto rows = f.m->CurrentMenuItems();
  EXPECT_TRUE(rows[0].checked);
  EXPECT_EQ(rows[1].label, "Untitled session");
  EXPECT_EQ(rows[1].detail, "updated 5m ago");

  // The selection starts on ses_a, the session in use, and deleting that one is refused before
  // anything is armed.
  f.Key("delete");
  EXPECT_EQ(f.m->menu.frames.back().notice, "Cannot delete the session you are in");
  f.Key("down");
  f.Key("delete");
  EXPECT_EQ(f.m->menu.frames.back().notice, "Press delete again to remove \"Untitled session\"");
  // Four seconds are longer than the confirmation lasts, so the next press counts as a first one
  // again. Two seconds after that press the confirmation still holds, and the delete goes through.
  f.clock.Advance(std::chrono::seconds(4));
  EXPECT_TRUE(testing::Of<SessionDeletedMsg>(f.Key("delete")).empty());  // re-armed, not deleted
  f.clock.Advance(std::chrono::seconds(2));
  // The messages are fed back by hand, as Submit does for commands; the model updates its list
  // when the result arrives.
  for (const auto& msg : f.Key("delete")) f.Feed(msg);
  EXPECT_EQ(f.facade.deleted, std::vector<std::string>{"ses_b"});
  EXPECT_TRUE(f.m->menu.frames.empty());
  // The fake still has both sessions in its snapshot, so the model itself removed ses_b.
  EXPECT_EQ(f.m->config.sessions.size(), 1u);
}

TEST(PickersTest, StartupSessionPickerOnFirstSnapshot) {
  MenuFixture f;
  // Asks for the picker before any settings are there; the first SettingsMsg then opens it.
  f.m->open_session_picker = true;
  f.Feed(SettingsMsg{f.facade.snap});
  EXPECT_EQ(f.TopKind(), "session");
  f.Key("esc");
  // Empties the stack, so a picker opened by the second snapshot could not go unnoticed.
  f.Key("esc");
  f.Feed(SettingsMsg{f.facade.snap});
  EXPECT_TRUE(f.m->menu.frames.empty());  // only once
}

TEST(PickersTest, RelativeAges) {
  using namespace std::chrono;
  // A fixed moment 400 days after the epoch, so the ages subtracted from it stay clear of the
  // start of time.
  const st::Time now = st::Time{} + hours(24 * 400);
  // Ages are rounded down to the largest unit that fits: 59 minutes 59 seconds give "59m ago", and
  // seven days less an hour give "6d ago". A negative age, a time slightly in the future, counts
  // as "just now".
  struct Case {
    st::Time::duration ago;
    std::string want;
  } cases[] = {
      {seconds(59), "just now"},
      {seconds(-5), "just now"},
      {seconds(60), "1m ago"},
      {minutes(59) + seconds(59), "59m ago"},
      {hours(1), "1h ago"},
      {hours(24), "1d ago"},
      {hours(24 * 7) - hours(1), "6d ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(RelativeAge(now - c.ago, now), c.want);
  // From exactly seven days on a date is shown. Only its length is checked, which fits a
  // year-month-day form.
  EXPECT_EQ(RelativeAge(now - hours(24 * 7), now).size(), 10u);  // a date
}

// The popup as the screen shows it, escapes removed.
std::vector<std::string> PopupLines(UIModel& m) {
  std::vector<std::string> out;
  std::string text = tu::StripEscapes(m.RenderInlineMenu(std::max(m.width - 4, 1)));
  size_t start = 0;
  // The comparison includes the end of the text, so what follows a final newline becomes one more,
  // empty line. The loop after this one drops blank lines at the end, so "a \n\n" comes out as
  // just "a".
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    // Without a newline ahead the rest of the text is taken, and the break below then ends the
    // loop.
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// In the smallest window one command row is left, the strip is cut to "Model…" and the key hint
// wraps over four lines.
constexpr std::string_view kSlash20x11 = R"(╭──────────────────────╮
│ Commands             │
│ ╭ Sessions ╮─ Model… │
│ >  Type to filter    │
│  new        ctrl+n   │
│ ←/→ tab • tab        │
│ complete • ↑/↓       │
│ choose • enter run • │
│ esc cancel           │
╰──────────────────────╯)";

// The usual window: a one-line tab strip and six of the ten rows, with the position, the detail
// and the hint set apart by blank lines.
constexpr std::string_view kSlash80x27 =
    R"(╭──────────────────────────────────────────────────────────────────────────╮
│ Commands                                                                 │
│                                                                          │
│ ╭ Sessions ╮── Models ── Context ── Integrations ── A2A ── System ────── │
│ >  Type to filter                                                        │
│                                                                          │
│  new                                                            ctrl+n   │
│  export                                                                  │
│  import                                                                  │
│  share                                                                   │
│  name                                                                    │
│  session                                                        ctrl+t   │
│   (1/10)                                                                 │
│                                                                          │
│ Start a new session                                                      │
│                                                                          │
│ ←/→ tab • tab complete • ↑/↓ choose • enter run • esc cancel             │
╰──────────────────────────────────────────────────────────────────────────╯)";

// Settings has no tab strip, which leaves room for seven rows. The total of 20 includes the
// thinking level of the session's model.
constexpr std::string_view kSettings80x27 =
    R"(╭──────────────────────────────────────────────────────────────────────────╮
│ Settings                                                                 │
│                                                                          │
│ >  Type to search                                                        │
│                                                                          │
│  Show reasoning                                                  false   │
│  Steering mode                                           one-at-a-time   │
│  Follow-up mode                                          one-at-a-time   │
│  Theme                                                            dark   │
│  Mouse                                                           false   │
│  Scrollbar                                                     default   │
│  Motion                                                           full   │
│   (1/20)                                                                 │
│                                                                          │
│ Show reasoning summaries from thinking-capable models                    │
│                                                                          │
│ Enter/Space to change · Esc to cancel                                    │
╰──────────────────────────────────────────────────────────────────────────╯)";

// The large window has the boxed strip and eight rows. The box does not fill the width, and
// PopupLines trims the right side only, so the spaces in front of it are part of the expected
// text.
constexpr std::string_view kSlash200x40 =
    R"(                                                          ╭──────────────────────────────────────────────────────────────────────────────╮
                                                          │ Commands                                                                     │
                                                          │                                                                              │
                                                          │ ╭──────────╮╭────────╮╭─────────╮╭──────────────╮╭─────╮╭────────╮           │
                                                          │ │ Sessions ││ Models ││ Context ││ Integrations ││ A2A ││ System │           │
                                                          │            └┴────────┴┴─────────┴┴──────────────┴┴─────┴┴────────┴────────── │
                                                          │ >  Type to filter                                                            │
                                                          │                                                                              │
                                                          │  new                                                                ctrl+n   │
                                                          │  export                                                                      │
                                                          │  import                                                                      │
                                                          │  share                                                                       │
                                                          │  name                                                                        │
                                                          │  session                                                            ctrl+t   │
                                                          │  fork                                                                        │
                                                          │  clone                                                                       │
                                                          │   (1/10)                                                                     │
                                                          │                                                                              │
                                                          │ Start a new session                                                          │
                                                          │                                                                              │
                                                          │ ←/→ tab • tab complete • ↑/↓ choose • enter run • esc cancel                 │
                                                          ╰──────────────────────────────────────────────────────────────────────────────╯)";

// Puts a newline between lines but none after the last, which is how the raw literals above end.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// The three-row strip needs 27 rows above the input block, the one-line form fits below; the
// smallest screen drops the blank lines, the position and the detail.
TEST(PopupTest, SlashAndSettingsGoldens) {
  // The same "/" popup is checked at three sizes; the settings case opens its frame above it at
  // the middle one.
  struct Case {
    int width, height;
    bool settings;
    std::string_view want;
  } cases[] = {
      {20, 11, false, kSlash20x11},
      {80, 27, false, kSlash80x27},
      {80, 27, true, kSettings80x27},
      {200, 40, false, kSlash200x40},
  };
  for (const auto& c : cases) {
    MenuFixture f;
    // The size has to be set before the popup is rendered, because strip, row count and spacing
    // are all derived from it.
    f.m->width = c.width;
    f.m->height = c.height;
    f.Type("/");
    if (c.settings) f.m->OpenSettingsMenu();
    EXPECT_EQ(Joined(PopupLines(*f.m)), c.want) << c.width << "x" << c.height;
  }
  MenuFixture none;
  // With no frame open nothing is drawn, not even an empty box.
  EXPECT_EQ(none.m->RenderInlineMenu(76), "");
}

// The slash popup of a window that size, with its colours, compared with the golden file of
// that name; on the Models tab when asked.
void ExpectSlashPopupGolden(int width, int height, const std::string& name, bool models = false) {
  // Several tests and sizes share this helper, so the golden's name is added to a failure to tell
  // them apart.
  SCOPED_TRACE(name);
  MenuFixture f;
  f.m->width = width;
  f.m->height = height;
  f.Type("/");
  // One step to the right leads from Sessions, the first tab, to Models.
  if (models) f.Key("right");
  const int w = std::max(width - 4, 1);
  // The box does not get narrower than 24 columns: in a 20-column window w is 16, yet kSlash20x11
  // is 24 wide. The golden needs at least that width to hold the whole box.
  const std::string got = testkit::TextGolden(f.m->RenderInlineMenu(w), std::max(w, 24));
  EXPECT_EQ(got, testkit::Golden(std::string(ORU_TUI_TESTDATA) + "/" + name, got));
}

// The tab strip with its colours: three rows with the active tab boxed when the window is tall,
// one line with the active label bold when it is not.
TEST(PopupTest, TabStripScreenGoldens) {
  // These sizes fall on either side of the height at which the strip changes its form. They give
  // slash_tabs_80x27.txt and slash_tabs_200x40.txt.
  for (auto [width, height] : {std::pair{80, 27}, std::pair{200, 40}}) {
    ExpectSlashPopupGolden(width, height, fmt::format("slash_tabs_{}x{}.txt", width, height), true);
  }
}

// The slash popup with its colours at the narrow, usual and wide widths, each in a short and a
// tall window.
TEST(PopupTest, SlashPopupScreenGoldens) {
  // Three widths and two heights make six golden files, from slash_popup_20x11.txt to
  // slash_popup_200x27.txt.
  for (int width : {20, 80, 200}) {
    for (int height : {11, 27}) {
      ExpectSlashPopupGolden(width, height, fmt::format("slash_popup_{}x{}.txt", width, height));
    }
  }
}

TEST(PopupTest, EmptyHintsAndPosition) {
  MenuFixture f;
  // Tall enough that the hints and the position are not dropped to save lines.
  f.m->height = 40;
  f.Type("/");
  f.Type("c");
  f.Type("o");
  f.Type("m");
  f.Type("p");
  f.Key("left");
  f.Key("left");  // Models has no "/comp" command
  std::string all = Joined(PopupLines(*f.m));
  // The hint offers the tabs that do have a match, in strip order.
  EXPECT_NE(all.find("No match in Models — try Context, Integrations, A2A"), std::string::npos)
      << all;

  MenuFixture g;
  g.m->height = 40;
  MenuFrame frame{.kind = "provider_auth"};
  for (int i = 0; i < 40; ++i) frame.items.push_back({.label = "row" + std::to_string(i + 1)});
  g.m->PushMenu(frame);
  // Set directly, without a key press, so the pager has not yet been told about the new row.
  g.m->menu.frames.back().selected_idx = 14;
  all = Joined(PopupLines(*g.m));
  // The position counts from one, so index 14 of 40 rows reads "(15/40)".
  EXPECT_NE(all.find("  (15/40)"), std::string::npos) << all;
  // Checked after drawing, which brings the page in line with the selection. The page size depends
  // on the window height, so the expected page is worked out from it rather than written as a
  // number.
  EXPECT_EQ(g.m->menu.frames.back().pager.page, 14 / g.m->menu.frames.back().pager.per_page);
  g.m->SetMenuFilter(g.m->menu.frames.back(), "zzz");
  // A frame without tabs has no other place to suggest, so its message is the plain one.
  EXPECT_NE(Joined(PopupLines(*g.m)).find("No matches"), std::string::npos);
}

}  // namespace
}  // namespace oru::ui::tui
