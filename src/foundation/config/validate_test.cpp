#include <gtest/gtest.h>

#include <chrono>

#include "foundation/config/config.h"

namespace oru::foundation::config {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* name;
  void (*edit)(AppConfig&);
  const char* want;  // "" passes
};

void RunTable(const std::vector<Case>& cases) {
  for (const auto& tc : cases) {
    AppConfig c = DefaultAppConfig();
    tc.edit(c);
    auto r = ValidateAppConfig(c);
    if (std::string(tc.want).empty()) {
      EXPECT_TRUE(r) << tc.name << ": " << (r ? "" : r.error().Message());
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().Message(), tc.want) << tc.name;
    }
  }
}

ApprovalRule Rule(const char* action, RuleMatch match, const char* name = "") {
  return {.name = name, .match = std::move(match), .action = action};
}

TEST(ValidateAppConfig, DefaultsPass) { EXPECT_TRUE(ValidateAppConfig(DefaultAppConfig())); }

TEST(ValidateAppConfig, SecurityScheduleAndRules) {
  RunTable({
      {"empty preset", [](AppConfig& c) { c.security.execution_preset = {}; },
       R"(invalid security.execution_preset "")"},
      {"threshold", [](AppConfig& c) { c.security.approval.auto_approve.threshold = 1.5; },
       "config: security.approval.auto_approve.threshold must be between 0 and 1, got 1.5"},
      {"timeout seconds",
       [](AppConfig& c) { c.security.approval.auto_approve.timeout_seconds = -1; },
       "config: security.approval.auto_approve.timeout_seconds must be >= 0"},
      {"rejections",
       [](AppConfig& c) { c.security.approval.auto_approve.max_consecutive_rejections = -1; },
       "config: security.approval.auto_approve.max_consecutive_rejections must be >= 0"},
      {"concurrent runs while disabled",
       [](AppConfig& c) {
         c.schedules.enabled = false;
         c.schedules.max_concurrent_runs = 0;
       },
       "config: schedules.max_concurrent_runs must be >= 1"},
      {"poll interval", [](AppConfig& c) { c.schedules.poll_interval = 0s; },
       "config: schedules.poll_interval must be > 0"},
      {"zone", [](AppConfig& c) { c.schedules.default_timezone = "Europe/Berlin"; }, ""},
      {"bad zone", [](AppConfig& c) { c.schedules.default_timezone = "Mars/Olympus"; },
       R"(config: schedules.default_timezone "Mars/Olympus" is not a valid IANA zone: unknown time zone Mars/Olympus)"},
      {"rule action first", [](AppConfig& c) { c.security.rules = {Rule("permit", {})}; },
       R"(config: security.rules[0]: action must be deny, allow or ask, got "permit")"},
      {"rule empty match", [](AppConfig& c) { c.security.rules = {Rule("deny", {}, "all")}; },
       R"(config: security.rules[0] (all): match is empty, which would select every call; write tools: ["*"] to say so)"},
      {"outside workspace alone",
       [](AppConfig& c) { c.security.rules = {Rule("ask", {.outside_workspace = true})}; }, ""},
      {"unclosed bracket",
       [](AppConfig& c) {
         c.security.rules = {Rule("deny", {.tools = {"ok"}}),
                             Rule("deny", {.commands = {"rm [a-"}})};
       },
       R"(config: security.rules[1]: "rm [a-" is not a valid glob: syntax error in pattern)"},
      {"trailing backslash",
       [](AppConfig& c) { c.security.rules = {Rule("deny", {.tools = {"x\\"}})}; },
       R"(config: security.rules[0]: "x\\" is not a valid glob: syntax error in pattern)"},
      {"bad glob after a mismatch",
       [](AppConfig& c) { c.security.rules = {Rule("deny", {.tools = {"x[z"}})}; },
       R"(config: security.rules[0]: "x[z" is not a valid glob: syntax error in pattern)"},
      {"glob not matching probe",
       [](AppConfig& c) {
         c.security.rules = {Rule("deny", {.tools = {"[!a-c]*", "web_*"}})};
       },
       ""},
      {"unusable path", [](AppConfig& c) { c.security.rules = {Rule("deny", {.paths = {"  "}})}; },
       "config: security.rules[0]: path pattern is not usable: syntax error in pattern"},
      {"risk",
       [](AppConfig& c) { c.security.rules = {Rule("deny", {.tools = {"*"}, .risk = {"High"}})}; },
       R"(config: security.rules[0]: risk "High" must be low, medium, high or critical)"},
      {"effect",
       [](AppConfig& c) {
         c.security.rules = {Rule("deny", {.tools = {"*"}, .effect = {"write"}})};
       },
       R"(config: security.rules[0]: effect "write" must be read_only, idempotent_write, non_idempotent_write, process_transition or unknown)"},
  });
}

TEST(ValidateAppConfig, ModelRuntimeToolsContextProviders) {
  RunTable({
      {"half model", [](AppConfig& c) { c.default_model.provider_id = standard::ProviderID("p"); },
       "config: default_model needs both provider_id and model_id"},
      {"postgres", [](AppConfig& c) { c.database.driver = "postgres"; }, ""},
      {"mysql", [](AppConfig& c) { c.database.driver = "mysql"; },
       R"(config: database driver must be sqlite (postgres is planned), got "mysql")"},
      {"recall", [](AppConfig& c) { c.memory.recall_limit = -1; },
       "config: memory recall_limit must be >= 0"},
      {"empty theme", [](AppConfig& c) { c.tui.theme = ""; },
       R"(config: tui theme must be automatic, dark, or light, got "")"},
      {"reasoning",
       [](AppConfig& c) { c.runtime.reasoning_effort = standard::ReasoningEffort("huge"); },
       R"(config: runtime reasoning_effort must be one of off, minimal, low, medium, high, xhigh, max, got "huge")"},
      {"steering", [](AppConfig& c) { c.runtime.steering_mode = "burst"; },
       R"(config: runtime steering_mode must be one-at-a-time or all, got "burst")"},
      {"stagnation", [](AppConfig& c) { c.runtime.long_task.stagnation_cycles = 0; },
       "config: runtime.long_task limits must be non-negative and stagnation/repeated-error limits "
       "must be at least 1"},
      {"process", [](AppConfig& c) { c.tools.process.max_concurrent = 0; },
       "config: tools.process.max_concurrent must be at least 1"},
      {"depth", [](AppConfig& c) { c.tools.task.max_depth = -1; },
       "config: tools.task.max_depth must not be negative (0 forbids delegation)"},
      {"thinking", [](AppConfig& c) { c.tools.task.subagent_thinking = "on"; },
       R"(config: tools.task.subagent_thinking must be inherit or off, got "on")"},
      {"merge check blank",
       [](AppConfig& c) {
         c.tools.task.merge_check = {"  ", "test"};
       },
       "config: tools.task.merge_check must start with a command"},
      {"merge check empty", [](AppConfig& c) { c.tools.task.merge_check = {}; }, ""},
      {"exporter", [](AppConfig& c) { c.observability.tracing.exporter = "zipkin"; },
       "config: observability.tracing.exporter must be otlp"},
      {"hard equal soft", [](AppConfig& c) { c.context.hard_threshold = 0.7; },
       "config: context hard_threshold must be between soft_threshold and 1.0, got 0.700000"},
      {"emergency 1", [](AppConfig& c) { c.context.emergency_threshold = 1.0; }, ""},
      {"hard 1",
       [](AppConfig& c) {
         c.context.hard_threshold = 1.0;
         c.context.emergency_threshold = 1.0;
       },
       "config: context hard_threshold must be between soft_threshold and 1.0, got 1.000000"},
      {"soft 0", [](AppConfig& c) { c.context.soft_threshold = 0; },
       "config: context soft_threshold must be between 0 and 1.0, got 0.000000"},
      {"credential",
       [](AppConfig& c) { c.providers[standard::ProviderID("openai")].credential->Key = ""; },
       "config: provider openai credential: credentials: env source requires 'key'"},
      {"search key reference",
       [](AppConfig& c) {
         c.search.keys["tavily"].ref = SecretRef{.Source = kSourceKeyring, .Service = "oru"};
       },
       "config: search.keys.tavily: credentials: keyring source requires 'service' and 'account'"},
      {"classifier key reference",
       [](AppConfig& c) { c.zizuveve.api_key.ref = SecretRef{.Source = SourceType("vault")}; },
       R"(config: zizuveve.api_key: credentials: unknown source type "vault")"},
      {"plain keys pass",
       [](AppConfig& c) {
         c.search.keys["exa"].plain = "ek";
         c.zizuveve.api_key.plain = "zk";
       },
       ""},
      {"context window 0",
       [](AppConfig& c) {
         c.providers[standard::ProviderID("openai")].models["m"].context_window = 0;
       },
       "config: provider openai model m: context_window must be greater than zero"},
      {"max input equal",
       [](AppConfig& c) {
         auto& m = c.providers[standard::ProviderID("openai")].models["m"];
         m.context_window = 100;
         m.max_input = 100;
       },
       ""},
      {"max output over",
       [](AppConfig& c) {
         auto& m = c.providers[standard::ProviderID("openai")].models["m"];
         m.context_window = 100;
         m.max_output = 101;
       },
       "config: provider openai model m: max_output (101) cannot exceed context_window (100)"},
  });
}

TEST(ValidateAppConfig, SectionChecksInOrder) {
  RunTable({
      {"media before everything",
       [](AppConfig& c) {
         c.media.output_dir = "/abs";
         c.tui.theme = "";
       },
       "config: media.output_dir must be relative to the session workspace"},
      {"browser", [](AppConfig& c) { c.browser.relay.host = "localhost"; },
       R"(browser: relay host "localhost" must be a loopback address)"},
      {"computer", [](AppConfig& c) { c.computer.backend = "x"; },
       R"(computer: unknown backend "x")"},
      {"sandbox", [](AppConfig& c) { c.sandbox.allowed_domains = {"intranet"}; },
       R"(sandbox.allowed_domains: "intranet": a domain entry needs at least one dot (use an IP literal for addresses))"},
      {"a2a", [](AppConfig& c) { c.a2a.client.timeout_ms = -1; },
       "config: a2a.client.timeout_ms must be >= 0"},
      {"bot only after the rest",
       [](AppConfig& c) {
         c.bot.auth.mode = "x";
         c.a2a.limits.queue_depth = -1;
       },
       "config: a2a.limits.queue_depth must be >= 0"},
      {"bot", [](AppConfig& c) { c.bot.auth.mode = "x"; },
       R"(config: bot.auth.mode must be pairing or allowlist, got "x")"},
  });
}

TEST(SandboxValidate, Table) {
  struct SCase {
    const char* name;
    void (*edit)(SandboxConfig&);
    const char* want;
  };
  const SCase cases[] = {
      {"drive path",
       [](SandboxConfig& s) {
         s.filesystem.denied_paths = {"C:\\Users\\x", "/etc"};
       },
       ""},
      {"relative", [](SandboxConfig& s) { s.filesystem.denied_paths = {"etc"}; },
       R"(sandbox.filesystem.denied_paths: "etc" must be an absolute path or pattern)"},
      {"bare drive", [](SandboxConfig& s) { s.filesystem.denied_paths = {"C:"}; },
       R"(sandbox.filesystem.denied_paths: "C:" must be an absolute path or pattern)"},
      {"empty path", [](SandboxConfig& s) { s.filesystem.denied_paths = {""}; },
       R"(sandbox.filesystem.denied_paths: "" must be an absolute path or pattern)"},
      {"mask in capitals",
       [](SandboxConfig& s) {
         s.credentials.env_vars = {{"TOKEN", " MASK "}};
       },
       ""},
      {"unknown handling",
       [](SandboxConfig& s) {
         s.credentials.env_vars = {{"TOKEN", "hide"}};
       },
       R"(sandbox.credentials.env_vars: "TOKEN" must be mask or deny)"},
      {"address",
       [](SandboxConfig& s) {
         s.denied_resolved_addresses = {"10.0.0.0/8", "::1", "fe80::/10"};
       },
       ""},
      {"bad address", [](SandboxConfig& s) { s.denied_resolved_addresses = {"10.0.0.0/33"}; },
       R"(sandbox.denied_resolved_addresses: "10.0.0.0/33" is not an IP or CIDR)"},
      {"regex", [](SandboxConfig& s) { s.credentials.extract = {"sk-[a-z]+("}; },
       R"(sandbox.credentials.extract: "sk-[a-z]+(" does not compile: missing ): sk-[a-z]+()"},
      {"blank credential file",
       [](SandboxConfig& s) {
         s.credentials.files = {{" ", "x"}};
       },
       "sandbox.credentials.files: an empty path is not a credential file"},
      {"blank socket", [](SandboxConfig& s) { s.compat.allow_unix_sockets = {""}; },
       "sandbox.compat.allow_unix_sockets: an empty socket path is not allowed"},
      {"exclude", [](SandboxConfig& s) { s.exclude_domains = {"::1"}; },
       R"(sandbox.exclude_domains: "::1": an IPv6 literal must be bracketed, e.g. [::1])"},
  };
  for (const auto& tc : cases) {
    SandboxConfig s;
    tc.edit(s);
    auto r = s.Validate();
    if (std::string(tc.want).empty()) {
      EXPECT_TRUE(r) << tc.name << ": " << (r ? "" : r.error().Message());
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_EQ(r.error().Message(), tc.want) << tc.name;
    }
  }
}

TEST(SandboxIsZero, AnyFlagCounts) {
  SandboxConfig s;
  EXPECT_TRUE(s.IsZero());
  s.fail_if_unavailable = true;
  EXPECT_FALSE(s.IsZero());
}

TEST(SmallHelpers, Table) {
  EXPECT_EQ(HookConfig{.timeout_seconds = 0}.Timeout(), 10s);
  EXPECT_EQ(HookConfig{.timeout_seconds = -5}.Timeout(), 10s);
  EXPECT_EQ(HookConfig{.timeout_seconds = 3}.Timeout(), 3s);
  // Seconds beyond what nanoseconds hold saturate instead of wrapping to a negative limit.
  EXPECT_EQ(HookConfig{.timeout_seconds = INT64_MAX}.Timeout(), Duration::max());
  EXPECT_EQ(HookConfig{.timeout_seconds = 9'300'000'000}.Timeout(), Duration::max());
  EXPECT_TRUE(RuleMatch{.outside_workspace = true}.Selects());
  EXPECT_FALSE(RuleMatch{}.Selects());
  EXPECT_EQ(NormalizeMotion("  Reduced "), "reduced");
  EXPECT_EQ(NormalizeMotion("none"), "full");
  EXPECT_EQ(NormalizeSendKey("CTRL+ENTER"), "ctrl+enter");
  EXPECT_EQ(NormalizeSendKey(""), "enter");
}

}  // namespace
}  // namespace oru::foundation::config
