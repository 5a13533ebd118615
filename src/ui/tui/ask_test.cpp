#include "ui/tui/ask.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/termui/ansi.h"
#include "testkit/screen_golden.h"
#include "ui/tui/approval.h"
#include "ui/tui/internal/test_util.h"

namespace oru::ui::tui {
namespace {

using namespace std::chrono_literals;
using testing::ModelFixture;
namespace tu = platform::termui;

st::AskQuestion Q(std::string id, int options, bool multi = false) {
  st::AskQuestion q{.id = id, .question = "Pick for " + id, .multi_select = multi};
  for (int i = 0; i < options; ++i) q.options.push_back({.label = id + "-" + std::to_string(i)});
  return q;
}

// Runs keys ("name" or "name:typed") through a fresh form and returns the answers.
std::vector<st::AskAnswer> Answer(const std::vector<st::AskQuestion>& qs,
                                  std::vector<std::string> keys, AskFormState* out = nullptr) {
  AskFormState s;
  for (const auto& k : keys) {
    auto colon = k.find(':');
    std::string name = k.substr(0, colon);
    std::string typed = colon == std::string::npos ? "" : k.substr(colon + 1);
    AskFormKey(s, qs, name, typed);
  }
  if (out) *out = s;
  return AskAnswers(qs, s);
}

TEST(AskFormTest, KeysMoveMarkAndType) {
  // Enter at once: the first option, no free answer.
  auto a = Answer({Q("q", 3)}, {});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].selected, std::vector<std::string>{"q-0"});
  EXPECT_EQ(a[0].custom, "");

  // "up" wraps to the last option; j and k move.
  EXPECT_EQ(Answer({Q("q", 3)}, {"up"})[0].selected[0], "q-2");
  EXPECT_EQ(Answer({Q("q", 3)}, {"j", "j", "k"})[0].selected[0], "q-1");

  // Marks go out in option order, whatever order they were made in.
  a = Answer({Q("m", 3, true)}, {"down", "down", "space", "up", "up", "space"});
  EXPECT_EQ(a[0].selected, (std::vector<std::string>{"m-0", "m-2"}));
  EXPECT_TRUE(Answer({Q("m", 3, true)}, {})[0].selected.empty());

  // Without options the only field is the free answer: j and k type, up does nothing.
  a = Answer({Q("t", 0)}, {"j:j", "up", "k:k", "space", "x:x"});
  EXPECT_EQ(a[0].custom, "jk x");
  EXPECT_TRUE(a[0].selected.empty());
  // Only blanks are sent empty; backspace takes a whole character.
  EXPECT_EQ(Answer({Q("t", 0)}, {"space", "space"})[0].custom, "");
  EXPECT_EQ(Answer({Q("t", 0)}, {"a:a", "é:é", "backspace"})[0].custom, "a");
  // Terminal chatter is not typed in.
  EXPECT_EQ(Answer({Q("t", 0)}, {"[:[<0;12;7M"})[0].custom, "");

  // Fields: q1 options, q1 answer, q2 answer; tab wraps, shift+tab goes to the last.
  const std::vector<st::AskQuestion> two = {Q("a", 2), Q("b", 0)};
  EXPECT_EQ(AskFields(two).size(), 3u);
  AskFormState s;
  Answer(two, {"tab", "tab", "tab"}, &s);
  EXPECT_EQ(s.focus, 0);
  Answer(two, {"shift+tab", "z:z"}, &s);
  EXPECT_EQ(s.custom[1], "z");

  AskFormState o;
  EXPECT_FALSE(AskFormKey(o, {Q("q", 2)}, "x", "x").taken);  // letters on an option list
  EXPECT_FALSE(AskFormKey(o, {Q("q", 2)}, "left", "").taken);
  EXPECT_EQ(AskFormKey(o, {Q("q", 2)}, "enter", "").effect, AskKeyEffect::kSubmit);
}

TEST(AskFormTest, PasteAndTail) {
  EXPECT_EQ(AskPasteText("a\r\nb\tc\x01\x7f"
                         "d"),
            "a  b cd");
  const std::vector<st::AskQuestion> qs = {Q("a", 2), Q("b", 0)};
  AskFormState s;
  AskFormPaste(s, qs, "line one\nline two");
  EXPECT_EQ(s.custom[0], "line one line two");
  EXPECT_EQ(s.focus, 1);
  EXPECT_EQ(TruncateTail("hello world", 5), "world");
  EXPECT_EQ(TruncateTail("名前", 3), "前");
  EXPECT_EQ(TruncateTail("abc", 0), "");
}

TEST(AskFormTest, FifteenOptionsShowAWindowOfTwelve) {
  UiStyleCache cache;
  const UiStyles& st = cache.Get("dark", true);
  st::ApprovalRequest r;
  r.tool_name = "AskUserQuestion";
  r.risk = st::RiskLevel("low");
  r.questions = {Q("q", 15)};
  AskFormState s;
  s.Ensure(r.questions);
  s.cursor[0] = 13;
  std::string box = tu::StripEscapes(RenderAskDialog(r, s, 80, st));
  EXPECT_EQ(box.find("q-1 "), std::string::npos);
  EXPECT_NE(box.find("q-2 "), std::string::npos);
  EXPECT_NE(box.find("▸ q-13"), std::string::npos);
  EXPECT_EQ(box.find("q-14"), std::string::npos);
  EXPECT_NE(box.find("… (3 more options)"), std::string::npos);
  EXPECT_NE(box.find("↑/↓ choose · Tab type · Enter submit"), std::string::npos);

  // The whole form with its colours: a multiple choice scrolled to the cursor, with two marks
  // and a typed answer.
  r.questions = {Q("q", 15, true)};
  AskFormState g;
  g.Ensure(r.questions);
  g.cursor[0] = 13;
  g.chosen[0][3] = g.chosen[0][13] = true;
  g.custom[0] = "none of these";
  const std::string form = RenderAskDialog(r, g, 80, st);
  const std::string got = testkit::TextGolden(form, ApprovalDialogWidth(80));
  EXPECT_EQ(got, testkit::Golden(std::string(ORU_TUI_TESTDATA) + "/ask_15_options.txt", got));
}

TEST(AskFormTest, SubmitSendsTheAnswersWithTheApproval) {
  ModelFixture f;
  st::ApprovalRequest req;
  req.id = st::ApprovalID("ask-exe_1");
  req.session_id = st::SessionID("ses_a");
  req.tool_name = "AskUserQuestion";
  req.action = "ask_user";
  req.questions = {Q("db", 2), Q("note", 0)};
  f.RequestApproval(req);
  ASSERT_EQ(f.m->modal, "approval");
  f.clock.Advance(1s);
  f.Key("down");
  f.clock.Advance(50ms);
  f.Feed(tu::PasteMsg{"use\nit"});
  f.clock.Advance(50ms);
  f.Key("enter");  // right after a key: not taken yet
  EXPECT_TRUE(f.commands.sent.empty());
  f.clock.Advance(500ms);
  f.Key("enter");
  ASSERT_EQ(f.commands.sent.size(), 1u);
  auto j = nlohmann::json::parse(f.commands.sent[0].payload.Bytes());
  EXPECT_EQ(j["decision"], "allow");
  EXPECT_EQ(j["scope"], "once");
  EXPECT_EQ(j["answers"][0]["selected"][0], "db-1");
  EXPECT_EQ(j["answers"][0]["custom"], "use it");
  EXPECT_FALSE(j["answers"][1].contains("custom"));
  EXPECT_EQ(f.m->modal, "none");
}

}  // namespace
}  // namespace oru::ui::tui
