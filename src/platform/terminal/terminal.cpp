#include "platform/terminal/terminal.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/ascii.h"
#include "base/gofmt.h"

namespace oru::platform::terminal {
namespace {

constexpr size_t kWindow = 262144;
constexpr size_t kReadMax = 32768;

const RE2& EscapePattern() {
  static const RE2 re(
      R"(\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b[()][0-9A-Za-z]|\x1b[=>])");
  return re;
}

std::optional<std::string> KeySequence(const std::string& name) {
  static const std::map<std::string, std::string> kKeys = [] {
    std::map<std::string, std::string> m{
        {"enter", "\r"},  {"return", "\r"},   {"cr", "\r"},        {"tab", "\t"},
        {"esc", "\x1b"},  {"escape", "\x1b"}, {"space", " "},      {"backspace", "\x7f"},
        {"up", "\x1b[A"}, {"down", "\x1b[B"}, {"right", "\x1b[C"}, {"left", "\x1b[D"},
    };
    for (char c = 'a'; c <= 'z'; ++c)
      m[std::string("ctrl-") + c] = std::string(1, static_cast<char>(c - 'a' + 1));
    for (char c : {'c', 'd', 'l', 'z'}) {
      const std::string seq(1, static_cast<char>(c - 'a' + 1));
      m[std::string("ctrl+") + c] = seq;
      m[std::string("c-") + c] = seq;
      m[std::string("^") + c] = seq;
    }
    return m;
  }();
  auto it = kKeys.find(name);
  if (it == kKeys.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::string Clean(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, EscapePattern(), "");
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  // A lone CR returns to the start of the line: what follows it on that line is what shows.
  std::string result;
  result.reserve(out.size());
  size_t line_start = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r') {
      if (i + 1 < out.size() && out[i + 1] != '\n') result.resize(line_start);
      continue;
    }
    result += out[i];
    if (out[i] == '\n') line_start = result.size();
  }
  return result;
}

Terminal::~Terminal() {
  (void)Close();  // nobody is left to tell
  if (pump_.joinable()) pump_.join();
  if (reaper_.joinable()) reaper_.join();
}

void Terminal::Append(std::string_view bytes) {
  std::lock_guard lock(mu_);
  output_.append(bytes);
  if (output_.size() > kWindow) {
    const size_t dropped = output_.size() - kWindow;
    output_ = output_.substr(dropped);
    cursor_ = cursor_ > dropped ? cursor_ - dropped : 0;
  }
}

std::pair<std::string, size_t> Terminal::RawForTest() {
  std::lock_guard lock(mu_);
  return {output_, cursor_};
}

std::pair<std::string, bool> Terminal::Read() {
  std::lock_guard lock(mu_);
  if (cursor_ > output_.size()) cursor_ = 0;
  std::string_view fresh = std::string_view(output_).substr(cursor_);
  cursor_ = output_.size();
  if (fresh.size() <= kReadMax) return {Clean(fresh), closed_};
  return {"… (older output dropped; the terminal keeps the last 256 KiB)\n" +
              Clean(fresh.substr(fresh.size() - kReadMax)),
          closed_};
}

std::string Terminal::Snapshot() {
  std::lock_guard lock(mu_);
  return Clean(output_);
}

base::Result<void> Terminal::Send(std::string_view text, bool enter) {
  if (!master_) return base::Errorf("terminal {} has no pty", id_);
  std::string data(text);
  if (enter && !data.ends_with('\n')) data += '\r';
  return master_->Write(data);
}

base::Result<void> Terminal::SendKeys(const std::vector<std::string>& names) {
  std::string data;
  for (const auto& name : names) {
    auto seq = KeySequence(base::ascii::Lower(base::ascii::TrimSpace(name)));
    if (!seq) {
      return base::Errorf(
          "unknown key {}; use ctrl-a..ctrl-z, enter, tab, esc, up, down, left, right, backspace",
          base::Quote(name));
    }
    data += *seq;
  }
  if (data.empty()) return base::Ok();
  if (!master_) return base::Errorf("terminal {} has no pty", id_);
  return master_->Write(data);
}

Terminal::WaitResult Terminal::WaitFor(const base::Context& ctx, const std::string& pattern,
                                       base::Duration timeout) {
  if (base::ascii::TrimSpace(pattern).empty()) {
    return {"", false, base::Error::New("wait_for needs a pattern")};
  }
  RE2 re(pattern, RE2::Quiet);
  const bool literal = !re.ok();
  if (timeout <= base::Duration::zero()) timeout = std::chrono::seconds(30);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    done_cv_.notify_all();
  });
  while (true) {
    const std::string snap = Snapshot();
    const bool hit =
        literal ? snap.find(pattern) != std::string::npos : RE2::PartialMatch(snap, re);
    if (hit) return {Read().first, true, std::nullopt};
    bool exited;
    {
      std::unique_lock lock(mu_);
      done_cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return closed_ || ctx.Done(); });
      exited = closed_;
    }
    if (auto err = ctx.Err()) return {Read().first, false, *err};
    if (exited) {
      // What arrived just before the end may hold the pattern.
      const std::string last = Snapshot();
      if (literal ? last.find(pattern) != std::string::npos : RE2::PartialMatch(last, re)) {
        return {Read().first, true, std::nullopt};
      }
      return {Read().first, false,
              base::Errorf("the program exited before {} appeared", base::Quote(pattern))};
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return {Read().first, false,
              base::Errorf("waited {} for {} and did not see it", base::FormatDuration(timeout),
                           base::Quote(pattern))};
    }
  }
}

std::string Terminal::Describe() {
  std::lock_guard lock(mu_);
  const std::string state = closed_ ? fmt::format("exited({})", exit_code_.value_or(0)) : "running";
  auto since = std::chrono::round<std::chrono::seconds>(base::Now() - started_);
  const auto lines = std::count(output_.begin(), output_.end(), '\n');
  return fmt::format("{}  [{}]  {}  ({}, {} line(s) of output)", id_, state,
                     title_.empty() ? command_ : title_, base::FormatDuration(since), lines);
}

std::pair<bool, int> Terminal::Exited() {
  std::lock_guard lock(mu_);
  return {closed_, exit_code_.value_or(0)};
}

base::Result<void> Terminal::Kill() { return process_->Terminate(); }

base::Result<void> Terminal::Close() {
  if (process_) (void)process_->Terminate();  // it may have ended already; the release matters
  base::Result<void> result = base::Ok();
  std::call_once(release_once_, [&] {
    if (release_) {
      result = release_();
    } else if (master_) {
      master_->Close();
    }
  });
  return result;
}

Manager::Manager(process::Spawner* exec) : exec_(exec) {}

Manager::~Manager() { (void)Close(); }  // nobody is left to tell

base::Result<std::shared_ptr<Terminal>> Manager::Start(const base::Context&, const Config& config) {
  if (exec_ == nullptr) return base::Error::New("terminals need an execution service");
  const std::string shell = config.shell.empty() ? "/bin/sh" : config.shell;
  std::string command(base::ascii::TrimSpace(config.command));
  if (command.empty()) command = shell;
  std::vector<std::string> args;
  if (config.command.empty()) {
    args = interactiveArgs(shell);
  } else {
    args = config.shell_args.empty() ? std::vector<std::string>{"-c"} : config.shell_args;
    args.push_back(command);
  }
  PtyPair pair = ORU_TRY(openPTY(config.rows, config.cols));
  auto close_slave = [&pair] {
    if (pair.slave >= 0) ::close(pair.slave);
    pair.slave = -1;
  };
  auto proc = startOnPTY(pair, shell, args, config);
  if (!proc) {
    close_slave();
    (void)pair.release();
    return proc.error();
  }
  if (auto started = (*proc)->Start(); !started) {
    close_slave();
    (void)pair.release();
    return started.error();
  }
  close_slave();

  std::string shown = shell;
  for (const auto& a : args) shown += " " + a;
  auto term = std::shared_ptr<Terminal>(new Terminal());
  {
    std::unique_lock lock(mu_);
    auto& mine = terminals_[config.session];
    if (mine.size() >= static_cast<size_t>(kMaxPerSession)) {
      lock.unlock();
      // Refused before use: the refusal is what the caller hears.
      (void)(*proc)->Terminate();
      (void)(*proc)->Wait();
      (void)pair.release();
      return base::Errorf("session {} already has {} terminals; kill one first",
                          config.session.String(), kMaxPerSession);
    }
    term->id_ = fmt::format("t{}", ++next_id_);
    term->session_ = config.session;
    term->title_ = std::string(base::ascii::TrimSpace(config.title));
    term->command_ = std::string(base::ascii::TrimSpace(shown));
    term->started_ = base::Now();
    term->process_ = std::move(*proc);
    term->master_ = pair.master;
    term->release_ = pair.release;
    mine[term->id_] = term;
  }
  Terminal* t = term.get();
  term->pump_ = std::thread([t] {
    std::string buf(32768, '\0');
    while (true) {
      auto n = t->master_->Read(buf.data(), buf.size());
      if (!n) break;
      t->Append(std::string_view(buf.data(), *n));
    }
    std::lock_guard lock(t->mu_);
    t->pump_done_ = true;
    t->done_cv_.notify_all();
  });
  term->reaper_ = std::thread([t] {
    (void)t->process_->Wait();  // the exit code below is what is kept
    const int code = t->process_->ExitCode();
    std::unique_lock lock(t->mu_);
    // What the program wrote last is read before it counts as exited, unless something it
    // left running keeps the terminal open.
    t->done_cv_.wait_for(lock, std::chrono::milliseconds(100), [t] { return t->pump_done_; });
    t->exit_code_ = code;
    t->closed_ = true;
    t->done_cv_.notify_all();
  });
  return term;
}

std::shared_ptr<Terminal> Manager::Get(const SessionID& session, const std::string& id) {
  std::lock_guard lock(mu_);
  auto s = terminals_.find(session);
  if (s == terminals_.end()) return nullptr;
  auto t = s->second.find(id);
  return t == s->second.end() ? nullptr : t->second;
}

std::vector<std::shared_ptr<Terminal>> Manager::List(const SessionID& session) {
  std::vector<std::shared_ptr<Terminal>> out;
  {
    std::lock_guard lock(mu_);
    if (auto s = terminals_.find(session); s != terminals_.end()) {
      for (const auto& [id, t] : s->second) out.push_back(t);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a->started_ < b->started_; });
  return out;
}

base::Result<void> Manager::Kill(const SessionID& session, const std::string& id) {
  auto term = Get(session, id);
  if (!term) return base::Errorf("no terminal {} in this session", id);
  auto closed = term->Close();
  {
    std::lock_guard lock(mu_);
    terminals_[session].erase(id);
  }
  return closed;
}

base::Result<void> Manager::Close() {
  std::vector<std::shared_ptr<Terminal>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [session, mine] : terminals_) {
      for (auto& [id, t] : mine) all.push_back(t);
    }
    terminals_.clear();
  }
  // Every terminal is closed even when one fails; the first failure is reported.
  base::Result<void> first = base::Ok();
  for (auto& t : all) {
    if (auto closed = t->Close(); !closed && first) first = std::move(closed);
  }
  return first;
}

}  // namespace oru::platform::terminal
