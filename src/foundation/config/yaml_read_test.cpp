#include "foundation/config/internal/yaml_read.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

namespace oru::foundation::config::internal {
namespace {

using namespace std::chrono_literals;

TEST(DecodeConfigYAML, WrongKindsFailWithTheirLine) {
  struct Case {
    const char* yaml;
    const char* want_part;
  };
  const Case cases[] = {
      {"runtime:\n  default_tool_timeout: 90\n",
       "line 2: cannot unmarshal !!int `90` into a duration"},
      {"runtime: {default_tool_timeout: '90'}", "invalid duration \"90\""},
      {"default_model: openai/gpt-x",
       "cannot unmarshal !!str `openai/gpt-x` into a model reference"},
      {"tui: [1]", "cannot unmarshal !!seq into the tui section"},
      {"tools: {hooks: {name: x}}", "cannot unmarshal !!map into a list under hooks"},
      {"tui: {mouse: sometimes}", "cannot unmarshal !!str `sometimes` into bool"},
      {"memory: {recall_limit: 1.5}", "cannot unmarshal !!float `1.5` into int64"},
      {"logging: {max_size: -1}", "into uint64"},
      {"providers: {p: {models: {m: {context_window: many}}}}", "model m: "},
      {"- just\n- a list\n", "cannot unmarshal !!seq into the configuration"},
      {"a: [unclosed", "yaml: line"},
      {"search: {keys: {tavily: [a]}}",
       "cannot unmarshal !!seq into a string or a secret reference"},
      {"zizuveve:\n  api_key: [a]\n", "line 2: cannot unmarshal !!seq into a string or a secret"},
  };
  for (const auto& tc : cases) {
    auto r = DecodeConfigYAML(tc.yaml);
    ASSERT_FALSE(r) << tc.yaml;
    EXPECT_NE(r.error().Message().find(tc.want_part), std::string::npos)
        << tc.yaml << " -> " << r.error().Message();
  }
}

// A key pasted where a reference belongs must not reach the start-up error.
TEST(DecodeConfigYAML, SecretsAreNeverShownInErrors) {
  const char* cases[] = {
      "providers: {openai: {credential: sk-live-123}}",
      "github: {token: sk-live-123}",
      "a2a: {client: {peer_token_ref: sk-live-123}}",
      "bot: {feishu: {app_secret_ref: sk-live-123}}",
  };
  for (const char* yaml : cases) {
    auto r = DecodeConfigYAML(yaml);
    ASSERT_FALSE(r) << yaml;
    EXPECT_EQ(r.error().Message().find("sk-live-123"), std::string::npos) << r.error().Message();
    EXPECT_NE(r.error().Message().find("cannot unmarshal !!str into"), std::string::npos)
        << r.error().Message();
  }
}

TEST(DecodeConfigYAML, ValuesOfEveryKind) {
  auto r = DecodeConfigYAML(R"(
default_model: {provider_id: anthropic, model_id: claude-x}
providers:
  local:
    protocol: openai-chat-completions
    base_url: http://127.0.0.1:8080/v1
    credential: {source: file, path: ~/.keys/local}
    headers: {X-Org: team}
    timeout: 1m30s
    models:
      small: {context_window: 32000, capabilities: {tools: true}}
tools:
  overrides: {bash: {risk: high}}
  task: {teammate_idle_ttl: 45m, merge_check: [make, test]}
sandbox:
  credentials: {env_vars: {AWS_SECRET_ACCESS_KEY: mask}}
  compat: {allow_pty: false}
a2a:
  server: {enabled: true, peers: [{id: peer-1, trust: trusted, skills: [review]}]}
  limits: {task_ttl: 10m}
bot:
  auth: {pairing_ttl: 15m, allow_users: []}
media:
  capabilities: {transcribe: {decoder: {command: [silk, '{in}', '{out}'], timeout: 20s}}}
)");
  ASSERT_TRUE(r) << r.error().Message();
  const AppConfig& c = *r;
  EXPECT_EQ(c.default_model.String(), "anthropic/claude-x");
  const auto& p = c.providers.at(standard::ProviderID("local"));
  EXPECT_EQ(p.timeout, 90s);
  EXPECT_EQ(p.credential->Path, "~/.keys/local");
  EXPECT_EQ(p.headers.at("X-Org"), "team");
  EXPECT_EQ(p.models.at("small").context_window, 32000);
  ASSERT_TRUE(p.models.at("small").capabilities);
  EXPECT_EQ(p.models.at("small").capabilities->tools, true);
  EXPECT_EQ(c.tools.overrides.at("bash").risk, standard::kRiskHigh);
  EXPECT_FALSE(c.tools.overrides.at("bash").effect.has_value());
  EXPECT_EQ(c.tools.task.teammate_idle_ttl, 45min);
  EXPECT_EQ(c.sandbox.credentials.env_vars.at("AWS_SECRET_ACCESS_KEY"), "mask");
  EXPECT_EQ(c.sandbox.compat.allow_pty, false);
  ASSERT_TRUE(c.a2a.server.peers);
  EXPECT_EQ((*c.a2a.server.peers)[0].skills, std::vector<std::string>{"review"});
  EXPECT_EQ(c.a2a.limits.task_ttl, 10min);
  EXPECT_EQ(c.bot.auth.pairing_ttl, 15min);
  ASSERT_TRUE(c.bot.auth.allow_users);
  EXPECT_TRUE(c.bot.auth.allow_users->empty());
  EXPECT_EQ(c.media.capabilities.transcribe.decoder.command.size(), 3u);
  EXPECT_EQ(c.media.capabilities.transcribe.decoder.timeout, 20s);
  // Sections the file leaves out stay zero.
  EXPECT_EQ(c.tui, TUIConfig{});
  EXPECT_EQ(c.search.providers, std::nullopt);
}

// A plain text is the older form, kept as the secret itself; a mapping is a reference, as a
// provider's credential.
TEST(DecodeConfigYAML, SecretKeysReadBothForms) {
  struct Case {
    const char* value;
    SecretSetting want;
  };
  const Case cases[] = {
      {"tk-1", {.plain = "tk-1"}},
      {"'12345'", {.plain = "12345"}},
      {"12345", {.plain = "12345"}},
      {"''", {}},
      {"~", {}},
      {"{source: env, key: TAVILY_API_KEY}",
       {.ref = SecretRef{.Source = kSourceEnv, .Key = "TAVILY_API_KEY"}}},
      {"{source: file, path: ~/.oru/keys/search}",
       {.ref = SecretRef{.Source = kSourceFile, .Path = "~/.oru/keys/search"}}},
      {"{source: keyring, service: oru, account: search}",
       {.ref = SecretRef{.Source = kSourceKeyring, .Service = "oru", .Account = "search"}}},
      {"{source: command, command: pass, args: [show, search]}",
       {.ref = SecretRef{.Source = kSourceCommand, .Command = "pass", .Args = {"show", "search"}}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    auto r = DecodeConfigYAML(
        fmt::format("search:\n  keys:\n    tavily: {0}\nzizuveve:\n  api_key: {0}\n", tc.value));
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->search.keys.count("tavily"), 1u);
    EXPECT_EQ(r->search.keys.at("tavily"), tc.want);
    EXPECT_EQ(r->zizuveve.api_key, tc.want);
  }
}

}  // namespace
}  // namespace oru::foundation::config::internal
