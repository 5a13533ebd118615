#include "tools/envelope.h"

#include "base/utf8.h"

namespace oru::tools {

int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

foundation::standard::ToolResult ResultFor(const foundation::standard::ToolRequest& request,
                                           Clock::time_point start) {
  foundation::standard::ToolResult r;
  r.execution_id = request.execution_id;
  r.call_id = request.call_id;
  r.call_index = request.call_index;
  r.name = request.name;
  r.duration_ms = MillisSince(start);
  return r;
}

std::string DropInvalidUtf8(std::string_view s) {
  if (base::ValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t width = 1;
    char32_t r = base::DecodeRune(s, i, &width);
    if (!(r == 0xFFFD && width == 1)) out.append(s.substr(i, width));
    i += width;
  }
  return out;
}

}  // namespace oru::tools
