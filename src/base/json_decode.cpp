#include "base/json_decode.h"

namespace oru::base::json_detail {

Error DecodeFailure(std::string_view path, std::string_view what) {
  // nlohmann prefixes its messages with "[json.exception.type_error.302] ".
  if (what.starts_with("[json.exception.")) {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  if (path.empty()) return Error::New(fmt::format("json: {}", what));
  return Error::New(fmt::format("json: {}: {}", path, what));
}

}  // namespace oru::base::json_detail
