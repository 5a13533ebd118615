/*
 * Checks the palettes, the style set made from them, gradient text, both Markdown sheets and the
 * syntax theme. Expected colours are written as hex literals or escape sequences, mostly for the
 * dark palette, so a changed palette value or a changed assignment in New shows up here. The last
 * test calls ChromaTheme from several threads to check that the theme is built once.
 */
#include "ui/tui/styles/styles.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/termui/cell.h"
#include "ui/tui/styles/internal/sheets.h"

namespace oru::ui::tui::styles {
namespace {

namespace termui = platform::termui;

// Builds the terminal colour from 0xRRGGBB without using the palette code under test.
termui::Color C(uint32_t v) {
  return termui::Color::Rgb(static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v));
}

// Samples the first, a middle and the last colour field, because the tables are filled by position
// and a value missing or added in between would shift those after it.
TEST(Palette, HexAndTables) {
  EXPECT_EQ(Hex(DarkPalette().Accent), "#8abeb7");
  EXPECT_EQ(Hex(LightPalette().Dim), "#767676");
  EXPECT_EQ(Hex(LightPalette().ToolDiffContext), "#6c6c6c");
  EXPECT_EQ(DarkPalette().Name, "dark");
  EXPECT_EQ(Hex(LightPalette().Border), Hex(DarkPalette().Border));
}

TEST(Styles, NewBuildsTheTable) {
  Styles s = New(DarkPalette());
  // Warning is the plain one: Success and Error are bold, this has no attributes.
  EXPECT_EQ(s.Warning.CellStyle().attrs, 0);
  EXPECT_EQ(s.Warning.CellStyle().fg, C(0xffff00));
  for (const auto* bold : {&s.Accent, &s.Success, &s.Error}) {
    EXPECT_EQ(bold->CellStyle().attrs, termui::kBold);
  }
  EXPECT_EQ(s.Editor.PromptFocused.CellStyle().fg, C(0x6395ec));
  EXPECT_EQ(s.Editor.PromptFocused.CellStyle().attrs, termui::kBold);
  // Text in SelectedBg on an Accent background, the reverse of a usual row.
  EXPECT_EQ(s.Completion.RowFocused.CellStyle().fg, C(0x3a3a4a));
  EXPECT_EQ(s.Completion.RowFocused.CellStyle().bg, C(0x8abeb7));
  // Stops the test here on a wrong size, since front and back must not be called on an empty
  // vector.
  ASSERT_EQ(s.Modal.BorderBlend.size(), 3u);
  EXPECT_EQ(s.Modal.BorderBlend.front(), s.palette.Accent);
  EXPECT_EQ(s.Modal.BorderBlend.back(), s.palette.Accent);
  EXPECT_EQ(s.Base.CellStyle(), s.Menu.Item.CellStyle());
  EXPECT_EQ(s.Reasoning.CellStyle().attrs, termui::kItalic);
  // Padding of two columns on each side gives 4, one row above and below gives 2.
  EXPECT_EQ(s.UserBubble.FrameWidth(), 4);
  EXPECT_EQ(s.UserBubble.FrameHeight(), 2);
  EXPECT_EQ(s.Modal.View.FrameWidth(), 4);  // border and one cell of padding each side
  // The blended description colour lies between Muted and Accent.
  auto d = s.Menu.Description.CellStyle().fg;
  // Ruling out both ends shows that a blend took place without fixing its exact value.
  EXPECT_NE(d, C(0x808080));
  EXPECT_NE(d, C(0x8abeb7));
}

TEST(Styles, ForegroundGrad) {
  termui::Style base;
  Rgb from{255, 0, 0}, to{0, 0, 255};
  EXPECT_EQ(ForegroundGrad("", base, from, to), "");
  // One grapheme of several code points takes the from colour whole.
  EXPECT_EQ(ForegroundGrad("e\xcc\x81", base, from, to), "\x1b[0;38;2;255;0;0me\xcc\x81\x1b[0m");
  // Two graphemes use only the two ends of the gradient, which are exact, so no blended value is
  // needed.
  EXPECT_EQ(ForegroundGrad("ab", base, from, to),
            "\x1b[0;38;2;255;0;0ma\x1b[0m\x1b[0;38;2;0;0;255mb\x1b[0m");
  // The space uses up the middle step and is written without escapes, so b still gets pure blue.
  EXPECT_EQ(ForegroundGrad("a b", base, from, to),
            "\x1b[0;38;2;255;0;0ma\x1b[0m \x1b[0;38;2;0;0;255mb\x1b[0m");
  termui::Style bold;
  bold.attrs = termui::kBold;
  EXPECT_EQ(ForegroundGrad("x", bold, from, to), "\x1b[0;1;38;2;255;0;0mx\x1b[0m");
}

TEST(Sheets, FullAndQuiet) {
  Palette p = DarkPalette();
  StyleConfig full = markdownConfig(p);
  // These compare an optional with a literal, and an unset optional equals no literal, so they
  // also check that the attribute is set.
  EXPECT_EQ(full.h1.p.color, "#d4d4d4");
  EXPECT_EQ(full.h1.p.background_color, "#3a3a4a");
  EXPECT_EQ(full.h1.p.prefix, " ");
  EXPECT_EQ(full.h1.p.suffix, " ");
  EXPECT_EQ(full.h3.p.prefix, "### ");
  EXPECT_EQ(full.h6.p.prefix, "###### ");
  EXPECT_EQ(full.code.prefix, " ");
  EXPECT_EQ(full.code.background_color, "#282832");
  StyleConfig quiet = quietMarkdownConfig(p);
  EXPECT_EQ(quiet.link.color, "#808080");
  EXPECT_EQ(quiet.image.color, "#808080");
  EXPECT_EQ(quiet.heading.p.color, "#808080");
  EXPECT_EQ(quiet.item.block_prefix, "• ");
  EXPECT_EQ(quiet.enumeration.block_prefix, ". ");
  EXPECT_EQ(quiet.task.ticked, "[✓] ");
  EXPECT_EQ(quiet.task.unticked, "[ ] ");
  // Inline code is built from Muted, which has the same value as Thinking in the dark palette.
  EXPECT_EQ(quiet.code.color, "#808080");
  EXPECT_FALSE(quiet.code.prefix);
  EXPECT_FALSE(quiet.code.background_color);
  EXPECT_FALSE(quiet.code_block.chroma);
  // A sheet without a table must give no map at all, not an empty one.
  EXPECT_FALSE(chromaEntries(quiet.code_block.chroma));
  EXPECT_NE(SheetJson(full), SheetJson(quiet));
  // Building the same sheet twice must give identical text, or equal sheets would get different
  // fingerprints.
  EXPECT_EQ(SheetJson(full), SheetJson(markdownConfig(p)));
}

TEST(Sheets, ChromaEntries) {
  auto e = chromaEntries(chromaConfig(DarkPalette()));
  ASSERT_TRUE(e);
  // Kinds that set nothing would count too, as each kind gets an entry.
  EXPECT_EQ(e->size(), 31u);
  EXPECT_EQ(e->at("Error"), "#cc6666 bg:#3c2828");
  EXPECT_EQ(e->at("Name.Class"), "#b5bd68 bold");
  EXPECT_EQ(e->at("Generic.Emph"), "italic");
  EXPECT_EQ(e->at("Generic.Strong"), "bold");
  EXPECT_EQ(e->at("Background"), "bg:#282832");
  xchroma::StyleEntry only_nobold;
  only_nobold.bold = xchroma::Tri::kNo;
  // An explicit no is written out, while the entry below, with nothing set, gives an empty string.
  EXPECT_EQ(ChromaStyle(only_nobold), "nobold");
  EXPECT_EQ(ChromaStyle({}), "");
}

TEST(Styles, ChromaThemeIsBuiltOnceAndShared) {
  Styles s = New(DarkPalette());
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<const xchroma::Theme*> got(6);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < got.size(); ++i) ts.emplace_back([&, i] { got[i] = s.ChromaTheme(); });
  // Joining all threads first makes their results visible to the checks below.
  for (auto& t : ts) t.join();
  for (auto* t : got) EXPECT_EQ(t, got[0]);
  EXPECT_EQ(got[0]->Name(), "oru");
  // Keywords take Accent and every token the code background through Background.
  EXPECT_EQ(got[0]->Get(xchroma::TokenType::kKeywordDeclaration).colour, s.palette.Accent);
  // This token type has no entry of its own in the table and takes the colour of Literal.String.
  EXPECT_EQ(got[0]->Get(xchroma::TokenType::kLiteralStringDouble).colour, s.palette.Warning);
  EXPECT_EQ(got[0]->Get(xchroma::TokenType::kText).background, s.palette.ToolPendingBg);
}

}  // namespace
}  // namespace oru::ui::tui::styles
