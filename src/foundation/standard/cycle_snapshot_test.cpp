#include "foundation/standard/cycle_snapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "foundation/standard/structured_error.h"

namespace oru::foundation::standard {
namespace {

CycleSnapshot ValidSnapshot() {
  CycleSnapshot s;
  s.cycle_id = CycleID("cyc-1-1");
  s.turn_id = TurnID("turn-1");
  s.provider_id = ProviderID("openai");
  s.protocol_id = ProtocolID("openai-chat-completions");
  s.model.ref = ModelRef{ProviderID("openai"), ModelID("gpt")};
  s.model.protocol_id = s.protocol_id;
  s.model.context_window = 8000;
  s.model.max_output = 1000;
  s.history_ownership = kHistoryOwnershipLocal;
  s.tools = {ToolDefinition{.id = ToolID("Read"), .name = "Read"},
             ToolDefinition{.id = ToolID("bash"), .name = "bash"}};
  return s;
}

TEST(ValidateCycleSnapshotTest, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(CycleSnapshot&)> change;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"valid without session id", [](CycleSnapshot&) {}, ""},
      {"no cycle id, no turn id",
       [](CycleSnapshot& s) {
         s.cycle_id = {};
         s.turn_id = {};
       },
       "standard.invalid_contract: CycleSnapshot CycleID cannot be empty"},
      {"no turn id", [](CycleSnapshot& s) { s.turn_id = {}; },
       "standard.invalid_contract: CycleSnapshot TurnID cannot be empty"},
      {"no provider id", [](CycleSnapshot& s) { s.provider_id = {}; },
       "standard.invalid_contract: CycleSnapshot ProviderID cannot be empty"},
      {"no protocol id", [](CycleSnapshot& s) { s.protocol_id = {}; },
       "standard.invalid_contract: CycleSnapshot ProtocolID cannot be empty"},
      {"invalid model", [](CycleSnapshot& s) { s.model.context_window = 0; },
       "invalid model in CycleSnapshot: standard.invalid_contract: ContextWindow must be > 0"},
      {"provider mismatch", [](CycleSnapshot& s) { s.model.ref.provider_id = ProviderID("azure"); },
       "standard.invalid_contract: CycleSnapshot ProviderID mismatch with Model.Ref.ProviderID"},
      {"duplicate tool", [](CycleSnapshot& s) { s.tools.push_back(s.tools[0]); },
       "standard.invalid_contract: duplicate tool name in CycleSnapshot: Read"},
      // The definition check comes before the duplicate check, tool by tool.
      {"unnamed tool before a duplicate",
       [](CycleSnapshot& s) {
         s.tools.insert(s.tools.begin() + 1, ToolDefinition{});
         s.tools.push_back(s.tools[0]);
       },
       "standard.invalid_contract: ToolDefinition Name/ID cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = ValidSnapshot();
    c.change(s);
    auto got = ValidateCycleSnapshot(s);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(got.error().Is(ErrInvalidContract()));
  }
}

TEST(CycleSnapshotTest, ModelSnapshotMembersAtTopLevel) {
  auto s = ValidSnapshot();
  s.reasoning = kReasoningEffortHigh;
  nlohmann::json j = s;
  EXPECT_EQ(j["model"]["ref"]["provider_id"], "openai");
  EXPECT_EQ(j["history_ownership"], "local");
  EXPECT_EQ(j["reasoning"], "high");
  EXPECT_FALSE(j.contains("session_id"));
  EXPECT_FALSE(j.contains("skill_revision"));
  EXPECT_EQ(j.get<CycleSnapshot>(), s);
}

TEST(CycleSnapshotTest, ContextCarriesACopy) {
  auto ctx = base::Context::Background();
  EXPECT_FALSE(CycleSnapshotFromContext(ctx));

  auto s = ValidSnapshot();
  auto with = WithCycleSnapshot(ctx, s);
  s.tools.clear();
  auto got = CycleSnapshotFromContext(with);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tools.size(), 2u);

  EXPECT_FALSE(FrozenPromptFromContext(ctx));
  auto prompt = WithFrozenPrompt(ctx, {NewTextContent("system")});
  auto blocks = FrozenPromptFromContext(prompt);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ((*blocks)[0].text->text, "system");
}

}  // namespace
}  // namespace oru::foundation::standard
