// Which streamed tool call a Chat Completions fragment extends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace oru::model::provider::transform {

// Fragments name their call by "index". Servers that leave it out send each call's fragments
// under the call's id: a new id starts a new call, a fragment with neither extends the call
// before it. One per stream.
class ToolCallIndexer {
 public:
  int64_t IndexOf(std::optional<int64_t> index, std::string_view id);

 private:
  std::map<std::string, int64_t, std::less<>> by_id_;
  int64_t next_ = 0;
  std::optional<int64_t> last_;
};

}  // namespace oru::model::provider::transform
