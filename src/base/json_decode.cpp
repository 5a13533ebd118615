#include "base/json_decode.h"

namespace oru::base {
namespace json_detail {

Error DecodeFailure(std::string_view path, std::string_view what) {
  // nlohmann prefixes its messages with "[json.exception.type_error.302] ".
  if (what.starts_with("[json.exception.")) {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  if (path.empty()) return Error::New(fmt::format("json: {}", what));
  return Error::New(fmt::format("json: {}: {}", path, what));
}

}  // namespace json_detail

namespace {
template <typename J>
Result<std::string> Dump(const J& value, int indent, char indent_char) {
  try {
    return value.dump(indent, indent_char);
  } catch (const std::exception& e) {
    return json_detail::DecodeFailure("", e.what());
  }
}
}  // namespace

Result<std::string> DumpJson(const Json& value, int indent, char indent_char) {
  return Dump(value, indent, indent_char);
}
Result<std::string> DumpJson(const OrderedJson& value, int indent, char indent_char) {
  return Dump(value, indent, indent_char);
}

}  // namespace oru::base
