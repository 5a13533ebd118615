/*
 * Checks the approval dialog at two levels. The ApprovalKeysTest and ApprovalDialogTest cases call
 * the mapping and rendering functions directly on a request built by Request(), mostly with the
 * styling stripped by Plain. The ApprovalFlowTest cases put such a request into a whole model,
 * move a fake clock, press keys, and then look at the commands sent or the rows drawn. Time
 * matters only there: keys are dropped or taken depending on how long the dialog has been open and
 * how recently a key was pressed.
 */
#include "ui/tui/approval.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "platform/termui/ansi.h"
#include "platform/termui/text.h"
#include "testkit/screen_golden.h"
#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

using namespace std::chrono_literals;
using testing::ModelFixture;
namespace tu = platform::termui;

// An empty scope list does not mean that nothing may be allowed. It leaves the request
// unrestricted, and the tests then expect three buttons: allow once, allow for the session, and
// deny. A pattern scope is offered only when it is listed.
st::ApprovalRequest Request(std::vector<std::string> scopes = {}) {
  st::ApprovalRequest r;
  r.id = st::ApprovalID("approval-1");
  r.session_id = st::SessionID("ses_a");
  r.tool_call_id = "call-1";
  r.tool_name = "Bash";
  r.action = "execute_tool";
  r.risk = st::RiskLevel("high");
  r.arguments = base::RawJson::Unchecked(R"({"command":"ls"})");
  for (auto& s : scopes) r.allowed_scopes.emplace_back(s);
  return r;
}

std::string Plain(std::string_view s) { return tu::StripEscapes(s); }

// With no scopes given there are three buttons, so a stale selection of 4 is read as 4 mod 3 = 1,
// and "right" then moves it to 2. The movement keys wrap at both ends.
TEST(ApprovalKeysTest, DecisionScopeAndSelection) {
  const struct {
    std::vector<std::string> scopes;
    int selected;
    std::string key;
    bool taken;
    std::string answer;  // "decision/scope", empty for none
    // A letter key answers without moving the selection: "n" at 1 rejects and still reports 1,
    // although the deny button is at 2.
    int selected_after;
  } cases[] = {
      {{}, 0, "a", true, "allow/once", 0},
      {{}, 0, "y", true, "allow/once", 0},
      {{}, 0, "s", true, "allow/session", 0},
      {{}, 0, "f", true, "reject/once", 0},  // no "pattern" offered: f denies
      {{"once", "session", "pattern"}, 0, "f", true, "allow/pattern", 0},
      {{}, 1, "n", true, "reject/once", 1},
      {{}, 0, "r", true, "reject/once", 0},
      {{}, 0, "esc", true, "reject/once", 0},
      {{}, 0, "enter", true, "allow/once", 0},
      {{}, 1, "enter", true, "allow/session", 1},
      {{}, 2, "space", true, "reject/once", 2},
      {{}, 4, "right", true, "", 2},  // read modulo 3, then moved
      {{}, 0, "left", true, "", 2},
      {{}, 2, "tab", true, "", 0},
      {{}, 0, "shift+tab", true, "", 2},
      {{}, 0, "x", false, "", 0},
      {{}, 0, "up", false, "", 0},
      // Without "session" neither the button nor "s" is offered.
      {{"once"}, 0, "s", false, "", 0},
      {{"once"}, 1, "enter", true, "reject/once", 1},
      {{"once"}, 1, "right", true, "", 0},
      {{"session"}, 0, "a", false, "", 0},
      {{"session"}, 0, "enter", true, "allow/session", 0},
  };
  for (const auto& c : cases) {
    auto r = ApprovalDialogKey(c.key, Request(c.scopes), c.selected);
    const std::string what = c.key + " at " + std::to_string(c.selected);
    EXPECT_EQ(r.taken, c.taken) << what;
    // A missing answer becomes the empty string, which separates a key that was taken only to move
    // the selection ("right") from one that answered.
    EXPECT_EQ(r.answer ? r.answer->decision + "/" + r.answer->scope : "", c.answer) << what;
    EXPECT_EQ(r.selected, c.selected_after) << what;
  }
}

TEST(ApprovalDialogTest, GeometryHeaderAndButtons) {
  UiStyleCache cache;
  const UiStyles& st = cache.Get("dark", true);
  // The three points fit the available width less 8, held between 24 and 72: 60 gives 52, 200
  // stops at 72, and 20 gives 24, which is wider than the space available.
  for (auto [avail, width] : {std::pair{20, 24}, {200, 72}, {60, 52}}) {
    auto box = RenderApprovalDialog(Request(), 0, avail, "/w", st);
    // The top border stands for the whole box. It is measured in terminal columns because its
    // glyphs take several bytes each.
    auto first = box.substr(0, box.find('\n'));
    EXPECT_EQ(tu::StringWidth(first), width) << avail;
  }
  auto r = Request();
  r.tool_name = "read_file";
  // The full header needs 29 columns, so at 18 the "Tool:" and "Risk:" labels go and the remaining
  // 16 columns fit.
  EXPECT_EQ(Plain(ApprovalHeader(18, r, st)), "read_file [HIGH]");
  EXPECT_EQ(Plain(ApprovalHeader(40, r, st)), "Tool: read_file  Risk: [HIGH]");
  r.risk = st::RiskLevel("");
  // With only two columns the tool name is given up and the risk brackets stay, even around an
  // empty risk.
  EXPECT_EQ(Plain(ApprovalHeader(2, r, st)), "[]");

  // Each label gets two blanks of padding on both sides and two more separate the buttons: 9 + 2 +
  // 21 + 2 + 8 = 42 columns. Centred in 60, that leaves 9 in front, so "Allow" starts after 11
  // blanks. The -1 means that no button is recommended.
  EXPECT_EQ(Plain(RenderApprovalButtons({"Allow", "Allow for Session", "Deny"}, 0, 60, -1, st)),
            "           Allow      Allow for Session      Deny  ");
  // The longest label is 17 columns, 21 with padding, so at 18 the buttons are stacked without
  // padding and each is centred by itself: "Allow" gets (18 - 5) / 2 = 6 blanks.
  EXPECT_EQ(Plain(RenderApprovalButtons({"Allow", "Allow for Session", "Deny"}, 0, 18, -1, st)),
            "      Allow\nAllow for Session\n       Deny");
  // The recommended mark makes the label 19 columns long, one too many, so it is cut to 17
  // characters and an ellipsis.
  EXPECT_EQ(Plain(RenderApprovalButtons({"Allow", "Allow for Session", "Deny"}, 0, 18, 0, st)),
            "Allow (Recommende…\nAllow for Session\n       Deny");

  // Minutes are used only when the seconds divide evenly, so 90 stays in seconds rather than being
  // rounded.
  for (auto [s, words] : {std::pair<int64_t, std::string>{60, "1 minute"},
                          {90, "90 seconds"},
                          {120, "2 minutes"},
                          {1, "1 second"}}) {
    EXPECT_EQ(ApprovalDuration(s), words);
  }
  r = Request();
  r.recommendation = st::ApprovalRecommendation{.decision = st::kApprovalAsk};
  r.timeout_seconds = 60;
  // The second line combines the recommended decision with the timeout as worded by
  // ApprovalDuration. The text ends in a newline of its own.
  EXPECT_EQ(Plain(ApprovalRecommendation(60, r, st)),
            "Recommended: ask\nNo answer in 1 minute will ask this call automatically.\n");
}

// The buttons in one row, one per line with padding, and one per line without, the
// recommended label cut when even that does not fit.
TEST(ApprovalDialogTest, ButtonLayoutGoldens) {
  UiStyleCache cache;
  const UiStyles& st = cache.Get("dark", true);
  const struct {
    int available;
    int selected;
    const char* recommended;  // a decision, or empty for none
  } cases[] = {{96, 0, "allow"}, {40, 1, ""}, {20, 2, "allow"}};
  for (const auto& c : cases) {
    // The golden file is named by the available width alone, so a new case needs a width not used
    // yet or it would share another case's file.
    const std::string name = fmt::format("approval_{}.txt", c.available);
    SCOPED_TRACE(name);
    auto r = Request({"once", "session", "pattern"});
    r.description = "writes outside the project";
    // Without a recommendation the request also has no timeout, so this golden covers the dialog
    // with neither of them.
    if (*c.recommended) {
      r.recommendation = st::ApprovalRecommendation{.decision = st::ApprovalDecision(c.recommended),
                                                    .rationale = "only touches a scratch file"};
      r.timeout_seconds = 90;
    }
    const std::string box = RenderApprovalDialog(r, c.selected, c.available, "/w", st);
    const std::string got = testkit::TextGolden(box, ApprovalDialogWidth(c.available));
    EXPECT_EQ(got, testkit::Golden(std::string(ORU_TUI_TESTDATA) + "/" + name, got));
  }
}

TEST(ApprovalDialogTest, BodyLinesHintAndTail) {
  UiStyleCache cache;
  const UiStyles& st = cache.Get("dark", true);
  auto r = Request({"once", "session", "pattern"});
  std::string box = Plain(RenderApprovalDialog(r, 0, 80, "/w", st));
  EXPECT_NE(box.find("Call: $ ls"), std::string::npos) << box;
  EXPECT_NE(box.find("Args: {\"command\":\"ls\"}"), std::string::npos);
  // The key hint follows the offered scopes. The request below lists none, so there the part for
  // "f" must be gone.
  EXPECT_NE(box.find("a once · s session · f this file · Esc deny"), std::string::npos);

  r = Request();
  r.arguments = base::RawJson::Unchecked("{}");
  box = Plain(RenderApprovalDialog(r, 0, 80, "/w", st));
  // An empty argument object adds no "Args:" row at all.
  EXPECT_EQ(box.find("Args:"), std::string::npos);
  EXPECT_EQ(box.find("f this file"), std::string::npos);

  // Nothing of a long call is hidden: the arguments wrap, and escapes from the model are
  // dropped rather than reaching the terminal.
  std::string long_arg(300, 'x');
  // The command holds its escape as JSON text, which becomes a real control character only once
  // the arguments are decoded, while the description carries the raw byte. Both routes to the
  // terminal are covered.
  r.arguments = base::RawJson::Unchecked(R"({"command":"\u001b]0;pwn\u0007)" + long_arg + "\"}");
  r.description = "why\x1b[2J";
  std::string raw = RenderApprovalDialog(r, 0, 80, "/w", st);
  // This must look at the raw text, because Plain would strip the sequences and the check could
  // not fail. It looks for these two sequences and not for any escape byte, since the dialog's own
  // styling uses escapes too.
  EXPECT_EQ(raw.find("\x1b]"), std::string::npos);
  EXPECT_EQ(raw.find("\x1b[2J"), std::string::npos);
  box = Plain(raw);
  size_t xs = 0;
  for (char c : box) xs += c == 'x';
  // A lower bound, because the command feeds both the "Call:" and the "Args:" rows.
  EXPECT_GE(xs, 300u);

  // The call's title wraps too, at every width: its lines, frame and indent taken away, give
  // the whole command back.
  std::string command;
  // Numbered words, 159 characters in all, are too long for one row even in the widest box, and a
  // lost, repeated or swapped piece would show in the comparison.
  for (int i = 0; i < 40; ++i) command += fmt::format("{}w{:02}", i ? " " : "", i);
  r = Request();
  r.arguments = base::RawJson::Unchecked(R"({"command":")" + command + "\"}");
  for (int available : {20, 80, 200}) {
    box = Plain(RenderApprovalDialog(r, 0, available, "/w", st));
    const size_t from = box.find("Call: "), to = box.find("Args: ");
    ASSERT_NE(from, std::string::npos) << box;
    ASSERT_NE(to, std::string::npos) << box;
    const std::string call = box.substr(from + 6, to - from - 6);
    EXPECT_GT(std::count(call.begin(), call.end(), '\n'), 1) << available << "\n" << box;
    std::string joined, want = "$" + command;
    for (unsigned char c : call) {
      if (c > ' ' && c < 0x80) joined += static_cast<char>(c);  // not the blanks nor "│"
    }
    // Blanks at a wrap cannot be told from the padding of a row, so they are left out on both
    // sides.
    std::erase(want, ' ');
    EXPECT_EQ(joined, want) << available << "\n" << box;
  }

  // Trailing newlines do not count as lines: of the five lines, 2 to 5 are kept. Without a
  // transcript there is no separating empty line either.
  EXPECT_EQ(WithTranscriptTail("1\n2\n3\n4\n5\n\n", "a\nb"), "2\n3\n4\n5\n\n  a\n  b");
  EXPECT_EQ(WithTranscriptTail("", "a"), "  a");
}

struct ApprovalFlow : ModelFixture {
  void Request(const st::ApprovalRequest& req, int64_t seq = 1) { RequestApproval(req, seq); }
  // For flows that give exactly one answer. EXPECT records a failure but goes on, so the empty
  // check has to come before the first element is read. The null JSON returned then makes the
  // caller's comparison fail instead of crashing the test.
  nlohmann::json Sent() {
    EXPECT_EQ(commands.sent.size(), 1u);
    if (commands.sent.empty()) return {};
    EXPECT_EQ(commands.sent[0].type.String(), "approve");
    return nlohmann::json::parse(commands.sent[0].payload.Bytes());
  }
};

// The first press comes 100 ms after opening and is dropped, even when it denies. The second comes
// at 600 ms, after 500 ms without a key, and is taken. "S" shows that the model lower-cases a key
// before the dialog maps it.
TEST(ApprovalFlowTest, KeyAnswersAfterTheGraceAndTheDialogDraws) {
  const struct {
    std::string key;
    std::string decision, scope;
  } cases[] = {{"a", "allow", "once"},
               {"S", "allow", "session"},
               {"n", "reject", "once"},
               {"esc", "reject", "once"}};
  for (const auto& c : cases) {
    ApprovalFlow f;
    f.Request(::oru::ui::tui::Request());
    ASSERT_EQ(f.m->modal, "approval");
    EXPECT_NE(Plain(f.m->RenderModal(96, 30)).find("Allow for Session"), std::string::npos);
    f.clock.Advance(100ms);
    f.Key(c.key);  // dropped: the dialog is in its grace period
    EXPECT_TRUE(f.commands.sent.empty()) << c.key;
    f.clock.Advance(500ms);
    f.Key(c.key);
    auto j = f.Sent();
    EXPECT_EQ(j["decision"], c.decision) << c.key;
    EXPECT_EQ(j["scope"], c.scope) << c.key;
    EXPECT_EQ(j["approval_id"], "approval-1");
    EXPECT_EQ(f.m->modal, "none");
  }
}

// The lines above the dialog are the transcript's last ones, also when they come from several
// blocks of a long transcript.
TEST(ApprovalFlowTest, DialogShowsTheTranscriptsLastLines) {
  ApprovalFlow f;
  for (int i = 1; i <= 300; ++i) {
    TimelineBlock b;
    b.type = "user";
    b.id = "u" + std::to_string(i);
    b.content = "note " + std::to_string(i);
    f.m->timeline.AppendBlock(b);
  }
  f.Request(::oru::ui::tui::Request());
  const std::string shown = Plain(f.m->RenderModal(96, 60));
  const std::string above = shown.substr(0, shown.find("╭"));
  EXPECT_NE(above.find("note 300"), std::string::npos) << shown;
  EXPECT_NE(above.find("note 299"), std::string::npos) << shown;
  EXPECT_EQ(above.find("note 297"), std::string::npos) << shown;
  // Four transcript lines and the empty one, each ended by a newline before the row with the
  // frame's top corner.
  EXPECT_EQ(std::count(above.begin(), above.end(), '\n'), 5) << above;
}

// Two separate rules are at work. The grace period drops every answer, and after it a key that
// allows must still follow a pause, while a denial needs none. Twelve keys at 200 ms make 2.4 s,
// so the last ones fall after the grace and are stopped by the second rule alone.
TEST(ApprovalFlowTest, TypingThatRunsOnApprovesNothing) {
  ApprovalFlow f;
  f.Request(::oru::ui::tui::Request());
  // Typing at 200 ms a key runs on past the 1.5 s grace: no allowing key lands.
  for (int i = 0; i < 12; ++i) {
    f.clock.Advance(200ms);
    f.Key(i % 2 ? "y" : "a");
  }
  EXPECT_TRUE(f.commands.sent.empty());
  EXPECT_EQ(f.m->modal, "approval");
  f.clock.Advance(200ms);
  f.Key("enter");  // allows through the selected button: still too soon
  EXPECT_TRUE(f.commands.sent.empty());
  f.clock.Advance(200ms);
  f.Key("n");  // a denial is taken at once
  EXPECT_EQ(f.Sent()["decision"], "reject");
}

TEST(ApprovalFlowTest, NewRequestResetsSelectionAndGetsGrace) {
  ApprovalFlow f;
  f.Request(::oru::ui::tui::Request());
  f.clock.Advance(1s);
  f.Key("right");
  EXPECT_EQ(f.m->approval_selected, 1);
  auto second = ::oru::ui::tui::Request();
  second.id = st::ApprovalID("approval-2");
  f.Request(second, 2);
  // If the selection stayed at 1, Enter would allow the new call for the whole session on the
  // strength of a move made for the old one.
  EXPECT_EQ(f.m->approval_selected, 0);
  EXPECT_TRUE(f.m->dialogs.InGracePeriod(f.clock.Now()));
  f.clock.Advance(600ms);
  f.Key("a");
  EXPECT_EQ(f.Sent()["approval_id"], "approval-2");
}

// Unlike the request that replaces an unanswered one, this one arrives 100 ms after an answer and
// opens without a grace period. The pause rule still covers it: "a" comes 150 ms after the
// previous key and is dropped, while Esc right behind it is taken.
TEST(ApprovalFlowTest, QuickSecondRequestHasNoGraceYetCannotBeAllowedAtOnce) {
  ApprovalFlow f;
  f.Request(::oru::ui::tui::Request());
  f.clock.Advance(1s);
  f.Key("a");
  ASSERT_EQ(f.commands.sent.size(), 1u);
  f.clock.Advance(100ms);
  auto second = ::oru::ui::tui::Request();
  second.id = st::ApprovalID("approval-2");
  f.Request(second, 2);
  EXPECT_FALSE(f.m->dialogs.InGracePeriod(f.clock.Now()));
  f.clock.Advance(50ms);
  f.Key("a");  // the keystroke after the first answer: too soon to allow anything
  EXPECT_EQ(f.commands.sent.size(), 1u);
  f.Key("esc");
  ASSERT_EQ(f.commands.sent.size(), 2u);
  auto j = nlohmann::json::parse(f.commands.sent[1].payload.Bytes());
  EXPECT_EQ(j["approval_id"], "approval-2");
  EXPECT_EQ(j["decision"], "reject");
}

TEST(ApprovalDialogTest, RowsMadeOnDemandMatchTheWholeDialog) {
  UiStyleCache cache;
  const UiStyles& st = cache.Get("dark", true);
  // In the second text bytes and columns differ, with double-width characters, an accented letter
  // and a literal backslash, so a wrap that confuses the two would give different rows.
  std::string words, wide;
  for (int i = 0; words.size() < 20000; ++i) words += "word" + std::to_string(i % 97) + " ";
  for (int i = 0; wide.size() < 6000; ++i) wide += i % 7 ? "日本" : "é\\n x";
  // The cases are text that breaks at blanks, one unbroken run, wide characters, and raw newlines
  // inside a string. The last is joined by hand because dump() would escape the newlines.
  const std::string cases[] = {
      nlohmann::json{{"content", words}}.dump(),
      nlohmann::json{{"content", std::string(9000, 'x')}}.dump(),
      nlohmann::json{{"content", wide}}.dump(),
      "{\"a\":\"" + words.substr(0, 3000) + "\n\n" + words.substr(0, 3000) + "\"}",
  };
  for (const auto& args : cases) {
    auto r = Request();
    r.arguments = base::RawJson::Unchecked(args);
    const std::string box = RenderApprovalDialog(r, 0, 120, "/w", st);
    const auto whole = base::ascii::Split(box, '\n');
    // More than 60 rows keep the unsigned subtractions below from wrapping around and leave the
    // offset 40 well inside the dialog.
    ASSERT_GT(whole.size(), 60u);
    for (size_t from : {size_t{0}, size_t{3}, size_t{40}, whole.size() - 30, whole.size() - 5}) {
      // A new layout for each offset, so that rows made for an earlier window cannot help a later
      // one.
      ApprovalLayout layout(r, 0, 120, "/w", st);
      const auto rows = layout.Rows(from, 30);
      const size_t want = std::min<size_t>(30, whole.size() - from);
      ASSERT_EQ(rows.size(), want) << from;
      for (size_t i = 0; i < want; ++i) EXPECT_EQ(rows[i], whole[from + i]) << from + i;
      // Every row made so far is final, the last one too.
      const size_t made = layout.Ensure(0);
      // Ensure(0) asks for nothing more and so returns the number of rows made so far. Complete()
      // must agree with it in both directions.
      EXPECT_EQ(layout.Complete(), made == whole.size());
      const auto start = layout.Rows(0, made);
      for (size_t i = 0; i < made; ++i) ASSERT_EQ(start[i], whole[i]) << from << " " << i;
      // Rows asked for later, further down, come from the same wrapping.
      EXPECT_EQ(layout.Rows(whole.size() - 1, 5), std::vector<std::string>{std::string(whole.back())});
    }
  }
}

TEST(ApprovalFlowTest, TallDialogScrolls) {
  ApprovalFlow f;
  f.m->height = 14;
  auto r = ::oru::ui::tui::Request();
  r.arguments = base::RawJson::Unchecked("{\"command\":\"" + std::string(2000, 'x') + "\"}");
  f.Request(r);
  std::string top = Plain(f.m->RenderModal(96, 14));
  EXPECT_NE(top.find("Tool: Bash"), std::string::npos);
  EXPECT_EQ(top.find("Esc deny"), std::string::npos);
  // The grace period has to pass first, since keys pressed during it are dropped.
  f.clock.Advance(1s);
  for (int i = 0; i < 20; ++i) f.Key("pgdown");
  std::string bottom = Plain(f.m->RenderModal(96, 14));
  EXPECT_NE(bottom.find("Esc deny"), std::string::npos);
  EXPECT_TRUE(f.commands.sent.empty());
}


// Scrolled one row at a time, the windows show every row of the whole dialog, the transcript's
// last lines above it, and stop at its end.
TEST(ApprovalFlowTest, ScrollingReachesEveryRow) {
  ApprovalFlow f;
  f.m->height = 20;
  f.m->timeline.AppendBlock(TimelineBlock{.id = "u", .type = std::string(block::kUser),
                                          .content = "before the call"});
  auto r = ::oru::ui::tui::Request();
  std::string words;
  for (int i = 0; words.size() < 8000; ++i) words += "arg" + std::to_string(i) + " ";
  r.arguments = base::RawJson::FromJson(nlohmann::json{{"command", words}});
  f.Request(r);
  const std::string first = f.m->RenderModal(96, 20);
  const auto window = base::ascii::Split(first, '\n');
  const size_t rows = window.size();
  // Counts the transcript rows above the dialog. Only the dialog is indented by two, so the first
  // row starting with two blanks is its top border; the transcript text used here must not start
  // that way.
  size_t above = 0;
  while (above < rows && !window[above].starts_with("  ")) ++above;
  // Rows are compared with their escapes, so the expected dialog needs the same styles and working
  // directory as the model's.
  const auto& st = f.m->screen.styles.Get(f.m->config.theme, f.m->dark_background);
  std::vector<std::string> whole;
  for (size_t i = 0; i < above; ++i) whole.emplace_back(window[i]);
  const std::string box = RenderApprovalDialog(r, 0, 96, f.m->config.working_directory, st);
  for (auto l : base::ascii::Split(box, '\n')) whole.push_back("  " + std::string(l));
  ASSERT_GT(whole.size(), rows + 100);
  // Runs two steps past the last valid offset. With 200 rows and a window of 20, s goes up to 182
  // while the window stays at 180.
  for (size_t s = 0; s + rows <= whole.size() + 2; ++s) {
    f.m->modal_scroll = static_cast<int>(s);
    const std::string text = f.m->RenderModal(96, 20);
    const auto shown = base::ascii::Split(text, '\n');
    const size_t at = std::min(s, whole.size() - rows);
    ASSERT_EQ(shown.size(), rows) << s;
    for (size_t i = 0; i < rows; ++i) ASSERT_EQ(shown[i], whole[at + i]) << s << " " << i;
    // Drawing writes the limited offset back, so scrolling past the end leaves no hidden surplus
    // to undo before the view moves up again.
    EXPECT_EQ(f.m->modal_scroll, static_cast<int>(at));
  }
}

}  // namespace
}  // namespace oru::ui::tui
