#include "foundation/standard/session_stats.h"

#include <gtest/gtest.h>

namespace oru::foundation::standard {
namespace {

Time At(int seconds) { return Time(std::chrono::seconds(1700000000 + seconds)); }

Node Typed(const NodeType& type, const Role& role, int at) {
  Node n;
  n.type = type;
  n.message = Message{.role = role};
  n.created_at = At(at);
  return n;
}

Usage UsageOf(int64_t input, double cost) {
  return Usage{.input_tokens = input,
               .cost = Cost{.input_cost = cost, .total_cost = cost, .currency = "USD"}};
}

std::vector<Node> Conversation() {
  Node user = Typed(kNodeUserMessage, kRoleUser, 1);
  Node reply = Typed(kNodeAssistantMessage, kRoleAssistant, 3);
  reply.message->content = {NewTextContent("running"),
                            NewToolCallContent("c1", "bash", base::RawJson(), 0),
                            NewToolCallContent("c2", "read", base::RawJson(), 1)};
  reply.usage = UsageOf(100, 0.5);
  // Listed after the newer reply but older: it must not become the last usage.
  Node older = Typed(kNodeAssistantMessage, kRoleAssistant, 2);
  older.usage = UsageOf(40, 0.25);
  Node result = Typed(kNodeToolResult, kRoleTool, 4);
  Node user_shell = Typed(kNodeToolResult, kRoleTool, 5);
  user_shell.message->provider_metadata[std::string(kUserShellExecutionKey)] =
      base::RawJson::Unchecked("true");
  Node untyped_user = Typed(NodeType("other"), kRoleUser, 6);
  Node untyped_without_message;
  untyped_without_message.type = NodeType("other");
  return {user, reply, older, result, user_shell, untyped_user, untyped_without_message};
}

TEST(ComputeSessionStatsTest, CountsMessagesAndSumsUsage) {
  Compaction c;
  c.usage = UsageOf(10, 0.125);
  auto stats = ComputeSessionStats(SessionID("ses_1"), Conversation(), {c, Compaction{}}, nullptr,
                                   std::nullopt);
  EXPECT_EQ(stats.session_id, SessionID("ses_1"));
  EXPECT_EQ(stats.user_messages, 2);
  EXPECT_EQ(stats.assistant_messages, 2);
  EXPECT_EQ(stats.tool_calls, 2);
  EXPECT_EQ(stats.tool_results, 1);
  EXPECT_EQ(stats.total_messages, 5);
  EXPECT_EQ(stats.usage.input_tokens, 150);
  EXPECT_DOUBLE_EQ(stats.cost.total_cost, 0.875);
  ASSERT_TRUE(stats.last_usage.has_value());
  EXPECT_EQ(stats.last_usage->input_tokens, 100);
  EXPECT_FALSE(stats.context_usage.has_value());
}

TEST(ComputeSessionStatsTest, ContextUsage) {
  struct Case {
    const char* name;
    int64_t window;
    std::optional<int64_t> tokens;
    bool with_usage;
    std::optional<int64_t> want_tokens;
  };
  const Case cases[] = {
      {"given count", 1000, 250, true, 250},
      {"last usage total", 1000, std::nullopt, true, 100},
      {"nothing to measure", 1000, std::nullopt, false, std::nullopt},
      {"window 0", 0, 250, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    model.context_window = c.window;
    auto nodes = c.with_usage ? Conversation() : std::vector<Node>{};
    auto stats = ComputeSessionStats(SessionID("s"), nodes, {}, &model, c.tokens);
    ASSERT_EQ(stats.context_usage.has_value(), c.want_tokens.has_value());
    if (!c.want_tokens) continue;
    EXPECT_EQ(stats.context_usage->tokens, *c.want_tokens);
    EXPECT_EQ(stats.context_usage->context_window, c.window);
    EXPECT_DOUBLE_EQ(stats.context_usage->percent, *c.want_tokens / 10.0);
  }
}

}  // namespace
}  // namespace oru::foundation::standard
