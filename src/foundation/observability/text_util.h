// Text helpers shared by this package's environment and header parsers.
#pragma once

#include <string>
#include <string_view>

#include "base/ascii.h"

namespace oru::foundation::observability::textutil {

// ASCII white space trimmed from both ends, as an owned string.
inline std::string Trim(std::string_view s) { return std::string(base::ascii::TrimSpace(s)); }

}  // namespace oru::foundation::observability::textutil
