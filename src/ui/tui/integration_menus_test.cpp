// The MCP, web-search and search-provider menus over a fake settings service: their rows, the
// patches their rows send, and the masked key entry.
#include <gtest/gtest.h>

#include "base/ascii.h"
#include "platform/termui/ansi.h"
#include "ui/tui/internal/test_util.h"
#include "ui/tui/zizuveve_probe.h"

namespace oru::ui::tui {
namespace {

using testing::ModelFixture;
namespace tu = platform::termui;

// Drives the settings menus of a UIModel against a fake settings service held in memory. A test
// seeds the snapshot, opens a menu with a slash command, picks a row by its value and presses
// Enter. The patch that results is recorded and, unless a failure is set, applied to the same
// snapshot, whose copy goes back to the model as the answer. Assertions can therefore compare what
// was sent with the rows rebuilt from it. One pointer in the model leads to this fake, so it
// implements reading, changing and probing together. The trust menu at the end uses a second fake
// that answers slash commands.
class FakeSettings final : public SettingsService,
                           public SettingsMutationService,
                           public ZizuVeveProbeService {
 public:
  // An empty probe_error means success; any other text becomes the error's message. A test can
  // change the outcome between two presses of the same row.
  base::Result<ZizuVeveProbe> ProbeZizuVeve(const base::Context&) override {
    if (!probe_error.empty()) return base::Error::New(probe_error);
    return ZizuVeveProbe{.model = "jev-latest", .models = {"jev-latest", "jev-mini"}};
  }
  std::string probe_error;
  base::Result<SettingsSnapshot> Snapshot(const base::Context&) override { return snap; }
  base::Result<SettingsSnapshot> ApplySettings(const base::Context&,
                                               const SettingsPatch& p) override {
    // Recorded before the failure check, so a refused change still takes an index in patches.
    patches.push_back(p);
    // Keys from both kinds of patch land in one list. The test is for presence and not for
    // content, so an empty key that was sent is recorded as "".
    if (p.search_key) keys_seen.push_back(p.search_key->key);
    if (p.zizuveve_api_key) keys_seen.push_back(*p.zizuveve_api_key);
    // Returns before the snapshot is touched, so after a refusal the old values are still the
    // current ones.
    if (!fail.empty()) return base::Error::New(fail);
    // Only providers, mode and MCP switches are written back. A key, base URL or model change
    // shows up in patches but leaves snap as it was.
    if (p.search_providers) snap.search_providers = *p.search_providers;
    if (p.search_mode) snap.search_mode = *p.search_mode;
    // Entries sharing the name are switched together, and an unknown name changes nothing yet
    // still succeeds. A patch that names a server must carry mcp_enabled too, since it is
    // dereferenced here.
    if (p.mcp_server) {
      for (auto& s : snap.mcp_settings) {
        if (s.name == *p.mcp_server) s.enabled = *p.mcp_enabled;
      }
    }
    return snap;
  }
  SettingsSnapshot snap;
  std::vector<SettingsPatch> patches;
  std::vector<std::string> keys_seen;
  // While this is not empty, ApplySettings answers with it as the error.
  std::string fail;
};

struct MenusFixture : ModelFixture {
  FakeSettings facade;
  MenusFixture() { m->settings = &facade; }
  // Changes the service's copy and the model's together. Answers to patches return the whole of
  // facade.snap, so values given to the model alone would be lost at the first change.
  void Set(std::function<void(SettingsSnapshot&)> change) {
    change(facade.snap);
    m->AdoptSettingsSnapshot(facade.snap);
  }
  // Runs the returned command but drops its messages, so it suits commands that need no answer fed
  // back, such as those opening a menu.
  void Slash(const std::string& text) { (void)testing::Run(m->HandleSlashCommand(text)); }
  // Gives "" when no menu is open, so a comparison fails normally where back() on an empty list
  // would be undefined.
  std::string Top() const { return m->menu.frames.empty() ? "" : m->menu.frames.back().kind; }
  std::vector<MenuItem> Rows() const { return m->CurrentMenuItems(); }
  std::vector<std::string> Labels() const {
    std::vector<std::string> out;
    for (const auto& r : Rows()) out.push_back(r.label);
    return out;
  }
  // Selects the row with that value and presses Enter.
  // Selects the row with that value and presses Enter; the answers other than settings are
  // fed back too.
  void Choose(std::string_view value) {
    // There is no break, so among rows with equal values the last one is selected. With no match
    // the selection stays put and Enter runs whichever row it was on, so the value has to exist. A
    // menu must be open.
    auto rows = Rows();
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].value == value) m->menu.frames.back().selected_idx = static_cast<int>(i);
    }
    // Key already feeds settings answers back, but a probe's answer is not among the types it
    // handles. Without this loop the result line of a connection test would never reach the
    // timeline.
    for (const auto& msg : Key("enter")) {
      if (std::any_cast<ZizuVeveProbeMsg>(&msg)) Feed(msg);
    }
  }
  std::string LastBlock() const {
    return m->timeline.blocks.empty() ? "" : m->timeline.blocks.back().content;
  }
};

TEST(MCPMenuTest, RowsFromTheSnapshotInItsOrder) {
  MenusFixture f;
  f.Set([](SettingsSnapshot& s) {
    // The four entries cover the shapes of the detail text: command only, URL only, both, and
    // neither.
    s.mcp_settings = {
        {.name = "zeta",
         .transport = "stdio",
         .command = "zeta-server",
         .enabled = true,
         .status = "healthy"},
        {.name = "alpha",
         .transport = "http",
         .url = "http://127.0.0.1:9/mcp",
         .status = "connecting"},
        {.name = "both", .transport = "http", .command = "c", .url = "u", .enabled = true},
        {.name = "bare", .transport = "sse", .status = "failed"},
    };
  });
  f.Slash("/mcp");
  ASSERT_EQ(f.Top(), "mcp");
  EXPECT_EQ(f.m->menu.frames.back().title, "Configure MCP servers:");
  auto rows = f.Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].label, "zeta");  // not sorted
  EXPECT_EQ(rows[0].value, "zeta");
  EXPECT_EQ(rows[0].current, "stdio • healthy");
  EXPECT_TRUE(rows[0].checked);
  EXPECT_EQ(rows[0].detail, "command: zeta-server · stdio transport · healthy");
  EXPECT_EQ(rows[1].detail, "url: http://127.0.0.1:9/mcp · http transport · connecting");
  EXPECT_FALSE(rows[1].checked);
  // With both set, the URL comes before the command. This entry has no status, and the expected
  // text keeps the separator in front of the empty part.
  EXPECT_EQ(rows[2].detail, "url: u · command: c · http transport · ");
  EXPECT_EQ(rows[3].detail, "sse transport · failed");
}

TEST(MCPMenuTest, ToggleSendsThePatchAndTheRowFollowsTheAnswer) {
  MenusFixture f;
  f.Set([](SettingsSnapshot& s) {
    s.mcp_settings = {{.name = "dup", .transport = "stdio", .enabled = false},
                      {.name = "dup", .transport = "stdio", .enabled = true},
                      {.name = "other", .transport = "stdio", .enabled = true}};
  });
  f.Slash("/mcp");
  // Starts on another row, so the selection checked further down can only come from Choose.
  f.m->menu.frames.back().selected_idx = 2;
  f.Choose("dup");  // the first entry decides: switched on
  ASSERT_EQ(f.facade.patches.size(), 1u);
  EXPECT_EQ(*f.facade.patches[0].mcp_server, "dup");
  EXPECT_TRUE(*f.facade.patches[0].mcp_enabled);
  ASSERT_EQ(f.Top(), "mcp");  // stays open, rebuilt
  // Row 0 was off; the fake switches both entries named "dup" on, and the rebuilt row shows it.
  EXPECT_TRUE(f.Rows()[0].checked);
  EXPECT_EQ(f.m->menu.frames.back().notice, "✓ Settings updated");
  // Choose picked the second "dup", index 1, and the rebuild kept that selection. The patch still
  // followed row 0, which was off, and so asked for on.
  EXPECT_EQ(f.m->menu.frames.back().selected_idx, 1);
  f.Choose("other");
  EXPECT_FALSE(*f.facade.patches[1].mcp_enabled);
  // A name the snapshot lacks is switched on.
  (void)testing::Run(f.m->ExecuteMCPMenuItem({.value = "gone"}));
  // No row has this value, so the item was run directly. Its answer is not fed back, which leaves
  // the open menu as the previous toggle built it.
  EXPECT_TRUE(*f.facade.patches[2].mcp_enabled);
  // A refused change keeps the old rows and shows the error.
  f.facade.fail = "mcp manager is down";
  f.Choose("other");
  EXPECT_EQ(f.Top(), "mcp");
  // The second patch switched "other" off, and the refused one would have switched it on again.
  // Still unchecked means the old rows were kept.
  EXPECT_FALSE(f.Rows()[2].checked);
  EXPECT_EQ(f.m->last_error->Message(), "mcp manager is down");
}

// The frame opens without any rows; the explanation exists only in the drawn menu. Escapes are
// stripped before the search so that styling cannot split the sentence.
TEST(MCPMenuTest, EmptyListOpensAnEmptyMenu) {
  MenusFixture f;
  f.Slash("/mcp");
  ASSERT_EQ(f.Top(), "mcp");
  EXPECT_TRUE(f.Rows().empty());
  EXPECT_NE(tu::StripEscapes(f.m->RenderInlineMenu(120)).find("No MCP servers configured"),
            std::string::npos);
}

// The helpers are tested without a model. An empty optional from a move or toggle means there is
// nothing to send, which differs from a new list.
TEST(SearchMenuTest, SummaryMovesAndToggles) {
  using L = std::vector<std::string>;
  EXPECT_EQ(SearchProvidersSummary({}), "none");
  // Names are looked up without regard to case, so "EXA" reads Exa. An id outside the catalogue,
  // such as "brave", is shown as written.
  EXPECT_EQ(SearchProvidersSummary({"tavily", "EXA", "brave"}), "#1 Tavily → #2 Exa → #3 brave");
  struct Move {
    L active;
    std::string id;
    int step;
    // Empty when the move is impossible: the first going up, the last going down, or an id that is
    // not in the list.
    std::optional<L> want;
  } moves[] = {
      {{"a", "b", "c"}, "b", -1, L{"b", "a", "c"}},
      {{"a", "b", "c"}, "b", 1, L{"a", "c", "b"}},
      {{"a", "b"}, "a", -1, std::nullopt},
      {{"a", "b"}, "b", 1, std::nullopt},
      {{"a", "b"}, "B", 1, std::nullopt},  // exact ids
      {{}, "a", 1, std::nullopt},
  };
  for (const auto& c : moves) EXPECT_EQ(MoveSearchProvider(c.active, c.id, c.step), c.want) << c.id;
  struct Toggle {
    L active;
    std::string id;
    // Empty when the toggle is refused. The list keeps at least one entry and takes at most three,
    // so adding "d" to a, b, c fails. Ids compare exactly, so "tavily" is appended beside
    // "Tavily".
    std::optional<L> want;
  } toggles[] = {
      {{"a", "b"}, "a", L{"b"}},
      {{"a"}, "a", std::nullopt},  // never the last one
      {{"a"}, "b", L{"a", "b"}},
      {{"a", "b"}, "c", L{"a", "b", "c"}},
      {{"a", "b", "c"}, "d", std::nullopt},  // a fourth
      {{"Tavily"}, "tavily", L{"Tavily", "tavily"}},
  };
  for (const auto& c : toggles) EXPECT_EQ(ToggleSearchProvider(c.active, c.id), c.want) << c.id;
}

TEST(SearchMenuTest, SettingsRowsByActiveList) {
  MenusFixture f;
  f.Set([](SettingsSnapshot& s) {
    s.search_providers = {"tavily", "exa"};
    s.search_mode = "parallel";
    // Both keys are configured but only one has a masked form. The row for the other reads
    // "configured (env)".
    s.search_all = {{.id = "tavily", .configured = true, .masked_key = "tvly...wxyz"},
                    {.id = "exa", .configured = true}};
  });
  f.Slash("/web-search");
  ASSERT_EQ(f.Top(), "search_settings");
  EXPECT_EQ(f.m->menu.frames.back().title, "Web search settings:");
  EXPECT_EQ(f.Labels(), (std::vector<std::string>{"Search mode", "Active providers",
                                                  "⇄ Swap order (Tavily ⇄ Exa)", "Tavily API Key",
                                                  "Exa API Key"}));
  // A copy of the rows as first opened; the checks after a change call Rows() again.
  auto rows = f.Rows();
  EXPECT_EQ(rows[0].current, "parallel");
  EXPECT_EQ(rows[1].current, "#1 Tavily → #2 Exa");
  EXPECT_EQ(rows[2].detail, "Swap the primary and backup providers (current: 1.Tavily ⇄ 2.Exa)");
  EXPECT_EQ(rows[2].current, "1 ⇄ 2");
  EXPECT_EQ(rows[3].current, "configured (tvly...wxyz)");
  EXPECT_EQ(rows[4].current, "configured (env)");
  // The mode row sends "priority" from "parallel"; Space runs it as Enter does.
  f.Key(" ");
  ASSERT_EQ(f.facade.patches.size(), 1u);
  EXPECT_EQ(*f.facade.patches[0].search_mode, "priority");
  EXPECT_EQ(f.m->menu.frames.back().notice, "✓ Settings updated");
  f.Choose("swap_order");
  // The patch carries the complete list in its new order, not a description of the swap.
  EXPECT_EQ(*f.facade.patches[1].search_providers, (std::vector<std::string>{"exa", "tavily"}));
  EXPECT_EQ(f.Rows()[1].current, "#1 Exa → #2 Tavily");

  // One active provider, no key entries known: no swap row, every key unconfigured.
  MenusFixture g;
  // A single active provider has nothing to swap with, so the swap row is left out and the key
  // rows move up by one.
  g.Set([](SettingsSnapshot& s) { s.search_providers = {"exa"}; });
  g.Slash("/search");
  EXPECT_EQ(g.Labels(), (std::vector<std::string>{"Search mode", "Active providers",
                                                  "Tavily API Key", "Exa API Key"}));
  // The test sets no mode here and the row reads "priority", which is why choosing it below sends
  // "parallel".
  EXPECT_EQ(g.Rows()[0].current, "priority");
  EXPECT_EQ(g.Rows()[3].current, "unconfigured");
  g.Choose("mode");
  EXPECT_EQ(*g.facade.patches[0].search_mode, "parallel");
  g.Choose("providers");
  EXPECT_EQ(g.Top(), "search_providers");
  // The providers menu was stacked on the settings menu, so Esc takes off one frame and uncovers
  // the one below.
  g.Key("esc");
  EXPECT_EQ(g.Top(), "search_settings");
}

TEST(SearchMenuTest, ProvidersMenuRows) {
  struct Case {
    std::vector<std::string> active;
    std::vector<std::string> labels;
    // Also decides the expected check mark: anything but "Inactive" must be checked.
    std::vector<std::string> toggles;  // current of the Tavily and Exa rows
  } cases[] = {
      {{}, {"Tavily", "Exa"}, {"Inactive", "Inactive"}},
      {{"tavily"}, {"Tavily", "Exa"}, {"Active (#1 primary)", "Inactive"}},
      {{"tavily", "exa"},
       {"⇄ Swap 1 & 2: Tavily ⇄ Exa", "↓ Move Tavily Down (#1 → #2)", "↑ Move Exa Up (#2 → #1)",
        "Tavily", "Exa"},
       {"Active (#1 primary)", "Active (#2 backup)"}},
      // An unknown id gets move rows only; one differing in case is not the catalogue's.
      {{"brave", "TAVILY"},
       {"⇄ Swap 1 & 2: brave ⇄ Tavily", "↓ Move brave Down (#1 → #2)", "↑ Move Tavily Up (#2 → #1)",
        "Tavily", "Exa"},
       {"Inactive", "Inactive"}},
  };
  for (const auto& c : cases) {
    // A new fixture per case, so no menu or snapshot carries over from the one before.
    MenusFixture f;
    f.Set([&](SettingsSnapshot& s) { s.search_providers = c.active; });
    f.Slash("/search providers");
    ASSERT_EQ(f.Top(), "search_providers");
    EXPECT_EQ(f.m->menu.frames.back().title, "Search providers & priority order:");
    EXPECT_EQ(f.Labels(), c.labels) << c.active.size();
    auto rows = f.Rows();
    // The two toggle rows close the list however many swap and move rows come first, so they are
    // counted from the end. With two active providers there are five rows and Tavily is at index
    // 3.
    const auto& tavily = rows[rows.size() - 2];
    // For {"brave", "TAVILY"} this is "Inactive" although the move row says Tavily: finding the
    // display name ignores case, while the active check compares ids exactly.
    EXPECT_EQ(tavily.current, c.toggles[0]);
    EXPECT_EQ(rows.back().current, c.toggles[1]);
    EXPECT_EQ(tavily.checked, c.toggles[0] != "Inactive");
    EXPECT_EQ(tavily.detail, "Tavily · Key: unconfigured · Enter toggles active/inactive");
  }
}

TEST(SearchMenuTest, ProviderRowsSendTheWholeListAndRefusalsAreSilent) {
  MenusFixture f;
  f.Set([](SettingsSnapshot& s) { s.search_providers = {"tavily"}; });
  f.Slash("/search providers");
  f.Choose("toggle_tavily");  // the only active one
  // Removing the last provider is refused by the toggle, and the refusal leaves neither a patch
  // nor a line in the timeline.
  EXPECT_TRUE(f.facade.patches.empty());
  EXPECT_TRUE(f.m->timeline.blocks.empty());
  f.Choose("toggle_exa");
  ASSERT_EQ(f.facade.patches.size(), 1u);
  EXPECT_EQ(*f.facade.patches[0].search_providers, (std::vector<std::string>{"tavily", "exa"}));
  EXPECT_EQ(f.Top(), "search_providers");
  EXPECT_EQ(f.m->menu.frames.back().notice, "✓ Settings updated");
  // One swap row, two move rows and two toggle rows. The move chosen next exists only because of
  // this rebuild.
  EXPECT_EQ(f.Rows().size(), 5u);  // rebuilt: swap and move rows appeared
  f.Choose("move_up_exa");
  EXPECT_EQ(*f.facade.patches[1].search_providers, (std::vector<std::string>{"exa", "tavily"}));
}

TEST(SearchMenuTest, KeyEntryIsMaskedAndSentAsASettingsChange) {
  MenusFixture f;
  f.Set([](SettingsSnapshot& s) { s.search_providers = {"tavily"}; });
  // Gives the composer some text, so finding it empty once the dialog is open means something.
  f.m->composer.SetText("draft");
  f.Slash("/search");
  f.Choose("key_exa");
  EXPECT_TRUE(f.m->menu.frames.empty());
  EXPECT_EQ(f.m->composer.input, "");
  ASSERT_EQ(f.m->modal, "provider_auth");
  EXPECT_EQ(f.m->focus, "modal");
  EXPECT_EQ(f.m->provider_auth.method, "search_key");
  EXPECT_EQ(f.m->provider_auth.provider_id, "exa");
  EXPECT_FALSE(f.m->provider_auth.echo);
  EXPECT_NE(
      f.m->ProviderAuthBody(60).find("Enter the Exa API key. It will be stored in the OS keyring."),
      std::string::npos);
  f.clock.Advance(std::chrono::seconds(2));  // the dialog's input grace
  // One key message per character, the surrounding spaces included, as a person would type them.
  for (char c : std::string(" exa-secret ")) f.Type(std::string(1, c));
  EXPECT_EQ(f.m->ProviderAuthBody(60).find("exa-secret"), std::string::npos);
  // The dialog holds the text exactly as typed; the spaces are removed only when it is sent, as
  // keys_seen shows below.
  EXPECT_EQ(f.m->provider_auth.secret, " exa-secret ");
  f.Key("enter");
  ASSERT_EQ(f.facade.patches.size(), 1u);
  EXPECT_EQ(f.facade.keys_seen, (std::vector<std::string>{"exa-secret"}));
  EXPECT_EQ(f.facade.patches[0].search_key->provider, "exa");
  EXPECT_EQ(f.m->modal, "none");
  EXPECT_EQ(f.m->focus, "composer");
  // The secret must not stay in the model once it has been sent.
  EXPECT_TRUE(f.m->provider_auth.secret.empty());
  EXPECT_EQ(f.LastBlock(), "✓ Settings updated");
  EXPECT_TRUE(f.m->menu.frames.empty());  // not reopened
  // An empty entry is sent as it is: it clears the key.
  (void)testing::Run(f.m->HandleSlashCommand("/search"));
  f.Choose("key_tavily");
  // The second dialog has a grace of its own, and the manual clock moves only when told to.
  f.clock.Advance(std::chrono::seconds(2));
  f.Key("enter");
  ASSERT_EQ(f.facade.patches.size(), 2u);
  // The key is recorded although empty, which shows the patch carried it and did not leave it out.
  EXPECT_EQ(f.facade.keys_seen.back(), "");
  EXPECT_EQ(f.facade.patches[1].search_key->provider, "tavily");
}

TEST(SearchMenuTest, IntegrationsPanelNamesProvidersByDisplayName) {
  MenusFixture f;
  f.Set([](SettingsSnapshot& s) { s.search_providers = {"exa", "brave"}; });
  for (const auto& r : f.m->IntegrationPanelItems("")) {
    if (r.label == "Web search") {
      // The id "exa" gets its display name, while "brave" has none and stays as it is. The mode
      // reads "priority" without being set by this test.
      EXPECT_EQ(r.current, "priority · #1 Exa → #2 brave");
    }
  }
}

TEST(SkillRoutingMenuTest, RowsWithAndWithoutSettings) {
  MenusFixture f;
  // A base URL of blanks counts as unset, so the row below must show the default address.
  f.Set([](SettingsSnapshot& s) { s.zizuveve_base_url = "  "; });
  f.Slash("/decision");
  ASSERT_EQ(f.Top(), "skill_routing");
  EXPECT_EQ(f.m->menu.frames.back().title, "Decision model:");
  std::vector<std::string> current;
  // Label and value are joined so that one comparison covers the order, the labels and the values
  // of the rows.
  for (const auto& r : f.Rows()) current.push_back(r.label + "|" + r.current);
  EXPECT_EQ(current,
            (std::vector<std::string>{
                "Engine|BM25 (built-in)",
                "ZizuVeve API key|not set (environment variable ZIZUVEVE_API_KEY is unset)",
                "ZizuVeve base URL|default (https://api.zizuveve.com)",
                "ZizuVeve model|default (jev-latest)", "Test connection|"}));
  EXPECT_EQ(f.Rows()[2].detail,
            "ZizuVeve API root URL, default https://api.zizuveve.com (requests go to "
            "https://api.zizuveve.com/v1/systemone; do not enter /v1/systemone)");
  f.Set([](SettingsSnapshot& s) {
    s.zizuveve_configured = true;
    s.zizuveve_masked_key = "zv-1...9abc";
    s.zizuveve_base_url = "http://127.0.0.1:8080";
    s.zizuveve_endpoint = "http://127.0.0.1:8080/v1/systemone";
    s.zizuveve_model = "jev-mini";
  });
  // The menu was open before the snapshot changed, so its rows are rebuilt explicitly before they
  // are read.
  f.m->RefreshOpenMenu();
  auto rows = f.Rows();
  EXPECT_EQ(rows[0].current, "ZizuVeve (semantic)");
  EXPECT_EQ(rows[1].current, "zv-1...9abc");
  EXPECT_EQ(rows[2].current, "http://127.0.0.1:8080");
  EXPECT_NE(rows[2].detail.find("requests go to http://127.0.0.1:8080/v1/systemone;"),
            std::string::npos);
  EXPECT_EQ(rows[3].current, "jev-mini");
  // The status row does nothing.
  f.Choose("status");
  EXPECT_TRUE(f.facade.patches.empty());
  EXPECT_EQ(f.Top(), "skill_routing");
}

TEST(SkillRoutingMenuTest, TestConnectionWritesASystemLine) {
  MenusFixture f;
  f.Slash("/decision");
  f.Choose("test");
  EXPECT_EQ(f.Top(), "skill_routing");  // stays open
  // The count and the default name come from the fake's answer, which lists two models.
  EXPECT_EQ(f.LastBlock(), "✓ ZizuVeve connection ok: 2 models, default jev-latest");
  f.facade.probe_error = "no ZizuVeve API key is configured";
  // The menu stayed open, so the same row can be run again without another slash command.
  f.Choose("test");
  EXPECT_EQ(f.LastBlock(), "✗ ZizuVeve connection failed: no ZizuVeve API key is configured");
}

TEST(SkillRoutingMenuTest, EntriesSendTheirSettingsChange) {
  struct Case {
    std::string row, method;
    // Whether the typed text is shown: only the key is hidden.
    bool echo;
    std::string typed;
  } cases[] = {
      {"key", "zizuveve_key", false, " zv-secret "},
      {"base_url", "zizuveve_base_url", true, "http://127.0.0.1:9"},
      {"model", "zizuveve_model", true, ""},  // empty restores the default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    // A new fixture for each entry makes patches[0] and keys_seen.at(0) belong to this case.
    MenusFixture f;
    f.Slash("/decision");
    f.Choose(c.row);
    ASSERT_EQ(f.m->modal, "provider_auth");
    EXPECT_EQ(f.m->provider_auth.method, c.method);
    EXPECT_EQ(f.m->provider_auth.provider_id, "zizuveve");
    EXPECT_EQ(f.m->provider_auth.provider_name, "ZizuVeve");
    EXPECT_EQ(f.m->provider_auth.echo, c.echo);
    EXPECT_TRUE(f.m->menu.frames.empty());
    f.clock.Advance(std::chrono::seconds(2));
    for (char ch : c.typed) f.Type(std::string(1, ch));
    f.Key("enter");
    ASSERT_EQ(f.facade.patches.size(), 1u);
    const auto& p = f.facade.patches[0];
    // The key " zv-secret " is expected to arrive as "zv-secret".
    const std::string want(base::ascii::TrimSpace(c.typed));
    // The key is read from the fake's record and the other two from the patch. The call to at()
    // throws if no key was sent.
    const std::optional<std::string> sent = c.row == "key"        ? f.facade.keys_seen.at(0)
                                            : c.row == "base_url" ? p.zizuveve_base_url
                                                                  : p.zizuveve_model;
    // An unset optional differs from an empty string, so the model case passes only if the empty
    // value was really sent.
    EXPECT_EQ(sent, want);
    EXPECT_EQ(f.m->modal, "none");
    EXPECT_EQ(f.LastBlock(), "✓ Settings updated");
  }
  MenusFixture f;
  // Opened without a menu, and wide enough for the whole sentence to stand on one line where find
  // can match it.
  f.m->OpenZizuVeveCredentialModal("zizuveve_key");
  EXPECT_NE(f.m->ProviderAuthBody(200).find("Enter the ZizuVeve API key. It will be stored in the "
                                            "OS keyring. An empty value clears it."),
            std::string::npos);
}

// Answers slash commands and has no interface for patches, so a trust decision can only arrive
// through ExecuteSlash. The argument is written into the snapshot before that is returned, which
// lets the model learn the decision from the answer alone.
class FakeSlash final : public SettingsService, public SlashCommandService {
 public:
  base::Result<SettingsSnapshot> Snapshot(const base::Context&) override { return snap; }
  base::Result<SlashResult> ExecuteSlash(const base::Context&, const SlashRequest& r) override {
    requests.push_back(r);
    snap.project_trust = r.argument;
    return SlashResult{.message = "✓ Project marked " + r.argument + " and configuration reloaded",
                       .settings = snap};
  }
  SettingsSnapshot snap;
  std::vector<SlashRequest> requests;
};

TEST(TrustMenuTest, ChoosingARowClosesTheMenuAndRecordsTheDecision) {
  ModelFixture f;
  FakeSlash svc;
  f.m->settings = &svc;
  (void)testing::Run(f.m->HandleSlashCommand("/trust"));
  ASSERT_FALSE(f.m->menu.frames.empty());
  // Refers to a frame inside the menu, so it may be read only until Enter closes the menu; its
  // checks all come first.
  const MenuFrame& top = f.m->menu.frames.back();
  EXPECT_EQ(top.kind, "trust");
  EXPECT_EQ(top.title, "Trust this project?");
  ASSERT_EQ(top.items.size(), 2u);
  EXPECT_EQ(top.items[1].detail, "Record that project configuration is not trusted");
  f.m->menu.frames.back().selected_idx = 1;
  auto msgs = f.Key("enter");
  EXPECT_TRUE(f.m->menu.frames.empty()) << "closed before the answer";
  // The slash answer was returned but not yet applied. Feeding it by hand separates closing the
  // menu from recording the decision.
  for (const auto& m : msgs) f.Feed(m);
  ASSERT_EQ(svc.requests.size(), 1u);
  EXPECT_EQ(svc.requests[0].action, "trust");
  EXPECT_EQ(svc.requests[0].argument, "untrusted");
  // The session comes from the projection that ModelFixture builds.
  EXPECT_EQ(svc.requests[0].session_id.String(), "ses_a");
  EXPECT_EQ(f.m->config.project_trust, "untrusted");
  EXPECT_EQ(f.m->timeline.blocks.back().content,
            "✓ Project marked untrusted and configuration reloaded");
}

}  // namespace
}  // namespace oru::ui::tui
