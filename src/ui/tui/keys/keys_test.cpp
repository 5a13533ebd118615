/*
 * Pins down the default key map and the three help renderers, mostly by exact text. Output goes
 * through Plain, so the expectations hold visible characters, while widths are measured in cells
 * and not bytes. Widths on either side of a cut show where the one-line help, the columns and the
 * hint give way. OneColumn supplies hand-made bindings for the cases the default map lacks, and
 * the golden screens replay styled output through a terminal emulator.
 */
#include "ui/tui/keys/keys.h"

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "platform/termui/ansi.h"
#include "platform/termui/text.h"
#include "testkit/screen_golden.h"
#include "testkit/vterm_screen.h"

namespace oru::ui::tui::keys {
namespace {

namespace tu = platform::termui;

std::string Plain(std::string_view s) { return tu::StripEscapes(s); }

int MaxLineWidth(std::string_view s) {
  int w = 0;
  for (auto l : base::ascii::Split(s, '\n')) w = std::max(w, tu::StringWidth(l));
  return w;
}

TEST(KeyMap, DefaultHoldsEveryBindingEnabled) {
  KeyMap m = Default();
  auto cols = m.FullHelp();
  std::vector<size_t> sizes;
  size_t total = 0;
  for (const auto& c : cols) {
    sizes.push_back(c.size());
    total += c.size();
    for (const Binding* b : c) EXPECT_TRUE(b->Enabled()) << b->help_desc;
  }
  // The columns stand in the order Global, Editor, Chat, Dialog, Menu, Completion, each as long as
  // its struct has fields: 17 + 24 + 11 + 9 + 15 + 7 = 83. A binding added to a struct and to the
  // full help changes both figures.
  EXPECT_EQ(sizes, (std::vector<size_t>{17, 24, 11, 9, 15, 7}));
  EXPECT_EQ(total, 83u);
  EXPECT_EQ(m.Global.Interrupt.keys, (std::vector<std::string>{"ctrl+c", "esc"}));
  EXPECT_EQ(m.Global.Interrupt.help_key, "esc");
  EXPECT_EQ(m.Editor.Newline.help_key, "ctrl+j");
  EXPECT_EQ(m.Menu.Toggle.keys, (std::vector<std::string>{" ", "space"}));
  EXPECT_EQ(m.Menu.MoveDown.keys, (std::vector<std::string>{"alt+down", "opt+down"}));
  // The full help puts RemoveAttachment before ClearInput.
  EXPECT_EQ(cols[0][10], &m.Global.RemoveAttachment);
  EXPECT_EQ(cols[0][11], &m.Global.ClearInput);
  // A fresh map each call.
  KeyMap other = Default();
  other.Global.Quit.disabled = true;
  EXPECT_TRUE(Default().Global.Quit.Enabled());
}

// The items take 10 + 13 + 12 + 18 cells and the three separators 3 each, so 62. At 61 the last
// item goes and the tail makes it 41 + 2 = 43. The tail has to end short of the width: after
// "enter send" it would reach 12, so it shows at 13 but not at 12.
TEST(RenderHelp, OneLineGivesWayFromTheEnd) {
  KeyMap m = Default();
  auto st = styles::New(styles::DarkPalette());
  const std::string all = "enter send · esc interrupt · ctrl+o tools · ctrl+p cycle model";
  struct Case {
    int width;
    std::string want;
  } cases[] = {
      {200, all},
      {62, all},
      {61, "enter send · esc interrupt · ctrl+o tools …"},
      {13, "enter send …"},
      {12, "enter send"},
      {10, "enter send"},
      {9, " …"},
      {3, " …"},
      {2, ""},
      {1, ""},
      {0, ""},
      {-4, ""},
  };
  for (const auto& c : cases) {
    for (const styles::Styles* s : std::vector<const styles::Styles*>{nullptr, &st}) {
      std::string got = RenderHelp(s, &m, c.width, false);
      EXPECT_EQ(Plain(got), c.want) << c.width;
      EXPECT_LE(tu::StringWidth(got), std::max(c.width, 0)) << c.width;
    }
  }
  EXPECT_EQ(tu::StringWidth(RenderHelp(&st, &m, 61, false)), 43);
  EXPECT_EQ(RenderHelp(&st, nullptr, 80, false), "");
}

TEST(RenderHelp, FullColumnsAndTheirTail) {
  KeyMap m = Default();
  auto st = styles::New(styles::DarkPalette());
  auto first_line = [&](int w) {
    std::string text = Plain(RenderHelp(&st, &m, w, true));
    return std::string(base::ascii::Split(text, '\n')[0]);
  };
  // Column widths 30, 37, 29, 30, 27 and 21: where each column's first key starts.
  const std::string top = first_line(174);
  auto at = [&](std::string_view text) {
    return tu::StringWidth(std::string_view(top).substr(0, top.find(text)));
  };
  // The first column takes 30 cells; the later widths include the 3-cell separator in front of
  // them. So Editor spans cells 30 to 67 with its keys from 33, Chat's keys start at 70, and the
  // six widths add up to 174.
  EXPECT_EQ(at("ctrl+d"), 0);
  EXPECT_EQ(at("enter"), 33);
  EXPECT_EQ(at("ctrl+o"), 70);
  EXPECT_EQ(at("enter     confirm"), 99);
  EXPECT_EQ(at("↑         up"), 129);
  EXPECT_EQ(tu::StringWidth(top.substr(0, top.rfind("↑"))), 156);
  EXPECT_EQ(MaxLineWidth(RenderHelp(&st, &m, 174, true)), 174);
  // At 173 the Completion column gives way to the tail after the Menu column.
  EXPECT_TRUE(first_line(173).ends_with(" …"));
  EXPECT_EQ(first_line(173).find("complete"), std::string::npos);
  EXPECT_EQ(tu::StringWidth(first_line(173)), 155);
  // Only the Global column fits, padded to its 30 cells before the tail; the next one would end at
  // 67. Its 17 bindings give the 17 lines checked below.
  EXPECT_EQ(first_line(40), "ctrl+d       quit" + std::string(14, ' ') + "…");
  std::string at40 = Plain(RenderHelp(&st, &m, 40, true));
  EXPECT_EQ(base::ascii::Split(at40, '\n').size(), 17u);
  EXPECT_LE(MaxLineWidth(at40), 40);
  // The Editor column names "←/→ move" twice.
  std::string full = Plain(RenderHelp(nullptr, &m, 174, true));
  size_t n = 0;
  for (size_t p = 0; (p = full.find("←/→         move", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 2u);
}

// Gives two columns in the full help, b before a, and a alone as the short help. The pointers lead
// into the vectors, so they hold only until a or b changes.
class OneColumn : public HelpKeyMap {
 public:
  std::vector<Binding> a, b;
  std::vector<const Binding*> ShortHelp() const override { return Ptrs(a); }
  std::vector<std::vector<const Binding*>> FullHelp() const override { return {Ptrs(b), Ptrs(a)}; }

 private:
  static std::vector<const Binding*> Ptrs(const std::vector<Binding>& v) {
    std::vector<const Binding*> out;
    for (const auto& x : v) out.push_back(&x);
    return out;
  }
};

TEST(RenderHelp, DisabledAndKeylessBindingsAreLeftOut) {
  OneColumn km;
  // The left-out bindings fail Enabled in its two ways, by having no key texts or by the disabled
  // flag.
  km.a = {{{"x"}, "x", "shown"}, {{}, "k", "keyless"}, {{"y"}, "y", "off", true}};
  km.b = {{{}, "k", "keyless"}, {{"y"}, "y", "off", true}};
  EXPECT_EQ(Plain(RenderHelp(nullptr, &km, 80, false)), "x shown");
  // The column of only left-out bindings is skipped, with no separator before the next one.
  EXPECT_EQ(Plain(RenderHelp(nullptr, &km, 80, true)), "x shown");
  km.a.clear();
  EXPECT_EQ(RenderHelp(nullptr, &km, 80, true), "");
}

TEST(RenderSurfaceList, AlignsKeysAndSkipsKeylessEntries) {
  std::vector<EntryPoint> entries = {
      {"/", "command menu"}, {"!!", "shell command, kept out of the model context"}, {"", "x"}};
  // The key column is as wide as the longest key plus two spaces, here 2 + 2 = 4. The entry
  // without a key brings no line.
  EXPECT_EQ(Plain(RenderSurfaceList(nullptr, entries, 80)),
            "/   command menu\n!!  shell command, kept out of the model context");
  std::string cut = RenderSurfaceList(nullptr, entries, 20);
  EXPECT_EQ(Plain(cut), "/   command menu\n!!  shell command, …");
  EXPECT_EQ(Plain(RenderSurfaceList(nullptr, {{"/x", ""}, {"!", "y"}}, 20)), "/x\n!   y");
  EXPECT_EQ(RenderSurfaceList(nullptr, entries, 0), "");
  EXPECT_EQ(RenderSurfaceList(nullptr, {}, 80), "");
}

// The help takes 62 cells and the separator 3. At 71 that leaves 6, enough for "/ com…"; at 70 it
// leaves 5 and the entry points are dropped whole. At 100 everything fits: 62 + 3 + 20 = 85.
TEST(RenderHint, HelpThenEntryPointsWhenRoomIsLeft) {
  KeyMap m = Default();
  auto st = styles::New(styles::DarkPalette());
  const std::vector<EntryPoint> header = {{"/", "commands"}, {"!", "shell"}};
  const std::string help = "enter send · esc interrupt · ctrl+o tools · ctrl+p cycle model";
  struct Case {
    int width;
    std::string want;
  } cases[] = {
      {100, help + " · / commands · ! shell"},
      {71, help + " · / com…"},
      {70, help},
      {0, ""},
  };
  for (const auto& c : cases) {
    std::string got = RenderHint(&st, &m, header, c.width);
    EXPECT_EQ(Plain(got), c.want) << c.width;
    EXPECT_LE(tu::StringWidth(got), std::max(c.width, 0));
  }
  EXPECT_EQ(tu::StringWidth(RenderHint(&st, &m, header, 100)), 85);
  // The entry points are muted; the help keeps its own styles.
  std::string hint = RenderHint(&st, &m, header, 100);
  EXPECT_NE(hint.find(tu::Styled(st.Muted.CellStyle(), "/ commands · ! shell")), std::string::npos);
  // Without a key map only the entry points, cut to the width.
  EXPECT_EQ(Plain(RenderHint(&st, nullptr, header, 12)), "/ commands …");
  EXPECT_EQ(Plain(RenderHint(nullptr, &m, {}, 20)), "enter send …");
}

// On a terminal a bare line feed moves down without going back to the first column, so the line
// ends become CR LF before the text is fed.
std::string GoldenOf(const std::string& text, int cols, int rows) {
  testkit::VtermScreen screen(cols, rows);
  screen.Feed(testkit::CrLf(text));
  return testkit::ScreenGolden(screen);
}

TEST(KeyHelp, GoldenScreens) {
  KeyMap m = Default();
  auto st = styles::New(styles::DarkPalette());
  struct Case {
    std::string name;
    std::string text;
    int cols, rows;
  } cases[] = {
      {"short_62.txt", RenderHelp(&st, &m, 62, false), 62, 2},
      {"full_174.txt", RenderHelp(&st, &m, 174, true), 174, 26},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = GoldenOf(c.text, c.cols, c.rows);
    EXPECT_EQ(got, testkit::Golden(std::string(ORU_KEYS_TESTDATA) + "/" + c.name, got));
  }
}

}  // namespace
}  // namespace oru::ui::tui::keys
