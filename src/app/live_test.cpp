// The App's live configuration: credentials, persistence of choices, applying a configuration
// from disk and following the files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "app/app.h"
#include "app/internal/test_app.h"
#include "foundation/config/load.h"
#include "foundation/standard/structured_error.h"
#include "platform/security/policy.h"

namespace oru::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Creates missing parent directories, so a test can write straight into folders such as `.oru` or
// `custom`. An existing file is truncated. The stream is a temporary that closes at the end of its
// statement, so the whole text is written before the function returns and a reload on the next
// line can read it.
void WriteFile(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// substring expectation rather than an exception.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A provider that is only there to be registered.
class Idle : public st::Provider {
 public:
  explicit Idle(std::string id) : id_(std::move(id)) {}
  st::ProviderID ID() const override { return id_; }
  std::string Name() const override { return id_.String(); }
  base::Result<std::unique_ptr<st::ModelStream>> Stream(const base::Context&,
                                                        const st::ModelRequest&) override {
    // Every call fails, so a test that registers this provider can check registration and
    // configuration but can never run a turn through it.
    return base::Error::New("idle");
  }

 private:
  st::ProviderID id_;
};

class LiveTest : public testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Values from the surrounding environment must not choose a model or supply a key. The tests
    // that need OPENAI_API_KEY or GHOST_KEY set them themselves.
    for (const char* v : {"ORU_MODEL", "ORU_LOG_LEVEL", "OPENAI_API_KEY", "GHOST_KEY"}) {
      env_->Unset(v);
    }
  }
  // The user-level configuration file, which the tests rewrite before a reload. Some tests also
  // use a project file or an explicit file beside it.
  fs::path UserConfig() { return env_->OruHome() / "config.yaml"; }

  // The first notice that begins with prefix, skipping others, waiting up to five seconds.
  std::optional<std::string> NoticeStarting(App& a, std::string_view prefix) {
    // One deadline covers the whole search, not each receive, so a stream of unrelated notices
    // cannot stretch the wait. Skipped notices are consumed, so successive calls must ask for
    // notices in the order they are expected.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
    std::optional<std::string> found;
    while (!found) {
      auto got = a.Notices->Receive(ctx);
      // A failed receive, for example on the deadline, ends the loop and the caller gets nullopt.
      if (!got) break;
      if (got->starts_with(prefix)) found = *got;
    }
    cancel();
    return found;
  }
};

TEST_F(LiveTest, ProviderCredentialChecks) {
  App& a = Start();
  a.Providers->Register(std::make_shared<Idle>("my-box"));
  a.Providers->Register(std::make_shared<Idle>("openai"));
  EXPECT_TRUE(a.IsProviderConfigured("my-box"));   // uncatalogued and registered
  EXPECT_FALSE(a.IsProviderConfigured("openai"));  // catalogued, nothing cached
  EXPECT_FALSE(a.IsProviderConfigured("nobody"));

  const config::SecretRef keyring{
      .Source = config::kSourceKeyring, .Service = "oru", .Account = "openai"};
  // Caches a failure without a key. The failure text takes its source from the ref when there is
  // one, which gives "keyring:oru/openai" from the service and the account.
  a.SetProviderCredential("openai", {.source = "keyring:oru/openai",
                                     .source_err = base::Error::New("no secret service"),
                                     .ref = keyring});
  // This provider has a cached error too, yet reports no failure, because credential-free
  // providers are let through before the cache is read. "nobody" passes for another reason:
  // nothing is cached for it, so there is no error to report.
  a.SetProviderCredential("ollama", {.source_err = base::Error::New("whatever")});
  EXPECT_TRUE(a.ProviderCredentialFailure("ollama"));
  EXPECT_TRUE(a.ProviderCredentialFailure("nobody"));
  auto failure = a.ProviderCredentialFailure("openai");
  // A Result converts to false when it holds an error, so this asserts that the failure is
  // reported.
  ASSERT_FALSE(failure);
  const auto* s = st::AsStructured(failure.error());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, "provider.credential_unavailable");
  EXPECT_EQ(s->message,
            "provider openai has no usable credential: keyring:oru/openai failed: no secret "
            "service");

  // The cached key first, then the variable the facts name, then a fresh resolution.
  env_->Set("OPENAI_API_KEY", "sk-env\r\n");
  // The cached state holds an error and an empty value, so the lookup moves on to the environment
  // variable. The trailing "\r\n" must not become part of the key.
  EXPECT_EQ(a.ProviderAPIKey(base::Context::Background(), "openai"), "sk-env");
  // Replaces the whole cached state, including the earlier error. The variable is still set, so
  // the next expectation shows that the cached key has priority over it.
  a.SetProviderCredential("openai", {.value = "sk-cached"});
  EXPECT_EQ(a.ProviderAPIKey(base::Context::Background(), "openai"), "sk-cached");
  // With no cached key, no facts entry and nothing to resolve, the answer is an empty string, not
  // an error.
  EXPECT_EQ(a.ProviderAPIKey(base::Context::Background(), "nobody"), "");
  EXPECT_EQ(a.CredentialStatesSnapshot().at("openai").value, "sk-cached");
}

// The runtime's callbacks made during start-up still reach the App once start-up has returned:
// a changed default model is what the next turn resolves.
TEST_F(LiveTest, StartUpCallbacksFollowTheLiveConfiguration) {
  App& a = Start();
  a.UpdateConfig([](config::AppConfig& c) {
    c.default_model = {st::ProviderID("lab"), st::ModelID("thinker")};
  });
  auto model = a.Runtime->Ports().models->DefaultModel(base::Context::Background());
  // Either outcome proves the point. Nothing here registers "lab", so resolution may fail, but an
  // error that names "lab" still shows that the changed configuration was consulted.
  if (model) {
    EXPECT_EQ(model->ref.provider_id.String(), "lab");
  } else {
    EXPECT_THAT(model.error().Message(), HasSubstr("lab"));
  }
}

TEST_F(LiveTest, PersistingChoicesWritesTheRightFileAndTheLiveServices) {
  App& a = Start();
  // An empty model ID succeeds without writing anything, so the user file must not appear.
  ASSERT_TRUE(a.PersistDefaultModel(base::Context::Background(), "openai", ""));
  EXPECT_FALSE(fs::exists(UserConfig()));

  ASSERT_TRUE(a.PersistDefaultModel(base::Context::Background(), "openai", "gpt-4o"));
  EXPECT_THAT(ReadFile(UserConfig()), HasSubstr("gpt-4o"));
  EXPECT_EQ(a.ConfigSnapshot().default_model.model_id.String(), "gpt-4o");
  // The stored revision must match one calculated from the current configuration, which ties every
  // persisted change to a new revision.
  EXPECT_EQ(a.ConfigRevision(), config::CalculateRevision(a.ConfigSnapshot()));

  // A project with its own settings file receives them.
  WriteFile(workspace_ / ".oru" / "config.yaml", "tui:\n  theme: dark\n");
  // The project file now exists, so the same call that wrote the user file above writes this one.
  ASSERT_TRUE(a.PersistDefaultModel(base::Context::Background(), "openai", "gpt-4.1"));
  EXPECT_THAT(ReadFile(workspace_ / ".oru" / "config.yaml"), HasSubstr("gpt-4.1"));

  st::Model thinker;
  thinker.ref = {st::ProviderID("lab"), st::ModelID("thinker")};
  thinker.capabilities.reasoning = true;
  thinker.capabilities.reasoning_options = {{.type = "effort", .values = {"low", "high"}}};
  a.ModelCatalog->Register(thinker);
  a.UpdateConfig(
      [](config::AppConfig& c) { c.runtime.reasoning_effort = st::ReasoningEffort("medium"); });
  // "medium" is not among the model's levels of "low" and "high", so adopting the model moves the
  // effort to "high". The new level has to reach the App's configuration, the runtime's
  // configuration and the project file.
  ASSERT_TRUE(a.AdoptModelThinkingLevel(base::Context::Background(), "lab", "thinker"));
  EXPECT_EQ(a.ConfigSnapshot().runtime.reasoning_effort.String(), "high");
  EXPECT_EQ(a.Runtime->ConfigSnapshot().reasoning_effort.String(), "high");
  EXPECT_THAT(ReadFile(workspace_ / ".oru" / "config.yaml"), HasSubstr("high"));

  // An unknown level is ignored: the call reports success and the effort stays "high".
  ASSERT_TRUE(a.PersistReasoningEffort(base::Context::Background(), st::ReasoningEffort("huge")));
  EXPECT_EQ(a.ConfigSnapshot().runtime.reasoning_effort.String(), "high");
}

TEST_F(LiveTest, AReloadKeepsTheLaunch) {
  WriteFile(UserConfig(), "security:\n  execution_preset: auto-approve\n");
  const fs::path explicit_file = env_->Home() / "explicit.yaml";
  WriteFile(explicit_file, "runtime:\n  steering_mode: all\n");
  BootstrapOptions o;
  o.ConfigPath = explicit_file.string();
  o.Model = "openai/gpt-4o";
  App& a = Start(o, st::ExecutionPreset("request-approval"));
  // Both policies are copied by value before the reload, so the later comparisons are against the
  // state at launch.
  const st::ExecutionPolicySnapshot before = a.SecurityPolicy->Load();
  const st::ExecutionPolicySnapshot maximum = a.UserMaximumPolicy;

  // The user file now asks for a wider preset and a light theme, while the explicit file asks for
  // a dark one. The reload must take the theme from the explicit file and keep the model and
  // preset given at launch.
  WriteFile(UserConfig(), "security:\n  execution_preset: full-access\ntui:\n  theme: light\n");
  WriteFile(explicit_file, "runtime:\n  steering_mode: all\ntui:\n  theme: dark\n");
  ASSERT_TRUE(a.reloadFromDisk(base::Context::Background()));
  const config::AppConfig live = a.ConfigSnapshot();
  EXPECT_EQ(live.tui.theme, "dark");  // from the --config file, not the user's
  EXPECT_EQ(live.runtime.steering_mode, "all");
  EXPECT_EQ(live.default_model.String(), "openai/gpt-4o");
  EXPECT_EQ(live.security.execution_preset.String(), "request-approval");
  // The restrictive preset of the command line is still the one in force.
  EXPECT_EQ(a.SecurityPolicy->Load().approval_policy, before.approval_policy);
  EXPECT_EQ(a.SecurityPolicy->Load().permission_profile, before.permission_profile);
  EXPECT_EQ(a.UserMaximumPolicy.approval_policy, maximum.approval_policy);
}

TEST_F(LiveTest, AChoiceMadeInTheRunOutlastsTheLaunchFlag) {
  BootstrapOptions o;
  o.Model = "openai/gpt-4o";
  o.ReasoningEffort = "low";
  App& a = Start(o);
  ASSERT_TRUE(a.PersistDefaultModel(base::Context::Background(), "openai", "gpt-4.1"));
  ASSERT_TRUE(a.PersistReasoningEffort(base::Context::Background(), st::ReasoningEffort("max")));
  // The argument is evaluated first, so the old contents are read before WriteFile truncates the
  // file. Appending keeps the choices persisted above and adds an unrelated change for the reload
  // to pick up.
  WriteFile(UserConfig(), ReadFile(UserConfig()) + "tui:\n  theme: light\n");
  ASSERT_TRUE(a.reloadFromDisk(base::Context::Background()));
  // Both launch values, the model and the "low" effort, have been replaced by choices made during
  // the run. A reload that reapplied the flags would bring the old values back.
  EXPECT_EQ(a.ConfigSnapshot().default_model.String(), "openai/gpt-4.1");
  EXPECT_EQ(a.ConfigSnapshot().runtime.reasoning_effort.String(), "max");
  EXPECT_EQ(a.ConfigSnapshot().tui.theme, "light");
}

TEST_F(LiveTest, AFailingLaterStepLeavesTheNewNarrowerPolicyInForce) {
  App& a = Start();
  const st::ExecutionPolicySnapshot before = a.SecurityPolicy->Load();
  // A provider that is registered but cannot be rebuilt once it gets a key.
  a.Providers->Register(std::make_shared<Idle>("ghost"));
  env_->Set("GHOST_KEY", "sk-ghost");
  WriteFile(UserConfig(),
            "security:\n  execution_preset: request-approval\n"
            "providers:\n  ghost:\n    credential:\n      source: env\n      key: GHOST_KEY\n");
  // The reload narrows the policy and then fails on the provider. The error must be reported, but
  // it must not undo the narrowing.
  auto r = a.reloadFromDisk(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("provider ghost cannot be built"));
  const st::ExecutionPolicySnapshot after = a.SecurityPolicy->Load();
  // Resolves the expected policy independently of the App, with the same workspace root.
  auto narrow = platform::security::ResolvePreset(st::ExecutionPreset("request-approval"), 0,
                                                  {.workspace_roots = {a.WorkspaceDir}});
  ASSERT_TRUE(narrow);
  // Shows that the starting policy was different, so the equality checks below cannot pass merely
  // because nothing changed.
  EXPECT_NE(after.approval_policy, before.approval_policy);
  EXPECT_EQ(after.approval_policy, narrow->approval_policy);
  EXPECT_EQ(a.UserMaximumPolicy.approval_policy, narrow->approval_policy);
}

TEST_F(LiveTest, AnInvalidConfigurationChangesNothing) {
  App& a = Start();
  const uint64_t revision = a.ConfigRevision();
  const config::AppConfig before = a.ConfigSnapshot();
  // A provider without a model is an incomplete default, so the configuration is rejected before
  // any of it is applied.
  WriteFile(UserConfig(), "default_model:\n  provider_id: openai\n");
  auto r = a.reloadFromDisk(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(a.ConfigSnapshot(), before);
  EXPECT_EQ(a.ConfigRevision(), revision);
}

TEST_F(LiveTest, AReloadKeepsTheProvidersThatOnlyTheFactsDefine) {
  WriteFile(env_->OruHome() / "custom" / "api.json",
            R"({"lab": {"api": "http://127.0.0.1:9/v1", "models": {"m": {}}}})");
  App& a = Start();
  a.ApplyFacts(base::Context::Background());
  ASSERT_TRUE(a.Providers->Get("lab"));
  // This file names no providers. The reload must not treat "lab", which came from the facts, as a
  // provider removed from the configuration.
  WriteFile(UserConfig(), "tui:\n  theme: light\n");
  ASSERT_TRUE(a.reloadFromDisk(base::Context::Background()));
  EXPECT_TRUE(a.Providers->Get("lab"));
  EXPECT_TRUE(a.Providers->Get("lmstudio"));
}

TEST_F(LiveTest, HotReloadFollowsARealFileChange) {
  // Created before Start so that the directory exists when watching begins.
  fs::create_directories(env_->OruHome() / "prompts");
  App& a = Start({}, {}, /*watch=*/true);
  ASSERT_TRUE(a.HotReload);

  WriteFile(env_->OruHome() / "prompts" / "review.md", "Review this.\n");
  EXPECT_EQ(NoticeStarting(a, "✓ Prompt"), "✓ Prompt templates reloaded");

  WriteFile(UserConfig(), "runtime:\n  reasoning_effort: low\n");
  // The configuration is read as soon as the notice arrives, so this relies on the new values
  // being applied before the notice is sent.
  EXPECT_EQ(NoticeStarting(a, "✓ Configuration"), "✓ Configuration reloaded from ~/.oru");
  EXPECT_EQ(a.ConfigSnapshot().runtime.reasoning_effort.String(), "low");
  EXPECT_EQ(a.Runtime->ConfigSnapshot().reasoning_effort.String(), "low");

  // The bracket is never closed, so parsing fails. The last good configuration, with effort "low",
  // has to stay in force.
  WriteFile(UserConfig(), "runtime: [broken\n");
  auto failed = NoticeStarting(a, "⚠ Config reload failed: ");
  ASSERT_TRUE(failed);
  EXPECT_THAT(*failed, HasSubstr("yaml"));
  EXPECT_EQ(a.ConfigSnapshot().runtime.reasoning_effort.String(), "low");

  // Custom model facts: a keyless provider on loopback becomes usable.
  WriteFile(env_->OruHome() / "custom" / "api.json",
            R"({"lab": {"api": "http://127.0.0.1:9/v1", "models": {"m": {}}}})");
  // Polls for the provider instead of waiting for a notice: 100 rounds of 50 ms allow up to about
  // five seconds, and the loop stops as soon as the provider appears.
  for (int i = 0; i < 100 && !a.Providers->Get("lab"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(a.Providers->Get("lab"));
  EXPECT_EQ(a.ProviderCredentialSource("lab"), "local endpoint");
}

}  // namespace
}  // namespace oru::app
