// The environment as this package's standard variables are read: white space around a value is
// not part of it.
#pragma once

#include <cstdlib>
#include <string>

#include "base/ascii.h"

namespace oru::foundation::observability::internal {

// The variable's value without surrounding ASCII white space; empty when unset.
inline std::string EnvValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return std::string(base::ascii::TrimSpace(v != nullptr ? v : ""));
}

}  // namespace oru::foundation::observability::internal
