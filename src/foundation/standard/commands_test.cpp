#include "foundation/standard/commands.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/standard/structured_error.h"

namespace oru::foundation::standard {
namespace {

base::RawJson Raw(std::string text) { return base::RawJson::Unchecked(std::move(text)); }

TEST(DecodeSwitchModelPayloadTest, AcceptsEveryForm) {
  struct Case {
    const char* raw;
    const char* provider;
    const char* model;
  };
  const Case cases[] = {
      {R"({"model":"openai/gpt-5"})", "openai", "gpt-5"},
      {R"({"model":{"provider_id":"anthropic","model_id":"claude"}})", "anthropic", "claude"},
      {R"("openai/gpt-5")", "openai", "gpt-5"},
      {R"("gpt-5")", "", "gpt-5"},
      {R"({"provider_id":"openai","model_id":"gpt-5"})", "openai", "gpt-5"},
      // The provider named beside a bare model text is kept.
      {R"({"provider":"openai","model":"gpt-5"})", "openai", "gpt-5"},
      {R"({"provider":"openai","model":"azure/gpt-5"})", "azure", "gpt-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto ref = DecodeSwitchModelPayload(Raw(c.raw));
    ASSERT_TRUE(ref.has_value()) << ref.error().Message();
    EXPECT_EQ(ref->provider_id.String(), c.provider);
    EXPECT_EQ(ref->model_id.String(), c.model);
  }
}

TEST(DecodeSwitchModelPayloadTest, RefusesPayloadsWithoutModel) {
  for (const char* raw :
       {"", "{}", R"({"model":""})", R"("")", R"({"provider":"openai"})", "42", "{"}) {
    SCOPED_TRACE(raw);
    auto ref = DecodeSwitchModelPayload(Raw(raw));
    ASSERT_FALSE(ref.has_value());
    EXPECT_EQ(ref.error().Message(), "switch_model requires a valid model reference");
    EXPECT_TRUE(ref.error().Is(ErrInvalidContract()));
  }
}

TEST(DecodePayloadTest, RequiredMembers) {
  struct Case {
    const char* name;
    std::function<base::Result<void>(const base::RawJson&)> decode;
    const char* raw;
    const char* want;  // empty: accepted
  };
  auto wrap = [](auto fn) {
    return [fn](const base::RawJson& raw) -> base::Result<void> {
      auto r = fn(raw);
      if (!r) return r.error();
      return base::Ok();
    };
  };
  const Case cases[] = {
      {"reasoning valid", wrap(DecodeSetReasoningPayload), R"({"reasoning":"xhigh"})", ""},
      {"reasoning unknown", wrap(DecodeSetReasoningPayload), R"({"reasoning":"extreme"})",
       "set_reasoning requires a valid reasoning effort"},
      {"reasoning upper case", wrap(DecodeSetReasoningPayload), R"({"reasoning":"High"})",
       "set_reasoning requires a valid reasoning effort"},
      {"reasoning missing", wrap(DecodeSetReasoningPayload), "{}",
       "set_reasoning requires a valid reasoning effort"},
      {"follow-up with input", wrap(DecodeFollowupPayload), R"({"input":"next"})", ""},
      {"follow-up without input", wrap(DecodeFollowupPayload), R"({"input":""})",
       "follow-up input is required"},
      {"steer_queued without id", wrap(DecodeSteerQueuedPayload), "{}", "command_id is required"},
      {"cancel_queued without id", wrap(DecodeCancelQueuedPayload), "", "command_id is required"},
      {"rewind without node", wrap(DecodeRewindPayload), "{}", "rewind requires a target node"},
      {"branch without name", wrap(DecodeCreateBranchPayload), R"({"from_node_id":"n"})",
       "create_branch requires a name"},
      {"switch without branch", wrap(DecodeSwitchBranchPayload), "{}",
       "switch_branch requires a branch ID"},
      {"abort without payload", wrap(DecodeAbortPayload), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.decode(Raw(c.raw));
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(r.error().Is(ErrInvalidContract()));
  }
}

TEST(DecodePayloadTest, MalformedPayloadIsAContractError) {
  auto r = DecodeSubmitTurnPayload(Raw(R"({"input":)"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrInvalidContract()));
  auto wrong_type = DecodeSubmitTurnPayload(Raw(R"({"input":5})"));
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_TRUE(wrong_type.error().Is(ErrInvalidContract()));
}

TEST(ValidateCommandTypeTest, KnowsTheCatalogue) {
  EXPECT_TRUE(ValidateCommandType(kCommandSubmitTurn).has_value());
  EXPECT_TRUE(ValidateCommandType(kCommandCompleteGoal).has_value());
  auto r = ValidateCommandType(CommandType("dance"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "unsupported command: dance");
}

}  // namespace
}  // namespace oru::foundation::standard
