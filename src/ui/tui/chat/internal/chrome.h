// What the card families share: the view under construction and the small operations.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "ui/tui/chat/card.h"

namespace oru::ui::tui::chat::internal {

struct Line {
  std::string text;
  const styles::TermStyle* style = nullptr;  // null: Tool.Output
  bool prestyled = false;
};

struct View {
  const styles::Styles* st = nullptr;
  int width = 1;
  const Opts* opts = nullptr;
  std::string header;
  std::vector<Line> preamble;
  std::vector<Line> body;
  int bodyTotal = 0;
  bool tail = false;
  int limit = 0;
  bool skipImagePlaceholders = false;
  std::vector<Line> footer;

  std::string render() const;
};

// Keeps the fallbacks alive for the view's lifetime.
View newView(const styles::Styles* st, int width, const Opts* opts);

bool Waiting(const Opts& o);
std::string headerLine(const View& v, std::string_view label, std::string_view param);
std::string headerNote(const View& v, std::string_view label, std::string_view param,
                       std::string_view note);
std::string headerText(const View& v, std::string_view label, std::string_view command);

std::vector<std::string> splitBody(std::string_view text);
// The arguments as a JSON object; nullopt when blank or not an object.
std::optional<base::Json> decodeArgs(std::string_view args);
std::string joinParams(const std::vector<std::string>& list);
// The non-empty entries joined by sep.
std::string joinNonEmpty(const std::vector<std::string>& list, std::string_view sep);
std::string truncateStyled(std::string_view text, int width);
std::vector<std::string> wrapText(std::string_view text, int width);
bool isCancellation(std::string_view text);
std::string renderLine(const View& v, const Line& l);

// Server, tool, and whether the (normalised) name is an MCP name.
struct McpName {
  std::string server, tool;
  bool ok = false;
};
McpName parseMCPName(std::string_view normalised);
std::string normalizeToolName(std::string_view name);

// Line breaks as "⏎"; more than count code points cut with "…".
std::string clip(std::string_view text, size_t count);

// The header label of a tool name: ReadFile and Read_File both give "read file".
std::string toolLabel(std::string_view name);
// A path shortened from the left to at most max cells; see uriMax for the cards' maximum.
std::string shortURI(std::string_view path, int max);
int uriMax(const View& v);
// One line of outside text: escapes and controls removed, line breaks and tabs as blanks.
std::string oneLine(std::string_view text);
std::string paint(const styles::TermStyle& s, std::string_view text);
std::string padLeft(std::string_view text, int width);
std::string padRight(std::string_view text, int width);
// Body and footer lines that most families share.
std::vector<Line> plainLines(std::vector<std::string> lines);
void artifactFooter(View& v, std::string_view prefix);
bool blank(std::string_view text);

// Lenient readers of argument fields: they leave the field alone on anything unreadable.
void flexInt(std::string_view json, int64_t& field);
void flexBool(std::string_view json, bool& field);

}  // namespace oru::ui::tui::chat::internal
