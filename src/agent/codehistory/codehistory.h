// How a file or a symbol came to its present form in a session: the edits the edit tool made,
// rebuilt from the session's durable events on every query, each with the user's request that
// led to it. Nothing is stored.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/standard/envelope.h"
#include "foundation/standard/ids.h"
#include "store/session/manager.h"

namespace oru::agent::codehistory {

namespace sd = foundation::standard;

struct Query {
  std::string path;
  std::string symbol;
  int limit = 0;
};

struct Hunk {
  int start_line = 0;
  int end_line = 0;
  std::string removed;
  std::string added;
  bool operator==(const Hunk&) const = default;
};

struct Change {
  std::string path;
  int round = 0;
  std::string user_intent;
  std::vector<Hunk> hunks;
  sd::Time created_at = base::ZeroTime();
  sd::SessionID session_id;
  sd::TurnID turn_id;
  std::string call_id;
  bool final = false;
};

// Collects one query's events; discarded after it.
class Collector {
 public:
  // Never fails; a payload that does not decode is passed over.
  base::Result<void> Observe(const sd::EventEnvelope& event);
  std::vector<Change> Changes(const Query& query) const;

 private:
  struct startReceipt {
    std::string call_id;
    std::string tool_name;
    std::string args;
    sd::Time started_at = base::ZeroTime();
    sd::SessionID session_id;
    sd::TurnID turn_id;
  };
  struct toolCall {
    std::string name;
    std::string arguments;
  };
  struct editResult {
    std::string execution_id;
    std::string call_id;
    std::string name;
    std::vector<Hunk> hunks;
    sd::Time at = base::ZeroTime();
  };
  struct userMessage {
    sd::TurnID turn_id;
    std::string text;
    sd::Time at = base::ZeroTime();
  };
  std::string intent(const sd::TurnID& turn, sd::Time result_at, sd::Time started_at) const;

  std::map<std::string, startReceipt> starts_;
  std::map<std::string, startReceipt> by_call_;
  std::map<std::string, toolCall> calls_;
  std::vector<editResult> results_;
  std::vector<userMessage> users_;
};

// The edit history of one session, read through the session manager.
class CodeHistory {
 public:
  explicit CodeHistory(std::shared_ptr<store::session::Manager> mgr) : mgr_(std::move(mgr)) {}
  base::Result<std::vector<Change>> History(const base::Context& ctx, const sd::SessionID& session,
                                            const Query& query) const;

 private:
  std::shared_ptr<store::session::Manager> mgr_;
};

// The change as the model reads it.
std::string Describe(const Change& change);

// The file path an edit call's arguments name, cleaned with slashes; "" for none.
std::string toolPath(std::string_view arguments);
bool pathMatches(std::string_view file, std::string_view wanted);

}  // namespace oru::agent::codehistory
