// The byte-level rules that decide where a streaming Markdown text may be cut.
#pragma once

#include <optional>
#include <string_view>

namespace oru::ui::tui::markdown::internal {

// run is the length of the opening row of marks and doubles as the open flag: at 0 the text is
// outside a fence and ch carries no meaning.
struct FenceState {
  char ch = 0;
  int run = 0;
  bool Open() const { return run > 0; }
};

FenceState Step(FenceState f, std::string_view line);
FenceState fenceState(std::string_view text, FenceState from);
bool deltaHasHTMLorRef(std::string_view chunk);
bool chunkHasListMarker(std::string_view chunk);
bool lineOpensConstruct(std::string_view line);
// Expects the indent to be gone already; a leading blank gives false.
bool isListItemMarker(std::string_view trimmed);
bool isSetextUnderlineCandidate(std::string_view line);
bool isHTMLBlockOpener(std::string_view line);
bool isLinkRefDefinition(std::string_view line);
bool interruptsParagraph(std::string_view line);
bool trailSeamSafe(std::string_view rest);
// The result points into text and must not outlive its bytes.
std::optional<std::string_view> lastNonBlankLine(std::string_view text);
std::optional<std::string_view> firstNonBlankLine(std::string_view text);
long blankLineBefore(std::string_view text, long pos);
// fence is the state at base, not at cut.
bool safeBoundary(std::string_view text, long cut, long base, FenceState fence, bool list_flag);
long findSafeMarkdownBoundary(std::string_view text);

}  // namespace oru::ui::tui::markdown::internal
