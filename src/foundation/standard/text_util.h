// Unicode-aware text helpers shared by this package's sources.
#pragma once

#include <string>
#include <string_view>

namespace oru::foundation::standard::textutil {

// Trims Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);
// Simple per-character lower-casing.
std::string ToLower(std::string_view s);
// Equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace oru::foundation::standard::textutil
