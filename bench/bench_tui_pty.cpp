// The built oru's terminal UI on a real pty read through libvterm: exec to the first frame on an
// existing data folder; a typed key to the frame that shows it, idle and while an answer streams
// (into a new session and into a 10,000-block transcript); a tool-approval request to its dialog
// on screen, and the answering key to the runtime taking the answer.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "session_fixture.h"
#include "store/database/sqlite.h"
#include "testkit/fake_openai_chat.h"
#include "testkit/pty_terminal.h"
#include "testkit/temp_dir.h"
#include "ui/tui/adapter.h"

namespace {

using namespace oru;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Screen = testkit::VtermScreen;

constexpr std::string_view kReady = "What do you want to build?";

struct Home {
  testkit::TempDir root{"oru-bench-"};
  fs::path data = root.Path() / "data";
  std::string base_url;
  std::string extra;

  // The model is served at base_url; by default no request is made: the port only has to parse.
  // extra: more configuration.
  explicit Home(std::string url = "http://127.0.0.1:9/v1", std::string more = "")
      : base_url(std::move(url)), extra(std::move(more)) {
    for (auto d : {"home", "work", "tmp"}) fs::create_directories(root.Path() / d);
    UseData(data);
  }
  fs::path Work() const { return root.Path() / "work"; }
  // From now on the data folder is dir, made beforehand or fresh.
  void UseData(fs::path dir) {
    data = std::move(dir);
    fs::create_directories(data);
    std::ofstream(data / "config.yaml")
        << "default_model: {provider_id: fake, model_id: fake-chat}\n"
           "providers:\n  fake:\n    protocol: openai-chat-completions\n    base_url: "
        << base_url
        << "\n    credential: {source: env, key: ORU_FAKE_KEY}\n"
           "    models:\n      fake-chat: {context_window: 1000000, capabilities: {tools: true, "
           "streaming: true}}\n"
        << extra;
  }
  std::vector<std::string> Env() const {
    return {"TERM=xterm-256color",
            "PATH=/usr/bin:/bin",
            "HOME=" + (root.Path() / "home").string(),
            "ORU_HOME=" + data.string(),
            "TMPDIR=" + (root.Path() / "tmp").string(),
            "ORU_FAKE_KEY=test-key",
            "ORU_NO_UPDATE_CHECK=1"};
  }
};

// Polls the screen far more often than the harness's own waits, so the figure is the program's.
bool Await(testkit::PtyTerminal& term, const std::function<bool(Screen&)>& pred,
           Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    bool found = false;
    term.WithScreen([&](Screen& s) { found = pred(s); });
    if (found) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

bool Await(testkit::PtyTerminal& term, std::string_view text, Clock::duration timeout,
           bool shown = true) {
  return Await(
      term, [&](Screen& s) { return (s.Text().find(text) != std::string::npos) == shown; },
      timeout);
}

// oru started on a pty in the home's work folder with args; null when it did not show its
// composer.
std::unique_ptr<testkit::PtyTerminal> Launch(const Home& home, int cols, int rows,
                                             const std::vector<std::string>& args = {},
                                             Clock::duration timeout = std::chrono::seconds(10)) {
  auto term = std::make_unique<testkit::PtyTerminal>(cols, rows);
  auto cwd = fs::current_path();
  fs::current_path(home.Work());
  std::vector<std::string> argv = {ORU_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  auto started = term->Start(argv, home.Env());
  fs::current_path(cwd);
  if (!started || !Await(*term, kReady, timeout)) return nullptr;
  return term;
}

void Quit(testkit::PtyTerminal& term) {
  term.SendBytes("\x03");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  term.SendBytes("\x03");
  term.Wait(std::chrono::seconds(5));
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Percentiles(benchmark::State& state, std::vector<double> ms, const std::string& prefix = "") {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters[prefix + "median_ms"] = ms[ms.size() / 2];
  state.counters[prefix + "p99_ms"] =
      ms[static_cast<size_t>(0.99 * static_cast<double>(ms.size() - 1))];
}

void BM_ExecToFirstFrame(benchmark::State& state) {
  Home home;
  if (auto warm = Launch(home, 120, 40)) {  // the data folder exists from here on
    Quit(*warm);
  } else {
    state.SkipWithError("oru did not start");
    return;
  }
  for (auto _ : state) {
    auto start = Clock::now();
    auto term = Launch(home, 120, 40);
    auto elapsed = Clock::now() - start;
    if (!term) {
      state.SkipWithError("oru did not start");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    Quit(*term);
  }
}
BENCHMARK(BM_ExecToFirstFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// Each key is a new letter of a growing word in the composer; its frame is the screen showing
// the word. A word starts with a prefix found nowhere else on the screen, typed untimed, and is
// erased (untimed) before it wraps. `still` is asked after each key whether the conditions of
// the run still hold.
void TimeKeys(benchmark::State& state, testkit::PtyTerminal& term,
              const std::function<bool()>& still = [] { return true; }) {
  const std::string prefix = "zqxj";
  std::vector<double> ms;
  std::string word;
  size_t n = 0;
  for (auto _ : state) {
    if (word.empty() || word.size() >= 40) {
      state.PauseTiming();
      for (size_t i = 0; i < word.size(); ++i) term.SendBytes("\x7f");
      if (!word.empty()) Await(term, prefix, std::chrono::seconds(2), false);
      word = prefix;
      term.SendBytes(word);
      Await(term, word, std::chrono::seconds(2));
      state.ResumeTiming();
    }
    word += static_cast<char>('a' + (n++ * 7) % 26);
    auto start = Clock::now();
    term.SendBytes(word.substr(word.size() - 1));
    if (!Await(term, word, std::chrono::seconds(2))) {
      state.SkipWithError("the key never showed");
      break;
    }
    auto elapsed = Clock::now() - start;
    ms.push_back(Ms(elapsed));
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    if (!still()) {
      state.SkipWithError("the run's conditions ended before its keys did");
      break;
    }
  }
  Percentiles(state, std::move(ms));
}

void BM_KeyToFrameIdle(benchmark::State& state) {
  Home home;
  auto term = Launch(home, 120, 40);
  if (!term) {
    state.SkipWithError("oru did not start");
    return;
  }
  TimeKeys(state, *term);
  Quit(*term);
}
BENCHMARK(BM_KeyToFrameIdle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

// Blocks and events a turn of the stored session fixture makes, counted by folding a few
// turns into the terminal UI's model.
std::pair<int, uint64_t> PerTurn() {
  struct Host : ui::tui::AdapterHost {
    foundation::standard::Time Now() override { return base::Now(); }
  } host;
  constexpr int kTurns = 4;
  ui::tui::AdapterModel m;
  bench::TextMaker texts;
  std::string head;
  const foundation::standard::SessionID id("ses_count");
  m.projection.session_id = id;
  uint64_t seq = 0;
  for (int t = 0; t < kTurns; ++t) {
    bench::EmitTurn(t, texts, id, head,
                    [&](std::string_view type, const nlohmann::json& payload,
                        const std::string& turn, const std::string& cycle) {
                      ui::tui::ApplyEvent(m, host,
                                          bench::MakeEvent(id, ++seq, type, payload, turn, cycle));
                    });
  }
  return {std::max(static_cast<int>(m.timeline.Size()) / kTurns, 1), seq / kTurns};
}

// A stored session run in the home's work folder whose transcript draws at least `*blocks`
// blocks; *blocks becomes the number it draws.
std::unique_ptr<bench::SessionFixture> Transcript(const Home& home, int* blocks) {
  const auto [per_turn, per_turn_events] = PerTurn();
  const int turns = (*blocks + per_turn - 1) / per_turn;
  *blocks = turns * per_turn;
  const uint64_t events = 2 + per_turn_events * static_cast<uint64_t>(turns);
  auto f = bench::BuildSession(events, 1, home.Work().string());
  // Its turns ran on a model the home does not serve; it goes on with the home's.
  const nlohmann::json model = {{"ref", {{"provider_id", "fake"}, {"model_id", "fake-chat"}}},
                                {"protocol_id", "openai-chat-completions"},
                                {"context_window", 1000000}};
  bench::CheckSetup(f->store.events->AppendEvent(
      base::Context::Background(),
      bench::MakeEvent(f->id, events + 1, "model_switched", model, "", "")));
  f->store = bench::SessionStore{};  // oru opens it next
  return f;
}

// An answer that streams a word every 15 ms for two minutes, longer than any run of keys.
testkit::ChatReply LongAnswer() {
  static constexpr std::string_view kWords[] = {"the",   "parser", "keeps", "its",     "tests",
                                                "green", "while",  "the",   "printer", "changes"};
  testkit::ChatReply r;
  for (int i = 0; i < 8000; ++i) {
    std::string w(kWords[i % std::size(kWords)]);
    w += i % 40 == 39 ? ".\n\n" : " ";
    r.Text(w).Pause(base::Duration(std::chrono::milliseconds(15)));
  }
  return r.Finish("stop");
}

bool Working(testkit::PtyTerminal& term) {
  bool working = false;
  term.WithScreen([&](Screen& s) { working = s.Title().ends_with(" · working"); });
  return working;
}

// Keys typed into the composer while an answer streams, into a new session (0) or into a
// resumed one of 10,000 blocks (its composer shown after first_frame_ms). With the long transcript the figure also bounds the time the
// program takes per streaming frame from above: the key's frame waits at most for the frame
// being drawn, then is drawn itself.
void BM_KeyToFrameStreaming(benchmark::State& state) {
  int blocks = static_cast<int>(state.range(0));
  auto fake = testkit::FakeOpenAIChat::Start();
  if (!fake) {
    state.SkipWithError("no model server");
    return;
  }
  (*fake)->Reply(LongAnswer());
  Home home((*fake)->BaseURL());
  std::unique_ptr<bench::SessionFixture> session;
  std::vector<std::string> args;
  if (blocks > 0) {
    session = Transcript(home, &blocks);
    home.UseData(session->dir);
    args = {"-s", session->id.String()};
  }
  const auto start = Clock::now();
  auto term = Launch(home, 120, 40, args, std::chrono::seconds(60));
  if (!term) {
    state.SkipWithError("oru did not start");
    return;
  }
  state.counters["first_frame_ms"] = Ms(Clock::now() - start);
  term->SendBytes("stream please\r");
  if (!Await(*term, "printer changes", std::chrono::seconds(20)) || !Working(*term)) {
    state.SkipWithError("the answer did not stream");
    Quit(*term);
    return;
  }
  TimeKeys(state, *term, [&] { return Working(*term); });
  state.counters["blocks"] = blocks;
  Quit(*term);
}
BENCHMARK(BM_KeyToFrameStreaming)
    ->ArgName("blocks")
    ->Arg(0)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(200);

// The session log oru writes, read beside it.
class SessionLog {
 public:
  explicit SessionLog(const fs::path& db) {
    if (sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
    }
  }
  ~SessionLog() { sqlite3_close(db_); }
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  // When the runtime stamped the n-th (from 0) event of this type; none while there are fewer.
  std::optional<base::TimePoint> Stamp(std::string_view type, int n) const {
    sqlite3_stmt* q = nullptr;
    if (!db_ || sqlite3_prepare_v2(db_,
                                   "SELECT timestamp FROM events WHERE type = ?1 ORDER BY seq "
                                   "LIMIT 1 OFFSET ?2",
                                   -1, &q, nullptr) != SQLITE_OK) {
      return std::nullopt;
    }
    sqlite3_bind_text(q, 1, type.data(), static_cast<int>(type.size()), SQLITE_STATIC);
    sqlite3_bind_int(q, 2, n);
    std::optional<base::TimePoint> at;
    if (sqlite3_step(q) == SQLITE_ROW) {
      at = store::database::ParseTime(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
    }
    sqlite3_finalize(q);
    return at;
  }
  // Waits for that event.
  std::optional<base::TimePoint> Await(std::string_view type, int n) const {
    for (auto deadline = Clock::now() + std::chrono::seconds(10); Clock::now() < deadline;) {
      if (auto at = Stamp(type, n)) return at;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::nullopt;
  }

 private:
  sqlite3* db_ = nullptr;
};

double Ms(base::TimePoint from, base::TimePoint to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// A model call of Read that an approval rule sends for consent, answered with "a" on the pty.
// Both figures are read against the runtime's own stamps on its session log, on the one
// system clock: `approval_requested` is stamped as the runtime asks, before the terminal UI
// hears of it, so the first figure runs from there to the dialog on screen. The answer is sent
// 450 ms after the dialog showed, past the 425 ms in which an allowing key is not taken; the
// runtime stamps `approval_resolved` as it takes the `approve` command, before the tool runs,
// so the second figure runs from the key byte written to there and holds no tool time.
void BM_ApprovalOnPty(benchmark::State& state) {
  auto fake = testkit::FakeOpenAIChat::Start();
  if (!fake) {
    state.SkipWithError("no model server");
    return;
  }
  Home home((*fake)->BaseURL(),
            "security: {rules: [{name: ask-read, action: ask, match: {tools: [Read]}}]}\n");
  std::ofstream(home.Work() / "notes.txt") << "alpha\nbeta\n";
  auto term = Launch(home, 120, 40);
  if (!term) {
    state.SkipWithError("oru did not start");
    return;
  }
  SessionLog log(home.data / "oru.db");
  std::vector<double> dialog_ms, approve_ms;
  int n = 0;
  for (auto _ : state) {
    (*fake)->Script({testkit::ChatReply()
                         .ToolCall(0, "call_" + std::to_string(n), "Read",
                                   R"({"file_path":"notes.txt"})")
                         .Finish("tool_calls"),
                     testkit::ChatReply().Text("Read it.").Finish("stop")});
    term->SendBytes("read the notes\r");
    if (!Await(*term, "Esc deny", std::chrono::seconds(10))) {
      state.SkipWithError("no approval dialog");
      break;
    }
    const auto shown = base::Now();
    const auto asked = log.Await("approval_requested", n);
    std::this_thread::sleep_until(Clock::now() + std::chrono::milliseconds(450));
    const auto key = base::Now();
    term->SendBytes("a");
    const auto taken = log.Await("approval_resolved", n);
    if (!asked || !taken) {
      state.SkipWithError("the session log lacks the approval");
      break;
    }
    dialog_ms.push_back(Ms(*asked, shown));
    approve_ms.push_back(Ms(key, *taken));
    state.SetIterationTime((dialog_ms.back() + approve_ms.back()) / 1000);
    if (!Await(*term, [](Screen& s) { return !s.Title().ends_with(" · working"); },
               std::chrono::seconds(10))) {
      state.SkipWithError("the turn did not end");
      break;
    }
    ++n;
  }
  Percentiles(state, std::move(dialog_ms), "dialog_");
  Percentiles(state, std::move(approve_ms), "approve_");
  Quit(*term);
}
BENCHMARK(BM_ApprovalOnPty)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace
