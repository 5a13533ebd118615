// The screen as one document of text rows shown through a window: splitting text into display
// rows, the whole-screen document and the canvas that paints one window of rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace oru::ui::tui {

// Rows below an inline image's escape row; never drawn, never copied.
inline constexpr std::string_view kImageRowMarker{"\0oru-inline-image-row", 21};

// Rows of text: "\r\n" as "\n", one trailing "\n" dropped; empty text is one empty row.
std::vector<std::string> RenderedLines(std::string_view text);
int RenderedPhysicalLineCount(const std::vector<std::string>& rows);
// Display rows at width: long lines cut into pieces of width cells keeping their escapes.
std::vector<std::string> DocumentLines(std::string_view text, int width);
// Every row behind gutter blanks, each ended by "\n"; gutter < 1 joins with "\n".
std::string GutterLines(std::vector<std::string> rows, int gutter);
// Body and input block with the input at the bottom of the screen and the overlay right above.
std::string ComposeMainScreenDocument(std::string_view body, std::string_view input,
                                      std::string_view overlay, int height, int gutter);

struct TranscriptTail {
  std::vector<std::string> rows;
  int composer_row = 0;
  int trimmed = 0;
  bool ok = true;
};
TranscriptTail ComposeTranscriptTail(int rows_before, int timeline_rows, std::string_view tail_top,
                                     std::string_view input, std::string_view overlay, int width,
                                     int height);

// Rows of an inline image's escape row; 0 for a text row.
int InlineImageHeight(std::string_view row);

}  // namespace oru::ui::tui
