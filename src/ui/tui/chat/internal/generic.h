// The families for tools without one of their own: generic tools and MCP tools. They guess the
// result's shape (JSON, unified diff, Markdown, plain) and draw it accordingly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/tui/chat/internal/chrome.h"

namespace oru::ui::tui::chat::internal {

enum class Shape { kPlain, kJson, kDiff, kMarkdown };

Shape detectShape(std::string_view text);
// Two blanks per level, each member and element on its own line, names and values as written.
std::optional<std::string> prettyJSON(std::string_view text);
std::vector<Line> resultLines(const styles::Styles& st, std::string_view result, int width);
std::vector<Line> diffLines(const styles::Styles& st, const std::vector<std::string>& lines);
std::optional<std::vector<Line>> renderMarkdown(const styles::Styles& st, std::string_view text, int width);
std::string primaryArg(const base::Json& args);
std::string humanizeToolName(std::string_view name);
std::string mcpLabel(std::string_view tool_name);
std::string mcpTarget(std::string_view tool_name);

class GenericRenderer : public Renderer {
 public:
  std::string Render(const styles::Styles* st, int width, const Opts* opts) const override;
};

class McpRenderer : public Renderer {
 public:
  std::string Render(const styles::Styles* st, int width, const Opts* opts) const override;
};

}  // namespace oru::ui::tui::chat::internal
