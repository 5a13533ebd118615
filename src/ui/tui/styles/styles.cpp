/*
 * Turns a palette into the complete style set of the terminal UI, and provides the colour helpers
 * around it. New fills in each style from palette colours, adds the two Markdown sheets and
 * attaches an empty holder for the syntax theme. The theme itself is built from the full sheet on
 * the first call of ChromaTheme, under a once flag that copies of the set share. Blend supplies
 * both the in-between colours of some styles and the steps of gradient text.
 */
#include "ui/tui/styles/styles.h"

#include <fmt/format.h>

#include <mutex>

#include "base/utf8.h"
#include "platform/termui/cell.h"
#include "platform/termui/text.h"
#include "ui/tui/styles/internal/sheets.h"

namespace oru::ui::tui::styles {
namespace termui = platform::termui;
namespace {

// Splits 0xRRGGBB by shifting and letting the casts drop the higher bits: 0x8abeb7 gives 0x8a,
// then 0x8abe cut to 0xbe, then 0xb7.
constexpr Rgb H(uint32_t v) {
  return Rgb{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// The values are matched to the fields of Palette by position, and all the colours have the same
// type, so reordering the fields there without reordering both tables would recolour the UI with
// no compile error.
const Palette kDark = {"dark",     H(0x8abeb7), H(0x6395ec), H(0xb5bd68), H(0xcc6666), H(0xffff00),
                       H(0x808080), H(0x666666), H(0xd4d4d4), H(0x808080), H(0x3a3a4a),
                       H(0x343541), H(0xd4d4d4), H(0x2d2838), H(0x282832), H(0x283228),
                       H(0x3c2828), H(0xd4d4d4), H(0x808080), H(0xb5bd68), H(0xcc6666),
                       H(0x808080)};
const Palette kLight = {"light",    H(0x5a8080), H(0x6395ec), H(0x588458), H(0xaa5555), H(0x9a7326),
                        H(0x6c6c6c), H(0x767676), H(0x1f2328), H(0x6c6c6c), H(0xd0d0e0),
                        H(0xe8e8e8), H(0x1f2328), H(0xede7f6), H(0xe8e8f0), H(0xe8f0e8),
                        H(0xf0e8e8), H(0x1f2328), H(0x6c6c6c), H(0x588458), H(0xaa5555),
                        H(0x6c6c6c)};

termui::Color C(Rgb c) { return termui::ToColor(c); }

// The attributes are a bit set, such as kBold | kUnderline; with 0 they are not touched.
TermStyle Fg(Rgb c, uint8_t attrs = 0) {
  TermStyle s;
  s.Foreground(C(c));
  if (attrs) s.Attrs(attrs);
  return s;
}

TermStyle FgBg(Rgb fg, Rgb bg, uint8_t attrs = 0) {
  TermStyle s = Fg(fg, attrs);
  s.Background(C(bg));
  return s;
}

TermStyle Bg(Rgb c) {
  TermStyle s;
  s.Background(C(c));
  return s;
}

// Sets only the colour of a border, not its shape.
TermStyle FrameColour(Rgb c) {
  TermStyle s;
  s.BorderForeground(C(c));
  return s;
}

// True when each code point of the cluster is white space, which includes an empty cluster.
bool AllSpace(std::string_view cluster) {
  size_t i = 0;
  while (i < cluster.size()) {
    size_t w = 0;
    char32_t r = base::DecodeRune(cluster, i, &w);
    if (!base::utf8::IsSpace(r)) return false;
    // A decoded width of 0 still advances one byte, so the loop ends on any input.
    i += w == 0 ? 1 : w;
  }
  return true;
}

}  // namespace

// A once_flag can be neither copied nor moved, so it sits behind a shared pointer; this keeps
// Styles copyable and lets the copies share one flag and one theme.
struct Styles::Lazy {
  std::once_flag once;
  std::shared_ptr<const xchroma::Theme> theme;
};

Palette DarkPalette() { return kDark; }
Palette LightPalette() { return kLight; }

std::string Hex(Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

// With n of 0 or less the result is empty, and with 1 it is just a, since the first test wins. For
// n = 3 the middle colour is taken at 1/2.
std::vector<Rgb> Blend(Rgb a, Rgb b, int n) {
  std::vector<Rgb> out;
  for (int k = 0; k < n; ++k) {
    if (k == 0) {
      out.push_back(a);
    } else if (k == n - 1) {
      out.push_back(b);
    } else {
      // Reached only for n of 3 or more, so the divisor is at least 2.
      out.push_back(termui::Blend(a, b, static_cast<double>(k) / (n - 1)));
    }
  }
  return out;
}

Styles New(const Palette& p) {
  using termui::kBold;
  using termui::kItalic;
  using termui::kUnderline;
  Styles s;
  s.palette = p;
  s.Base = s.Text = s.Assistant = s.Table = Fg(p.Text);
  s.Border = Fg(p.Border);
  s.Muted = s.Status = Fg(p.Muted);
  s.Dim = s.Metrics = Fg(p.Dim);
  s.Accent = s.Question = Fg(p.Accent, kBold);
  s.Success = Fg(p.Success, kBold);
  s.Error = Fg(p.Error, kBold);
  s.Warning = Fg(p.Warning);
  s.SelectedBg = FgBg(p.Text, p.SelectedBg);
  s.UserBubble = FgBg(p.UserMessageText, p.UserMessageBg);
  // One row above and below and two columns on each side, a frame 4 wide and 2 high.
  s.UserBubble.Padding(1, 2, 1, 2);
  s.Reasoning = Fg(p.Thinking, kItalic);

  s.Tool.FramePending = Bg(p.ToolPendingBg);
  s.Tool.FrameSuccess = Bg(p.ToolSuccessBg);
  s.Tool.FrameError = Bg(p.ToolErrorBg);
  s.Tool.Title = Fg(p.ToolTitle, kBold);
  s.Tool.Output = Fg(p.ToolOutput);
  s.Tool.Param = Fg(p.Muted);
  s.Tool.Code = FgBg(p.Text, p.ToolPendingBg);

  s.Diff.Added = Fg(p.ToolDiffAdded);
  s.Diff.Removed = Fg(p.ToolDiffRemoved);
  s.Diff.Context = Fg(p.ToolDiffContext);
  s.Diff.LineNum = Fg(p.Dim);
  s.Diff.Symbol = Fg(p.Muted);
  s.Diff.Divider = Fg(p.Border);
  s.Diff.Filename = Fg(p.Text, kBold);
  s.Diff.Hunk = Fg(p.Accent, kBold);

  s.Editor.Prompt = Fg(p.Accent, kBold);
  s.Editor.PromptFocused = Fg(p.Border, kBold);
  s.Editor.Placeholder = Fg(p.Dim);

  s.Menu.Frame = FrameColour(p.Border);
  s.Menu.Title = Fg(p.Accent, kBold);
  s.Menu.Item = Fg(p.Text);
  s.Menu.Selected = FgBg(p.Text, p.SelectedBg, kBold);
  // Of three blended colours, index 1 is the one halfway between Muted and Accent.
  s.Menu.Description = Fg(Blend(p.Muted, p.Accent, 3)[1]);
  s.Menu.Hint = Fg(p.Dim);

  s.Modal.View = Bg(p.CustomMessageBg);
  s.Modal.View.WithBorder(termui::RoundedBorder()).BorderForeground(C(p.Border)).Padding(0, 1, 0, 1);
  s.Modal.Frame = FrameColour(p.Border);
  s.Modal.Title = Fg(p.Accent, kBold);
  s.Modal.Help = Fg(p.Muted);
  s.Modal.TitleGradFromColor = p.Accent;
  s.Modal.TitleGradToColor = p.Border;
  s.Modal.BorderBlend = {p.Accent, p.Border, p.Accent};

  s.Completion.Item = Fg(p.Muted);
  s.Completion.Selected = FgBg(p.Text, p.SelectedBg);
  s.Completion.Match = Fg(p.Accent, kBold | kUnderline);
  s.Completion.Row = FgBg(p.Text, p.CustomMessageBg);
  s.Completion.Row.Padding(0, 1, 0, 1);
  // The selection colours are turned round here: the dark or light SelectedBg becomes the text
  // colour on an Accent background.
  s.Completion.RowFocused = FgBg(p.SelectedBg, p.Accent, kBold);
  s.Completion.RowFocused.Padding(0, 1, 0, 1);

  s.Scrollbar.Thumb = Fg(p.Muted);
  s.Scrollbar.Track = Fg(p.Dim);
  s.Attachments.Chip = FgBg(p.Text, p.ToolPendingBg);
  s.Attachments.Chip.Padding(0, 1, 0, 1);
  s.Attachments.Remove = Fg(p.Error, kBold);
  s.Help.Key = Fg(p.Accent, kBold);
  s.Help.Desc = Fg(p.Muted);
  s.Help.Separator = Fg(p.Dim);

  s.Logo.Field = Fg(Blend(p.Border, p.Dim, 3)[1]);
  s.Logo.Brand = Fg(p.Accent, kBold);
  s.Logo.Version = Fg(p.Muted);
  s.Logo.GradFrom = p.Accent;
  s.Logo.GradTo = p.Border;

  s.Notice = FgBg(p.Text, p.ToolPendingBg);
  s.Notice.Padding(0, 1, 0, 1);
  s.Steering = Fg(p.Warning, kItalic);
  s.Compaction = Fg(p.Muted, kItalic);

  s.Markdown = markdownConfig(p);
  s.QuietMarkdown = quietMarkdownConfig(p);
  // Each call gets a new holder, so two sets made separately never share a theme. Without a holder
  // ChromaTheme returns the fallback theme.
  s.lazy_ = std::make_shared<Styles::Lazy>();
  return s;
}

// The pointer is owned by the shared holder and stays valid while a copy of the set lives. The
// first call fixes the theme, so a later change to Markdown, in this set or a copy, has no effect
// on it.
const xchroma::Theme* Styles::ChromaTheme() const {
  if (!lazy_) return &xchroma::FallbackTheme();  // a set not made by New
  // Other threads wait here until the first has finished. If the build throws, the flag stays
  // unset and the next call tries again.
  std::call_once(lazy_->once, [this] {
    lazy_->theme = ThemeFromSheet(Markdown);
    // A sheet without a token table gets a theme with no entries.
    if (!lazy_->theme) lazy_->theme = xchroma::Theme::Build("oru", nullptr, {});
  });
  return lazy_->theme.get();
}

std::shared_ptr<const xchroma::Theme> ThemeFromSheet(const StyleConfig& sheet) {
  auto e = chromaEntries(sheet.code_block.chroma);
  if (!e) return nullptr;
  std::map<xchroma::TokenType, std::string> entries;
  for (const auto& [kind, text] : *e) {
    // Kinds whose name the highlighter does not know are skipped.
    if (auto t = xchroma::TypeByName(kind)) entries[*t] = text;
  }
  return xchroma::Theme::Build("oru", nullptr, entries);
}

std::string ForegroundGrad(std::string_view text, const termui::Style& base, Rgb from, Rgb to) {
  if (text.empty()) return {};
  // The clusters are views into text, so splitting copies no characters.
  std::vector<std::string_view> clusters;
  for (size_t i = 0; i < text.size();) {
    size_t next = termui::NextGrapheme(text, i);
    // Forces at least one byte of progress per turn, so the loop cannot stall.
    if (next <= i) next = i + 1;
    clusters.push_back(text.substr(i, next - i));
    i = next;
  }
  auto paint = [&](std::string_view cluster, Rgb c) {
    // Works on a copy of base, so attributes such as bold survive and only the foreground is
    // replaced.
    termui::Style st = base;
    st.fg = C(c);
    return termui::Styled(st, cluster);
  };
  if (clusters.size() == 1) return paint(clusters[0], from);
  auto steps = Blend(from, to, static_cast<int>(clusters.size()));
  std::string out;
  out.reserve(text.size() * 2);
  for (size_t i = 0; i < clusters.size(); ++i) {
    // For "a b" there are three steps: a takes the first, the space passes through plain, and b
    // takes the third, which is exactly the end colour.
    out += AllSpace(clusters[i]) ? std::string(clusters[i]) : paint(clusters[i], steps[i]);
  }
  return out;
}

}  // namespace oru::ui::tui::styles
