#include "model/provider/transform/tool_index.h"

#include <algorithm>

namespace oru::model::provider::transform {

int64_t ToolCallIndexer::IndexOf(std::optional<int64_t> index, std::string_view id) {
  int64_t at = 0;
  if (index) {
    at = *index;
  } else if (!id.empty()) {
    auto known = by_id_.find(id);
    at = known != by_id_.end() ? known->second : next_;
  } else if (last_) {
    at = *last_;
  }
  if (!id.empty()) by_id_.try_emplace(std::string(id), at);
  next_ = std::max(next_, at + 1);
  last_ = at;
  return at;
}

}  // namespace oru::model::provider::transform
