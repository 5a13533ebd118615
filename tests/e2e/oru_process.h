// Runs the built oru as a child process in an isolated home: its own HOME, ORU_HOME, temporary
// folder and working folder, a configuration that points its model at a fake server.
#pragma once

#include <signal.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "testkit/fake_openai_chat.h"
#include "testkit/temp_dir.h"

namespace oru::e2e {

namespace fs = std::filesystem;

// The built program (ORU_BIN, set by the build).
std::string OruBinary();

class OruHome {
 public:
  OruHome();
  const fs::path& Root() const { return root_.Path(); }
  fs::path Home() const { return Root() / "home"; }
  fs::path Data() const { return Root() / "oru-home"; }
  fs::path Work() const { return Root() / "work"; }
  fs::path Tmp() const { return Root() / "tmp"; }

  // config.yaml with one OpenAI-compatible provider "fake" at base_url and, unless
  // with_default is off, its model "fake-chat" as the default.
  void WriteConfig(const std::string& base_url, bool with_default = true) const;
  base::Environment Env() const;

  base::Result<base::ProcessResult> Run(const std::vector<std::string>& args) const;
  // With a pipe to its standard input when pipe_stdin is on.
  base::Result<std::unique_ptr<base::Child>> Start(const std::vector<std::string>& args,
                                                   bool pipe_stdin = false) const;

 private:
  testkit::TempDir root_{"oru-e2e-"};
};

// A test with an isolated home whose configuration points at a fresh fake model server.
class OruTest : public ::testing::Test {
 protected:
  void SetUp() override { StartFake(); }
  // A new fake server for the home: a stalled answer of an earlier one cannot hold it up.
  void StartFake() {
    auto fake = testkit::FakeOpenAIChat::Start();
    ASSERT_TRUE(fake) << fake.error().Message();
    fake_ = std::move(*fake);
    fake_->RequireKey("test-key");
    home_.WriteConfig(fake_->BaseURL());
  }
  base::ProcessResult Run(const std::vector<std::string>& args) {
    auto r = home_.Run(args);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : base::ProcessResult{};
  }

  OruHome home_;
  std::unique_ptr<testkit::FakeOpenAIChat> fake_;
};

// Everything a pipe gives until its writer closes it.
std::string ReadAll(int fd);

struct Stopped {
  int code = -1;
  std::string out;
  std::string err;
  bool group_left = false;  // a process of oru's process group outlived it
};
// Starts oru with args, waits until its standard output shows `shown`, sends it sig and waits
// for its end.
base::Result<Stopped> SignalWhenShown(const OruHome& home, const std::vector<std::string>& args,
                                      std::string_view shown, int sig);

// Collects a child's standard output on a thread, so that a test can wait for a text in it.
class OutputWatch {
 public:
  explicit OutputWatch(int fd);
  ~OutputWatch();
  // True once needle has appeared (within 20 s).
  bool WaitFor(std::string_view needle);
  // Everything written, once the writer closed the pipe.
  std::string Text();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::thread thread_;
};

}  // namespace oru::e2e
