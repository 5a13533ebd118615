// Environment isolation for one test: HOME and ORU_HOME point at fresh temporary folders, the
// XDG base-directory variables are unset (so nothing resolves into the real home), and every
// variable touched through the guard is put back as it was, set or unset, on destruction.
// The environment is process-wide: use one guard at a time, from the test's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/env_restore.h"
#include "testkit/temp_dir.h"

namespace oru::testkit {

class EnvGuard {
 public:
  EnvGuard();
  ~EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void Set(std::string_view name, std::string_view value);
  void Unset(std::string_view name);

  const std::filesystem::path& Home() const { return home_.Path(); }
  const std::filesystem::path& OruHome() const { return oru_home_.Path(); }

 private:
  TempDir home_{"oru-home-"};
  TempDir oru_home_{"oru-data-"};
  // Declared last so the environment is put back before the folders go.
  EnvRestore env_;
};

}  // namespace oru::testkit
