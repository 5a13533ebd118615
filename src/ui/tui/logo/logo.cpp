/*
 * Builds a four-line banner: a row with signature and version, then the three rows of the word,
 * each set between runs of slashes. Render derives one stretch from the width and uses it for both
 * parts, which keeps the meta row's target width equal to the word's.
 */
#include "ui/tui/logo/logo.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "platform/termui/style.h"
#include "platform/termui/text.h"

namespace oru::ui::tui::logo {
namespace {

namespace termui = platform::termui;

using Glyph = std::array<std::string, 3>;

// 17 cells of unstretched word, 2 spaces and 20 fill cells.
constexpr int kMinWidth = 39;
constexpr int kMaxStretch = 12;

const Glyph kO = {" ▄▄▄ ", "█   █", "▀▄▄▄▀"};
const Glyph kU = {"█   █", "█   █", "▀▄▄▄▀"};

// The r widens its arm and the room under it.
Glyph Stretched(int s) {
  auto rep = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  return {"█" + rep("▀", 3 + s) + "▄", "█" + std::string(static_cast<size_t>(4 + s), ' '),
          "▀" + std::string(static_cast<size_t>(4 + s), ' ')};
}

std::string Padded(const Glyph& g, size_t row) {
  int widest = 0;
  for (const auto& r : g) widest = std::max(widest, termui::StringWidth(r));
  return g[row] + std::string(static_cast<size_t>(widest - termui::StringWidth(g[row])), ' ');
}

std::string Fill(const styles::TermStyle& style, int n) {
  if (n <= 0) return "";
  std::string s;
  for (int i = 0; i < n; ++i) s += "╱";
  return termui::Styled(style.CellStyle(), s);
}

}  // namespace

// A row is 5 + 1 + (5 + stretch) + 1 + 5 cells, so 17 to 29 after the clamp.
std::string renderWord(int stretch) {
  stretch = std::clamp(stretch, 0, kMaxStretch);
  Glyph r = Stretched(stretch);
  std::string out;
  for (size_t i = 0; i < 3; ++i) {
    if (i) out += '\n';
    out += Padded(kO, i) + " " + Padded(r, i) + " " + Padded(kU, i);
  }
  return out;
}

std::string metaRow(int width, const Options& opts) {
  std::string left = termui::Styled(opts.Logo.Brand.CellStyle(), opts.Signature);
  int lw = termui::StringWidth(opts.Signature);
  std::string right;
  int rw = 0;
  // One cell stays blank between the two texts. At width 17 a 13-cell signature leaves room for 3,
  // so "v1.2.3" becomes "v1…"; without room the version is dropped.
  if (int room = width - lw - 1; room > 0) {
    std::string v = termui::StringWidth(opts.Version) > room ? termui::Truncate(opts.Version, room, "…") : opts.Version;
    rw = termui::StringWidth(v);
    right = termui::Styled(opts.Logo.Version.CellStyle(), v);
  }
  return left + std::string(static_cast<size_t>(std::max(0, width - lw - rw)), ' ') + right;
}

std::string Render(int width, Options opts) {
  if (width < kMinWidth) return "";
  int s = std::min(width - kMinWidth, kMaxStretch);
  std::vector<std::string> lines{metaRow(17 + s, opts)};
  std::string word = renderWord(s);
  for (auto row : base::ascii::Split(word, '\n')) {
    lines.push_back(styles::ForegroundGrad(row, termui::Style{}, opts.Logo.GradFrom, opts.Logo.GradTo));
  }
  // 19 is the unstretched word plus a space on each side. At width 52, s is 12 and fills is 21: 10
  // on the left, 11 on the right.
  int fills = width - s - 19;
  int left = fills / 2;
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    std::string line = Fill(opts.Logo.Field, left) + " " + lines[i] + " " + Fill(opts.Logo.Field, fills - left);
    // The cut takes effect when the signature is wider than the word, as metaRow does not shorten
    // it.
    out += termui::StringWidth(line) > width ? termui::Truncate(line, width, "") : line;
  }
  return out;
}

}  // namespace oru::ui::tui::logo
