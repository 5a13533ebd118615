/*
 * Checks that streamed rendering agrees with rendering the whole text, and that the stable prefix
 * is cut where expected. The main test feeds a set of answers byte by byte and compares each step
 * with Renderer::Render, ignoring the padding of margin lines. The others pin down the length of
 * the prefix after one step, the cuts made without blank lines, the restarts, the seam's exact
 * width and the line rules the cuts rest on. StableLength is what shows that a prefix was really
 * kept, since correct output alone would also come from full renderings.
 */
#include "ui/tui/markdown/streaming.h"

#include <gtest/gtest.h>

#include "testkit/markdown_answer.h"
#include "ui/tui/markdown/internal/boundary.h"
#include "ui/tui/markdown/internal/margin.h"
#include "ui/tui/styles/styles.h"

namespace oru::ui::tui::markdown {
namespace {

const styles::Styles& Dark() {
  static const styles::Styles s = styles::New(styles::DarkPalette());
  return s;
}

Renderer Make(int width) { return *NewRenderer(width, true, Dark().Markdown, "oru"); }

// Empties margin lines but keeps their breaks, so "a\n   \nb" becomes "a\n\nb". Padding may differ
// between the two ways of rendering; the number and order of lines may not.
std::string Normalise(std::string_view s) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? s.npos : nl - start);
    if (!internal::IsMarginLine(line)) out.append(line);
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string LongParagraphs() {
  std::string s;
  // Lines of 62 or 63 bytes make 3770 bytes without a blank line, well past the 2048 that
  // relaxedBoundary asks for, so this text exercises the relaxed cuts.
  for (int i = 0; i < 60; ++i) s += "A line of a long paragraph that streams without blank lines " + std::to_string(i) + "\n";
  s += "## A heading inside\nMore text after the heading\n- item one\n- item two\n";
  for (int i = 0; i < 10; ++i) s += "tail line " + std::to_string(i) + "\n";
  return s;
}

const std::vector<std::string>& Corpus() {
  static const std::vector<std::string> c = {
      "# Title\n\nFirst paragraph with **bold**.\n\nSecond paragraph\nwith two lines.\n\n---\n\nEnd.",
      "Intro:\n\n```python\ndef f():\n\n    return 1\n```\n\nAfter the fence.\n\n~~~\nraw ~~~ text\n\n~~~\n\nDone.",
      "Steps:\n\n1. one\n2. two\n\n   continued\n\n3. three\n\nNot a list any more.\n\n- a\n- b\n\nTail",
      "Table:\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nText\n\nSetext\n===\n\n<div>html</div>\n\n[ref]: http://x\n\nLast [ref].",
      "> quote\n> more\n\nplain\n\n    indented code\n\n    more code\n\nwords\n\n* star\n\n+ plus\n\nfinal",
      LongParagraphs(),
      testkit::MarkdownAnswer4K(),
      "Tasks:\n\n- [ ] open\n- [x] done\n  - nested\n    1. deeper\n\n"
      "~~struck~~ and :rocket: 🚀 👍🏽 家族\n\nEnd.",
      "Columns:\n\n| name | what it holds, in words too long for forty columns |\n|---|:-:|\n"
      "| a | one two three four five six seven eight nine ten |\n\nAfter the table.",
  };
  return c;
}

TEST(Streaming, EveryPrefixMatchesAFullRender) {
  for (int width : {40, 100}) {
    Renderer r = Make(width);
    for (const auto& answer : Corpus()) {
      Streaming s;
      // Steps by bytes, not characters, so some prefixes end inside an emoji or another multi-byte
      // character, as a stream may.
      for (size_t n = 1; n <= answer.size(); ++n) {
        std::string_view prefix(answer.data(), n);
        std::string got = s.Render(prefix, width, r);
        std::string want = r.Render(prefix);
        ASSERT_EQ(Normalise(got), Normalise(want)) << "width " << width << " prefix:\n" << prefix;
      }
      // Guards against a comparison that passes because each step fell back to a full rendering.
      EXPECT_GT(s.StableLength(), 0u) << "the prefix never grew:\n" << answer;
    }
  }
}

TEST(Streaming, StablePrefixGrowsOnlyAtSafeCuts) {
  Renderer r = Make(60);
  struct Case {
    std::string text;
    size_t stable;
  };
  // The number is the length of the stable prefix after a single step. "para one" has 8 bytes and
  // its two breaks make 10; the closed fence ends at 13 and its blank line makes 14. An open
  // fence, a link definition or a list, table or quote right before the blank line gives 0. A flat
  // paragraph after the list settles it: 8 bytes up to the first blank line, 10 for the paragraph
  // line and 1 for the next blank line make 19.
  const std::vector<Case> cases = {
      {"no blank line at all\nstill none", 0},
      {"para one\n\npara two", 10},
      {"```\ncode\n\nmore", 0},
      {"```\ncode\n```\n\nafter", 14},
      {"para\n\n===", 0},
      {"para\n\n<div>", 0},
      {"[x]: http://y\n\npara", 0},
      {"- item\n\nmore", 0},
      {"- item\n  cont\n\nmore", 0},
      {"- item\n\nflat para\n\nnext", 19},
      {"| a |\n\nnext", 0},
      {"> q\n\nnext", 0},
      {"    code\n\nnext", 0},
  };
  for (const auto& c : cases) {
    Streaming s;
    s.Render(c.text, 60, r);
    EXPECT_EQ(s.StableLength(), c.stable) << c.text;
  }
}

TEST(Streaming, RelaxedCuts) {
  std::string body;
  while (body.size() < 3000) body += "words of a paragraph without blank lines\n";
  struct Case {
    std::string tail;
    bool cut;
  };
  // A heading and a list starting at 1 can interrupt a paragraph, so the cut falls exactly where
  // the body ends. A list starting at 2 and plain words continue the paragraph.
  for (const auto& c : std::vector<Case>{{"# Heading\nx\n", true},
                                         {"1. first\nx\n", true},
                                         {"2. second\nx\n", false},
                                         {"plain\nx\n", false}}) {
    std::string text = body + c.tail;
    Renderer r = Make(80);
    Streaming s;
    s.Render(text, 80, r);
    EXPECT_EQ(s.StableLength() == body.size(), c.cut) << c.tail;
  }
  // A heading further back than eight lines is never tried.
  std::string text = body + "# Heading\n";
  // Nine lines follow the heading, so the eight tries are used up one line short of reaching it.
  for (int i = 0; i < 9; ++i) text += "line\n";
  Renderer r = Make(80);
  Streaming s;
  s.Render(text, 80, r);
  EXPECT_EQ(s.StableLength(), 0u);
}

TEST(Streaming, RestartsOnWidthRendererOrEditedText) {
  Renderer r = Make(50), other = Make(51);
  Streaming s;
  s.Render("one\n\ntwo\n\nthree", 50, r);
  ASSERT_GT(s.StableLength(), 0u);
  // The three steps restart for different reasons: the frozen start was edited, then the width and
  // the renderer changed, then the text became shorter than the prefix.
  EXPECT_EQ(Normalise(s.Render("ONE\n\ntwo", 50, r)), Normalise(r.Render("ONE\n\ntwo")));
  EXPECT_EQ(Normalise(s.Render("ONE\n\ntwo\n\nx", 51, other)), Normalise(other.Render("ONE\n\ntwo\n\nx")));
  EXPECT_EQ(Normalise(s.Render("ONE", 51, other)), Normalise(other.Render("ONE")));
  s.Reset();
  EXPECT_EQ(s.StableLength(), 0u);
  EXPECT_EQ(s.LastLines(), 0);
}

TEST(Streaming, SeamKeepsExactlyOneMarginLine) {
  Renderer r = Make(30);
  Streaming s;
  // Puts "alpha" into the prefix, so the next call, with a longer tail, goes through glue and not
  // through a full rendering.
  s.Render("alpha\n\nbeta", 30, r);
  std::string out = s.Render("alpha\n\nbeta gamma", 30, r);
  // Between the stable rendering and the tail: one line of blanks as wide as the wrap width.
  auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  auto second = out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1);
  // Width 30 wraps at 28. The exact blanks are compared here because Normalise would hide a wrong
  // width.
  EXPECT_EQ(second, std::string(28, ' '));
  EXPECT_EQ(s.LastLines(), 3);
}

TEST(Boundary, LineRules) {
  using namespace internal;
  EXPECT_TRUE(isListItemMarker("- x"));
  EXPECT_TRUE(isListItemMarker("12) x"));
  // Ten digits are one more than a list number may have in CommonMark.
  EXPECT_FALSE(isListItemMarker("1234567890. x"));
  EXPECT_FALSE(isListItemMarker("-x"));
  EXPECT_TRUE(isSetextUnderlineCandidate("  ===  "));
  EXPECT_FALSE(isSetextUnderlineCandidate("=-"));
  EXPECT_TRUE(isHTMLBlockOpener("   <!-- c"));
  EXPECT_TRUE(isHTMLBlockOpener("</div>"));
  EXPECT_FALSE(isHTMLBlockOpener("    <div>"));
  EXPECT_FALSE(isHTMLBlockOpener("<1"));
  EXPECT_TRUE(isLinkRefDefinition("[a]: b"));
  EXPECT_FALSE(isLinkRefDefinition("[a]:"));
  EXPECT_FALSE(isLinkRefDefinition("[]: b"));
  EXPECT_TRUE(interruptsParagraph("###### six"));
  EXPECT_FALSE(interruptsParagraph("####### seven"));
  EXPECT_FALSE(interruptsParagraph("#tag"));
  EXPECT_TRUE(interruptsParagraph("   ```"));
  EXPECT_FALSE(interruptsParagraph("    # deep"));
  EXPECT_TRUE(IsMarginLine(" \t\x1b[0m  "));
  // Blanks after the reset count as margin; in the next check the background is still on, so the
  // blanks are visible cells.
  EXPECT_TRUE(IsMarginLine("\x1b[48;2;1;2;3m\x1b[0m  "));
  EXPECT_FALSE(IsMarginLine("\x1b[48;2;1;2;3m  "));
  EXPECT_FALSE(IsMarginLine("x"));
  // The result is the offset just after the blank line: 3 is where "b" starts.
  EXPECT_EQ(blankLineBefore("a\n\nb", 4), 3);
  EXPECT_EQ(blankLineBefore("\nb", 2), -1);
  EXPECT_EQ(CountLines(""), 1);
  EXPECT_EQ(CountLines("a\nb\n"), 2);
}

}  // namespace
}  // namespace oru::ui::tui::markdown
