/*
 * Checks the A2A screens of the terminal UI from plain text helpers up to whole frames drawn on an
 * emulated terminal. A fake facade stands in for the settings and gateway services, logs what
 * reaches it and keeps one snapshot that its replies change. The fixture points a model at that
 * fake; a test edits the snapshot, adopts it into the model, and then reads rows or presses keys.
 * Replies have to be fed back before the model shows their effect, so the order of edit, adopt,
 * act and read matters throughout. The last tests compare screen dumps with stored files.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/termui/ansi.h"
#include "testkit/vterm_screen.h"
#include "ui/tui/a2a.h"
#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

namespace fs = std::filesystem;
namespace config = foundation::config;
using testing::ModelFixture;

// The settings service with the gateway beside it; every call is recorded.
class FakeA2AFacade final : public SettingsService,
                            public SettingsMutationService,
                            public A2AGatewayService {
 public:
  // Returns a copy of snap, so later edits to the fake do not show in a model that already took
  // one. fail_snapshot is separate from fail because a gateway call can succeed while the reload
  // after it does not.
  base::Result<SettingsSnapshot> Snapshot(const base::Context&) override {
    if (fail_snapshot) return base::Error::New("snapshot failed");
    return snap;
  }
  base::Result<SettingsSnapshot> ApplySettings(const base::Context&,
                                               const SettingsPatch& p) override {
    // Recorded before the refusal check, so a test can tell a patch the service refused from one
    // that was never sent.
    patches.push_back(p);
    if (!refuse.empty()) return base::Error::New(refuse);
    // Folds the edit into the stored configuration, so this reply and later snapshots show it.
    // Only the a2a part of a patch is applied.
    if (p.a2a) snap.a2a.config = p.a2a->Apply(snap.a2a.config);
    return snap;
  }
  base::Result<A2AServeView> StartA2AGateway(const base::Context&) override {
    calls.push_back("start");
    // A failed start leaves serve as it was, so a snapshot read afterwards still shows the earlier
    // gateway state.
    if (!fail.empty()) return base::Error::New(fail);
    snap.a2a.serve = A2AServeView{.running = true, .pid = 42, .listening = "127.0.0.1:9000"};
    return *snap.a2a.serve;
  }
  // Goes through StartA2AGateway, so one restart logs "restart" and then "start", and takes its
  // failure from the same fail text.
  base::Result<A2AServeView> RestartA2AGateway(const base::Context& ctx) override {
    calls.push_back("restart");
    return StartA2AGateway(ctx);
  }
  // Ignores fail and clears serve, which the console then reports as "stopped · no state file".
  base::Result<void> StopA2AGateway(const base::Context&) override {
    calls.push_back("stop");
    snap.a2a.serve.reset();
    return base::Ok();
  }
  base::Result<A2ARegistryProbeView> TestA2ARegistry(const base::Context&) override {
    calls.push_back("test-read");
    if (!fail.empty()) return base::Error::New(fail);
    return A2ARegistryProbeView{
        .url = "http://reg", .reachable = true, .agents = 3, .generation = 7};
  }
  // The call succeeds but describes an unreachable registry, unlike the read side, which reports 3
  // agents. That difference lets a test see which side filled the stored result.
  base::Result<A2ARegistryProbeView> TestA2APublishRegistry(const base::Context&) override {
    calls.push_back("test-write");
    return A2ARegistryProbeView{.url = "http://pub", .error = "connection refused"};
  }
  base::Result<A2APeerProbeView> ProbeA2APeer(const base::Context&,
                                              const std::string& target) override {
    // The target is logged exactly as received, so an empty one gives "probe:" and blanks inside
    // or before it stay visible.
    calls.push_back("probe:" + target);
    if (!fail.empty()) return base::Error::New(fail);
    return A2APeerProbeView{.target = target,
                            .url = "http://peer/card",
                            .reachable = true,
                            .status = 200,
                            .problems = {"no skills", "no auth"}};
  }

  SettingsSnapshot snap;
  std::vector<SettingsPatch> patches;
  std::vector<std::string> calls;
  // An empty text means success. refuse fails ApplySettings; fail fails start, restart, the
  // read-side test and the probe, but not stop or the write-side test.
  std::string refuse, fail;
  bool fail_snapshot = false;
};

// A settings service that offers nothing else.
class BareSettings final : public SettingsService {
 public:
  // The class has neither the mutation nor the gateway interface, so the dynamic casts in
  // A2AGatewayOf end in null and the "unavailable" answers can be reached.
  base::Result<SettingsSnapshot> Snapshot(const base::Context&) override {
    return SettingsSnapshot{};
  }
};

// The model holds a plain pointer to the facade member. Tests change facade.snap freely, but the
// model keeps its own settings until Adopt or a fed reply brings the new snapshot over.
struct A2AFixture : ModelFixture {
  FakeA2AFacade facade;
  A2AFixture() {
    m->settings = &facade;
    m->height = 40;
    m->AdoptSettingsSnapshot(facade.snap);
  }
  void Adopt() { m->AdoptSettingsSnapshot(facade.snap); }
  // An empty string means that no menu is open.
  std::string TopKind() const { return m->menu.frames.empty() ? "" : m->menu.frames.back().kind; }
  const MenuItem* Find(const std::vector<MenuItem>& rows, std::string_view label) const {
    for (const auto& r : rows) {
      if (r.label == label) return &r;
    }
    return nullptr;
  }
  // Runs the row's action and folds its reply back in, as the program loop would.
  std::vector<Msg> Act(std::string_view value) {
    // ApplyA2AToggle returns work that has yet to run. Running it calls the fake, and feeding the
    // messages lets the model take in the result; they are returned as well so that a test can
    // inspect them.
    auto msgs = testing::Run(m->ApplyA2AToggle(value));
    for (const auto& msg : msgs) Feed(msg);
    return msgs;
  }
  // Enter on the row with that label in the open frame; replies folded back in.
  void Choose(std::string_view label) {
    auto rows = m->CurrentMenuItems();
    for (size_t i = 0; i < rows.size(); ++i) {
      // Selects by label because row positions shift when optional rows appear. With equal labels
      // the last one wins; with no match the old selection stays and Enter acts on that, so the
      // label must exist in the open frame.
      if (rows[i].label == label) m->menu.frames.back().selected_idx = static_cast<int>(i);
    }
    for (const auto& msg : Key("enter")) {
      // Only gateway replies are fed here. Settings edits do not need it: the typed-edit test
      // below sees the model's configuration change after Enter alone.
      if (std::any_cast<A2AGatewayMsg>(&msg)) Feed(msg);
    }
  }
  std::string LastError() const { return m->last_error ? m->last_error->Message() : ""; }
};

// Two trusted nodes and one untrusted give two groups, and oru-b has no status, so its text ends
// at the id. Edges are left empty for the tests to add.
A2ATopologyView ThreeNodes() {
  A2ATopologyView v;
  v.source = "registry";
  v.revision = 4;
  v.self = "oru-a";
  v.nodes = {{.id = "oru-a", .self = true, .status = "UP", .trust = "trusted"},
             {.id = "oru-b", .trust = "trusted"},
             {.id = "oru-c", .status = "DOWN", .trust = "untrusted"}};
  return v;
}

// Takes a string rather than a char because the box-drawing dash is several bytes long in UTF-8.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(A2ACanvasTest, BoxedAndFlat) {
  auto v = ThreeNodes();
  // The run after the first dash is 60 - 5 - 7 = 48 for "trusted" and 60 - 5 - 9 = 46 for
  // "untrusted"; the bottom line is 60 less its two corners.
  EXPECT_EQ(A2ATopologyCanvas(&v, 60),
            (std::vector<std::string>{"┌ trusted ─" + Repeat("─", 48) + "┐", "│ ◆ oru-a · UP",
                                      "│ oru-b", "└" + Repeat("─", 58) + "┘",
                                      "┌ untrusted ─" + Repeat("─", 46) + "┐", "│ oru-c · DOWN",
                                      "└" + Repeat("─", 58) + "┘"}));
  EXPECT_EQ(A2ATopologyCanvas(&v, 30),
            (std::vector<std::string>{"trusted: ◆ oru-a · UP, oru-b", "untrusted: oru-c · DOWN"}));
  // Both sides of the layout limit: at 40 there are three nodes plus two border lines for each of
  // two groups, 7 in total; at 39 there is one line per group.
  EXPECT_EQ(A2ATopologyCanvas(&v, 40).size(), 7u);
  EXPECT_EQ(A2ATopologyCanvas(&v, 39).size(), 2u);

  // Blank and "unknown" trust share one group, after "trusted" and before "untrusted"; upper
  // case sorts first.
  v.nodes.push_back({.id = "d", .trust = "  "});
  v.nodes.push_back({.id = "e", .trust = "unknown"});
  v.nodes.push_back({.id = "f", .trust = "Zeta"});
  EXPECT_EQ(A2ATopologyCanvas(&v, 30),
            (std::vector<std::string>{"Zeta: f", "trusted: ◆ oru-a · UP, oru-b", "unknown: d, e",
                                      "untrusted: oru-c · DOWN"}));

  // A name longer than the box gets no run; a node line longer than the box stays whole.
  A2ATopologyView wide;
  // The trust name is 40 characters, so the run length is 40 - 5 - 40 = -5 and nothing is added
  // after the fixed dash. The header then grows past the width while the bottom line stays at 40
  // columns.
  wide.nodes = {{.id = std::string(50, 'n'), .trust = "a-very-long-trust-level-name-here-and-on"}};
  auto lines = A2ATopologyCanvas(&wide, 40);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "┌ a-very-long-trust-level-name-here-and-on ─┐");
  EXPECT_EQ(lines[1], "│ " + std::string(50, 'n'));
  EXPECT_EQ(lines[2], "└" + Repeat("─", 38) + "┘");
}

TEST(A2ACanvasTest, EdgesFollowTheGroupsAndNeverStandAlone) {
  A2ATopologyView v = ThreeNodes();
  v.edges = {{.caller = "oru-a", .target = "oru-b", .count = 12},
             {.caller = "oru-b", .target = "oru-c", .count = 4, .failures = 3}};
  auto lines = A2ATopologyCanvas(&v, 30);
  // Two group lines come first, then the two edges, so the edges start at index 2. The failure
  // mark appears only when the count is above zero.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "oru-a → oru-b ×12");
  EXPECT_EQ(lines[3], "oru-b → oru-c ×4 ✗3");
  // The edges are still set here; clearing the nodes alone must empty the drawing, and a null view
  // must give the same empty result.
  v.nodes.clear();
  EXPECT_TRUE(A2ATopologyCanvas(&v, 60).empty());
  EXPECT_TRUE(A2ATopologyCanvas(nullptr, 60).empty());
}

// Node ids, statuses, errors and card problems come from other machines: nothing of them may
// reach the terminal as a sequence, or break a row.
TEST(A2ARowTextTest, OutsideTextCannotDriveTheTerminal) {
  // An OSC 52 clipboard sequence closed by BEL. It has to go as a whole, payload included, so "a"
  // + osc + "b" must read "ab".
  const std::string osc = "\x1b]52;c;aGk=\x07";
  // Looks at bytes, not characters: C0 controls and DEL are single bytes, while a C1 control in
  // UTF-8 is 0xc2 followed by 0x80 to 0x9f. The limit of 0xa0 matters because the "·" separator
  // used in the rows is 0xc2 0xb7 and must pass.
  auto clean = [](const std::string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c == 0x7f) return false;
      if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
        return false;  // a C1 control
      }
    }
    return true;
  };
  A2ATopologyView v;
  v.self = "me" + osc;
  v.error = "bad\x1b[2J\nregistry";
  v.nodes = {{.id = "a" + osc + "b",
              .self = true,
              .status = "UP\n\x1b[2J",
              .trust = "t\xc2\x9b"
                       "1m"}};
  v.edges = {{.caller = "a\x1b[31m", .target = "c\tz", .count = 1}};
  // The newline in the status becomes a blank and the clear-screen sequence vanishes, leaving "UP
  // ". In the trust name only the C1 control is dropped and the "1m" after it stays as text,
  // giving "t1m". The tab in the edge target becomes a blank.
  EXPECT_EQ(A2ATopologyCanvas(&v, 30), (std::vector<std::string>{"t1m: ◆ ab · UP ", "a → c z ×1"}));

  A2AFixture f;
  auto& a = f.facade.snap.a2a;
  a.topology = std::make_shared<A2ATopologyView>(v);
  a.node_id = "n" + osc;
  a.blockers = {{.field = "a2a.x" + osc, .reason = "r\x1b[2J"}};
  f.Adopt();
  // Probe results live in the model, not in the snapshot, so they are set directly and take effect
  // in the rows built next.
  f.m->a2a_peer_probe = A2APeerProbeView{
      .url = "http://p" + osc, .reachable = true, .status = 200, .problems = {"p\x1b]0;t\x07"}};
  f.m->a2a_registry_probe = A2ARegistryProbeView{.error = "e\x1b[2J"};
  auto rows = f.m->A2AConsoleItems();
  auto topo = f.m->A2ATopologyItems();
  // Joins console and topology rows for one check. The console rows stay in front, so rows[0]
  // below is still the Node row.
  rows.insert(rows.end(), topo.begin(), topo.end());
  for (const auto& r : rows) {
    EXPECT_TRUE(clean(r.label) && clean(r.current) && clean(r.detail)) << r.label;
  }
  EXPECT_EQ(rows[0].current, "n");
}

TEST(A2ARowTextTest, SingleRowValues) {
  using L = config::OptionalList;
  // The first argument is the list in effect, the second the side's own setting. An absent setting
  // and an empty one both count as inheriting; a side with its own entries drops the suffix.
  EXPECT_EQ(A2ARegistryValue({}, std::nullopt), "not configured (inherits urls)");
  EXPECT_EQ(A2ARegistryValue({"http://a"}, L(std::vector<std::string>{})),
            "http://a (inherits urls)");
  EXPECT_EQ(A2ARegistryValue({"http://a", "http://b", "http://c"},
                             L{{"http://a", "http://b", "http://c"}}),
            "http://a and 2 more");
  EXPECT_EQ(A2ARegistryValue({"http://a", "http://b"}, std::nullopt),
            "http://a and 1 more (inherits urls)");

  // No view at all and a view with nothing set read differently: the first adds "no state file",
  // the default view further down is just "stopped". A blank listen address shows as "-".
  EXPECT_EQ(A2AGatewayDetail(std::nullopt), "stopped · no state file");
  EXPECT_EQ(A2AGatewayDetail(A2AServeView{.running = true, .pid = 7, .listening = " "}),
            "running · pid=7 · listen=-");
  EXPECT_EQ(A2AGatewayDetail(
                A2AServeView{.running = true, .managed = true, .pid = 7, .listening = "h:1"}),
            "running · pid=7 · listen=h:1 · managed");
  EXPECT_EQ(A2AGatewayDetail(A2AServeView{.stale = true}),
            "stale: the state file remains but the process is gone");
  EXPECT_EQ(A2AGatewayDetail(A2AServeView{}), "stopped");

  A2ATopologyView t;
  EXPECT_EQ(A2ASelfStatus(std::nullopt, nullptr), "not listening");
  // The registration word depends on publish: asked for but not done gives "not registered", and
  // without publish the word is left out. An empty self name drops the leading part instead of
  // showing "-".
  EXPECT_EQ(A2ASelfStatus(A2AServeView{.running = true, .listening = "h:1", .publish = true}, &t),
            "listening h:1 · not registered");
  t.self = "oru-a";
  EXPECT_EQ(
      A2ASelfStatus(
          A2AServeView{.running = true, .listening = "", .publish = true, .registered = true}, &t),
      "oru-a · listening - · registered");
  EXPECT_EQ(A2ASelfStatus(A2AServeView{.running = true, .listening = "h:1"}, &t),
            "oru-a · listening h:1");

  EXPECT_EQ(A2ARegistryProbeDetail(std::nullopt), "");
  // A reachable registry shows its counts, with "-" for a missing URL. Otherwise the error stands
  // alone without the URL, and with no error either the text is "-". No result at all gives an
  // empty string.
  EXPECT_EQ(
      A2ARegistryProbeDetail(A2ARegistryProbeView{.reachable = true, .agents = 3, .generation = 9}),
      "- · agents=3 · generation=9");
  EXPECT_EQ(A2ARegistryProbeDetail(A2ARegistryProbeView{.url = "http://r", .error = "refused"}),
            "refused");
  EXPECT_EQ(A2ARegistryProbeDetail(A2ARegistryProbeView{}), "-");

  EXPECT_EQ(A2ACardDetail(std::nullopt), "");
  EXPECT_EQ(A2ACardDetail(A2APeerProbeView{.url = "http://p", .reachable = true, .status = 200}),
            "http://p · status=200");
  EXPECT_EQ(A2ACardDetail(A2APeerProbeView{
                .url = "http://p", .reachable = true, .status = 200, .problems = {"a", "b"}}),
            "http://p · status=200 · ⚠ a; b");
  // Unlike the registry text, the card text keeps the URL beside the error, and each missing half
  // becomes "-". Problems are joined with "; " behind a warning sign.
  EXPECT_EQ(A2ACardDetail(A2APeerProbeView{.target = "p1"}), "- · -");
  EXPECT_EQ(A2ACardDetail(A2APeerProbeView{.url = "http://p", .error = "timeout"}),
            "http://p · timeout");
}

TEST(A2APanelTest, StatusesOfTheThreeSections) {
  A2AFixture f;
  // The fixture's snapshot is all defaults: no topology has been read and there are no task
  // counters, so both rows say so instead of showing zeros.
  auto rows = f.m->A2APanelItems();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].current, "client off · gateway stopped");
  EXPECT_EQ(rows[1].current, "not read yet");
  EXPECT_EQ(rows[2].current, "no records yet");
  for (const auto& r : rows) EXPECT_EQ(r.tab, "a2a");

  auto& a = f.facade.snap.a2a;
  a.config.client.enabled = true;
  // Only the number of blockers shows in the status, so a field name is enough here.
  a.blockers = {{.field = "x"}, {.field = "y"}};
  auto topo = std::make_shared<A2ATopologyView>();
  topo->source = "registry";
  topo->revision = 12;
  a.topology = topo;
  a.tasks = A2ATaskCounters{.open = 1, .completed = 2, .failed = 3, .canceled = 4};
  f.Adopt();
  rows = f.m->A2APanelItems();
  EXPECT_EQ(rows[0].current, "client on · gateway stopped · ⚠ 2 blocked");
  EXPECT_EQ(rows[1].current, "registry · rev 12");
  EXPECT_EQ(rows[2].current, "open 1 · done 2 · fail 3 · cancel 4");
  // a refers to the facade's snapshot, so the change reaches the model only through the Adopt that
  // follows.
  a.serve = A2AServeView{.running = true};
  f.Adopt();
  EXPECT_EQ(f.m->A2AConsoleStatus(), "client on · gateway running · ⚠ 2 blocked");
}

TEST(A2APanelTest, ConsoleRows) {
  A2AFixture f;
  auto rows = f.m->A2AConsoleItems();
  std::vector<std::string> labels;
  for (const auto& r : rows) labels.push_back(r.label);
  // Fixes the twelve rows of an empty configuration and their order; the index checks in this test
  // and in the action tests rely on it.
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "Node", "  Identity", "  client", "  discover", "  Registry (read)",
                        "Gateway (oru a2a serve)", "  server", "  publish", "  Registry (write)",
                        "  [Start gateway]", "  [Stop gateway]", "  [Restart gateway]"}));
  EXPECT_EQ(rows[0].current, "unknown (neither node nor gateway is running)");
  EXPECT_EQ(rows[1].current, "keyring · present=false");
  EXPECT_TRUE(rows[1].detail.ends_with("; target -"));
  EXPECT_EQ(rows[4].current, "not configured (inherits urls)");
  EXPECT_EQ(rows[5].current, "stopped · no state file");
  EXPECT_EQ(rows[9].detail,
            "Spawns oru a2a serve from the configuration and waits for the listener");

  auto& a = f.facade.snap.a2a;
  a.node_id = "oru-a";
  a.identity_target = "/keys/node";
  a.identity_exists = true;
  // The identity row takes its first word from the source of this reference and its present flag
  // from identity_exists. Without a reference the word was "keyring".
  config::SecretRef ref;
  ref.Source = config::kSourceFile;
  ref.Path = "/keys/node";
  a.config.identity.key_ref = ref;
  // Publish asked for without a server: two reasons, the later one shown.
  a.config.registry.publish = true;
  a.config.server.enabled = false;
  // Discover asked for and in force: both on, no warning whatever the blockers say.
  a.config.client.enabled = true;
  a.config.registry.discover = true;
  a.config.registry.urls = std::vector<std::string>{"http://r"};
  // Discover counts as in force with the client on and a URL in effect; switching the client off
  // further down is enough to undo it.
  a.discover_urls = {"http://r"};
  a.serve = A2AServeView{.running = true, .pid = 9, .listening = "h:1", .log_path = "/log/a2a.log"};
  a.blockers = {
      {.field = "a2a.registry.publish", .reason = "first", .action = "enable-server"},
      {.field = "a2a.registry.publish", .reason = "needs a server", .action = "enable-server"},
      {.field = "a2a.registry.discover", .reason = "ignored", .action = "use-loopback-or-proxy"},
      {.field = "a2a.server.enabled", .reason = "off", .action = "add-publish-urls"}};
  f.Adopt();
  rows = f.m->A2AConsoleItems();
  ASSERT_EQ(rows.size(), 17u);  // 12, the log, four blockers
  EXPECT_EQ(rows[0].current, "oru-a");
  EXPECT_EQ(rows[1].current, "file · present=true");
  EXPECT_TRUE(rows[1].detail.ends_with("; target /keys/node"));
  EXPECT_EQ(rows[3].current, "configured=true · effective=true");
  EXPECT_EQ(rows[3].detail, "Enter toggles whether the node discovers peers from the registry");
  EXPECT_EQ(rows[4].current, "http://r (inherits urls)");
  EXPECT_EQ(rows[6].label, "  server");
  EXPECT_EQ(rows[6].current, "configured=false · effective=false");
  EXPECT_EQ(rows[7].label, "  publish");
  EXPECT_EQ(rows[7].current, "configured=true · effective=false · ⚠");
  // Two blockers name publish. The row shows the later reason, while the blocker rows further down
  // list both separately.
  EXPECT_TRUE(rows[7].detail.ends_with(" · ⚠ needs a server")) << rows[7].detail;
  EXPECT_EQ(rows[9].detail, "Already running; starting again returns the current gateway");
  EXPECT_EQ(rows[12].label, "  Log");
  EXPECT_EQ(rows[12].current, "/log/a2a.log");
  EXPECT_EQ(rows[13].label, "Blocked a2a.registry.publish");
  EXPECT_EQ(rows[13].current, "not effective");
  // The action "enable-server" maps to a value that Enter can run, so the detail offers the fix.
  // The two actions that need typed input leave the value empty and name the key to edit instead.
  EXPECT_EQ(rows[13].value, "a2a:toggle-server");
  EXPECT_EQ(rows[13].detail, "first · [Enter] fixes");
  EXPECT_EQ(rows[14].label, "Blocked a2a.registry.publish");
  EXPECT_EQ(rows[15].value, "");
  EXPECT_EQ(rows[15].detail, "ignored · edit with /a2a urls=… or Web settings");
  EXPECT_EQ(rows[16].detail, "off · edit with /a2a publish_urls=… or Web settings");
  // Both off, a blocker names it: no warning.
  a.blockers.push_back({.field = "a2a.client.enabled", .reason = "r"});
  a.config.client.enabled = false;
  f.Adopt();
  rows = f.m->A2AConsoleItems();
  // A blocker names the client, but the switch is not asked for, so there is nothing to warn
  // about.
  EXPECT_EQ(rows[2].current, "configured=false · effective=false");
  // Discover asked for but off without the client, no reason known: no warning.
  EXPECT_EQ(rows[3].current, "configured=true · effective=false · ⚠");
  // Discover is still configured and still out of force, yet the mark goes with the blockers: it
  // takes a switch that is on, not effective, and named by a blocker.
  a.blockers.clear();
  f.Adopt();
  rows = f.m->A2AConsoleItems();
  EXPECT_EQ(rows[3].current, "configured=true · effective=false");
  EXPECT_EQ(rows[3].detail, "Enter toggles whether the node discovers peers from the registry");
}

TEST(A2APanelTest, TopologyAndTaskRows) {
  A2AFixture f;
  auto rows = f.m->A2ATopologyItems();
  ASSERT_EQ(rows.size(), 1u);
  // With no topology there is nothing to probe, so one row remains, and its empty value means
  // Enter has nothing to run.
  EXPECT_EQ(rows[0].current, "not read yet");
  EXPECT_EQ(rows[0].value, "");

  auto& a = f.facade.snap.a2a;
  auto topo = std::make_shared<A2ATopologyView>();
  topo->source = "registry";
  topo->revision = 3;
  topo->error = "registry timed out";
  a.topology = topo;
  // A trust of blanks shows as "-", and skills are appended only when the peer lists them.
  a.config.server.peers = std::vector<config::A2APeerConfig>{
      {.id = "p1", .trust = "  "},
      {.id = "p2", .trust = "trusted", .skills = std::vector<std::string>{"x", "y"}}};
  f.Adopt();
  rows = f.m->A2ATopologyItems();
  std::vector<std::string> labels;
  for (const auto& r : rows) labels.push_back(r.label);
  // The view has no nodes, so no canvas rows appear; its error takes a row of its own above the
  // probe rows.
  EXPECT_EQ(labels, (std::vector<std::string>{"Topology", "  Error", "[Probe self]", "[Probe] p1",
                                              "[Probe] p2"}));
  EXPECT_EQ(rows[2].current, "not listening");
  EXPECT_EQ(rows[2].value, "a2a:probe-self");
  EXPECT_EQ(rows[3].current, "trust=-");
  EXPECT_EQ(rows[3].value, "a2a:probe:p1");
  EXPECT_EQ(rows[4].current, "trust=trusted · skills=x,y");

  auto drawn = std::make_shared<A2ATopologyView>(ThreeNodes());
  a.topology = drawn;
  f.Adopt();
  f.m->a2a_peer_probe = A2APeerProbeView{.target = "p1", .url = "http://p", .error = "refused"};
  rows = f.m->A2ATopologyItems();
  // Topology and [Probe self], then the 7 canvas lines, then the two peers, then the last probe:
  // 12 rows. The self probe therefore sits above the drawing, and the canvas begins at index 2.
  ASSERT_EQ(rows.size(), 2u + 7u + 2u + 1u);
  EXPECT_EQ(rows[1].current, "oru-a · not listening");
  // The run of 48 dashes means that the canvas was drawn 60 columns wide. Its rows carry no value,
  // so they are for reading only.
  EXPECT_EQ(rows[2].label, "┌ trusted ─" + Repeat("─", 48) + "┐");
  EXPECT_EQ(rows[2].value, "");
  EXPECT_EQ(rows.back().label, "Last probe");
  EXPECT_EQ(rows.back().current, "http://p · refused");

  rows = f.m->A2ATaskItems();
  // The frame prints zero counts where the panel said "no records yet", and explains the empty
  // list in a second row.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].current, "open 0 · done 0 · fail 0 · cancel 0");
  EXPECT_EQ(rows[1].label,
            "No task records yet: the gateway has not handled any inbound delegation");
  a.tasks = A2ATaskCounters{.open = 1, .failed = 1};
  a.recent_tasks = {{.id = "t2", .state = "failed", .profile = "coder", .error = "boom"},
                    {.id = "t1", .state = "working"}};
  f.Adopt();
  rows = f.m->A2ATaskItems();
  // One row for the counts and one for each recent task, in the order given. The profile is left
  // out when empty, and a task without an error gets the general detail text.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].current, "state=failed · coder");
  EXPECT_EQ(rows[1].detail, "boom");
  EXPECT_EQ(rows[2].current, "state=working");
  EXPECT_EQ(rows[2].detail, "Inbound delegations handled by the gateway");
}

// The grammar of "/a2a key=value": what each argument becomes.
TEST(A2ACommandTest, GrammarTable) {
  using Strings = std::vector<std::string>;
  const std::string usage =
      "usage: /a2a timeout=15000 | listen=127.0.0.1:9000 | urls=http://a,http://b | "
      "discover_urls=… | publish_urls=…";
  // A case with err set expects that exact message; otherwise the optionals name the fields the
  // patch must set, and an absent one means the field must stay untouched. That is why "urls=,,"
  // expects an empty list and not an absent one: it clears the setting. Keys ignore case and outer
  // blanks, "listen=a=b" is split at the first "=" so the value is "a=b", and a list such as " a ,
  // ,b," is trimmed and loses its empty entries, giving "a" and "b".
  struct Case {
    std::string arg;
    std::string err;
    std::optional<int64_t> timeout = std::nullopt;
    std::optional<std::string> listen = std::nullopt;
    std::optional<Strings> urls = std::nullopt, discover = std::nullopt, publish = std::nullopt;
  } cases[] = {
      {"", usage},
      {"console", usage},
      {"=x", usage},
      {"  = 5", usage},
      {"TIMEOUT = 15000", "", 15000},
      {"timeout=+7", "", 7},
      {"timeout=0", "timeout must be a positive number of milliseconds, got \"0\""},
      {"timeout=-5", "timeout must be a positive number of milliseconds, got \"-5\""},
      {"timeout=15s", "timeout must be a positive number of milliseconds, got \"15s\""},
      {"timeout=99999999999999999999",
       "timeout must be a positive number of milliseconds, got \"99999999999999999999\""},
      {"timeout=\"1\tx\"",
       "timeout must be a positive number of milliseconds, got \"\\\"1\\tx\\\"\""},
      {"listen=", "listen needs an address such as 127.0.0.1:9000"},
      {"listen=  0.0.0.0:1 ", "", std::nullopt, "0.0.0.0:1"},
      {"listen=a=b", "", std::nullopt, "a=b"},
      {"urls= a , ,b,", "", std::nullopt, std::nullopt, Strings{"a", "b"}},
      {"urls=,,", "", std::nullopt, std::nullopt, Strings{}},
      {"discover_urls=", "", std::nullopt, std::nullopt, std::nullopt, Strings{}},
      {"publish_urls=http://x", "", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       Strings{"http://x"}},
      {"Foo=1",
       "unknown a2a field \"foo\"; try timeout, listen, urls, discover_urls or publish_urls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto got = ParseA2ACommand(c.arg);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    const auto& p = *got;
    EXPECT_FALSE(p.Peers || p.Identity);
    // A missing section and an unset field both read as absent, so these comparisons also prove
    // that a key does not touch the fields of another key.
    EXPECT_EQ(p.Client ? p.Client->TimeoutMs : std::nullopt, c.timeout);
    EXPECT_EQ(p.Server ? p.Server->Listen : std::nullopt, c.listen);
    EXPECT_EQ(p.Registry ? p.Registry->URLs : std::nullopt, c.urls);
    EXPECT_EQ(p.Registry ? p.Registry->DiscoverURLs : std::nullopt, c.discover);
    EXPECT_EQ(p.Registry ? p.Registry->PublishURLs : std::nullopt, c.publish);
    // A typed key changes values only; the on and off switches must stay out of its patch.
    EXPECT_FALSE(p.Client && p.Client->Enabled);
    EXPECT_FALSE(p.Server && p.Server->Enabled);
    EXPECT_FALSE(p.Registry && (p.Registry->Publish || p.Registry->Discover));
  }
}

TEST(A2ACommandTest, TypedEditsReachTheServiceAndItsRefusalIsShown) {
  A2AFixture f;
  f.m->composer.SetText("/a2a listen=127.0.0.1:9100");
  f.Key("enter");
  ASSERT_EQ(f.facade.patches.size(), 1u);
  // Follows the edit along its path: the patch that was sent, the configuration the model holds
  // after the reply, and the notice in the timeline.
  EXPECT_EQ(f.facade.patches[0].a2a->Server->Listen, "127.0.0.1:9100");
  EXPECT_EQ(f.m->config.a2a.config.server.listen, "127.0.0.1:9100");
  EXPECT_EQ(f.m->timeline.blocks.back().content, "✓ Settings updated");

  f.facade.refuse = "config: a2a.server.listen must be host:port";
  f.m->composer.SetText("/a2a listen=nowhere");
  f.Key("enter");
  // The count rises to two because the fake records before it refuses, which shows that the
  // address was judged by the service and not by the command parser.
  EXPECT_EQ(f.facade.patches.size(), 2u);
  EXPECT_EQ(f.m->timeline.blocks.back().type, "error");
  EXPECT_EQ(f.LastError(), "config: a2a.server.listen must be host:port");

  f.m->composer.SetText("/a2a timeout=soon");
  f.Key("enter");
  EXPECT_EQ(f.facade.patches.size(), 2u);  // refused before any service
  EXPECT_EQ(f.LastError(), "timeout must be a positive number of milliseconds, got \"soon\"");
}

TEST(A2AActionsTest, SectionFramesOpenFromTheTabAndActOnTheirRows) {
  A2AFixture f;
  f.Type("/");
  // The A2A tab is four steps to the right of the tab the slash menu opens on; a tab added before
  // it changes this count.
  for (int i = 0; i < 4; ++i) f.Key("right");
  ASSERT_EQ(f.m->ActiveSlashTab(f.m->menu.frames[0]), "a2a");
  // The section rows show their status beside them.
  const std::string popup = platform::termui::StripEscapes(f.m->RenderInlineMenu(76));
  EXPECT_NE(popup.find("Console"), std::string::npos);
  EXPECT_NE(popup.find("client off · gateway stopped"), std::string::npos) << popup;
  EXPECT_NE(popup.find("not read yet"), std::string::npos) << popup;
  f.Key("enter");  // Console
  ASSERT_EQ(f.TopKind(), "a2a_console");
  EXPECT_EQ(f.m->menu.frames.size(), 2u);
  EXPECT_EQ(f.m->menu.frames.back().title, "A2A / Console:");
  EXPECT_EQ(f.m->menu.frames.back().input, "/a2a console");

  // Two Enters before a reply send the same patch: both read the configured value.
  auto rows = f.m->CurrentMenuItems();
  f.m->menu.frames.back().selected_idx = 2;  // client
  // Run calls the fake but nothing is fed to the model, so the second Enter still sees the client
  // as off and asks for true again instead of flipping back.
  auto first = testing::Run(f.m->ExecuteInlineMenuItem("a2a_console", rows[2]));
  auto second = testing::Run(f.m->ExecuteInlineMenuItem("a2a_console", rows[2]));
  ASSERT_EQ(f.facade.patches.size(), 2u);
  EXPECT_EQ(f.facade.patches[0].a2a->Client->Enabled, true);
  EXPECT_EQ(f.facade.patches[1].a2a->Client->Enabled, true);
  // One reply is enough to turn the row on. The frame stays open and carries the notice, so the
  // user can go on switching.
  f.Feed(first[0]);
  EXPECT_EQ(f.TopKind(), "a2a_console");
  EXPECT_EQ(f.m->menu.frames.back().notice, "✓ Settings updated");
  EXPECT_EQ(f.m->CurrentMenuItems()[2].current, "configured=true · effective=true");

  // A toggle flips the configured value, not the effective one.
  f.Choose("  publish");
  EXPECT_EQ(f.facade.patches.back().a2a->Registry->Publish, true);
  // Publish is on but not in force because the server is off. No warning sign appears, since the
  // fake's snapshot has no blockers.
  EXPECT_EQ(f.m->CurrentMenuItems()[7].current, "configured=true · effective=false");
  f.Choose("  publish");
  EXPECT_EQ(f.facade.patches.back().a2a->Registry->Publish, false);

  // Information rows do nothing and keep the frame.
  const size_t patches = f.facade.patches.size();
  // Node carries no action, so neither a patch nor a gateway call may result.
  f.Choose("Node");
  EXPECT_EQ(f.TopKind(), "a2a_console");
  EXPECT_EQ(f.facade.patches.size(), patches);
  EXPECT_TRUE(f.facade.calls.empty());

  // Start: the gateway view comes with a fresh snapshot and the frame is rebuilt.
  f.Choose("  [Start gateway]");
  EXPECT_EQ(f.facade.calls, std::vector<std::string>{"start"});
  // The pid and address come from the fake's start reply, so this shows that the rows were rebuilt
  // after it.
  EXPECT_EQ(f.m->CurrentMenuItems()[5].current, "running · pid=42 · listen=127.0.0.1:9000");
  f.Choose("  [Stop gateway]");
  EXPECT_EQ(f.m->CurrentMenuItems()[5].current, "stopped · no state file");
  f.Choose("  [Restart gateway]");
  EXPECT_EQ(f.facade.calls.back(), "start");
  // The fake logs a restart as two calls, so "restart" is the entry before the last.
  EXPECT_EQ(f.facade.calls[f.facade.calls.size() - 2], "restart");

  // A failed start with a good reload: error shown, snapshot adopted, rows kept until rebuilt.
  f.Choose("  [Stop gateway]");
  f.facade.fail = "gateway did not listen within 30s";
  // Changed in the service only, so finding "fresh" in the model below proves that the reload ran
  // although the start itself failed.
  f.facade.snap.a2a.node_id = "fresh";
  f.Choose("  [Start gateway]");
  EXPECT_EQ(f.LastError(), "gateway did not listen within 30s");
  EXPECT_EQ(f.m->config.a2a.node_id, "fresh");
  EXPECT_EQ(f.m->CurrentMenuItems()[0].current, "unknown (neither node nor gateway is running)");

  // A failed reload adds nothing and keeps the settings.
  f.facade.fail.clear();
  // The opposite case: the start works and the reload does not. The model must keep "fresh" and
  // not pick up "later", and the earlier error must be gone.
  f.facade.fail_snapshot = true;
  f.facade.snap.a2a.node_id = "later";
  f.Choose("  [Start gateway]");
  EXPECT_FALSE(f.m->last_error);
  EXPECT_EQ(f.m->config.a2a.node_id, "fresh");
  f.facade.fail_snapshot = false;

  // Registry tests: both sides fill the one stored result, shown on both rows.
  f.Choose("  Registry (read)");
  rows = f.m->CurrentMenuItems();
  // The twelve rows plus one "Last test" row under each registry row. The first insertion moves
  // the write side down by one, so its own result lands at index 10.
  ASSERT_EQ(rows.size(), 14u);
  EXPECT_EQ(rows[5].label, "  Last test (read)");
  EXPECT_EQ(rows[5].current, "http://reg · agents=3 · generation=7");
  EXPECT_EQ(rows[10].label, "  Last test (write)");
  EXPECT_EQ(rows[10].current, rows[5].current);
  f.Choose("  Registry (write)");
  // Index 5 belongs to the read side, yet it shows the write-side answer, because both rows print
  // the same stored result.
  EXPECT_EQ(f.m->CurrentMenuItems()[5].current, "connection refused");
  // A failed test stores an empty result: "-" from the next rebuild on.
  f.facade.fail = "registry token: no such key";
  f.Choose("  Registry (read)");
  EXPECT_EQ(f.LastError(), "registry token: no such key");
  // The empty result replaces the earlier one, so an old answer cannot be taken for that of the
  // failed test.
  EXPECT_EQ(f.m->a2a_registry_probe, A2ARegistryProbeView{});
  f.m->RefreshOpenMenu();
  EXPECT_EQ(f.m->CurrentMenuItems()[5].current, "-");
  f.facade.fail.clear();

  // Esc goes back to the slash menu on the A2A tab.
  f.Key("esc");
  EXPECT_EQ(f.TopKind(), "slash");
  EXPECT_EQ(f.m->ActiveSlashTab(f.m->menu.frames.back()), "a2a");
}

TEST(A2AActionsTest, ProbesNameTheirTarget) {
  A2AFixture f;
  f.facade.snap.a2a.topology = std::make_shared<A2ATopologyView>(ThreeNodes());
  f.facade.snap.a2a.config.server.peers = std::vector<config::A2APeerConfig>{{.id = "p1"}};
  f.Adopt();
  f.m->OpenA2ATopologyMenu();
  f.Choose("[Probe] p1");
  EXPECT_EQ(f.facade.calls, std::vector<std::string>{"probe:p1"});
  // The answer becomes a "Last probe" row at the end of the frame, with the card's two problems
  // joined behind the warning sign.
  EXPECT_EQ(f.m->CurrentMenuItems().back().current,
            "http://peer/card · status=200 · ⚠ no skills; no auth");
  f.Choose("[Probe self]");
  EXPECT_EQ(f.facade.calls.back(), "probe:self");

  f.facade.fail = "unknown node";
  // Whatever follows the prefix is the target: an empty one is still passed on, and " p 2" keeps
  // its blanks. Judging the name is left to the service.
  f.Act("a2a:probe:");
  EXPECT_EQ(f.facade.calls.back(), "probe:");
  f.Act("a2a:probe: p 2");
  EXPECT_EQ(f.facade.calls.back(), "probe: p 2");
  // A failed call still replaces the stored probe, keeping just the target, so the details of the
  // earlier p1 or self probe are gone.
  EXPECT_EQ(f.m->a2a_peer_probe, A2APeerProbeView{.target = " p 2"});
  EXPECT_EQ(f.LastError(), "unknown node");

  // A slash-menu row value that acts closes the stack first.
  f.facade.fail.clear();
  f.Type("/");
  f.m->ExecuteSlashMenuItem({.value = "a2a:toggle-server"});
  EXPECT_TRUE(f.m->menu.frames.empty());
  // An unknown value with the a2a prefix yields no message at all, not an error.
  EXPECT_TRUE(testing::Run(f.m->ApplyA2AToggle("a2a:nothing")).empty());
}

TEST(A2AActionsTest, WithoutTheGatewayService) {
  struct Case {
    std::string value;
    std::string err;
  } cases[] = {
      {"a2a:start-gateway",
       "gateway control unavailable: the settings service does not support process management"},
      {"a2a:stop-gateway",
       "gateway control unavailable: the settings service does not support process management"},
      {"a2a:test-publish-registry", "registry test unavailable"},
      {"a2a:probe-self", "probe unavailable"},
      {"a2a:probe:p1", "probe unavailable"},
      {"a2a:toggle-discover", "settings mutation service is unavailable"},
  };
  // Every case gets its own fixture, so an error left by one cannot satisfy the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    A2AFixture f;
    BareSettings bare;
    f.m->settings = &bare;
    f.m->OpenA2AConsoleMenu();
    auto msgs = f.Act(c.value);
    ASSERT_EQ(msgs.size(), 1u);
    const auto* g = std::any_cast<A2AGatewayMsg>(&msgs[0]);
    // The answer may or may not be a gateway message, and the cast gives null when it is not. If
    // it is one, it must not claim a loaded snapshot, since no gateway call took place.
    EXPECT_FALSE(g && g->loaded);
    EXPECT_EQ(f.LastError(), c.err);
    EXPECT_EQ(f.m->timeline.blocks.back().type, "error");

    // With no settings service at all the gateway rows do nothing; a toggle still answers.
    f.m->settings = nullptr;
    // The gateway, test and probe values give no message without a settings service, while the
    // toggle still gives one.
    const bool toggle = c.value.starts_with("a2a:toggle");
    EXPECT_EQ(testing::Run(f.m->ApplyA2AToggle(c.value)).size(), toggle ? 1u : 0u);
  }
}

// The screen tests below draw into a libvterm screen and compare with files under testdata;
// ORU_UPDATE_GOLDENS=1 rewrites them.
std::string ScreenDump(const testkit::VtermScreen& s) {
  // Builds two parts: the plain text of the rows, and a list of attribute runs below a "--" line.
  // A run is written as row:start-end with the end column excluded, so bold on columns 2 to 4 of
  // row 0 gives "0:2-5 bold ". Bold, reverse and a non-default foreground are recorded; cells with
  // none of these are left out.
  std::string text, attrs;
  for (int r = 0; r < s.Rows(); ++r) {
    text += s.Row(r) + "\n";
    std::string prev;
    int start = 0;
    // An empty prev is a stretch of plain cells, or the start of a row, and writes nothing.
    auto flush = [&](int end) {
      if (!prev.empty()) attrs += fmt::format("{}:{}-{} {}\n", r, start, end, prev);
    };
    for (int c = 0; c < s.Cols(); ++c) {
      auto cell = s.Cell(c, r);
      std::string a;
      if (cell.bold) a += "bold ";
      if (cell.reverse) a += "reverse ";
      if (!cell.fg_default)
        a += fmt::format("fg=#{:02x}{:02x}{:02x}", cell.fg_r, cell.fg_g, cell.fg_b);
      if (a != prev) {
        flush(c);
        prev = a;
        start = c;
      }
    }
    // A run reaching the right edge meets no change of attributes, so it is closed here. Runs do
    // not continue on the next row, because prev starts empty there.
    flush(s.Cols());
  }
  return text + "--\n" + attrs;
}

// A bare line feed moves a terminal's cursor down without returning it to the first column, so
// each line would start where the one above ended.
std::string Crlf(std::string_view s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

void ExpectGolden(const std::string& name, const std::string& got) {
  const fs::path path = fs::path(ORU_TUI_TESTDATA) / name;
  // The temporary stream is closed at the end of this statement, so the read below sees the
  // complete new file and the comparison passes. Any value of the variable turns rewriting on,
  // even an empty one.
  if (std::getenv("ORU_UPDATE_GOLDENS")) std::ofstream(path) << got;
  std::stringstream want;
  // A file that cannot be opened leaves want empty, so a missing golden file fails the comparison
  // rather than passing unnoticed.
  want << std::ifstream(path).rdbuf();
  EXPECT_EQ(got, want.str()) << name;
}

// Adds what ThreeNodes lacks: a node without trust, which lands in an "unknown" group between the
// other two, and one edge with failures beside one without.
A2ATopologyView GoldenView() {
  A2ATopologyView v = ThreeNodes();
  v.nodes.push_back({.id = "oru-d", .status = "UP"});
  v.edges = {{.caller = "oru-a", .target = "oru-b", .count = 12, .failures = 3},
             {.caller = "oru-b", .target = "oru-c", .count = 1}};
  return v;
}

TEST(A2AGoldenTest, CanvasBoxedAndFlat) {
  const A2ATopologyView v = GoldenView();
  // One width for each layout: 60 draws boxes and 30 gives one line per group.
  for (int width : {60, 30}) {
    auto lines = A2ATopologyCanvas(&v, width);
    // The screen is exactly as wide as the canvas, so a line that is too long would wrap and show
    // in the dump. Boxed, 4 nodes, 6 border lines and 2 edges make 12 lines on 13 rows.
    testkit::VtermScreen screen(width, static_cast<int>(lines.size()) + 1);
    screen.Feed(Crlf(fmt::format("{}", fmt::join(lines, "\n"))));
    ExpectGolden(fmt::format("a2a_canvas_{}.txt", width), ScreenDump(screen));
  }
}

TEST(A2AGoldenTest, TopologyFrameOnScreen) {
  A2AFixture f;
  f.m->width = 80;
  f.m->height = 30;
  f.facade.snap.a2a.topology = std::make_shared<A2ATopologyView>(GoldenView());
  f.facade.snap.a2a.serve = A2AServeView{.running = true, .pid = 42, .listening = "127.0.0.1:9000"};
  f.Adopt();
  // The slash menu is opened first, so the topology frame is opened on top of it, as when it is
  // reached from the A2A tab.
  f.Type("/");
  f.m->OpenA2ATopologyMenu();
  const std::string popup = f.m->RenderInlineMenu(76);
  // n line breaks separate n + 1 lines; the second extra row leaves a spare one at the bottom.
  const int rows = static_cast<int>(std::count(popup.begin(), popup.end(), '\n')) + 2;
  testkit::VtermScreen screen(80, rows);
  screen.Feed(Crlf(popup));
  ExpectGolden("a2a_topology_80.txt", ScreenDump(screen));
}

}  // namespace
}  // namespace oru::ui::tui
