// The query files carried in the executable (generated from queries/*.scm at configure time).
#pragma once

#include <span>
#include <string_view>

namespace oru::platform::syntax::tsengine::internal {

struct QueryFile {
  std::string_view name;  // "queries/go.scm"
  std::string_view text;
};

// Sorted by name.
std::span<const QueryFile> QueryFiles();

}  // namespace oru::platform::syntax::tsengine::internal
