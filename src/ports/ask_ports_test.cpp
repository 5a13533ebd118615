#include "ports/ask_ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "store/session/test_util.h"

namespace oru::ports {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace sst = store::session::testing;

st::AskQuestion Q(std::string question, std::string header = "") {
  return st::AskQuestion{.id = "q", .question = std::move(question), .header = std::move(header)};
}

class AskPortsTest : public sst::TempDirTest {
 protected:
  void SetUp() override {
    sst::TempDirTest::SetUp();
    store.emplace(sst::OpenStore(root_ + "/data"));
    adapter = std::make_shared<SessionAdapter>(store->manager);
    asks = std::make_shared<AskPorts>(adapter);
    session = store->manager->CreateSession(bg, "t").value()->ID();
  }
  void TearDown() override {
    asks.reset();
    adapter.reset();
    store.reset();
    sst::TempDirTest::TearDown();
  }
  tools::AskRequest Request(std::string exec, base::Duration wait = {}) {
    return tools::AskRequest{.session_id = session,
                             .turn_id = st::TurnID("turn1"),
                             .execution_id = st::ToolExecutionID(exec),
                             .tool_call_id = "call-" + exec,
                             .tool_name = "AskUserQuestion",
                             .arguments = base::RawJson::Unchecked(R"({"q": 1})"),
                             .questions = {Q("Which colour?", "Colour")},
                             .wait = wait};
  }
  // Waits for the question to be the pending approval, then appends each response in order.
  std::jthread AnswerWith(std::vector<st::ApprovalResponse> responses) {
    return std::jthread([this, responses = std::move(responses)] {
      for (int i = 0; i < 2000; ++i) {
        auto proj = adapter->Projection(bg, session);
        if (proj && proj->approval) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      for (const auto& r : responses) {
        ASSERT_TRUE(adapter->AppendDurable(bg, session, st::TurnID("turn1"), {}, {},
                                           st::EventType("approval_resolved"),
                                           nlohmann::json(r).dump()));
      }
    });
  }
  static st::ApprovalResponse Response(std::string id, st::ApprovalDecision decision,
                                       std::string custom = "") {
    st::ApprovalResponse r;
    r.approval_id = st::ApprovalID(std::move(id));
    r.decision = std::move(decision);
    r.scope = st::kApprovalScopeOnce;
    if (!custom.empty()) r.answers = {st::AskAnswer{.id = "q", .custom = custom}};
    return r;
  }
  std::vector<tools::AskQuestionStatus> Status(std::string_view id = "") {
    auto s = asks->QuestionStatus(bg, session, id);
    EXPECT_TRUE(s) << s.error().Message();
    return s.value_or(std::vector<tools::AskQuestionStatus>{});
  }

  base::Context bg = base::Context::Background();
  std::optional<sst::Store> store;
  std::shared_ptr<SessionAdapter> adapter;
  std::shared_ptr<AskPorts> asks;
  st::SessionID session;
};

TEST_F(AskPortsTest, AnswerOfThisQuestionOnlyIsTaken) {
  auto wrong_call = Response("ask-e1", st::kApprovalAllow, "wrong call");
  wrong_call.tool_call_id = "call-other";
  auto wrong_hash = Response("ask-e1", st::kApprovalAllow, "wrong hash");
  wrong_hash.arguments_hash = "0000";
  auto answerer = AnswerWith({Response("ask-other", st::kApprovalAllow, "other"), wrong_call,
                              wrong_hash, Response("ask-e1", st::kApprovalAllow, "blue")});
  auto r = asks->Ask(bg, Request("e1"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->pending);
  ASSERT_EQ(r->answers.size(), 1u);
  EXPECT_EQ(r->answers[0].custom, "blue");

  auto proj = adapter->Projection(bg, session);
  ASSERT_TRUE(proj);
  auto status = Status("ask-e1");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_FALSE(status[0].pending);
  EXPECT_EQ(status[0].answers[0].custom, "blue");
}

TEST_F(AskPortsTest, OwnWaitLeavesTheQuestionOpen) {
  auto r = asks->Ask(bg, Request("e1", std::chrono::milliseconds(30)));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->pending);
  EXPECT_EQ(r->question_id, "ask-e1");

  auto second = asks->Ask(bg, Request("e2"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "a question is already pending in this session: ask-e1; answer it, or poll it with "
            "AskUserQuestion({question_id: \"ask-e1\"}), before asking another");

  auto status = Status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].id, "ask-e1");
  EXPECT_TRUE(status[0].pending);
  EXPECT_TRUE(status[0].answerable);
  EXPECT_THAT(status[0].questions, ElementsAre(Q("Which colour?", "Colour")));

  // A later answer is read back from the log.
  AnswerWith({Response("ask-e1", st::kApprovalAllow, "red")}).join();
  status = Status("ask-e1");
  EXPECT_FALSE(status[0].pending);
  EXPECT_FALSE(status[0].answerable);
  EXPECT_EQ(status[0].answers[0].custom, "red");
}

// The stored question carries the call's arguments as JSON, also when their members are not in
// sorted order.
TEST_F(AskPortsTest, StoredQuestionKeepsTheArgumentsAsSent) {
  auto req = Request("e1", std::chrono::milliseconds(30));
  req.arguments =
      base::RawJson::Unchecked(R"({"questions":[{"question":"Which colour?","id":"q"}]})");
  auto r = asks->Ask(bg, req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->pending);
  auto proj = adapter->Projection(bg, session);
  ASSERT_TRUE(proj && proj->approval);
  EXPECT_EQ(nlohmann::json::parse(proj->approval->arguments.Bytes()),
            nlohmann::json::parse(req.arguments.Bytes()));
}

TEST_F(AskPortsTest, CallerGoneWithdrawsTheQuestion) {
  auto [ctx, cancel] = base::WithCancel(bg);
  std::jthread canceller([&, cancel = cancel] {
    for (int i = 0; i < 2000; ++i) {
      auto proj = adapter->Projection(bg, session);
      if (proj && proj->approval) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    cancel();
  });
  auto r = asks->Ask(ctx, Request("e1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrCanceled())) << r.error().Message();

  auto status = Status();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_FALSE(status[0].pending);
  EXPECT_FALSE(status[0].answerable);
  EXPECT_THAT(status[0].answers, IsEmpty());
  EXPECT_FALSE(adapter->Projection(bg, session)->approval);
}

TEST_F(AskPortsTest, Refusals) {
  auto answerer = AnswerWith({Response("ask-e1", st::kApprovalReject)});
  auto dismissed = asks->Ask(bg, Request("e1"));
  ASSERT_FALSE(dismissed);
  EXPECT_EQ(dismissed.error().Message(), "the user dismissed the question without answering");
  answerer.join();

  auto none = Request("e2");
  none.questions.clear();
  EXPECT_EQ(asks->Ask(bg, none).error().Message(), "asking the user needs at least one question");

  auto child = store->manager->CreateSessionWithParent(bg, "child", session);
  ASSERT_TRUE(child) << child.error().Message();
  auto from_child = Request("e3");
  from_child.session_id = (*child)->ID();
  EXPECT_EQ(asks->Ask(bg, from_child).error().Message(),
            "a delegated subagent cannot ask the user; report the open question in your final "
            "result");

  AskPorts unbound(nullptr);
  EXPECT_EQ(unbound.Ask(bg, Request("e4")).error().Message(),
            "asking the user is unavailable: this deployment has no session channel");
  EXPECT_EQ(unbound.QuestionStatus(bg, session, "").error().Message(),
            "reading questions is unavailable: this deployment has no session channel");
  EXPECT_EQ(asks->QuestionStatus(bg, st::SessionID(""), "").error().Message(),
            "reading questions needs a session");
  EXPECT_EQ(asks->QuestionStatus(bg, session, "ask-x").error().Message(),
            "no question ask-x in this session; call AskUserQuestion with no questions for the "
            "questions that were asked");
}

TEST_F(AskPortsTest, StatusListsTheTenNewestAndOnlyTheOpenPromptIsAnswerable) {
  auto append = [&](const st::ApprovalRequest& req) {
    ASSERT_TRUE(adapter->AppendDurable(bg, session, st::TurnID("turn1"), {}, {},
                                       st::EventType("approval_requested"),
                                       nlohmann::json(req).dump()));
  };
  for (int i = 0; i < 12; ++i) {
    st::ApprovalRequest req;
    req.id = st::ApprovalID("ask-" + std::to_string(i));
    req.action = "ask_user";
    req.questions = {Q("n" + std::to_string(i))};
    append(req);
    if (i < 11) {
      ASSERT_TRUE(adapter->AppendDurable(
          bg, session, st::TurnID("turn1"), {}, {}, st::EventType("approval_resolved"),
          nlohmann::json(Response(req.id.String(), st::kApprovalAllow, "ok")).dump()));
    }
  }
  st::ApprovalRequest tool_approval;
  tool_approval.id = st::ApprovalID("approval-x");
  tool_approval.action = "execute_tool";
  append(tool_approval);

  auto status = Status();
  ASSERT_EQ(status.size(), 10u);
  EXPECT_EQ(status.front().id, "ask-11");
  EXPECT_EQ(status.back().id, "ask-2");
  EXPECT_TRUE(status.front().pending);
  EXPECT_FALSE(status.front().answerable);
}

TEST(DescribeQuestions, FirstQuestionHeadedAndTheOthersCounted) {
  EXPECT_EQ(DescribeQuestions({Q(" Which? ", " Pick ")}), "Pick: Which?");
  EXPECT_EQ(DescribeQuestions({Q("Which?", "  ")}), "Which?");
  EXPECT_EQ(DescribeQuestions({Q("A?", "H"), Q("B?"), Q("C?")}), "H: A? (+2 more)");
}

}  // namespace
}  // namespace oru::ports
