/*
 * Drives the model with key presses on a clock that moves only when told to, and checks the
 * composer, the menus, the modal, the commands sent and whether the program quits. Each test
 * brings a ModelFixture into a starting state, then sends a string as one piece of typed text
 * through Type or a named key with modifiers through Key, whose returned messages Quits looks
 * through. The tables build a new fixture for each row, so no state leaks from one case to the
 * next. The largest table plays whole key sequences against a small settings facade and compares
 * the end state.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

using namespace std::chrono_literals;
using testing::ModelFixture;
using testing::Quits;
namespace tu = platform::termui;

// Puts the separator before every part but the first, so an empty list gives an empty string,
// which the tables use for "nothing expected".
std::string Joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(sep) : "") + parts[i];
  return out;
}

// Reads the message text out of a command. An object without "input" gives an empty string, while
// a payload that isn't JSON throws and fails the test.
std::string PayloadInput(const st::CommandEnvelope& env) {
  return nlohmann::json::parse(env.payload.Bytes()).value("input", "");
}

// Each string arrives as one piece of text, which is what lets "[c" be recognised; as two separate
// keys both characters would pass. The table covers both filters and plain text in one and several
// bytes.
TEST(KeyDispatchTest, TypedTextAndItsFilters) {
  struct Case {
    std::string typed;
    bool inserted;
  } cases[] = {
      {"a", true},
      {"名", true},
      {"[c", false},                    // a device-attributes reply without its ESC
      {"[<0;12;7M", false},             // a leaked mouse report
      {"\x1b[<0;1;2m[<0;3;4M", false},  // two of them
      {"x\ry", false},                  // a carriage return is a control
      {"\xef\xbf\xbd", false},          // a lone U+FFFD
      {"]11;rgb:0/0/0", false},         // an OSC reply
      {"hello", true},
  };
  for (const auto& tc : cases) {
    ModelFixture f;
    f.Type(tc.typed);
    // The filters drop or keep a text whole, so looking for an empty composer is enough.
    EXPECT_EQ(!f.m->composer.input.empty(), tc.inserted) << tc.typed;
  }
}

// Walks one text through the bindings, so each step starts from the state the last one left.
TEST(KeyDispatchTest, EditingBindings) {
  ModelFixture f;
  f.Type("ab");
  f.Key("j", tu::kModCtrl);  // line break
  f.Type("cd");
  EXPECT_EQ(f.m->composer.input, "ab\ncd");
  // The cursor stands at 5, the end of "ab\ncd". Two extending moves take it to 3 and select "cd".
  f.Key("left", tu::kModShift);
  f.Key("left", tu::kModShift);
  EXPECT_EQ(f.m->composer.SelectionText(), "cd");
  // A plain move drops the selection and steps from 3 to 2, the end of the first line, rather than
  // jumping to an edge of the selection.
  f.Key("left");
  EXPECT_FALSE(f.m->composer.HasSelection());
  EXPECT_EQ(f.m->composer.cursor_pos, 2u);
  f.Key("u", tu::kModCtrl);  // to the line start
  // Only "ab" goes, since the deletion stops at the cursor's line; the newline and the second line
  // stay.
  EXPECT_EQ(f.m->composer.input, "\ncd");
  f.Key("k", tu::kModCtrl);
  EXPECT_EQ(f.m->composer.input, "");
  f.Key("z", tu::kModAlt);  // nothing to undo after a clear
  EXPECT_EQ(f.m->composer.input, "");
}

// Up has two meanings, and the newline in the text decides between them. The first half walks the
// history and back, the second moves the cursor.
TEST(KeyDispatchTest, UpRecallsHistoryOnlyInAOneLineComposer) {
  ModelFixture f;
  f.m->composer.history = {"first", "second"};
  f.Type("draft");
  f.Key("up");
  EXPECT_EQ(f.m->composer.input, "second");
  f.Key("up");
  EXPECT_EQ(f.m->composer.input, "first");
  // The two steps take the index from 2 to 1 and then to 0, where the draft typed before the first
  // recall comes back.
  f.Key("down");
  f.Key("down");
  EXPECT_EQ(f.m->composer.input, "draft");
  // With the cursor at the end, offset 3, up keeps the column and lands behind "a" at offset 1.
  // The text is unchanged although there is history to recall.
  f.m->composer.SetText("a\nb");
  f.Key("up");
  EXPECT_EQ(f.m->composer.input, "a\nb");
  EXPECT_EQ(f.m->composer.cursor_pos, 1u);
}

// Crosses the text, the key and the state of the turn. The same "hi" becomes a queued follow-up, a
// steer or a new turn, and alt+enter while idle acts like enter.
TEST(KeyDispatchTest, SubmitTable) {
  struct Case {
    std::string text;
    bool running;
    std::string key;
    uint8_t mod;
    std::string want_type;  // empty: nothing sent
    std::string want_input;
  } cases[] = {
      {"  hi  ", false, "enter", 0, "submit_turn", "  hi  "},
      {"hi", true, "enter", 0, "queue_followup", "hi"},
      {"hi", true, "enter", tu::kModAlt, "steer", "hi"},
      {"hi", false, "enter", tu::kModAlt, "submit_turn", "hi"},
      {"//etc", false, "enter", 0, "submit_turn", "/etc"},
      {"/notacommand x", false, "enter", 0, "submit_turn", "/notacommand x"},
      {" \n ", false, "enter", 0, "", ""},
  };
  for (const auto& tc : cases) {
    ModelFixture f;
    f.m->composer.SetText(tc.text);
    if (tc.running) f.SetRunning();
    f.Key(tc.key, tc.mod);
    auto types = f.commands.Types();
    if (tc.want_type.empty()) {
      EXPECT_TRUE(types.empty()) << tc.text;
      // Blank text returns from Submit before anything is cleared, so the spaces stay in the
      // composer.
      EXPECT_EQ(f.m->composer.input, tc.text);
      continue;
    }
    // Fatal on purpose of the lines after it: they index the first command and would read past the
    // end if none was sent.
    ASSERT_EQ(types.size(), 1u) << tc.text;
    EXPECT_EQ(types[0], tc.want_type) << tc.text;
    EXPECT_EQ(PayloadInput(f.commands.sent[0]), tc.want_input) << tc.text;
    EXPECT_EQ(f.m->composer.input, "");
    // History holds what was typed and not what was sent: "//etc" is remembered with both slashes
    // while the payload has one.
    EXPECT_EQ(f.m->composer.history.back(), tc.text);
    // The run status is started only by a new turn; a message sent into a running one leaves it
    // alone.
    EXPECT_EQ(f.m->status.active, !tc.running) << tc.text;
  }
}

// Submit empties the composer before it looks for a model, so this guards the step that puts the
// text back. The warning has to be the last block.
TEST(KeyDispatchTest, SubmitWithoutModelKeepsTheText) {
  ModelFixture f;
  f.m->projection.model.reset();
  f.m->composer.SetText("hello");
  f.Key("enter");
  EXPECT_TRUE(f.commands.sent.empty());
  EXPECT_EQ(f.m->composer.input, "hello");
  EXPECT_EQ(f.m->timeline.blocks.back().type, "system");
  EXPECT_TRUE(f.m->timeline.blocks.back().content.starts_with("⚠ No model is configured"));
}

// Covers enter alone under the changed setting: it adds a line break and sends nothing.
TEST(KeyDispatchTest, SendKeySettingMakesEnterABreak) {
  ModelFixture f;
  f.m->config.send_key = "ctrl+enter";
  f.Type("a");
  f.Key("enter");
  EXPECT_EQ(f.m->composer.input, "a\n");
  EXPECT_TRUE(f.commands.sent.empty());
}

// Shell lines by their leading marks. One "!" is a normal command, two keep it out of the model's
// context, and a third belongs to the command itself, as "!!!ls" shows.
TEST(KeyDispatchTest, ShellLines) {
  struct Case {
    std::string text;
    std::string title;  // empty: the "cannot be empty" error
  } cases[] = {
      {"! ls -l", "$ ls -l"},
      {"!!ls", "$ ls · excluded from model context"},
      {"!! ls", "$ ls · excluded from model context"},
      {"!!!ls", "$ !ls · excluded from model context"},
      {"!", ""},
      {"!!", ""},
  };
  for (const auto& tc : cases) {
    ModelFixture f;
    f.m->composer.SetText(tc.text);
    f.Key("enter");
    // A shell line is not a runtime command, so the list of sent commands stays empty whether the
    // line runs or is refused.
    EXPECT_TRUE(f.commands.sent.empty());
    EXPECT_EQ(f.m->composer.input, "");
    if (tc.title.empty()) {
      // The refusal shows as the only block of the timeline, which also proves that no shell block
      // was opened for it.
      ASSERT_EQ(f.m->timeline.blocks.size(), 1u);
      EXPECT_EQ(f.m->timeline.blocks[0].content, "shell command cannot be empty");
      continue;
    }
    ASSERT_GE(f.m->timeline.blocks.size(), 1u);
    const auto& b = f.m->timeline.blocks[0];
    EXPECT_EQ(b.title, tc.title);
    EXPECT_EQ(b.tool_name, "bash");
    EXPECT_TRUE(b.id.starts_with("shell-"));
  }
}

// Two presses one second apart: the first aborts, the second leaves without waiting for the turn.
TEST(KeyDispatchTest, InterruptThenQuitWithinTheWindow) {
  ModelFixture f;
  f.SetRunning();
  f.Type("unsent words");
  auto first = f.Key("c", tu::kModCtrl);
  EXPECT_EQ(f.commands.Types(), std::vector<std::string>{"abort"});
  EXPECT_FALSE(Quits(first));
  // The interrupt is handled ahead of the branch that clears the composer, so the text survives
  // the first press.
  EXPECT_EQ(f.m->composer.input, "unsent words");
  f.clock.Advance(1s);
  auto second = f.Key("c", tu::kModCtrl);
  EXPECT_TRUE(Quits(second));
  EXPECT_EQ(f.commands.Types().size(), 1u);  // no pause on the way out
  // The draft is saved before leaving.
  ASSERT_EQ(f.drafts.saved.size(), 1u);
  EXPECT_EQ(f.drafts.saved[0].second, "unsent words");
}

// Two seconds are past the window, so the second press counts as a first one again.
TEST(KeyDispatchTest, InterruptAfterTheWindowAbortsAgain) {
  ModelFixture f;
  f.SetRunning();
  f.Key("c", tu::kModCtrl);
  f.clock.Advance(2s);
  auto again = f.Key("c", tu::kModCtrl);
  EXPECT_FALSE(Quits(again));
  EXPECT_EQ(f.commands.Types(), (std::vector<std::string>{"abort", "abort"}));
  // "esc" aborts every time and never quits.
  f.Key("esc");
  auto esc = f.Key("esc");
  EXPECT_FALSE(Quits(esc));
  // Two aborts from ctrl+c and one from each esc; a repeated esc is not a double press.
  EXPECT_EQ(f.commands.Types().size(), 4u);
}

// Without a turn there is nothing to interrupt: the first key clears the text and the next one, on
// an empty composer, quits with no command sent.
TEST(KeyDispatchTest, IdleInterruptClearsThenQuits) {
  ModelFixture f;
  f.Type("text");
  EXPECT_FALSE(Quits(f.Key("c", tu::kModCtrl)));
  EXPECT_EQ(f.m->composer.input, "");
  EXPECT_TRUE(Quits(f.Key("d", tu::kModCtrl)));
  EXPECT_TRUE(f.commands.sent.empty());

  // A second fixture, because the first has already quit. With confirmation on, the first key only
  // opens the question.
  ModelFixture confirm;
  confirm.m->config.confirm_on_quit = true;
  EXPECT_FALSE(Quits(confirm.Key("c", tu::kModCtrl)));
  ASSERT_EQ(confirm.m->menu.frames.size(), 2u);  // above the slash menu it returns to
  EXPECT_EQ(confirm.m->menu.frames.back().kind, "quit_confirm");
  // The second key is taken by the menu branch, where ctrl+d on the open question means yes.
  EXPECT_TRUE(Quits(confirm.Key("d", tu::kModCtrl)));
}

// Quitting in the middle of a turn takes two steps: the key sends a pause and notes the wish to
// leave, and the event that reports the pause ends the program.
TEST(KeyDispatchTest, QuitDuringATurnPausesAndLeavesOnPaused) {
  ModelFixture f;
  f.SetRunning();
  f.m->menu.frames.push_back({"slash", ""});  // from a menu "ctrl+d" quits instead of aborting
  f.Key("d", tu::kModCtrl);
  EXPECT_EQ(f.commands.Types(), std::vector<std::string>{"pause"});
  EXPECT_TRUE(f.m->pending_exit);
  // The event carries the session's own id and the first sequence number, as a real durable event
  // of this session would.
  st::EventEnvelope paused;
  paused.session_id = st::SessionID("ses_a");
  paused.type = st::EventType("turn_paused");
  paused.durability = st::kEventDurabilityDurable;
  paused.seq = 1;
  EXPECT_TRUE(Quits(f.Feed(SessionEventMsg{st::SessionID("ses_a"), paused, false})));
}

// When the pause is refused no paused event will follow from it. The wish to leave has to be
// withdrawn, or a later pause for another reason would end the program unasked.
TEST(KeyDispatchTest, RefusedPauseKeepsTheProgramRunning) {
  ModelFixture f;
  f.SetRunning();
  f.m->menu.frames.push_back({"slash", ""});
  f.commands.accept = false;
  f.Key("d", tu::kModCtrl);
  EXPECT_FALSE(f.m->pending_exit);
  EXPECT_EQ(f.m->timeline.blocks.back().type, "error");
}

// A shell call of session "ses_a" waiting for consent.
st::ApprovalRequest ShellApproval() {
  st::ApprovalRequest req;
  req.id = st::ApprovalID("approval-1");
  req.session_id = st::SessionID("ses_a");
  req.tool_name = "shell";
  req.action = "execute_tool";
  return req;
}

// A dialog that opens while the user is typing must not take the running keystrokes as its answer.
// The loop checks the grace before each key and sends "y", which must not approve anything.
TEST(KeyDispatchTest, KeysInADialogsGraceCountAsInput) {
  ModelFixture f;
  f.Type("a");  // typing is under way when the approval arrives
  f.RequestApproval(ShellApproval());
  ASSERT_EQ(f.m->modal, "approval");
  // Typing that runs on at 300 ms a key: each dropped key keeps the grace alive, so none of
  // them lands on the dialog before its 1.5 s are over.
  for (int i = 0; i < 4; ++i) {
    f.clock.Advance(300ms);
    EXPECT_TRUE(f.m->dialogs.InGracePeriod(f.clock.Now())) << i;
    f.Key("y");
  }
  // Four steps of 300 ms made 1.2 s; this fifth one reaches exactly 1.5 s, where the grace no
  // longer holds.
  f.clock.Advance(300ms);  // 1.5 s after opening: the grace is over
  EXPECT_FALSE(f.m->dialogs.InGracePeriod(f.clock.Now()));
  EXPECT_TRUE(f.commands.sent.empty());
}

// With 100 rows and a height of 30 the last top row is 70. The view follows the bottom at first,
// so one step up gives 69.
TEST(KeyDispatchTest, ScrollKeysMoveTheWindowOnly) {
  ModelFixture f;
  f.m->screen.scroll.total = 100;
  f.m->height = 30;
  f.Key("up", tu::kModShift);
  EXPECT_EQ(f.m->screen.scroll.top, 69);
  EXPECT_FALSE(f.m->screen.scroll.follow);
  EXPECT_TRUE(f.m->scroll_only);
  f.Key("end", tu::kModShift);
  EXPECT_TRUE(f.m->screen.scroll.follow);
  // Ten rows fit in the window, so the last top row is 0. A page up is clamped there, and since
  // top and bottom are then the same, following stays on.
  f.m->screen.scroll.total = 10;
  f.Key("pgup", tu::kModShift);
  EXPECT_EQ(f.m->screen.scroll.top, 0);
  EXPECT_TRUE(f.m->screen.scroll.follow);
}

// The callback sits inside the command that the key returns, so the count also shows that the
// fixture runs that command.
TEST(KeyDispatchTest, CtrlZSuspendsThroughTheProgram) {
  ModelFixture f;
  int suspended = 0;
  f.m->suspend_terminal = [&] { ++suspended; };
  f.Key("z", tu::kModCtrl);
  EXPECT_EQ(suspended, 1);
  f.m->suspend_terminal = nullptr;
  f.Key("z", tu::kModCtrl);  // without a terminal to suspend: nothing
  EXPECT_EQ(suspended, 1);
}

// The facade as the menus of the key table need it: a snapshot with two models and two
// sessions, patches taken into it, deletions recorded.
class KeyTableFacade final : public SettingsService,
                             public SettingsMutationService,
                             public SessionAdmin {
 public:
  // Two of each is the least the rows need: "ses_a" is the session the user is in and cannot be
  // deleted, "ses_b" can, and enabling both models gives the "2 enabled" notice.
  KeyTableFacade() {
    snap.providers = {{.id = "fake", .name = "Fake", .configured = true}};
    for (const char* id : {"m1", "m2"}) {
      st::Model m;
      m.ref.provider_id = st::ProviderID("fake");
      m.ref.model_id = st::ModelID(id);
      snap.models.push_back(m);
    }
    for (const char* id : {"ses_a", "ses_b"}) {
      st::Session s;
      s.id = st::SessionID(id);
      s.title = std::string("Title of ") + id;
      snap.sessions.push_back(s);
    }
  }
  base::Result<SettingsSnapshot> Snapshot(const base::Context&) override { return snap; }
  base::Result<SettingsSnapshot> ApplySettings(const base::Context&,
                                               const SettingsPatch& p) override {
    // Only the scoped models of a patch are taken over; its other fields are ignored.
    if (p.scoped_models) snap.scoped_models = *p.scoped_models;
    return snap;
  }
  base::Result<void> DeleteSession(const base::Context&, const st::SessionID& id) override {
    // Records the id and leaves the snapshot as it was, so the rows check the request to delete
    // and not a shorter list.
    deleted.push_back(id.String());
    return base::Ok();
  }
  SettingsSnapshot snap;
  std::vector<std::string> deleted;
};

// Key sequences across the composer, the menus and the modals: where each key goes, from the
// state a row starts in.
TEST(KeyDispatchTest, KeySequencesAcrossComposerMenusAndModals) {
  // One row: the starting states, the keys, then the end state to expect. Fields with defaults can
  // be left off, so a short row also asserts that no modal is open, nothing was sent and the
  // program did not quit.
  struct Case {
    std::string start;              // "", or states joined by "+" (see below)
    std::vector<std::string> keys;  // key texts; "+2s" lets the clock run
    std::string composer;
    std::string menus;  // frame kinds, bottom first, joined by ">"
    std::string modal = "none";
    std::string sent;  // runtime commands, joined by ","; "approve" with its decision
    bool quits = false;
    std::string shown;    // the top frame's notice or a block of the transcript
    std::string deleted;  // the session deleted
  };
  // clang-format off
  const Case cases[] = {
      // Composer.
      {"", {"h", "i", "esc"}, "hi", ""},
      {"running", {"h", "i", "esc", "esc"}, "hi", "", "none", "abort,abort"},
      {"", {"h", "i", "ctrl+c"}, "", ""},
      {"", {"h", "i", "ctrl+c", "ctrl+c"}, "", "", "none", "", true},
      {"", {"ctrl+d"}, "", "", "none", "", true},
      {"confirm", {"ctrl+c"}, "", "slash>quit_confirm"},
      {"confirm", {"ctrl+c", "ctrl+c"}, "", "", "none", "", true},
      {"confirm", {"ctrl+d", "esc"}, "", ""},
      {"running", {"h", "ctrl+c", "ctrl+c"}, "h", "", "none", "abort", true},
      {"running", {"ctrl+c", "+2s", "ctrl+c"}, "", "", "none", "abort,abort"},
      {"history", {"up"}, "second", ""},
      {"history", {"up", "up", "down"}, "second", ""},
      // The slash popup.
      {"", {"/"}, "/", "slash"},
      {"", {"a", "/"}, "a/", ""},
      {"", {"/", "n", "e", "w", " "}, "/new ", "slash"},
      {"", {"/", "n", "e", "w", " ", "x"}, "/new x", ""},
      {"", {"/", "h"}, "/h", "slash"},
      {"", {"/", "s", "e", "t", "t", "tab"}, "/settings", "slash"},
      {"history", {"/", "up", "down"}, "/", "slash"},
      {"", {"/", "ctrl+k"}, "", ""},
      {"", {"/", "esc"}, "/", ""},
      {"", {"/", "ctrl+c"}, "", ""},
      {"", {"/", "h", "shift+enter"}, "/h\n", ""},
      {"running", {"/", "ctrl+c"}, "/", "", "none", "abort"},
      {"running", {"/", "ctrl+d"}, "", "", "none", ""},
      // Nested menus: Esc pops one level; the slash menu below a menu opened from it gives way
      // to typing.
      {"settings", {}, "", "slash>settings"},
      {"settings", {"esc"}, "", "slash"},
      {"settings", {"esc", "esc"}, "", ""},
      {"settings", {"esc", "x"}, "x", ""},
      {"settings", {"esc", "backspace"}, "", ""},
      {"settings", {"x"}, "", "slash>settings"},
      {"settings", {"ctrl+c"}, "", "", "none", "", true},
      {"settings", {"shift+enter"}, "\n", ""},
      // The scoped-models editor and the session picker keep keys of their own.
      {"scoped", {"ctrl+a", "ctrl+s"}, "", "", "none", "", false,
       "✓ Saved scoped models (2 enabled)"},
      {"scoped", {"enter", "esc"}, "", ""},
      {"scoped", {" "}, "", "slash>scoped_models"},
      {"session", {"delete"}, "", "slash>session", "none", "", false,
       "Cannot delete the session you are in"},
      {"session", {"down", "delete"}, "", "slash>session", "none", "", false,
       "Press delete again to remove \"Title of ses_b\""},
      {"session", {"down", "delete", "delete"}, "", "", "none", "", false, "", "ses_b"},
      {"session", {"down", "delete", "up", "delete"}, "", "slash>session", "none", "", false,
       "Cannot delete the session you are in"},
      // Modals take the keys first; a dialog drops them while fresh.
      {"approval", {"enter"}, "", "", "approval"},
      {"approval", {"+2s", "enter"}, "", "", "none", "approve/allow"},
      {"approval", {"+2s", "esc"}, "", "", "none", "approve/reject"},
      {"approval", {"+2s", "x", "/"}, "", "", "approval"},
      {"running+approval", {"+2s", "ctrl+c", "ctrl+d"}, "", "", "approval"},
      {"slash+approval", {"+2s", "esc"}, "/", "slash", "none", "approve/reject"},
      {"artifact", {"up", "x"}, "", "", "artifact"},
      {"artifact", {"esc"}, "", ""},
      {"running+auth", {"+2s", "k", "ctrl+c"}, "", "", "none", ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    std::string trace = c.start + ":";
    for (const auto& k : c.keys) trace += " " + k;
    // Names the row in a failure message, for example "settings: esc x", as all rows share the
    // same checks.
    SCOPED_TRACE(trace);
    ModelFixture f;
    KeyTableFacade facade;
    f.m->settings = &facade;
    // Gives the menus their models and sessions before a row opens one.
    f.m->AdoptSettingsSnapshot(facade.snap);
    bool quits = false;
    // Notes a quit from any step of the sequence, not only the last. Of the returned messages only
    // a session deletion is fed back to the model, which needs it to finish the deletion.
    auto feed = [&](std::vector<Msg> msgs) {
      quits |= Quits(msgs);
      for (const auto& msg : msgs) {
        if (std::any_cast<SessionDeletedMsg>(&msg)) f.Feed(msg);
      }
    };
    // Opens a menu the way a user does, by sending its command line with enter, so these rows also
    // pass through Submit.
    auto submit = [&](std::string line) {
      f.m->composer.SetText(std::move(line));
      feed(f.Key("enter"));
    };
    // The states apply from left to right, and the order counts: in "slash+approval" the slash is
    // typed while the composer still gets keys, and the dialog then opens above the menu.
    for (std::string_view state : base::ascii::Split(c.start, '+')) {
      if (state == "running") f.SetRunning();
      if (state == "confirm") f.m->config.confirm_on_quit = true;
      if (state == "history") f.m->composer.history = {"first", "second"};
      if (state == "settings") submit("/settings");
      if (state == "scoped") submit("/scoped-models");
      if (state == "session") submit("/resume");
      if (state == "slash") f.Type("/");
      if (state == "artifact") submit("/diff art-1");
      if (state == "auth") f.m->modal = "provider_auth";
      if (state == "approval") f.RequestApproval(ShellApproval());
    }
    f.m->SyncModals();
    for (const auto& k : c.keys) {
      // Has to be tested before the chords, because it contains a plus as well and would be read
      // as a key named "2s".
      if (k == "+2s") {
        f.clock.Advance(2s);
      } else if (k.size() > 1 && k.find('+') != std::string::npos) {
        // Splits at the last plus: "shift+enter" gives the modifier "shift" and the key "enter".
        const size_t plus = k.rfind('+');
        uint8_t mod = 0;
        for (std::string_view m : base::ascii::Split(k.substr(0, plus), '+')) {
          // Whatever is neither "ctrl" nor "alt" counts as shift, so a misspelt modifier in a row
          // would not be noticed here.
          mod |= m == "ctrl" ? tu::kModCtrl : m == "alt" ? tu::kModAlt : tu::kModShift;
        }
        feed(f.Key(k.substr(plus + 1), mod));
      } else if (k.size() == 1) {
        // A single character is typed as text; longer names such as "esc" or "tab" are sent as
        // keys in the branch below.
        f.Type(k);
      } else {
        feed(f.Key(k));
      }
    }
    EXPECT_EQ(f.m->composer.input, c.composer);
    std::vector<std::string> kinds;
    for (const auto& frame : f.m->menu.frames) kinds.push_back(frame.kind);
    EXPECT_EQ(Joined(kinds, ">"), c.menus);
    EXPECT_EQ(f.m->modal, c.modal);
    std::vector<std::string> sent;
    for (const auto& env : f.commands.sent) {
      sent.push_back(env.type.String());
      // Both answers to an approval travel under the same command type, so the decision is added:
      // esc shows up as "approve/reject".
      if (sent.back() == "approve") {
        sent.back() += "/" + nlohmann::json::parse(env.payload.Bytes()).value("decision", "");
      }
    }
    EXPECT_EQ(Joined(sent, ","), c.sent);
    EXPECT_EQ(quits, c.quits);
    EXPECT_EQ(Joined(facade.deleted, ","), c.deleted);
    if (!c.shown.empty()) {
      // The notice may sit on the top menu or, once the menus are closed, in the transcript, as
      // after saving the scoped models. There is no current frame when no menu is open, hence the
      // null check.
      const MenuFrame* top = f.m->menu.Current();
      bool shown = top && top->notice == c.shown;
      for (const auto& b : f.m->timeline.blocks) shown |= b.content == c.shown;
      EXPECT_TRUE(shown) << c.shown;
    }
  }
}

// Two commands sent at the same instant still need different ids, so the stamp cannot be the bare
// clock time.
TEST(CommandIDTest, IdsOnlyGrowWhenTheClockStandsStill) {
  ModelFixture f;
  testing::Run(f.m->SendCommand(st::CommandType("abort")));
  testing::Run(f.m->SendCommand(st::CommandType("abort")));
  ASSERT_EQ(f.commands.sent.size(), 2u);
  EXPECT_NE(f.commands.sent[0].id, f.commands.sent[1].id);
  auto t = f.clock.Now();
  // The stamps are drawn in this order. The second repeats the same time and the third goes one
  // second back, yet each has to be larger than the one before.
  int64_t a = NextIDStamp(t), b = NextIDStamp(t), c = NextIDStamp(t - 1s);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

}  // namespace
}  // namespace oru::ui::tui
