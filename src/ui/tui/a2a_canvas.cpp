// The A2A topology drawn as text: trust groups as boxes (or one line each when narrow), then
// the observed calls between nodes.
#include <map>

#include <fmt/format.h>

#include "base/ascii.h"
#include "platform/termui/ansi.h"
#include "ui/tui/a2a.h"

namespace oru::ui::tui {

namespace {

constexpr int kBoxedWidth = 40;

// A zero or negative n gives an empty string, which the box header depends on when a group name is
// too long.
std::string Rule(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "─";
  return out;
}

std::string NodeText(const A2ATopologyNode& n) {
  std::string s = A2AOneLine(n.id);
  if (n.self) s = "◆ " + s;
  if (!n.status.empty()) s += " · " + A2AOneLine(n.status);
  return s;
}

}  // namespace

// Strips escapes first, then turns newline and tab into a blank, so "UP\n" followed by a
// clear-screen sequence comes out as "UP " on one row.
std::string A2AOneLine(std::string_view text) {
  std::string s = platform::termui::StripEscapes(text);
  for (char& c : s) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return s;
}

std::vector<std::string> A2ATopologyCanvas(const A2ATopologyView* view, int width) {
  if (!view || view->nodes.empty()) return {};
  // Byte order of the names: "trusted" < "unknown" < "untrusted".
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& n : view->nodes) {
    std::string name(base::ascii::TrimSpace(A2AOneLine(n.trust)));
    if (name.empty()) name = "unknown";
    groups[name].push_back(NodeText(n));
  }
  const bool boxed = width >= kBoxedWidth;
  std::vector<std::string> lines;
  // Boxed, a group adds a header and a bottom line to its nodes; flat, it takes one line.
  lines.reserve((boxed ? view->nodes.size() + 2 * groups.size() : groups.size()) +
                view->edges.size());
  for (const auto& [name, nodes] : groups) {
    if (!boxed) {
      lines.push_back(name + ": " + fmt::format("{}", fmt::join(nodes, ", ")));
      continue;
    }
    // Five columns are fixed: the two corners, two blanks and one dash. At width 60 "trusted"
    // leaves 60 - 5 - 7 = 48 more dashes.
    lines.push_back(
        fmt::format("┌ {} ─{}┐", name, Rule(width - 5 - static_cast<int>(name.size()))));
    for (const auto& n : nodes) lines.push_back("│ " + n);
    lines.push_back("└" + Rule(width - 2) + "┘");
  }
  // Edges follow the groups in either layout, in the view's own order; without nodes the early
  // return drops them.
  for (const auto& e : view->edges) {
    std::string line =
        fmt::format("{} → {} ×{}", A2AOneLine(e.caller), A2AOneLine(e.target), e.count);
    if (e.failures > 0) line += fmt::format(" ✗{}", e.failures);
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace oru::ui::tui
