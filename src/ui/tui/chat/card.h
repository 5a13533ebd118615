// Tool-call cards: the options that describe one call, the renderer family chosen by tool name,
// and the chrome every family shares (header forms, waiting and error states, collapsing,
// footer, indentation and cutting to the card's width).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/standard/presentation.h"
#include "ui/tui/styles/styles.h"

namespace oru::ui::tui::chat {

struct Image {
  std::string MediaType;
  std::string Data;
};

// Draws a diff of one file at a width in cells.
using DiffFunc = std::function<std::string(std::string_view path, std::string_view before,
                                           std::string_view after, int width)>;

struct Opts {
  std::string ToolName;
  std::string Title;
  std::string Args;
  std::string Result;
  bool IsError = false;
  bool Pending = false;
  bool Streaming = false;
  bool Expanded = false;
  int64_t DurationMs = 0;
  bool Truncated = false;
  std::string Artifact;
  std::vector<Image> Images;
  DiffFunc Diff;
  std::string ResultDiff;
  // The tool's own presentation of its result; when set it draws the card. Not owned.
  const foundation::standard::Presentation* Presentation = nullptr;
};

class Renderer {
 public:
  virtual ~Renderer() = default;
  // st and opts may be null (a dark style set, empty options).
  virtual std::string Render(const styles::Styles* st, int width, const Opts* opts) const = 0;
};

enum class Family { kRead, kFs, kEdit, kWrite, kShell, kProcess, kBrowser, kComputer, kMcp, kGeneric };

// The family of a tool name (trimmed, lower-cased, matched exactly).
Family FamilyFor(std::string_view tool_name);
const Renderer& RendererFor(std::string_view tool_name);

// The card text for one tool call.
std::string New(const styles::Styles* st, int width, const Opts* opts);

}  // namespace oru::ui::tui::chat
