/*
 * Pins down the composer's editing rules: what text is let in, how large pastes shrink to
 * placeholders and expand again, how edits group into undo steps, and how words, rows and
 * selections are measured. Most tests drive a ComposerModel through its own calls and then read
 * its input and cursor. Time matters to undo, so the model reads a clock owned by the fixture. The
 * normalising, escape-length and layout functions are free functions and are tested on literal
 * inputs.
 */
#include "ui/tui/composer.h"

#include <gtest/gtest.h>

#include <functional>

namespace oru::ui::tui {
namespace {

using namespace std::chrono_literals;

// A composer on a hand-driven clock.
struct Fixture {
  base::TimePoint t{std::chrono::seconds(1000)};
  ComposerModel c;
  Fixture() {
    // The lambda holds this fixture's address, so a copied fixture would go on reading the
    // original's clock.
    c.now = [this] { return t; };
  }
  // Moving the clock on by a second, well past the 400 ms window, makes the next edit an undo step
  // of its own.
  void Type(std::string_view s) {
    c.InsertText(s);
    t += 1s;
  }
};

// Numbers joined by line breaks with none at the end: Lines(3) is "1\n2\n3", three lines.
std::string Lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += (i > 1 ? "\n" : "") + std::to_string(i);
  return s;
}

// A CR LF pair becomes one break, not two, and a lone CR becomes a break as well. Tabs survive;
// other control characters, the two-byte C1 control and bytes that are not UTF-8 are dropped
// without a substitute.
TEST(ComposerTest, NormalisationTable) {
  // Some literals are split after a hex escape because the escape would otherwise swallow the
  // following letters: "\x07" followed directly by "b" reads as \x7b.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\r\nb\rc", "a\nb\nc"},
      {"x\x1b[31mred\x1b[0my", "xredy"},
      {"a\x1b]0;title\x07"
       "b",
       "ab"},
      {"a\x1b]8;;http://x\x1b\\b", "ab"},
      {"tab\there", "tab\there"},
      {"c1\xc2\x85"
       "end",
       "c1end"},
      {"bad\xff\xfe"
       "bytes",
       "badbytes"},
      {"bell\x07"
       "del\x7f",
       "belldel"},
      {"\x1b(Bx", "x"},
      {"plain", "plain"},
  };
  for (const auto& tc : cases) EXPECT_EQ(NormalizeComposerText(tc.in), tc.want) << tc.in;
}

// The length counts the ESC itself and stops after the final byte, so "rest" and the last "x" stay
// out. A sequence cut off by the end of the text takes all that is there: "\x1b[12" gives 4.
TEST(ComposerTest, EscapeSequenceLengths) {
  EXPECT_EQ(EscapeSequenceLength("\x1b"), 1u);
  EXPECT_EQ(EscapeSequenceLength("\x1b[12;3Hrest"), 7u);
  EXPECT_EQ(EscapeSequenceLength("\x1b[12"), 4u);
  EXPECT_EQ(EscapeSequenceLength("\x1b]0;t\x1bx\x07"), 8u);  // ESC not before "\" stays inside
  EXPECT_EQ(EscapeSequenceLength("\x1b(B"), 3u);
  EXPECT_EQ(EscapeSequenceLength("\x1b("), 2u);
  EXPECT_EQ(EscapeSequenceLength("\x1bMx"), 2u);
}

// Ten lines stay as text and eleven collapse. Deleting a placeholder does not free its number, so
// the next one is #2.
TEST(ComposerTest, PastesCollapseAboveTenLinesAndNumbersNeverRepeat) {
  Fixture f;
  f.c.InsertPaste(Lines(10));
  EXPECT_EQ(f.c.input, Lines(10));
  f.c.SetText("");
  f.c.InsertPaste(Lines(11));
  EXPECT_EQ(f.c.input, "[paste #1 +11 lines]");
  f.c.DeleteBackward();  // the whole placeholder goes
  EXPECT_EQ(f.c.input, "");
  // The trailing break counts as starting an eleventh line, which tips ten numbered lines over the
  // limit.
  f.c.InsertPaste(Lines(10) + "\n");
  EXPECT_EQ(f.c.input, "[paste #2 +11 lines]");
}

// The typed "[paste #9 +3 lines]" only looks like a placeholder: no paste is stored under 9, so it
// stays literal.
TEST(ComposerTest, ExpandedTextReplacesOnlyStoredPastes) {
  Fixture f;
  f.Type("before ");
  f.c.InsertPaste(Lines(12));
  f.Type(" after [paste #9 +3 lines]");
  EXPECT_EQ(f.c.ExpandedText(), "before " + Lines(12) + " after [paste #9 +3 lines]");
}

// The placeholder is 20 bytes long and covers 1 to 21. The cursor is put inside it directly, a
// place the motions skip over.
TEST(ComposerTest, PlaceholderActsAsOneUnit) {
  Fixture f;
  f.Type("x");
  f.c.InsertPaste(Lines(11));
  f.Type("y");
  const size_t start = 1, end = 1 + std::string("[paste #1 +11 lines]").size();
  // Moving left from just after it lands on its start.
  f.c.cursor_pos = end;
  f.c.MoveLeft();
  EXPECT_EQ(f.c.cursor_pos, start);
  // Typing inside it inserts after it.
  f.c.cursor_pos = start + 3;
  f.Type("Z");
  EXPECT_EQ(f.c.input.substr(end, 1), "Z");
  // Backspace inside it removes it whole.
  f.c.cursor_pos = start + 5;
  f.c.DeleteBackward();
  EXPECT_EQ(f.c.input, "xZy");
}

// Deletions that find nothing to remove must leave the undo depth alone, or undo would seem to do
// nothing for a step.
TEST(ComposerTest, DeletionsAtTheEndsTakeNoSnapshot) {
  Fixture f;
  f.Type("ab");
  size_t depth = f.c.UndoDepth();
  f.c.cursor_pos = 0;
  f.c.DeleteBackward();
  f.c.DeleteWordBackward();
  f.c.cursor_pos = 2;
  f.c.DeleteForward();
  f.c.DeleteWordForward();
  EXPECT_EQ(f.c.input, "ab");
  EXPECT_EQ(f.c.UndoDepth(), depth);
  f.c.SetText("x   ");
  f.c.DeleteWordBackward();
  EXPECT_EQ(f.c.input, "");  // the spaces and the word before them
}

TEST(ComposerTest, UndoCoalescesWithin400msAndKeepsAHundredSteps) {
  Fixture f;
  for (int i = 0; i < 4; ++i) {
    f.c.InsertText("a");
    f.t += 100ms;
  }
  EXPECT_EQ(f.c.UndoDepth(), 1u);
  // The loop already left the clock 100 ms past the last insert, so the gap is now 500 ms and "b"
  // opens a second step.
  f.t += 400ms;
  f.c.InsertText("b");
  EXPECT_EQ(f.c.UndoDepth(), 2u);
  ASSERT_TRUE(f.c.Undo());
  EXPECT_EQ(f.c.input, "aaaa");
  EXPECT_TRUE(f.c.Redo());
  EXPECT_EQ(f.c.input, "aaaab");
  ASSERT_TRUE(f.c.Undo());
  f.Type("c");  // an edit after an undo empties the redo history
  EXPECT_FALSE(f.c.Redo());

  Fixture g;
  // Each Type is its own step, so 101 edits overflow the limit of 100 by one. The oldest snapshot,
  // the empty text, is dropped, and undo ends at "x".
  for (int i = 0; i < 101; ++i) g.Type("x");
  int undone = 0;
  while (g.c.Undo()) ++undone;
  EXPECT_EQ(undone, 100);
  EXPECT_EQ(g.c.input, "x");
}

// The underscore joins "foo_bar" into one word. SetText leaves the cursor at the end, so the next
// move left skips "!" and then crosses 名前2 as one word.
TEST(ComposerTest, WordMotions) {
  Fixture f;
  f.Type("foo_bar baz");
  f.c.MoveWordLeft();
  EXPECT_EQ(f.c.cursor_pos, 8u);
  f.c.MoveWordLeft();
  EXPECT_EQ(f.c.cursor_pos, 0u);
  f.c.MoveWordRight();
  EXPECT_EQ(f.c.cursor_pos, 7u);
  f.c.SetText("x, 名前2!");
  f.c.MoveWordLeft();
  EXPECT_EQ(f.c.input.substr(f.c.cursor_pos), "名前2!");
  EXPECT_TRUE(IsWordRune(U'名'));
  EXPECT_TRUE(IsWordRune(U'7'));
  EXPECT_FALSE(IsWordRune(U'!'));
  EXPECT_FALSE(IsWordRune(U' '));
}

// "abc" is too short for column 7, so the cursor stops at its end, byte 14. The column is
// remembered, and the next row, starting at 15, gets it back at byte 22.
TEST(ComposerTest, VerticalMovesKeepTheColumn) {
  Fixture f;
  f.c.SetText("0123456789\nabc\n0123456789");
  f.c.cursor_pos = 7;
  f.c.MoveVertical(1, 40);
  EXPECT_EQ(f.c.cursor_pos, 14u);  // end of "abc"
  f.c.MoveVertical(1, 40);
  EXPECT_EQ(f.c.cursor_pos, 15u + 7u);
  f.c.MoveLeft();  // any other motion forgets the column
  EXPECT_FALSE(f.c.has_preferred_column);
}

// A wide rune that does not fit in the last cell moves to the next row, so width 3 holds one per
// row. A cursor on a wrap point belongs to the later row, but at the end of a full last row it
// stays there. Width 0 lays out like width 1.
TEST(ComposerTest, LayoutTable) {
  struct Case {
    std::string text;
    size_t cursor;
    int width;
    std::vector<std::string> rows;
    int cursor_row;
    size_t cursor_col;
  } cases[] = {
      {"abcdef", 6, 4, {"abcd", "ef"}, 1, 2},
      {"名前漢", 0, 3, {"名", "前", "漢"}, 0, 0},
      {"", 0, 10, {""}, 0, 0},
      {"abc\n", 4, 10, {"abc", ""}, 1, 0},
      {"abcd", 4, 4, {"abcd"}, 0, 4},
      {"ab", 1, 0, {"a", "b"}, 1, 0},
  };
  for (const auto& tc : cases) {
    auto l = LayoutComposer(tc.text, tc.cursor, tc.width);
    std::vector<std::string> rows;
    for (const auto& r : l.rows) rows.push_back(r.text);
    EXPECT_EQ(rows, tc.rows) << tc.text;
    EXPECT_EQ(l.cursor_row, tc.cursor_row) << tc.text;
    EXPECT_EQ(l.cursor_col, tc.cursor_col) << tc.text;
  }
  // Only a row ended by a newline is a hard break; the empty row after it is the last.
  auto l = LayoutComposer("abc\n", 4, 10);
  EXPECT_TRUE(l.rows[0].hard_break);
  EXPECT_FALSE(l.rows[1].hard_break);
}

TEST(ComposerTest, SelectionReplaceAndCut) {
  Fixture f;
  f.Type("hello world");
  f.c.SetSelection(0, 5);
  f.Type("bye");
  EXPECT_EQ(f.c.input, "bye world");
  // The ends may come in reverse order: 9 and 4 still cut bytes 4 to 9.
  f.c.SetSelection(9, 4);
  EXPECT_EQ(f.c.CutSelection(), "world");
  EXPECT_EQ(f.c.input, "bye ");
  EXPECT_EQ(f.c.CutSelection(), "");
}

}  // namespace
}  // namespace oru::ui::tui
