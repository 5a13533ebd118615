// Runs the built oru on a pty through a few terminal UI scenarios and records, for each, every
// byte oru wrote and, at marked points, the screen libvterm shows, so that another terminal
// emulator can replay the bytes and be held to the same screens.
//
// Usage: oru_interop_record_tui DIR. Writes DIR/<scenario>.out (the bytes) and
// DIR/<scenario>.json: {"cols", "rows", "steps": [...]}, each step at a byte offset "at": either
// {"resize": [cols, rows]} or {"label", "rows": [text per row, trailing blanks cut],
// "ends": [column after each row's last non-blank cell], "cursor": [row, col], "alt"}. Exits 1 with
// the screen when a scenario does not go as planned.
#include <sys/wait.h>
#include <vterm.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "oru_process.h"
#include "testkit/fake_openai_chat.h"
#include "testkit/pty_terminal.h"

namespace oru::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::ChatReply;

// A scenario going wrong; its message says where and shows the screen.
struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Recording {
 public:
  Recording(std::string name, int cols, int rows)
      : name_(std::move(name)), cols_(cols), rows_(rows) {
    auto fake = testkit::FakeOpenAIChat::Start();
    if (!fake) throw Failed(fake.error().Message());
    fake_ = std::move(*fake);
    fake_->RequireKey("test-key");
    home_.WriteConfig(fake_->BaseURL());
  }

  testkit::FakeOpenAIChat& Fake() { return *fake_; }
  const OruHome& Home() const { return home_; }

  // oru on the pty in the home's work folder, up to its empty composer and its model line.
  void Open() {
    std::vector<std::string> env = {"TERM=xterm-256color"};
    for (const auto& [key, value] : home_.Env()) env.push_back(key + "=" + value);
    term_ = std::make_unique<testkit::PtyTerminal>(cols_, rows_);
    auto started = term_->Start(
        {"/bin/sh", "-c", "cd '" + home_.Work().string() + "' && exec '" + OruBinary() + "'"}, env);
    if (!started) throw Failed(started.error().Message());
    Expect("What do you want to build?");
    Expect("fake-chat");
  }

  void Expect(std::string_view text) {
    if (!term_->WaitForText(text)) Fail(fmt::format("never showed \"{}\"", text));
  }
  void Submit(std::string_view text) {
    term_->SendBytes(text);
    term_->TypeKey(VTERM_KEY_ENTER);
  }
  void Type(std::string_view text) { term_->SendBytes(text); }

  // Waits until oru has written nothing for a while: a frame it owes (after a resize, say) is
  // then on the screen.
  void Settle() {
    size_t seen = term_->Output().size();
    auto quiet_since = std::chrono::steady_clock::now();
    const auto deadline = quiet_since + 5s;
    while (std::chrono::steady_clock::now() - quiet_since < 300ms) {
      if (std::chrono::steady_clock::now() > deadline) Fail("kept writing");
      std::this_thread::sleep_for(20ms);
      if (size_t now = term_->Output().size(); now != seen) {
        seen = now;
        quiet_since = std::chrono::steady_clock::now();
      }
    }
  }

  // The screen now, with the number of bytes it had taken: read again until no byte arrived
  // in between, since the reader feeds the screen and the output under one lock.
  void Snapshot(std::string label) {
    for (;;) {
      const size_t at = term_->Output().size();
      json step = {{"at", at}, {"label", label}};
      term_->WithScreen([&](testkit::VtermScreen& s) {
        json rows = json::array();
        json ends = json::array();
        for (int r = 0; r < s.Rows(); ++r) {
          rows.push_back(s.Row(r));
          // Where the row's last non-blank cell ends: the text alone would not show a
          // character that took another number of columns.
          int end = 0;
          for (int c = 0; c < s.Cols(); ++c) {
            const auto cell = s.Cell(c, r);
            if (!cell.text.empty() && cell.text != " ") end = c + cell.width;
          }
          ends.push_back(end);
        }
        step["rows"] = std::move(rows);
        step["ends"] = std::move(ends);
        step["cursor"] = {s.CursorRow(), s.CursorCol()};
        step["alt"] = s.AltScreen();
      });
      if (term_->Output().size() == at) {
        steps_.push_back(std::move(step));
        return;
      }
    }
  }

  void Resize(int cols, int rows) {
    steps_.push_back({{"at", term_->Resize(cols, rows)}, {"resize", {cols, rows}}});
    if (!term_->WaitFor([&](testkit::VtermScreen& s) { return s.Cols() == cols; })) {
      Fail("the screen kept its size");
    }
    Settle();
  }

  // Two ctrl+c end oru with code 0.
  void Quit() {
    term_->TypeChar('c', VTERM_MOD_CTRL);
    term_->TypeChar('c', VTERM_MOD_CTRL);
    const int status = term_->Wait(10s);
    if (status == -1) Fail("did not end");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail(fmt::format("ended with {}", status));
  }

  void Save(const std::filesystem::path& dir) const {
    std::ofstream(dir / (name_ + ".out"), std::ios::binary) << term_->Output();
    std::ofstream(dir / (name_ + ".json"))
        << json{{"cols", cols_}, {"rows", rows_}, {"steps", steps_}}.dump(1);
  }

  [[noreturn]] void Fail(std::string_view why) {
    std::string screen;
    term_->WithScreen([&](testkit::VtermScreen& s) { screen = s.Text(); });
    throw Failed(fmt::format("{}: oru {}; the screen:\n{}", name_, why, screen));
  }

 private:
  std::string name_;
  int cols_, rows_;
  OruHome home_;
  std::unique_ptr<testkit::FakeOpenAIChat> fake_;
  std::unique_ptr<testkit::PtyTerminal> term_;
  json steps_ = json::array();
};

// Wide and combining text, in the composer and in an answer.
constexpr std::string_view kWide = "漢字テスト 😀 ok, cafe\u0301 n\u0303a\u0308";

// The start screen at the smallest usual size, text with wide characters typed into the
// composer, and the normal screen left behind when oru ends without a turn.
void StartScreen(Recording& rec) {
  rec.Open();
  rec.Snapshot("start screen");
  rec.Type(kWide);
  rec.Expect("ok, cafe");
  rec.Settle();
  rec.Snapshot("wide text in the composer");
  rec.Quit();
  rec.Snapshot("after quitting");
}

// A session of several turns: a streamed Markdown answer, a tool card, wide characters in an
// answer, two resizes, and the resume hint on the normal screen.
void Conversation(Recording& rec) {
  std::ofstream(rec.Home().Work() / "notes.txt") << "alpha\nbeta\n";
  rec.Fake().Reply(ChatReply()
                       .Text("Here are the **sizes**:\n\n| Name | Size |\n|---")
                       .Pause(base::Duration(300ms))
                       .Text("---|------|\n| alpha | 1 |\n| 漢字 | 22 |\n\n```python\n")
                       .Pause(base::Duration(300ms))
                       .Text("def greet(name):\n    return name\n```\n\nAll done.")
                       .Finish("stop"));
  rec.Fake().Reply(ChatReply()
                       .Text("Let me read it.")
                       .ToolCall(0, "call_1", "Read", R"({"file_path":"notes.txt"})")
                       .Finish("tool_calls"));
  rec.Fake().Reply(ChatReply().Text("The file has *two* lines.").Finish("stop"));
  // The long line wraps where a wide character meets the right edge at some width.
  std::string wide_answer = "Wide: " + std::string(kWide) + "\n\n";
  for (int i = 0; i < 90; ++i) wide_answer += "あ";
  rec.Fake().Reply(ChatReply().Text(wide_answer).Finish("stop"));
  rec.Open();
  rec.Snapshot("start screen");
  rec.Submit("show a table");
  rec.Expect("Here are the sizes:");
  rec.Snapshot("streaming");
  rec.Expect("All done.");
  rec.Expect("fake-chat via fake in");
  rec.Snapshot("markdown answer");
  rec.Submit("count the lines");
  rec.Expect("The file has two lines.");
  rec.Expect("1 tools");
  rec.Snapshot("tool card");
  rec.Submit("wide text");
  rec.Expect("Wide: 漢字");
  rec.Settle();
  rec.Snapshot("wide answer");
  rec.Resize(80, 24);
  rec.Snapshot("narrower");
  rec.Resize(120, 36);
  rec.Snapshot("wider");
  rec.Quit();
  rec.Snapshot("resume hint");
}

int Main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  struct Scenario {
    const char* name;
    int cols, rows;
    void (*run)(Recording&);
  } scenarios[] = {{"start", 80, 24, StartScreen}, {"conversation", 100, 30, Conversation}};
  try {
    for (const auto& s : scenarios) {
      Recording rec(s.name, s.cols, s.rows);
      s.run(rec);
      rec.Save(dir);
    }
  } catch (const Failed& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace oru::e2e

int main(int argc, char** argv) { return oru::e2e::Main(argc, argv); }
