// The runtime's checks on every durable event before it is written: a successful tool result
// answers a call started in the same cycle, an approval resolution answers an open request,
// and nothing is answered twice.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "foundation/invariant/registry.h"

namespace oru::agent::runtime {

// "agent.runtime": "tool_result_pairing", then "approval_pairing".
base::Result<void> RegisterInvariants(foundation::invariant::Registry* registry);

namespace internal {

// What waits for an answer, per key; bounded by evicting what is answered.
class pairingLedger {
 public:
  enum class Outcome { kAnsweredOpen, kAnsweredRepeat, kAnsweredTwice, kUnanswered };
  static constexpr size_t kMaxKeys = 128;
  static constexpr size_t kMaxIds = 512;

  void wait(const std::string& key, const std::string& id);
  Outcome answer(const std::string& key, const std::string& id, const std::string& event_id);
  size_t keys();
  bool knows(const std::string& key, const std::string& id);

 private:
  struct ledgerEntry {
    bool closed = false;
    std::string closedBy;
  };
  struct ledgerSession {
    std::map<std::string, ledgerEntry> entries;
    std::vector<std::string> order;
    int open = 0;
  };
  ledgerSession& session(const std::string& key);
  static void evictOne(ledgerSession& s);

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<ledgerSession>> sessions_;
  std::vector<std::string> order_;
};

}  // namespace internal
}  // namespace oru::agent::runtime
