#include "wire/rpc/bash.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf8.h"
#include "testkit/env_guard.h"
#include "testkit/temp_dir.h"

namespace oru::wire::rpc {
namespace {

// Plays scripted output pieces; a blocking run waits for its context like a long command.
class FakeSandbox : public standard::SandboxManager {
 public:
  base::Result<void> Run(const base::Context& ctx, standard::ExecRequest request,
                         const standard::ExecutionPolicySnapshot&,
                         standard::ExecResult& result) override {
    {
      std::lock_guard lk(mu);
      requests.push_back(request);
    }
    for (const auto& piece : pieces) request.Stdout(piece);
    if (block) {
      ++blocked;
      ctx.Wait();
      request.Stdout("late");
      return base::Error::New("process was cancelled before completion");
    }
    result.ExitCode = exit_code;
    if (exit_code != 0) return base::Errorf("exit status {}", exit_code);
    return base::Ok();
  }
  std::mutex mu;
  std::vector<standard::ExecRequest> requests;
  std::vector<std::string> pieces;
  int exit_code = 0;
  bool block = false;
  std::atomic<int> blocked = 0;
};

struct Fixture {
  FakeSandbox sandbox;
  std::mutex mu;
  std::vector<piwire::Event> events;
  std::unique_ptr<BashRunner> runner = std::make_unique<BashRunner>(
      BashEnvironment{.sandbox = &sandbox, .working_directory = [] { return "/w"; }},
      [this](const piwire::Event& e) {
        std::lock_guard lk(mu);
        events.push_back(e);
      });
  base::Result<BashOutcome> Run(std::string command, std::string id = "b1") {
    return runner->Run(base::Context::Background(), nullptr, id, command, false);
  }
};

TEST(BashTest, RefusedRuns) {
  Fixture f;
  auto r = f.Run("   ");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "command is required");
  BashRunner no_sandbox(BashEnvironment{}, [](const piwire::Event&) {});
  r = no_sandbox.Run(base::Context::Background(), nullptr, "", "ls", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "exec service is unavailable");
}

TEST(BashTest, RunsThroughTheShellAndReportsExitCodes) {
  Fixture f;
  f.sandbox.pieces = {"out\n"};
  f.sandbox.exit_code = 3;
  auto r = f.Run("make");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->output, "out\n");
  ASSERT_EQ(f.sandbox.requests.size(), 1u);
  const auto& req = f.sandbox.requests[0];
  EXPECT_EQ(req.Args.back(), "make");
  EXPECT_EQ(req.Args[req.Args.size() - 2], "-c");
  EXPECT_EQ(req.Dir, "/w");
  EXPECT_EQ(req.Timeout, kBashDefaultTimeout);
  EXPECT_EQ(req.Risk.String(), "high");

  f.sandbox.pieces.clear();
  r = f.Run("false");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output, "exit status 3");  // nothing printed: the sandbox's error text
}

TEST(BashTest, LongOutputIsCutAtALineAndSpilledPrivately) {
  testkit::TempDir tmp;
  testkit::EnvGuard env;
  env.Set("TMPDIR", tmp.Path().string());
  Fixture f;
  std::string whole;
  for (int i = 0; whole.size() <= kBashOutputLimit + 100; ++i) {
    whole += "line " + std::to_string(i) + "\n";
  }
  f.sandbox.pieces = {whole};
  auto r = f.Run("seq");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->truncated);
  EXPECT_LE(r->output.size(), kBashOutputLimit);
  EXPECT_THAT(r->output, ::testing::StartsWith("line "));
  EXPECT_TRUE(whole.ends_with(r->output));
  ASSERT_FALSE(r->full_output_path.empty());
  std::ifstream in(r->full_output_path);
  std::stringstream spilled;
  spilled << in.rdbuf();
  EXPECT_EQ(spilled.str(), whole);
  struct stat st {};
  ASSERT_EQ(::lstat(r->full_output_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto dir = std::filesystem::path(r->full_output_path).parent_path();
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(dir.parent_path(), std::filesystem::path(tmp.Path()));
  EXPECT_THAT(std::filesystem::path(r->full_output_path).filename().string(),
              ::testing::MatchesRegex("oru-bash-[0-9]+\\.log"));
  f.runner.reset();
  EXPECT_FALSE(std::filesystem::exists(dir));  // the folder goes with the runner

  Fixture exact;
  exact.sandbox.pieces = {std::string(kBashOutputLimit, 'x')};
  auto e = exact.Run("x");
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->truncated);
  EXPECT_TRUE(e->full_output_path.empty());
}

TEST(BashTest, TextStaysWholeAcrossPiecesAndTheCut) {
  // "é" is two bytes; an odd limit would split one without the boundary rule.
  std::string wide;
  for (size_t i = 0; i < kBashOutputLimit; ++i) wide += "\xc3\xa9";
  std::string tail = OutputTail(wide, kBashOutputLimit - 1);
  EXPECT_TRUE(base::ValidUtf8(tail));
  EXPECT_EQ(tail.size(), kBashOutputLimit - 2);

  EXPECT_EQ(CompletePrefix("ab\xe2\x82"), 2u);
  EXPECT_EQ(CompletePrefix("ab\xe2\x82\xac"), 5u);
  EXPECT_EQ(CompletePrefix("\x80\x80"), 2u);

  Fixture f;
  f.sandbox.pieces = {"a\xe2", "\x82\xac", "b"};
  auto r = f.Run("euro", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->output,
            "a\xe2\x82\xac"
            "b");
  std::vector<std::string> lines;
  for (const auto& e : f.events) lines.push_back(*piwire::Encode(e));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"type":"bash_execution_update","delta":"a"})",
                       "{\"type\":\"bash_execution_update\",\"delta\":\"\xe2\x82\xac\"}",
                       R"({"type":"bash_execution_update","delta":"b"})"}));
}

TEST(BashTest, AbortCancelsEveryRun) {
  Fixture f;
  f.sandbox.block = true;
  f.sandbox.pieces = {"early"};
  std::vector<base::Result<BashOutcome>> results(2, base::Error::New("not run"));
  {
    std::jthread a([&] { results[0] = f.Run("sleep 100", "a"); });
    std::jthread b([&] { results[1] = f.Run("sleep 100", "b"); });
    while (f.sandbox.blocked < 2) std::this_thread::yield();
    f.runner->Abort();
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->cancelled);
    EXPECT_FALSE(r->exit_code.has_value());
    EXPECT_EQ(r->output, "early");  // output after the cancel is neither kept nor streamed
  }
  EXPECT_EQ(f.events.size(), 2u);
  f.runner->Abort();  // nothing running: harmless
}

}  // namespace
}  // namespace oru::wire::rpc
