/*
 * Sorts attachments into kinds, draws them as one row of chips and runs the keyboard delete mode.
 * Model owns the list and the mode flag and hands both to a shared Renderer, which holds nothing
 * but styles. The digit drawn on a chip in delete mode is its list index, and HandleKey passes the
 * pressed digit straight to Remove, so drawing and key handling must keep the same numbering. An
 * empty list cannot be in delete mode.
 */
#include "ui/tui/attachments/attachments.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/termui/style.h"
#include "platform/termui/text.h"

namespace oru::ui::tui::attachments {

namespace tu = platform::termui;

namespace {

constexpr int kNameCells = 15;
// A chip is removed with a single key press, so only indexes 0 to 9 can carry a digit.
constexpr int kDigitSlots = 10;

constexpr std::array<std::string_view, 10> kImageExt = {
    ".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp", ".tif", ".tiff", ".ico", ".svg"};
constexpr std::array<std::string_view, 4> kMarkdownExt = {".md", ".markdown", ".mdown", ".mkd"};
constexpr std::array<std::string_view, 50> kTextExt = {
    ".txt", ".text", ".log",  ".csv",  ".tsv",  ".json", ".jsonl", ".yaml", ".yml",  ".toml",
    ".ini", ".cfg",  ".conf", ".env",  ".xml",  ".html", ".htm",   ".css",  ".scss", ".less",
    ".js",  ".mjs",  ".cjs",  ".jsx",  ".ts",   ".tsx",  ".go",    ".rs",   ".py",   ".rb",
    ".java", ".kt",  ".c",    ".h",    ".cc",   ".cpp",  ".hpp",   ".cs",   ".php",  ".sh",
    ".bash", ".zsh", ".fish", ".sql",  ".mod",  ".sum",  ".lock",  ".diff", ".patch", ".rst"};

// Matches exactly, so table entries must be lower case and start with the dot, as Extension
// returns them.
template <size_t N>
bool In(const std::array<std::string_view, N>& table, std::string_view ext) {
  return !ext.empty() && std::find(table.begin(), table.end(), ext) != table.end();
}

// A dot before the last separator belongs to a folder, so "dir.v2/file" has no extension. Only the
// last dot counts: "bundle.tar.gz" gives ".gz", and a bare ".env" is its own extension.
std::string Extension(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  std::string ext(name.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

std::string_view Tag(Kind k) {
  switch (k) {
    case Kind::kImage: return "[img]";
    case Kind::kMarkdown: return "[md]";
    case Kind::kText: return "[txt]";
    case Kind::kBinary: break;
  }
  return "[bin]";
}

const tu::Style& KindStyle(const Styles& s, Kind k) {
  switch (k) {
    case Kind::kImage: return s.Image;
    case Kind::kMarkdown: return s.Markdown;
    case Kind::kText: return s.Text;
    case Kind::kBinary: break;
  }
  return s.Binary;
}

// Without a name, the part of the path after the last slash or backslash stands in. The limit of
// 15 cells includes the ellipsis.
std::string ShownName(const Attachment& a) {
  std::string name = a.Name;
  if (name.empty()) {
    size_t sep = a.Path.find_last_of("/\\");
    name = sep == std::string::npos ? a.Path : a.Path.substr(sep + 1);
  }
  if (tu::StringWidth(name) > kNameCells) name = tu::Truncate(name, kNameCells, "…");
  return name;
}

}  // namespace

// The first match wins, so "text/markdown" has to be tested before the general "text/" prefix.
// Only Name supplies the extension: an attachment with just a path and no MIME type is binary.
Kind KindOf(const Attachment& a) {
  std::string ext = Extension(a.Name);
  if (a.Mime.starts_with("image/") || In(kImageExt, ext)) return Kind::kImage;
  if (a.Mime == "text/markdown" || In(kMarkdownExt, ext)) return Kind::kMarkdown;
  if (a.Mime.starts_with("text/") || In(kTextExt, ext)) return Kind::kText;
  return Kind::kBinary;
}

std::string Renderer::Render(const std::vector<Attachment>& items, bool deleting,
                             bool show_remove, int width) const {
  if (width < 1 || items.empty()) return {};
  std::vector<std::string> chips;
  std::vector<int> widths;
  for (size_t i = 0; i < items.size(); ++i) {
    Kind k = KindOf(items[i]);
    std::string tag(Tag(k));
    std::string name = ShownName(items[i]);
    // The blank after the name separates chips; in the other modes the digit or cross takes that
    // place.
    bool margin = !deleting && !show_remove;
    std::string slot;
    const tu::Style* slot_style = &styles_.Remove;
    if (deleting) {
      if (static_cast<int>(i) < kDigitSlots) {
        slot = fmt::format("{}", i);
        slot_style = &styles_.Deleting;
      } else {
        slot = "✕";
      }
    } else if (show_remove) {
      slot = "✕";
    }
    std::string chip = tu::Styled(KindStyle(styles_, k), tag) +
                       tu::Styled(styles_.Normal, margin ? name + " " : name);
    if (!slot.empty()) chip += tu::Styled(*slot_style, slot);
    // Measured from the unstyled parts, which must mirror what went into the chip above.
    widths.push_back(tu::StringWidth(tag) + tu::StringWidth(name) + (margin ? 1 : 0) +
                     tu::StringWidth(slot));
    chips.push_back(std::move(chip));
  }
  int total = 0;
  for (int w : widths) total += w;
  size_t shown = chips.size();
  if (total > width) {
    int used = 0;
    shown = 0;
    for (size_t i = 0; i < chips.size(); ++i) {
      size_t rest_after = chips.size() - i - 1;
      // Room for the marker needed if this chip were the last one shown. Five chips of 13 cells in
      // 45: the second needs 26 + 7 = 33 and fits, the third needs 39 + 7 = 46 and does not, so
      // two chips and "3 more…" are drawn.
      int reserve = chips.size() - i >= 2 ? tu::StringWidth(fmt::format("{} more…", rest_after)) : 0;
      if (used + widths[i] + reserve > width) break;
      used += widths[i];
      shown = i + 1;
    }
  }
  std::string line;
  for (size_t i = 0; i < shown; ++i) line += chips[i];
  if (shown < chips.size()) line += fmt::format("{} more…", chips.size() - shown);
  // Once a chip is shown, the reserve has already made the marker fit. Alone, the marker may be
  // wider than the row and must be cut.
  if (shown > 0) return line;
  return tu::Truncate(line, width, "");
}

void Model::Add(std::string path, std::string name, std::string mime, std::string content,
                int64_t size) {
  items_.push_back(Attachment{std::move(path), std::move(name), std::move(mime),
                              std::move(content), size});
}

// Later attachments move down one index, so their digits change at the next drawing. Removing the
// last one also ends delete mode.
bool Model::Remove(int index) {
  if (index < 0 || index >= Len()) return false;
  items_.erase(items_.begin() + index);
  if (items_.empty()) deleting_ = false;
  return true;
}

void Model::Reset() {
  items_.clear();
  deleting_ = false;
}

void Model::ToggleDeleteMode() {
  if (deleting_) {
    deleting_ = false;
  } else if (!items_.empty()) {
    deleting_ = true;
  }
}

std::string Model::Render(int width) const {
  if (!renderer_ || items_.empty()) return {};
  return renderer_->Render(items_, deleting_, true, width);
}

// Ctrl+R is taken even when the list is empty and the mode stays off. Outside delete mode other
// keys are left to the caller; inside it, so is any key not handled below.
bool Model::HandleKey(const tu::Msg& msg) {
  const auto* key = std::any_cast<tu::KeyMsg>(&msg);
  if (!key) return false;
  std::string k = key->String();
  if (k == "ctrl+r") {
    ToggleDeleteMode();
    return true;
  }
  if (!deleting_) return false;
  if (k == "esc" || k == "alt+esc") {
    deleting_ = false;
    return true;
  }
  if (k == "r") {
    Reset();
    return true;
  }
  if (k.size() == 1 && k[0] >= '0' && k[0] <= '9') {
    // A digit without a chip is still taken, but leaves delete mode on for another try.
    if (Remove(k[0] - '0')) deleting_ = false;
    return true;
  }
  return false;
}

}  // namespace oru::ui::tui::attachments
