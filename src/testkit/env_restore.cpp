#include "testkit/env_restore.h"

#include <cstdlib>

namespace oru::testkit {

EnvRestore::~EnvRestore() { Restore(); }

void EnvRestore::Save(std::string_view name) {
  for (const auto& [n, v] : saved_) {
    if (n == name) return;  // the first value is the one to restore
  }
  std::string n(name);
  const char* old = std::getenv(n.c_str());
  saved_.emplace_back(std::move(n), old ? std::optional<std::string>(old) : std::nullopt);
}

void EnvRestore::Set(std::string_view name, std::string_view value) {
  Save(name);
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void EnvRestore::Unset(std::string_view name) {
  Save(name);
  ::unsetenv(std::string(name).c_str());
}

void EnvRestore::Restore() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
  saved_.clear();
}

}  // namespace oru::testkit
