// Helpers for this package's tests: an isolated home folder and writers that keep lines.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log/handler.h"
#include "testkit/env_restore.h"
#include "testkit/temp_dir.h"

namespace oru::foundation::log::testing {

// A fresh folder under the system temporary folder, with HOME, ORU_HOME and TMPDIR pointing
// into it for the test's duration.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("oru-log-test-");
    root_ = dir_->Path().string();
    std::filesystem::create_directories(root_ + "/home");
    std::filesystem::create_directories(root_ + "/tmp");
    env_.Set("HOME", root_ + "/home");
    env_.Set("ORU_HOME", root_ + "/home/.oru");
    env_.Set("TMPDIR", root_ + "/tmp");
  }
  void TearDown() override {
    env_.Restore();
    dir_.reset();
  }
  void Save(const std::string& name) { env_.Save(name); }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  std::string root_;
  std::optional<testkit::TempDir> dir_;
  testkit::EnvRestore env_;
};

class BufferWriter : public Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    text_.append(data);
    return data.size();
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::string t = Text();
    size_t start = 0;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\n') {
        out.push_back(t.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace oru::foundation::log::testing
