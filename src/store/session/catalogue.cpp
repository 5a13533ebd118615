#include "store/session/catalogue.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/gofmt.h"
#include "base/json.h"

namespace oru::store::session {

namespace fs = foundation::standard;

namespace {

const std::unordered_set<std::string_view>& KnownTypes() {
  static const std::unordered_set<std::string_view> types = {
      // session and tree
      "session_created",
      "node_created",
      "branch_created",
      "branch_head_moved",
      "branch_switched",
      "session_copied",
      "session_renamed",
      // messages
      "user_message_committed",
      "assistant_message_committed",
      // turns and cycles
      "turn_started",
      "turn_paused",
      "turn_resumed",
      "turn_completed",
      "turn_failed",
      "turn_aborted",
      "cycle_started",
      "cycle_completed",
      // tool executions
      "tool_execution_started",
      "tool_execution_completed",
      "tool_execution_failed",
      "tool_execution_uncertain",
      "tool_result_committed",
      // queued input
      "steering_queued",
      "steering_injected",
      "steering_cancelled",
      "followup_queued",
      "followup_consumed",
      "followup_cancelled",
      // approvals
      "approval_requested",
      "approval_resolved",
      // task and progress
      "task_progress_updated",
      "task_state_updated",
      "task_evidence_updated",
      "todo_updated",
      "deliverables_presented",
      "goal_changed",
      "plan_mode_changed",
      "process_state_changed",
      "progress_updated",
      // checkpoints and compaction
      "checkpoint_saved",
      "compaction_created",
      // delegation
      "delegation_policy",
      "subagent_scope",
      "subagent_result",
      "subagent_started",
      "subagent_settled",
      "subagent_remote",
      // model settings
      "model_switched",
      "reasoning_changed",
      // browser and desktop
      "browser_session_connected",
      "browser_tab_opened",
      "browser_navigated",
      "browser_action_completed",
      "browser_download_completed",
      "browser_upload_completed",
      "browser_session_disconnected",
      "computer_action_completed",
      // live stream
      "model_text_delta",
      "reasoning_delta",
      "tool_output_delta",
      "progress_tick",
      "provider_retrying",
      "provider_health",
      "runtime_notification",
      "task_status_changed",
      "task_evidence_changed",
      "budget_updated",
      "finalization_started",
  };
  return types;
}

const std::unordered_set<std::string_view>& ObjectPayloadTypes() {
  static const std::unordered_set<std::string_view> types = {
      "node_created",          "branch_created",     "branch_head_moved",
      "cycle_started",         "steering_queued",    "steering_injected",
      "followup_queued",       "followup_consumed",  "approval_requested",
      "compaction_created",    "delegation_policy",  "subagent_scope",
      "subagent_result",       "subagent_started",   "subagent_settled",
      "subagent_remote",       "model_switched",     "reasoning_changed",
      "task_progress_updated", "task_state_updated", "task_evidence_updated",
      "process_state_changed", "progress_updated",
  };
  return types;
}

// Every known type, mapped to whether its payload must be an object; one look-up per event.
const std::unordered_map<std::string_view, bool>& Catalogue() {
  static const std::unordered_map<std::string_view, bool> table = [] {
    std::unordered_map<std::string_view, bool> t;
    for (auto type : KnownTypes()) t.emplace(type, ObjectPayloadTypes().contains(type));
    return t;
  }();
  return table;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool MalformedObject(std::string_view payload) {
  while (!payload.empty() && IsJsonSpace(payload.front())) payload.remove_prefix(1);
  while (!payload.empty() && IsJsonSpace(payload.back())) payload.remove_suffix(1);
  if (payload.empty() || payload.front() != '{') return true;
  return !base::ValidateJsonStrict(payload).has_value();
}

}  // namespace

bool IsKnownEventType(std::string_view type) { return KnownTypes().contains(type); }

bool RequiresObjectPayload(std::string_view type) { return ObjectPayloadTypes().contains(type); }

base::Result<void> replaySequenceValidator::Validate(const fs::EventEnvelope& event) {
  if (event.durability != fs::kEventDurabilityDurable) return base::Ok();
  if (event.seq == 0) {
    return base::Errorf("replay validation: durable event {} ({}) has no sequence number", event.id,
                        event.type);
  }
  if (expected_ == 0) {
    if (event.seq != 1) {
      return base::Errorf("replay validation: first durable event has sequence {}, want 1",
                          event.seq);
    }
  } else if (event.seq == expected_) {
    return base::Errorf("replay validation: duplicate sequence {} on event {} ({})", event.seq,
                        event.id, event.type);
  } else if (event.seq < expected_) {
    return base::Errorf("replay validation: out-of-order sequence {} after {} on event {} ({})",
                        event.seq, expected_, event.id, event.type);
  } else if (event.seq != expected_ + 1) {
    return base::Errorf("replay validation: sequence gap {} -> {} on event {} ({})", expected_,
                        event.seq, event.id, event.type);
  }
  expected_ = event.seq;
  const std::string& type = event.type.String();
  auto entry = Catalogue().find(type);
  if (entry == Catalogue().end()) {
    return base::Errorf(
        "replay validation: unknown event type {} on event {} (log produced by an incompatible "
        "writer?)",
        base::Quote(type), event.id);
  }
  if (entry->second && !event.payload.Empty() && MalformedObject(event.payload.Bytes())) {
    return base::Errorf("replay validation: malformed payload on event {} ({})", event.id,
                        event.type);
  }
  return base::Ok();
}

base::Result<void> ValidateReplaySequence(const std::vector<fs::EventEnvelope>& events) {
  replaySequenceValidator validator;
  for (const auto& event : events) ORU_TRY(validator.Validate(event));
  return base::Ok();
}

}  // namespace oru::store::session
