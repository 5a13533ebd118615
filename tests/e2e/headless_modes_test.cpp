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

class HeadlessModes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = testkit::FakeOpenAIChat::Start();
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    home_.WriteConfig(fake_->BaseURL());
  }

  OruHome home_;
  std::unique_ptr<testkit::FakeOpenAIChat> fake_;
};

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

TEST(StartModes, WithoutAFrontEndNothingIsBuilt) {
  OruHome home;
  auto r = home.Run({});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->err, "unsupported start mode: tui\n");
  EXPECT_EQ(r->out, "");
  EXPECT_FALSE(fs::exists(home.Data() / "oru.db"));
}

}  // namespace
}  // namespace oru::e2e
