// `oru --rpc` and `oru --mode json` started as the built program in an isolated home: the first
// session, the protocol on standard output, and how input's end and signals end the process.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "oru_process.h"
#include "testkit/fake_openai_chat.h"

namespace oru::e2e {
namespace {

using HeadlessModes = OruTest;

void WriteLine(int fd, std::string line) {
  line += "\n";
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

TEST_F(HeadlessModes, RPCAnswersOnItsFirstSessionAndEndsByInputOrSignal) {
  struct Case {
    int signal;  // 0: standard input is closed
    int code;
    std::string err;
  };
  const Case cases[] = {
      {0, 0, ""},
      {SIGINT, 130,
       "\nReceived interrupt, shutting down gracefully... (Press again to force quit)\n"},
      {SIGTERM, 143,
       "\nReceived terminated, shutting down gracefully... (Press again to force quit)\n"},
      {SIGHUP, 129,
       "\nReceived hangup, shutting down gracefully... (Press again to force quit)\n"},
  };
  for (const auto& c : cases) {
    auto child = home_.Start({"--rpc", "--name", "Scripted"}, /*pipe_stdin=*/true);
    ASSERT_TRUE(child) << child.error().Message();
    OutputWatch out((*child)->StdoutFd());
    WriteLine((*child)->StdinFd(), R"({"id":"s1","type":"get_state"})");
    ASSERT_TRUE(out.WaitFor("\n"));
    if (c.signal == 0) {
      ::close((*child)->TakeStdin());
    } else {
      ASSERT_EQ(::kill((*child)->Pid(), c.signal), 0);
    }
    ASSERT_TRUE((*child)->Wait(base::Context::Background()));
    EXPECT_EQ((*child)->ExitCode(), c.code);
    EXPECT_EQ(ReadAll((*child)->StderrFd()), c.err);

    std::string text = out.Text();
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    auto state = nlohmann::json::parse(text);
    EXPECT_EQ(state["id"], "s1");
    EXPECT_EQ(state["type"], "response");
    EXPECT_EQ(state["command"], "get_state");
    EXPECT_EQ(state["success"], true);
    EXPECT_THAT(state["data"]["sessionId"].get<std::string>(), ::testing::StartsWith("ses_"));
    EXPECT_EQ(state["data"]["sessionName"], "Scripted");
    EXPECT_EQ(state["data"]["isStreaming"], false);
  }
}

TEST_F(HeadlessModes, JSONModeWithoutPromptWritesOnlyTheSessionHeader) {
  base::ProcessResult r = *home_.Run({"--mode", "json", "--name", "Header only"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  auto header = nlohmann::json::parse(r.out);
  EXPECT_EQ(header["type"], "session");
  EXPECT_EQ(header["version"], 3);
  EXPECT_THAT(header["id"].get<std::string>(), ::testing::StartsWith("ses_"));
  EXPECT_EQ(header["cwd"], fs::canonical(home_.Work()).string());
  EXPECT_FALSE(header.contains("parentSession"));
}

TEST_F(HeadlessModes, JSONModeRunsOnePromptThroughAgentSettled) {
  fake_->Reply(testkit::ChatReply().Text("Hi").Text(" there.").Finish("stop").Usage(8, 2).Done());
  base::ProcessResult r = *home_.Run({"--mode", "json", "--prompt", "Say hi"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<nlohmann::json> lines;
  for (size_t start = 0, nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(nlohmann::json::parse(r.out.substr(start, nl - start)));
  }
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines.front()["type"], "session");
  EXPECT_EQ(lines[lines.size() - 2]["type"], "agent_end");
  EXPECT_EQ(lines.back()["type"], "agent_settled");
  // The reply as the run's end lists it, and as it streamed before it was stored.
  const auto& reply = lines[lines.size() - 2]["messages"].back();
  EXPECT_EQ(reply["role"], "assistant");
  EXPECT_EQ(reply["content"], nlohmann::json::parse(R"([{"type":"text","text":"Hi there."}])"));
  std::string streamed;
  for (const auto& line : lines) {
    if (line["type"] != "message_update") continue;
    const auto& delta = line["assistantMessageEvent"];
    if (delta["type"] == "text_delta") streamed += delta["delta"].get<std::string>();
  }
  EXPECT_EQ(streamed, "Hi there.") << r.out;
}

TEST_F(HeadlessModes, JSONModeStoppedBySignal) {
  struct Case {
    int signal;
    int code;
  };
  for (const auto& c : {Case{SIGINT, 130}, Case{SIGTERM, 143}, Case{SIGHUP, 143}}) {
    StartFake();
    fake_->Reply(testkit::ChatReply().Text("slow").Stall());
    auto stopped =
        SignalWhenShown(home_, {"--mode", "json", "--prompt", "Take your time"}, "slow", c.signal);
    ASSERT_TRUE(stopped) << stopped.error().Message();
    EXPECT_EQ(stopped->code, c.code);
    EXPECT_FALSE(stopped->group_left);
  }
}

// A session made by one run is taken up by the next through --session: the run prints only
// its own turn, on the branch --branch names.
TEST_F(HeadlessModes, RunContinuesASessionOnABranch) {
  base::ProcessResult header = *home_.Run({"--mode", "json"});
  ASSERT_EQ(header.exit_code, 0) << header.err;
  std::string id = nlohmann::json::parse(header.out)["id"];

  fake_->Reply(testkit::ChatReply().Text("First.").Finish("stop").Done());
  base::ProcessResult first = *home_.Run({"--run", "one", "--session", id});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  fake_->Reply(testkit::ChatReply().Text("Second.").Finish("stop").Done());
  base::ProcessResult second = *home_.Run({"--run", "two", "--session", id, "--branch", "Side"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_THAT(second.out, ::testing::StartsWith("==> [Turn Started]")) << second.out;
  EXPECT_THAT(second.out, ::testing::Not(::testing::HasSubstr("First.")));
  EXPECT_THAT(second.out, ::testing::HasSubstr("Assistant: Second."));
  // The new branch starts at the head of the one before: the model saw the first exchange.
  auto requests = fake_->ChatRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1].body, ::testing::HasSubstr("First."));
}

// Without a terminal the default mode prints the new session's screen once and ends.
TEST(StartModes, WithoutATerminalTheDefaultModePrintsOnce) {
  OruHome home;
  // Its own session: no controlling terminal, so no /dev/tty to fall back on.
  base::ProcessSpec spec;
  spec.argv = {"setsid", "--wait", OruBinary()};
  spec.dir = home.Work().string();
  spec.env = home.Env();
  spec.timeout = std::chrono::seconds(60);
  auto r = base::RunProcess(base::Context::Background(), spec);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  const std::string composer = "What do you want to build?";
  const size_t first = r->out.find(composer);
  ASSERT_NE(first, std::string::npos) << r->out;
  EXPECT_EQ(r->out.find(composer, first + 1), std::string::npos) << "printed twice:\n" << r->out;
  EXPECT_EQ(r->out.find("\x1b_"), std::string::npos) << "no private marker is printed";
  EXPECT_EQ(r->out.find("Resume with"), std::string::npos);
}

}  // namespace
}  // namespace oru::e2e
