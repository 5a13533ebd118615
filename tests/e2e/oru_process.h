// Runs the built oru as a child process in an isolated home: its own HOME, ORU_HOME, temporary
// folder and working folder, a configuration that points its model at a fake server.
#pragma once

#include <signal.h>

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

// Everything a pipe gives until its writer closes it.
std::string ReadAll(int fd);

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
