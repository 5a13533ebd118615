// Tool executions a crash left without a result: marked uncertain and answered, so that every
// call of the conversation has its result and the model checks the real state.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "agent/runtime/loop.h"
#include "agent/runtime/runtime.h"

namespace oru::agent::runtime {

const std::string_view kUncertainToolResult =
    "tool execution status uncertain: execution was interrupted or its outcome could not be "
    "persisted, so its side effect may or may not have been applied. Verify the actual state "
    "before retrying; do not assume either outcome.";

// Works from the projection, which lists executions as pending (no outcome recorded) or uncertain
// (already marked). A pending one gets two writes, the uncertain event and then the tool-result
// message; an uncertain one gets only the message. Without a session port there is nothing to
// reconcile and the call succeeds. The first failing write ends the loop, and what was written for
// earlier executions stays.
base::Result<void> AgentLoop::reconcileUncertainTools(const base::Context& ctx,
                                                      const st::TurnSnapshot& snap) {
  SessionPort* sessions = runtime_->Sessions();
  if (!sessions) return base::Ok();
  auto proj = sessions->Projection(ctx, snap.session_id);
  if (!proj) {
    return base::Errorf("read tool execution projection for uncertain reconciliation: {}",
                        proj.error());
  }
  // Keyed by execution ID, so an ID present in both maps is handled once, with the pending receipt
  // replacing the uncertain one.
  std::map<st::ToolExecutionID, st::ToolExecutionReceipt> all = proj->tool_executions.uncertain;
  for (const auto& [id, r] : proj->tool_executions.pending) all[id] = r;
  for (const auto& [id, receipt] : all) {
    // An execution already marked needs no second event, but its message may still be absent if an
    // earlier run stopped between the two writes.
    if (proj->tool_executions.pending.contains(id)) {
      st::ToolExecutionReceipt marked = receipt;
      marked.status = st::kToolExecutionUncertain;
      std::string payload;
      try {
        // Serialization can throw; the catch turns that into an error result, so nothing is
        // appended for this execution.
        payload = base::WriteJson(nlohmann::json(marked));
      } catch (const std::exception& e) {
        return base::Errorf("encode uncertain tool execution {}: {}", id.String(), e.what());
      }
      auto appended = sessions->AppendDurable(
          ctx, snap.session_id, snap.turn_id, receipt.cycle_id, {},
          st::ToEventType(st::EventKind::kToolExecutionUncertain), std::move(payload));
      if (!appended) {
        return base::Errorf("mark tool execution {} uncertain: {}", id.String(), appended.error());
      }
    }
    st::ToolResultContent result;
    result.tool_call_id = receipt.call_id;
    result.name = receipt.tool_name;
    result.call_index = receipt.call_index;
    result.is_error = true;
    result.content.push_back(st::NewTextContent(std::string(kUncertainToolResult)));
    st::Content part;
    part.type = st::kContentToolResult;
    part.tool_result = std::move(result);
    st::Message msg;
    // The ID comes from the execution ID alone, so a repeated run builds a message with the same
    // ID instead of a fresh one.
    msg.id = st::MessageID("msg-uncertain-" + id.String());
    msg.role = st::kRoleTool;
    // Uses the snapshot's time rather than the current clock, so a rerun for the same snapshot
    // yields the same message.
    msg.created_at = snap.created_at;
    msg.content.push_back(std::move(part));
    if (auto r = services_->appendMessageNodeIfMissing(ctx, snap, msg, st::kNodeToolResult); !r) {
      return base::Errorf("record uncertain tool result node: {}", r.error());
    }
  }
  return base::Ok();
}

}  // namespace oru::agent::runtime
