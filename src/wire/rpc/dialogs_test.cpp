#include "wire/rpc/dialogs.h"

#include <thread>

#include <gtest/gtest.h>

namespace oru::wire::rpc {
namespace {

// A client that answers each dialog request with the next scripted answer.
struct Client {
  std::vector<UIResolution> answers;
  std::vector<piwire::ExtensionUIRequest> asked;
  std::unique_ptr<UIHub> hub = std::make_unique<UIHub>([this](const piwire::Event& e) {
    auto request = std::get<piwire::ExtensionUIRequest>(e);
    asked.push_back(request);
    if (asked.size() <= answers.size()) {
      EXPECT_TRUE(hub->Deliver({request.id, answers[asked.size() - 1]}));
      EXPECT_FALSE(hub->Deliver({request.id, answers[asked.size() - 1]}));  // second: dropped
    }
  });
};

standard::ApprovalRequest ToolApproval(std::string tool) {
  return {.id = standard::ApprovalID("approval-1"),
          .tool_call_id = "c1",
          .tool_name = tool,
          .action = std::string(standard::kApprovalActionExecuteTool),
          .description = "rm -rf build",
          .arguments_hash = "h"};
}

TEST(DialogsTest, ToolApprovalIsOneConfirm) {
  Client client;
  client.answers = {{.confirmed = true, .cancelled = true}};
  auto r = ApprovalResponseFor(base::Context::Background(), *client.hub, ToolApproval("bash"));
  ASSERT_EQ(client.asked.size(), 1u);
  EXPECT_EQ(client.asked[0].method, "confirm");
  EXPECT_EQ(client.asked[0].title, "Allow bash?");
  EXPECT_EQ(client.asked[0].message, "rm -rf build");
  EXPECT_EQ(client.asked[0].id.size(), 36u);
  EXPECT_EQ(r.decision, standard::kApprovalAllow);
  EXPECT_TRUE(r.scope.Empty());
  EXPECT_EQ(r.tool_call_id, "c1");
  EXPECT_EQ(r.arguments_hash, "h");

  Client refusing;
  refusing.answers = {{.confirmed = false}};
  r = ApprovalResponseFor(base::Context::Background(), *refusing.hub, ToolApproval(""));
  EXPECT_EQ(refusing.asked[0].title, "Allow tool?");
  EXPECT_EQ(r.decision, standard::kApprovalReject);
}

TEST(DialogsTest, Questions) {
  standard::ApprovalRequest ask{.id = standard::ApprovalID("approval-2"),
                                .action = std::string(standard::kApprovalActionAskUser)};
  Client none;
  EXPECT_EQ(ApprovalResponseFor(base::Context::Background(), *none.hub, ask).decision,
            standard::kApprovalReject);
  EXPECT_TRUE(none.asked.empty());

  ask.questions = {
      {.id = "q1",
       .question = " Which? ",
       .header = " Pick ",
       .options = {{.label = "red"}, {.label = "green"}, {.label = "blue"}},
       .multi_select = true},
      {.id = "q2", .question = "Why?"},
      {.id = "q3", .question = "One", .options = {{.label = "a"}, {.label = "b"}}},
  };
  Client client;
  client.answers = {{.value = " blue , red,,maybe"}, {.value = "  because  "}, {.value = "b"}};
  auto r = ApprovalResponseFor(base::Context::Background(), *client.hub, ask);
  ASSERT_EQ(client.asked.size(), 3u);
  EXPECT_EQ(client.asked[0].method, "input");
  EXPECT_EQ(client.asked[0].title, "Pick: Which? (select one or more, comma-separated)");
  EXPECT_EQ(client.asked[0].placeholder, "red, green, blue");
  EXPECT_EQ(client.asked[2].method, "select");
  EXPECT_EQ(r.decision, standard::kApprovalAllow);
  EXPECT_EQ(r.scope, standard::kApprovalScopeOnce);
  ASSERT_EQ(r.answers.size(), 3u);
  EXPECT_EQ(r.answers[0].selected, (std::vector<std::string>{"red", "blue"}));
  EXPECT_EQ(r.answers[0].custom, "maybe");
  EXPECT_EQ(r.answers[1].custom, "because");
  EXPECT_EQ(r.answers[2].selected, std::vector<std::string>{"b"});

  Client wrong;
  wrong.answers = {{.value = "red"}, {.value = "x"}, {.value = "c"}};  // "c" is no label
  EXPECT_EQ(ApprovalResponseFor(base::Context::Background(), *wrong.hub, ask).decision,
            standard::kApprovalReject);
}

TEST(DialogsTest, UnansweredDialogEndsWithItsContext) {
  Client silent;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread stop([&, cancel = cancel] {
    while (silent.asked.empty()) std::this_thread::yield();
    cancel();
  });
  auto r = ApprovalResponseFor(ctx, *silent.hub, ToolApproval("bash"));
  EXPECT_EQ(r.decision, standard::kApprovalReject);
  stop = {};
  EXPECT_FALSE(silent.hub->Deliver({silent.asked[0].id, {.confirmed = true}}));
}

TEST(DialogsTest, AnswerLines) {
  auto ok = ParseExtensionUIResponse(base::Json::parse(
      R"({"type":"extension_ui_response","id":"d","value":"v","confirmed":true})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->id, "d");
  EXPECT_EQ(ok->resolution.value, "v");
  EXPECT_EQ(ok->resolution.confirmed, true);
  EXPECT_FALSE(ok->resolution.cancelled);
  for (const char* bad : {R"({"value":"v"})", R"({"id":""})", R"({"id":"d","value":3})",
                          R"({"id":"d","confirmed":"yes"})"}) {
    EXPECT_FALSE(ParseExtensionUIResponse(base::Json::parse(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace oru::wire::rpc
