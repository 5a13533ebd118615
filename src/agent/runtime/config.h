// The runtime's configuration record. A record given to NewRuntime replaces the built-in one
// whole; fields marked "at agent creation" are read once when an agent is made.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "foundation/standard/ids.h"
#include "foundation/standard/model.h"
#include "foundation/standard/policy.h"

namespace oru::agent::runtime {

namespace st = foundation::standard;

using SteeringMode = std::string;
inline constexpr std::string_view kSteeringOneAtATime = "one-at-a-time";
inline constexpr std::string_view kSteeringAll = "all";

struct AutoApproveSettings {
  double threshold = 0;
  base::Duration timeout{0};
  int max_consecutive_rejections = 0;
};

// Passed on to the tool runner and the hook runner unread.
struct ApprovalRule {
  std::string tool;
  std::string pattern;
  std::string decision;
};
struct HookConfig {
  std::string event;
  std::string matcher;
  std::string command;
};

struct RuntimeConfig {
  std::function<st::ExecutionPolicySnapshot(const st::SessionID&)> execution_policy_provider;
  std::function<base::Result<st::WorkspaceScope>(const st::SessionID&)> scope_resolver;
  std::string working_directory;
  st::ProjectID project_id;
  std::function<st::ProjectID(const st::SessionID&)> project_id_provider;
  st::ReasoningEffort reasoning_effort;
  SteeringMode steering_mode{kSteeringOneAtATime};
  SteeringMode follow_up_mode{kSteeringOneAtATime};
  base::Duration default_tool_timeout = std::chrono::seconds(60);
  base::Duration bash_tool_timeout = std::chrono::seconds(120);
  base::Duration graceful_timeout = std::chrono::seconds(30);
  base::Duration compaction_timeout = std::chrono::seconds(120);
  int max_cycles_per_turn = 256;
  base::Duration max_wall_time{0};
  int max_tool_calls = 0;
  int max_stagnant_cycles = 4;
  int max_repeated_errors = 4;
  int max_consecutive_model_errors = 8;
  int max_consecutive_tool_errors = 16;
  int64_t artifact_inline_limit = 32768;
  base::Duration checkpoint_interval = std::chrono::seconds(300);
  int provider_retry_max_attempts = 4;
  base::Duration provider_retry_base_delay = std::chrono::seconds(1);
  base::Duration provider_retry_max_delay = std::chrono::seconds(30);
  double provider_retry_jitter = 0.2;
  bool auto_approve_read = true;
  AutoApproveSettings auto_approve;
  std::vector<ApprovalRule> approval_rules;
  std::vector<HookConfig> hooks;
  std::function<std::vector<HookConfig>(const st::SessionID&)> hooks_resolver;
  bool finalization_enabled = true;
  bool memory_enabled = true;
  int memory_recall_limit = 5;
  bool auto_resume_after_crash = true;
};

// "one-at-a-time" for anything but "all".
inline bool IsAllMode(const SteeringMode& mode) { return mode == kSteeringAll; }

}  // namespace oru::agent::runtime
