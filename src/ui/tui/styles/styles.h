// The palettes and the style set that every renderer of the terminal UI receives.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/termui/msg.h"
#include "platform/termui/style.h"
#include "ui/tui/styles/sheet.h"
#include "ui/tui/xchroma/theme.h"

namespace oru::ui::tui::styles {

using platform::termui::Rgb;
using TermStyle = platform::termui::BlockStyle;

struct Palette {
  std::string Name;
  Rgb Accent, Border, Success, Error, Warning, Muted, Dim, Text, Thinking, SelectedBg,
      UserMessageBg, UserMessageText, CustomMessageBg, ToolPendingBg, ToolSuccessBg, ToolErrorBg,
      ToolTitle, ToolOutput, ToolDiffAdded, ToolDiffRemoved, ToolDiffContext;
};

Palette DarkPalette();
Palette LightPalette();

// "#8abeb7": lower-case hex of the 8-bit channels.
std::string Hex(Rgb c);

// n colours from a to b through CIELAB; the ends are exactly a and b.
std::vector<Rgb> Blend(Rgb a, Rgb b, int n);

struct Styles {
  Palette palette;
  TermStyle Base, Border, Text, Muted, Dim, Accent, Success, Error, Warning, SelectedBg,
      UserBubble, Assistant, Reasoning;
  struct {
    TermStyle FramePending, FrameSuccess, FrameError, Title, Output, Param, Code;
  } Tool;
  struct {
    TermStyle Added, Removed, Context, LineNum, Symbol, Divider, Filename, Hunk;
  } Diff;
  struct {
    TermStyle Prompt, PromptFocused, Placeholder;
  } Editor;
  struct {
    TermStyle Frame, Title, Item, Selected, Description, Hint;
  } Menu;
  struct {
    TermStyle View, Frame, Title, Help;
    Rgb TitleGradFromColor, TitleGradToColor;
    std::vector<Rgb> BorderBlend;
  } Modal;
  struct {
    TermStyle Item, Selected, Match, Row, RowFocused;
  } Completion;
  struct {
    TermStyle Thumb, Track;
  } Scrollbar;
  struct {
    TermStyle Chip, Remove;
  } Attachments;
  struct {
    TermStyle Key, Desc, Separator;
  } Help;
  struct {
    TermStyle Field, Brand, Version;
    Rgb GradFrom, GradTo;
  } Logo;
  TermStyle Status, Metrics, Notice, Steering, Compaction, Table, Question;
  StyleConfig Markdown, QuietMarkdown;

  // The syntax-colour theme "oru" from the code-block token table of Markdown, built once on
  // first use (from any thread) and shared by copies of the set.
  const xchroma::Theme* ChromaTheme() const;

 private:
  friend Styles New(const Palette& p);
  struct Lazy;
  std::shared_ptr<Lazy> lazy_;
};

Styles New(const Palette& p);

// Each grapheme of text in base, coloured along from..to; white-space graphemes stay unstyled
// but use up their step.
std::string ForegroundGrad(std::string_view text, const platform::termui::Style& base, Rgb from,
                           Rgb to);

// The syntax-colour theme "oru" of a sheet's code-block token table; null when it has none.
std::shared_ptr<const xchroma::Theme> ThemeFromSheet(const StyleConfig& sheet);

// The highlighter's style notation of an entry ("#cc6666 bg:#3c2828").
std::string ChromaStyle(const xchroma::StyleEntry& e);

}  // namespace oru::ui::tui::styles
