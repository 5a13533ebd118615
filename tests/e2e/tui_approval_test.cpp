// Tool approval and the ask-user form on the built oru in a pty: what the user presses reaches
// the runtime, and typing that runs on into a fresh dialog approves nothing.
#include <sqlite3.h>
#include <vterm.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "store/database/sqlite.h"
#include "testkit/screen_golden.h"
#include "tui_fixture.h"

namespace oru::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::ChatReply;

// An allowing key counts only after this long without input since the dialog opened.
constexpr auto kQuiet = 425ms;
// A dialog that opens again this soon after it closed has no grace period.
constexpr auto kQuickReopen = 500ms;

class TerminalApproval : public TerminalUI {
 protected:
  void SetUp() override {
    TerminalUI::SetUp();
    std::ofstream(home_.Data() / "config.yaml", std::ios::app)
        << "security:\n"
           "  rules:\n"
           "    - {name: ask-first, match: {tools: [bash, Write]}, action: ask}\n";
  }

  // The payloads of the session's approval_resolved events, oldest first.
  std::vector<nlohmann::json> Resolved() {
    std::vector<nlohmann::json> out;
    auto db = store::database::Conn::Open((home_.Data() / "oru.db").string(), SQLITE_OPEN_READONLY);
    EXPECT_TRUE(db) << db.error().Message();
    if (!db) return out;
    auto read = (*db)->Query(
        base::Context::Background(),
        "SELECT payload FROM events WHERE type = 'approval_resolved' ORDER BY session_id, seq", {},
        [&](const store::database::Row& row) -> base::Result<void> {
          out.push_back(nlohmann::json::parse(row.Text(0)));
          return base::Ok();
        });
    EXPECT_TRUE(read) << read.error().Message();
    return out;
  }

  // The content of the tool message answering call_id in the request at index, if any.
  std::optional<std::string> ToolResult(size_t index, std::string_view call_id) {
    const auto sent = fake_->ChatRequests();
    if (index >= sent.size()) return std::nullopt;
    const auto body = nlohmann::json::parse(sent[index].body);
    for (const auto& m : body["messages"]) {
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call_id) {
        return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
      }
    }
    return std::nullopt;
  }

  // Waits until shown holds and then until the dialog has had kQuiet without input since: an
  // allowing key pressed after that is taken.
  static bool WaitQuiet(testkit::PtyTerminal& term,
                        const std::function<bool(testkit::VtermScreen&)>& shown) {
    if (!term.WaitFor(shown, 20s)) return false;
    std::this_thread::sleep_until(Clock::now() + kQuiet + 100ms);
    return true;
  }

  // The label of the highlighted approval button, or empty.
  static std::string SelectedButton(testkit::VtermScreen& s) {
    for (int r = 0; r < s.Rows(); ++r) {
      if (s.Row(r).find("Allow for Session") == std::string::npos) continue;
      std::string label;
      for (int c = 0; c < s.Cols(); ++c) {
        const auto cell = s.Cell(c, r);
        if (!cell.bg_default) label += cell.text.empty() ? std::string(" ") : cell.text;
      }
      return std::string(base::ascii::TrimSpace(label));
    }
    return "";
  }

  // The dialog's rows of a screen golden: from its top border to its bottom border.
  static std::string DialogGolden(testkit::VtermScreen& s) {
    std::istringstream in(testkit::ScreenGolden(s));
    std::string out, line;
    bool inside = false;
    while (std::getline(in, line)) {
      const bool text_row = line.starts_with("|");
      if (text_row && line.find("╭") != std::string::npos) inside = true;
      if (text_row && inside && !out.empty() && out.find("╰") != std::string::npos) break;
      if (inside) out += line + "\n";
    }
    return out;
  }
};

// Each answering key, one turn each: the session store records the decision and scope it gives,
// and the model gets what the call did only when it was allowed. The first dialog is also the
// golden of the dialog's screen area.
TEST_F(TerminalApproval, KeysReachTheRuntime) {
  struct Case {
    const char* what;
    std::string tool, args;
    std::string title;    // the dialog's call line
    int arrow;            // pressed first; 0 for none
    const char* selects;  // the button the arrow highlights
    uint32_t ch;          // the answering key: a character, or 0 for key
    int key;
    const char* decision;
    const char* scope;
    std::string ran;  // in the tool's result when the call ran
  };
  auto shell = [](int i) { return fmt::format(R"({{"command":"printf 'ran-%s' {}"}})", i); };
  auto printf_line = [](int i) { return fmt::format("Call: $ printf 'ran-%s' {}", i); };
  const Case cases[] = {
      {"a", "bash", shell(0), printf_line(0), 0, "", 'a', 0, "allow", "once", "ran-0"},
      {"s", "bash", shell(1), printf_line(1), 0, "", 's', 0, "allow", "session", "ran-1"},
      // A shell command names no file: "f" has no file to allow and denies.
      {"f", "bash", shell(2), printf_line(2), 0, "", 'f', 0, "reject", "once", "ran-2"},
      {"esc", "bash", shell(3), printf_line(3), 0, "", 0, VTERM_KEY_ESCAPE, "reject", "once",
       "ran-3"},
      {"right enter", "bash", shell(4), printf_line(4), VTERM_KEY_RIGHT, "Allow for Session", 0,
       VTERM_KEY_ENTER, "allow", "session", "ran-4"},
      {"left enter", "bash", shell(5), printf_line(5), VTERM_KEY_LEFT, "Deny (Recommended)", 0,
       VTERM_KEY_ENTER, "reject", "once", "ran-5"},
      {"f on a file", "Write", R"({"file_path":"row-6.txt","content":"ran-6"})",
       "Call: write row-6.txt", 0, "", 'f', 0, "allow", "pattern", "Successfully wrote"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    fake_->Reply(ChatReply()
                     .ToolCall(0, fmt::format("call_{}", i), cases[i].tool, cases[i].args)
                     .Finish("tool_calls"));
    fake_->Reply(ChatReply().Text(fmt::format("Finished row {}.", i)).Finish("stop"));
  }
  auto term = Open(100, 30);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    Submit(*term, fmt::format("row {}", i));
    ASSERT_TRUE(WaitQuiet(*term, Shows(c.title))) << Screen(*term);
    term->WithScreen([&](testkit::VtermScreen& s) { EXPECT_EQ(SelectedButton(s), "Allow"); });
    if (i == 0) {
      std::string got;
      term->WithScreen([&](testkit::VtermScreen& s) { got = DialogGolden(s); });
      EXPECT_EQ(got, testkit::Golden(std::string(ORU_E2E_TESTDATA) + "/approval_dialog.txt", got));
    }
    if (c.arrow) {
      term->TypeKey(c.arrow);
      ASSERT_TRUE(WaitQuiet(*term, [&](testkit::VtermScreen& s) {
        return SelectedButton(s) == c.selects;
      })) << Screen(*term);
    }
    if (c.ch) {
      term->TypeChar(c.ch);
    } else {
      term->TypeKey(c.key);
    }
    ASSERT_TRUE(term->WaitForText(fmt::format("Finished row {}.", i), 20s)) << Screen(*term);
    ASSERT_TRUE(term->WaitFor([](testkit::VtermScreen& s) {
      return !s.Title().ends_with(" · working");
    })) << Title(*term);
  }
  Quit(*term);

  const auto resolved = Resolved();
  ASSERT_EQ(resolved.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(resolved[i]["tool_call_id"], fmt::format("call_{}", i));
    EXPECT_EQ(resolved[i]["decision"], c.decision);
    EXPECT_EQ(resolved[i]["scope"], c.scope);
    const auto result = ToolResult(2 * i + 1, fmt::format("call_{}", i));
    ASSERT_TRUE(result) << "no tool result reached the model";
    const bool allowed = std::string_view(c.decision) == "allow";
    EXPECT_EQ(result->find(c.ran) != std::string::npos, allowed) << *result;
    EXPECT_EQ(result->find("rejected by user") == std::string::npos, allowed) << *result;
  }
}

// Typing that runs on while a request arrives: the keys that land in the grace period are
// dropped and keep it alive, and after it every allowing key follows another too closely to
// count. Nothing is approved and the call does not run; Esc then denies it.
TEST_F(TerminalApproval, TypingIntoAFreshDialogApprovesNothing) {
  fake_->Reply(ChatReply()
                   .Pause(std::chrono::milliseconds(500))
                   .ToolCall(0, "call_1", "bash", R"({"command":"printf 'ran-%s' 1"})")
                   .Finish("tool_calls"));
  fake_->Reply(ChatReply().Text("Refused.").Finish("stop"));
  auto term = Open(100, 30);
  Submit(*term, "run it");
  // The allowing keys, and the space that presses the selected "Allow", every 50 ms until the
  // dialog has been shown for well past its grace period.
  const std::string keys = "ays ";
  std::optional<Clock::time_point> shown;
  Clock::duration longest{};
  auto last = Clock::now();
  const auto give_up = last + 30s;
  for (size_t n = 0; !shown || Clock::now() < *shown + 3s; ++n) {
    ASSERT_LT(Clock::now(), give_up) << Screen(*term);
    term->TypeChar(static_cast<unsigned char>(keys[n % keys.size()]));
    const auto now = Clock::now();
    longest = std::max(longest, now - last);
    last = now;
    if (!shown && Screen(*term).find("Allow for Session") != std::string::npos) shown = now;
    std::this_thread::sleep_for(50ms);
  }
  const std::string screen = Screen(*term);
  const auto resolved = Resolved();
  const size_t requests = fake_->ChatRequests().size();
  if (longest >= kQuiet - 50ms && (!resolved.empty() || requests != 1)) {
    GTEST_SKIP() << "the typing paused for "
                 << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
                 << " ms: the machine is too busy for this test";
  }
  EXPECT_NE(screen.find("Allow for Session"), std::string::npos) << screen;
  EXPECT_TRUE(resolved.empty()) << resolved[0].dump();
  EXPECT_EQ(requests, 1u);

  term->TypeKey(VTERM_KEY_ESCAPE);
  ASSERT_TRUE(term->WaitForText("Refused.", 20s)) << Screen(*term);
  Quit(*term);
  const auto after = Resolved();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["decision"], "reject");
  const auto result = ToolResult(1, "call_1");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->find("ran-1"), std::string::npos) << *result;
}

// A second request that shows within 500 ms of the first one's close opens without a grace
// period: a denial pressed the moment it shows is taken.
TEST_F(TerminalApproval, SecondRequestRightAfterAnAnswerHasNoGrace) {
  fake_->Reply(ChatReply()
                   .ToolCall(0, "call_1", "bash", R"({"command":"printf 'ran-%s' 1"})")
                   .ToolCall(1, "call_2", "bash", R"({"command":"printf 'ran-%s' 2"})")
                   .Finish("tool_calls"));
  fake_->Reply(ChatReply().Text("Both refused.").Finish("stop"));
  auto term = Open(100, 30);
  Submit(*term, "run both");
  ASSERT_TRUE(WaitQuiet(*term, Shows("Call: $ printf 'ran-%s' 1"))) << Screen(*term);
  const auto answered = Clock::now();
  term->TypeKey(VTERM_KEY_ESCAPE);
  ASSERT_TRUE(term->WaitFor(Shows("Call: $ printf 'ran-%s' 2"), 20s)) << Screen(*term);
  // The program closed the first dialog after the key went out and opened the second before it
  // showed here: this bounds the time between them.
  const auto between = Clock::now() - answered;
  const bool quick = between < kQuickReopen - 50ms;
  if (!quick) {
    ASSERT_TRUE(WaitQuiet(*term, Shows("Call: $ printf 'ran-%s' 2")));
  }
  term->TypeKey(VTERM_KEY_ESCAPE);
  EXPECT_TRUE(term->WaitForText("Both refused.", 10s)) << Screen(*term);
  Quit(*term);
  const auto resolved = Resolved();
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_EQ(resolved[1]["tool_call_id"], "call_2");
  EXPECT_EQ(resolved[1]["decision"], "reject");
  if (!quick) {
    GTEST_SKIP() << "the second request took "
                 << std::chrono::duration_cast<std::chrono::milliseconds>(between).count()
                 << " ms to show: too long to tell whether it had a grace period";
  }
}

// The model asks through AskUserQuestion: an option moved to by keys, marks set with the space
// bar, a free answer typed and another pasted; Enter sends them, and the model gets them as the
// tool's result.
TEST_F(TerminalApproval, AskFormAnswersReachTheModel) {
  fake_->Reply(ChatReply()
                   .ToolCall(0, "call_1", "ToolSearch", R"({"query":"select:AskUserQuestion"})")
                   .Finish("tool_calls"));
  const nlohmann::json questions = {
      {{"id", "lang"},
       {"header", "Language"},
       {"question", "Which language?"},
       {"options", {{{"label", "Go (Recommended)"}}, {{"label", "Rust"}}, {{"label", "C++"}}}}},
      {{"id", "parts"},
       {"question", "Which parts?"},
       {"multi_select", true},
       {"options", {{{"label", "Logs"}}, {{"label", "Metrics"}}, {{"label", "Traces"}}}}}};
  fake_->Reply(
      ChatReply()
          .ToolCall(0, "call_2", "AskUserQuestion", nlohmann::json{{"questions", questions}}.dump())
          .Finish("tool_calls"));
  fake_->Reply(ChatReply().Text("Thanks for the answers.").Finish("stop"));
  auto term = Open(100, 40);
  Submit(*term, "ask me");
  // The form drops keys in its grace period: the first key waits it out.
  ASSERT_TRUE(WaitQuiet(*term, Shows("Which parts?"))) << Screen(*term);
  term->TypeKey(VTERM_KEY_DOWN);
  term->TypeKey(VTERM_KEY_DOWN);
  ASSERT_TRUE(term->WaitForText("▸ C++")) << Screen(*term);
  term->TypeKey(VTERM_KEY_TAB);
  // "j" and "k" move the cursor on an option list but are text in a free answer.
  for (char ch : std::string_view("just keep it")) term->TypeChar(static_cast<unsigned char>(ch));
  ASSERT_TRUE(term->WaitForText("answer: just keep it")) << Screen(*term);
  term->TypeKey(VTERM_KEY_TAB);
  term->TypeChar(' ');
  term->TypeKey(VTERM_KEY_DOWN);
  term->TypeKey(VTERM_KEY_DOWN);
  term->TypeChar(' ');
  ASSERT_TRUE(term->WaitForText("▸ [x] Traces")) << Screen(*term);
  EXPECT_NE(Screen(*term).find("[x] Logs"), std::string::npos) << Screen(*term);
  // A bracketed paste, as the terminal sends it: its line breaks and tab become spaces.
  term->WithScreen([](testkit::VtermScreen& s) { s.Paste("line one\nline two\tend"); });
  // Enter sends the form, an allowing answer: it waits until the typing has paused.
  ASSERT_TRUE(WaitQuiet(*term, Shows("answer: line one line two end"))) << Screen(*term);
  term->TypeKey(VTERM_KEY_ENTER);
  ASSERT_TRUE(term->WaitForText("Thanks for the answers.", 20s)) << Screen(*term);
  Quit(*term);

  const nlohmann::json want = {
      {{"id", "lang"}, {"selected", {"C++"}}, {"custom", "just keep it"}},
      {{"id", "parts"}, {"selected", {"Logs", "Traces"}}, {"custom", "line one line two end"}}};
  const auto resolved = Resolved();
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0]["decision"], "allow");
  EXPECT_EQ(resolved[0]["scope"], "once");
  EXPECT_EQ(resolved[0]["tool_call_id"], "call_2");
  EXPECT_EQ(resolved[0]["answers"], want) << resolved[0].dump();
  const auto result = ToolResult(2, "call_2");
  ASSERT_TRUE(result);
  const auto got = nlohmann::json::parse(*result, nullptr, false);
  EXPECT_EQ(got.value("answers", nlohmann::json()), want) << *result;
}

}  // namespace
}  // namespace oru::e2e
