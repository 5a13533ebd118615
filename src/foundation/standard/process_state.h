// Background processes of a session (shell jobs, delegated agents) and their status changes.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "foundation/standard/ids.h"

namespace oru::foundation::standard {

using ProcessStatus = TypedString<struct ProcessStatusTag>;
inline constexpr ProcessStatus::Literal kProcessStatusQueued{"queued"};
inline constexpr ProcessStatus::Literal kProcessStatusStarting{"starting"};
inline constexpr ProcessStatus::Literal kProcessStatusRunning{"running"};
inline constexpr ProcessStatus::Literal kProcessStatusTerminating{"terminating"};
inline constexpr ProcessStatus::Literal kProcessStatusExited{"exited"};
inline constexpr ProcessStatus::Literal kProcessStatusFailed{"failed"};
inline constexpr ProcessStatus::Literal kProcessStatusTerminated{"terminated"};
inline constexpr ProcessStatus::Literal kProcessStatusUnknown{"unknown"};

// Empty for a shell process.
using ProcessKind = TypedString<struct ProcessKindTag>;
inline constexpr ProcessKind::Literal kProcessKindSubagent{"subagent"};

// True for queued, starting, running and terminating.
bool Live(const ProcessStatus& status);

struct ProcessState {
  std::string id;
  SessionID session_id;
  TurnID turn_id;
  std::string command;
  ProcessKind kind;
  SessionID agent_session;
  std::string cwd;
  int64_t pid = 0;
  std::string start_token;  // tells a restarted process from one with a reused PID
  ProcessStatus status;
  std::optional<int> exit_code;
  Time started_at = base::ZeroTime();
  std::optional<Time> ended_at;

  ProcessState Clone() const { return *this; }
  bool operator==(const ProcessState&) const = default;
};

struct ProcessStateTransition {
  std::string process_id;
  ProcessStatus before;
  ProcessStatus after;

  // The after status is set, differs from before and is not "unknown".
  bool Changed() const;
  // Changed, and into queued, running, exited, failed, terminated or terminating.
  bool IsMeaningful() const;
  bool operator==(const ProcessStateTransition&) const = default;
};

void to_json(nlohmann::json& j, const ProcessState& v);
void from_json(const nlohmann::json& j, ProcessState& v);
void to_json(nlohmann::json& j, const ProcessStateTransition& v);
void from_json(const nlohmann::json& j, ProcessStateTransition& v);

}  // namespace oru::foundation::standard
