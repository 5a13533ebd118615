#include "ui/tui/templates.h"

#include "base/utf8.h"

namespace oru::ui::tui {

std::vector<std::string> ParseCommandArgs(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string ExpandPromptTemplate(std::string_view tmpl, std::string_view args) {
  constexpr std::string_view kAll = "$ARGUMENTS";
  std::string all(base::utf8::TrimSpace(args));
  auto parsed = ParseCommandArgs(args);
  std::string out;
  out.reserve(tmpl.size());
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl.substr(i).starts_with(kAll)) {
      out += all;
      i += kAll.size();
      continue;
    }
    if (tmpl[i] == '$' && i + 1 < tmpl.size() && tmpl[i + 1] >= '1' && tmpl[i + 1] <= '9') {
      auto n = static_cast<size_t>(tmpl[i + 1] - '1');
      if (n < parsed.size()) {
        out += parsed[n];
        i += 2;
        continue;
      }
    }
    out += tmpl[i++];
  }
  return out;
}

}  // namespace oru::ui::tui
