/*
 * Turns text into vectors of rows and arranges body, input block and overlay, so that a window can
 * later be cut out by row index. RenderedLines leaves long lines whole, while DocumentLines cuts
 * them to the width and reserves rows for inline images. Both Compose functions pad and place the
 * overlay on uncut rows, with input_start following the first input row through insertions. No
 * state is kept between calls.
 */
#include "ui/tui/screen_document.h"

#include <algorithm>

#include "base/ascii.h"
#include "platform/termui/ansi.h"
#include "platform/termui/text.h"
#include "ui/tui/terminal_image.h"

namespace oru::ui::tui {

namespace termui = platform::termui;

namespace {

std::string Normalize(std::string_view text) {
  std::string s(text);
  if (s.find('\r') != std::string::npos) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      // A '\r' is dropped only directly before '\n'; a lone one stays in its row.
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
      out += s[i];
    }
    s = std::move(out);
  }
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> rows;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    // What follows the last '\n' is pushed even when empty, so the result has at least one row.
    if (nl == std::string::npos) {
      rows.push_back(s.substr(start));
      break;
    }
    rows.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return rows;
}

bool Blank(std::string_view s) {
  for (char c : s)
    if (!base::ascii::IsSpace(c)) return false;
  return true;
}

}  // namespace

int InlineImageHeight(std::string_view row) { return InlineImageLineHeight(row); }

std::vector<std::string> RenderedLines(std::string_view text) { return Split(Normalize(text)); }

int RenderedPhysicalLineCount(const std::vector<std::string>& rows) {
  int n = static_cast<int>(rows.size());
  // An image row is already counted once by size(), so a height of 5 adds 4. The max keeps a text
  // row, whose height is 0, from subtracting one.
  for (const auto& r : rows) n += std::max(InlineImageHeight(r) - 1, 0);
  return n;
}

std::vector<std::string> DocumentLines(std::string_view text, int width) {
  width = std::max(width, 1);
  std::vector<std::string> out;
  for (auto& line : Split(Normalize(text))) {
    if (int h = InlineImageHeight(line); h >= 1) {
      out.push_back(line);
      // The markers fill the rows the image covers below its escape, so one entry stays one screen
      // row and scroll positions can be plain indexes.
      for (int i = 1; i < h; ++i) out.emplace_back(kImageRowMarker);
      continue;
    }
    bool esc = line.find('\x1b') != std::string::npos;
    bool blank = esc ? Blank(termui::StripEscapes(line)) : Blank(line);
    if (blank) {
      if (!esc) {
        out.emplace_back();
      } else {
        out.push_back(termui::StringWidth(line) > width ? termui::Cut(line, 0, width) : line);
      }
      continue;
    }
    // Without tabs or escapes a byte takes at most one cell, so a byte count within width proves
    // the fit without measuring. A tab is one byte that can span several cells.
    if (!esc && line.find('\t') == std::string::npos &&
        line.size() <= static_cast<size_t>(width)) {
      out.push_back(std::move(line));
      continue;
    }
    int w = termui::StringWidth(line);
    if (w <= width) {
      out.push_back(std::move(line));
      continue;
    }
    // At width 10 a row of 25 cells becomes the pieces 0-10, 10-20 and 20-25.
    for (int left = 0; left < w; left += width) {
      out.push_back(termui::Cut(line, left, std::min(left + width, w)));
    }
  }
  return out;
}

std::string GutterLines(std::vector<std::string> rows, int gutter) {
  std::string out;
  if (gutter < 1) {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i) out += '\n';
      out += rows[i];
    }
    return out;
  }
  if (!rows.empty() && rows.back().empty()) rows.pop_back();
  std::string pad(static_cast<size_t>(gutter), ' ');
  for (const auto& r : rows) out += pad + r + "\n";
  return out;
}

std::string ComposeMainScreenDocument(std::string_view body, std::string_view input,
                                      std::string_view overlay, int height, int gutter) {
  std::vector<std::string> rows = RenderedLines(body);
  int input_rows = 0;
  if (!input.empty()) {
    auto in = RenderedLines(input);
    input_rows = static_cast<int>(in.size());
    rows.insert(rows.end(), in.begin(), in.end());
  }
  int input_start = std::max(static_cast<int>(rows.size()) - input_rows, 0);
  // The blank rows go between body and input. With 3 body rows, 2 input rows and height 10, 5
  // blanks enter at index 3 and the input starts at 8.
  int pad = height - RenderedPhysicalLineCount(rows);
  if (pad > 0) {
    rows.insert(rows.begin() + input_start, static_cast<size_t>(pad), std::string());
    input_start += pad;
  }
  if (!Blank(termui::StripEscapes(overlay))) {
    auto ov = RenderedLines(overlay);
    int n = static_cast<int>(ov.size());
    // The overlay overwrites the n rows above the input. If only 2 rows are there for an overlay
    // of 5, 3 blanks are put in front first, so the copy never starts before the first row.
    if (n > input_start) {
      rows.insert(rows.begin(), static_cast<size_t>(n - input_start), std::string());
      input_start = n;
    }
    std::copy(ov.begin(), ov.end(), rows.begin() + (input_start - n));
  }
  return GutterLines(std::move(rows), gutter);
}

TranscriptTail ComposeTranscriptTail(int rows_before, int timeline_rows, std::string_view tail_top,
                                     std::string_view input, std::string_view overlay, int width,
                                     int height) {
  std::string all = std::string(tail_top) + std::string(input);
  std::vector<std::string> rows = RenderedLines(all);
  int input_start = std::max(static_cast<int>(rows.size()) -
                                 static_cast<int>(RenderedLines(input).size()),
                             0);
  int pad = height - (rows_before + RenderedPhysicalLineCount(rows));
  if (pad > 0) {
    rows.insert(rows.begin() + input_start, static_cast<size_t>(pad), std::string());
    input_start += pad;
  }
  auto join = [](const std::vector<std::string>& r) {
    std::string s;
    for (size_t i = 0; i < r.size(); ++i) {
      if (i) s += '\n';
      s += r[i];
    }
    return s;
  };
  TranscriptTail t;
  if (Blank(termui::StripEscapes(overlay))) {
    t.rows = DocumentLines(join(rows), width);
    t.composer_row = input_start;
    return t;
  }
  auto ov = RenderedLines(overlay);
  int n = static_cast<int>(ov.size());
  if (n <= input_start) {
    std::copy(ov.begin(), ov.end(), rows.begin() + (input_start - n));
    t.rows = DocumentLines(join(rows), width);
    t.composer_row = input_start;
    return t;
  }
  // The overlay needs more rows than the tail has above the input, and the difference must come
  // off the end of the timeline. If the timeline is too short for that, ok turns false and the
  // caller has to compose the screen another way.
  if (timeline_rows < n - input_start) {
    t.ok = false;
    return t;
  }
  std::vector<std::string> out = ov;
  out.insert(out.end(), rows.begin() + input_start, rows.end());
  t.rows = DocumentLines(join(out), width);
  t.composer_row = n;
  // With input_start 4 and an overlay of 6 rows, the tail grows by 2 and the caller takes 2 off
  // the timeline, so the total stays the same.
  t.trimmed = n - input_start;
  return t;
}

}  // namespace oru::ui::tui
