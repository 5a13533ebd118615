// The one place where events change a session's state: every event, live or replayed, is folded
// into the SessionState by Apply.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "foundation/standard/envelope.h"
#include "foundation/standard/receipts.h"
#include "foundation/standard/session.h"

namespace oru::store::session {

class Reducer {
 public:
  // The payload of "branch_head_moved".
  struct BranchMove {
    std::string branch_id;
    std::string new_head;
  };
  // The payloads that are read strictly, decoded: the node of "node_created", the branch of
  // "branch_created", the move of "branch_head_moved". Empty for every other event.
  struct Prepared {
    std::optional<foundation::standard::Node> node;
    std::optional<foundation::standard::BranchRef> branch;
    std::optional<BranchMove> move;
    // A "cycle_started" whose model the caller knows to be the one the state was last given by
    // the same bytes: it is not decoded again.
    bool model_as_before = false;
  };

  // Folds one event into the state in place. Fails only for a "node_created",
  // "branch_created" or "branch_head_moved" payload that does not decode; the state is then
  // left exactly as it was.
  base::Result<void> Apply(foundation::standard::SessionState& state,
                           const foundation::standard::EventEnvelope& event) const;
  // The part of Apply that can fail, so that a caller decodes once and applies later.
  static base::Result<Prepared> Decode(const foundation::standard::EventEnvelope& event);
  // Apply with the event's strict payload decoded by Decode; cannot fail.
  void ApplyDecoded(foundation::standard::SessionState& state,
                    const foundation::standard::EventEnvelope& event, Prepared decoded) const;
  // Apply of a "node_created" event whose payload the caller decoded with DecodeNode.
  void ApplyNode(foundation::standard::SessionState& state,
                 const foundation::standard::EventEnvelope& event,
                 foundation::standard::Node node) const;
  // The node of a "node_created" payload, read as Apply reads it (empty payload: empty node).
  static base::Result<foundation::standard::Node> DecodeNode(const base::RawJson& payload);
};

// The receipt of a tool execution event; nothing when it has no execution id.
std::optional<foundation::standard::ToolExecutionReceipt> toolExecutionReceipt(
    const base::RawJson& payload);

}  // namespace oru::store::session
