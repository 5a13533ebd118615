#include "agent/runtime/invariants.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_decode.h"
#include "foundation/standard/approval.h"
#include "foundation/standard/receipts.h"
#include "foundation/standard/tool.h"

namespace oru::agent::runtime {

namespace st = foundation::standard;

namespace internal {

pairingLedger::ledgerSession& pairingLedger::session(const std::string& key) {
  auto it = sessions_.find(key);
  if (it != sessions_.end()) return *it->second;
  if (order_.size() >= kMaxKeys) {
    for (auto o = order_.begin(); o != order_.end(); ++o) {
      if (sessions_.at(*o)->open == 0) {
        sessions_.erase(*o);
        order_.erase(o);
        break;
      }
    }
  }
  order_.push_back(key);
  return *(sessions_[key] = std::make_unique<ledgerSession>());
}

void pairingLedger::evictOne(ledgerSession& s) {
  if (s.order.size() < kMaxIds) return;
  for (auto o = s.order.begin(); o != s.order.end(); ++o) {
    if (s.entries.at(*o).closed) {
      s.entries.erase(*o);
      s.order.erase(o);
      return;
    }
  }
}

void pairingLedger::wait(const std::string& key, const std::string& id) {
  std::lock_guard lk(mu_);
  ledgerSession& s = session(key);
  auto it = s.entries.find(id);
  if (it == s.entries.end()) {
    evictOne(s);
    s.order.push_back(id);
    s.open++;
  } else if (it->second.closed) {
    s.open++;
  }
  s.entries[id] = ledgerEntry{};
}

pairingLedger::Outcome pairingLedger::answer(const std::string& key, const std::string& id,
                                             const std::string& event_id) {
  std::lock_guard lk(mu_);
  ledgerSession& s = session(key);
  auto it = s.entries.find(id);
  if (it != s.entries.end()) {
    if (it->second.closed) {
      return it->second.closedBy == event_id ? Outcome::kAnsweredRepeat : Outcome::kAnsweredTwice;
    }
    s.open = std::max(0, s.open - 1);
    it->second = ledgerEntry{true, event_id};
    return Outcome::kAnsweredOpen;
  }
  evictOne(s);
  s.order.push_back(id);
  s.entries[id] = ledgerEntry{true, event_id};
  return Outcome::kUnanswered;
}

size_t pairingLedger::keys() {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

bool pairingLedger::knows(const std::string& key, const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(key);
  return it != sessions_.end() && it->second->entries.contains(id);
}

}  // namespace internal

namespace {

using Ledger = internal::pairingLedger;

std::string ToolKey(const st::EventEnvelope& e) {
  return e.session_id.String() + std::string(1, '\0') + e.cycle_id.String();
}

base::Result<void> observeToolResult(Ledger& ledger, const st::EventEnvelope& e) {
  const std::string& type = e.type.String();
  if (type == "tool_execution_started") {
    auto r = base::DecodeJson<st::ToolExecutionReceipt>(e.payload.Bytes());
    if (r && !r->call_id.empty()) ledger.wait(ToolKey(e), r->call_id);
    return base::Ok();
  }
  if (type != "tool_result_committed") return base::Ok();
  auto result = base::DecodeJson<st::ToolResult>(e.payload.Bytes());
  if (!result) {
    return base::Errorf("tool_result_committed payload is not a tool result: {}", result.error());
  }
  if (result->call_id.empty()) {
    return base::Error::New(
        fmt::format("result for execution {} names no call id", result->execution_id.String()));
  }
  switch (ledger.answer(ToolKey(e), result->call_id, e.id.String())) {
    case Ledger::Outcome::kAnsweredOpen:
    case Ledger::Outcome::kAnsweredRepeat: return base::Ok();
    case Ledger::Outcome::kAnsweredTwice:
      return base::Error::New(fmt::format("call {} is answered twice in cycle {}", result->call_id,
                                          e.cycle_id.String()));
    case Ledger::Outcome::kUnanswered:
      if (result->is_error) return base::Ok();
      return base::Error::New(
          fmt::format("successful result for call {} has no preceding tool_execution_started",
                      result->call_id));
  }
  return base::Ok();
}

base::Result<void> observeApproval(Ledger& ledger, const st::EventEnvelope& e) {
  const std::string& type = e.type.String();
  if (type == "approval_requested") {
    auto r = base::DecodeJson<st::ApprovalRequest>(e.payload.Bytes());
    if (r && !r->id.Empty()) ledger.wait(e.session_id.String(), r->id.String());
    return base::Ok();
  }
  if (type != "approval_resolved") return base::Ok();
  auto resp = base::DecodeJson<st::ApprovalResponse>(e.payload.Bytes());
  if (!resp) {
    return base::Errorf("approval_resolved payload is not an approval response: {}", resp.error());
  }
  if (resp->approval_id.Empty()) {
    return base::Error::New("approval resolution names no approval id");
  }
  const std::string& id = resp->approval_id.String();
  switch (ledger.answer(e.session_id.String(), id, e.id.String())) {
    case Ledger::Outcome::kAnsweredOpen:
    case Ledger::Outcome::kAnsweredRepeat: return base::Ok();
    case Ledger::Outcome::kAnsweredTwice:
      return base::Error::New(fmt::format("approval {} is resolved twice", id));
    case Ledger::Outcome::kUnanswered:
      return base::Error::New(fmt::format("approval {} has no open approval_requested", id));
  }
  return base::Ok();
}

}  // namespace

base::Result<void> RegisterInvariants(foundation::invariant::Registry* registry) {
  auto tools = std::make_shared<Ledger>();
  auto approvals = std::make_shared<Ledger>();
  ORU_TRY(
      foundation::invariant::Register(registry, "agent.runtime", "tool_result_pairing",
                                      [tools](const base::Context&, const st::EventEnvelope& e) {
                                        return observeToolResult(*tools, e);
                                      }));
  return foundation::invariant::Register(
      registry, "agent.runtime", "approval_pairing",
      [approvals](const base::Context&, const st::EventEnvelope& e) {
        return observeApproval(*approvals, e);
      });
}

}  // namespace oru::agent::runtime
