// Helpers for this package's tests: an isolated home folder and writers that keep lines.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log/handler.h"

namespace oru::foundation::log::testing {

// A fresh folder under the system temporary folder, with HOME, ORU_HOME and TMPDIR pointing
// into it for the test's duration.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/oru-log-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/home");
    std::filesystem::create_directories(root_ + "/tmp");
    Save("HOME");
    Save("ORU_HOME");
    Save("TMPDIR");
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    ::setenv("ORU_HOME", (root_ + "/home/.oru").c_str(), 1);
    ::setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void Save(const std::string& name) {
    const char* v = ::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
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
