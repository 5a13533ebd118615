#include "tools/ask/ask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace oru::tools::ask {
namespace {

using ::testing::HasSubstr;

class FakeAsker final : public Asker {
 public:
  base::Result<AskResult> Ask(const base::Context&, const AskRequest& r) override {
    asked.push_back(r);
    if (fail) return base::Error::New("the user dismissed the question without answering");
    return reply;
  }
  base::Result<std::vector<AskQuestionStatus>> QuestionStatus(const base::Context&,
                                                              const sd::SessionID&,
                                                              std::string_view id) override {
    polled.emplace_back(id);
    return statuses;
  }
  std::vector<AskRequest> asked;
  std::vector<std::string> polled;
  AskResult reply;
  std::vector<AskQuestionStatus> statuses;
  bool fail = false;
};

struct Fixture {
  std::shared_ptr<FakeAsker> asker = std::make_shared<FakeAsker>();
  std::shared_ptr<sd::Tool> tool;
  Fixture() {
    ToolContext tctx;
    tctx.ask = asker;
    tool = NewTool(tctx);
  }
  sd::ToolResult Run(std::string args) {
    sd::ToolRequest req;
    req.session_id = sd::SessionID("ses_1");
    req.execution_id = sd::ToolExecutionID("exe_1");
    req.call_id = "call_1";
    req.name = "AskUserQuestion";
    req.arguments = base::RawJson::Unchecked(std::move(args));
    auto r = tool->Execute(base::Context::Background(), req);
    EXPECT_TRUE(r.has_value());
    return r.value_or(sd::ToolResult{});
  }
};

std::string Text(const sd::ToolResult& r) {
  return r.content.empty() ? std::string() : r.content.front().text->text;
}

TEST(AskToolTest, ExistsOnlyWithAnAskerAndKeepsItOnRebind) {
  EXPECT_EQ(NewTool(ToolContext{}), nullptr);
  Fixture f;
  auto def = f.tool->Definition();
  EXPECT_TRUE(def.defer);
  EXPECT_EQ(def.timeout_ms, 600000);
  EXPECT_EQ(def.concurrency, sd::kConcurrencyExclusive);
  EXPECT_EQ(def.idempotency, sd::kToolIdempotencyUnknown);
  auto rebound = std::dynamic_pointer_cast<Rebindable>(f.tool)->Rebind(ToolContext{});
  sd::ToolRequest req;
  req.arguments = base::RawJson::Unchecked("{}");
  auto r = rebound->Execute(base::Context::Background(), req);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->is_error) << Text(*r);
  EXPECT_EQ(f.asker->polled.size(), 1u);
}

TEST(AskToolTest, RefusesBadArguments) {
  const struct {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"timeout":30})", "invalid read arguments: timeout applies to a question"},
      {R"({"questions":[{"id":"a","question":"Q"}],"question_id":"x"})",
       "send questions or question_id, not both"},
      {R"({"questions":[{"id":"a","question":"Q"}],"timeout":-2})", "timeout must be -1"},
      {R"({"questions":[{"id":" ","question":"Q"}]})", "question 1 has no id"},
      {R"({"questions":[{"id":"a","question":"Q"},{"id":" a ","question":"R"}]})",
       "duplicate question id \"a\""},
      {R"({"questions":[{"id":"a","question":""}]})", "question \"a\" has no text"},
      {R"({"questions":[{"id":"a","question":"Q","options":[{"label":""}]}]})",
       "question \"a\" has an option without a label"},
      {R"({"questions":[{"id":"a","question":"Q","options":[{"label":"x"},{"label":" x "}]}]})",
       "question \"a\" has duplicate option \"x\""},
      {R"({"path":"/etc"})", "path is not an argument of this tool"},
      {R"({"questions":"no"})", "invalid arguments JSON"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.Run(c.args);
    EXPECT_TRUE(r.is_error) << c.args;
    EXPECT_THAT(Text(r), HasSubstr(c.want)) << c.args;
    EXPECT_THAT(Text(r), ::testing::StartsWith("Tool error: ")) << c.args;
    EXPECT_TRUE(f.asker->asked.empty());
  }
}

TEST(AskToolTest, AsksAndAnswersWithTheSelectedLabelOnly) {
  Fixture f;
  f.asker->reply.answers = {{.id = "db", .selected = {"Postgres"}}};
  auto r = f.Run(R"({"questions":[{"id":"db","question":"Which?","options":[{"label":"Postgres"}],)"
                 R"("multiSelect":true}],"timeout":-1})");
  ASSERT_FALSE(r.is_error) << Text(r);
  EXPECT_EQ(Text(r), R"({"answers":[{"id":"db","selected":["Postgres"]}]})");
  ASSERT_EQ(f.asker->asked.size(), 1u);
  const auto& req = f.asker->asked[0];
  EXPECT_EQ(req.tool_name, "AskUserQuestion");
  EXPECT_EQ(req.tool_call_id, "call_1");
  EXPECT_EQ(req.wait, base::Duration{0});
  ASSERT_EQ(req.questions.size(), 1u);
  EXPECT_TRUE(req.questions[0].multi_select);
}

TEST(AskToolTest, PendingAndUnansweredReplies) {
  Fixture f;
  f.asker->reply = {.pending = true, .question_id = "ask-exe_1"};
  auto r = f.Run(R"({"questions":[{"id":"a","question":"Q"}],"timeout":5})");
  ASSERT_FALSE(r.is_error) << Text(r);
  EXPECT_EQ(f.asker->asked[0].wait, std::chrono::seconds(5));
  auto j = nlohmann::ordered_json::parse(Text(r));
  EXPECT_EQ(j.begin().key(), "pending");
  EXPECT_EQ(j["question_id"], "ask-exe_1");
  EXPECT_EQ(j["call_id"], "call_1");
  EXPECT_EQ(j["questions"], nlohmann::ordered_json::array({"a"}));
  EXPECT_THAT(j["message"].get<std::string>(),
              HasSubstr("AskUserQuestion({question_id: \"ask-exe_1\"}) will return"));

  f.asker->reply = {.pending = true};
  EXPECT_THAT(Text(f.Run(R"({"questions":[{"id":"a","question":"Q"}]})")),
              HasSubstr("pending but the asker did not report its id"));
  f.asker->reply = {};
  EXPECT_THAT(Text(f.Run(R"({"questions":[{"id":"a","question":"Q"}]})")),
              HasSubstr("the question was resolved without an answer"));
  f.asker->fail = true;
  EXPECT_EQ(Text(f.Run(R"({"questions":[{"id":"a","question":"Q"}]})")),
            "Tool error: the user dismissed the question without answering");
}

TEST(AskToolTest, StatusReads) {
  Fixture f;
  EXPECT_EQ(Text(f.Run("{}")),
            R"({"questions":[],"message":"No questions have been asked in this session."})");

  f.asker->statuses = {{.id = "ask-1", .pending = true, .answerable = true}};
  auto one = nlohmann::json::parse(Text(f.Run(R"({"question_id":" /ask-1/ "})")));
  EXPECT_EQ(f.asker->polled.back(), "ask-1");
  EXPECT_EQ(one["message"],
            "still pending: the user has not answered yet, and the question remains open");
  EXPECT_EQ(one["question"]["note"],
            "still pending; AskUserQuestion({question_id: \"ask-1\"}) for the reply when it "
            "arrives");
  EXPECT_FALSE(one["question"].contains("created_at"));

  f.asker->statuses = {{.id = "ask-2", .pending = true},
                       {.id = "ask-1", .answers = {{.id = "a", .custom = "yes"}}},
                       {.id = "ask-0"}};
  auto all = nlohmann::json::parse(Text(f.Run("{}")));
  ASSERT_EQ(all["questions"].size(), 3u);
  EXPECT_EQ(all["questions"][0]["note"],
            "no longer answerable: another prompt replaced this one, so no reply can arrive");
  EXPECT_EQ(all["questions"][1]["note"], "answered; this question can no longer be answered");
  EXPECT_EQ(all["questions"][2]["note"],
            "resolved without an answer; this question can no longer be answered");
  EXPECT_THAT(Text(f.Run(R"({"question_id":"ask-9"})")),
              HasSubstr("question ask-9 has 3 status entries, want one"));
}

}  // namespace
}  // namespace oru::tools::ask
