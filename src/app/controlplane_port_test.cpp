// Provider keys saved and removed through the control-plane facade over a whole App.
#include "app/controlplane_port.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/internal/test_app.h"
#include "app/rpc_accessors.h"
#include "model/registry/snapshot.h"
#include "modeladmin/service.h"
#include "store/credentials/test_support.h"
#include "testkit/env_guard.h"
#include "testkit/eventually.h"
#include "testkit/fake_github.h"
#include "testkit/fake_http_server.h"
#include "testkit/fake_openai_chat.h"
#include "testkit/private_keyring.h"
#include "ui/controlplane/facade.h"

namespace oru::app {
namespace {

namespace fs = std::filesystem;
namespace creds = store::credentials;
using ::testing::HasSubstr;
using ::testing::Not;

// Takes every byte of the file, newlines included. A file that cannot be opened gives an empty
// string and no error, so a check that some text is absent proves something only beside a check
// that other text is there.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fixture that runs a whole App on a private home directory, with a local fake standing in for the
// model service. Tests act through facade_ and then look at what the action left behind: the
// config file, the key ring, the App's running state and the requests the fake received.
class ProviderKeyTest : public ::testing::Test {
 protected:
  // The order matters. env_ comes first because the home path and variables depend on it.
  // BeforeStart may still set variables and extra_config_, and the fake must be listening before
  // its address can be written into the config. The App starts last, since it reads all of this.
  void SetUp() override {
    env_.emplace();
    // Keeps a key set on the machine running the tests from reaching the App.
    env_->Unset("OPENAI_API_KEY");
    BeforeStart();
    workspace_ = env_->Home() / "project";
    fs::create_directories(workspace_);
    auto fake = testkit::FakeOpenAIChat::Start();
    ASSERT_TRUE(fake);
    fake_ = std::move(*fake);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before StartApp reads it. Provider fake has no credential, while mine refers to an
    // environment variable; the refusal tests need that difference. The leading YAML comment lets
    // tests see that a rewrite keeps the user's own text.
    std::ofstream(Config())
        << "# keep me\ndefault_model: {provider_id: fake, model_id: m1}\nproviders:\n  fake:\n"
           "    protocol: openai-chat-completions\n    base_url: "
        << fake_->BaseURL()
        << "\n    models: {m1: {context_window: 64000, max_output: 4096, capabilities: {tools: "
           "true, streaming: true}}}\n"
           "  mine:\n    protocol: openai-chat-completions\n"
           "    credential: {source: env, key: MY_KEY}\n"
        << extra_config_;
    StartApp();
  }
  // Also used to start a second App after StopApp: env_, the workspace and config.yaml stay as
  // they are, so only what was stored outside the first App carries over. A failed assertion here
  // returns from this helper alone, not from its caller.
  void StartApp() {
    BootstrapOptions o;
    o.Workspace = workspace_.string();
    auto app = Bootstrap(base::Context::Background(), o);
    ASSERT_TRUE(app) << app.error().Message();
    app_ = std::move(*app);
    if (!real_keyring_) {
      // The session bus of a test run has no Secret Service: the same store over a key ring
      // in memory.
      keyring_ = std::make_shared<creds::testing::MapKeyring>();
      // Only the key ring is swapped; the environment, command and file resolvers are of the real
      // kinds. The test shares keyring_ with the resolver, so Stored shows directly what the App
      // saved.
      app_->Credentials = std::make_shared<creds::AggregateResolver>(
          creds::EnvResolver{}, creds::KeyringResolver(keyring_), creds::NewCommandResolver(),
          creds::FileResolver{});
    }
    port_ = NewControlPlaneApp(*app_);
    // The facade gets a bare pointer, so port_ has to outlive it.
    facade_.emplace(port_.get());
  }
  // Takes things down in the reverse order of use: the facade points at the port, and the port
  // holds the App. Close is called explicitly because app_ is a shared pointer and dropping it
  // need not destroy the App. The null check covers a start that failed and a SetUp that built
  // nothing.
  void StopApp() {
    facade_.reset();
    port_.reset();
    if (app_) (void)app_->Close();
    app_.reset();
  }
  // The App goes first, while the fake it may still be calling and the environment it was started
  // in exist. Each step does nothing on an empty member, so this also works when SetUp stopped
  // early or was passed over.
  void TearDown() override {
    StopApp();
    fake_.reset();
    env_.reset();
  }
  // Needs env_ to be set, so it can be called only between SetUp and TearDown.
  fs::path Config() { return env_->OruHome() / "config.yaml"; }
  // Runs in the test's environment before the configuration is written and the App starts.
  virtual void BeforeStart() {}

  std::optional<testkit::EnvGuard> env_;
  // The App keeps its own store, over the session bus's key ring.
  bool real_keyring_ = false;
  std::string extra_config_;  // appended to config.yaml before the start
  fs::path workspace_;
  std::unique_ptr<testkit::FakeOpenAIChat> fake_;
  std::shared_ptr<App> app_;
  // Stays null when real_keyring_ is set. Each StartApp makes a new, empty ring, so a key saved
  // here does not survive a restart; a test of that needs the real ring.
  std::shared_ptr<creds::testing::MapKeyring> keyring_;
  // Declared before facade_, so that it is also destroyed after it.
  std::unique_ptr<ui::controlplane::App> port_;
  std::optional<ui::controlplane::Facade> facade_;
};

// Sharing and the catalogue refresh over a whole App: the GitHub API and the public catalogue
// are local fakes named by the configuration and the catalogue's address setting.
class SlashActionTest : public ProviderKeyTest {
 protected:
  // Runs before the config is written, which is what lets the addresses of both fakes reach the
  // App: GitHub's through extra_config_, the catalogue's through a variable.
  void BeforeStart() override {
    github_ = testkit::StartFakeGitHub(
        {.token = "gh-token-of-the-user", .on_create = [this](const base::HttpServerRequest&) {
           // The listing is taken while the create request is being answered, when the page is
           // still on disk. After the share returns there would be nothing left to look at. The
           // callback can use app_ although it is null at this point, because no upload happens
           // before the App runs.
           std::lock_guard lk(mu_);
           during_upload_ = SharePages();
         }});
    ASSERT_TRUE(github_);
    auto catalog = testkit::FakeHttpServer::Start();
    ASSERT_TRUE(catalog);
    catalog_ = std::move(*catalog);
    env_->Set("GITHUB_TOKEN", "gh-token-of-the-user");
    // With only one of the two token variables set, the token in use is surely the one the fake
    // accepts, not one from the machine.
    env_->Unset("GH_TOKEN");
    env_->Set("ORU_MODEL_CATALOG_URL", catalog_->Url("/api.json"));
    // The allow list names loopback so that the fakes can be reached. It leaves out
    // api.github.com, which the case of a host outside the policy depends on.
    extra_config_ =
        "github: {api_url: " + github_->URL() + "}\nsandbox: {allowed_domains: [127.0.0.1]}\n";
  }
  void TearDown() override {
    ProviderKeyTest::TearDown();
    // The reset takes no App: the registry snapshot belongs to the process, so a catalogue loaded
    // by one test would otherwise still be there for the next one. It runs after the App is
    // closed.
    model::registry::internal::resetSnapshotForTest();
  }
  // Runs one complete turn and returns its session. The reply is queued first because the turn
  // asks the fake for it. The title carries markup so that a page made from the session shows
  // whether titles are escaped. The checks are EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  st::SessionID SessionWith(const std::string& input, const std::string& reply) {
    fake_->Reply(testkit::ChatReply().Text(reply).Finish("stop").Usage(5, 2).Done());
    auto rpc = NewRPCApp(app_);
    auto opened = rpc->CreateSession(base::Context::Background(), "Shared <b>", "");
    EXPECT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(testing::RunTurn(*app_, opened->id, input), "turn_completed");
    return opened->id;
  }
  // The share's temporary pages in the private temporary folder, each with its mode.
  std::vector<std::string> SharePages() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(app_->PrivateTemp)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("oru-session-")) continue;
      // Zeroed, so a failed stat gives mode 0, which does not pass for the expected 600.
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      // The mask drops the file type bits and keeps the permissions: a regular file with mode
      // 0100600 is listed as "600".
      out.push_back(fmt::format("{} {:o}", name, st.st_mode & 07777));
    }
    return out;
  }
  base::Result<ui::tui::SlashResult> Slash(const std::string& action, const st::SessionID& id) {
    return facade_->ExecuteSlash(base::Context::Background(), {.action = action, .session_id = id});
  }

  std::unique_ptr<testkit::FakeHttpServer> github_;
  std::unique_ptr<testkit::FakeHttpServer> catalog_;
  std::mutex mu_;
  std::vector<std::string> during_upload_;
};

TEST_F(SlashActionTest, ShareUploadsTheRedactedPageAsAPrivateGistAndLeavesNoFile) {
  // Holds characters that HTML escapes. If the page were escaped before redaction, the text would
  // read p&lt;w&amp;d and no longer match the registered secret, so this value pins the order of
  // the two steps.
  const std::string secret = "p<w&d\"9917";
  app_->Redactor->RegisterSecret(secret);
  // Three secrets come in by different ways: an api_key assignment recognised by its form, the
  // value registered above, and the GitHub token in the model's reply, which the test itself never
  // registers.
  const auto id = SessionWith("deploy with api_key=sk-live-abc123 and " + secret,
                              "Done. Your token gh-token-of-the-user works.");

  auto r = Slash("share", id);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->message, "✓ Shared private gist: " + std::string(testkit::kFakeGistURL));
  EXPECT_EQ(r->open_url, testkit::kFakeGistURL);

  auto sent = github_->Requests();
  ASSERT_EQ(sent.size(), 1u);
  auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["public"], false);
  const std::string page = body["files"]["session.html"]["content"];
  // The markup in the title must arrive as text, not as an element of the page.
  EXPECT_THAT(page, HasSubstr("<title>Shared &lt;b&gt;</title>"));
  EXPECT_THAT(page, HasSubstr("api_key=[REDACTED]"));
  EXPECT_THAT(page, HasSubstr("Your token [REDACTED] works."));
  // The third entry is the escaped start of the registered secret and the last is its tail, so a
  // secret that was only partly replaced is found too.
  for (const std::string leaked :
       {"sk-live-abc123", "gh-token-of-the-user", "p&lt;w&amp;d", "9917"}) {
    EXPECT_THAT(page, Not(HasSubstr(leaked)));
  }
  // Exactly one page existed during the upload, readable and writable by its owner alone. The
  // check after it shows that the page is gone once the share has returned.
  ASSERT_EQ(during_upload_.size(), 1u);
  EXPECT_THAT(during_upload_[0], ::testing::MatchesRegex("oru-session-.+\\.html 600"));
  EXPECT_TRUE(SharePages().empty());
}

TEST_F(SlashActionTest, ShareFailuresSayWhyAndLeaveNoFile) {
  const auto id = SessionWith("hello", "Hi.");
  const auto ctx = base::Context::Background();
  // The loop replaces app_->Gists for each case, so the working client is kept here. The unknown
  // session case needs it: with any other client the failure could come from the client instead of
  // the session.
  const auto keep = app_->Gists;
  struct Case {
    std::string name;
    std::shared_ptr<platform::gist::Client> client;
    st::SessionID session;
    std::string error;
  };
  // The cases fail at successive points. An empty token and a null client must give the same
  // advice. The default GitHub address is stopped by the network policy before a request is made.
  // Token "x" gets through to the fake, which refuses it.
  const std::vector<Case> cases = {
      {"no token", std::move(*platform::gist::Client::NewClient(github_->URL(), "")), id,
       "session sharing needs a GitHub token with the gist scope: set github.token, "
       "GITHUB_TOKEN, or GH_TOKEN"},
      {"no client", nullptr, id,
       "session sharing needs a GitHub token with the gist scope: set github.token, "
       "GITHUB_TOKEN, or GH_TOKEN"},
      {"host outside the policy",
       std::move(*platform::gist::Client::NewClient("https://api.github.com", "t")), id,
       "session sharing was denied: [permanent] security.permission_denied: permission profile "
       "denied network access to api.github.com: the destination is not on the allow list"},
      {"refused by the service", std::move(*platform::gist::Client::NewClient(github_->URL(), "x")),
       id, "create private gist: github: POST " + github_->URL() + "/gists: 401 Bad credentials"},
      {"unknown session", keep, st::SessionID("ses_missing"),
       "standard.invalid_contract: session ses_missing not found"},
  };
  for (const auto& c : cases) {
    app_->Gists = c.client;
    auto r = facade_->ShareSession(ctx, c.session);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
    EXPECT_TRUE(SharePages().empty()) << c.name;
  }
  EXPECT_EQ(github_->Requests().size(), 1u);  // only the refused upload went out
}

// /update-models fetches the catalogue from the configured address, reports the counts now in
// force and hands over a fresh snapshot, also with a failure.
TEST_F(SlashActionTest, UpdateModelsRefreshesTheCatalogue) {
  const st::SessionID none;
  // One provider with two models, which gives the "1 providers / 2 models" in the messages below.
  ASSERT_TRUE(catalog_->On("GET", "/api.json", {.body = R"({"lab": {"id": "lab", "name": "Lab",
                                         "api": "http://127.0.0.1:9/v1",
                                         "models": {"m": {"id": "m"}, "n": {"id": "n"}}}})"}));
  auto r = Slash("update-models", none);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->message, "✓ Model catalog updated: 1 providers / 2 models");
  ASSERT_TRUE(r->settings);
  EXPECT_TRUE(fs::exists(env_->OruHome() / "cache" / "models.json.gz"));
  EXPECT_TRUE(app_->FindModel("lab", "m"));

  // The same content fetched again is reported as up to date, with the same counts. It is still
  // fetched, as the request count at the end of this part shows.
  r = Slash("update-models", none);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->message, "✓ Model catalog is already up to date: 1 providers / 2 models");

  // Registers a new answer for the same path, so the next refresh meets a server error.
  ASSERT_TRUE(catalog_->On("GET", "/api.json", {.status = 500}));
  r = Slash("update-models", none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "model catalog fetch failed: unexpected HTTP status 500 Internal Server Error");
  // One error serves two purposes: callers can recognise the kind of failure, and they can take
  // the settings snapshot out of it to redraw their view although the action failed.
  EXPECT_TRUE(r.error().Is(modeladmin::ErrModelCatalogFetchFailed()));
  EXPECT_NE(r.error().As<ui::tui::SettingsSnapshot>(), nullptr);
  EXPECT_EQ(catalog_->Requests().size(), 3u);

  // A failed reload hands over its snapshot the same way.
  std::ofstream(Config(), std::ios::app) << "runtime: [\n";
  // The bracket appended above is never closed, so the file is no longer valid YAML. The temporary
  // stream has already closed it, so the reload sees the broken line.
  r = Slash("reload", none);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().As<ui::tui::SettingsSnapshot>(), nullptr) << r.error().Message();
}

// A JSONL export of a real turn (question, tool call and result, answer) imports as a new
// session holding the same conversation.
TEST_F(ProviderKeyTest, ExportedEventLogImportsAsTheSameConversation) {
  const auto ctx = base::Context::Background();
  // The single turn below uses both queued replies in order: the first makes the App run the
  // command, the second answers once the tool result has been sent back.
  fake_->Reply(testkit::ChatReply()
                   .ToolCall(0, "b", "bash", R"({"command":"echo from-the-tool"})")
                   .Finish("tool_calls"));
  fake_->Reply(testkit::ChatReply().Text("The tool said hello.").Finish("stop").Usage(5, 2));
  auto opened = NewRPCApp(app_)->CreateSession(ctx, "Round trip", "");
  ASSERT_TRUE(opened) << opened.error().Message();
  ASSERT_EQ(testing::RunTurn(*app_, opened->id, "run the tool"), "turn_completed");

  auto path = facade_->ExportSession(ctx, opened->id, "trip.jsonl");
  ASSERT_TRUE(path) << path.error().Message();
  // The same relative name is given to export and import. The message check confirms that import
  // resolved it to the path that export returned.
  auto imported = facade_->ExecuteSlash(ctx, {.action = "import", .argument = "trip.jsonl"});
  ASSERT_TRUE(imported) << imported.error().Message();
  EXPECT_EQ(imported->message, "✓ Imported session from " + *path);
  ASSERT_TRUE(imported->projection);
  // Refers into imported, which therefore has to stay alive to the end of the test.
  const st::RuntimeProjection& copy = *imported->projection;
  EXPECT_NE(copy.session_id, opened->id);

  // Reads the title and the messages on the active branch, passing over nodes that carry no
  // message. Messages are copied out, so the result does not depend on the session handle and
  // snapshot, which end with the call. Node types are compared as well as messages, but ids are
  // left out of the result.
  const auto conversation = [&](const st::SessionID& id) {
    auto h = app_->Sessions->OpenSessionRead(id).value();
    auto snap = h->ContextSnapshot(h->ActiveBranch().id).value();
    std::vector<std::pair<st::NodeType, st::Message>> out;
    for (const auto* n : snap.nodes) {
      if (n->message) out.emplace_back(n->type, *n->message);
    }
    return std::pair{h->Session().title, out};
  };
  const auto [title, want] = conversation(opened->id);
  const auto [copy_title, got] = conversation(copy.session_id);
  EXPECT_EQ(copy_title, title);
  ASSERT_EQ(got.size(), 4u);  // question, tool call, tool result, answer
  EXPECT_TRUE(got == want);
  // Looks at the content too, because two copies that had both lost the tool output would still
  // compare equal.
  const std::string result = nlohmann::json(got[2].second).dump();
  EXPECT_THAT(result, HasSubstr("from-the-tool"));
  EXPECT_THAT(nlohmann::json(got[3].second).dump(), HasSubstr("The tool said hello."));

  auto original = facade_->OpenSession(ctx, opened->id);
  ASSERT_TRUE(original) << original.error().Message();
  // Without this, a usage missing on both sides would count as a match.
  ASSERT_TRUE(original->cumulative_usage);
  EXPECT_EQ(copy.model, original->model);
  EXPECT_EQ(copy.cumulative_usage, original->cumulative_usage);
  EXPECT_EQ(copy.changed_files, original->changed_files);
}

TEST_F(ProviderKeyTest, SavedKeyReachesTheProviderAndLogoutRemovesIt) {
  const auto ctx = base::Context::Background();
  // The spaces and the newline around the key are deliberate: the ring must hold the trimmed
  // "sk-test-123", under the provider's id as account.
  auto saved = facade_->ConfigureProvider(ctx, {"fake", "api_key", "  sk-test-123 \n"});
  ASSERT_TRUE(saved) << saved.error().Message();

  EXPECT_EQ(keyring_->Stored("oru", "fake"), "sk-test-123");
  const std::string file = ReadFile(Config());
  EXPECT_THAT(file, Not(HasSubstr("sk-test")));
  EXPECT_THAT(file, HasSubstr("# keep me"));
  EXPECT_THAT(file, HasSubstr("source: keyring"));
  EXPECT_THAT(file, HasSubstr("account: fake"));
  // Starts false, so a provider missing from the returned list fails the check as well.
  bool can_logout = false;
  for (const auto& p : saved->providers) {
    if (p.id == "fake") can_logout = p.can_logout;
  }
  EXPECT_TRUE(can_logout);

  // Set before the turn, so the turn can complete only if the saved key is really sent.
  fake_->RequireKey("sk-test-123");
  fake_->Reply(testkit::ChatReply().Text("Hi.").Finish("stop").Usage(5, 2).Done());
  auto rpc = NewRPCApp(app_);
  auto opened = rpc->CreateSession(ctx, "Keyed", "");
  ASSERT_TRUE(opened) << opened.error().Message();
  ASSERT_TRUE(rpc->BindLaunchWorkspace(opened->id));
  EXPECT_EQ(testing::RunTurn(*app_, opened->id, "hello"), "turn_completed");
  auto sent = fake_->ChatRequests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().headers.Get("Authorization"), "Bearer sk-test-123");

  auto out = facade_->LogoutProvider(ctx, "fake");
  ASSERT_TRUE(out) << out.error().Message();
  // Stored gives an empty string when the account has no entry.
  EXPECT_EQ(keyring_->Stored("oru", "fake"), "");
  EXPECT_THAT(ReadFile(Config()), Not(HasSubstr("source: keyring")));
  EXPECT_TRUE(app_->ProviderCredential("fake").value.empty());
  // Counted after the logout, so any request made by the next turn would show as a difference.
  const size_t before = fake_->ChatRequests().size();
  // The keyless loopback provider left the registry with its key: the next turn fails on it
  // without asking the model, and says why.
  auto end = testing::RunTurnToEnd(*app_, opened->id, "again");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->type.String(), "turn_failed");
  EXPECT_THAT(end->payload.Bytes(), HasSubstr("provider not found: fake"));
  EXPECT_EQ(fake_->ChatRequests().size(), before) << "the old key is not sent after logout";

  // The first logout removed the managed credential, so a second one has nothing to remove and
  // must say so instead of reporting success.
  auto twice = facade_->LogoutProvider(ctx, "fake");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "provider fake has no Oru-managed credential");
}

// Tool activations live in memory per session: deleting the session drops them, and leaves
// another session's alone.
TEST_F(ProviderKeyTest, DeletingASessionDropsItsToolActivations) {
  const auto ctx = base::Context::Background();
  auto rpc = NewRPCApp(app_);
  auto gone = rpc->CreateSession(ctx, "Gone", "");
  auto kept = rpc->CreateSession(ctx, "Kept", "");
  ASSERT_TRUE(gone && kept);
  auto deferred = app_->DeferredTools();
  ASSERT_NE(deferred, nullptr);
  // The same tool is activated in both sessions, so a deletion that dropped activations by tool
  // name would also empty the kept session and be noticed.
  deferred->Activate(gone->id, {"ReadArtifact"});
  deferred->Activate(kept->id, {"ReadArtifact"});
  ASSERT_EQ(deferred->Activated(gone->id).size(), 1u);

  ASSERT_TRUE(facade_->DeleteSession(ctx, gone->id));
  EXPECT_TRUE(deferred->Activated(gone->id).empty());
  EXPECT_EQ(deferred->Activated(kept->id).size(), 1u);
}

TEST_F(ProviderKeyTest, RefusalsChangeNothing) {
  const auto ctx = base::Context::Background();
  const std::string before = ReadFile(Config());
  // Each row is refused for its own reason: a local endpoint, an unknown provider, a credential
  // reference that belongs to the user, two bad authentication methods, and a key that is empty
  // once its blanks are trimmed.
  const std::vector<std::pair<ui::tui::ProviderCredential, std::string>> cases = {
      {{"ollama", "api_key", "k"},
       "provider ollama uses a local endpoint and does not accept credentials"},
      {{"nobody", "api_key", "k"}, "provider nobody is not registered"},
      {{"mine", "api_key", "k"},
       "provider mine takes its credential from env:MY_KEY, which oru does not manage: saving a "
       "key here would replace that reference. Edit it in config.yaml if oru should manage this "
       "key."},
      {{"fake", "account", "k"}, "provider fake does not support account authentication"},
      {{"fake", "", "k"}, "provider fake has unsupported authentication method \"\""},
      {{"fake", "api_key", " \t "}, "credential for provider fake cannot be empty"},
  };
  for (const auto& [cred, error] : cases) {
    auto r = facade_->ConfigureProvider(ctx, cred);
    ASSERT_FALSE(r) << cred.provider_id;
    EXPECT_EQ(r.error().Message(), error);
  }
  // The whole text is compared, so even a rewrite that kept the meaning would fail. Nothing may be
  // written before a request has passed its checks.
  EXPECT_EQ(ReadFile(Config()), before);
  EXPECT_EQ(keyring_->Stored("oru", "fake"), "");

  // A facade without a port behind it must answer with an error and not dereference the null
  // pointer.
  ui::controlplane::Facade absent(nullptr);
  auto r = absent.ConfigureProvider(ctx, {"fake", "api_key", "k"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "provider credential service is unavailable");
}

// Without a Secret Service the key is refused, never written anywhere else. The variable of
// the built-in defaults is no reference of the user's: openai gets as far as the key ring.
TEST_F(ProviderKeyTest, NoKeyringNamesTheWayOut) {
  env_->Unset("DBUS_SESSION_BUS_ADDRESS");
  env_->Unset("XDG_RUNTIME_DIR");
  // SetUp has installed the ring in memory, so it must be replaced here for the missing session
  // bus to matter. The resolver is made after the two variables are gone.
  app_->Credentials = std::make_shared<creds::AggregateResolver>(creds::NewDefaultResolver());
  const std::string before = ReadFile(Config());
  const auto ctx = base::Context::Background();

  // The text in the brackets depends on the system, so the checks cover only what stands before
  // and after it.
  auto r = facade_->ConfigureProvider(ctx, {"openai", "api_key", "sk-x"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              HasSubstr("save openai credential: this environment has no OS keyring ("));
  EXPECT_THAT(r.error().Message(),
              HasSubstr("); set OPENAI_API_KEY in the environment, or declare a file credential "
                        "for it in config.yaml"));
  // No environment variable is known for this provider, so the advice offers only a file
  // credential.
  r = facade_->ConfigureProvider(ctx, {"fake", "api_key", "sk-x"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              ::testing::EndsWith("); declare a file credential for it in config.yaml"));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("sk-x")));
  EXPECT_EQ(ReadFile(Config()), before);
}

// The ZizuVeve key reaches the key ring, the home file names only its reference, and the probe
// reads it back from there. The application has no memory service yet.
TEST_F(ProviderKeyTest, ZizuVeveKeyAndProbeOverTheApplication) {
  const auto ctx = base::Context::Background();
  // Values set on the machine could otherwise supply a key and make the first probe below succeed.
  for (auto* v : {"ZIZUVEVE_API_KEY", "ZIZUVEVE_BASE_URL", "ZIZUVEVE_DEFAULT_MODEL"})
    env_->Unset(v);
  auto service = testkit::FakeHttpServer::Start();
  ASSERT_TRUE(service);
  ASSERT_TRUE((*service)->On("GET", "/v1/models", {.body = R"({"models":[{"name":"jev-9"}]})"}));

  // Asked before a key is saved, so the later success can come only from the settings applied in
  // between.
  EXPECT_EQ(facade_->ProbeZizuVeve(ctx).error().Message(), "no ZizuVeve API key is configured");
  ui::tui::SettingsPatch p;
  p.zizuveve_api_key = "zk-app";
  p.zizuveve_base_url = (*service)->URL();
  p.zizuveve_model = "jev-9";
  auto s = facade_->ApplySettings(ctx, p);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(keyring_->Stored("oru", "zizuveve"), "zk-app");
  const std::string file = ReadFile(Config());
  EXPECT_THAT(file, Not(HasSubstr("zk-app")));
  EXPECT_THAT(file, HasSubstr("account: zizuveve"));
  EXPECT_THAT(file, HasSubstr("# keep me"));
  const auto zc = app_->ZizuVeveConfig();
  // The running configuration holds a reference to the key; the value itself stays in the ring.
  ASSERT_TRUE(zc.api_key.ref);
  EXPECT_EQ(zc.base_url, (*service)->URL());
  EXPECT_EQ(s->zizuveve_source, "config.yaml");

  auto probe = facade_->ProbeZizuVeve(ctx);
  ASSERT_TRUE(probe) << probe.error().Message();
  EXPECT_EQ(probe->model, "jev-9");
  EXPECT_EQ(probe->models, std::vector<std::string>{"jev-9"});
  // The last request is the probe's. Its header shows that the reference was resolved to the key
  // saved earlier.
  EXPECT_EQ((*service)->Requests().back().headers.Get("Authorization"), "Bearer zk-app");

  EXPECT_EQ(facade_->SearchMemory(ctx, "tea", 5).error().Message(),
            "memory service is unavailable");
  EXPECT_EQ(facade_->ClearMemory(ctx).error().Message(), "memory service is unavailable");
}

TEST_F(ProviderKeyTest, ZizuVeveKeyWithoutAKeyRingNamesTheWayOut) {
  env_->Unset("DBUS_SESSION_BUS_ADDRESS");
  env_->Unset("XDG_RUNTIME_DIR");
  app_->Credentials = std::make_shared<creds::AggregateResolver>(creds::NewDefaultResolver());
  const std::string before = ReadFile(Config());
  ui::tui::SettingsPatch p;
  p.zizuveve_api_key = "zk-x";
  auto r = facade_->ApplySettings(base::Context::Background(), p);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              HasSubstr("save zizuveve credential: this environment has no OS keyring ("));
  EXPECT_THAT(r.error().Message(), HasSubstr("); set ZIZUVEVE_API_KEY in the environment"));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("zk-x")));
  EXPECT_EQ(ReadFile(Config()), before);
}

TEST_F(ProviderKeyTest, SearchKeyProvidersAndMCPSwitchReachTheRunningConfiguration) {
  const auto ctx = base::Context::Background();
  ui::tui::SettingsPatch p;
  // All the changes go in one patch, so a single call has to apply them together.
  p.search_key = ui::tui::SettingsPatch::SearchKey{"exa", "exa-app-key"};
  p.search_providers = std::vector<std::string>{"exa"};
  p.mcp_server = "files";
  p.mcp_enabled = false;
  auto s = facade_->ApplySettings(ctx, p);
  ASSERT_TRUE(s) << s.error().Message();
  // The "search:" prefix keeps this entry apart from that of a model provider with the same name.
  EXPECT_EQ(keyring_->Stored("oru", "search:exa"), "exa-app-key");
  const std::string file = ReadFile(Config());
  EXPECT_THAT(file, Not(HasSubstr("exa-app-key")));
  EXPECT_THAT(file, HasSubstr("account: search:exa"));
  const auto cfg = app_->ConfigSnapshot();
  ASSERT_TRUE(cfg.search.keys.contains("exa"));
  EXPECT_TRUE(cfg.search.keys.at("exa").ref);
  EXPECT_TRUE(cfg.search.keys.at("exa").plain.empty());
  // An unset list is read as empty, so a missing value shows up as a failed comparison and does
  // not throw.
  EXPECT_EQ(cfg.search.providers.value_or(std::vector<std::string>{}),
            std::vector<std::string>{"exa"});
  EXPECT_EQ(cfg.mcp.disabled_servers.value_or(std::vector<std::string>{}),
            std::vector<std::string>{"files"});
  EXPECT_EQ(s->search_providers, std::vector<std::string>{"exa"});
}

// While a sandboxed command runs, the sandbox holds the project's missing .oru/config.yaml with
// an empty placeholder. That is no project configuration of the user's: settings and key
// references still go to the home file, and the placeholder leaves with the command.
TEST_F(ProviderKeyTest, SettingsWrittenWhileACommandRunsGoToTheHomeFile) {
  if (!app_->SandboxManager) GTEST_SKIP() << "no sandbox manager";
  const fs::path project = workspace_ / ".oru" / "config.yaml";
  // Creates the .oru directory but not config.yaml, so the file is exactly the missing piece that
  // the sandbox has to cover.
  fs::create_directories(workspace_ / ".oru" / "skills");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The command needs its own thread because Run blocks, and the placeholder exists only
  // meanwhile. The thread works on a copy of ctx.
  std::thread command([&, ctx = ctx] {
    st::ExecRequest req;
    req.Command = "/bin/sleep";
    // Longer than the ten seconds the test waits for the placeholder; cancel ends the command
    // early.
    req.Args = {"30"};
    req.Dir = workspace_.string();
    st::ExecResult res;
    (void)app_->SandboxManager->Run(ctx, req, app_->WorkspacePolicyForPath(workspace_.string()),
                                    res);
  });
  // On a system where no placeholder appears there is nothing to test. The thread is still
  // cancelled and joined before the skip returns, because destroying a joinable std::thread ends
  // the process.
  if (!testkit::Eventually([&] { return fs::exists(project); }, std::chrono::seconds(10))) {
    cancel();
    command.join();
    GTEST_SKIP() << "the sandbox made no placeholder: " << port_->SandboxReason();
  }
  // Checked while the placeholder is in place: a file that merely exists there must not draw
  // writes into the project.
  EXPECT_EQ(app_->TargetConfigOruDir(), env_->OruHome().string());
  auto saved = facade_->ConfigureProvider(base::Context::Background(), {"fake", "api_key", "sk-p"});
  ASSERT_TRUE(saved) << saved.error().Message();
  ui::tui::SettingsPatch p;
  p.show_reasoning = true;
  ASSERT_TRUE(facade_->ApplySettings(base::Context::Background(), p));
  cancel();
  command.join();
  const std::string home = ReadFile(Config());
  EXPECT_THAT(home, HasSubstr("account: fake"));
  EXPECT_THAT(home, HasSubstr("show_reasoning: true"));
  EXPECT_TRUE(testkit::Eventually([&] { return !fs::exists(project); }, std::chrono::seconds(10)))
      << ReadFile(project);
}

// The whole App over the real Secret Service: a gnome-keyring on a private session bus, read
// back with secret-tool.
class RealKeyringTest : public ProviderKeyTest {
 protected:
  // Set in the constructor because the base SetUp already reads the flag when it starts the App.
  RealKeyringTest() { real_keyring_ = true; }
  // Outside the private bus the test only runs itself again there.
  void SetUp() override {
    // When SetUp does nothing, env_, app_ and facade_ are all empty, so a test body must return
    // before it touches them.
    if (testkit::InPrivateKeyring()) ProviderKeyTest::SetUp();
  }
  // What the key ring holds for oru under account.
  static std::optional<std::string> Ring(const std::string& account) {
    // Asks secret-tool and not the App, so the answer does not rest on the code under test. An
    // account without an entry gives nullopt; a lookup that fails gives it too, but is also
    // reported as a test failure.
    auto found = testkit::SecretToolLookup("oru", account);
    EXPECT_TRUE(found) << found.error().Message();
    return found ? *found : std::nullopt;
  }
  void ReadOnlyConfig(bool read_only) {
    // Replaces the whole mode: 0400 when read-only, otherwise 0600.
    fs::permissions(Config(), read_only ? fs::perms::owner_read
                                        : fs::perms::owner_read | fs::perms::owner_write);
  }
};

// Each key lands in the key ring and the home config.yaml names only its entry; a file that
// cannot be written leaves the ring as it was; removal empties both.
TEST_F(RealKeyringTest, KeysLiveInTheKeyRingAndTheHomeFileNamesThem) {
  // Has to come first: a false result means that this process is not the one on the private bus,
  // and nothing below has been set up.
  if (!testkit::RunInPrivateKeyring()) return;
  const auto ctx = base::Context::Background();
  using Patch = ui::tui::SettingsPatch;
  using Saved = base::Result<ui::tui::SettingsSnapshot>;
  auto search = [&](const std::string& key) {
    Patch p;
    p.search_key = Patch::SearchKey{"exa", key};
    return facade_->ApplySettings(ctx, p);
  };
  auto zizuveve = [&](const std::string& key) {
    Patch p;
    p.zizuveve_api_key = key;
    return facade_->ApplySettings(ctx, p);
  };
  // Ties a ring account to the calls that save and remove its key, so that three kinds of key go
  // through the same steps. For search and zizuveve, removing means saving an empty key.
  struct Case {
    std::string account;
    std::function<Saved(const std::string&)> save;
    std::function<Saved()> remove;
  };
  const std::vector<Case> cases = {
      {"fake",
       [&](const std::string& key) {
         // Padded on purpose: the ring must hold the key without the space and the newline.
         return facade_->ConfigureProvider(ctx, {"fake", "api_key", " " + key + "\n"});
       },
       [&] { return facade_->LogoutProvider(ctx, "fake"); }},
      {"search:exa", search, [&] { return search(""); }},
      {"zizuveve", zizuveve, [&] { return zizuveve(""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    const std::string key = "k-" + c.account + "-1", rotated = "k-" + c.account + "-2";
    // First refusal, with nothing stored yet: a save that cannot record its reference in the file
    // must not leave a key behind in the ring.
    ReadOnlyConfig(true);
    auto refused = c.save(key);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().Message(), HasSubstr("it is read-only"));
    EXPECT_EQ(Ring(c.account), std::nullopt);
    ReadOnlyConfig(false);

    auto saved = c.save(key);
    ASSERT_TRUE(saved) << saved.error().Message();
    EXPECT_EQ(Ring(c.account), key);
    const std::string file = ReadFile(Config());
    EXPECT_THAT(file, HasSubstr("source: keyring"));
    EXPECT_THAT(file, HasSubstr("account: " + c.account));
    EXPECT_THAT(file, HasSubstr("# keep me"));
    EXPECT_THAT(file, Not(HasSubstr(key)));

    // Second refusal, now with a key in place: the first key must still be there, neither replaced
    // by the rotated one nor removed.
    ReadOnlyConfig(true);
    EXPECT_FALSE(c.save(rotated));
    EXPECT_EQ(Ring(c.account), key);
    ReadOnlyConfig(false);

    auto removed = c.remove();
    ASSERT_TRUE(removed) << removed.error().Message();
    EXPECT_EQ(Ring(c.account), std::nullopt);
    // No keyring reference at all may remain. This holds in every round because each case removes
    // its own before the next begins.
    EXPECT_THAT(ReadFile(Config()), Not(HasSubstr("source: keyring")));
  }
}

// A provider key saved in one run is read back from the key ring at the next start.
TEST_F(RealKeyringTest, ASavedProviderKeyIsReadBackAtTheNextStart) {
  if (!testkit::RunInPrivateKeyring()) return;
  auto saved =
      facade_->ConfigureProvider(base::Context::Background(), {"fake", "api_key", "sk-kept"});
  ASSERT_TRUE(saved) << saved.error().Message();
  // The second App starts with nothing in memory from the first, so the value below can only have
  // come from the key ring, found through the reference in config.yaml.
  StopApp();
  StartApp();
  const auto state = app_->ProviderCredential("fake");
  EXPECT_EQ(state.value, "sk-kept");
  EXPECT_TRUE(state.configured);
  // The source names the service and the account of the entry, not the key.
  EXPECT_EQ(state.source, "keyring:oru/fake");
}

}  // namespace
}  // namespace oru::app
