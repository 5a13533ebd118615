/*
 * Checks the line diff and the unified-diff reader against results worked out independently.
 * Random pairs of line lists go through Lines, whose script is replayed onto both sides and whose
 * edit count is compared with a longest-common-subsequence table; the hunks from Unified are then
 * applied to the before list and must rebuild the after list. Fixed cases pin tie-breaking, hunk
 * boundaries and line ends. ParseUnified is fed stored git and GNU diffs, plus short hand-written
 * inputs with odd headers and bodies.
 */
#include "ui/tui/diff/diff.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

namespace oru::ui::tui::diff {
namespace {

using Strings = std::vector<std::string>;

std::string Read(const std::string& name) {
  std::ifstream f(std::string(ORU_DIFF_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Applies the hunks to before, as patch would.
Strings Apply(const Strings& before, const std::vector<Hunk>& hunks) {
  Strings out;
  size_t next = 0;  // 0-based index of the next before line not yet copied
  for (const auto& h : hunks) {
    // A hunk with no before lines names the line it follows, not its first line, so 1 is
    // subtracted only when BeforeCount is nonzero: start 5 with count 2 copies 4 lines first,
    // start 5 with count 0 copies 5.
    size_t first = static_cast<size_t>(h.BeforeCount ? h.BeforeStart - 1 : h.BeforeStart);
    while (next < first) out.push_back(before[next++]);
    for (const auto& op : h.Ops) {
      if (op.Kind != OpInsert) {
        EXPECT_EQ(before[next], op.Text);
        ++next;
      }
      if (op.Kind != OpDelete) out.push_back(op.Text);
    }
  }
  while (next < before.size()) out.push_back(before[next++]);
  return out;
}

// Cell t[i][j] holds the length of the longest common subsequence of the first i lines of a and
// the first j of b; row and column 0 stay 0 for the empty prefix.
size_t Lcs(const Strings& a, const Strings& b) {
  std::vector<std::vector<size_t>> t(a.size() + 1, std::vector<size_t>(b.size() + 1, 0));
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
    }
  }
  return t[a.size()][b.size()];
}

// The fixed seed repeats the same inputs on each run. Up to 13 lines drawn from four letters give
// many repeated lines, and so many ties, as well as empty lists.
TEST(Diff, RandomTextsGiveMinimalScriptsThatApply) {
  std::mt19937 rng(7);
  for (int round = 0; round < 600; ++round) {
    auto make = [&] {
      Strings s(rng() % 14);
      for (auto& l : s) l = std::string(1, static_cast<char>('a' + rng() % 4));
      return s;
    };
    Strings a = make(), b = make();
    auto ops = Lines(a, b);
    Strings got_a, got_b;
    size_t edits = 0;
    for (const auto& op : ops) {
      if (op.Kind != OpInsert) {
        got_a.push_back(op.Text);
        EXPECT_EQ(op.BeforeLine, static_cast<int>(got_a.size()));
      }
      if (op.Kind != OpDelete) {
        got_b.push_back(op.Kind == OpEqual ? b[got_b.size()] : op.Text);
        EXPECT_EQ(op.AfterLine, static_cast<int>(got_b.size()));
      }
      if (op.Kind != OpEqual) ++edits;
    }
    ASSERT_EQ(got_a, a);
    ASSERT_EQ(got_b, b);
    // Each common line saves one deletion and one insertion, hence the factor 2: abcabba to cbabac
    // shares 4 lines, so 7 + 6 - 8 = 5 edits.
    EXPECT_EQ(edits, a.size() + b.size() - 2 * Lcs(a, b)) << "not minimal in round " << round;
    for (size_t i = 1; i < ops.size(); ++i) {
      EXPECT_FALSE(ops[i].Kind == OpDelete && ops[i - 1].Kind == OpInsert);
    }
    // Context 0 matters here because only then can a pure insertion into a non-empty text give a
    // hunk with BeforeCount 0.
    for (int context : {0, 1, 3}) EXPECT_EQ(Apply(a, Unified(a, b, context)), b);
  }
}

// Where several minimal scripts exist, the one chosen: on a tie the search steps right (a
// deletion) before down, and each run of changes lists its deletions before its insertions.
TEST(Diff, TieBreaking) {
  struct Case {
    std::string before, after, want;  // one character a line
  } cases[] = {
      {"ab", "ba", "-a =b +a"},
      {"ba", "ab", "-b =a +b"},
      {"abc", "cab", "+c =a =b -c"},
      {"acb", "ba", "+b =a -c -b"},
      {"aab", "ab", "=a -a =b"},
      {"aba", "bba", "-a +b =b =a"},
      {"xaby", "yabx", "-x +y =a =b -y +x"},
      {"abcabba", "cbabac", "-a +c =b -c =a =b -b =a +c"},
  };
  const auto lines = [](const std::string& s) {
    Strings out;
    for (char c : s) out.emplace_back(1, c);
    return out;
  };
  for (const auto& c : cases) {
    std::string got;
    for (const auto& op : Lines(lines(c.before), lines(c.after))) {
      if (!got.empty()) got += ' ';
      got += (op.Kind == OpEqual ? "=" : op.Kind == OpDelete ? "-" : "+") + op.Text;
    }
    EXPECT_EQ(got, c.want) << c.before << " -> " << c.after;
  }
}

TEST(Diff, EdgeCases) {
  Strings text = {"a", "b", "c"};
  for (const auto& op : Lines(text, text)) EXPECT_EQ(op.Kind, OpEqual);
  EXPECT_TRUE(Unified(text, text, 3).empty());

  auto h = Unified({}, {"x", "y"}, 3);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ((std::vector<int>{h[0].BeforeStart, h[0].BeforeCount, h[0].AfterStart, h[0].AfterCount}),
            (std::vector<int>{0, 0, 1, 2}));

  EXPECT_EQ(SplitLines("a\r\nb\n"), SplitLines("a\nb"));
  EXPECT_TRUE(SplitLines("").empty());
  EXPECT_TRUE(Unified(SplitLines("a\nb\n"), SplitLines("a\nb"), 3).empty());
  // A tab is a fixed number of spaces wherever it stands; a tab stop at 2 would give one space
  // after a.
  EXPECT_EQ(ExpandTabs("a\tb", 2), "a  b");
  EXPECT_EQ(ExpandTabs("a\tb", 0), "a\tb");

  Strings before, after;
  for (int i = 0; i < 9; ++i) before.push_back("l" + std::to_string(i));
  after = before;
  after[4] = "changed";
  auto one = Unified(before, after, 3);
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(one[0].Ops.size(), 8u);
  EXPECT_EQ(one[0].Ops[3].Kind, OpDelete);
  EXPECT_EQ(one[0].Ops[4].Kind, OpInsert);
  EXPECT_EQ(one[0].BeforeStart, 2);

  // With context 3, six equal lines are used up by the trailing context of one change and the
  // leading context of the next, so the hunks join; a seventh splits them. A negative context
  // keeps the two changes apart, as 0 would.
  auto gap = [](int equal_between, int context) {
    Strings a = {"x"}, b = {"X"};
    for (int i = 0; i < equal_between; ++i) {
      a.push_back("e" + std::to_string(i));
      b.push_back("e" + std::to_string(i));
    }
    a.push_back("y");
    b.push_back("Y");
    return Unified(a, b, context).size();
  };
  EXPECT_EQ(gap(6, 3), 1u);
  EXPECT_EQ(gap(7, 3), 2u);
  EXPECT_EQ(gap(1, -5), 2u);
  auto first = Unified({"a", "b", "c", "d", "e"}, {"A", "b", "c", "d", "e"}, 3);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].BeforeStart, 1);
  EXPECT_EQ(first[0].Ops.size(), 5u);
}

TEST(ParseUnified, RealGitDiff) {
  auto files = ParseUnified(Read("git.diff"));
  ASSERT_TRUE(files) << files.error().Message();
  ASSERT_EQ(files->size(), 6u);
  EXPECT_EQ((*files)[0], (FileDiff{"gone.txt", "to be removed\nsecond\n", ""}));
  EXPECT_EQ((*files)[1].Path, "greek.txt");
  EXPECT_EQ((*files)[1].Before,
            "alpha\nbeta\ngamma\ndelta\nepsilon\niota\nkappa\nlambda\nmu\nnu\nxi\nomicron\n");
  EXPECT_EQ((*files)[1].After, "alpha\nBETA\ngamma\ndelta\nepsilon\niota\nkappa\nlambda\nMU\nmu2\nnu\nxi\n");
  EXPECT_EQ((*files)[2], (FileDiff{"new.txt", "", "brand\nnew file\n"}));
  EXPECT_EQ((*files)[4].Path, "start.sh");
  // The missing final newline of the old text has to survive, since it is part of the difference.
  EXPECT_EQ((*files)[5], (FileDiff{"tail.txt", "keep\nno newline at end", "keep\nnow ends with newline\n"}));

  // Our own hunks of the same two texts apply, and so do the ones git wrote.
  Strings before = SplitLines(Read("greek_before.txt")), after = SplitLines(Read("greek_after.txt"));
  EXPECT_EQ(Apply(before, Unified(before, after, 3)), after);
}

TEST(ParseUnified, RealGnuDiffAndOddInput) {
  auto gnu = ParseUnified(Read("gnu.diff"));
  ASSERT_TRUE(gnu);
  ASSERT_EQ(gnu->size(), 1u);
  EXPECT_EQ((*gnu)[0], (FileDiff{"a.txt", "one\ntwo\nthree\nfour\nfive\n", "one\n2\nthree\nfour\nfive\nsix"}));

  auto none = ParseUnified("just text\n--- not really\n");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "diff: text is not a unified diff");

  // A "--- " line in a hunk not followed by "+++ " is a deleted line.
  auto dashes = ParseUnified("@@ -1,2 +1,1 @@\n--- x\n keep\n");
  ASSERT_TRUE(dashes);
  EXPECT_EQ((*dashes)[0].Before, "-- x\nkeep\n");
  EXPECT_EQ((*dashes)[0].After, "keep\n");

  // The marker follows a context line, which belongs to both texts, so both lose their final
  // newline.
  auto eol = ParseUnified("@@ -1 +1 @@\n same\n\\ No newline at end of file\n");
  ASSERT_TRUE(eol);
  EXPECT_EQ((*eol)[0].Before, "same");
  EXPECT_EQ((*eol)[0].After, "same");

  // With no readable counts in the header the body cannot be measured. The blank line is taken as
  // an empty context line, the foreign line is left out, and the line after it still joins both
  // texts.
  auto unbounded = ParseUnified("@@ weird @@\n a\n-b\n+c\n\nnot a body line\n d\n");
  ASSERT_TRUE(unbounded);
  EXPECT_EQ((*unbounded)[0].Before, "a\nb\n\nd\n");
  EXPECT_EQ((*unbounded)[0].After, "a\nc\n\nd\n");

  auto two = ParseUnified("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-1\n+2\n--- a/y\n+++ b/z\n@@ -1 +1 @@\n-3\n+4\n");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Path, "x");
  // The two names differ here, and the one from the before side is used, without its a/ prefix.
  EXPECT_EQ((*two)[1].Path, "y");
}

}  // namespace
}  // namespace oru::ui::tui::diff
