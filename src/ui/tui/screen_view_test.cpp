/*
 * Checks the screen's frames at three levels: the small pure helpers by tables of values,
 * Screen::View by the content and scroll state it leaves behind, and the encoded bytes by feeding
 * them to a terminal emulator. A typical test fills a TimelineModel, draws it through a default
 * ScreenHost, changes one thing, raises msg_seq and draws again with the same Screen, since the
 * caches and the scroll position live there between frames. Scroll tests need a first View before
 * they read totals, header height or block metrics, because View is what fills them. Time comes
 * from the fixed kNow, so ages and durations are exact.
 */
#include "ui/tui/screen_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/gofmt.h"
#include "base/version.h"
#include "platform/termui/view.h"
#include "testkit/vterm_screen.h"
#include "ui/tui/adapter.h"
#include "ui/tui/internal/test_screen.h"
#include "ui/tui/screen_document.h"
#include "ui/tui/view.h"

namespace oru::ui::tui {
namespace {

using testing::Inputs;
using testing::kNow;

TimelineBlock System(std::string id, int lines) {
  TimelineBlock b;
  b.type = std::string(block::kSystem);
  b.id = id;
  for (int i = 0; i < lines; ++i) {
    if (i) b.content += "\n";
    b.content += id + " line " + std::to_string(i);
  }
  return b;
}

std::vector<std::string> Rows(const std::string& content) { return RenderedLines(content); }

TEST(TerminalTitle, Table) {
  // A leading v is taken off the version first, or the title would read "oru vv1.2.3".
  EXPECT_EQ(TerminalTitle("v1.2.3", "", false), "oru v1.2.3");
  // An empty version falls back to the built-in one.
  EXPECT_EQ(TerminalTitle("", "", false), std::string("oru v") + base::kVersion);
  // Runs of white space, line breaks included, become one space, so the title stays on one line.
  EXPECT_EQ(TerminalTitle("1.0", "fix  the\nbuild", true), "oru v1.0 · fix the build · working");
  // Every control character leaves the title: C0, ESC, BEL, DEL and C1 (U+009B is CSI).
  EXPECT_EQ(TerminalTitle("1.0", "a\x1b]0;x\x07 b\x7f\xc2\x9b" "31m\xc2\x9d" "c\xff", false),
            "oru v1.0 · a]0;x b31mc\xEF\xBF\xBD");
  // A session title is cut to 60 columns: 59 characters and the ellipsis.
  std::string title = TerminalTitle("1.0", std::string(100, 'x'), false);
  EXPECT_EQ(title, "oru v1.0 · " + std::string(59, 'x') + "…");
}

TEST(ScreenView, TitleProgressAndStatusBytes) {
  TimelineModel t;
  Screen screen;
  ScreenHost host;
  ScreenInputs in = Inputs(40, 6);
  // The literal is split after \x9b because a hex escape takes all hex digits that follow it and
  // would swallow the 31.
  in.session_title = "evil\x1b]0;pwned\x07 \xc2\x9b" "31m";
  in.status_active = true;
  // One encoder writes both frames of this test, so the second Encode starts from the title,
  // progress and status that the first one sent.
  termui::FrameEncoder enc(40, 6);
  std::string bytes = enc.Encode(screen.View(t, in, host));
  // The session title has lost its own ESC, BEL and C1 characters; the one ESC and the one BEL
  // here are the encoder's frame around the title. What is left of the sequences, such as
  // "]0;pwned", is shown as plain text.
  std::string want_title = "\x1b]2;oru v1.2 · evil]0;pwned 31m · working\x07";
  EXPECT_NE(bytes.find(want_title), std::string::npos);
  EXPECT_NE(bytes.find("\x1b]9;4;3;"), std::string::npos);
  EXPECT_NE(bytes.find("\x1b]7501;state=working:id=:app=oru:title=b3J1:msg=V29ya2luZw==\x07"),
            std::string::npos);
  // The emulator parses the same bytes, which shows that the title ends where it should and does
  // not break off at a BEL inside it.
  testkit::VtermScreen vt(40, 6);
  vt.Feed(bytes);
  EXPECT_EQ(vt.Title(), "oru v1.2 · evil]0;pwned 31m · working");
  // The turn ends: the progress bar goes away and the status says idle.
  in.status_active = false;
  in.msg_seq++;
  bytes = enc.Encode(screen.View(t, in, host));
  EXPECT_NE(bytes.find("\x1b]9;4;0;0\x07"), std::string::npos);
  EXPECT_NE(bytes.find("\x1b]7501;state=idle:id=:app=oru:title=b3J1:msg=\x07"), std::string::npos);
}

TEST(ProgramStatus, Rows) {
  ScreenInputs in = Inputs(40, 6);
  // An open approval wins over a running turn: status_active is true as well, yet the state is
  // blocked.
  in.modal = "approval";
  in.status_active = true;
  auto s = ProgramStatusFor(in);
  EXPECT_EQ(s.state, "blocked");
  EXPECT_EQ(s.kind, "permission");
  EXPECT_EQ(termui::EncodeProgramStatus(std::nullopt, s),
            "\x1b]7501;state=blocked:id=:kind=permission:app=oru:title=QXBwcm92YWw=:msg=" +
                base::Base64Encode("Waiting for approval") + "\x07");
  in.modal = "none";
  in.status_active = false;
  // The turn has to be inactive and the dialog closed for the error text to become the message.
  in.last_error = "boom";
  EXPECT_EQ(ProgramStatusFor(in).message, "boom");
  in.last_error.reset();
  // The error is reset first, so that the finished outcome alone decides the state.
  in.turn_outcome_done = true;
  EXPECT_EQ(ProgramStatusFor(in).state, "done");
  // When the id changes, the old one is cleared before the new status is sent; otherwise the
  // terminal would keep a status under id 1 that nothing updates any more.
  termui::ProgramStatus a{.state = "working", .id = "1"}, b{.state = "idle", .id = "2"};
  EXPECT_TRUE(termui::EncodeProgramStatus(a, b).starts_with("\x1b]7501;state=clear:id=1\x07"));
  // Control characters leave the message before it is encoded in base64, and the two line breaks
  // become one space. With app and kind empty their fields are left out, while id, title and msg
  // stay even when empty.
  termui::ProgramStatus ctl{.state = "error", .message = "\x1b[31mred\n\nline\x07"};
  EXPECT_EQ(termui::EncodeProgramStatus(std::nullopt, ctl),
            "\x1b]7501;state=error:id=:title=:msg=" + base::Base64Encode("[31mred line") + "\x07");
}

TEST(ScreenView, FollowsTheBottomAndStaysWhenScrolledUp) {
  TimelineModel t;
  // Thirty lines of text in a window of eight rows, so the end lies well below the top and total -
  // 8 is positive.
  for (int i = 0; i < 10; ++i) t.AppendBlock(System("b" + std::to_string(i), 3));
  Screen screen;
  ScreenHost host;
  ScreenInputs in = Inputs(40, 8);
  screen.View(t, in, host);
  EXPECT_TRUE(screen.scroll.follow);
  int max_top = screen.scroll.total - 8;
  EXPECT_EQ(screen.scroll.top, max_top);
  // The window is still following, so the next frame must move top down to the new end.
  t.AppendBlock(System("new", 2));
  in.msg_seq++;
  screen.View(t, in, host);
  EXPECT_EQ(screen.scroll.top, screen.scroll.total - 8);
  // Row 5 is above the end, which turns following off. From here on new blocks make the document
  // longer but must leave top alone.
  screen.scroll.SetTop(5, 8);
  EXPECT_FALSE(screen.scroll.follow);
  t.AppendBlock(System("more", 4));
  in.msg_seq++;
  auto v = screen.View(t, in, host);
  EXPECT_EQ(screen.scroll.top, 5);
  EXPECT_THAT(Rows(v.content)[0], ::testing::HasSubstr("line"));
}

TEST(ScreenView, ResizeKeepsTheSameBlockRowOnTop) {
  TimelineModel t;
  for (int i = 0; i < 20; ++i) {
    TimelineBlock b = System("b" + std::to_string(i), 1);
    b.content = std::string(60, static_cast<char>('a' + i % 26));  // wraps with the width
    t.AppendBlock(std::move(b));
  }
  Screen screen;
  ScreenHost host;
  ScreenInputs in = Inputs(40, 10);
  // The row computed next needs the header height and the prefix sums, which this frame fills in.
  screen.View(t, in, host);
  // Put the window on the second row of block 7.
  int top = screen.scroll.header_height + screen.metrics.prefix[7] + 1;
  screen.scroll.SetTop(top, 10);
  in.msg_seq++;
  // The anchor is recorded while a frame is drawn. Without this frame at the old width the resize
  // would start from the anchor of the first frame, which showed the end of the document.
  screen.View(t, in, host);
  ASSERT_TRUE(screen.scroll.anchor_valid);
  EXPECT_EQ(screen.scroll.anchor_block, 7);
  EXPECT_EQ(screen.scroll.anchor_line, 1);
  in.width = 30;
  in.msg_seq++;
  auto v = screen.View(t, in, host);
  // At 30 columns the blocks above have other heights than at 40, so the same row number would lie
  // in another block; the window is placed by block and line instead.
  EXPECT_EQ(screen.BlockAtRow(screen.scroll.top), 7);
  EXPECT_EQ(screen.scroll.top - screen.scroll.header_height - screen.metrics.prefix[7], 1);
  // Block 7 is filled with the letter h, as 'a' + 7 gives 'h'.
  EXPECT_THAT(Rows(v.content)[0], ::testing::HasSubstr(std::string(5, 'h')));
  // Wider, the block gets shorter: the row is clamped to the block's last row.
  in.width = 200;
  in.msg_seq++;
  screen.View(t, in, host);
  EXPECT_EQ(screen.BlockAtRow(screen.scroll.top), 7);
}

// A timeline built again with the same blocks (the history read a second time) is drawn: the
// new blocks have the old ones' versions but no drawing of their own yet.
TEST(ScreenView, TimelineBuiltAgainWithTheSameBlocksIsDrawn) {
  TimelineModel t;
  auto fill = [&] {
    for (int i = 0; i < 3; ++i) t.AppendBlock(System("b" + std::to_string(i), 2));
  };
  fill();
  Screen screen;
  ScreenHost host;
  ScreenInputs in = Inputs(40, 12);
  const std::string first = screen.View(t, in, host).content;
  // Without this check two frames that both lack the blocks would compare equal at the end.
  ASSERT_THAT(first, ::testing::HasSubstr("b2 line 1"));
  t.Clear();
  fill();
  in.msg_seq++;
  EXPECT_EQ(screen.View(t, in, host).content, first);
}

// Frames keep each block's drawing: a block written since the last frame, however it was
// reached, is drawn anew, and so is every block after a resize.
TEST(ScreenView, WrittenBlocksAndResizesAreDrawnAgain) {
  TimelineModel t;
  for (int i = 0; i < 6; ++i) t.AppendBlock(System("b" + std::to_string(i), 1));
  t.blocks[4].content = std::string(50, 'w');  // two rows at 40 columns, one at 80
  t.SettleAll();
  Screen screen;
  ScreenHost host;
  ScreenInputs in = Inputs(40, 20);
  screen.View(t, in, host);
  auto frame = [&] {
    in.msg_seq++;
    return screen.View(t, in, host).content;
  };
  // The next writes reach a block by index, through FindByID and in a loop over all blocks. None
  // of them tells the screen about the change, so the frame has to find it out by itself.
  t.blocks[1].content = "b1 rewritten";
  EXPECT_THAT(frame(), ::testing::HasSubstr("b1 rewritten"));
  t.FindByID("b2")->content = "b2 found and rewritten";
  EXPECT_THAT(frame(), ::testing::HasSubstr("b2 found and rewritten"));
  t.blocks[3].content = "B3 LINE 0";  // as long as before, and no revision bumped
  EXPECT_THAT(frame(), ::testing::HasSubstr("B3 LINE 0"));
  for (auto& b : t.blocks) {
    if (b.id == "b0") b.content = "b0 seen in a loop";
  }
  EXPECT_THAT(frame(), ::testing::HasSubstr("b0 seen in a loop"));
  // Counts the visible rows with a piece of the fifty w's in them, which tells at what width the
  // block was wrapped.
  auto rows_of_w = [](const std::string& content) {
    int n = 0;
    for (const auto& r : Rows(content)) n += r.find("wwww") != std::string::npos;
    return n;
  };
  EXPECT_EQ(rows_of_w(frame()), 2);
  in.width = 80;
  EXPECT_EQ(rows_of_w(frame()), 1);
  // Going back to 40 columns must not reuse the drawing made for 80, which has one row in place of
  // two.
  in.width = 40;
  EXPECT_EQ(rows_of_w(frame()), 2);
}

// The canvas keeps the rows it drew: after any change a screen that drew the frames before
// gives the bytes a fresh screen gives.
TEST(ScreenView, KeptRowsNeverOutliveWhatTheyShow) {
  TimelineModel t;
  for (int i = 0; i < 12; ++i) t.AppendBlock(System("b" + std::to_string(i), 2));
  // Markdown, an escape sequence, wide characters and a tab in one block: here bytes, characters
  // and columns all differ in number, which is where a row kept by mistake or painted over at the
  // wrong column would show.
  t.blocks[3].content = "**bold** \x1b[31mred\x1b[0m 漢字 and\ttab";
  Screen screen;
  ScreenHost host;
  ScreenInputs in = Inputs(40, 12);
  screen.View(t, in, host);
  const struct {
    std::string_view name;
    std::function<void()> change;
  } steps[] = {
      {"text", [&] { t.blocks[11].content = "b11 line 0\nb11 LINE 1"; }},
      {"scrolled up", [&] { screen.MoveWindow(-9, in.height); }},
      {"scrollbar", [&] { in.scrollbar_setting = "always"; }},
      {"scrolled", [&] { screen.MoveWindow(3, in.height); }},
      {"selection", [&] {
         // Selection rows are document rows, so they are counted from the top of the window; this
         // selects from its second row into its third.
         screen.transcript.has_selection = true;
         screen.transcript.anchor_row = screen.scroll.top + 1;
         screen.transcript.focus_row = screen.scroll.top + 2;
         screen.transcript.focus_col = 5;
       }},
      {"no selection", [&] { screen.transcript.has_selection = false; }},
      {"theme", [&] { in.theme = "light", in.dark_background = false; }},
      {"narrower", [&] { in.width = 30; }},
      {"lower", [&] { in.height = 7; }},
      {"to the end", [&] { screen.MoveWindow(1000, in.height); }},
      {"no scrollbar", [&] { in.scrollbar_setting = "never"; }},
  };
  // The changes add up: each step starts from the state the steps before it left, so the
  // selection, for one, is painted with the scrollbar already on. Changing their order changes
  // what is tested.
  for (const auto& step : steps) {
    step.change();
    in.msg_seq++;
    const std::string got = screen.View(t, in, host).content;
    Screen fresh;
    fresh.scroll = screen.scroll;
    // The fresh screen takes over what the user controls, the window and the selection, but none
    // of the rows already drawn.
    fresh.transcript = screen.transcript;
    fresh.View(t, in, host);  // places the window as the kept screen has it
    // Drawing may have moved the window, so it is put back to where the kept screen has it.
    fresh.scroll = screen.scroll;
    // With the frame cache emptied, the frame stored by the call above cannot answer for the one
    // that is compared.
    fresh.cache.Clear();
    EXPECT_EQ(got, fresh.View(t, in, host).content) << step.name;
  }
}

TEST(ScreenView, SizesAndEmptyDocument) {
  TimelineModel t;
  Screen screen;
  ScreenHost host;
  // A height of 0 still gives one row, so a frame is never without rows.
  auto v = screen.View(t, Inputs(3, 0), host);
  EXPECT_TRUE(v.alt_screen);
  EXPECT_EQ(Rows(v.content).size(), 1u);
  // An empty timeline shows the welcome text; without a model also the notice.
  ScreenInputs in = Inputs(80, 12);
  in.has_model = false;
  v = screen.View(t, in, host);
  EXPECT_THAT(v.content, ::testing::HasSubstr("What do you want to build?"));
  EXPECT_THAT(v.content, ::testing::HasSubstr("! No model is configured."));
  std::vector<std::string> none;
  // Twelve rows are joined by eleven line breaks; one more at the end would be a thirteenth row.
  EXPECT_EQ(std::count(v.content.begin(), v.content.end(), '\n'), 11);
}

TEST(FrameCache, LifetimeAndCapacity) {
  FrameCache c;
  termui::View v, got;
  v.content = "x";
  std::vector<std::string> lines;
  c.Put({1, 10, 0, true, false}, kNow, v, {"x"});
  // The lifetime includes its end: a frame exactly 3 s old is still given out.
  EXPECT_TRUE(c.Get({1, 10, 0, true, false}, kNow + std::chrono::seconds(3), &got, &lines));
  EXPECT_EQ(got.content, "x");
  // Gone whether the age counts from Put or from the Get at 3 s, since 6001 - 3000 = 3001 ms is
  // past the limit too.
  EXPECT_FALSE(c.Get({1, 10, 0, true, false}, kNow + std::chrono::milliseconds(6001), &got, &lines));
  // Versions 0 to 31 fill the cache to its capacity, with 0 the least recently used.
  for (int i = 0; i < 32; ++i) c.Put({static_cast<uint64_t>(i), 10, 0, true, false}, kNow, v, {});
  EXPECT_TRUE(c.Get({0, 10, 0, true, false}, kNow, &got, &lines));  // 0 is now the newest use
  // One frame over the capacity. The Get above made 0 the newest, so 1 is now the oldest and has
  // to go.
  c.Put({99, 10, 0, true, false}, kNow, v, {});
  EXPECT_EQ(c.Size(), 32u);
  EXPECT_FALSE(c.Get({1, 10, 0, true, false}, kNow, &got, &lines));
  EXPECT_TRUE(c.Get({0, 10, 0, true, false}, kNow, &got, &lines));
  // At 4 s all the frames are past their lifetime, and false tells the caller that no further tick
  // is needed.
  EXPECT_FALSE(c.Gc(kNow + std::chrono::seconds(4)));
}

// EnsureFrameGC gives a command only when the cache holds frames and no tick is under way, so
// calling it repeatedly does not pile up timers.
TEST(FrameCache, CollectionTick) {
  Screen s;
  EXPECT_FALSE(s.EnsureFrameGC());  // nothing cached
  s.cache.Put({1, 10, 0, true, false}, kNow, termui::View{}, {});
  EXPECT_TRUE(s.EnsureFrameGC());
  EXPECT_FALSE(s.EnsureFrameGC());  // armed once
  // The tick arrives after the lifetime and empties the cache, so the call below has nothing to
  // arm for.
  s.OnFrameGC(kNow + std::chrono::seconds(4));
  EXPECT_EQ(s.cache.Size(), 0u);
  EXPECT_FALSE(s.EnsureFrameGC());
}

TEST(ScreenView, ScrollingBackAndForthHitsTheCache) {
  TimelineModel t;
  for (int i = 0; i < 30; ++i) t.AppendBlock(System("b" + std::to_string(i), 2));
  Screen screen;
  ScreenHost host;
  ScreenInputs in = Inputs(40, 8);
  auto bottom = screen.View(t, in, host);
  // Counts how often the last block was rendered; the number must be the same after scrolling away
  // and back.
  int renders = t.blocks.back().render.renders;
  in.scroll_only = true;
  screen.scroll.SetTop(3, 8);
  auto up = screen.View(t, in, host);
  // SetTop clamps 1000 to the end and so turns following on again. That makes version, height,
  // top, follow and scrollbar equal to those of the first frame, and together they are its cache
  // key.
  screen.scroll.SetTop(1000, 8);
  auto again = screen.View(t, in, host);
  EXPECT_EQ(again.content, bottom.content);
  EXPECT_EQ(t.blocks.back().render.renders, renders);
  // Shows that the window really moved in between; otherwise the equal frames above would prove
  // nothing.
  EXPECT_NE(up.content, bottom.content);
}

TEST(ExtractHardwareCursor, FirstMarkerWinsAllRemoved) {
  // The column is counted in terminal cells: the two characters before the marker are two cells
  // wide each, which gives 4, while they take 6 bytes in UTF-8.
  std::vector<std::string> lines = {"abc", "日本" + std::string(kCursorMarker) + "x",
                                    std::string(kCursorMarker) + "y"};
  auto [row, col] = ExtractHardwareCursor(lines);
  EXPECT_EQ(row, 1);
  EXPECT_EQ(col, 4);
  EXPECT_EQ(lines[1], "日本x");
  // The second marker does not change the position but must still go, or it would be written to
  // the terminal.
  EXPECT_EQ(lines[2], "y");
  std::vector<std::string> none = {"a"};
  EXPECT_EQ(ExtractHardwareCursor(none), std::make_pair(-1, -1));
}

TEST(IsMouseMessage, Table) {
  termui::KeyMsg k;
  // A mouse report can come in as typed text when its ESC was split off; it must not end up in the
  // composer as input.
  k.key.text = "[<35;10;5M";
  EXPECT_TRUE(IsMouseMessage(termui::Msg(k)));
  // Several reports may arrive in one text.
  k.key.text = "\x1b[<0;1;1m[<0;2;2M";
  EXPECT_TRUE(IsMouseMessage(termui::Msg(k)));
  // A lone bracket is something a user types, so it stays a key.
  k.key.text = "[";
  EXPECT_FALSE(IsMouseMessage(termui::Msg(k)));
  // "[<" with digits already counts, although the rest of the report has not arrived.
  k.key.text = "[<12";
  EXPECT_TRUE(IsMouseMessage(termui::Msg(k)));
  EXPECT_TRUE(IsMouseMessage(termui::Msg(termui::MouseMsg{})));
  EXPECT_FALSE(IsMouseMessage(termui::Msg(std::string("x"))));
}

TEST(ScrollHint, Layout) {
  // Below the window lie 100 - 10 - 10 = 80 rows. The text is 24 columns wide and the scrollbar
  // takes one, so it starts at column 80 - 24 - 1 = 55.
  auto h = ScrollHintLayout(false, 100, 10, 10, 80, true);
  EXPECT_TRUE(h.present);
  EXPECT_EQ(h.text, " ↓ 80 lines · shift+end ");
  EXPECT_EQ(h.column, 80 - 24 - 1);
  // Ten columns are too few for the long text, so the short form of 6 columns is used.
  EXPECT_EQ(ScrollHintLayout(false, 100, 10, 10, 10, false).text, " ↓ 80 ");
  // The scrollbar leaves 5 of the 6 columns, one too few even for the short form.
  EXPECT_FALSE(ScrollHintLayout(false, 100, 10, 10, 6, true).present);
  EXPECT_FALSE(ScrollHintLayout(true, 100, 10, 10, 80, true).present);
  // 90 + 10 reaches the total of 100: no rows are hidden below, so there is no hint even though
  // the window is not following.
  EXPECT_FALSE(ScrollHintLayout(false, 100, 90, 10, 80, true).present);
}

TEST(ScreenView, ModelAndToolTextNeverDrivesTheTerminal) {
  AdapterModel m;
  m.projection.session_id = standard::SessionID("s1");
  struct Host : AdapterHost {
    standard::Time Now() override { return kNow; }
  } ah;
  standard::EventEnvelope e;
  e.session_id = standard::SessionID("s1");
  // The text holds a title sequence, a clear screen, a colour, a byte that is not UTF-8 and a C1
  // control character; the tool output further down adds a clipboard sequence and a cursor move.
  e.type = standard::EventType("model_text_delta");
  e.payload = base::RawJson::FromJson(
      nlohmann::json{{"data", {{"text", "hi \x1b]0;owned\x07\x1b[2J\x1b[31mred\xff \xc2\x9b" "1m"}}}});
  ApplyEvent(m, ah, e);
  e.type = standard::EventType("tool_output_delta");
  e.payload = base::RawJson::FromJson(
      nlohmann::json{{"call_id", "c"}, {"text", "\x1b]52;c;ZXZpbA==\x07out\x1b[H"}});
  ApplyEvent(m, ah, e);
  ASSERT_EQ(m.timeline.Size(), 2u);
  // Only deltas are sent and no committed message, so the text block is marked as finished by
  // hand.
  m.timeline.blocks[0].streaming = false;
  Screen screen;
  ScreenHost host;
  termui::FrameEncoder enc(60, 20);
  std::string bytes = enc.Encode(screen.View(m.timeline, Inputs(60, 20), host));
  // The screen sets its own title with "\x1b]2;", so a "\x1b]0;" in the bytes could only have come
  // from the model's text.
  EXPECT_EQ(bytes.find("\x1b]0;"), std::string::npos);
  EXPECT_EQ(bytes.find("\x1b]52"), std::string::npos);
  EXPECT_EQ(bytes.find("\x1b[31m"), std::string::npos);
  EXPECT_EQ(bytes.find("\xc2\x9b"), std::string::npos);
  testkit::VtermScreen vt(60, 20);
  vt.Feed(bytes);
  // Unlike in the title, escape sequences go as a whole here, parameters included. The C1
  // character is dropped alone, which leaves "1m", and the broken byte becomes U+FFFD.
  EXPECT_THAT(vt.Text(), ::testing::HasSubstr("hi red\xEF\xBF\xBD 1m"));
  EXPECT_THAT(vt.Text(), ::testing::HasSubstr("   out\n"));
}

}  // namespace
}  // namespace oru::ui::tui

namespace oru::ui::tui {
namespace {

TEST(ScreenView, ImageFramesAreNotCachedAndImagesAreCaptured) {
  // Content with either form of image sequence is refused, while ordinary colour codes do not keep
  // a frame out of the cache.
  EXPECT_FALSE(CacheableScreenContent("a\x1b_Ga=T;xx"));
  EXPECT_FALSE(CacheableScreenContent("\x1b]1337;File=inline=1;size=1:AA\x07"));
  EXPECT_TRUE(CacheableScreenContent("plain \x1b[31mred"));
  TimelineModel t;
  TimelineBlock b{.id = "call_1", .type = "tool", .title = "screenshot"};
  standard::ToolResult r;
  standard::Content img;
  img.type = standard::ContentType("image");
  // Only the signature is that of a PNG; what follows is filler.
  img.image = standard::ImageContent{.media_type = "image/png", .data = std::string("\x89PNG\r\n\x1a\n", 8) + "junk"};
  r.content = {img};
  b.tool_res = r;
  t.AppendBlock(b);
  Screen screen;
  ScreenHost host;
  ScreenInputs in = Inputs(80, 40);
  // Both settings matter: images must be switched on, and the terminal's name has to be one that
  // gets OSC 1337 images.
  in.show_images = true;
  in.term_program = "WezTerm";
  auto v = screen.View(t, in, host);
  EXPECT_EQ(screen.cache.Size(), 0u);
  EXPECT_NE(v.content.find("\x1b]1337;File=inline=1;"), std::string::npos);
  // The images go to the output writer separately, starting with ESC 7, which saves the cursor,
  // and then a control sequence. The literal is split so that the 7 is not read as part of the hex
  // escape.
  EXPECT_THAT(screen.frame_images->Take(), ::testing::StartsWith("\x1b" "7\x1b["));
}

}  // namespace
}  // namespace oru::ui::tui

namespace oru::ui::tui {
namespace {

// A turn folded by the adapter, drawn by the screen, written by the frame encoder and read back
// from a terminal emulator.
TEST(ScreenEndToEnd, TurnOnAn80x32Terminal) {
  AdapterModel m;
  m.projection.session_id = standard::SessionID("s1");
  // The clock stands 3 s after the start of the turn, the same span as the timestamp of
  // turn_failed, which is where the 00:00:03 below comes from.
  struct Host : AdapterHost {
    standard::Time Now() override { return kNow + std::chrono::seconds(3); }
  } ah;
  // Folds one event into the model. The event id is made from the type, so it is unique only as
  // long as each type is sent once, as it is here.
  auto ev = [&](std::string type, nlohmann::json payload, int at_ms = 0) {
    standard::EventEnvelope e;
    e.id = standard::EventID("evt-" + type);
    e.session_id = standard::SessionID("s1");
    e.turn_id = standard::TurnID("t1");
    e.cycle_id = standard::CycleID("c1");
    e.type = standard::EventType(type);
    e.timestamp = kNow + std::chrono::milliseconds(at_ms);
    e.payload = base::RawJson::FromJson(payload);
    ApplyEvent(m, ah, e);
  };
  standard::Message user;
  user.id = standard::MessageID("u1");
  user.content.push_back(standard::NewTextContent("list the files"));
  ev("turn_started", nlohmann::json::object());
  ev("user_message_committed", nlohmann::json(user));
  // The reply is streamed first; the committed message then carries the same text again and adds
  // the tool call.
  ev("model_text_delta", {{"data", {{"text", "Listing the files now."}}}}, 100);
  standard::AssistantMessage am;
  am.id = standard::MessageID("a1");
  am.content.push_back(standard::NewTextContent("Listing the files now."));
  am.content.push_back(standard::NewToolCallContent(
      "call_1", "bash", base::RawJson::Unchecked(R"({"command":"ls"})"), 0));
  ev("assistant_message_committed", nlohmann::json(am), 200);
  standard::ToolResult r;
  // The id ties the result to the tool call in the assistant message.
  r.call_id = "call_1";
  r.name = "bash";
  // The time shown is this duration and not the distance between the events: 1200 ms gives "Took
  // 1.2s", while the timestamps 200 and 1500 would give 1.3 s.
  r.duration_ms = 1200;
  r.content.push_back(standard::NewTextContent("a.txt\nb.txt\n"));
  ev("tool_result_committed", nlohmann::json(r), 1500);
  // The code before the colon is not shown, only the text after it, and the recovery value becomes
  // the hint line.
  ev("turn_failed", {{"error", "provider.timeout: upstream timed out"}, {"recovery", "retry"}}, 3000);

  Screen screen;
  ScreenHost host;
  ScreenInputs in = Inputs(80, 32);
  in.session_title = "files";
  termui::FrameEncoder enc(80, 32);
  testkit::VtermScreen vt(80, 32);
  vt.Feed(enc.Encode(screen.View(m.timeline, in, host)));
  std::string text = vt.Text();
  EXPECT_EQ(vt.Title(), "oru v1.2 · files");
  EXPECT_THAT(text, ::testing::HasSubstr("oru v1.2 (◕‿◕)"));
  EXPECT_THAT(text, ::testing::HasSubstr("  list the files"));
  EXPECT_THAT(text, ::testing::HasSubstr("   Listing the files now."));
  EXPECT_THAT(text, ::testing::HasSubstr("$ ls"));
  EXPECT_THAT(text, ::testing::HasSubstr("a.txt"));
  EXPECT_THAT(text, ::testing::HasSubstr("Took 1.2s"));
  EXPECT_THAT(text, ::testing::HasSubstr("  × upstream timed out"));
  EXPECT_THAT(text, ::testing::HasSubstr("    Hint: retry this message"));
  EXPECT_THAT(text, ::testing::HasSubstr("  oru in 00:00:03 "));
  EXPECT_THAT(text, ::testing::HasSubstr(" failed · 1 tools"));
  // The order on screen follows the transcript.
  EXPECT_LT(text.find("list the files"), text.find("Listing the files"));
  // The result of the tool, then the error, then the footer of the turn: comparing positions
  // catches a block drawn in the wrong place, which the checks for the text alone would miss.
  EXPECT_LT(text.find("$ ls"), text.find("upstream timed out"));
  EXPECT_LT(text.find("upstream timed out"), text.find("failed · 1 tools"));
}

}  // namespace
}  // namespace oru::ui::tui
