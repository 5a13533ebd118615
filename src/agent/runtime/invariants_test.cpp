#include "agent/runtime/invariants.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace oru::agent::runtime {
namespace {

namespace st = foundation::standard;
using nlohmann::json;
using ::testing::HasSubstr;

st::EventEnvelope Ev(const std::string& id, const std::string& type, const std::string& cycle,
                     const json& payload, const std::string& session = "s1") {
  st::EventEnvelope e;
  e.id = st::EventID(id);
  e.session_id = st::SessionID(session);
  e.cycle_id = st::CycleID(cycle);
  e.type = st::EventType(type);
  e.durability = st::kEventDurabilityDurable;
  e.payload = base::RawJson::FromJson(payload);
  return e;
}

class InvariantsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(RegisterInvariants(&registry_).has_value()); }
  std::string Check(const st::EventEnvelope& e) {
    auto r = registry_.Observe(base::Context::Background(), e);
    return r ? "" : r.error().Message();
  }
  foundation::invariant::Registry registry_;
};

TEST_F(InvariantsTest, ToolResultsPairWithStartedCalls) {
  EXPECT_EQ(Check(Ev("e1", "tool_execution_started", "cyc-1", {{"call_id", "c1"}})), "");
  const json ok = {{"execution_id", "x1"}, {"call_id", "c1"}};
  EXPECT_EQ(Check(Ev("e2", "tool_result_committed", "cyc-1", ok)), "");
  EXPECT_EQ(Check(Ev("e2", "tool_result_committed", "cyc-1", ok)), "");  // the same event again
  EXPECT_EQ(Check(Ev("e3", "tool_result_committed", "cyc-1", ok)),
            "invariant violated by \"agent.runtime\": tool_result_pairing: call c1 is answered "
            "twice in cycle cyc-1");

  EXPECT_THAT(Check(Ev("e4", "tool_result_committed", "cyc-1", {{"call_id", "c2"}})),
              HasSubstr("successful result for call c2 has no preceding tool_execution_started"));
  const json failed = {{"call_id", "c3"}, {"is_error", true}};
  EXPECT_EQ(Check(Ev("e5", "tool_result_committed", "cyc-1", failed)), "");
  EXPECT_THAT(Check(Ev("e6", "tool_result_committed", "cyc-1", {{"call_id", "c3"}})),
              HasSubstr("answered twice"));

  EXPECT_EQ(Check(Ev("e7", "tool_execution_started", "cyc-1", {{"call_id", "c9"}})), "");
  EXPECT_THAT(Check(Ev("e8", "tool_result_committed", "cyc-2", {{"call_id", "c9"}})),
              HasSubstr("no preceding tool_execution_started"));
  EXPECT_THAT(Check(Ev("e9", "tool_result_committed", "cyc-1", {{"execution_id", "x5"}})),
              HasSubstr("result for execution x5 names no call id"));
  EXPECT_THAT(Check(Ev("e10", "tool_result_committed", "cyc-1", json::array())),
              HasSubstr("tool_result_committed payload is not a tool result"));
  EXPECT_EQ(Check(Ev("e11", "tool_execution_started", "cyc-1", json::array())), "");
  EXPECT_EQ(Check(Ev("e12", "turn_started", "", json::object())), "");
}

TEST_F(InvariantsTest, ApprovalsPairWithRequests) {
  EXPECT_THAT(Check(Ev("e1", "approval_resolved", "", {{"approval_id", "a1"}})),
              HasSubstr("approval a1 has no open approval_requested"));
  EXPECT_EQ(Check(Ev("e2", "approval_requested", "", {{"id", "a2"}})), "");
  EXPECT_EQ(Check(Ev("e3", "approval_resolved", "", {{"approval_id", "a2"}})), "");
  EXPECT_THAT(Check(Ev("e4", "approval_resolved", "", {{"approval_id", "a2"}})),
              HasSubstr("approval a2 is resolved twice"));
  EXPECT_THAT(Check(Ev("e5", "approval_resolved", "", json::object())),
              HasSubstr("approval resolution names no approval id"));
  // Another session has its own ledger key.
  EXPECT_THAT(Check(Ev("e6", "approval_resolved", "", {{"approval_id", "a2"}}, "s2")),
              HasSubstr("no open approval_requested"));
}

TEST_F(InvariantsTest, RegisteringTwiceFails) {
  auto again = RegisterInvariants(&registry_);
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().Message(), HasSubstr("already registered"));
}

TEST(PairingLedgerTest, EvictsOnlyAnsweredEntriesAndIdleKeys) {
  internal::pairingLedger ledger;
  ledger.wait("k", "open");
  for (int i = 0; i < 511; ++i) {  // 512 ids with the open one
    std::string id = "c" + std::to_string(i);
    ledger.wait("k", id);
    ledger.answer("k", id, "e" + std::to_string(i));
  }
  EXPECT_TRUE(ledger.knows("k", "c0"));
  ledger.wait("k", "next");
  EXPECT_FALSE(ledger.knows("k", "c0"));
  EXPECT_TRUE(ledger.knows("k", "c1"));
  EXPECT_TRUE(ledger.knows("k", "open"));

  for (int i = 0; i < 200; ++i) ledger.answer("idle" + std::to_string(i), "x", "e");
  EXPECT_EQ(ledger.keys(), internal::pairingLedger::kMaxKeys);
  EXPECT_TRUE(ledger.knows("k", "open"));  // a key with open entries stays
}

}  // namespace
}  // namespace oru::agent::runtime
