// The copies a handle hands out: its state, with or without the parts that grow with the
// session, and the runtime projection with its usage total.
#include <mutex>

#include "store/session/handle.h"

namespace oru::store::session {

namespace standard = foundation::standard;

standard::SessionState SessionHandle::cloneState(bool include_tree) const {
  standard::SessionState out;
  out.session = state_.session;
  if (include_tree) {
    out.nodes = state_.nodes;
    out.compactions = state_.compactions;
  }
  out.branches = state_.branches;
  out.active_branch = state_.active_branch;
  out.turn_id = state_.turn_id;
  out.turn_status = state_.turn_status;
  out.pause_reason = state_.pause_reason;
  out.original_request = state_.original_request;
  out.skill_revision = state_.skill_revision;
  out.loaded_skills = state_.loaded_skills;
  out.cycle_id = state_.cycle_id;
  out.turn_started_at = state_.turn_started_at;
  out.model = state_.model;
  out.progress = state_.progress;
  out.task = state_.task;
  out.goal = state_.goal;
  out.todos = state_.todos;
  out.changed_files = state_.changed_files;
  out.subagent_scope = state_.subagent_scope;
  out.deliverables = state_.deliverables;
  out.usage = state_.usage;
  out.approval = state_.approval;
  out.auto_resolved_approval = state_.auto_resolved_approval;
  out.pending_steering = state_.pending_steering;
  out.pending_followups = state_.pending_followups;
  out.tool_executions = state_.tool_executions;
  out.processes = state_.processes;
  out.last_seq = state_.last_seq;
  return out;
}

standard::RuntimeProjection SessionHandle::RuntimeProjection() const {
  std::shared_lock lock(mu_);
  standard::RuntimeProjection p;
  p.session_id = state_.session.id;
  p.branch_id = state_.active_branch;
  p.turn_id = state_.turn_id;
  p.turn_status = state_.turn_status;
  p.turn_started_at = state_.turn_started_at;
  p.pause_reason = state_.pause_reason;
  p.original_request = state_.original_request;
  p.skill_revision = state_.skill_revision;
  p.cycle_id = state_.cycle_id;
  p.model = state_.model;
  p.progress = state_.progress;
  p.task = state_.task;
  p.goal = state_.goal;
  p.todos = state_.todos;
  p.changed_files = state_.changed_files;
  p.deliverables = state_.deliverables;
  p.subagent_scope = state_.subagent_scope;
  p.usage = state_.usage;
  p.approval = state_.approval;
  p.auto_resolved_approval = state_.auto_resolved_approval;
  p.pending_steering = state_.pending_steering;
  p.pending_followups = state_.pending_followups;
  p.tool_executions = state_.tool_executions;
  p.processes = state_.processes;
  p.loaded_skills = state_.loaded_skills;
  p.last_durable_seq = state_.last_seq;
  p.cumulative_usage = usage_total_;
  return p;
}

void SessionHandle::addUsage(const std::optional<standard::Usage>& node_usage,
                             size_t compactions_before) {
  // Every node on every branch, rewound ones included, plus the calls that made compactions.
  auto add = [this](const standard::Usage& usage) {
    if (!usage_total_) usage_total_ = standard::Usage{};
    usage_total_->Add(usage);
  };
  if (node_usage) add(*node_usage);
  for (size_t i = compactions_before; i < state_.compactions.size(); ++i) {
    if (state_.compactions[i].usage) add(*state_.compactions[i].usage);
  }
}

SessionHandle::CopySource SessionHandle::copySource(bool with_compactions) const {
  std::shared_lock lock(mu_);
  CopySource out;
  out.session = state_.session;
  if (auto it = state_.branches.find(state_.active_branch); it != state_.branches.end()) {
    out.head = it->second.head;
  }
  out.turn_id = state_.turn_id;
  out.model = state_.model;
  if (with_compactions) out.compactions = state_.compactions;
  return out;
}

}  // namespace oru::store::session
