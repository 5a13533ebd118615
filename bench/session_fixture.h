// The session the session benchmarks share: a data folder with its database and event store,
// and a log of turns as real work leaves them (user and assistant messages, tool calls with
// arguments, tool results with large outputs, usage on every reply), stored in batches.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/database/database.h"
#include "store/database/migrate.h"
#include "store/database/session_repository.h"
#include "store/session/manager.h"

namespace oru::bench {

// Ends the process when a setup step fails, so no benchmark goes on to report times for a session
// that was only partly stored.
inline void CheckSetup(const base::Result<void>& r) {
  if (!r) {
    fprintf(stderr, "bench setup: %s\n", r.error().Message().c_str());
    std::abort();
  }
}

// The three parts belong together: the repository is built on the database's handle and the event
// store on the repository. Whoever uses the events must keep the whole struct alive.
struct SessionStore {
  std::unique_ptr<store::database::Database> database;
  std::unique_ptr<store::database::SessionRepository> repo;
  std::shared_ptr<store::session::EventStore> events;
};

// Serves both a new folder and a kept one: it opens oru.db in dir and runs the migrations before
// the repository is made. Failure to open the database ends the process.
inline SessionStore OpenSessionStore(const std::string& dir) {
  namespace db = store::database;
  SessionStore s;
  auto opened = db::Database::Open("sqlite", dir + "/oru.db");
  if (!opened) {
    fprintf(stderr, "bench: open database: %s\n", opened.error().Message().c_str());
    std::abort();
  }
  s.database = std::move(*opened);
  (void)db::Migrate(s.database->DB());
  s.repo = db::NewSessionRepository(s.database->DB());
  s.events = store::session::NewRepositoryStore(*s.repo);
  return s;
}

// A data folder, removed at the end unless kept.
struct SessionFixture {
  // Empty until a folder has been chosen; the destructor removes nothing while it is empty.
  std::string dir;
  SessionStore store;
  foundation::standard::SessionID id;
  // The sum of the payload sizes BuildSession() generated, or the figure saved with a kept
  // session. It stays 0 in a fixture from NewSessionFixture().
  uint64_t payload_bytes = 0;
  bool keep = false;

  SessionFixture() = default;
  // The fixture owns its folder: with two copies, the first to be destroyed would delete the
  // folder under the other.
  SessionFixture(const SessionFixture&) = delete;
  SessionFixture& operator=(const SessionFixture&) = delete;
  ~SessionFixture() {
    // Lets go of the store before the folder is removed. Left to the members' own destruction, it
    // would still be open during the removal, since members are destroyed after this body.
    store = SessionStore{};
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ec;
    if (!keep && !dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// A fresh, empty data folder.
inline std::unique_ptr<SessionFixture> NewSessionFixture() {
  auto f = std::make_unique<SessionFixture>();
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/oru-bench-session-XXXXXX";
  f->dir = ::mkdtemp(tmpl);
  f->store = OpenSessionStore(f->dir);
  return f;
}

// Text that looks like source code or command output: lines of words of varied length.
class TextMaker {
 public:
  // Returns exactly the number of bytes asked for; 0 gives an empty string. Each call advances the
  // generator, so the text depends on the calls made before it.
  std::string Make(size_t bytes) {
    static const char* const kWords[] = {
        "return", "const",  "auto",  "std::string", "if",      "for",    "while",  "result",
        "error",  "value",  "index", "session",     "handle",  "node",   "branch", "payload",
        "json",   "size_t", "void",  "namespace",   "include", "struct", "=",      "{",
        "}",      "(",      ")",     "->",          "::",      "0",      "1",      "nullptr"};
    std::string out;
    out.reserve(bytes + 16);
    std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
    std::uniform_int_distribution<int> line(4, 14);
    while (out.size() < bytes) {
      int n = line(rng_);
      // Indents by 0, 2, 4 or 6 spaces depending on the word count: a line of 7 words gets 6.
      out.append(static_cast<size_t>(n % 4) * 2, ' ');
      for (int i = 0; i < n; ++i) {
        if (i > 0) out += ' ';
        out += kWords[word(rng_)];
      }
      out += '\n';
    }
    // The loop stops only after a whole line and so usually overshoots. The cut gives the exact
    // size and may fall inside a word.
    out.resize(bytes);
    return out;
  }
  // Tool outputs: mostly a few kilobytes, now and then a big one; scale multiplies them all.
  size_t OutputSize(double scale = 1) {
    std::uniform_int_distribution<int> pick(0, 99);
    int p = pick(rng_);
    std::uniform_int_distribution<size_t> small(200, 2000), medium(2000, 6000), large(6000, 18000);
    // Of the picks 0 to 99, 0 to 59 give a small output, 60 to 94 a medium one and 95 to 99 a
    // large one: 60, 35 and 5 percent. Only the chosen distribution draws from the generator.
    size_t n = p < 60 ? small(rng_) : p < 95 ? medium(rng_) : large(rng_);
    return static_cast<size_t>(static_cast<double>(n) * scale);
  }

 private:
  // The fixed seed makes every TextMaker start the same sequence, so with one standard library the
  // same calls give the same text in each run.
  std::mt19937_64 rng_{20240501};
};

// Builds a durable event around a payload. The caller owns the numbering: BuildSession() passes
// rising numbers, TurnEvents() passes 0. The id joins the current time to a counter shared by the
// whole program, so two events made in the same nanosecond still differ.
inline foundation::standard::EventEnvelope MakeEvent(const foundation::standard::SessionID& id,
                                                     uint64_t seq, std::string_view type,
                                                     const nlohmann::json& payload,
                                                     const std::string& turn,
                                                     const std::string& cycle) {
  namespace standard = foundation::standard;
  standard::EventEnvelope e;
  e.version = 1;
  // Formed as the runtime forms the ids of the events it appends: time first, then a counter.
  static std::atomic<uint64_t> counter{0};
  e.id = standard::EventID(fmt::format("evt_{}_{}", std::chrono::duration_cast<std::chrono::nanoseconds>(base::Now().time_since_epoch()).count(), ++counter));
  e.session_id = id;
  e.turn_id = standard::TurnID(turn);
  e.cycle_id = standard::CycleID(cycle);
  e.seq = seq;
  e.type = standard::EventType(type);
  e.durability = standard::kEventDurabilityDurable;
  e.timestamp = base::Now();
  e.payload = base::RawJson::FromJson(payload);
  return e;
}

constexpr int kToolCycles = 3;  // model calls with tool calls per turn, then one final answer
constexpr std::string_view kWorkingDirectory = "/home/user/project";

// One turn: the user's request, three model calls that each call a tool and get its (often
// large) output back, and a final answer; with the runtime's bookkeeping events in between.
// head is the node the turn continues from and ends as the turn's last node; emit(type,
// payload, turn, cycle) gets the events in order.
template <typename Emit>
void EmitTurn(int t, TextMaker& texts, const foundation::standard::SessionID& session,
              std::string& head, Emit emit, double output_scale = 1,
              std::string_view working_directory = kWorkingDirectory) {
  using nlohmann::json;
  namespace ss = store::session;
  static const json model = {{"ref", {{"provider_id", "anthropic"}, {"model_id", "bench-large"}}},
                             {"protocol_id", "anthropic"},
                             {"display_name", "Bench Large"},
                             {"context_window", 200000},
                             {"max_output", 32000}};
  const std::string turn = "turn_" + std::to_string(t);
  // The payloads carry this fixed time, while the envelopes from MakeEvent() carry the current
  // one.
  const std::string at = "2024-05-01T12:00:00Z";
  auto message = [&](std::string_view role, json content) {
    return json{{"id", ss::generateID("msg_")},
                {"role", role},
                {"content", std::move(content)},
                {"created_at", at}};
  };
  // The input grows by 900 tokens a cycle, from 12,000 in cycle 0 to 14,700 in cycle 3, as a
  // context does when results are added to it. The other figures stay the same.
  auto usage = [&](int i) {
    return json{{"input_tokens", 12000 + 900 * i},
                {"output_tokens", 350},
                {"cache_read", 11000},
                {"cache_write", 800},
                {"cost",
                 {{"input_cost", 0.0108},
                  {"output_cost", 0.0015},
                  {"total_cost", 0.0123},
                  {"currency", "USD"}}},
                {"cost_source", "pricing"}};
  };
  // Appends a node to the chain: the current head becomes its parent, then head moves to the new
  // id. The order matters, since setting head first would make the node its own parent. The fields
  // of extra are merged in at the node's top level. With an empty head, as at the start of a
  // session, the parent is an empty string.
  auto node = [&](std::string_view type, const std::string& cycle, json msg, json extra) {
    std::string nid = ss::generateID("node_");
    json n = {{"id", nid},         {"parent", head}, {"turn_id", turn},
              {"cycle_id", cycle}, {"type", type},   {"message", std::move(msg)},
              {"created_at", at}};
    for (auto& [k, v] : extra.items()) n[k] = v;
    head = nid;
    emit("node_created", n, turn, cycle);
  };

  // Between 200 and 599 bytes, varying with the turn number.
  const std::string request = texts.Make(200 + t % 400);
  emit("turn_started",
       {{"turn_id", turn},
        {"session_id", session.String()},
        {"branch_id", "main"},
        {"working_directory", working_directory},
        {"policy_revision", 3},
        {"skill_revision", 1},
        {"created_at", at},
        {"original_request", request}},
       turn, "");
  // The same JSON goes into the committed event and the node, so both carry one message id.
  json user = message("user", json::array({{{"type", "text"}, {"text", {{"text", request}}}}}));
  emit("user_message_committed", user, turn, "");
  node("user_message", "", user, json::object());

  // Runs kToolCycles + 1 times: cycles 0 to 2 call a tool and cycle 3 gives the final answer. A
  // tool cycle emits eight events and the final one four; with three events before the loop and
  // one after, a turn has 32.
  for (int c = 0; c <= kToolCycles; ++c) {
    const std::string cycle = turn + "_c" + std::to_string(c);
    const bool final = c == kToolCycles;
    emit("cycle_started", {{"cycle_id", cycle}, {"turn_id", turn}, {"model", model}}, turn, cycle);
    json content = json::array();
    content.push_back({{"type", "reasoning"},
                       {"reasoning",
                        {{"summary", texts.Make(180)},
                         {"opaque_state", {{"signature", std::string(120, 's')}}}}}});
    content.push_back({{"type", "text"}, {"text", {{"text", texts.Make(final ? 900 : 260)}}}});
    // Joins the tool call, its receipt and its result. Turn and cycle are both in it, as in
    // toolu_5_2, so it does not repeat within a session.
    const std::string call_id = "toolu_" + std::to_string(t) + "_" + std::to_string(c);
    // Built in the final cycle too, though not used there. Its call to Make() advances the
    // generator, so moving it under the condition would change all the text that follows.
    const json args = {{"path", "src/store/session/file_" + std::to_string(c) + ".cpp"},
                       {"offset", 120 * c},
                       {"limit", 400},
                       {"pattern", texts.Make(40)}};
    if (!final) {
      content.push_back(
          {{"type", "tool_call"},
           {"tool_call", {{"id", call_id}, {"name", "read"}, {"arguments", args}, {"index", 0}}}});
    }
    json reply = message("assistant", content);
    reply["stop_reason"] = final ? "end_turn" : "tool_use";
    reply["usage"] = usage(c);
    emit("assistant_message_committed", reply, turn, cycle);
    // In the node, stop_reason and usage sit beside the message and not inside it, so they are
    // erased from the copy and passed as extra. The reply itself keeps them for the committed
    // event.
    json assistant = reply;
    assistant.erase("stop_reason");
    assistant.erase("usage");
    node("assistant_message", cycle, assistant,
         {{"stop_reason", reply["stop_reason"]}, {"usage", usage(c)}});
    if (!final) {
      const std::string exec = "exec_" + std::to_string(t) + "_" + std::to_string(c);
      // Here the arguments are a string of JSON text, while the tool call above holds them as an
      // object.
      json receipt = {{"execution_id", exec}, {"turn_id", turn},     {"cycle_id", cycle},
                      {"call_id", call_id},   {"call_index", 0},     {"tool_name", "read"},
                      {"effect", "read"},     {"status", "started"}, {"args", args.dump()},
                      {"started_at", at}};
      emit("tool_execution_started", receipt, turn, cycle);
      const std::string output = texts.Make(texts.OutputSize(output_scale));
      json blocks = json::array({{{"type", "text"}, {"text", {{"text", output}}}}});
      emit("tool_result_committed",
           {{"execution_id", exec},
            {"call_id", call_id},
            {"call_index", 0},
            {"name", "read"},
            {"content", blocks},
            {"is_error", false},
            {"duration_ms", 42},
            {"metadata", {{"path", args["path"]}}}},
           turn, cycle);
      // The started receipt is reused and emitted again with a new status and a completion time,
      // so its ids match those of the first event.
      receipt["status"] = "completed";
      receipt["completed_at"] = at;
      emit("tool_execution_completed", receipt, turn, cycle);
      json result = {{"type", "tool_result"},
                     {"tool_result",
                      {{"tool_call_id", call_id},
                       {"name", "read"},
                       {"content", blocks},
                       {"is_error", false},
                       {"call_index", 0},
                       {"duration_ms", 42}}}};
      // Emitted after the assistant's node, so that node is its parent, and the next cycle's
      // assistant node will follow this one.
      node("tool_result", cycle, message("tool", json::array({result})), json::object());
    }
    emit("cycle_completed", {{"cycle_id", cycle}}, turn, cycle);
  }
  emit("turn_completed",
       {{"reason", "completed"},
        {"cycles", kToolCycles + 1},
        {"tool_calls", kToolCycles},
        {"working_seconds", 42.5},
        {"waiting_seconds", 0}},
       turn, "");
}

// The first n events of real turns of a session, unnumbered, for a handle to number.
inline std::vector<foundation::standard::EventEnvelope> TurnEvents(
    const foundation::standard::SessionID& id, size_t n) {
  std::vector<foundation::standard::EventEnvelope> events;
  TextMaker texts;
  std::string head;
  // Whole turns are generated until there are at least n events.
  for (int t = 0; events.size() < n; ++t) {
    EmitTurn(t, texts, id, head,
             [&](std::string_view type, const nlohmann::json& payload, const std::string& turn,
                 const std::string& cycle) {
               events.push_back(MakeEvent(id, 0, type, payload, turn, cycle));
             });
  }
  // Cuts the surplus, so the last turn may be incomplete: n = 40 keeps turn 0 with its 32 events
  // and the first 8 of turn 1.
  events.resize(n);
  return events;
}

// A stored session of about `events` durable events of real turns, each tool output scaled by
// output_scale. ORU_BENCH_SESSION_DIR (with the event count and scale appended) names a folder
// that keeps the session between runs. Its turns ran in working_directory.
inline std::unique_ptr<SessionFixture> BuildSession(
    uint64_t events, double output_scale = 1,
    std::string_view working_directory = kWorkingDirectory) {
  namespace ss = store::session;
  namespace standard = foundation::standard;
  auto f = std::make_unique<SessionFixture>();
  const char* keep = std::getenv("ORU_BENCH_SESSION_DIR");
  // An empty variable counts as unset; both lead to a temporary folder that the fixture removes.
  if (keep != nullptr && *keep != '\0') {
    f->dir = std::string(keep) + "-" + std::to_string(events);
    // The scale is added in tenths, with the rest cut off, and only if it is not 1: 50,000 events
    // at scale 2.5 end in "-50000x25".
    if (output_scale != 1) f->dir += "x" + std::to_string(static_cast<int>(output_scale * 10));
    f->keep = true;
    std::filesystem::create_directories(f->dir);
    std::ifstream saved(f->dir + "/bench-session");
    std::string id;
    // Both values must be read for the saved session to be used; then nothing is generated and the
    // folder is only opened. Otherwise the session is built below.
    if (saved >> id >> f->payload_bytes) {
      f->store = OpenSessionStore(f->dir);
      f->id = standard::SessionID(id);
      return f;
    }
  } else {
    char tmpl[] = "/tmp/oru-bench-open-XXXXXX";
    f->dir = ::mkdtemp(tmpl);
  }
  f->store = OpenSessionStore(f->dir);
  {
    // The manager creates the session so that its opening events are stored by the usual path. The
    // braces end the manager and the handle before events are appended directly to the store.
    auto manager = *ss::NewManager(f->store.events, f->dir, {});
    auto h = *manager->CreateSession(base::Context::Background(), "big session");
    f->id = h->ID();
  }
  TextMaker texts;
  std::vector<standard::EventEnvelope> batch;
  uint64_t seq = 2;  // session_created, branch_created
  std::string head;
  auto push = [&](std::string_view type, const nlohmann::json& payload, const std::string& turn,
                  const std::string& cycle) {
    // Raises seq before use, so the first generated event gets number 3, right after the two that
    // CreateSession stored.
    batch.push_back(MakeEvent(f->id, ++seq, type, payload, turn, cycle));
    f->payload_bytes += batch.back().payload.Bytes().size();
  };
  // Checked only between turns, so the log ends on a whole turn and may pass the target by up to
  // 31 events. With events = 100, seq goes 2, 34, 66, 98 and stops at 130.
  for (int t = 0; seq < events; ++t) {
    EmitTurn(t, texts, f->id, head, push, output_scale, working_directory);
    // Limits how much is held in memory. At 32 events a turn, the batch is written after every 125
    // turns, with exactly 4,000 events.
    if (batch.size() >= 4000) {
      CheckSetup(f->store.events->AppendEvents(base::Context::Background(), batch));
      batch.clear();
    }
  }
  // Stores what is left after the last full batch.
  CheckSetup(f->store.events->AppendEvents(base::Context::Background(), batch));
  if (f->keep) {
    // Written last, after every append has succeeded, because a later run takes this file as the
    // sign of a complete session.
    std::ofstream(f->dir + "/bench-session") << f->id.String() << ' ' << f->payload_bytes << '\n';
  }
  return f;
}

// Kilobytes of a /proc/self/status line ("VmRSS:", "VmHWM:").
inline long StatusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 tests only for a prefix. The key must include the colon, since the
    // number is parsed right after it; strtol skips the blanks and stops at the unit.
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  // No line began with the key, or the file could not be read.
  return -1;
}

}  // namespace oru::bench
