#include "platform/termui/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/channel.h"
#include "platform/termui/widgets.h"
#include "testkit/eventually.h"

namespace oru::platform::termui {
namespace {

using namespace std::chrono_literals;

class CaptureWriter : public Writer {
 public:
  base::Result<size_t> Write(std::string_view b) override {
    std::lock_guard lk(mu_);
    writes_.emplace_back(b);
    return b.size();
  }
  std::vector<std::string> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }
  std::string All() {
    std::string out;
    for (auto& w : Writes()) out += w;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

struct TickedMsg {
  int n;
};
struct NoteMsg {
  std::string text;
};

// A model whose reactions the test sets; every message it sees is reported on seen.
class TestModel : public Model {
 public:
  std::function<Cmd()> init = [] { return nullptr; };
  std::function<Cmd(const Msg&)> update = [](const Msg&) -> Cmd { return nullptr; };
  base::Channel<std::string> seen{1024};
  std::string content = "hello";
  bool alt_screen = false;

  Cmd Init() override { return init(); }
  Cmd Update(const Msg& m) override {
    if (auto* k = std::any_cast<KeyMsg>(&m))
      seen.Send("key " + k->String());
    else if (auto* t = std::any_cast<TickedMsg>(&m))
      seen.Send("tick " + std::to_string(t->n));
    else if (auto* n = std::any_cast<NoteMsg>(&m))
      seen.Send("note " + n->text);
    else if (std::any_cast<ResumeMsg>(&m))
      seen.Send("resume");
    else if (auto* w = std::any_cast<WindowSizeMsg>(&m)) {
      seen.Send("size " + std::to_string(w->width) + "x" + std::to_string(w->height));
    }
    return update(m);
  }
  termui::View View() override {
    termui::View v;
    v.content = content;
    v.alt_screen = alt_screen;
    return v;
  }
};

struct Harness {
  TestModel model;
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
  base::ManualClock clock{base::TimePoint{}};
  int pipe_fds[2];
  std::unique_ptr<Program> program;
  std::thread runner;
  base::Result<void> result = base::Ok();
  std::string before_first_frame;

  Harness() { EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0); }
  void Start(std::function<Msg(Model&, Msg)> filter = nullptr) {
    ProgramOptions o;
    o.input_fd = pipe_fds[0];
    o.output = out;
    o.width = 20;
    o.height = 3;
    o.filter = std::move(filter);
    o.clock = &clock;
    o.no_terminal = true;
    o.before_first_frame = before_first_frame;
    program = std::make_unique<Program>(model, o);
    runner = std::thread([this] { result = program->Run(); });
  }
  void Type(std::string_view s) {
    ASSERT_EQ(write(pipe_fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  std::string Next() { return model.seen.ReceiveFor(5s).value_or("<nothing>"); }
  void Finish() {
    if (runner.joinable()) runner.join();
  }
  ~Harness() {
    if (program) program->Quit();
    Finish();
    close(pipe_fds[0]);
    close(pipe_fds[1]);
  }
};

TEST(ProgramTest, KeysUpdateTheModelAndFramesAreWrittenWhole) {
  Harness h;
  h.model.update = [&](const Msg& m) -> Cmd {
    if (auto* k = std::any_cast<KeyMsg>(&m)) {
      if (k->String() == "q") return Quit();
      h.model.content = "pressed " + k->String();
    }
    return nullptr;
  };
  h.Start();
  EXPECT_EQ(h.Next(), "size 20x3");
  h.Type("a");
  EXPECT_EQ(h.Next(), "key a");
  h.Type("\x03");
  EXPECT_EQ(h.Next(), "key ctrl+c");
  h.Type("q");
  EXPECT_EQ(h.Next(), "key q");
  h.Finish();
  EXPECT_TRUE(h.result.has_value());
  std::string all = h.out->All();
  EXPECT_NE(all.find("pressed ctrl+c"), std::string::npos);
  // Every frame is one write that opens and closes a synchronized update.
  for (const auto& w : h.out->Writes()) {
    if (w.starts_with("\x1b[?2026h")) {
      EXPECT_NE(w.find("\x1b[?2026l"), std::string::npos);
    }
  }
  // After the end, sending does nothing and does not block.
  h.program->Send(NoteMsg{"late"});
  h.program->Quit();
}

// Send and Quit from threads other than the loop's; once the program ended they do nothing.
TEST(ProgramTest, SendAndQuitFromOtherThreads) {
  Harness h;
  h.Start();
  EXPECT_EQ(h.Next(), "size 20x3");
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&h, t] {
      for (int i = 0; i < kEach; ++i) {
        h.program->Send(NoteMsg{std::to_string(t) + ":" + std::to_string(i)});
      }
    });
  }
  for (auto& s : senders) s.join();
  // Every message arrives, each thread's in the order it sent them.
  std::map<int, int> next;
  for (int n = 0; n < kThreads * kEach; ++n) {
    std::string got = h.Next();
    ASSERT_TRUE(got.starts_with("note ")) << got;
    size_t colon = got.find(':');
    int t = std::stoi(got.substr(5, colon - 5)), i = std::stoi(got.substr(colon + 1));
    EXPECT_EQ(i, next[t]++) << got;
  }
  std::thread([&] { h.program->Quit(); }).join();
  h.Finish();
  EXPECT_TRUE(h.result.has_value());
  std::thread([&] {
    h.program->Send(NoteMsg{"late"});
    h.program->Quit();
  }).join();
  EXPECT_FALSE(h.model.seen.ReceiveFor(20ms).has_value());
}

// A frame that changes several rows reaches the program's writer in a single write.
TEST(ProgramTest, AFrameOfSeveralChangedRowsIsOneWrite) {
  Harness h;
  h.model.content = "one\ntwo\nthree";
  h.model.update = [&](const Msg& m) -> Cmd {
    if (std::any_cast<NoteMsg>(&m)) h.model.content = "ONE\nTWO\nTHREE";
    return nullptr;
  };
  h.Start();
  EXPECT_EQ(h.Next(), "size 20x3");
  ASSERT_TRUE(testkit::Eventually([&] { return h.out->All().find("three") != std::string::npos; }));
  h.program->Send(NoteMsg{"change"});
  EXPECT_EQ(h.Next(), "note change");
  ASSERT_TRUE(testkit::Eventually([&] { return h.out->All().find("THREE") != std::string::npos; }));
  h.program->Quit();
  h.Finish();
  // The writes that carry any row of the new frame: one, holding all three.
  std::vector<std::string> carrying;
  for (const auto& w : h.out->Writes()) {
    for (const char* row : {"ONE", "TWO", "THREE"}) {
      if (w.find(row) != std::string::npos) {
        carrying.push_back(w);
        break;
      }
    }
  }
  ASSERT_EQ(carrying.size(), 1u) << "the frame was split";
  for (const char* row : {"ONE", "TWO", "THREE"}) {
    EXPECT_NE(carrying[0].find(row), std::string::npos) << row;
  }
}

TEST(ProgramTest, TimersRunOnTheProgramClock) {
  Harness h;
  h.model.init = [] {
    return Batch({Tick(1s, [](base::TimePoint) { return Msg(TickedMsg{1}); }),
                  Tick(3s, [](base::TimePoint) { return Msg(TickedMsg{3}); })});
  };
  h.Start();
  EXPECT_EQ(h.Next(), "size 20x3");
  h.clock.WaitForPending(2);
  EXPECT_FALSE(h.model.seen.ReceiveFor(20ms).has_value());
  h.clock.Advance(1s);
  EXPECT_EQ(h.Next(), "tick 1");
  h.clock.Advance(2s);
  EXPECT_EQ(h.Next(), "tick 3");
  // A lone ESC waits for the rest of a sequence until the wait runs out on the same clock.
  h.Type("\x1b");
  h.clock.WaitForPending(1);
  EXPECT_FALSE(h.model.seen.ReceiveFor(20ms).has_value());
  h.clock.Advance(50ms);
  EXPECT_EQ(h.Next(), "key esc");
  // A sequence completed in time is one key.
  h.Type("\x1b");
  h.clock.WaitForPending(1);
  h.Type("[A");
  EXPECT_EQ(h.Next(), "key up");
}

TEST(ProgramTest, SequenceKeepsOrderAndFilterMayDropOrReplace) {
  Harness h;
  h.model.init = [] {
    std::vector<Cmd> cmds;
    for (int i = 0; i < 20; ++i) cmds.push_back([i] { return Msg(NoteMsg{std::to_string(i)}); });
    cmds.push_back([] { return Msg(); });  // a command with no message
    return Sequence(cmds);
  };
  h.Start([](Model&, Msg m) -> Msg {
    if (auto* n = std::any_cast<NoteMsg>(&m)) {
      if (n->text == "5") return {};
      if (n->text == "6") return NoteMsg{"six"};
    }
    return m;
  });
  EXPECT_EQ(h.Next(), "size 20x3");
  for (int i = 0; i < 20; ++i) {
    if (i == 5) continue;
    EXPECT_EQ(h.Next(), "note " + (i == 6 ? std::string("six") : std::to_string(i)));
  }
}

// A command still under way when the program ends may point at what the caller destroys next:
// Drain waits for it, up to its limit.
TEST(ProgramTest, DrainWaitsForCommandsStillRunning) {
  Harness h;
  base::Channel<int> started(1), release(1);
  std::atomic<bool> finished{false};
  h.model.init = [&] {
    return Cmd([&]() -> Msg {
      started.Send(1);
      (void)release.Receive();
      finished = true;
      return {};
    });
  };
  h.Start();
  EXPECT_EQ(h.Next(), "size 20x3");
  ASSERT_TRUE(started.ReceiveFor(5s));  // a command not yet started is dropped at the end
  h.program->Quit();
  h.Finish();
  EXPECT_FALSE(h.program->Drain(20ms)) << "the command still runs";
  release.Send(1);
  EXPECT_TRUE(h.program->Drain(5s));
  EXPECT_TRUE(finished);
}

TEST(ProgramTest, TerminalRequestsAreWrittenRaw) {
  Harness h;
  h.model.init = [] {
    return Sequence({SetClipboard("hi"), ReadClipboard(), RequestBackgroundColor(),
                     [] { return Msg(NoteMsg{"done"}); }});
  };
  h.Start();
  EXPECT_EQ(h.Next(), "size 20x3");
  EXPECT_EQ(h.Next(), "note done");
  h.program->Quit();
  h.Finish();
  std::string all = h.out->All();
  EXPECT_NE(all.find("\x1b]52;c;aGk=\x07"), std::string::npos);
  EXPECT_NE(all.find("\x1b]52;c;?\x07"), std::string::npos);
  EXPECT_NE(all.find("\x1b]11;?\x07"), std::string::npos);
}

// Queries that must precede the switch to the alternate screen go out in the first frame's
// write, ahead of the switch and of raw writes the model made meanwhile, and only once.
TEST(ProgramTest, BytesBeforeTheFirstFrameLeadItsWrite) {
  Harness h;
  h.model.alt_screen = true;
  h.before_first_frame = "\x1b[c";
  h.model.init = [] {
    return Sequence({RequestBackgroundColor(), [] { return Msg(NoteMsg{"done"}); }});
  };
  h.Start();
  EXPECT_EQ(h.Next(), "size 20x3");
  EXPECT_EQ(h.Next(), "note done");
  h.program->Quit();
  h.Finish();
  const auto writes = h.out->Writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_TRUE(writes[0].starts_with("\x1b[c")) << testing::PrintToString(writes[0]);
  EXPECT_NE(writes[0].find("\x1b[?1049h"), std::string::npos) << testing::PrintToString(writes[0]);
  const std::string all = h.out->All();
  EXPECT_EQ(all.find("\x1b[c", 1), std::string::npos);
  EXPECT_NE(all.find("\x1b]11;?\x07"), std::string::npos);
}

TEST(ProgramTest, AnExceptionEndsTheProgramWithAnErrorAndTheScreenRestored) {
  Harness h;
  h.model.update = [](const Msg& m) -> Cmd {
    if (auto* k = std::any_cast<KeyMsg>(&m); k && k->String() == "x")
      throw std::runtime_error("boom");
    if (auto* k = std::any_cast<KeyMsg>(&m); k && k->String() == "y") {
      return []() -> Msg { throw std::runtime_error("cmd boom"); };
    }
    return nullptr;
  };
  h.Start();
  EXPECT_EQ(h.Next(), "size 20x3");
  h.Type("x");
  h.Finish();
  ASSERT_FALSE(h.result.has_value());
  EXPECT_NE(h.result.error().Message().find("boom"), std::string::npos);
  EXPECT_TRUE(h.out->Writes().back().ends_with("\x1b[?25h"));

  Harness h2;
  h2.model.update = h.model.update;
  h2.Start();
  EXPECT_EQ(h2.Next(), "size 20x3");
  h2.Type("y");
  h2.Finish();
  ASSERT_FALSE(h2.result.has_value());
  EXPECT_NE(h2.result.error().Message().find("cmd boom"), std::string::npos);
}

}  // namespace
}  // namespace oru::platform::termui

namespace oru::platform::termui {
namespace {

// The cursor widget blinks on the program's clock, and a refocus makes older ticks stale.
TEST(ProgramTest, CursorBlinksOnTheProgramClock) {
  Harness h;
  TextCursor cursor;
  h.model.init = [&] { return cursor.Focus(); };
  h.model.update = [&](const Msg& m) -> Cmd {
    Cmd c = cursor.Update(m);
    if (std::any_cast<CursorBlinkMsg>(&m) && c)
      h.model.seen.Send(cursor.IsBlinked() ? "off" : "on");
    if (auto* k = std::any_cast<KeyMsg>(&m); k && k->String() == "f") return cursor.Focus();
    return c;
  };
  h.Start();
  EXPECT_EQ(h.Next(), "size 20x3");
  EXPECT_FALSE(cursor.IsBlinked());
  h.clock.WaitForPending(1);
  h.clock.Advance(TextCursor::kBlinkSpeed);
  EXPECT_EQ(h.Next(), "off");
  h.clock.WaitForPending(1);
  h.clock.Advance(TextCursor::kBlinkSpeed);
  EXPECT_EQ(h.Next(), "on");
  // Refocused: the pending tick goes stale, the new one blinks.
  h.clock.WaitForPending(1);
  h.Type("f");
  EXPECT_EQ(h.Next(), "key f");
  h.clock.WaitForPending(2);
  h.clock.Advance(TextCursor::kBlinkSpeed);
  EXPECT_EQ(h.Next(), "off");
  EXPECT_FALSE(h.model.seen.ReceiveFor(std::chrono::milliseconds(20)).has_value());
}

}  // namespace
}  // namespace oru::platform::termui

namespace oru::platform::termui {
namespace {

TEST(ProgramTest, ColourProfileFromTheEnvironment) {
  struct Case {
    std::vector<std::string> env;
    Profile want;
  } cases[] = {
      {{"TERM=xterm"}, Profile::kAnsi16},
      {{"TERM=xterm-256color"}, Profile::kAnsi256},
      {{"TERM=xterm-256color", "COLORTERM=truecolor"}, Profile::kTrueColor},
      {{"TERM=xterm-direct"}, Profile::kTrueColor},
      {{"TERM=dumb", "COLORTERM=truecolor"}, Profile::kAscii},
      {{"TERM=xterm-256color", "NO_COLOR=1"}, Profile::kAscii},
      {{"TERM=xterm-256color", "TERM=xterm"}, Profile::kAnsi16},  // the last entry wins
  };
  for (const auto& c : cases) EXPECT_EQ(DetectProfile(c.env), c.want) << c.env.back();
}

}  // namespace
}  // namespace oru::platform::termui
