#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "foundation/config/config.h"
#include "foundation/config/internal/yaml_read.h"

namespace oru::foundation::config {
namespace {

using namespace std::chrono_literals;

AppConfig Layer(const char* yaml) {
  auto c = internal::DecodeConfigYAML(yaml);
  EXPECT_TRUE(c) << yaml << ": " << (c ? "" : c.error().Message());
  return c ? *c : AppConfig{};
}

// Defaults, then each layer in order, as the loader lays files over one another.
AppConfig Stack(std::initializer_list<const char*> layers) {
  AppConfig c = DefaultAppConfig();
  for (const char* l : layers) c = Merge(c, Layer(l));
  return c;
}

const ProviderConfig& Provider(const AppConfig& c, const char* id) {
  return c.providers.at(standard::ProviderID(id));
}

TEST(Merge, EmptyOverlayKeepsTheDefaults) {
  AppConfig merged = Merge(DefaultAppConfig(), AppConfig{});
  EXPECT_EQ(merged, DefaultAppConfig());
  EXPECT_EQ(CalculateRevision(merged), CalculateRevision(DefaultAppConfig()));
}

TEST(Merge, LayerRules) {
  struct Case {
    const char* name;
    std::vector<const char*> layers;
    std::function<void(const AppConfig&)> check;
  };
  const std::vector<Case> cases = {
      {"marked false wins",
       {"tui: {mouse: false}"},
       [](const AppConfig& c) { EXPECT_FALSE(c.tui.mouse); }},
      {"zero budget does not win",
       {"context: {system_budget_tokens: 0}"},
       [](const AppConfig& c) { EXPECT_EQ(c.context.system_budget_tokens, 4000); }},
      {"marked auto_compact false wins",
       {"context: {auto_compact: false}"},
       [](const AppConfig& c) { EXPECT_FALSE(c.context.auto_compact); }},
      {"shake given whole",
       {"context: {shake: {min_result_tokens: 10}}"},
       [](const AppConfig& c) {
         EXPECT_EQ(c.context.shake.min_result_tokens, 10);
         EXPECT_FALSE(c.context.shake.enabled);
         EXPECT_EQ(c.context.shake.protected_recent_tool_tokens, 0);
       }},
      {"only true wins for remote isolation",
       {"tools: {task: {remote_enabled: true}}", "tools: {task: {remote_enabled: false}}"},
       [](const AppConfig& c) { EXPECT_TRUE(c.tools.task.remote_enabled); }},
      {"legacy tools.sandbox migrates the preset",
       {"security: {execution_preset: request-approval}", "tools: {sandbox: false}"},
       [](const AppConfig& c) {
         EXPECT_EQ(c.security.execution_preset, standard::kExecutionPresetAutoApprove);
         EXPECT_TRUE(c.legacy_sandbox_detected);
       }},
      {"explicit preset beats legacy key",
       {"{security: {execution_preset: request-approval}, tools: {sandbox: true}}"},
       [](const AppConfig& c) {
         EXPECT_EQ(c.security.execution_preset, standard::kExecutionPresetRequestApproval);
         EXPECT_FALSE(c.legacy_sandbox_detected);
       }},
      {"provider corrected key by key",
       {"providers: {openai: {base_url: 'https://proxy.example'}}"},
       [](const AppConfig& c) {
         const auto& p = Provider(c, "openai");
         EXPECT_EQ(p.base_url, "https://proxy.example");
         EXPECT_EQ(p.protocol.String(), "openai-chat-completions");
         ASSERT_TRUE(p.credential);
         EXPECT_EQ(p.credential->Key, "OPENAI_API_KEY");
         EXPECT_EQ(p.timeout, 120s);
       }},
      {"new provider added whole",
       {"providers: {local: {protocol: openai-chat-completions, timeout: 5s}}"},
       [](const AppConfig& c) {
         EXPECT_EQ(Provider(c, "local").timeout, 5s);
         EXPECT_EQ(c.providers.size(), 4u);
       }},
      {"headers merged per name",
       {"providers: {openai: {headers: {A: '1', B: '2'}}}",
        "providers: {openai: {headers: {A: '9'}}}"},
       [](const AppConfig& c) {
         EXPECT_EQ(Provider(c, "openai").headers, (StringMap{{"A", "9"}, {"B", "2"}}));
       }},
      {"model override replaced whole",
       {"providers: {openai: {models: {m: {context_window: 100, max_output: 10}}}}",
        "providers: {openai: {models: {m: {max_input: 5}}}}"},
       [](const AppConfig& c) {
         const auto& m = Provider(c, "openai").models.at("m");
         EXPECT_FALSE(m.context_window.has_value());
         EXPECT_EQ(m.max_input, 5);
       }},
      {"hooks deduplicated by command",
       {"tools: {hooks: [{name: A, command: a}, {name: B, command: b}]}",
        "tools: {hooks: [{name: C, command: c}, {name: A2, command: a}]}"},
       [](const AppConfig& c) {
         ASSERT_EQ(c.tools.hooks.size(), 3u);
         EXPECT_EQ(c.tools.hooks[0].name, "A");
         EXPECT_EQ(c.tools.hooks[1].name, "B");
         EXPECT_EQ(c.tools.hooks[2].name, "C");
       }},
      {"explicit empty search providers clear",
       {"search: {providers: []}"},
       [](const AppConfig& c) {
         ASSERT_TRUE(c.search.providers);
         EXPECT_TRUE(c.search.providers->empty());
       }},
      {"search key merged, mode and providers kept",
       {"search: {keys: {tavily: tk}}"},
       [](const AppConfig& c) {
         EXPECT_EQ(c.search.mode, "priority");
         EXPECT_EQ(c.search.providers, (StringList{"tavily", "exa"}));
         EXPECT_EQ(c.search.keys.at("tavily").plain, "tk");
       }},
      {"search key reference replaces a plain key of its entry only",
       {"search: {keys: {tavily: tk, exa: ek}}",
        "search: {keys: {tavily: {source: env, key: TAVILY_API_KEY}}}"},
       [](const AppConfig& c) {
         const auto& tavily = c.search.keys.at("tavily");
         ASSERT_TRUE(tavily.ref);
         EXPECT_EQ(tavily.ref->Key, "TAVILY_API_KEY");
         EXPECT_EQ(tavily.plain, "");
         EXPECT_EQ(c.search.keys.at("exa").plain, "ek");
       }},
      {"classifier key kept when the overlay gives none",
       {"zizuveve: {api_key: {source: file, path: /keys/zz}}", "zizuveve: {model: judge}"},
       [](const AppConfig& c) {
         ASSERT_TRUE(c.zizuveve.api_key.ref);
         EXPECT_EQ(c.zizuveve.api_key.ref->Path, "/keys/zz");
         EXPECT_EQ(c.zizuveve.model, "judge");
       }},
      // One auto_approve key changes only that key.
      {"auto_approve timeout alone",
       {"security: {approval: {auto_approve: {timeout_seconds: 30}}}"},
       [](const AppConfig& c) {
         const auto& a = c.security.approval.auto_approve;
         EXPECT_EQ(a.timeout_seconds, 30);
         EXPECT_EQ(a.threshold, 0.75);
         EXPECT_EQ(a.max_consecutive_rejections, 3);
       }},
      {"auto_approve model alone",
       {"security: {approval: {auto_approve: {model: openai/gpt-judge}}}"},
       [](const AppConfig& c) {
         const auto& a = c.security.approval.auto_approve;
         EXPECT_EQ(a.model, "openai/gpt-judge");
         EXPECT_EQ(a.timeout_seconds, 180);
       }},
      {"auto_approve explicit zero wins",
       {"security: {approval: {auto_approve: {max_consecutive_rejections: 0}}}"},
       [](const AppConfig& c) {
         EXPECT_EQ(c.security.approval.auto_approve.max_consecutive_rejections, 0);
       }},
      {"empty rules list clears",
       {"security: {rules: [{action: deny, match: {tools: [bash]}}]}", "security: {rules: []}"},
       [](const AppConfig& c) { EXPECT_TRUE(c.security.rules.empty()); }},
      {"rules absent keep",
       {"security: {rules: [{action: deny, match: {tools: [bash]}}]}", "tui: {}"},
       [](const AppConfig& c) { EXPECT_EQ(c.security.rules.size(), 1u); }},
      {"schedules off",
       {"schedules: {enabled: false}"},
       [](const AppConfig& c) { EXPECT_FALSE(c.schedules.enabled); }},
      {"optional compress false wins, size 0 does not",
       {"logging: {max_size: 1000}", "logging: {compress: false, max_size: 0}"},
       [](const AppConfig& c) {
         EXPECT_EQ(c.logging.compress, false);
         EXPECT_EQ(c.logging.max_size, 1000u);
       }},
      {"model reference taken whole",
       {"default_model: {provider_id: a, model_id: m}", "default_model: {model_id: n}"},
       [](const AppConfig& c) {
         EXPECT_EQ(c.default_model.provider_id.String(), "");
         EXPECT_EQ(c.default_model.model_id.String(), "n");
       }},
      {"motion normalised",
       {"tui: {motion: ' Reduced ', send_key: CTRL+ENTER}"},
       [](const AppConfig& c) {
         EXPECT_EQ(c.tui.motion, "reduced");
         EXPECT_EQ(c.tui.send_key, "ctrl+enter");
       }},
      {"marked empty notifications text copied",
       {"tui: {notifications: ''}"},
       [](const AppConfig& c) { EXPECT_EQ(c.tui.notifications, ""); }},
      {"long task marked zero wins",
       {"runtime: {long_task: {max_cycles: 0, finalization: false}}"},
       [](const AppConfig& c) {
         EXPECT_EQ(c.runtime.long_task.max_cycles, 0);
         EXPECT_FALSE(c.runtime.long_task.finalization);
       }},
      {"negative depth wins",
       {"tools: {task: {max_depth: -1}}"},
       [](const AppConfig& c) { EXPECT_EQ(c.tools.task.max_depth, -1); }},
      {"browser explicit false",
       {"browser: {enabled: true}", "browser: {enabled: false}"},
       [](const AppConfig& c) { EXPECT_FALSE(c.browser.enabled); }},
      {"browser port keeps the rest",
       {"browser: {relay: {port: 9222}}"},
       [](const AppConfig& c) {
         EXPECT_EQ(c.browser.relay.port, 9222);
         EXPECT_EQ(c.browser.relay.host, "127.0.0.1");
         EXPECT_TRUE(c.browser.relay.auto_connect);
         EXPECT_EQ(c.browser.behavior.timeout_seconds, 30);
       }},
      {"computer one key keeps the rest",
       {"computer: {vision: {coordinate_actions: off}}"},
       [](const AppConfig& c) {
         EXPECT_EQ(c.computer.vision.coordinate_actions, "off");
         EXPECT_EQ(c.computer.helper.timeout_seconds, 30);
         EXPECT_TRUE(c.computer.safety.approval_for_consequential);
       }},
      {"computer explicit false",
       {"computer: {enabled: true}", "computer: {enabled: false}"},
       [](const AppConfig& c) { EXPECT_FALSE(c.computer.enabled); }},
      {"sandbox replaced whole",
       {"sandbox: {allowed_domains: [a.example], fail_if_unavailable: true}",
        "sandbox: {denied_domains: [b.example]}"},
       [](const AppConfig& c) {
         EXPECT_TRUE(c.sandbox.allowed_domains.empty());
         EXPECT_FALSE(c.sandbox.fail_if_unavailable);
         EXPECT_EQ(c.sandbox.denied_domains, StringList{"b.example"});
       }},
      {"sandbox of only empty lists is no layer",
       {"sandbox: {allowed_domains: [a.example]}", "sandbox: {allowed_domains: []}"},
       [](const AppConfig& c) { EXPECT_EQ(c.sandbox.allowed_domains, StringList{"a.example"}); }},
      {"media replaced with defaults filled",
       {"media: {enabled: true}"},
       [](const AppConfig& c) {
         EXPECT_TRUE(c.media.enabled);
         EXPECT_EQ(c.media.capabilities.speech.defaults.voice, "alloy");
       }},
      {"bot replaced whole",
       {"bot: {enabled: true, auth: {mode: allowlist}}", "bot: {feishu: {app_id: x}}"},
       [](const AppConfig& c) {
         EXPECT_FALSE(c.bot.enabled);
         EXPECT_EQ(c.bot.auth.mode, "");
         EXPECT_EQ(c.bot.feishu.app_id, "x");
       }},
      {"a2a client stays on",
       {"a2a: {client: {enabled: true}}", "a2a: {client: {enabled: false}}"},
       [](const AppConfig& c) { EXPECT_TRUE(c.a2a.client.enabled); }},
      {"tracing marked false wins",
       {"observability: {tracing: {enabled: true}}", "observability: {tracing: {enabled: false}}"},
       [](const AppConfig& c) { EXPECT_FALSE(c.observability.tracing.enabled); }},
      {"semantic audit false wins",
       {"skills: {semantic_audit: false}"},
       [](const AppConfig& c) { EXPECT_EQ(c.skills.semantic_audit, false); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AppConfig c = DefaultAppConfig();
    for (const char* l : tc.layers) c = Merge(c, Layer(l));
    tc.check(c);
  }
}

TEST(Merge, LeavesItsArgumentsUnchanged) {
  AppConfig base = Stack({"providers: {openai: {headers: {A: '1'}}}"});
  AppConfig overlay = Layer("providers: {openai: {headers: {B: '2'}}}");
  AppConfig base_copy = base, overlay_copy = overlay;
  AppConfig merged = Merge(base, overlay);
  EXPECT_EQ(base, base_copy);
  EXPECT_EQ(overlay, overlay_copy);
  EXPECT_EQ(Provider(merged, "openai").headers.size(), 2u);
}

TEST(MergeHooks, EmptySidesReturnTheOther) {
  std::vector<HookConfig> a = {{.name = "a", .command = "x"}};
  EXPECT_EQ(mergeHooks(a, {}), a);
  EXPECT_EQ(mergeHooks({}, a), a);
}

}  // namespace
}  // namespace oru::foundation::config
