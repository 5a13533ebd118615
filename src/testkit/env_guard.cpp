#include "testkit/env_guard.h"

namespace oru::testkit {

EnvGuard::EnvGuard() {
  Set("HOME", home_.Path().string());
  Set("ORU_HOME", oru_home_.Path().string());
  for (const char* xdg : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
    Unset(xdg);
  }
}

void EnvGuard::Set(std::string_view name, std::string_view value) { env_.Set(name, value); }

void EnvGuard::Unset(std::string_view name) { env_.Unset(name); }

}  // namespace oru::testkit
