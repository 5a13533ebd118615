// Provider keys saved and removed through the control-plane facade over a whole App.
#include "app/controlplane_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "app/internal/test_app.h"
#include "app/rpc_accessors.h"
#include "store/credentials/test_support.h"
#include "testkit/env_guard.h"
#include "testkit/fake_http_server.h"
#include "testkit/fake_openai_chat.h"
#include "ui/controlplane/facade.h"

namespace oru::app {
namespace {

namespace fs = std::filesystem;
namespace creds = store::credentials;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProviderKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace();
    env_->Unset("OPENAI_API_KEY");
    workspace_ = env_->Home() / "project";
    fs::create_directories(workspace_);
    auto fake = testkit::FakeOpenAIChat::Start();
    ASSERT_TRUE(fake);
    fake_ = std::move(*fake);
    std::ofstream(Config())
        << "# keep me\ndefault_model: {provider_id: fake, model_id: m1}\nproviders:\n  fake:\n"
           "    protocol: openai-chat-completions\n    base_url: "
        << fake_->BaseURL()
        << "\n    models: {m1: {context_window: 64000, max_output: 4096, capabilities: {tools: "
           "true, streaming: true}}}\n"
           "  mine:\n    protocol: openai-chat-completions\n"
           "    credential: {source: env, key: MY_KEY}\n";
    BootstrapOptions o;
    o.Workspace = workspace_.string();
    auto app = Bootstrap(base::Context::Background(), o);
    ASSERT_TRUE(app) << app.error().Message();
    app_ = std::move(*app);
    // The session bus of a test run has no Secret Service: the same store over a key ring in
    // memory.
    keyring_ = std::make_shared<creds::testing::MapKeyring>();
    app_->Credentials = std::make_shared<creds::AggregateResolver>(
        creds::EnvResolver{}, creds::KeyringResolver(keyring_), creds::NewCommandResolver(),
        creds::FileResolver{});
    port_ = NewControlPlaneApp(*app_);
    facade_.emplace(port_.get());
  }
  void TearDown() override {
    facade_.reset();
    port_.reset();
    if (app_) (void)app_->Close();
    app_.reset();
    fake_.reset();
    env_.reset();
  }
  fs::path Config() { return env_->OruHome() / "config.yaml"; }

  std::optional<testkit::EnvGuard> env_;
  fs::path workspace_;
  std::unique_ptr<testkit::FakeOpenAIChat> fake_;
  std::shared_ptr<App> app_;
  std::shared_ptr<creds::testing::MapKeyring> keyring_;
  std::unique_ptr<ui::controlplane::App> port_;
  std::optional<ui::controlplane::Facade> facade_;
};

TEST_F(ProviderKeyTest, SavedKeyReachesTheProviderAndLogoutRemovesIt) {
  const auto ctx = base::Context::Background();
  auto saved = facade_->ConfigureProvider(ctx, {"fake", "api_key", "  sk-test-123 \n"});
  ASSERT_TRUE(saved) << saved.error().Message();

  EXPECT_EQ(keyring_->Stored("oru", "fake"), "sk-test-123");
  const std::string file = ReadFile(Config());
  EXPECT_THAT(file, Not(HasSubstr("sk-test")));
  EXPECT_THAT(file, HasSubstr("# keep me"));
  EXPECT_THAT(file, HasSubstr("source: keyring"));
  EXPECT_THAT(file, HasSubstr("account: fake"));
  bool can_logout = false;
  for (const auto& p : saved->providers) {
    if (p.id == "fake") can_logout = p.can_logout;
  }
  EXPECT_TRUE(can_logout);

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
  EXPECT_EQ(keyring_->Stored("oru", "fake"), "");
  EXPECT_THAT(ReadFile(Config()), Not(HasSubstr("source: keyring")));
  EXPECT_TRUE(app_->ProviderCredential("fake").value.empty());
  const size_t before = fake_->ChatRequests().size();
  // The keyless loopback provider left the registry with its key: the next turn fails on it
  // without asking the model, and says why.
  auto end = testing::RunTurnToEnd(*app_, opened->id, "again");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->type.String(), "turn_failed");
  EXPECT_THAT(end->payload.Bytes(), HasSubstr("provider not found: fake"));
  EXPECT_EQ(fake_->ChatRequests().size(), before) << "the old key is not sent after logout";

  auto twice = facade_->LogoutProvider(ctx, "fake");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "provider fake has no Oru-managed credential");
}

TEST_F(ProviderKeyTest, RefusalsChangeNothing) {
  const auto ctx = base::Context::Background();
  const std::string before = ReadFile(Config());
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
  EXPECT_EQ(ReadFile(Config()), before);
  EXPECT_EQ(keyring_->Stored("oru", "fake"), "");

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
  app_->Credentials = std::make_shared<creds::AggregateResolver>(creds::NewDefaultResolver());
  const std::string before = ReadFile(Config());
  const auto ctx = base::Context::Background();

  auto r = facade_->ConfigureProvider(ctx, {"openai", "api_key", "sk-x"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              HasSubstr("save openai credential: this environment has no OS keyring ("));
  EXPECT_THAT(r.error().Message(),
              HasSubstr("); set OPENAI_API_KEY in the environment, or declare a file credential "
                        "for it in config.yaml"));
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
  for (auto* v : {"ZIZUVEVE_API_KEY", "ZIZUVEVE_BASE_URL", "ZIZUVEVE_DEFAULT_MODEL"})
    env_->Unset(v);
  auto service = testkit::FakeHttpServer::Start();
  ASSERT_TRUE(service);
  ASSERT_TRUE((*service)->On("GET", "/v1/models", {.body = R"({"models":[{"name":"jev-9"}]})"}));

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
  ASSERT_TRUE(zc.api_key.ref);
  EXPECT_EQ(zc.base_url, (*service)->URL());
  EXPECT_EQ(s->zizuveve_source, "config.yaml");

  auto probe = facade_->ProbeZizuVeve(ctx);
  ASSERT_TRUE(probe) << probe.error().Message();
  EXPECT_EQ(probe->model, "jev-9");
  EXPECT_EQ(probe->models, std::vector<std::string>{"jev-9"});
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

}  // namespace
}  // namespace oru::app
