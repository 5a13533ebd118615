// A temporary folder for one test: created private (0700) under the system temp folder and
// removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string_view>

namespace oru::testkit {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "oru-test-");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  void Remove();
  std::filesystem::path path_;
};

}  // namespace oru::testkit
