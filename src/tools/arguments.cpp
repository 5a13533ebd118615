#include "tools/arguments.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/gofmt.h"

namespace oru::tools {

namespace args_detail {

std::vector<std::string> SplitValues(std::string_view values) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = values.find(',', start);
    out.emplace_back(base::ascii::TrimSpace(values.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

nlohmann::json MinimumValue(double minimum) {
  if (std::trunc(minimum) == minimum && std::fabs(minimum) < 9e15) {
    return static_cast<int64_t>(minimum);
  }
  return minimum;
}

namespace {
std::string KindOf(const nlohmann::json& j) {
  if (j.is_boolean()) return "boolean";
  if (j.is_number()) return "number";
  if (j.is_object()) return "object";
  if (j.is_array()) return "array";
  if (j.is_string()) return "string";
  return "null";
}
}  // namespace

base::Error Mismatch(std::string_view path, std::string_view want, const nlohmann::json& got) {
  std::string where = path.empty() ? "arguments" : std::string(path);
  return base::Errorf(
      "json: {}: want {}, got {}", where, want,
      want == "integer in range" || want == "unsigned integer" ? got.dump() : KindOf(got));
}

}  // namespace args_detail

base::Error RequiredArg(std::string_view name) { return base::Errorf("{} is required", name); }

base::Result<void> RejectAliases(std::string_view raw, const std::vector<std::string>& aliases) {
  if (raw.empty()) return base::Ok();
  auto j = base::ParseJsonStrict(raw);
  if (!j) return base::Errorf("invalid arguments JSON: {}", j.error());
  if (!j->is_object()) {
    return base::Errorf("invalid arguments JSON: {}",
                        base::Error::New("json: arguments are not an object"));
  }
  for (const auto& name : aliases) {
    if (j->contains(name)) return base::Errorf("{} is not an argument of this tool", name);
  }
  return base::Ok();
}

namespace {

std::string KindOfDocument(std::string_view text) {
  text = base::ascii::TrimSpace(text);
  if (text.empty()) return "null";
  switch (text.front()) {
    case '"': return "string";
    case '[': return "array";
    case 'f':
    case 't': return "boolean";
    case 'n': return "null";
    case '{': return "object";
    default: return "number";
  }
}

std::string KindWord(std::string_view kind) {
  if (kind == "array") return "an array";
  if (kind == "object") return "an object";
  if (kind == "string") return "a string";
  if (kind == "boolean") return "a boolean";
  return "a number";
}

void CollectShapeMismatches(const nlohmann::json& j,
                            const std::map<std::string, std::string>& examples, int depth,
                            std::vector<std::string>& lines) {
  if (depth > 8) return;
  if (j.is_object()) {
    for (const auto& [name, example] : examples) {  // std::map: ascending byte order
      auto it = j.find(name);
      if (it == j.end() || it->is_null()) continue;
      std::string want = KindOfDocument(example);
      if (args_detail::KindOf(*it) != want) {
        lines.push_back(
            fmt::format("{} takes {}, for example {}", base::Quote(name), KindWord(want), example));
      }
    }
    for (const auto& item : j.items())
      CollectShapeMismatches(item.value(), examples, depth + 1, lines);
  } else if (j.is_array()) {
    for (const auto& item : j) CollectShapeMismatches(item, examples, depth + 1, lines);
  }
}

}  // namespace

std::string ArgumentShapeMismatch(std::string_view raw,
                                  const std::map<std::string, std::string>& examples) {
  if (examples.empty() || raw.empty()) return "";
  auto j = base::ParseJson(raw);
  if (!j) return "";
  std::vector<std::string> lines;
  CollectShapeMismatches(*j, examples, 1, lines);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "; ";
    out += lines[i];
  }
  return out;
}

base::Error ArgumentDecodeError(const base::Error& err, std::string_view raw,
                                const std::map<std::string, std::string>& examples) {
  std::string hint = ArgumentShapeMismatch(raw, examples);
  if (hint.empty()) return err;
  return base::Errorf("{} — {}", err, hint);
}

}  // namespace oru::tools
