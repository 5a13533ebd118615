#include "foundation/standard/process_state.h"

#include "foundation/standard/json_util.h"

namespace oru::foundation::standard {

bool Live(const ProcessStatus& status) {
  return status == kProcessStatusQueued || status == kProcessStatusStarting ||
         status == kProcessStatusRunning || status == kProcessStatusTerminating;
}

bool ProcessStateTransition::Changed() const {
  return !after.Empty() && after != before && after != kProcessStatusUnknown;
}

bool ProcessStateTransition::IsMeaningful() const {
  if (!Changed()) return false;
  return after == kProcessStatusQueued || after == kProcessStatusRunning ||
         after == kProcessStatusExited || after == kProcessStatusFailed ||
         after == kProcessStatusTerminated || after == kProcessStatusTerminating;
}

using jsonutil::Get;
using jsonutil::GetTime;
using jsonutil::Json;

void to_json(Json& j, const ProcessState& v) {
  j = Json{{"id", v.id}, {"session_id", v.session_id}};
  if (!v.turn_id.Empty()) j["turn_id"] = v.turn_id;
  j["command"] = v.command;
  if (!v.kind.Empty()) j["kind"] = v.kind;
  if (!v.agent_session.Empty()) j["agent_session"] = v.agent_session;
  j["cwd"] = v.cwd;
  if (v.pid != 0) j["pid"] = v.pid;
  if (!v.start_token.empty()) j["start_token"] = v.start_token;
  j["status"] = v.status;
  if (v.exit_code) j["exit_code"] = *v.exit_code;
  j["started_at"] = jsonutil::TimeText(v.started_at);
  if (v.ended_at) j["ended_at"] = jsonutil::TimeText(*v.ended_at);
}

void from_json(const Json& j, ProcessState& v) {
  jsonutil::RequireObject(j, "ProcessState");
  Get(j, "id", v.id);
  Get(j, "session_id", v.session_id);
  Get(j, "turn_id", v.turn_id);
  Get(j, "command", v.command);
  Get(j, "kind", v.kind);
  Get(j, "agent_session", v.agent_session);
  Get(j, "cwd", v.cwd);
  Get(j, "pid", v.pid);
  Get(j, "start_token", v.start_token);
  Get(j, "status", v.status);
  Get(j, "exit_code", v.exit_code);
  GetTime(j, "started_at", v.started_at);
  GetTime(j, "ended_at", v.ended_at);
}

void to_json(Json& j, const ProcessStateTransition& v) {
  j = Json{{"process_id", v.process_id}, {"before", v.before}, {"after", v.after}};
}

void from_json(const Json& j, ProcessStateTransition& v) {
  jsonutil::RequireObject(j, "ProcessStateTransition");
  Get(j, "process_id", v.process_id);
  Get(j, "before", v.before);
  Get(j, "after", v.after);
}

}  // namespace oru::foundation::standard
