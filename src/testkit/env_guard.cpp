#include "testkit/env_guard.h"

#include <cstdlib>

namespace oru::testkit {

EnvGuard::EnvGuard() {
  Set("HOME", home_.Path().string());
  Set("ORU_HOME", oru_home_.Path().string());
  for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
    Unset(xdg);
  }
}

EnvGuard::~EnvGuard() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void EnvGuard::Save(const std::string& name) {
  for (const auto& [n, v] : saved_) {
    if (n == name) return;  // the first value is the one to restore
  }
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void EnvGuard::Set(std::string_view name, std::string_view value) {
  std::string n(name);
  Save(n);
  ::setenv(n.c_str(), std::string(value).c_str(), 1);
}

void EnvGuard::Unset(std::string_view name) {
  std::string n(name);
  Save(n);
  ::unsetenv(n.c_str());
}

}  // namespace oru::testkit
