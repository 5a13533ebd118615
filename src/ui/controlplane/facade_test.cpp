/*
 * Drives the control-plane facade from the outside and checks its answers, the files it writes and
 * the calls it passes on. TestApp stands in for the application: it has a real session store in a
 * temporary folder, while its optional services are null until a test plugs in a fake or a real
 * manager. A test usually sets fields on the port, calls the facade, then reads back the result,
 * the fake's recorded calls or the YAML on disk. Larger fixtures add background jobs, a shell
 * sandbox, agent gateway operations or an in-memory key ring. Messages are mostly compared as full
 * text, so rewording one breaks a test.
 */
#include "ui/controlplane/facade.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/config/load.h"
#include "foundation/config/trust.h"
#include "foundation/standard/envelope.h"
#include "foundation/standard/structured_error.h"
#include "platform/sandbox/manager.h"
#include "ports/memory_test_util.h"
#include "store/credentials/resolver.h"
#include "store/credentials/test_support.h"
#include "store/session/test_util.h"
#include "testkit/env_guard.h"
#include "testkit/fake_http_server.h"
#include "testkit/temp_dir.h"
#include "ui/controlplane/menu_texts.h"

namespace oru::ui::controlplane {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
namespace config = foundation::config;

// The application port over a real session store and config.yaml in a temporary home.
class TestApp : public App {
 public:
  // The session store opens under root/data in the initializer list, before the body creates home
  // and work. Both folders must exist before a test runs, because many tests open files in them
  // directly and an ofstream does not create missing parent folders.
  explicit TestApp(const fs::path& root)
      : root_(root), store_(store::session::testing::OpenStore((root / "data").string())) {
    fs::create_directories(root / "home");
    fs::create_directories(root / "work");
  }
  store::session::Manager* SessionManager() override { return store_.manager.get(); }
  // With no query service, an import reports failure even though it has already created its
  // session; ExportThenImportTheEventLog counts on exactly that.
  st::QueryService* Queries() override { return nullptr; }
  bool TurnRunning(const st::SessionID&) override { return false; }
  std::shared_ptr<base::Channel<std::string>> NoticeChannel() override { return nullptr; }
  platform::process::Manager* ProcessManager() override { return processes; }
  std::string GitBranch() override { return "main"; }
  std::shared_ptr<base::Channel<std::string>> BranchUpdates() override { return nullptr; }
  std::shared_ptr<ScheduleService> ScheduleManager() override { return scheduler; }
  std::shared_ptr<BrowserManager> BrowserMgr() override { return browser; }
  std::shared_ptr<BrowserRelayBackend> BrowserRelay() override { return relay; }
  std::shared_ptr<ComputerManager> ComputerMgr() override { return computer; }
  std::string OruDir() override { return (root_ / "home").string(); }
  std::string TargetConfigOruDir() override { return target.empty() ? OruDir() : target; }
  std::string WorkspaceRootPath() override { return (root_ / "work").string(); }
  std::string ProjectRootPath() override { return WorkspaceRootPath(); }
  // Returns a copy of cfg with a fixed revision of 1, so the number does not move when a test or
  // the facade changes the settings.
  std::pair<config::AppConfig, uint64_t> ConfigStateSnapshot() override { return {cfg, 1}; }
  // Applies just two fields of the patch to cfg. A test of another setting must therefore look in
  // config.yaml, or rely on a change that arrives through UpdateConfig, and must not expect this
  // method to have updated cfg.
  void ApplySettingsInMemory(const tui::SettingsPatch& p) override {
    if (p.show_reasoning) cfg.tui.show_reasoning = *p.show_reasoning;
    if (p.execution_preset)
      cfg.security.execution_preset = st::ExecutionPreset(*p.execution_preset);
  }
  base::Result<void> ReloadFromDisk(const base::Context&) override { return base::Ok(); }
  // Runs the change directly on cfg, so whatever the callback edits is visible to the test as soon
  // as the facade call returns.
  void UpdateConfig(const std::function<void(config::AppConfig&)>& change) override { change(cfg); }
  store::credentials::AggregateResolver* CredentialStore() override { return credentials.get(); }
  ports::MemoryService* MemorySvc() override { return memory; }
  std::vector<ProviderState> Providers() override { return providers; }
  std::vector<st::Model> Models() override { return models; }
  base::Result<st::Workspace> WorkspaceByPath(const std::string&) override {
    return base::Error::New("no workspaces");
  }
  base::Result<std::map<std::string, st::WorkspaceRef>> SessionWorkspaces() override {
    return base::Error::New("no workspaces");
  }
  st::ExecutionPreset LaunchWorkspaceExecutionPreset() override { return {}; }
  // Keeps the preset in a list instead of a store, which lets a test prove that the preset went to
  // the workspace and not into config.yaml.
  base::Result<void> PersistWorkspaceExecutionPreset(const st::ExecutionPreset& p) override {
    presets.push_back(p.String());
    return base::Ok();
  }
  base::Result<void> BindLaunchWorkspace(const st::SessionID&) override { return base::Ok(); }
  base::Result<void> DeleteSession(const base::Context&, const st::SessionID&) override {
    return base::Ok();
  }
  std::string SandboxReason() override { return ""; }
  std::optional<st::ExecutionPolicySnapshot> CurrentPolicy() override { return std::nullopt; }
  // Notes the folder asked about before handing back the one scripted policy; the shell tests use
  // the list to check that the policy was looked up for the workspace root.
  st::ExecutionPolicySnapshot WorkspacePolicyForPath(const std::string& dir) override {
    policy_dirs.push_back(dir);
    return policy;
  }
  st::SandboxManager* SandboxMgr() override { return sandbox; }
  base::Result<std::string> SandboxType(const st::ExecutionPolicySnapshot&) override {
    return base::Error::New("no sandbox manager");
  }

  // Makes a session through the real manager and returns just its id. The tests reopen the session
  // by id when they need its events.
  st::SessionID Create(std::string title) {
    return store_.manager->CreateSession(base::Context::Background(), title).value()->ID();
  }

  // From here on the fields are the test's controls. The service pointers start out null, which is
  // how the tests get the "unavailable" answers; raw pointers are not owned, so the test must keep
  // their targets alive while the facade is used.
  config::AppConfig cfg = config::DefaultAppConfig();
  std::vector<ProviderState> providers;
  std::vector<st::Model> models;
  std::vector<std::string> presets;
  platform::process::Manager* processes = nullptr;
  st::SandboxManager* sandbox = nullptr;
  st::ExecutionPolicySnapshot policy;
  std::vector<std::string> policy_dirs;
  ports::MemoryService* memory = nullptr;
  std::shared_ptr<store::credentials::AggregateResolver> credentials;
  std::string target;  // the folder whose config.yaml takes settings; empty: the home folder
  std::shared_ptr<ScheduleService> scheduler;
  std::shared_ptr<BrowserManager> browser;
  std::shared_ptr<BrowserRelayBackend> relay;
  std::shared_ptr<ComputerManager> computer;

 private:
  fs::path root_;
  store::session::testing::Store store_;
};

// Member order matters: the folder is made first, then the port over it, then the facade over the
// port, and they are destroyed in reverse. GoogleTest builds a new fixture for each test, so no
// files or sessions carry over.
struct FacadeFixture : ::testing::Test {
  testkit::TempDir dir;
  TestApp app{dir.Path()};
  Facade facade{&app};
  base::Context ctx = base::Context::Background();
};

// A null application must give an error or an empty answer and never a dereference. The wording
// differs by group: settings, commands and the session store each have their own message.
TEST(FacadeTest, WithoutAnApplicationEveryServiceSaysSo) {
  Facade f(nullptr);
  auto ctx = base::Context::Background();
  EXPECT_EQ(f.Snapshot(ctx).error().Message(), "application settings are unavailable");
  EXPECT_EQ(f.ApplySettings(ctx, {}).error().Message(), "application settings are unavailable");
  EXPECT_EQ(f.ExecuteSlash(ctx, {.action = "name"}).error().Message(),
            "application command service is unavailable");
  EXPECT_EQ(f.DeleteSession(ctx, st::SessionID("ses_x")).error().Message(),
            "session store is unavailable");
  EXPECT_EQ(f.NewSession(ctx).error().Message(), "session store is unavailable");
  EXPECT_FALSE(f.TurnRunning(st::SessionID("ses_x")));
  EXPECT_EQ(f.Notifications(), nullptr);
  EXPECT_EQ(f.BranchUpdates(), nullptr);
}

TEST_F(FacadeFixture, SnapshotListsProvidersModelsAndSessions) {
  // Listed out of id order on purpose: zeta, ollama, openai must come back as ollama, openai,
  // zeta. Each has a different credential flag, so the indexes used below also say which kind of
  // provider is being checked.
  app.providers = {{.id = "zeta", .name = "Zeta", .configured = true},
                   {.id = "ollama", .name = "Ollama", .credential_free = true},
                   {.id = "openai", .name = "OpenAI", .managed_credential = true}};
  // Three models, of which one may survive: zeta/b is current and its provider is configured,
  // zeta/a is dropped as deprecated, and openai/c is dropped because its provider is not
  // configured.
  st::Model keep, old, unconfigured;
  keep.ref = st::ParseModelRef("zeta/b");
  old.ref = st::ParseModelRef("zeta/a");
  old.status = "deprecated";
  unconfigured.ref = st::ParseModelRef("openai/c");
  app.models = {keep, old, unconfigured};
  app.Create("first");
  app.Create("second");
  auto s = facade.Snapshot(ctx);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->providers.size(), 3u);
  EXPECT_EQ(s->providers[0].id, "ollama");  // by id
  EXPECT_FALSE(s->providers[0].supports_api_key);
  // Index 1 is openai after sorting. Its managed credential is what makes it an account provider
  // that can be logged out of.
  EXPECT_TRUE(s->providers[1].supports_account && s->providers[1].can_logout);
  ASSERT_EQ(s->models.size(), 1u);
  EXPECT_EQ(s->models[0].ref.model_id.String(), "b");
  ASSERT_EQ(s->sessions.size(), 2u);
  EXPECT_EQ(s->scrollbar, "default");
  EXPECT_EQ(s->sandbox_type, "unavailable");  // no policy store
  EXPECT_EQ(s->filesystem, "Workspace RW");
  EXPECT_EQ(s->workspace_sandbox_type, "");
  EXPECT_EQ(s->working_directory, (dir.Path() / "work").string());
}

TEST_F(FacadeFixture, ApplySettingsWritesTheFileKeepingComments) {
  {
    // The inner block closes the stream, and so flushes the text, before the facade reads the
    // file.
    std::ofstream f(dir.Path() / "home" / "config.yaml");
    f << "# my settings\ntui:\n  theme: dark  # the dark one\n";
  }
  // The two fields take different routes. The reasoning switch must reach both config.yaml and the
  // returned snapshot, while the preset must reach the port's list and stay out of the file.
  tui::SettingsPatch p;
  p.show_reasoning = true;
  p.execution_preset = "request-approval";
  auto s = facade.ApplySettings(ctx, p);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->show_reasoning);
  EXPECT_EQ(app.presets, std::vector<std::string>{"request-approval"});
  std::ifstream in(dir.Path() / "home" / "config.yaml");
  std::string yaml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Both a comment on its own line and one trailing a value must survive, which rules out a plain
  // parse and dump of the YAML.
  EXPECT_NE(yaml.find("# my settings"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("# the dark one"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("show_reasoning: true"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("execution_preset"), std::string::npos) << yaml;  // the workspace's

  // A soft threshold above the hard one moves the others up; all three are written.
  app.cfg.context.hard_threshold = 0.85;
  app.cfg.context.emergency_threshold = 0.95;
  tui::SettingsPatch t;
  // The request of 0.97 lies above both the hard limit of 0.85 and the emergency limit of 0.95, so
  // the three cannot keep their order unless the others move.
  t.compaction_threshold = 0.97;
  ASSERT_TRUE(facade.ApplySettings(ctx, t));
  std::ifstream again(dir.Path() / "home" / "config.yaml");
  yaml.assign((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  // The texts looked for are 0.95, 0.99 and 1.00, not the 0.97 that was asked for. The search only
  // proves that each number is somewhere in the file; it does not tie a number to a key.
  for (std::string want : {"0.95", "0.99", "1.00"}) {
    EXPECT_NE(yaml.find(want), std::string::npos) << want << "\n" << yaml;
  }
}

TEST_F(FacadeFixture, SessionReferences) {
  auto a = app.Create("Release notes");
  auto b = app.Create("Other");
  // The reference may be an id with blanks around it, a title in different letter case, or the
  // start of an id. Cutting the last two characters of b still leaves enough to tell it from a.
  EXPECT_EQ(facade.ResolveSessionID(ctx, "  " + a.String() + " ").value(), a);
  EXPECT_EQ(facade.ResolveSessionID(ctx, "release NOTES").value(), a);
  EXPECT_EQ(facade.ResolveSessionID(ctx, b.String().substr(0, b.String().size() - 2)).value(), b);
  EXPECT_EQ(facade.ResolveSessionID(ctx, "   ").error().Message(),
            "session identifier cannot be empty");
  // Both ids begin with "ses_", so this prefix fits two sessions. The answer must be an error with
  // the count, not a silent pick of one of them.
  auto amb = facade.ResolveSessionID(ctx, "ses_");
  ASSERT_FALSE(amb);
  EXPECT_EQ(amb.error().Message(), "ambiguous session prefix \"ses_\" matches 2 sessions");
  // A text that matches no session is returned unchanged as an id and is not an error here, so a
  // caller cannot take success as proof that the session exists.
  EXPECT_EQ(facade.ResolveSessionID(ctx, "nothing").value(), st::SessionID("nothing"));
}

TEST_F(FacadeFixture, SlashActions) {
  auto id = app.Create("Start");
  // The blanks around the new name are trimmed before it is stored. The next call leaves out the
  // argument, which turns the same action into a read of the current name.
  auto named = facade.ExecuteSlash(ctx, {.action = "name", .session_id = id, .argument = " New "});
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(named->message, "✓ Session renamed to New");
  EXPECT_EQ(facade.ExecuteSlash(ctx, {.action = "name", .session_id = id})->message,
            "Session name: New");
  auto info = facade.ExecuteSlash(ctx, {.action = "session", .session_id = id, .argument = "info"});
  ASSERT_TRUE(info) << info.error().Message();
  // The heading, name and database lines must open the text in this order; the token and cost
  // lines are only searched for, so other lines may stand between.
  EXPECT_TRUE(info->message.starts_with("Session\n  name: New\n  db: oru.db\n")) << info->message;
  EXPECT_NE(info->message.find("  tokens: unavailable\n  cost: unavailable"), std::string::npos);
  // Action names are matched with their case: "export" is a known action, and "Export" is refused
  // with the name quoted as it was typed.
  EXPECT_EQ(facade.ExecuteSlash(ctx, {.action = "Export"}).error().Message(),
            "unsupported slash action \"Export\"");
  // This argument is not trimmed, unlike a session name: " trusted" with its leading blank gets
  // the usage text instead of changing the trust of the project.
  EXPECT_EQ(facade.ExecuteSlash(ctx, {.action = "trust", .argument = " trusted"}).error().Message(),
            "usage: /trust [trusted|untrusted]");
  {
    // A changelog holding nothing but blanks must read the same as one without entries.
    std::ofstream f(dir.Path() / "work" / "CHANGELOG.md");
    f << "  \n";
  }
  EXPECT_EQ(facade.ExecuteSlash(ctx, {.action = "changelog"})->message,
            "Oru\nNo packaged changelog entries were found.");
}

TEST_F(FacadeFixture, ExportThenImportTheEventLog) {
  auto id = app.Create("Trip");
  // The relative path is taken from the workspace, the missing notes folder is created, and the
  // extension selects the event log format whatever its letter case.
  auto path = facade.ExportSession(ctx, id, "notes/run.JSONL");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, (dir.Path() / "work" / "notes" / "run.JSONL").string());
  // Masking with perms::all compares the whole mode, so the export must be readable and writable
  // by its owner and closed to group and others (0600).
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Exports to the same path again through the slash command, so an existing file must be replaced
  // and not refused.
  auto done = facade.ExecuteSlash(
      ctx, {.action = "export", .session_id = id, .argument = "notes/run.JSONL"});
  EXPECT_EQ(done->message, "✓ Exported session to " + *path);

  // Imported twice: each a new session of the same title. Blank lines before the log are fine.
  {
    // Builds a copy of the log with an empty line and a line of blanks in front. The block closes
    // both streams before the import reads the copy.
    std::ifstream in(*path);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(dir.Path() / "work" / "padded.jsonl");
    out << "\n  \n" << log;
  }
  // One source is an absolute path and the other a name relative to the workspace. With the
  // session that was exported, the two imports make three sessions.
  for (std::string source : {*path, std::string("padded.jsonl")}) {
    auto slash = facade.ExecuteSlash(ctx, {.action = "import", .argument = source});
    // No query service here: the projection call fails after the session is made.
    EXPECT_FALSE(slash);
  }
  auto listed = app.SessionManager()->ListSessions(ctx).value();
  ASSERT_EQ(listed.size(), 3u);
  for (const auto& s : listed) EXPECT_EQ(s.title, "Trip");

  // Each case pairs a file's content with a fragment of the expected error. The 70 x's are quoted
  // back as 60, so a long first line cannot fill the message. The two large cases work out as
  // follows: the opening text is 6 bytes and the brace 1, so (16 MiB - 7) blanks give a line of
  // exactly 16 MiB, and one more blank passes the limit. The first of them must fail on event 2,
  // which shows that its long line was accepted.
  struct Bad {
    std::string text, want;
  } bad[] = {
      {"<!DOCTYPE html><html>", "is an HTML transcript; /import reads JSONL event logs only"},
      {"# Session", "looks like a Markdown transcript"},
      {std::string(70, 'x'), "(first line: \"" + std::string(60, 'x') + "\")"},
      {"\n\n", "session import contains no events"},
      {"{\"v\":1}\nnot json", "parse JSONL event "},
      // A line of 16 MiB is read whole; one byte more is refused.
      {"{\"v\":1" + std::string((16u << 20) - 7, ' ') + "}\nnot json", "parse JSONL event 2:"},
      {"{\"v\":1" + std::string((16u << 20) - 6, ' ') + "}\n", "a line is longer than 16 MiB"},
  };
  for (const auto& b : bad) {
    {
      // Scoped so that the file is complete on disk before the import; each pass truncates what
      // the previous one wrote.
      std::ofstream out(dir.Path() / "work" / "bad.jsonl");
      out << b.text;
    }
    auto r = facade.ImportSession(ctx, "bad.jsonl");
    ASSERT_FALSE(r) << b.text;
    EXPECT_NE(r.error().Message().find(b.want), std::string::npos) << r.error().Message();
  }
  // The count is still three: a refused file must not leave an empty or partial session behind.
  EXPECT_EQ(app.SessionManager()->ListSessions(ctx).value().size(), 3u);
}

TEST_F(FacadeFixture, ExportAsAPageEscapesWhatItInserts) {
  // The title would close the title element and start a script if it were inserted as it stands,
  // which makes it a direct test of the escaping.
  auto id = app.Create("</title><script>alert(1)</script>");
  auto done = facade.ExecuteSlash(ctx, {.action = "export", .session_id = id});
  ASSERT_TRUE(done) << done.error().Message();
  // Without an argument the export picks the name itself, from the session id with .html, and puts
  // it in the workspace folder.
  const fs::path page = dir.Path() / "work" / ("oru-session-" + id.String() + ".html");
  EXPECT_EQ(done->message, "✓ Exported session to " + page.string() +
                               " (HTML transcript; a .jsonl path writes a copy /import can read)");
  std::ifstream in(page);
  std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(html.starts_with("<!doctype html><html><head><meta charset=\"utf-8\"><title>"))
      << html;
  // The first check shows that no raw script tag is left; the second that the title is present in
  // escaped form, so dropping the title altogether would not pass.
  EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
  EXPECT_NE(html.find("&lt;/title&gt;&lt;script&gt;"), std::string::npos);
  // The dot belongs to the folder and the file has no extension. The path must be kept as given,
  // with nothing appended and with the folder created.
  EXPECT_TRUE(facade.ExportSession(ctx, id, "a.d/file").value().ends_with("a.d/file"));
  EXPECT_TRUE(fs::exists(dir.Path() / "work" / "a.d" / "file"));
  // Feeds the page back to the importer: an HTML transcript must be recognised and refused and not
  // parsed line by line as JSON.
  auto again = facade.ImportSession(ctx, page.string());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("is an HTML transcript"), std::string::npos);
}

TEST_F(FacadeFixture, Drafts) {
  // The id has slashes in it, yet the draft is expected at drafts/ses_x.json. Just the last path
  // element is used, so an id cannot place a file outside the drafts folder.
  const st::SessionID id("a/b/ses_x");
  // The marker in the text, the paste's key and the counter all say 3. They have to come back
  // together, or the marker would point to no pasted text.
  tui::ComposerDraft d{
      .input = "hello [paste #3]", .cursor = 5, .pastes = {{3, "big"}}, .paste_counter = 3};
  ASSERT_TRUE(facade.SaveDraft(ctx, id, d));
  const fs::path file = dir.Path() / "home" / "drafts" / "ses_x.json";
  ASSERT_TRUE(fs::exists(file));
  auto back = facade.LoadDraft(ctx, id).value();
  EXPECT_EQ(back.input, d.input);
  EXPECT_EQ(back.cursor, 5u);
  EXPECT_EQ(back.pastes, d.pastes);
  EXPECT_EQ(back.paste_counter, 3);

  // A cursor position alone is not a draft, so saving this one deletes the file left by the
  // previous save. Clearing afterwards succeeds although there is nothing left to remove.
  ASSERT_TRUE(facade.SaveDraft(ctx, id, {.cursor = 4}));  // nothing worth keeping
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(facade.ClearDraft(ctx, id));
  {
    // Damaged JSON must load as an empty draft and not as an error, so a broken file does not
    // block the composer.
    std::ofstream f(file);
    f << "{broken";
  }
  EXPECT_EQ(facade.LoadDraft(ctx, id)->input, "");
  // The last path element of this id is "..", which names the parent folder, so it is refused
  // instead of being turned into a file name.
  EXPECT_EQ(facade.SaveDraft(ctx, st::SessionID(".."), d).error().Message(),
            "invalid session id \"..\"");
}

// The schedules menu's rows, at a fixed moment in UTC.
TEST(ScheduleRowsTest, Labels) {
  // The labels show local time. TZ is set and tzset called before any formatting, so the expected
  // texts hold on a machine in another zone.
  testkit::EnvGuard env;
  env.Set("TZ", "UTC");
  tzset();
  using namespace std::chrono;
  const base::TimePoint now = sys_days{2025y / March / 7} + 6h + 5min;  // Mar 7 06:05
  auto at = [&](base::Duration d) { return std::optional<base::TimePoint>(now + d); };
  // A row's next run against its label. Counts are rounded down: 59min 59s gives 59m and 47h 59min
  // gives 47h, and the change to days comes at exactly 48h. A time that is now or past shows the
  // bare date, without "in".
  struct Case {
    std::optional<base::TimePoint> next;
    std::string want;
  } nexts[] = {
      {std::nullopt, "not scheduled"},
      {at(3h), "in 3h (Mar 7 09:05)"},
      {at(59s), "in under a minute (Mar 7 06:05)"},
      {at(59min + 59s), "in 59m (Mar 7 07:04)"},
      {at(47h + 59min), "in 47h (Mar 9 06:04)"},
      {at(48h), "in 2d (Mar 9 06:05)"},
      {at(0s), "Mar 7 06:05"},
      {at(-2h), "Mar 7 04:05"},
  };
  // A new schedule for each case, so just the next run time differs between them.
  for (const auto& c : nexts) {
    store::database::Schedule s;
    s.NextRunAt = c.next;
    EXPECT_EQ(ScheduleMenuItemOf(s, "", now).next, c.want);
  }

  // A schedule with a blank name, prompt text with mixed white space, and Enabled left at its
  // default, which the row reports as paused. The expected prompt shows runs of blanks, tabs and
  // line feeds becoming one space, with the ends trimmed.
  store::database::Schedule s;
  s.ID = "sch_1";
  s.Name = "  \t ";
  s.Prompt = "check\n  the\tbuild ";
  s.LastStatus = "failed";
  auto row = ScheduleMenuItemOf(s, "0 9 * * *", now);
  EXPECT_EQ(row.name, "Untitled schedule");
  EXPECT_EQ(row.state, "paused · last failed");
  EXPECT_EQ(row.prompt, "check the build");
  EXPECT_EQ(row.when, "0 9 * * *");
  EXPECT_EQ(row.target, "new session");
  // Once it is enabled and has no last status, the state is the bare word, without the separator
  // and the "last" part.
  s.Enabled = true;
  s.LastStatus.clear();
  EXPECT_EQ(ScheduleMenuItemOf(s, "", now).state, "active");

  // The session id is trimmed and then cut to its first 8 characters: " ses_1234567890 " becomes
  // ses_1234. A shorter id is shown whole, and one of only blanks falls back to "existing
  // session".
  s.Target = {.Mode = "session", .SessionID = " ses_1234567890 "};
  EXPECT_EQ(ScheduleMenuItemOf(s, "", now).target, "session ses_1234");
  s.Target.SessionID = "ses";
  EXPECT_EQ(ScheduleMenuItemOf(s, "", now).target, "session ses");
  s.Target.SessionID = " ";
  EXPECT_EQ(ScheduleMenuItemOf(s, "", now).target, "existing session");

  // Cut by characters, not bytes.
  s.Prompt = std::string(159, 'a') + "éé";
  // The prompt had 161 characters, one over the limit of 160, so 159 are kept and the ellipsis
  // takes the last place. The next case has exactly 160 characters but 161 bytes and must stay
  // whole.
  EXPECT_EQ(ScheduleMenuItemOf(s, "", now).prompt, std::string(159, 'a') + "…");
  s.Prompt = std::string(159, 'a') + "é";
  EXPECT_EQ(ScheduleMenuItemOf(s, "", now).prompt, s.Prompt);
}

// A scheduler that knows one schedule, sch_1, for running and updating. It records what it was
// asked, so a test can check the arguments as well as the text the facade builds from the answer.
class FakeScheduler : public ScheduleService {
 public:
  base::Result<std::vector<store::database::Schedule>> List(
      const base::Context&, const store::database::Filter& f) override {
    filters.push_back(f);
    if (fail) return base::Error::New("database is locked");
    return schedules;
  }
  base::Result<store::database::Run> RunNow(const base::Context&, const std::string& id) override {
    if (id != "sch_1") return base::Error::New("schedule not found");
    return store::database::Run{.ID = "run_42", .ScheduleID = id};
  }
  // The call is recorded before the id is checked, so updates also contains the attempts that
  // fail.
  base::Result<void> Update(const base::Context&, const std::string& id,
                            const ScheduleUpdate& u) override {
    updates.emplace_back(id, u.enabled);
    if (id != "sch_1") return base::Error::New("schedule not found");
    return base::Ok();
  }
  base::Result<void> Delete(const base::Context&, const std::string& id) override {
    deleted.push_back(id);
    return base::Ok();
  }
  // The prefix makes it visible that a row's text came from the scheduler's description and not
  // straight from the cron field.
  std::string DescribeTrigger(const store::database::Trigger& t) override { return "when " + t.Cron; }

  std::vector<store::database::Schedule> schedules;
  bool fail = false;
  std::vector<store::database::Filter> filters;
  std::vector<std::pair<std::string, std::optional<bool>>> updates;
  std::vector<std::string> deleted;
};

TEST_F(FacadeFixture, SchedulesGoThroughTheScheduler) {
  // Runs the same checks twice, over a port that has no scheduler and over no port at all. The
  // cast is needed because a bare nullptr beside &facade would stop the compiler from deducing the
  // list's type.
  for (auto* f : {&facade, static_cast<Facade*>(nullptr)}) {
    Facade none(nullptr);
    Facade& use = f ? *f : none;
    EXPECT_EQ(use.Schedules(ctx).error().Message(), "scheduling is unavailable");
    EXPECT_EQ(use.RunScheduleNow(ctx, "sch_1").error().Message(), "scheduling is unavailable");
    EXPECT_EQ(use.SetScheduleEnabled(ctx, "sch_1", true).error().Message(),
              "scheduling is unavailable");
    EXPECT_EQ(use.DeleteSchedule(ctx, "sch_1").error().Message(), "scheduling is unavailable");
  }

  auto scheduler = std::make_shared<FakeScheduler>();
  app.scheduler = scheduler;
  // sch_2 comes before sch_1 here, so a facade that sorted the rows by id would be caught.
  scheduler->schedules = {{.ID = "sch_2", .Name = "Newer"}, {.ID = "sch_1", .Name = "Older"}};
  scheduler->schedules[1].Trigger.Cron = "0 9 * * *";
  auto rows = facade.Schedules(ctx);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "sch_2");  // the store's order
  EXPECT_EQ((*rows)[1].when, "when 0 9 * * *");
  // One listing must cause one query, over all workspaces, with paused schedules included and a
  // limit of 200. Without the disabled ones the menu could not offer to resume a schedule.
  ASSERT_EQ(scheduler->filters.size(), 1u);
  EXPECT_EQ(scheduler->filters[0].WorkspaceID, std::nullopt);
  EXPECT_TRUE(scheduler->filters[0].IncludeDisabled);
  EXPECT_EQ(scheduler->filters[0].Limit, 200);
  scheduler->fail = true;
  EXPECT_EQ(facade.Schedules(ctx).error().Message(), "database is locked");

  EXPECT_EQ(facade.RunScheduleNow(ctx, "sch_1").value(), "Run run_42 queued");
  EXPECT_EQ(facade.RunScheduleNow(ctx, "sch_9").error().Message(), "schedule not found");
  // The boolean is also what picks the message: false gives "paused" and true gives "resumed". For
  // an unknown id the scheduler's own error comes through unchanged.
  EXPECT_EQ(facade.SetScheduleEnabled(ctx, "sch_1", false).value(), "Schedule paused");
  EXPECT_EQ(facade.SetScheduleEnabled(ctx, "sch_1", true).value(), "Schedule resumed");
  EXPECT_EQ(facade.SetScheduleEnabled(ctx, "sch_9", true).error().Message(),
            "schedule not found");
  EXPECT_EQ(scheduler->updates.front(), std::pair("sch_1"s, std::optional<bool>(false)));
  EXPECT_TRUE(facade.DeleteSchedule(ctx, "sch_1").has_value());
  EXPECT_EQ(scheduler->deleted, std::vector<std::string>{"sch_1"});
}

// Serves as both the manager and the session it hands out, so one object holds the scripted status
// and tabs together with the recorded owners and deadline.
class FakeBrowser : public BrowserManager, public BrowserSession {
 public:
  BrowserStatus Status() override { return status; }
  base::Result<std::shared_ptr<BrowserSession>> SessionFor(const std::string& owner) override {
    owners.push_back(owner);
    // Uses the aliasing constructor with an empty owner: the pointer is valid but owns nothing, so
    // releasing the session does not delete this object. The test must keep the fake alive for as
    // long as the session is in use.
    return std::shared_ptr<BrowserSession>(std::shared_ptr<void>(), this);
  }
  base::Result<std::vector<BrowserTab>> Tabs(const base::Context& c) override {
    // Stores the deadline of the context it receives, so the test can check that the facade put a
    // time limit on the call.
    deadline = c.Deadline();
    return tabs;
  }
  BrowserStatus status;
  std::vector<BrowserTab> tabs;
  std::vector<std::string> owners;
  std::optional<base::SteadyPoint> deadline;
};

class FakeRelay : public BrowserRelayBackend {
 public:
  void RegeneratePairing() override { ++rotations; }
  int rotations = 0;
};

class FakeComputer : public ComputerManager {
 public:
  ComputerStatus Status() override { return status; }
  // Changes the helper status only on success, so a status text that says "running" must have been
  // read after the restart.
  base::Result<void> RestartHelper(const base::Context& c) override {
    deadline = c.Deadline();
    if (!restart_error.empty()) return base::Error::New(restart_error);
    status.helper_status = "running";
    return base::Ok();
  }
  ComputerStatus status;
  std::string restart_error;
  std::optional<base::SteadyPoint> deadline;
};

TEST_F(FacadeFixture, BrowserAndComputerWithoutTheirManagers) {
  Facade none(nullptr);
  // Two ways of having no manager must give the same answers. Status calls succeed with a
  // "disabled" text, pairing returns an empty text, and the calls that need a running manager
  // fail.
  for (Facade* f : {&facade, &none}) {
    EXPECT_EQ(f->BrowserStatusText(ctx).value(),
              "Browser: disabled (enable via /browser → Enable / Disable)");
    EXPECT_EQ(f->BrowserTabsText(ctx).error().Message(), "browser is disabled");
    EXPECT_EQ(f->BrowserPairingText(ctx).value(), "");
    EXPECT_EQ(f->BrowserRegeneratePairing(ctx).error().Message(), "browser is disabled");
    EXPECT_EQ(f->ComputerStatusText(ctx).value(),
              "Computer: disabled (enable via /computer → Enable / Disable)\n"
              "Native helper: available on this build (darwin/windows/linux)");
    EXPECT_EQ(f->ComputerRestartHelper(ctx).error().Message(), "computer disabled");
  }
  auto s = facade.Snapshot(ctx).value();
  EXPECT_FALSE(s.browser_relay_live);
  EXPECT_FALSE(s.computer_helper_live);
}

TEST_F(FacadeFixture, BrowserReadOutsAndActions) {
  auto browser = std::make_shared<FakeBrowser>();
  auto relay = std::make_shared<FakeRelay>();
  app.browser = browser;
  app.relay = relay;
  app.cfg.browser.behavior.timeout_seconds = 20;

  // In the disabled state the endpoint, browser and profile lines are left out, and listing tabs
  // is refused before a session is asked for.
  browser->status = {.state = "disabled", .tabs = 0};
  EXPECT_EQ(facade.BrowserStatusText(ctx).value(),
            "Enabled: false\nBackend: relay\nConnection: disabled\nTabs: 0\nAttached Tabs: 0\n");
  EXPECT_EQ(facade.BrowserTabsText(ctx).error().Message(),
            "browser extension not connected; start Oru and reload the extension");

  // The profile is left unset: its line is still printed, with nothing after the label. The last
  // error adds a line of its own at the end.
  browser->status = {.state = "connected",
                     .endpoint = "ws://127.0.0.1:9222",
                     .browser_kind = "chromium",
                     .tabs = 2,
                     .attached_tabs = 1,
                     .last_error = "tab closed"};
  EXPECT_EQ(facade.BrowserStatusText(ctx).value(),
            "Enabled: true\nBackend: relay\nConnection: connected\nEndpoint: ws://127.0.0.1:9222\n"
            "Browser: chromium\nProfile: \nTabs: 2\nAttached Tabs: 1\nLast error: tab closed\n");
  EXPECT_EQ(facade.BrowserTabsText(ctx).value(), "(no open tabs)\n");
  // t2 stands before t1 to show that the tabs are printed in the order the browser returned them,
  // one per line.
  browser->tabs = {{"t2", "Docs", "https://docs.example"}, {"t1", "Home", "https://example"}};
  EXPECT_EQ(facade.BrowserTabsText(ctx).value(),
            "[t2] Docs — https://docs.example\n[t1] Home — https://example\n");
  // The owner key is "tui:" followed by the workspace path, so the session is tied to this front
  // end and this folder.
  EXPECT_EQ(browser->owners.back(), "tui:" + (dir.Path() / "work").string());
  ASSERT_TRUE(browser->deadline);  // the browser section's time-out bounds the listing
  // The deadline was set before this moment, so the time left can be at most 20 s. An upper bound
  // avoids depending on how fast the machine is.
  EXPECT_LE(*browser->deadline - std::chrono::steady_clock::now(), std::chrono::seconds(20));

  EXPECT_EQ(facade.BrowserPairingText(ctx).value(),
            "Authorization: automatic via the Oru native messaging host\nStart Oru, then reload "
            "the extension once after upgrading. No endpoint or pairing token is required.");
  EXPECT_EQ(facade.BrowserRegeneratePairing(ctx).value(),
            "Browser authorization rotated. The extension will reconnect automatically.");
  EXPECT_EQ(relay->rotations, 1);
  auto s = facade.Snapshot(ctx).value();
  EXPECT_TRUE(s.browser_relay_live);
  EXPECT_EQ(s.browser.behavior.timeout_seconds, 20);
}

TEST_F(FacadeFixture, ComputerStatusAndHelperRestart) {
  auto computer = std::make_shared<FakeComputer>();
  app.computer = computer;
  // Nothing is degraded and the optional texts are empty, so the status must have exactly these
  // ten lines and no line feed at the end.
  computer->status = {.enabled = true,
                      .helper_status = "not_started",
                      .platform = "linux",
                      .backend = "native_helper",
                      .accessibility = "granted",
                      .screen_capture = "granted",
                      .keyboard = "ok",
                      .pointer = "ok",
                      .background_input = "no",
                      .vision = "on"};
  const std::string ten =
      "Enabled: true\nHelper: not_started\nPlatform: linux\nBackend: native_helper\n"
      "Accessibility: granted\nScreen Capture: granted\nKeyboard: ok\nPointer: ok\n"
      "Background Input: no\nVision: on";
  EXPECT_EQ(facade.ComputerStatusText(ctx).value(), ten);
  // Each field set here adds one line after the first ten, in the fixed order desktop, display
  // server, overall, permission detail, last error. The degraded parts are joined with a comma and
  // a blank.
  computer->status.degraded = {"pointer", "vision"};
  computer->status.desktop = "GNOME";
  computer->status.display_server = "wayland";
  computer->status.permission_detail = "portal refused";
  computer->status.last_error = "helper exited";
  EXPECT_EQ(facade.ComputerStatusText(ctx).value(),
            ten +
                "\nDesktop: GNOME\nDisplay Server: wayland\nOverall: Degraded — missing: pointer, "
                "vision\nPermission Detail: portal refused\nLast Error: helper exited");

  // Resetting the status makes Enabled false, and the restart then sets the helper to running.
  // Seeing both in one text shows that it was built from the status after the restart.
  computer->status = {};
  auto restarted = facade.ComputerRestartHelper(ctx);
  ASSERT_TRUE(restarted) << restarted.error().Message();
  EXPECT_TRUE(restarted->starts_with(
      "Computer helper restarted. Previous element refs and frame IDs are invalid.\nEnabled: "
      "false\nHelper: running\n"))
      << *restarted;
  ASSERT_TRUE(computer->deadline);
  // The restart has a limit of its own, at most 15 s from now, and does not take the browser
  // section's setting.
  EXPECT_LE(*computer->deadline - std::chrono::steady_clock::now(), std::chrono::seconds(15));
  computer->restart_error = "helper did not answer";
  EXPECT_EQ(facade.ComputerRestartHelper(ctx).error().Message(), "helper did not answer");
  // The helper counts as live because a computer manager is present, even though the last restart
  // failed.
  EXPECT_TRUE(facade.Snapshot(ctx).value().computer_helper_live);
}

// A whole section from the menus replaces the one in config.yaml; it wins over the switch.
TEST_F(FacadeFixture, ApplySettingsWritesBrowserAndComputerSections) {
  // Starts from the full current sections and changes a few fields, as the patch carries whole
  // sections and not single values.
  auto browser = app.cfg.browser;
  browser.enabled = false;
  browser.policy.uploads = "ask";
  browser.behavior.timeout_seconds = 60;
  auto computer = app.cfg.computer;
  computer.backend = "native_helper";
  computer.safety.approval_for_clipboard_write = true;
  // The switch says on and the section says off. The file must end with off, which shows which of
  // the two has the last word.
  tui::SettingsPatch p;
  p.browser_enabled = true;
  p.browser_config = browser;
  p.computer_config = computer;
  ASSERT_TRUE(facade.ApplySettings(ctx, p).has_value());
  // Loads the file through the real config reader, so the test also proves that what was written
  // parses back into the same settings.
  auto written = config::LoadConfigFile((dir.Path() / "home" / "config.yaml").string());
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_FALSE(written->browser.enabled);
  EXPECT_EQ(written->browser.policy.uploads, "ask");
  EXPECT_EQ(written->browser.behavior.timeout_seconds, 60);
  EXPECT_EQ(written->computer.backend, "native_helper");
  EXPECT_TRUE(written->computer.safety.approval_for_clipboard_write);
}

// A credential is managed if it is a key ring entry under the service "oru" or a file below the
// home's credentials folder. Paths are compared element by element, not as text.
TEST(FacadeTest, ManagedCredentialsByPathElements) {
  auto keyring = [](std::string service) {
    config::SecretRef r;
    r.Source = config::kSourceKeyring;
    r.Service = std::move(service);
    return r;
  };
  auto file = [](std::string path) {
    config::SecretRef r;
    r.Source = config::kSourceFile;
    r.Path = std::move(path);
    return r;
  };
  EXPECT_TRUE(IsOruManagedCredential(keyring("oru"), "/h"));
  EXPECT_FALSE(IsOruManagedCredential(keyring("other"), "/h"));
  EXPECT_TRUE(IsOruManagedCredential(file("/h/credentials/openai"), "/h"));
  // Doubled slashes, a "." element and a slash at the end of the home path make no difference to
  // the match.
  EXPECT_TRUE(IsOruManagedCredential(file("/h//credentials/./openai"), "/h/"));
  // A text prefix test would accept credentials-old, and one that ignored ".." would accept a path
  // that leaves the folder again. The folder itself is not a credential either; something must lie
  // below it.
  EXPECT_FALSE(IsOruManagedCredential(file("/h/credentials-old/openai"), "/h"));
  EXPECT_FALSE(IsOruManagedCredential(file("/h/credentials/../keys/openai"), "/h"));
  EXPECT_FALSE(IsOruManagedCredential(file("/h/credentials"), "/h"));
  EXPECT_FALSE(IsOruManagedCredential(config::SecretRef{}, "/h"));
}

// The application's A2A operations, scripted.
class FakeA2A : public A2AOperations {
 public:
  A2AStatus Status() override { return status; }
  std::shared_ptr<const tui::A2ATopologyView> TopologyView(const base::Context&) override {
    return topology;
  }
  base::Result<void> ApplyA2APatch(const base::Context&, const config::A2APatch& p) override {
    // Recorded before the scripted failure, so a patch that was refused still counts as handed
    // over.
    patches.push_back(p);
    if (!fail.empty()) return base::Error::New(fail);
    return base::Ok();
  }
  base::Result<A2AServeState> StartA2AGateway(const base::Context&) override {
    if (!fail.empty()) return base::Error::New(fail);
    return serve;
  }
  // Shares Start's answer, so the gateway tests may call either one and get a view of the same
  // scripted state.
  base::Result<A2AServeState> RestartA2AGateway(const base::Context& ctx) override {
    return StartA2AGateway(ctx);
  }
  base::Result<void> StopA2AGateway(const base::Context&) override {
    if (!fail.empty()) return base::Error::New(fail);
    return base::Ok();
  }
  // An unreachable registry comes back as a value with its error text inside. The fail text is for
  // the other case, in which the test could not be made.
  base::Result<A2ARegistryResult> A2ARegistryTest(const base::Context&) override {
    if (!fail.empty()) return base::Error::New(fail);
    return A2ARegistryResult{.url = "http://reg", .error = "dial tcp: connection refused"};
  }
  // Ignores fail and succeeds each time, unlike the registry test above it.
  base::Result<A2ARegistryResult> A2APublishRegistryTest(const base::Context&) override {
    return A2ARegistryResult{.url = "http://pub", .reachable = true, .agents = 2, .generation = 9};
  }
  base::Result<A2ACard> A2AProbe(const base::Context&, const std::string&) override {
    if (!fail.empty()) return base::Error::New(fail);
    return A2ACard{.url = "http://peer/.well-known/agent-card.json", .reachable = true,
                   .status_code = 200, .problems = {"no skills"}};
  }
  // Fails on a text of its own, so a test can break the reading of tasks while the gateway calls
  // still work.
  base::Result<std::vector<A2ATaskRecord>> ReadTasks(const std::string& path) override {
    read_paths.push_back(path);
    if (!tasks_fail.empty()) return base::Error::New(tasks_fail);
    return tasks;
  }

  A2AStatus status;
  std::shared_ptr<const tui::A2ATopologyView> topology;
  A2AServeState serve;
  std::vector<A2ATaskRecord> tasks;
  std::vector<config::A2APatch> patches;
  std::vector<std::string> read_paths;
  std::string fail, tasks_fail;
};

// Adds the scripted operations to the port. The plain TestApp does not override this hook, so its
// tests run with what the App base class gives.
class A2AApp : public TestApp {
 public:
  using TestApp::TestApp;
  A2AOperations* A2A() override { return &a2a; }
  FakeA2A a2a;
};

// What the real application gives until it runs an A2A service: the configured section, no
// gateway, no tasks, and patches of the section refused.
TEST_F(FacadeFixture, WithoutAnA2AServiceTheGatewayIsUnavailable) {
  EXPECT_EQ(facade.A2AGateway(), nullptr);
  // Looks the gateway up through the settings interface, as a caller that holds only that
  // interface would, and must also get null.
  EXPECT_EQ(tui::A2AGatewayOf(static_cast<tui::SettingsService*>(&facade)), nullptr);
  EXPECT_EQ(facade.StartA2AGateway(ctx).error().Message(), "app is not initialized");
  fs::create_directories(dir.Path() / "home" / "a2a");
  // The temporary stream is closed at the end of the statement, so the file exists before the
  // snapshot. It shows that a task file alone does not bring up task counts while there is no
  // service to read them.
  std::ofstream(dir.Path() / "home" / "a2a" / "tasks.db") << "x";
  app.cfg.a2a.client.enabled = true;
  auto s = facade.Snapshot(ctx);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->a2a.config, app.cfg.a2a);
  EXPECT_FALSE(s->a2a.tasks || s->a2a.serve || s->a2a.topology);
  EXPECT_TRUE(s->a2a.recent_tasks.empty() && s->a2a.blockers.empty());

  std::ofstream(dir.Path() / "home" / "config.yaml") << "# mine\ntui:\n  theme: dark\n";
  tui::SettingsPatch p;
  // The patch mixes a gateway change with a theme change. As the first is refused, the second must
  // not be written either, and the file is compared byte for byte below.
  p.a2a = config::A2APatch{.Client = config::A2AClientPatch{.TimeoutMs = 5}};
  p.theme = "light";
  EXPECT_EQ(facade.ApplySettings(ctx, p).error().Message(), "app is not initialized");
  std::stringstream file;
  // Reads the whole file in one expression; the temporary ifstream lives until the end of the
  // statement, long enough for its buffer to be copied.
  file << std::ifstream(dir.Path() / "home" / "config.yaml").rdbuf();
  EXPECT_EQ(file.str(), "# mine\ntui:\n  theme: dark\n");

  Facade none(nullptr);
  EXPECT_EQ(none.A2AGateway(), nullptr);
  EXPECT_EQ(none.StartA2AGateway(ctx).error().Message(), "application settings are unavailable");
  EXPECT_EQ(none.ProbeA2APeer(ctx, "p1").error().Message(),
            "application settings are unavailable");
}

struct A2AFacadeFixture : ::testing::Test {
  testkit::TempDir dir;
  A2AApp app{dir.Path()};
  Facade facade{&app};
  base::Context ctx = base::Context::Background();
};

TEST_F(A2AFacadeFixture, GatewayViewsFromTheServeState) {
  // The facade is its own gateway when the port offers the operations, so there is no second
  // object whose lifetime would need watching.
  ASSERT_EQ(facade.A2AGateway(), &facade);
  const auto now = base::Now();
  // The test's own process id, which surely names a live process. The first two cases are
  // therefore not running because of their start time and not because the process is gone.
  const int64_t self = ::getpid();
  struct Case {
    std::optional<base::TimePoint> started;
    int64_t pid;
    bool running;
  } cases[] = {
      {std::nullopt, self, false},                       // no start time
      {now - std::chrono::hours(24 * 8), self, false},   // older than 7 days
      {now - std::chrono::minutes(1), 0, false},         // no process id
      {now - std::chrono::minutes(1), self, true},
  };
  for (const auto& c : cases) {
    // managed_by is nonzero, and the view must turn it into managed being true. The text fields
    // are the same in all the cases, so running and the start time are what vary.
    app.a2a.serve = {.listen = "127.0.0.1:9000", .started_at = c.started, .pid = c.pid,
                     .publish = true, .last_error = "registry said no", .managed_by = 7};
    auto v = facade.RestartA2AGateway(ctx);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->running, c.running);
    EXPECT_FALSE(v->stale);
    EXPECT_TRUE(v->managed && v->publish);
    EXPECT_EQ(v->listening, "127.0.0.1:9000");
    EXPECT_EQ(v->last_error, "registry said no");
    EXPECT_EQ(v->log_path, "");
    // The start time is shown exactly when there is one, even for a gateway that does not count as
    // running.
    EXPECT_EQ(v->started_at.empty(), !c.started);
  }
  // The view gives UTC in whole seconds: 09:05:00.75 at +01:00 becomes 08:05:00Z, with the
  // fraction dropped.
  app.a2a.serve.started_at = base::ParseRFC3339("2026-03-07T09:05:00.75+01:00").value();
  EXPECT_EQ(facade.StartA2AGateway(ctx)->started_at, "2026-03-07T08:05:00Z");

  app.a2a.fail = "gateway did not listen within 30s";
  // The operation's own text must reach the caller unchanged, with nothing put in front of it.
  EXPECT_EQ(facade.StartA2AGateway(ctx).error().Message(), app.a2a.fail);
  EXPECT_EQ(facade.StopA2AGateway(ctx).error().Message(), app.a2a.fail);
  EXPECT_EQ(facade.ProbeA2APeer(ctx, "p1").error().Message(), app.a2a.fail);
}

TEST_F(A2AFacadeFixture, RegistryTestsAndProbes) {
  // An unreachable registry is a result, not an error.
  auto read = facade.TestA2ARegistry(ctx);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (tui::A2ARegistryProbeView{.url = "http://reg",
                                               .error = "dial tcp: connection refused"}));
  EXPECT_EQ(*facade.TestA2APublishRegistry(ctx),
            (tui::A2ARegistryProbeView{.url = "http://pub", .reachable = true, .agents = 2,
                                       .generation = 9}));
  // The target in the view is the peer name passed in, while the address, status and problems come
  // from the card that was fetched.
  EXPECT_EQ(*facade.ProbeA2APeer(ctx, "node-7"),
            (tui::A2APeerProbeView{.target = "node-7",
                                   .url = "http://peer/.well-known/agent-card.json",
                                   .reachable = true,
                                   .status = 200,
                                   .problems = {"no skills"}}));
  app.a2a.fail = "registry token: env A2A_TOKEN is empty";
  EXPECT_EQ(facade.TestA2ARegistry(ctx).error().Message(), app.a2a.fail);
}

TEST_F(A2AFacadeFixture, SnapshotCarriesTheA2AState) {
  // Kept as a shared pointer so that the comparison further down can require the very same object,
  // not an equal copy.
  auto topo = std::make_shared<const tui::A2ATopologyView>(tui::A2ATopologyView{.source = "registry"});
  app.a2a.topology = topo;
  // The gateway here is stale and has a process id. The view must keep it as stale and not
  // running, and still show its log path and start time.
  app.a2a.status = {.node_id = "oru-a",
                    .identity_target = "keyring oru/a2a-identity",
                    .identity_exists = true,
                    .discover_urls = {"http://r"},
                    .publish_urls = {"http://p"},
                    .blockers = {{.field = "a2a.registry.publish", .reason = "r", .action = "enable-server"}},
                    .gateway = {.stale = true, .pid = 5, .listen = "h:1",
                                .started_at = base::Now(), .log_path = "/l"}};
  // Seven tasks named t0 to t6. Two are completed, one failed and one canceled; working, submitted
  // and input-required together make the three open ones.
  std::vector<A2ATaskRecord> tasks;
  for (const char* state : {"completed", "failed", "canceled", "working", "submitted", "completed", "input-required"}) {
    tasks.push_back({.task_id = fmt::format("t{}", tasks.size()), .state = state, .profile = "p"});
  }
  app.a2a.tasks = tasks;

  auto s = facade.Snapshot(ctx);
  ASSERT_TRUE(s) << s.error().Message();
  const auto& a = s->a2a;
  EXPECT_EQ(a.node_id, "oru-a");
  EXPECT_TRUE(a.identity_exists);
  EXPECT_EQ(a.publish_urls, std::vector<std::string>{"http://p"});
  ASSERT_EQ(a.blockers.size(), 1u);
  EXPECT_EQ(a.topology, topo);
  ASSERT_TRUE(a.serve);
  EXPECT_TRUE(a.serve->stale && !a.serve->running);
  EXPECT_EQ(a.serve->log_path, "/l");
  EXPECT_FALSE(a.serve->started_at.empty());
  EXPECT_FALSE(a.tasks);  // no task store file
  EXPECT_TRUE(a.recent_tasks.empty());

  fs::create_directories(dir.Path() / "home" / "a2a");
  // An empty file is enough: its presence decides whether the tasks are read, and the fake returns
  // the scripted records whatever the file holds.
  std::ofstream(dir.Path() / "home" / "a2a" / "tasks.db") << "";
  s = facade.Snapshot(ctx);
  ASSERT_TRUE(s->a2a.tasks);
  EXPECT_EQ(app.a2a.read_paths.back(), (dir.Path() / "home" / "a2a" / "tasks.db").string());
  EXPECT_EQ(s->a2a.tasks->completed, 2);
  EXPECT_EQ(s->a2a.tasks->failed, 1);
  EXPECT_EQ(s->a2a.tasks->canceled, 1);
  EXPECT_EQ(s->a2a.tasks->open, 3);
  // At most five recent tasks are kept, in the order they were read, so of t0 to t6 the last one
  // shown is t4.
  ASSERT_EQ(s->a2a.recent_tasks.size(), 5u);
  EXPECT_EQ(s->a2a.recent_tasks[4].id, "t4");

  // A failed read must leave out the tasks while the snapshot itself still succeeds. Clearing the
  // gateway state must likewise remove the serve view.
  app.a2a.tasks_fail = "tasks: open: not a database";
  app.a2a.status.gateway = {};  // neither running nor stale
  s = facade.Snapshot(ctx);
  EXPECT_FALSE(s->a2a.tasks || s->a2a.serve);
  EXPECT_TRUE(s->a2a.recent_tasks.empty());
}

TEST_F(A2AFacadeFixture, ApplySettingsHandsTheA2APatchFirst) {
  tui::SettingsPatch p;
  p.a2a = config::A2APatch{.Server = config::A2AServerPatch{.Listen = "127.0.0.1:9100"}};
  p.show_reasoning = true;
  ASSERT_TRUE(facade.ApplySettings(ctx, p));
  ASSERT_EQ(app.a2a.patches.size(), 1u);
  EXPECT_EQ(app.a2a.patches[0].Server->Listen, "127.0.0.1:9100");
  EXPECT_TRUE(app.cfg.tui.show_reasoning);

  // With the gateway patch refused, the reasoning switch in the same patch must stay true. This
  // fixes the order: the gateway part goes first and its failure stops the rest.
  app.a2a.fail = "config: a2a.server.listen: bad address";
  p.show_reasoning = false;
  EXPECT_EQ(facade.ApplySettings(ctx, p).error().Message(), app.a2a.fail);
  EXPECT_TRUE(app.cfg.tui.show_reasoning);  // nothing else applied

  p.a2a = config::A2APatch{};  // no part: not handed over
  ASSERT_TRUE(facade.ApplySettings(ctx, p));
  // Still two, from the accepted patch and the refused one. The fail text was still set, so the
  // last call could only succeed by skipping the operation.
  EXPECT_EQ(app.a2a.patches.size(), 2u);
}

}  // namespace
}  // namespace oru::ui::controlplane

namespace oru::ui::controlplane {
namespace {

// Records job states into the session as the application does.
class SessionRecorder : public platform::process::Recorder {
 public:
  // Borrows the session manager; the port that owns it has to outlive the recorder.
  explicit SessionRecorder(store::session::Manager* m) : m_(m) {}
  base::Result<void> RecordProcessState(const base::Context& ctx,
                                        const st::ProcessState& state) override {
    auto h = ORU_TRY(m_->OpenSession(state.session_id));
    // Builds a complete durable event by hand, so that the session's projection follows the job's
    // state just as it follows other events.
    st::EventEnvelope e;
    e.version = 1;
    e.id = st::EventID(fmt::format("evt_proc_{}", ++n_));
    e.session_id = state.session_id;
    e.type = st::ToEventType(st::EventKind::kProcessStateChanged);
    e.durability = st::kEventDurabilityDurable;
    e.timestamp = base::Now();
    // The payload comes straight from dump(), which already yields valid JSON text, so there is
    // nothing left to check in it.
    e.payload = base::RawJson::Unchecked(nlohmann::json(state).dump());
    ORU_TRY(h->AppendCommittedEvent(ctx, std::move(e)));
    return base::Ok();
  }

 private:
  store::session::Manager* m_;
  // Gives each event an id of its own within this recorder, starting with evt_proc_1; being
  // atomic, it stays correct if states are recorded from several threads.
  std::atomic<int> n_{0};
};

// The process manager uses the spawner and the recorder, and the recorder uses the port's session
// store. Declaring them in this order makes each one exist before its user and outlive it.
struct JobsFixture : FacadeFixture {
  std::unique_ptr<platform::process::Spawner> spawner = platform::process::NewUnconfinedSpawner();
  SessionRecorder recorder{app.SessionManager()};
  platform::process::Manager jobs{ctx, spawner.get(), &recorder, {}};
  st::SessionID a = app.Create("a"), b = app.Create("b");

  JobsFixture() { app.processes = &jobs; }
  // Closes the manager while the recorder, the spawner and the session store still exist, since
  // the destructor body runs before any member is destroyed.
  ~JobsFixture() override { (void)jobs.Close(); }

  // Starts the command in the workspace for the given session and returns the job's id. A start
  // error is reported as a test failure, but the method still returns.
  std::string StartJob(const st::SessionID& s, std::string cmd) {
    platform::process::StartRequest r;
    r.session_id = s;
    r.command = std::move(cmd);
    r.cwd = (dir.Path() / "work").string();
    auto out = jobs.Start(ctx, r);
    EXPECT_FALSE(out.error) << out.error->Message();
    return out.state.id;
  }
  // Polls the detail until the job reaches want.
  tui::JobDetail DetailWhen(const st::SessionID& s, const std::string& id, std::string_view want) {
    // Tries up to 400 times with 10 ms between, so about 4 s at the least before giving up. It
    // then returns the last detail it read, which lets the caller's check print the status the job
    // was really in.
    tui::JobDetail d;
    for (int i = 0; i < 400; ++i) {
      auto r = facade.ProcessDetail(ctx, s, id);
      if (r) d = *r;
      if (r && d.status == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return d;
  }
};

TEST_F(JobsFixture, DetailAndStopBelongToTheJobsSession) {
  // The doubled backslashes leave \n for the shell's printf to interpret. The sleep keeps the job
  // running, so the checks on a live job are not a race against its end.
  const std::string id = StartJob(a, "printf 'ready\\n\\n\\n'; sleep 30");
  auto d = DetailWhen(a, id, "running");
  EXPECT_EQ(d.status, "running");
  EXPECT_GT(d.pid, 0);
  EXPECT_EQ(d.command, "printf 'ready\\n\\n\\n'; sleep 30");
  EXPECT_EQ(d.cwd, (dir.Path() / "work").string());
  EXPECT_TRUE(base::ParseRFC3339(d.started));
  EXPECT_TRUE(d.ended.empty());
  EXPECT_FALSE(d.exit_code);
  // The job can be reported as running before its first output arrives, so this waits up to about
  // 2 s for some text.
  for (int i = 0; i < 200 && d.output.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    d = facade.ProcessDetail(ctx, a, id).value();
  }
  EXPECT_EQ(d.output, "ready");  // every trailing line feed dropped

  auto other = facade.ProcessDetail(ctx, b, id);
  ASSERT_FALSE(other);
  // The message is the one for a process that does not exist, so another session learns nothing
  // about the job.
  EXPECT_EQ(other.error().Message(), "unknown process \"" + id + "\"");
  // Another session neither sees nor stops the job.
  EXPECT_TRUE(facade.KillProcess(ctx, b, id));
  // The call from session b returned success but did nothing; the job is still running for its
  // owner.
  EXPECT_EQ(facade.ProcessDetail(ctx, a, id)->status, "running");

  ASSERT_TRUE(facade.KillProcess(ctx, a, id));
  // Stopping is not instant, so the detail is polled. After it has ended, the job must show an end
  // time and an exit code, both of which were absent before.
  d = DetailWhen(a, id, "terminated");
  EXPECT_EQ(d.status, "terminated");
  EXPECT_FALSE(d.ended.empty());
  EXPECT_TRUE(d.exit_code);
}

TEST_F(JobsFixture, DetailKeepsACarriageReturnBeforeTheLineFeeds) {
  // Just the line feeds at the end are dropped: "a\r\n" must give "a\r", so trimming all trailing
  // white space would be wrong here.
  const std::string id = StartJob(a, "printf 'a\\r\\n'");
  auto d = DetailWhen(a, id, "exited");
  EXPECT_EQ(d.output, "a\r");
  EXPECT_EQ(d.exit_code, 0);
}

TEST_F(JobsFixture, StoppingAJobOfAnotherOruProcessMarksItUnknown) {
  // Only the session knows this one: the process that ran it is gone.
  st::ProcessState gone{.id = "proc_gone",
                        .session_id = a,
                        .command = "sleep 30",
                        .status = st::kProcessStatusRunning,
                        .started_at = base::Now()};
  // Writes a running state into the session without starting anything, so the process manager in
  // this test has no knowledge of the job.
  ASSERT_TRUE(recorder.RecordProcessState(ctx, gone));
  auto r = facade.KillProcess(ctx, a, "proc_gone");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "job proc_gone is not running under this oru process and has been marked unknown");
  auto h = app.SessionManager()->OpenSession(a).value();
  // Marking the job unknown also takes it out of the session's live projection, so it is no longer
  // listed as running.
  EXPECT_FALSE(h->RuntimeProjection().processes.contains("proc_gone"));
  auto events = h->EventsAfter(0).value();
  ASSERT_FALSE(events.empty());
  // The event log must end with the correction: the same id, the status unknown and an end time.
  auto last = nlohmann::json::parse(events.back().payload.Bytes()).get<st::ProcessState>();
  EXPECT_EQ(last.id, "proc_gone");
  EXPECT_EQ(last.status, st::kProcessStatusUnknown);
  EXPECT_TRUE(last.ended_at);
  // Now ended, and a job nobody knows: nothing to stop.
  EXPECT_TRUE(facade.KillProcess(ctx, a, "proc_gone"));
  // Success for a job that has ended or was never known makes stopping repeatable; the caller gets
  // an error just for the call that found the stale entry.
  EXPECT_TRUE(facade.KillProcess(ctx, a, "proc_never"));
}

TEST_F(FacadeFixture, ShellCommandsAreRecordedOnTheActiveBranch) {
  const auto id = app.Create("shell");
  // The literal is split because a hex escape takes all the hex digits that follow, so \xfe
  // directly before b would be read as one longer escape.
  ASSERT_TRUE(facade.RecordShellContext(ctx, id, "ls",
                                        "a\xff\xfe"
                                        "b\n"));
  ASSERT_TRUE(facade.RecordShellContext(ctx, id, "true", ""));
  auto h = app.SessionManager()->OpenSession(id).value();
  auto events = h->EventsAfter(0).value();
  ASSERT_GE(events.size(), 2u);
  std::vector<st::Node> nodes;
  // Looks only at the last two events, as creating the session may have written others before
  // them.
  for (size_t i = events.size() - 2; i < events.size(); ++i) {
    const auto& e = events[i];
    EXPECT_EQ(e.type.String(), "node_created");
    EXPECT_TRUE(e.id.String().starts_with("evt_shell_"));
    nodes.push_back(nlohmann::json::parse(e.payload.Bytes()).get<st::Node>());
  }
  EXPECT_EQ(nodes[0].type, st::kNodeToolResult);
  EXPECT_EQ(nodes[0].message->role, st::kRoleTool);
  // The text is the command after "$ " and then the output. The two bad bytes in a row become one
  // replacement character, and empty output leaves the command line alone.
  EXPECT_EQ(nodes[0].message->content.at(0).text->text, "$ ls\na\uFFFDb\n");
  EXPECT_EQ(nodes[1].message->content.at(0).text->text, "$ true\n");
  EXPECT_EQ(nodes[1].parent, nodes[0].id);  // the second hangs below the first
  // The branch must move with each record, so that whatever is added next hangs below the latest
  // shell command.
  EXPECT_EQ(h->ActiveBranch().head, nodes[1].id);
}

TEST(FacadeJobsTest, WithoutAProcessManagerJobsAreUnavailable) {
  Facade f(nullptr);
  auto ctx = base::Context::Background();
  EXPECT_EQ(f.KillProcess(ctx, st::SessionID("ses_x"), "p").error().Message(),
            "background jobs are unavailable");
  EXPECT_EQ(f.ProcessDetail(ctx, st::SessionID("ses_x"), "p").error().Message(),
            "background jobs are unavailable");
}

// "!" commands through a real sandbox manager (no OS backend here) and real bash.
struct ShellFixture : FacadeFixture {
  // Gives the port a manager that has no OS sandbox and a policy that does not ask for one, so
  // commands run unconfined. A test that needs a refusal changes this policy afterwards.
  ShellFixture() {
    platform::sandbox::ManagerOptions o;
    o.logger = foundation::log::BaseLogger();
    o.unavailable_reason = "no backend in this test";
    manager = platform::sandbox::NewSandboxManager(std::move(o));
    app.sandbox = manager.get();
    auto& p = app.policy.permission_profile;
    p.id = st::kPermissionProfileDangerFullAccess;
    p.enforcement = st::kSandboxEnforcementDisabled;
    p.filesystem.unrestricted = true;
  }
  // Closes the manager before the port and the temporary folder go; the port holds only a raw
  // pointer to it.
  ~ShellFixture() override { (void)manager->Close(); }

  struct Run {
    std::string out, err;
    base::Result<void> result;
  };
  // Runs one command and collects both streams as they arrive. The callbacks append to r, which
  // lives until the call has returned, so output sent before a failure is kept as well.
  Run Shell(const std::string& command, const base::Context& c) {
    Run r{.result = base::Ok()};
    r.result = facade.ExecuteShell(c, command, [&](std::string_view b) { r.out += b; },
                                   [&](std::string_view b) { r.err += b; });
    return r;
  }
  // Reduces a result to one comparable text: empty for success, the code for a structured error,
  // and the message for any other error.
  static std::string Text(const base::Result<void>& r) {
    if (r) return "";
    const auto* se = st::AsStructured(r.error());
    return se ? se->code : r.error().Message();
  }

  std::shared_ptr<platform::sandbox::SandboxManagerImpl> manager;
};

TEST_F(ShellFixture, RunsBashInTheWorkspaceUnderItsPolicy) {
  // The temporary folder may be reached through a symbolic link, as is usual on macOS, while pwd
  // is expected to print the resolved path.
  const std::string work = fs::canonical(app.WorkspaceRootPath()).string();
  struct Case {
    // Covers both streams, a nonzero exit and a death by signal. In the third case the output
    // before the exit is still delivered; in the last the shell kills itself and the result names
    // the signal instead of a code.
    std::string command, out, err, result;
  } cases[] = {
      {"pwd; printf 'e' >&2", work + "\n", "e", ""},
      {"[[ a == a ]] && echo bash", "bash\n", "", ""},  // bash, not sh
      {"echo partial; exit 3", "partial\n", "", "shell exited with code 3"},
      {"kill -9 $$", "", "", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = Shell(c.command, ctx);
    EXPECT_EQ(r.out, c.out);
    // Compares only the start of the error stream, so an empty expectation accepts any text there.
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(Text(r.result), c.result);
  }
  ASSERT_FALSE(app.policy_dirs.empty());
  EXPECT_EQ(app.policy_dirs.back(), app.WorkspaceRootPath());
  // A policy that insists on an OS sandbox, which this machine lacks here: the refusal is
  // passed on and nothing runs.
  app.policy.permission_profile.enforcement = st::kSandboxEnforcementManaged;
  app.policy.permission_profile.require_managed_sandbox = true;
  // The managed sandbox is now required but not available. The empty output shows that the command
  // was not started without one as a fallback.
  auto refused = Shell("echo ran", ctx);
  EXPECT_FALSE(refused.result);
  EXPECT_EQ(refused.out, "");
}

TEST_F(ShellFixture, TimeLimitAndCancellationEndTheCommand) {
  // The limit of 300 ms ends a command that would take 30 s. The line echoed before the sleep must
  // still have been delivered.
  app.cfg.tools.bash_timeout = std::chrono::milliseconds(300);
  auto slow = Shell("echo started; sleep 30", ctx);
  EXPECT_EQ(slow.out, "started\n");
  EXPECT_EQ(Text(slow.result), "process.timeout");
  app.cfg.tools.bash_timeout = std::chrono::seconds(0);  // the 120 s default
  auto [c, cancel] = base::WithCancel(ctx);
  // Cancels from a second thread after 200 ms, as ExecuteShell blocks this one. The init-capture
  // gives the lambda its own copy of the handle, and the jthread joins by itself at the end of the
  // test.
  std::jthread stop([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.Cancel(base::Error::New("user pressed ctrl+c"));
  });
  auto cancelled = Shell("sleep 30", c);
  // The code differs from that of the time limit, so a caller can tell a user's cancellation from
  // a command that took too long.
  EXPECT_EQ(Text(cancelled.result), "process.cancelled");
}

TEST_F(ShellFixture, InvalidUtf8OutputIsRecordedWithReplacementCharacters) {
  const auto id = app.Create("shell");
  // The shell's printf reads \377 as octal, the single byte 0xff, which is not valid UTF-8. The
  // streamed output keeps that byte; just the recorded text replaces it.
  auto r = Shell("printf 'a\\377b'", ctx);
  ASSERT_TRUE(r.result) << r.result.error().Message();
  EXPECT_EQ(r.out, "a\xff" "b");  // streamed as it came
  ASSERT_TRUE(facade.RecordShellContext(ctx, id, "printf", r.out));
  auto h = app.SessionManager()->OpenSession(id).value();
  auto events = h->EventsAfter(0).value();
  auto node = nlohmann::json::parse(events.back().payload.Bytes()).get<st::Node>();
  EXPECT_EQ(node.message->content.at(0).text->text, "$ printf\na\uFFFDb");
}

TEST(FacadeShellTest, WithoutASandboxNothingRuns) {
  testkit::TempDir dir;
  TestApp app(dir.Path());
  auto ctx = base::Context::Background();
  auto none = [](std::string_view) {};
  // A missing application and an application without a sandbox manager give the same message. Both
  // are refused, so a command is never run unconfined for lack of a manager.
  EXPECT_EQ(Facade(nullptr).ExecuteShell(ctx, "true", none, none).error().Message(),
            "exec service is unavailable");
  EXPECT_EQ(Facade(&app).ExecuteShell(ctx, "true", none, none).error().Message(),
            "exec service is unavailable");
}

}  // namespace
}  // namespace oru::ui::controlplane

namespace oru::ui::controlplane {
namespace {

// Returns an empty text for a file that cannot be opened. A check that something is absent would
// then pass too, so pair it with a check that something is present.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(FacadeFixture, MemoryServicesForwardToTheService) {
  // Covers both a port without a memory service and a missing port, as the scheduler test does.
  for (auto* f : {&facade, static_cast<Facade*>(nullptr)}) {
    Facade absent(nullptr);
    Facade& use = f ? *f : absent;
    EXPECT_EQ(use.SearchMemory(ctx, "tea", 5).error().Message(), "memory service is unavailable");
    EXPECT_EQ(use.ForgetMemoryClaim(ctx, "c1").error().Message(), "memory service is unavailable");
    EXPECT_EQ(use.ClearMemory(ctx).error().Message(), "memory service is unavailable");
  }

  ports::testing::FakeMemory svc;
  app.memory = &svc;
  svc.recall = {{.source_id = "claim:c1", .raw_memory = "likes tea", .claim_tier = "durable"},
                {.source_id = "ses_1:b:n", .raw_memory = "asked about tea"}};
  app.cfg.memory.enabled = false;
  // The switch blocks searching but not clearing, so stored memory can still be removed after the
  // feature is turned off. The refused search must not reach the service either: the call list
  // below begins with ClearAll.
  EXPECT_EQ(facade.SearchMemory(ctx, "tea", 5).error().Message(),
            "memory system is disabled; enable it in /settings");
  EXPECT_TRUE(facade.ClearMemory(ctx));
  app.cfg.memory.enabled = true;
  auto found = facade.SearchMemory(ctx, "tea", 5);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].source_id, "claim:c1");
  EXPECT_EQ((*found)[0].tier, "durable");
  EXPECT_EQ((*found)[0].text, "likes tea");
  // The second record has no claim tier, and its tier must stay empty instead of taking a default.
  EXPECT_EQ((*found)[1].tier, "");

  // No answer is scripted yet, which the facade has to report as a claim that was not found.
  EXPECT_EQ(facade.ForgetMemoryClaim(ctx, "c9").error().Message(), "memory c9 was not found");
  svc.forgotten = {{.id = "c1", .status = "forgotten"}, "unchanged"};
  EXPECT_EQ(facade.ForgetMemoryClaim(ctx, "c1").value(), "Memory was already forgotten");
  // The same claim with a different change value gives a different message: "unchanged" means it
  // was forgotten earlier, "forgotten" that this call did it.
  svc.forgotten.change = "forgotten";
  EXPECT_EQ(facade.ForgetMemoryClaim(ctx, " c1").value(), "Forgot memory c1");
  // The service's own project, the query and the limit as given.
  EXPECT_EQ(svc.calls, (std::vector<std::string>{"ClearAll", "SearchFor  tea 5", "ForgetClaim  c9",
                                                 "ForgetClaim  c1", "ForgetClaim   c1"}));
}

TEST_F(FacadeFixture, ZizuVeveProbeUsesTheEffectiveKey) {
  // Variables set on the machine would override the test's configuration, so the three are unset
  // first.
  testkit::EnvGuard env;
  for (auto* v : {"ZIZUVEVE_API_KEY", "ZIZUVEVE_BASE_URL", "ZIZUVEVE_DEFAULT_MODEL"}) env.Unset(v);
  EXPECT_EQ(Facade(nullptr).ProbeZizuVeve(ctx).error().Message(),
            "application settings are unavailable");
  // A key of only blanks counts as no key, both for the probe and for the source shown in the
  // snapshot.
  app.cfg.zizuveve.api_key.plain = "  ";
  EXPECT_EQ(facade.ProbeZizuVeve(ctx).error().Message(), "no ZizuVeve API key is configured");
  EXPECT_EQ(facade.Snapshot(ctx)->zizuveve_source, "not configured");

  auto service = testkit::FakeHttpServer::Start();
  ASSERT_TRUE(service);
  ASSERT_TRUE((*service)->On("GET", "/v1/models",
                             {.body = R"({"models":[{"name":"jev-1"},{"name":"jev-2"}]})"}));
  // The configured key is still blank, so this variable is the only usable key. The base address
  // comes from the configuration and points to the local fake server.
  env.Set("ZIZUVEVE_API_KEY", "zk-env");
  app.cfg.zizuveve.base_url = (*service)->URL();
  auto probe = facade.ProbeZizuVeve(ctx);
  ASSERT_TRUE(probe) << probe.error().Message();
  EXPECT_EQ(probe->model, "jev-latest");
  EXPECT_EQ(probe->models, (std::vector<std::string>{"jev-1", "jev-2"}));
  // Checks the request that was really sent: the key has to travel as a bearer token and be the
  // one from the environment.
  EXPECT_EQ((*service)->Requests().back().headers.Get("Authorization"), "Bearer zk-env");
  auto s = facade.Snapshot(ctx);
  EXPECT_TRUE(s->zizuveve_configured);
  EXPECT_EQ(s->zizuveve_source, "environment");
}

// Replaces just the key ring; the environment, command and file resolvers are the real ones.
std::shared_ptr<store::credentials::AggregateResolver> ResolverOver(
    std::shared_ptr<store::credentials::KeyringBackend> keyring) {
  return std::make_shared<store::credentials::AggregateResolver>(
      store::credentials::EnvResolver{}, store::credentials::KeyringResolver(std::move(keyring)),
      store::credentials::NewCommandResolver(), store::credentials::FileResolver{});
}

// A key ring in memory, and a home and a project config.yaml, the project's taking settings.
struct KeyRingFixture : FacadeFixture {
  // The members below have initializers and are built before this body runs, so the key ring and
  // both paths are ready here although they are declared later.
  KeyRingFixture() {
    app.credentials = ResolverOver(keyring);
    fs::create_directories(project_dir);
    std::ofstream(project_dir / "config.yaml") << "# project\n";
    std::ofstream(home) << "# home\n";
    // Settings now go to the project's file. With the two folders apart, the tests can tell what
    // is written to the home file and what to the project's.
    app.target = project_dir.string();
  }
  std::shared_ptr<store::credentials::testing::MapKeyring> keyring =
      std::make_shared<store::credentials::testing::MapKeyring>();
  const fs::path home = dir.Path() / "home" / "config.yaml";
  const fs::path project_dir = dir.Path() / "work" / ".oru";
};

TEST_F(KeyRingFixture, ZizuVeveKeyIsKeptInTheKeyRingAndNamedOnlyInTheHomeFile) {
  tui::SettingsPatch p;
  // One patch, three destinations: the secret goes to the key ring, a reference to it into the
  // home file, and the model into the project's file.
  p.zizuveve_api_key = "zk-secret";
  p.zizuveve_model = "jev-2";
  p.show_reasoning = true;
  auto s = facade.ApplySettings(ctx, p);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(keyring->Stored("oru", "zizuveve"), "zk-secret");
  const std::string home_yaml = ReadAll(home), project_yaml = ReadAll(project_dir / "config.yaml");
  EXPECT_NE(home_yaml.find("source: keyring"), std::string::npos) << home_yaml;
  EXPECT_NE(home_yaml.find("account: zizuveve"), std::string::npos) << home_yaml;
  EXPECT_EQ(home_yaml.find("jev-2"), std::string::npos) << home_yaml;
  EXPECT_NE(project_yaml.find("model: jev-2"), std::string::npos) << project_yaml;
  EXPECT_EQ(project_yaml.find("api_key"), std::string::npos) << project_yaml;
  // The secret must appear in neither file, whichever of them holds the reference.
  for (const auto& y : {home_yaml, project_yaml}) EXPECT_EQ(y.find("zk-secret"), std::string::npos);
  ASSERT_TRUE(app.cfg.zizuveve.api_key.ref);
  EXPECT_TRUE(app.cfg.zizuveve.api_key.plain.empty());
  EXPECT_EQ(s->zizuveve_source, "config.yaml");

  // A bad base URL is refused before anything is written.
  tui::SettingsPatch bad;
  // The address is wrong because it already contains the endpoint's path; the message shows it
  // without the slash at the end. The key beside it is valid, so finding the old one still stored
  // proves that the address is checked before any write.
  bad.zizuveve_base_url = "https://z.example/v1/";
  bad.zizuveve_api_key = "zk-other";
  EXPECT_EQ(facade.ApplySettings(ctx, bad).error().Message(),
            "https://z.example/v1 is the endpoint, not the API root: configure https://z.example "
            "and Oru appends /v1/systemone itself");
  EXPECT_EQ(keyring->Stored("oru", "zizuveve"), "zk-secret");
  EXPECT_EQ(ReadAll(home), home_yaml);

  // A home file that cannot be written leaves the key ring as it was.
  fs::remove(home);
  // A folder in the file's place makes the write fail on any platform and for any user, which file
  // permissions would not do for root.
  fs::create_directories(home);
  tui::SettingsPatch next;
  next.zizuveve_api_key = "zk-new";
  EXPECT_FALSE(facade.ApplySettings(ctx, next));
  EXPECT_EQ(keyring->Stored("oru", "zizuveve"), "zk-secret");
  fs::remove_all(home);
  // Puts the saved text back, so that the clearing step has a reference to remove.
  std::ofstream(home) << home_yaml;

  // An empty key removes the reference and the key ring entry.
  tui::SettingsPatch clear;
  clear.zizuveve_api_key = "";
  ASSERT_TRUE(facade.ApplySettings(ctx, clear));
  EXPECT_EQ(ReadAll(home).find("api_key"), std::string::npos) << ReadAll(home);
  EXPECT_EQ(keyring->Stored("oru", "zizuveve"), "");
  EXPECT_TRUE(app.cfg.zizuveve.api_key.Empty());

  // Without any credential store a key is refused and nothing is written.
  app.credentials.reset();
  EXPECT_FALSE(facade.ApplySettings(ctx, next));
  EXPECT_EQ(ReadAll(home).find("api_key"), std::string::npos);
}

// A key ring that refuses every write, as one without a Secret Service does.
class RefusingKeyring final : public store::credentials::KeyringBackend {
 public:
  // Reports each entry as not found, so lookups look like an empty key ring and just the attempt
  // to store fails.
  base::Result<store::credentials::SecretValue> Get(const std::string&,
                                                    const std::string&) override {
    return store::credentials::ErrKeyringNotFound();
  }
  base::Result<void> Set(const std::string&, const std::string&, std::string_view) override {
    return base::Error::New("no secret service");
  }
  base::Result<void> Delete(const std::string&, const std::string&) override {
    return store::credentials::ErrKeyringNotFound();
  }
};


TEST_F(KeyRingFixture, SearchKeyIsKeptInTheKeyRingAndNamedOnlyInTheHomeFile) {
  tui::SettingsPatch p;
  // The blanks around the key are trimmed before it is stored. The provider list in the same patch
  // is an ordinary setting and goes to the project's file.
  p.search_key = tui::SettingsPatch::SearchKey{"tavily", " tvly-secret-key "};
  p.search_providers = std::vector<std::string>{"exa", "tavily"};
  auto s = facade.ApplySettings(ctx, p);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(keyring->Stored("oru", "search:tavily"), "tvly-secret-key");
  const std::string home_yaml = ReadAll(home), project_yaml = ReadAll(project_dir / "config.yaml");
  EXPECT_NE(home_yaml.find("source: keyring"), std::string::npos) << home_yaml;
  // The account name has the prefix "search:", which keeps a search key apart from another
  // credential under the same service.
  EXPECT_NE(home_yaml.find("account: search:tavily"), std::string::npos) << home_yaml;
  EXPECT_NE(home_yaml.find("# home"), std::string::npos);
  EXPECT_EQ(home_yaml.find("exa"), std::string::npos) << home_yaml;
  EXPECT_NE(project_yaml.find("- exa"), std::string::npos) << project_yaml;
  EXPECT_EQ(project_yaml.find("keys"), std::string::npos) << project_yaml;
  for (const auto& y : {home_yaml, project_yaml}) {
    EXPECT_EQ(y.find("tvly-secret"), std::string::npos) << y;
  }
  // The settings in memory must hold the reference as well and no plain copy of the key, so the
  // running application agrees with the file.
  ASSERT_TRUE(app.cfg.search.keys.contains("tavily"));
  EXPECT_TRUE(app.cfg.search.keys["tavily"].ref);
  EXPECT_TRUE(app.cfg.search.keys["tavily"].plain.empty());

  // A home file that cannot be written leaves the key ring as it was.
  fs::remove(home);
  // As in the test above, a folder where the file should be makes the write fail, and the previous
  // key must still be the stored one.
  fs::create_directories(home);
  tui::SettingsPatch next;
  next.search_key = tui::SettingsPatch::SearchKey{"tavily", "tvly-other"};
  EXPECT_FALSE(facade.ApplySettings(ctx, next));
  EXPECT_EQ(keyring->Stored("oru", "search:tavily"), "tvly-secret-key");
  fs::remove_all(home);
  std::ofstream(home) << home_yaml;

  // An empty key removes the reference and the key ring entry.
  tui::SettingsPatch clear;
  clear.search_key = tui::SettingsPatch::SearchKey{"tavily", ""};
  ASSERT_TRUE(facade.ApplySettings(ctx, clear));
  EXPECT_EQ(ReadAll(home).find("search:tavily"), std::string::npos) << ReadAll(home);
  EXPECT_EQ(keyring->Stored("oru", "search:tavily"), "");
  EXPECT_FALSE(app.cfg.search.keys.contains("tavily"));

  // An id that is no plain name never reaches a file or the key ring.
  tui::SettingsPatch odd;
  // Written into YAML without care, the colon and blank in this id would start a new mapping, so
  // it is refused and the message quotes it as given.
  odd.search_key = tui::SettingsPatch::SearchKey{"a.b: x", "k"};
  EXPECT_EQ(facade.ApplySettings(ctx, odd).error().Message(),
            "invalid search provider id \"a.b: x\"");
}

TEST_F(FacadeFixture, SearchKeyWithoutAKeyRingFailsWithTheProviderKeysText) {
  testkit::EnvGuard env;
  // Without a session bus address the environment looks like one that has no secret service,
  // whatever the machine running the test offers.
  env.Unset("DBUS_SESSION_BUS_ADDRESS");
  app.credentials = ResolverOver(std::make_shared<RefusingKeyring>());
  const fs::path home = dir.Path() / "home" / "config.yaml";
  std::ofstream(home) << "# home\n";
  tui::SettingsPatch p;
  p.search_key = tui::SettingsPatch::SearchKey{"exa", "exa-secret"};
  auto r = facade.ApplySettings(ctx, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "save exa credential: this environment has no OS keyring (no secret service); set "
            "EXA_API_KEY in the environment, or declare a file credential for it in config.yaml");
  // The key could not be stored, so no reference to it may remain, neither in the file nor in the
  // settings in memory.
  EXPECT_EQ(ReadAll(home), "# home\n");
  EXPECT_FALSE(app.cfg.search.keys.contains("exa"));
}

TEST_F(FacadeFixture, MCPSwitchKeepsTheDisabledListSorted) {
  const fs::path home = dir.Path() / "home" / "config.yaml";
  // Starts unsorted, so the sorted order in the file has to come from the facade.
  app.cfg.mcp.disabled_servers = std::vector<std::string>{"zeta", "alpha"};
  struct Case {
    std::string server;
    bool enabled;
    std::string want;
  } cases[] = {
      {"beta", false, "[alpha, beta, zeta]"},
      {"zeta", true, "[alpha]"},
      {"alpha", false, "[alpha, zeta]"},  // already there
  };
  for (const auto& c : cases) {
    // Each case starts again from zeta and alpha, not from the previous result, because the test
    // port does not carry this change into cfg. Switching zeta on therefore leaves only alpha,
    // without the beta of the first case, and switching alpha off again adds no duplicate.
    tui::SettingsPatch p;
    p.mcp_server = c.server;
    p.mcp_enabled = c.enabled;
    ASSERT_TRUE(facade.ApplySettings(ctx, p));
    auto cfg = config::LoadConfigFile(home.string());
    ASSERT_TRUE(cfg) << cfg.error().Message();
    std::string got = "[";
    // Joins the names in file order without sorting them here, which would hide a wrong order. A
    // list missing from the file reads as empty.
    for (const auto& n : cfg->mcp.disabled_servers.value_or(std::vector<std::string>{})) {
      got += (got.size() > 1 ? ", " : "") + n;
    }
    EXPECT_EQ(got + "]", c.want) << c.server;
  }
}

TEST_F(FacadeFixture, SnapshotShowsTheZizuVeveSettingsMasked) {
  testkit::EnvGuard env;
  env.Unset("ZIZUVEVE_API_KEY");
  env.Unset("ZIZUVEVE_BASE_URL");
  env.Unset("ZIZUVEVE_DEFAULT_MODEL");
  struct Case {
    // The 8-character key becomes eight stars, as showing its ends would give it all away. The
    // 13-character key shows its first four and last four characters. A key held by reference is
    // shown as eight stars, and there is no credential store here to look it up in.
    std::string key;
    bool ref;
    std::string masked;
  } cases[] = {
      {"", false, ""},
      {"zk-12345", false, "********"},
      {"zk-1234567890", false, "zk-1...7890"},
      {"", true, "********"},
  };
  for (const auto& c : cases) {
    // Clears the whole key first, so a reference or a text from the previous case cannot affect
    // this one.
    app.cfg.zizuveve.api_key = {};
    app.cfg.zizuveve.api_key.plain = c.key;
    if (c.ref) {
      app.cfg.zizuveve.api_key.ref =
          config::SecretRef{.Source = config::kSourceKeyring, .Service = "oru", .Account = "zizuveve"};
    }
    auto s = facade.Snapshot(ctx);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->zizuveve_masked_key, c.masked) << c.key;
    EXPECT_EQ(s->zizuveve_base_url, "https://api.zizuveve.com");
    // The endpoint is the base address with the fixed path appended, which is why the base must
    // not contain that path already.
    EXPECT_EQ(s->zizuveve_endpoint, "https://api.zizuveve.com/v1/systemone");
    EXPECT_EQ(s->zizuveve_model, "jev-latest");
  }
}

TEST_F(FacadeFixture, TrustIsRecordedInTheUsersTrustFile) {
  // Supplies the home folder under which the trust file is expected further down.
  testkit::EnvGuard env;
  EXPECT_EQ(facade.Snapshot(ctx)->project_trust, "");
  // Goes from no decision to untrusted and then to trusted, so the second pass also checks that an
  // existing decision is replaced.
  for (std::string value : {"untrusted", "trusted"}) {
    auto r = facade.ExecuteSlash(ctx, {.action = "trust", .argument = value});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->message, "✓ Project marked " + value + " and configuration reloaded");
    ASSERT_TRUE(r->settings);
    EXPECT_EQ(r->settings->project_trust, value);
    // Reads the decision back through the config library itself, so the facade's own snapshot is
    // not the only evidence that it was stored.
    EXPECT_EQ(config::ProjectTrustDecision(app.WorkspaceRootPath()).trusted, value == "trusted");
  }
  // The decision lives beside the user's configuration, not in the project.
  EXPECT_TRUE(fs::exists(env.Home() / ".config" / "oru" / "trust.json"));
  EXPECT_FALSE(fs::exists(fs::path(app.WorkspaceRootPath()) / ".oru"));
}

}  // namespace
}  // namespace oru::ui::controlplane
