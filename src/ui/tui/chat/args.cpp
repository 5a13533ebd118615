/*
 * Reads arguments out of a tool call's JSON in two ways. The typed getters use the decoded value
 * and turn a missing or unsuitable one into an empty or zero result, so callers need no error
 * path. Raw and the two splitting functions walk the source text instead, because they hand back
 * values exactly as written. There the scanners find where a value ends, and ParseJson decides
 * whether that slice is valid.
 */
#include <fmt/format.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "ui/tui/chat/internal/families.h"

namespace oru::ui::tui::chat::internal {
namespace {

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// The end of the JSON string that opens at t[i], or npos.
size_t StringEnd(std::string_view t, size_t i) {
  // Stepping over the character after a backslash keeps an escaped quote from ending the string.
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

size_t ValueEnd(std::string_view t, size_t i) {
  if (i >= t.size()) return std::string_view::npos;
  if (t[i] == '"') return StringEnd(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    while (i < t.size()) {
      char c = t[i];
      if (c == '"') {
        // StringEnd lands past the closing quote, so brackets inside strings do not reach the
        // depth count.
        i = StringEnd(t, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      // Both bracket kinds share one depth, so "[}" passes here and is turned down by the callers'
      // ParseJson.
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return std::string_view::npos;
  }
  // strchr also matches its terminating NUL, so a NUL byte ends a bare value too.
  size_t j = i;
  while (j < t.size() && !std::strchr(",}] \t\r\n", t[j])) ++j;
  return j == i ? std::string_view::npos : j;
}

}  // namespace

const base::Json* ArgReader::Value(std::string_view key) const {
  if (!json_ || !json_->is_object()) return nullptr;
  auto it = json_->find(key);
  // A JSON null counts as missing, so the typed getters give their defaults for it.
  if (it == json_->end() || it->is_null()) return nullptr;
  return &*it;
}

std::string ArgReader::Text(std::string_view key) const {
  const base::Json* v = Value(key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string ArgReader::First(std::initializer_list<std::string_view> keys) const {
  for (auto k : keys) {
    std::string t = Text(k);
    if (!blank(t)) return t;
  }
  return "";
}

int64_t ArgReader::Int(std::string_view key) const {
  int64_t out = 0;
  // Writing the value back to text lets flexInt take a quoted number as well as a bare one; out
  // keeps its 0 if neither can be read.
  if (const base::Json* v = Value(key)) flexInt(base::WriteJson(*v), out);
  return out;
}

bool ArgReader::Bool(std::string_view key) const {
  bool out = false;
  if (const base::Json* v = Value(key)) flexBool(base::WriteJson(*v), out);
  return out;
}

double ArgReader::Number(std::string_view key) const {
  const base::Json* v = Value(key);
  return v && v->is_number() ? v->get<double>() : 0;
}

std::string ArgReader::Raw(std::string_view key) const {
  if (!json_) return "";
  auto members = objectMembers(raw_);
  if (!members) return "";
  std::string out;
  for (const auto& [k, v] : *members) {
    if (k == key) out = v;  // the last of repeated names, as the decoded value
  }
  return out;
}

// nullopt means t is not a well-formed array, while "[]" gives an empty vector. For [1, "a"] the
// elements are 1 and "a", quotes kept. A trailing comma fails, since ValueEnd finds no value at
// the bracket.
std::optional<std::vector<std::string>> arrayElements(std::string_view t) {
  size_t i = SkipSpace(t, 0);
  if (i >= t.size() || t[i] != '[') return std::nullopt;
  std::vector<std::string> out;
  i = SkipSpace(t, i + 1);
  if (i < t.size() && t[i] == ']') return out;
  while (i < t.size()) {
    size_t e = ValueEnd(t, i);
    if (e == std::string_view::npos) return std::nullopt;
    std::string_view raw = t.substr(i, e - i);
    if (!base::ParseJson(raw)) return std::nullopt;
    out.emplace_back(raw);
    i = SkipSpace(t, e);
    if (i < t.size() && t[i] == ']') return out;
    if (i >= t.size() || t[i] != ',') return std::nullopt;
    i = SkipSpace(t, i + 1);
  }
  return std::nullopt;
}

// Keys are decoded but values stay raw, and repeated keys are all kept in source order:
// {"a":1,"a":[2]} gives a with 1, then a with [2].
std::optional<std::vector<std::pair<std::string, std::string>>> objectMembers(std::string_view t) {
  size_t i = SkipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  std::vector<std::pair<std::string, std::string>> out;
  i = SkipSpace(t, i + 1);
  if (i < t.size() && t[i] == '}') return out;
  while (i < t.size()) {
    if (t[i] != '"') return std::nullopt;
    size_t e = StringEnd(t, i);
    if (e == std::string_view::npos) return std::nullopt;
    auto key = base::ParseJson(t.substr(i, e - i));
    if (!key || !key->is_string()) return std::nullopt;
    i = SkipSpace(t, e);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    i = SkipSpace(t, i + 1);
    size_t ve = ValueEnd(t, i);
    if (ve == std::string_view::npos) return std::nullopt;
    std::string_view raw = t.substr(i, ve - i);
    if (!base::ParseJson(raw)) return std::nullopt;
    out.emplace_back(key->get<std::string>(), std::string(raw));
    i = SkipSpace(t, ve);
    if (i < t.size() && t[i] == '}') return out;
    if (i >= t.size() || t[i] != ',') return std::nullopt;
    i = SkipSpace(t, i + 1);
  }
  return std::nullopt;
}

std::string formatNumber(double v) { return fmt::format("{}", v); }

}  // namespace oru::ui::tui::chat::internal
