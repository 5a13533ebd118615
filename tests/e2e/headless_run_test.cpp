// `oru --run` end to end: the built program, an isolated home, and the fake OpenAI-compatible
// model server of the testkit.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "oru_process.h"
#include "testkit/fake_openai_chat.h"

namespace oru::e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testkit::ChatReply;

class HeadlessRun : public OruTest {
 protected:
  // Folders left in the run's temporary folder (the private sandbox folder goes with the
  // application; session folders of --no-session with the run).
  std::vector<std::string> Leftovers() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home_.Tmp())) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
};

TEST_F(HeadlessRun, CompletedTurnPrintsItsEventsAndExitsZero) {
  // First a call of a tool that exists, then the answer.
  fake_->Reply(ChatReply()
                   .Text("Let me look.")
                   .ToolCall(0, "call_1", "ToolSearch", R"({"query":"select:WriteArtifact"})")
                   .Finish("tool_calls")
                   .Usage(20, 8)
                   .Done());
  fake_->Reply(ChatReply().Text("Hello").Text(" there.").Finish("stop").Usage(30, 3).Done());
  auto r = Run({"--run", "Say hello"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Streamed text sits between its cycle's start and its stored reply; where the tool lines
  // fall depends on when the tool starts, so they are checked for presence.
  const std::string& out = r.out;
  size_t at = 0;
  for (const char* piece :
       {"==> [Cycle Started] ID: ", "Let me look.", "\nAssistant: Let me look.\n",
        "==> [Cycle Started] ID: ", "Hello there.", "\nAssistant: Hello there.\n"}) {
    at = out.find(piece, at);
    ASSERT_NE(at, std::string::npos) << "no " << ::testing::PrintToString(piece) << " in order in\n"
                                     << out;
    at += std::strlen(piece);
  }
  EXPECT_THAT(out, MatchesRegex("==> \\[Turn Started\\] ID: turn-[0-9]+\n.*"));
  EXPECT_THAT(out, ::testing::EndsWith("\n==> [Turn Completed] Task finished successfully.\n"));
  for (const char* piece :
       {"\n[Tool Start] ToolSearch\n", "[Tool Result] ToolSearch: <functions>\n",
        "Loaded 1 deferred tool(s) "}) {
    EXPECT_THAT(out, HasSubstr(piece));
  }
  EXPECT_THAT(out, MatchesRegex("(.*==> \\[Cycle Started\\] ID: [^\n]+\n){2}.*"));
  ASSERT_EQ(fake_->ChatRequests().size(), 2u);
  EXPECT_THAT(fake_->ChatRequests()[0].body, HasSubstr("Say hello"));
}

TEST_F(HeadlessRun, FailedAndPausedTurnsEndWithTheirLinesAndCodes) {
  struct Case {
    ChatReply reply;
    int code;
    std::string last_line;  // a regular expression
    std::string err;
  };
  const Case cases[] = {
      {ChatReply::Error(401, "Incorrect API key provided", "invalid_request_error",
                        "invalid_api_key"),
       1, "==> \\[Turn Failed\\] [^\n]+ \\(check the provider credentials for this provider\\)",
       ""},
      // A refusal waits for the user.
      {ChatReply().Refusal("I can't help with that.").Finish("stop").Done(), 3,
       "==> \\[Turn Paused\\] \\{[^\n]*\"reason\":\"needs_user\"\\}", "turn paused: needs_user\n"},
  };
  for (const auto& c : cases) {
    fake_->Reply(c.reply);
    auto r = Run({"--run", "Say hello"});
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_THAT(r.out, ContainsRegex("\n" + c.last_line + "\n$")) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(HeadlessRun, RefusalsBeforeAnySession) {
  struct Case {
    std::vector<std::string> args;
    bool with_default;
    std::string err;
  };
  const Case cases[] = {
      {{"--run", "hi"},
       false,
       "no model is configured: run `oru` and choose one with /model, pass --model "
       "provider/model, or set default_model in ~/.oru/config.yaml\n"},
      {{"--run", "hi", "--session", "ses_missing"}, true, "open session failed: "},
  };
  for (const auto& c : cases) {
    home_.WriteConfig(fake_->BaseURL(), c.with_default);
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_THAT(r.err, ::testing::StartsWith(c.err));
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fake_->ChatRequests().empty());
}

TEST_F(HeadlessRun, NoSessionFolderIsGoneAfterTheRun) {
  fake_->Reply(ChatReply().Text("ok").Finish("stop").Done());
  auto r = Run({"--run", "hi", "--no-session", "--session-dir", (home_.Root() / "d").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
  EXPECT_FALSE(fs::exists(home_.Root() / "d"));
  // The sessions went to the temporary folder, not to the home folder's database.
  (void)Run({"--run", "hi", "--session-dir", (home_.Root() / "d").string()});
  EXPECT_TRUE(fs::exists(home_.Root() / "d"));
}

TEST_F(HeadlessRun, SignalDuringTheTurnEndsWithItsCode) {
  struct Case {
    int signal;
    int code;
    std::string notice;
  };
  const Case cases[] = {
      {SIGINT, 130,
       "\nReceived interrupt, shutting down gracefully... (Press again to force quit)\n"},
      {SIGTERM, 143,
       "\nReceived terminated, shutting down gracefully... (Press again to force quit)\n"},
      {SIGHUP, 129,
       "\nReceived hangup, shutting down gracefully... (Press again to force quit)\n"},
  };
  for (const auto& c : cases) {
    // The answer starts and then stays silent: the turn is running when the signal comes.
    StartFake();
    fake_->Reply(ChatReply().Text("thinking").Stall());
    auto stopped = SignalWhenShown(home_, {"--run", "Take your time"}, "thinking", c.signal);
    ASSERT_TRUE(stopped) << stopped.error().Message();
    EXPECT_EQ(stopped->code, c.code);
    EXPECT_FALSE(stopped->group_left);
    EXPECT_EQ(stopped->err, c.notice);
    EXPECT_THAT(stopped->out, HasSubstr("thinking"));
    EXPECT_THAT(stopped->out, ::testing::Not(HasSubstr("[Turn Completed]")));
  }
}

}  // namespace
}  // namespace oru::e2e
