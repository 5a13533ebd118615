// Puts environment variables back as they were, set or unset, when the object goes (or on
// Restore). Only the first value seen for a name is kept, so a variable set twice comes back
// to what it was before the test. The environment is process-wide: one test's thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oru::testkit {

class EnvRestore {
 public:
  EnvRestore() = default;
  ~EnvRestore();
  EnvRestore(const EnvRestore&) = delete;
  EnvRestore& operator=(const EnvRestore&) = delete;

  // Remembers the variable's current value without changing it.
  void Save(std::string_view name);
  void Set(std::string_view name, std::string_view value);
  void Unset(std::string_view name);
  // Puts back every remembered variable and forgets them.
  void Restore();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace oru::testkit
