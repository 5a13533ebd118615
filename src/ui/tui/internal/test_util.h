// Fakes of the runtime's services and a synchronous runner of commands, for the controller's
// tests.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/utf8.h"
#include "foundation/standard/commands.h"
#include "ui/tui/model.h"

namespace oru::ui::tui::testing {

// Replaces the runtime's command, query and draft services with recording fakes and runs a UIModel
// against them on the test's own thread. A key or message goes through Feed into Update, Run
// executes the returned command with whatever it nests, and acknowledgements and settings answers
// go back into Update. Tests steer the fakes through public fields set beforehand and read what
// was recorded afterwards. Time comes from a manual clock, so nothing that depends on it moves
// until a test advances it.
class FakeCommands : public st::CommandService {
 public:
  base::Result<st::CommandAck> Execute(const base::Context&,
                                       const st::CommandEnvelope& env) override {
    std::lock_guard lk(mu);
    // Recorded before the failure check, so Types also lists commands that were answered with an
    // error.
    sent.push_back(env);
    if (fail) return base::Error::New("runtime is down");
    st::CommandAck ack;
    ack.command_id = env.id;
    ack.accepted = accept;
    // Runs while mu is held. The hook must not call Execute or Types on this fake, because the
    // mutex is not recursive and the call would not return.
    if (on_execute) on_execute(env);
    return ack;
  }
  std::vector<std::string> Types() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : sent) out.push_back(e.type.String());
    return out;
  }

  std::mutex mu;
  std::vector<st::CommandEnvelope> sent;
  // When false, the acknowledgement still arrives but says the command was not accepted.
  bool accept = true;
  // When true, the caller gets an error with no acknowledgement, and on_execute is not called.
  bool fail = false;
  std::function<void(const st::CommandEnvelope&)> on_execute;
};

class FakeQueries : public st::QueryService {
 public:
  base::Result<st::RuntimeProjection> Projection(const base::Context&,
                                                 const st::SessionID& id) override {
    std::lock_guard lk(mu);
    asked.push_back(id);
    // Works on a copy stamped with the id asked for, so one prepared projection answers for
    // whichever session is queried.
    auto p = projection;
    p.session_id = id;
    return p;
  }
  base::Result<st::SessionTreeView> SessionTree(const base::Context&,
                                                const st::SessionID&) override {
    return base::Error::New("no tree");
  }
  base::Result<std::vector<st::SubagentView>> Subagents(const base::Context&,
                                                        const st::SessionID& id) override {
    std::lock_guard lk(mu);
    subagents_asked.push_back(id);
    return children;
  }
  base::Result<std::string> Artifact(const base::Context&, const st::ArtifactID& id, int64_t,
                                     int64_t) override {
    std::lock_guard lk(mu);
    // The offset and limit are ignored: the stored text comes back whole. An id that was not
    // prepared is an error.
    if (auto it = artifacts.find(id.String()); it != artifacts.end()) return it->second;
    return base::Error::New("no artifact");
  }
  // Takes the lock so that a query on another thread sees either the old status or the new one.
  void SetStatus(const st::TurnStatus& s) {
    std::lock_guard lk(mu);
    projection.turn_status = s;
  }

  std::mutex mu;
  st::RuntimeProjection projection;
  std::vector<st::SessionID> asked;
  std::vector<st::SubagentView> children;
  std::vector<st::SessionID> subagents_asked;
  std::map<std::string, std::string> artifacts;
};

// Records saves and clears without keeping a draft: loading gives an empty one even after a save.
// There is no lock, so its calls have to stay on one thread.
class FakeDrafts : public DraftStore {
 public:
  base::Result<void> SaveDraft(const base::Context&, const st::SessionID& id,
                               const ComposerDraft& d) override {
    saved.emplace_back(id.String(), d.input);
    return base::Ok();
  }
  base::Result<ComposerDraft> LoadDraft(const base::Context&, const st::SessionID&) override {
    return ComposerDraft{};
  }
  base::Result<void> ClearDraft(const base::Context&, const st::SessionID& id) override {
    cleared.push_back(id.String());
    return base::Ok();
  }
  std::vector<std::pair<std::string, std::string>> saved;
  std::vector<std::string> cleared;
};

// Runs a command and every command its batches and sequences hold, on this thread; returns
// the messages that are not the program's own (timers and the cursor's blink are left out).
inline std::vector<Msg> Run(const Cmd& cmd) {
  std::vector<Msg> out;
  // An empty command is a normal result of Update and yields no messages.
  if (!cmd) return out;
  Msg m = cmd();
  if (auto* b = std::any_cast<platform::termui::BatchMsg>(&m)) {
    // The members of a batch run one after another in list order, which makes the order of the
    // messages repeatable.
    for (const auto& c : b->cmds) {
      auto more = Run(c);
      out.insert(out.end(), more.begin(), more.end());
    }
  } else if (auto* s = std::any_cast<platform::termui::SequenceMsg>(&m)) {
    for (const auto& c : s->cmds) {
      auto more = Run(c);
      out.insert(out.end(), more.begin(), more.end());
    }
  } else if (m.has_value()) {
    out.push_back(std::move(m));
  }
  return out;
}

// Picks the messages holding exactly T, in order. The pointer form of any_cast gives null for
// other types instead of throwing.
template <typename T>
std::vector<T> Of(const std::vector<Msg>& msgs) {
  std::vector<T> out;
  for (const auto& m : msgs) {
    if (const auto* t = std::any_cast<T>(&m)) out.push_back(*t);
  }
  return out;
}

inline bool Quits(const std::vector<Msg>& msgs) {
  return !Of<platform::termui::QuitMsg>(msgs).empty();
}

// A durable event of the session with its payload.
inline st::EventEnvelope DurableEvent(const st::SessionID& session, std::string_view type,
                                      const nlohmann::json& payload, int64_t seq = 1) {
  st::EventEnvelope e;
  e.session_id = session;
  e.type = st::EventType(std::string(type));
  e.durability = st::kEventDurabilityDurable;
  e.seq = seq;
  e.payload = base::RawJson::FromJson(payload);
  return e;
}

// The committed event of a user's prompt.
inline st::EventEnvelope UserMessageEvent(const st::SessionID& session, std::string text,
                                          int64_t seq = 1) {
  st::Message msg;
  msg.role = st::Role("user");
  msg.content.push_back(st::NewTextContent(std::move(text)));
  return DurableEvent(session, "user_message_committed", nlohmann::json(msg), seq);
}

// A running background job started at that time.
inline st::ProcessState RunningJob(std::string id, std::string command, base::TimePoint started) {
  st::ProcessState p;
  p.id = std::move(id);
  p.status = st::ProcessStatus("running");
  p.command = std::move(command);
  p.started_at = started;
  return p;
}

// A model on a manual clock with fake services, showing session "ses_a" with a model.
struct ModelFixture {
  base::ManualClock clock{base::TimePoint{std::chrono::seconds(1'700'000'000)}};
  FakeCommands commands;
  FakeQueries queries;
  FakeDrafts drafts;
  // Declared after the clock and the fakes, so it is destroyed first, while the pointers it holds
  // are still valid.
  std::unique_ptr<UIModel> m;

  ModelFixture() {
    st::RuntimeProjection p;
    p.session_id = st::SessionID("ses_a");
    st::Model model;
    model.ref.provider_id = st::ProviderID("fake");
    model.ref.model_id = st::ModelID("m1");
    p.model = model;
    m = NewUIModelWithSettings(&commands, &queries, nullptr, nullptr, p);
    m->clock = &clock;
    m->drafts = &drafts;
    // Captures this, so the fixture has to stay at one address for as long as the model lives.
    m->composer.now = [this] { return clock.Now(); };
  }

  // Feeds the message through Update and runs what it returns, feeding the answers back
  // (commands sent to the runtime answer at once).
  std::vector<Msg> Feed(Msg msg, int depth = 2) {
    // With depth 2, the answers to the first message are fed at depth 1 and theirs at depth 0,
    // where commands still run but their answers go no further. This bounds a chain of answers
    // that cause new ones.
    auto msgs = Run(m->Update(msg));
    if (depth > 0) {
      for (const auto& a : msgs) {
        // Other message types are only returned; a test that needs them applied has to feed them
        // itself.
        if (std::any_cast<CommandAckMsg>(&a) || std::any_cast<SettingsMsg>(&a)) Feed(a, depth - 1);
      }
    }
    // Holds the messages of this step only; those caused by the answers fed above are not added.
    return msgs;
  }
  std::vector<Msg> Key(std::string_view text, uint8_t mod = 0) { return Feed(KeyMsgOf(text, mod)); }
  static platform::termui::KeyMsg KeyMsgOf(std::string_view text, uint8_t mod) {
    namespace tu = platform::termui;
    static const std::map<std::string, char32_t> kNamed = {
        {"enter", tu::kKeyEnter},
        {"esc", tu::kKeyEsc},
        {"up", tu::kKeyUp},
        {"down", tu::kKeyDown},
        {"left", tu::kKeyLeft},
        {"right", tu::kKeyRight},
        {"backspace", tu::kKeyBackspace},
        {"home", tu::kKeyHome},
        {"end", tu::kKeyEnd},
        {"pgup", tu::kKeyPgUp},
        {"pgdown", tu::kKeyPgDown},
        {"delete", tu::kKeyDelete},
        {"tab", tu::kKeyTab},
    };
    tu::KeyMsg k;
    k.key.mod = mod;
    // A known name becomes its key code and carries no text. Anything else is taken as typed, with
    // its first character as the code.
    if (auto it = kNamed.find(std::string(text)); it != kNamed.end()) {
      k.key.code = it->second;
    } else {
      size_t w = 1;
      k.key.code = base::DecodeRune(text, 0, &w);
      // Text is left out under modifiers other than Shift, so Ctrl with "b" has the code of b and
      // no text that could be inserted.
      if (mod == 0 || mod == tu::kModShift) k.key.text = std::string(text);
    }
    return k;
  }
  // Sends the whole string as the text of a single key message, with the first character as its
  // code. A test that wants separate key presses calls it once per character.
  void Type(std::string_view text) {
    platform::termui::KeyMsg k;
    size_t w = 1;
    k.key.code = base::DecodeRune(text, 0, &w);
    k.key.text = std::string(text);
    Feed(k);
  }
  // Changes only the model's projection. The fake query service keeps its own, which SetStatus
  // changes.
  void SetRunning() { m->projection.turn_status = st::kTurnRunning; }
  // The runtime's approval_requested event for the shown session.
  void RequestApproval(const st::ApprovalRequest& req, int64_t seq = 1) {
    st::EventEnvelope ev;
    ev.session_id = st::SessionID("ses_a");
    ev.type = st::EventType("approval_requested");
    ev.durability = st::kEventDurabilityDurable;
    ev.seq = seq;
    ev.payload = base::RawJson::FromJson(nlohmann::json(req));
    Feed(SessionEventMsg{st::SessionID("ses_a"), ev, false});
  }
};

}  // namespace oru::ui::tui::testing
