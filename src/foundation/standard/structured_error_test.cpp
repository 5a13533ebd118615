#include "foundation/standard/structured_error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace oru::foundation::standard {
namespace {

using nlohmann::json;

TEST(StructuredErrorTest, TextForm) {
  StructuredError e = NewStructuredError(kErrorClassTransient, "provider.timeout", "slow peer");
  EXPECT_EQ(e.Error(), "[transient] provider.timeout: slow peer");
  EXPECT_EQ(ErrorText(nullptr), "");
  EXPECT_FALSE(IsRetryable(nullptr));
}

TEST(StructuredErrorTest, IsRetryableByRecovery) {
  struct Case {
    const RecoveryAction::Literal* recovery;
    bool retryable;
  } cases[] = {
      {&kRecoveryRetry, true},          {&kRecoveryRefreshRetry, true},
      {&kRecoveryFail, false},          {&kRecoverySwitchModel, false},
      {&kRecoveryReturnToModel, false}, {&kRecoveryPauseUser, false},
      {&kRecoveryAbort, false},
  };
  for (const auto& c : cases) {
    StructuredError e{.recovery = *c.recovery};
    EXPECT_EQ(e.IsRetryable(), c.retryable) << c.recovery->String();
  }
}

TEST(StructuredErrorTest, DefaultRecoveryAction) {
  struct Case {
    const char* error_class;
    const char* code;
    const char* recovery;
  } cases[] = {
      {"conflict", "anything", "refresh_retry"},
      {"cancelled", "anything", "abort"},
      {"permanent", "provider.unauthorized", "pause_user"},
      {"permanent", "provider.quota_exceeded", "pause_user"},
      {"permanent", "provider.content_filter", "fail"},
      {"transient", "provider.quota_exceeded", "retry"},
      {"unknown", "provider.unknown_error", "fail"},
      {"", "provider.timeout", "fail"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultRecoveryAction(ErrorClass(c.error_class), c.code).String(), c.recovery)
        << c.error_class << " " << c.code;
  }
  EXPECT_EQ(NewStructuredError(kErrorClassPermanent, "tool.permission_denied", "no",
                               kRecoveryReturnToModel)
                .recovery,
            kRecoveryReturnToModel);
}

// The whole catalogue: every code with its class and the recovery its class gives by default.
TEST(StructuredErrorTest, Catalogue) {
  const std::vector<std::string> transient = {
      "provider.rate_limited",  "provider.timeout",       "provider.unavailable",
      "provider.network_error", "provider.stream_closed", "provider.partial_stream",
      "tool.timeout",           "process.timeout",        "process.cancelled"};
  const std::vector<std::string> conflict = {"tool.cas_conflict", "command.conflict",
                                             "goal.stale_revision", "goal.invalid_transition"};
  const std::vector<std::string> permanent = {"process.working_directory",
                                              "goal.not_found",
                                              "goal.invalid_objective",
                                              "goal.invalid_max_rounds",
                                              "goal.invalid_block_reason",
                                              "goal.invalid_edit",
                                              "provider.unauthorized",
                                              "provider.bad_request",
                                              "provider.reasoning_incompatible",
                                              "provider.credential_unavailable",
                                              "provider.model_not_found",
                                              "provider.model_ambiguous",
                                              "provider.content_filter",
                                              "provider.quota_exceeded",
                                              "provider.unsupported_capability",
                                              "tool.not_found",
                                              "tool.invalid_arguments",
                                              "tool.permission_denied",
                                              "tool.panicked",
                                              "tool.execution_uncertain",
                                              "session.corrupt",
                                              "session.not_found",
                                              "session.locked",
                                              "session.migration_failed",
                                              "session.branch_not_found",
                                              "session.node_not_found",
                                              "context.overflow",
                                              "context.compaction_failed",
                                              "context.compaction_skipped",
                                              "memory.embedding_failed",
                                              "memory.dimension_mismatch",
                                              "mcp.tool_not_found",
                                              "mcp.protocol_error",
                                              "standard.invalid_contract",
                                              "security.permission_denied",
                                              "security.approval_required",
                                              "security.approval_rejected",
                                              "sandbox.unavailable",
                                              "sandbox.setup_failed",
                                              "sandbox.violation",
                                              "skill.resource_root_not_found",
                                              "skill.materialize_failed",
                                              "skill.resource_path_escape",
                                              "skill.revision_mismatch"};
  ASSERT_EQ(transient.size() + conflict.size() + permanent.size(), 57u);

  auto check = [](const std::vector<std::string>& codes, const ErrorClass& cls,
                  const char* recovery) {
    for (const auto& code : codes) {
      auto got = CanonicalClass(code);
      ASSERT_TRUE(got.has_value()) << code;
      EXPECT_EQ(*got, cls) << code;
      if (recovery != nullptr) {
        EXPECT_EQ(NewStructuredError(*got, code, "m").recovery.String(), recovery) << code;
      }
    }
  };
  check(transient, kErrorClassTransient, "retry");
  check(conflict, kErrorClassConflict, "refresh_retry");
  check(permanent, kErrorClassPermanent, nullptr);

  for (const char* code : {"provider.image_limit", "provider.unknown_error", "command.rejected", "",
                           "PROVIDER.TIMEOUT"}) {
    EXPECT_FALSE(CanonicalClass(code).has_value()) << code;
  }
}

TEST(StructuredErrorTest, TravelsAsPayloadThroughWraps) {
  const base::Error root = base::Error::Sentinel("socket reset");
  StructuredError se = NewStructuredError(kErrorClassTransient, "provider.network_error", "down");
  se.cause = root;
  base::Error wrapped = se.ToError().Wrap("stream").Wrap("cycle");
  EXPECT_EQ(wrapped.Message(), "cycle: stream: [transient] provider.network_error: down");
  const StructuredError* found = AsStructured(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, "provider.network_error");
  ASSERT_NE(found->Unwrap(), nullptr);
  EXPECT_TRUE(wrapped.Is(root));
  EXPECT_EQ(AsStructured(base::Error::New("plain")), nullptr);
}

TEST(StructuredErrorTest, Json) {
  StructuredError e = NewStructuredError(kErrorClassConflict, "command.conflict", "busy");
  e.cause = base::Error::New("hidden");
  json j = e;
  EXPECT_EQ(
      j.dump(),
      R"({"class":"conflict","code":"command.conflict","message":"busy","recovery":"refresh_retry"})");
  e.retry_after_ms = 1500;
  j = e;
  EXPECT_EQ(j["retry_after_ms"], 1500);
  StructuredError back = j.get<StructuredError>();
  EXPECT_EQ(back.retry_after_ms, 1500);
  EXPECT_FALSE(back.cause.has_value());
}

TEST(StructuredErrorTest, ContractErrorIdentity) {
  EXPECT_EQ(ErrInvalidContract().Message(), "standard.invalid_contract");
  base::Error e = base::Errorf("{}: broken", ErrInvalidContract());
  EXPECT_TRUE(e.Is(ErrInvalidContract()));
  EXPECT_FALSE(base::Error::New("standard.invalid_contract").Is(ErrInvalidContract()));
}

}  // namespace
}  // namespace oru::foundation::standard
