// Old spellings of base/utf8.h's Unicode text helpers, kept until their last callers move.
#pragma once

#include "base/utf8.h"

namespace oru::foundation::standard::textutil {

using base::utf8::EqualFold;
using base::utf8::TrimSpace;
inline std::string ToLower(std::string_view s) { return base::utf8::Lower(s); }

}  // namespace oru::foundation::standard::textutil
