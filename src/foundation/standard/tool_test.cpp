#include "foundation/standard/tool.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/standard/structured_error.h"

namespace oru::foundation::standard {
namespace {

TEST(CanonicalToolNameTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  Read_File ", "read"},
      {"Bash", "bash"},
      {"MultiEdit", "multiedit"},
      {"PowerShell", "bash"},
      {"cmd", "bash"},
      {"write_to_file", "write"},
      {"replace_file_content", "edit"},
      {"grep_search", "grep"},
      {"WebFetch", "web_fetch"},
      {"job_output", "bash_output"},
      {"KillShell", "killshell"},
      {"kill_shell", "kill_bash"},
      {"TodoWrite", "todo_write"},
      {"AskUserQuestion", "ask"},
      {"read_remote_skill", "read_remote_skill"},
      {"ÉDIT", "édit"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CanonicalToolName(c.in), c.out) << c.in;
}

TEST(ValidateToolDefinitionTest, Rules) {
  struct Case {
    const char* id;
    const char* name;
    const char* parameters;
    const char* message;
  } cases[] = {
      {"", "", "", "ToolDefinition Name/ID cannot be empty"},
      {"x", "", "", "ToolDefinition Name cannot be empty"},
      {"", "x", "", ""},
      {"x", "x", R"({"type":"object"})", ""},
      {"x", "x", R"({"a":1} {"b":2})", "ToolDefinition Parameters is not valid JSON"},
      {"x", "x", R"({"a":)", "ToolDefinition Parameters is not valid JSON"},
  };
  for (const auto& c : cases) {
    ToolDefinition d;
    d.id = ToolID(c.id);
    d.name = c.name;
    d.parameters = base::RawJson::Unchecked(c.parameters);
    auto r = ValidateToolDefinition(d);
    if (*c.message == '\0') {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().Message(), std::string("standard.invalid_contract: ") + c.message);
    EXPECT_TRUE(r.error().Is(ErrInvalidContract()));
  }
}

TEST(ToolEffectsTest, Has) {
  struct Case {
    uint32_t effects, mask;
    bool has;
  } cases[] = {{6, 4, true}, {6, 9, false}, {56, 48, true}, {0, 63, false}, {1, 0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(ToolEffects{c.effects}.Has(ToolEffects{c.mask}), c.has) << c.effects << "&" << c.mask;
  }
  EXPECT_EQ((ToolEffectNetwork | ToolEffectExternal).bits, 24u);
}

class PlainTool : public Tool {
 public:
  ToolDefinition Definition() const override { return ToolDefinition{.name = "plain"}; }
  base::Result<ToolResult> Execute(const base::Context&, const ToolRequest&) override {
    return ToolResult{};
  }
};

class RatedTool : public PlainTool, public CallRiskTool {
 public:
  RiskLevel RiskForCall(const ToolCallContent& call) const override {
    return call.name == "rm" ? kRiskCritical : kRiskLow;
  }
};

TEST(CallRiskOfTest, OnlyRatingToolsRate) {
  ToolCallContent call{.name = "rm"};
  EXPECT_EQ(CallRiskOf(PlainTool{}, call), RiskLevel());
  EXPECT_EQ(CallRiskOf(RatedTool{}, call), kRiskCritical);
}

TEST(ToolJsonTest, DefinitionAndResult) {
  ToolDefinition d{.id = ToolID("read"),
                   .name = "read",
                   .parameters = base::RawJson::Unchecked(R"({"type":"object"})"),
                   .source = kToolSourceNative,
                   .effect = kToolEffectReadOnly,
                   .effects = ToolEffectRead,
                   .idempotency = kToolIdempotencyPure,
                   .risk = kRiskLow,
                   .concurrency = kConcurrencyParallel};
  nlohmann::json j = d;
  EXPECT_EQ(j["effects"], 1);
  EXPECT_EQ(j["output_policy"].dump(), "{}");
  for (const char* key : {"search_hint", "defer", "always_load", "unlocks", "timeout_ms"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  EXPECT_EQ(j.get<ToolDefinition>(), d);

  ToolResult r{.name = "read", .duration_ms = 0};
  r.process_transition = ProcessStateTransition{"p1", kProcessStatusQueued, kProcessStatusRunning};
  j = r;
  EXPECT_TRUE(j.contains("duration_ms"));
  EXPECT_TRUE(j.contains("is_error"));
  EXPECT_FALSE(j.contains("content"));
  EXPECT_EQ(j.get<ToolResult>(), r);
}

}  // namespace
}  // namespace oru::foundation::standard
