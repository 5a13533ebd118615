// Helpers for this package's tests: git repositories in temporary folders.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/gitworktree/git.h"
#include "testkit/env_guard.h"
#include "testkit/temp_dir.h"

namespace oru::platform::gitworktree::testing {

inline const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Runs git in dir and returns its trimmed output; a failure fails the test.
inline std::string Git(const std::string& dir, const std::vector<std::string>& args) {
  auto out = internal::run(Bg(), dir, args);
  EXPECT_TRUE(out.has_value()) << "git failed: " << (out ? "" : out.error().Message());
  if (!out) return "";
  std::string s = *out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A repository on branch main with its own identity; with_commit adds README.md.
inline void InitRepo(const std::string& dir, bool with_commit = true) {
  std::filesystem::create_directories(dir);
  Git(dir, {"init", "-q", "-b", "main"});
  Git(dir, {"config", "user.name", "Test User"});
  Git(dir, {"config", "user.email", "test@example.com"});
  if (with_commit) {
    WriteFile(std::filesystem::path(dir) / "README.md", "hello\n");
    Git(dir, {"add", "README.md"});
    Git(dir, {"commit", "-q", "-m", "initial"});
  }
}

inline void CommitFile(const std::string& dir, const std::string& name, const std::string& text,
                       const std::string& message) {
  WriteFile(std::filesystem::path(dir) / name, text);
  Git(dir, {"add", name});
  Git(dir, {"commit", "-q", "-m", message});
}

// HOME and ORU_HOME isolated, with one temporary folder for repositories.
class RepoTest : public ::testing::Test {
 protected:
  std::string Dir(const std::string& rel = "") const {
    return rel.empty() ? tmp_.Path().string() : (tmp_.Path() / rel).string();
  }

  testkit::EnvGuard env_;
  testkit::TempDir tmp_{"oru-gitwt-"};
};

}  // namespace oru::platform::gitworktree::testing
