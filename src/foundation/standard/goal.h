// A session's goal: an objective pursued over several rounds, with a round cap, an optional
// file scope and a record of drift outside it. Every change goes through MutateGoal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "foundation/standard/ids.h"

namespace oru::foundation::standard {

using GoalPhase = TypedString<struct GoalPhaseTag>;
inline constexpr GoalPhase::Literal kGoalPhaseActive{"active"};
inline constexpr GoalPhase::Literal kGoalPhasePaused{"paused"};
inline constexpr GoalPhase::Literal kGoalPhaseBlocked{"blocked"};
inline constexpr GoalPhase::Literal kGoalPhaseComplete{"complete"};

using GoalOperation = TypedString<struct GoalOperationTag>;
inline constexpr GoalOperation::Literal kGoalOpCreate{"create"};
inline constexpr GoalOperation::Literal kGoalOpEdit{"edit"};
inline constexpr GoalOperation::Literal kGoalOpPause{"pause"};
inline constexpr GoalOperation::Literal kGoalOpResume{"resume"};
inline constexpr GoalOperation::Literal kGoalOpRound{"round"};
inline constexpr GoalOperation::Literal kGoalOpScope{"scope"};
inline constexpr GoalOperation::Literal kGoalOpBlock{"block"};
inline constexpr GoalOperation::Literal kGoalOpDrift{"drift"};
inline constexpr GoalOperation::Literal kGoalOpComplete{"complete"};
inline constexpr GoalOperation::Literal kGoalOpClear{"clear"};

inline constexpr int64_t kDefaultMaxGoalRounds = 256;
inline constexpr size_t kMaxGoalDrift = 20;

struct GoalBlockReason {
  std::string code;  // lower-case words joined by single dashes
  std::string message;

  bool operator==(const GoalBlockReason&) const = default;
};

// Path glob patterns; only write and create patterns allow a change.
struct GoalScope {
  std::vector<std::string> read;
  std::vector<std::string> write;
  std::vector<std::string> create;

  bool AllowsPath(std::string_view path) const;
  bool Empty() const { return read.empty() && write.empty() && create.empty(); }
  GoalScope Clone() const { return *this; }
  bool operator==(const GoalScope&) const = default;
};

// For an absent scope: nothing allowed, empty.
bool AllowsPath(const GoalScope* scope, std::string_view path);
bool ScopeEmpty(const GoalScope* scope);

struct GoalDrift {
  std::string path;
  Time at = base::ZeroTime();
  std::string resolved;  // "amended" once a later scope covers it; empty while open
  Time resolved_at = base::ZeroTime();

  bool operator==(const GoalDrift&) const = default;
};

inline constexpr std::string_view kGoalDriftAmended = "amended";

struct Goal {
  GoalID id;
  uint64_t revision = 0;
  std::string objective;
  GoalPhase phase;
  std::optional<GoalBlockReason> blocked_reason;
  std::optional<GoalScope> scope;
  std::vector<GoalDrift> drift;  // at most 20, oldest first
  int64_t max_goal_rounds = 0;
  int64_t rounds_started = 0;
  Time created_at = base::ZeroTime();
  Time updated_at = base::ZeroTime();

  Goal Clone() const { return *this; }
  GoalRef Ref() const { return GoalRef{id, revision}; }
  bool operator==(const Goal&) const = default;
};

// In memory only.
struct GoalMutation {
  GoalOperation operation;
  std::string objective;
  int64_t max_goal_rounds = 0;
  std::optional<GoalBlockReason> blocked_reason;
  std::optional<GoalScope> scope;
  std::vector<GoalDrift> drift;
  std::optional<GoalRef> expected;  // absent: no concurrency check
  GoalID new_id;                    // for "create"
  Time now = base::ZeroTime();      // zero: the current time
};

// A refused goal change; its error text is the message alone.
struct GoalTransitionError {
  std::string code;
  std::string message;

  // A base::Error with the message as text and this record as payload.
  base::Error ToError() const;
  bool operator==(const GoalTransitionError&) const = default;
};

// The GoalTransitionError carried along the chain of err, or null.
const GoalTransitionError* AsGoalTransitionError(const base::Error& err);

// The payload of the "goal_changed" event.
struct GoalChange {
  GoalOperation operation;
  std::optional<Goal> goal;
  GoalID cleared_id;
  Time cleared_at = base::ZeroTime();

  bool operator==(const GoalChange&) const = default;
};

// The payload of the goal commands.
struct GoalRequest {
  GoalID id;
  uint64_t revision = 0;
  std::string objective;
  int64_t max_goal_rounds = 0;
  std::string code;
  std::string reason;

  bool operator==(const GoalRequest&) const = default;
};

// The outcome of an accepted mutation: the next goal, or none with cleared set.
struct GoalMutationResult {
  std::optional<Goal> goal;
  bool cleared = false;
};

// Applies one operation to the current goal (never modified). Refusals are errors carrying a
// GoalTransitionError.
base::Result<GoalMutationResult> MutateGoal(const Goal* current, const GoalMutation& mutation);

// "goal_" and a random version-4 UUID.
GoalID NewGoalID();
base::Result<GoalBlockReason> NormalizeGoalBlockReason(std::string_view code,
                                                       std::string_view message);
base::Result<std::string> NormalizeGoalObjective(std::string_view objective);
// 0 means 256; negative is refused.
base::Result<int64_t> NormalizeGoalRounds(int64_t rounds);

// The goal as text for the model and the user.
std::string FormatGoal(const Goal* goal);
int64_t RoundsLeft(const Goal* goal);
bool RoundDue(const Goal* goal);
int64_t OpenGoalDrift(const Goal* goal);

void to_json(nlohmann::json& j, const GoalBlockReason& v);
void from_json(const nlohmann::json& j, GoalBlockReason& v);
void to_json(nlohmann::json& j, const GoalScope& v);
void from_json(const nlohmann::json& j, GoalScope& v);
void to_json(nlohmann::json& j, const GoalDrift& v);
void from_json(const nlohmann::json& j, GoalDrift& v);
void to_json(nlohmann::json& j, const Goal& v);
void from_json(const nlohmann::json& j, Goal& v);
void to_json(nlohmann::json& j, const GoalChange& v);
void from_json(const nlohmann::json& j, GoalChange& v);
void to_json(nlohmann::json& j, const GoalRequest& v);
void from_json(const nlohmann::json& j, GoalRequest& v);

}  // namespace oru::foundation::standard
