/*
 * Turns a script's value and its console entries into the one JSON text the tool returns, holding
 * each to a byte budget. RenderResult renders the logs first and gives the value what they leave
 * of kValueBase, so a quiet script gets room for a longer value. ClipValueJSON shortens a value
 * over that budget into a form that still parses as JSON.
 */
#include "tools/code/runcode/internal/render.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/utf8.h"

namespace oru::tools::code::runcode {

namespace {

constexpr size_t kValueBase = 261963;
constexpr size_t kValueFloor = 4096;
// Appended to the array without encoding, so it must stay a complete JSON object.
constexpr std::string_view kLogsDropped =
    R"({"level":"warn","message":"later log lines were dropped: the log budget was reached"})";

std::string jsonString(std::string_view s) {
  auto out = base::DumpJson(nlohmann::json(std::string(s)));
  return out ? *out : "\"\"";
}

std::string truncationNote(size_t total, size_t budget) {
  return fmt::format("\n...[result truncated: {} bytes total, over the {} byte budget]", total,
                     budget);
}

bool decodesAsString(std::string_view body) {
  return base::ParseJson("\"" + std::string(body) + "\"").has_value();
}

}  // namespace

std::string RenderLogs(const std::vector<ConsoleEntry>& entries, size_t max) {
  // Room for this notice and its comma is held back from the start, so adding it later cannot pass
  // max. The subtraction is unsigned: max must be at least the size of both.
  const size_t limit = max - kLogsDropped.size() - 1;
  std::string out = "[";
  bool dropped = false;
  bool first = true;
  for (const ConsoleEntry& e : entries) {
    std::string line =
        fmt::format(R"({{"level":{},"message":{}}})", jsonString(e.level), jsonString(e.message));
    size_t comma = first ? 0 : 1;
    if (out.size() + comma + line.size() + 1 > limit) {
      dropped = true;
      break;
    }
    if (!first) out += ',';
    out += line;
    first = false;
  }
  if (dropped) {
    if (!first) out += ',';
    out += kLogsDropped;
  }
  out += ']';
  return out;
}

std::string TrimEscapedBody(std::string_view body, size_t limit) {
  std::string_view kept = body.size() > limit ? base::CutUtf8(body, limit) : body;
  std::string_view tail = kept.substr(kept.size() > 6 ? kept.size() - 6 : 0);
  if (tail.find('\\') != std::string_view::npos) {
    while (!kept.empty() && !decodesAsString(kept)) kept.remove_suffix(1);
  }
  return std::string(kept);
}

std::string ClipValueJSON(std::string_view value, size_t budget, bool& clipped) {
  clipped = false;
  if (value.size() <= budget) return std::string(value);
  clipped = true;
  std::string note = truncationNote(value.size(), budget);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string encoded = jsonString(note);
    std::string_view note_body = std::string_view(encoded).substr(1, encoded.size() - 2);
    // encoded counts the two outer quotes, so body, note and quotes together fill at most the
    // budget whenever the note fits.
    size_t room = budget > encoded.size() ? budget - encoded.size() : 0;
    return "\"" + TrimEscapedBody(value.substr(1, value.size() - 2), room) +
           std::string(note_body) + "\"";
  }
  // The cut text becomes a JSON string, where each quote or backslash grows from one byte to two;
  // half the budget leaves room for that.
  size_t half = budget / 2;
  size_t keep = half > note.size() ? half - note.size() : 0;
  std::string head(base::CutUtf8(value, keep));
  return jsonString(head + note);
}

Rendered RenderResult(std::string_view value, const std::vector<ConsoleEntry>& entries) {
  std::string logs = RenderLogs(entries, kLogBudget);
  size_t budget = kValueBase > logs.size() ? kValueBase - logs.size() : 0;
  if (budget <= kValueFloor) budget = kValueFloor;
  Rendered out;
  std::string clipped = ClipValueJSON(value, budget, out.truncated);
  out.text = R"({"result":)" + clipped + R"(,"logs":)" + logs + "}";
  if (out.text.size() > kResultBudget) {
    size_t total = out.text.size();
    out.text =
        std::string(base::CutUtf8(out.text, kResultBudget)) + truncationNote(total, kResultBudget);
    out.truncated = true;
  }
  return out;
}

}  // namespace oru::tools::code::runcode
