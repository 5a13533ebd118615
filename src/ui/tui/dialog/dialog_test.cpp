/*
 * Checks the overlay's timing rules with a hand-set clock, and the frame's widths and cuts with a
 * box 14 cells wide. The overlay tests move the clock to a chosen millisecond, act, then ask
 * whether grace or quiet holds; no test sleeps. Times are offsets from the moment the fixture was
 * built.
 */
#include "ui/tui/dialog/dialog.h"

#include <gtest/gtest.h>

#include "platform/termui/ansi.h"
#include "platform/termui/text.h"
#include "ui/tui/dialog/frame.h"

namespace oru::ui::tui::dialog {
namespace {

using std::chrono::milliseconds;
namespace tu = platform::termui;

class Named final : public Dialog {
 public:
  explicit Named(std::string id) : id_(std::move(id)) {}
  // Answers with a non-empty action, so a caller can tell a delivered message from a dropped one.
  Action HandleMsg(const Msg&) override { return id_; }
  std::string ID() const override { return id_; }
  std::string Render(int, int) override { return "ab\ncd"; }

 private:
  std::string id_;
};

// The clock lambda captures this, so a Clocked has to stay where it was built; a copy would still
// read the first object's time.
struct Clocked {
  base::TimePoint t0 = base::Now();
  // Declared after t0, which its initializer reads.
  base::TimePoint at;
  Overlay o;
  Clocked() : at(t0) {
    o.now = [this] { return at; };
  }
  void Set(int ms) { at = t0 + milliseconds(ms); }
  bool KeyPasses(int ms) {
    Set(ms);
    return o.Update(tu::KeyMsg{}).has_value();
  }
};

TEST(OverlayTest, GracePeriodDropsKeysThatRunOn) {
  Clocked c;
  EXPECT_FALSE(c.o.InGracePeriod());
  c.o.OpenDialogWithGrace(std::make_shared<Named>("approval"));
  c.Set(100);
  EXPECT_TRUE(c.o.InGracePeriod());
  // 430 ms without input is past the 425 ms quiet limit, though well inside the 1500 ms of grace.
  c.Set(430);
  EXPECT_FALSE(c.o.InGracePeriod());

  Clocked run;
  run.o.OpenDialogWithGrace(std::make_shared<Named>("approval"));
  // Each key comes 300 ms after the last, so the quiet limit is never reached and the total limit
  // has to end the grace.
  for (int ms : {300, 600, 900, 1200}) EXPECT_FALSE(run.KeyPasses(ms)) << ms;
  EXPECT_TRUE(run.KeyPasses(1500));
}

TEST(OverlayTest, QuickReopenOfTheSameDialogGetsNoGrace) {
  const struct {
    std::string reopened;
    int after_ms;
    bool grace;
  } cases[] = {{"approval", 499, false}, {"approval", 500, true}, {"other", 10, true}};
  for (const auto& c : cases) {
    Clocked k;
    k.o.OpenDialogWithGrace(std::make_shared<Named>("approval"));
    // The clock has not moved since opening, so after_ms counts from this close.
    k.o.CloseFrontDialog();
    EXPECT_FALSE(k.o.InGracePeriod());
    k.Set(c.after_ms);
    k.o.OpenDialogWithGrace(std::make_shared<Named>(c.reopened));
    EXPECT_EQ(k.o.InGracePeriod(), c.grace) << c.reopened << " " << c.after_ms;
  }
}

TEST(OverlayTest, RemovingALowerDialogKeepsGraceAndRecordsNothing) {
  Clocked c;
  c.o.OpenDialog(std::make_shared<Named>("low"));
  c.o.OpenDialogWithGrace(std::make_shared<Named>("top"));
  // This dialog is at the bottom, so its removal must not end the grace of the one above.
  c.o.CloseDialog("low");
  c.Set(10);
  EXPECT_TRUE(c.o.InGracePeriod());
  c.o.OpenDialog(std::make_shared<Named>("x"));
  c.o.BringToFront("top");
  EXPECT_EQ(c.o.Front()->ID(), "top");
  c.o.CloseFrontDialog();
  EXPECT_FALSE(c.o.ContainsDialog("top"));
  EXPECT_EQ(c.o.Front()->ID(), "x");
}

TEST(OverlayTest, QuietTimeBeforeAnInputCountsFromOpeningAndTheKeyBefore) {
  Clocked c;
  c.o.NoteInput(c.at);
  c.Set(1000);
  c.o.OpenDialog(std::make_shared<Named>("approval"));
  c.Set(1200);
  c.o.NoteInput(c.at);
  // The key at 0 ms is older than the opening at 1000 ms, so the opening is the later stamp and
  // 1200 is measured from it.
  EXPECT_FALSE(c.o.QuietBeforeInput(c.at));  // 200 ms after opening
  c.Set(1800);
  c.o.NoteInput(c.at);
  EXPECT_TRUE(c.o.QuietBeforeInput(c.at));  // 600 ms after the key before
  c.Set(2000);
  c.o.NoteInput(c.at);
  // 200 ms after the key at 1800 ms.
  EXPECT_FALSE(c.o.QuietBeforeInput(c.at));
}

TEST(OverlayTest, RenderFillsTheAreaOnlyWhenWideAndTallEnough) {
  Overlay o;
  EXPECT_EQ(o.Render(2, 2).text, "");
  o.OpenDialog(std::make_shared<Named>("d"));
  EXPECT_TRUE(o.Render(2, 2).fills);
  EXPECT_FALSE(o.Render(3, 2).fills);
  EXPECT_FALSE(FillsArea("ab", 0, 1));
}

TEST(RenderContextTest, SizesTitlesAndFrame) {
  const FrameStyles styles =
      BuiltinFrameStyles({1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {0, 200, 0}, {255, 255, 255});
  RenderContext rc{.styles = &styles, .width = 14, .gap = 1};
  // Two border cells and two padding cells come off the 14.
  EXPECT_EQ(rc.ContentWidth(), 10);
  // The gap counts twice and the border takes two rows, plus two fixed rows: 20 - (2 + 2 + 2) =
  // 14. Heights 6 and 2 give 0 and -4, and the latter is clamped to 0.
  EXPECT_EQ(rc.ListSize(20), 14);
  EXPECT_EQ(rc.ListSize(6), 0);
  EXPECT_EQ(rc.ListSize(2), 0);

  const struct {
    std::string title;
    // In 10 cells, "Settings" leaves room for a space and one rule cell, while the nine-cell title
    // leaves no room for a rule.
    std::string plain;
  } titles[] = {{"Settings", "Settings ╱"},
                {"Settings!", "Settings!"},
                {"A long title", "A long ti…"},
                {"", ""}};
  for (const auto& t : titles) EXPECT_EQ(tu::StripEscapes(rc.Title(t.title)), t.plain);
  EXPECT_EQ(tu::StringWidth(rc.TitleWithStatus("Settings", "saved")), 10);
  EXPECT_EQ(tu::StringWidth(rc.TitleWithStatus("Settings!", "saved")), 9);  // one cell left
  // Two cells remain: one for the space, one for the status, which shrinks to its ellipsis.
  EXPECT_EQ(tu::StripEscapes(rc.TitleWithStatus("Settings", "saved")), "Settings …");
  EXPECT_EQ(tu::StripEscapes(rc.TitleWithStatus("Set", "saved")), "Set  saved");

  std::string box = rc.Frame({"0123456789abc", "", "x"});
  // The limit of 100 is wider than the box, so this splits at newlines alone: three body rows and
  // two border rows, the empty line keeping its row.
  auto lines = tu::Wrap(box, 100);
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& l : lines) EXPECT_EQ(tu::StringWidth(l), 14) << l;
  EXPECT_NE(lines[1].find("012345678…"), std::string::npos);
  EXPECT_EQ(lines[0].find("╭") != std::string::npos, true);
}

}  // namespace
}  // namespace oru::ui::tui::dialog
