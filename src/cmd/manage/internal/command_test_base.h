// Tests of the management commands: an isolated home, a working folder of the test's own (so
// that relative data folders and the project's configuration are the test's), and a runner of
// argument vectors through the entry with the commands of this package bound.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/manage/manage.h"
#include "testkit/env_guard.h"

namespace oru::cmd::manage {

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace();
    env_->Set("TZ", "UTC");
    ::tzset();
    work_ = env_->Home() / "work";
    std::filesystem::create_directories(work_);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(work_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    env_.reset();
    ::tzset();
  }

  // The user's configuration file.
  void Config(const std::string& yaml) { std::ofstream(env_->OruHome() / "config.yaml") << yaml; }

  virtual Services Bound() = 0;

  struct Outcome {
    std::string out, err;
    int code = 0;
  };
  Outcome Run(const std::vector<std::string>& args, const std::string& input = "",
              const base::Context& ctx = base::Context::Background()) {
    std::istringstream in(input);
    std::ostringstream out, err;
    cli::Handlers h;
    Register(h, Bound());
    int code = cli::RunCLIWithIO(ctx, args, &in, &out, &err, h);
    return {out.str(), err.str(), code};
  }

  struct Step {
    std::vector<std::string> args;
    std::string in, out, err;
    int code;
  };
  void RunSteps(const std::vector<Step>& steps) {
    for (const auto& s : steps) {
      std::string label;
      for (const auto& a : s.args) label += a + " ";
      SCOPED_TRACE(label + "<< " + s.in);
      Outcome o = Run(s.args, s.in);
      EXPECT_EQ(o.out, s.out);
      EXPECT_EQ(o.err, s.err);
      EXPECT_EQ(o.code, s.code);
    }
  }

  std::optional<testkit::EnvGuard> env_;
  std::filesystem::path work_, old_cwd_;
};

}  // namespace oru::cmd::manage
