/*
 * Holds the rules for changing a goal, plus its text form and its JSON form. MutateGoal checks a
 * request against the current goal, edits a copy and returns either the next goal or a refusal, so
 * a refused change leaves nothing half done. Refusals are built as a GoalTransitionError inside a
 * base::Error, from which AsGoalTransitionError recovers the code. Drift entries link the
 * operations: "drift" adds them, "scope" marks the covered ones as amended, and "complete" is
 * refused while one is still open. The small queries below MutateGoal read the same fields and
 * accept a null goal.
 */
#include "foundation/standard/goal.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/utf8.h"
#include "foundation/pathglob/pathglob.h"
#include "foundation/standard/json_util.h"
#include "foundation/standard/structured_error.h"

namespace oru::foundation::standard {
namespace {

// The refusals in the functions below are built here, so they carry a code as payload next to the
// readable text.
base::Error Refuse(std::string_view code, std::string message) {
  return GoalTransitionError{std::string(code), std::move(message)}.ToError();
}

// Compiles each pattern only to learn whether it is usable and drops the result. It stops at the
// first bad one; an absent scope or empty lists pass.
base::Result<void> ValidateScope(const std::optional<GoalScope>& scope) {
  if (!scope) return base::Ok();
  for (const auto* list : {&scope->read, &scope->write, &scope->create}) {
    for (const auto& pattern : *list) {
      auto compiled = pathglob::Compile(pattern);
      if (!compiled) {
        return Refuse(kCodeInvalidContract,
                      "a scope pattern is not usable: " + compiled.error().Message());
      }
    }
  }
  return base::Ok();
}

// Appends new open entries for paths not yet listed; keeps the newest 20. Returns how many
// entries were added.
size_t AppendDrift(std::vector<GoalDrift>& list, const std::vector<GoalDrift>& entries, Time now) {
  size_t added = 0;
  for (const auto& entry : entries) {
    // Paths are trimmed before they are compared and stored, so " a.txt" and "a.txt" count as one.
    // Blank paths are skipped.
    std::string path(base::utf8::TrimSpace(entry.path));
    if (path.empty()) continue;
    bool listed = false;
    // The search covers resolved entries and those added earlier in this call. A path already
    // amended is not added again, and a repeat within one request counts once.
    for (const auto& existing : list) {
      if (existing.path == path) {
        listed = true;
        break;
      }
    }
    if (listed) continue;
    // Only the path and time are taken over. The resolved fields keep their defaults, so a new
    // entry starts out open whatever the caller put there.
    list.push_back(
        GoalDrift{.path = std::move(path), .at = base::IsZeroTime(entry.at) ? now : entry.at});
    ++added;
  }
  // Drops from the front, where the oldest entries are: with 23 entries the first 3 go. The size
  // test keeps the subtraction from reaching before the start. The returned count is taken before
  // trimming, so it may exceed what is kept.
  if (list.size() > kMaxGoalDrift) list.erase(list.begin(), list.end() - kMaxGoalDrift);
  return added;
}

bool OneOf(const GoalPhase& phase, std::initializer_list<GoalPhase::Literal> phases) {
  for (GoalPhase::Literal p : phases) {
    if (phase == p) return true;
  }
  return false;
}

}  // namespace

// Both parts must agree. The id alone would miss edits to the same goal, and the revision alone
// would confuse two goals, since each new one starts at 1. A null goal matches no reference.
bool GoalRef::Matches(const Goal* goal) const {
  return goal != nullptr && goal->id == id && goal->revision == revision;
}

bool GoalScope::AllowsPath(std::string_view path) const {
  return pathglob::MatchAny(write, path) || pathglob::MatchAny(create, path);
}

bool AllowsPath(const GoalScope* scope, std::string_view path) {
  return scope != nullptr && scope->AllowsPath(path);
}

bool ScopeEmpty(const GoalScope* scope) { return scope == nullptr || scope->Empty(); }

base::Error GoalTransitionError::ToError() const {
  // A broken contract stays recognisable by identity; the text is the message alone.
  base::Error err = code == kCodeInvalidContract ? ErrInvalidContract().WrapAs(message)
                                                 : base::Error::New(message);
  // The text holds only the message, so this payload is what lets AsGoalTransitionError give the
  // code back.
  return err.WithPayload(*this);
}

const GoalTransitionError* AsGoalTransitionError(const base::Error& err) {
  return err.As<GoalTransitionError>();
}

GoalID NewGoalID() { return GoalID("goal_" + base::NewUUIDv4()); }

// Trims both parts and checks the code before the message, so a request with both wrong is refused
// for its code. Upper-case letters are refused, not lowered.
base::Result<GoalBlockReason> NormalizeGoalBlockReason(std::string_view code,
                                                       std::string_view message) {
  std::string_view c = base::utf8::TrimSpace(code);
  std::string_view m = base::utf8::TrimSpace(message);
  // The emptiness test comes first because front and back need at least one character.
  bool ok = !c.empty() && c.front() >= 'a' && c.front() <= 'z' && c.back() != '-';
  for (size_t i = 0; ok && i < c.size(); ++i) {
    char ch = c[i];
    if (ch == '-') {
      // A dash must be followed by a letter, which rules out double dashes and words starting with
      // a digit. "needs-input" and "step2" pass; "a--b" fails at its first dash and "step-2" fails
      // because '2' follows the dash.
      ok = i + 1 < c.size() && c[i + 1] >= 'a' && c[i + 1] <= 'z';
    } else {
      ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    }
  }
  if (!ok) {
    return Refuse(kCodeGoalInvalidBlockReason,
                  "goal block code must be lower-case words joined by dashes");
  }
  if (m.empty()) return Refuse(kCodeGoalInvalidBlockReason, "goal block reason must not be empty");
  return GoalBlockReason{std::string(c), std::string(m)};
}

base::Result<std::string> NormalizeGoalObjective(std::string_view objective) {
  std::string_view trimmed = base::utf8::TrimSpace(objective);
  if (trimmed.empty()) return Refuse(kCodeGoalInvalidObjective, "goal objective must not be empty");
  return std::string(trimmed);
}

base::Result<int64_t> NormalizeGoalRounds(int64_t rounds) {
  if (rounds < 0) {
    return Refuse(kCodeGoalInvalidMaxRounds, "max_goal_rounds must be a positive integer");
  }
  // A positive cap is kept as given, with no upper limit.
  return rounds == 0 ? kDefaultMaxGoalRounds : rounds;
}

// Runs in a fixed order: the expected reference, then clear and create, which can do without a
// current goal, then the operations that need one. Those work on a clone and return it only at the
// end. With now and new_id given, the outcome depends on the arguments alone.
base::Result<GoalMutationResult> MutateGoal(const Goal* current, const GoalMutation& mutation) {
  const Time now = base::IsZeroTime(mutation.now) ? base::Now() : mutation.now;
  // Comes before the operation is looked at, so it guards clear and create too. If a reference is
  // expected but no goal exists, the answer is a stale revision, not a missing goal.
  if (mutation.expected && !mutation.expected->Matches(current)) {
    return Refuse(kCodeGoalStaleRevision, "the goal changed since it was read");
  }
  const GoalOperation& op = mutation.operation;
  // Clearing looks at no phase, so a completed goal can be cleared as well.
  if (op == kGoalOpClear) {
    if (current == nullptr) return Refuse(kCodeGoalNotFound, "no goal to clear");
    return GoalMutationResult{std::nullopt, true};
  }
  if (op == kGoalOpCreate) {
    // Only a completed goal may be replaced. The new one is built from scratch and inherits no
    // drift, rounds or blocker from it.
    if (current != nullptr && current->phase != kGoalPhaseComplete) {
      return Refuse(kCodeGoalInvalidTransition,
                    fmt::format("a goal is already {}", current->phase));
    }
    std::string objective = ORU_TRY(NormalizeGoalObjective(mutation.objective));
    int64_t rounds = ORU_TRY(NormalizeGoalRounds(mutation.max_goal_rounds));
    // The caller supplies the id, for instance from NewGoalID; none is made up here.
    if (mutation.new_id.Empty()) return Refuse(kCodeInvalidContract, "a created goal needs an id");
    ORU_TRY(ValidateScope(mutation.scope));
    Goal g;
    g.id = mutation.new_id;
    // Starts at 1 because 0 is the unset value, which GoalRequest leaves out of its JSON.
    g.revision = 1;
    g.objective = std::move(objective);
    g.phase = kGoalPhaseActive;
    g.scope = mutation.scope;
    g.max_goal_rounds = rounds;
    g.created_at = now;
    g.updated_at = now;
    return GoalMutationResult{std::move(g), false};
  }
  if (current == nullptr) return Refuse(kCodeGoalNotFound, "no current goal");

  Goal next = current->Clone();
  // The bump applies to the operations below except "round", which puts the old revision back.
  next.revision = current->revision + 1;
  // Moves forward only: if the given time is earlier than the last update, the old time stays.
  if (now > current->updated_at) next.updated_at = now;
  // Refers to the current goal, not the copy, so the checks below judge the phase as it was before
  // this change.
  const GoalPhase& phase = current->phase;

  // An edit is allowed in any phase and leaves the phase alone. An objective of nothing but spaces
  // counts as given and is refused by NormalizeGoalObjective, not treated as unchanged.
  if (op == kGoalOpEdit) {
    if (!mutation.objective.empty()) {
      next.objective = ORU_TRY(NormalizeGoalObjective(mutation.objective));
    }
    if (mutation.max_goal_rounds > 0) next.max_goal_rounds = mutation.max_goal_rounds;
    if (mutation.objective.empty() && mutation.max_goal_rounds == 0) {
      return Refuse(kCodeGoalInvalidEdit, "a goal edit needs an objective, a round cap, or both");
    }
  } else if (op == kGoalOpPause) {
    if (phase != kGoalPhaseActive) {
      return Refuse(kCodeGoalInvalidTransition,
                    fmt::format("cannot pause a goal that is {}", phase));
    }
    next.phase = kGoalPhasePaused;
  } else if (op == kGoalOpResume) {
    // An active goal may be resumed too; the phase stays the same but the revision still rises.
    if (!OneOf(phase, {kGoalPhaseActive, kGoalPhasePaused, kGoalPhaseBlocked})) {
      return Refuse(kCodeGoalInvalidTransition,
                    fmt::format("cannot resume a goal that is {}", phase));
    }
    // Resuming without rounds left would give an active goal for which RoundDue is false. At 256
    // of 256 an edit must first raise the cap, say to 300, and then the resume passes.
    if (current->rounds_started >= current->max_goal_rounds) {
      return Refuse(
          kCodeGoalInvalidTransition,
          fmt::format("the goal used all {} rounds; raise max_goal_rounds before resuming",
                      current->max_goal_rounds));
    }
    next.phase = kGoalPhaseActive;
    next.blocked_reason.reset();
  } else if (op == kGoalOpRound) {
    if (phase != kGoalPhaseActive) {
      return Refuse(kCodeGoalInvalidTransition,
                    fmt::format("cannot admit a round for a goal that is {}", phase));
    }
    // Rounds are counted when admitted. With a cap of 3, the third is admitted at 2 started, and
    // the next is refused at 3.
    if (current->rounds_started >= current->max_goal_rounds) {
      return Refuse(kCodeGoalInvalidTransition,
                    fmt::format("the goal used all {} rounds", current->max_goal_rounds));
    }
    next.rounds_started = current->rounds_started + 1;
    // Admitting a round is bookkeeping, not a change of content.
    next.revision = current->revision;
    // With the time put back as well, only the counter differs, and a GoalRef read before the
    // round still matches afterwards.
    next.updated_at = current->updated_at;
  } else if (op == kGoalOpScope) {
    ORU_TRY(ValidateScope(mutation.scope));
    // Replaces the scope as a whole, without merging; an absent scope in the request removes the
    // current one.
    next.scope = mutation.scope;
    for (auto& entry : next.drift) {
      // Only open entries are touched, so an amended one keeps its first resolution time. Without
      // a scope no path is allowed, and the open entries stay open.
      if (entry.resolved.empty() && AllowsPath(next.scope ? &*next.scope : nullptr, entry.path)) {
        entry.resolved = std::string(kGoalDriftAmended);
        entry.resolved_at = now;
      }
    }
  } else if (op == kGoalOpBlock) {
    if (phase != kGoalPhaseActive) {
      return Refuse(kCodeGoalInvalidTransition,
                    fmt::format("cannot block a goal that is {}", phase));
    }
    if (!mutation.blocked_reason) {
      return Refuse(kCodeGoalInvalidBlockReason, "a blocked goal needs a reason");
    }
    next.phase = kGoalPhaseBlocked;
    // Stored as given, so the code and message must go through NormalizeGoalBlockReason before the
    // call.
    next.blocked_reason = mutation.blocked_reason;
  } else if (op == kGoalOpDrift) {
    // Drift is measured against the scope in force. A scope with only read patterns is not empty,
    // yet it allows no path, so each non-blank path reported under it is drift.
    const GoalScope* scope = current->scope ? &*current->scope : nullptr;
    if (ScopeEmpty(scope)) {
      return Refuse(kCodeGoalInvalidEdit,
                    "the goal declares no scope, so there is no drift to record");
    }
    std::vector<GoalDrift> outside;
    for (const auto& entry : mutation.drift) {
      if (!scope->AllowsPath(base::utf8::TrimSpace(entry.path))) outside.push_back(entry);
    }
    // Zero means that the paths were covered, blank or already listed. Refusing then keeps a
    // repeated report from raising the revision.
    if (AppendDrift(next.drift, outside, now) == 0) {
      return Refuse(kCodeGoalInvalidEdit, "no new drift to record");
    }
  } else if (op == kGoalOpComplete) {
    if (!OneOf(phase, {kGoalPhaseActive, kGoalPhasePaused, kGoalPhaseBlocked})) {
      return Refuse(kCodeGoalInvalidTransition,
                    fmt::format("cannot complete a goal that is {}", phase));
    }
    // Completion waits until each remaining drift entry is resolved, which in this function
    // happens through the "scope" operation.
    if (int64_t open = OpenGoalDrift(current); open > 0) {
      return Refuse(kCodeGoalInvalidTransition,
                    fmt::format("the goal has {} open drift entr{}: amend the scope to cover the "
                                "changed files, or restore them, before completing",
                                open, open == 1 ? "y" : "ies"));
    }
    next.phase = kGoalPhaseComplete;
    next.blocked_reason.reset();
  } else {
    // Reached only when a goal exists; without one, an unknown operation is already refused above
    // as having no current goal.
    return Refuse(kCodeInvalidContract, "unknown goal operation: " + op.String());
  }
  return GoalMutationResult{std::move(next), false};
}

// Objective, status, rounds and reference are shown for any goal; the blocker, scope and open
// drift lines appear only when there is something to say. The last line gives the id and revision,
// the two values GoalRef::Matches compares.
std::string FormatGoal(const Goal* goal) {
  if (goal == nullptr) return "No goal is set for this session.";
  auto join = [](const std::vector<std::string>& list) {
    return list.empty() ? std::string("nothing declared")
                        : fmt::format("{}", fmt::join(list, ", "));
  };
  std::string out = "Objective: " + goal->objective + "\nStatus: " + goal->phase.String();
  if (goal->blocked_reason) {
    out += "\nBlocker: " + goal->blocked_reason->code + ": " + goal->blocked_reason->message;
  }
  // An empty scope is left out just like an absent one, so the text does not tell them apart.
  if (goal->scope && !goal->scope->Empty()) {
    out += "\nScope: may write " + join(goal->scope->write) + ", may create " +
           join(goal->scope->create) + ", reads " + join(goal->scope->read);
  }
  std::vector<std::string> open;
  for (const auto& entry : goal->drift) {
    if (entry.resolved.empty()) open.push_back(entry.path);
  }
  if (!open.empty()) {
    out += fmt::format("\nOpen drift ({}): {} — amend the scope to cover these, or restore them",
                       open.size(), fmt::join(open, ", "));
  }
  out += fmt::format("\nRounds: {}/{} used", goal->rounds_started, goal->max_goal_rounds);
  out += fmt::format("\nRef: {} revision {}", goal->id, goal->revision);
  return out;
}

// An edit may set the cap below the rounds already started. With 5 started and a cap of 3 the
// difference is -2, and the result is 0.
int64_t RoundsLeft(const Goal* goal) {
  if (goal == nullptr) return 0;
  return std::max<int64_t>(0, goal->max_goal_rounds - goal->rounds_started);
}

// Tests the same phase and cap conditions as the "round" operation, so true means that MutateGoal
// would admit one, barring a stale reference.
bool RoundDue(const Goal* goal) {
  return goal != nullptr && goal->phase == kGoalPhaseActive &&
         goal->rounds_started < goal->max_goal_rounds;
}

int64_t OpenGoalDrift(const Goal* goal) {
  if (goal == nullptr) return 0;
  int64_t open = 0;
  for (const auto& entry : goal->drift) {
    if (entry.resolved.empty()) ++open;
  }
  return open;
}

using jsonutil::Get;
using jsonutil::GetTime;
using jsonutil::Json;
using jsonutil::TimeText;

void to_json(Json& j, const GoalBlockReason& v) {
  j = Json{{"code", v.code}, {"message", v.message}};
}

void from_json(const Json& j, GoalBlockReason& v) {
  jsonutil::RequireObject(j, "GoalBlockReason");
  Get(j, "code", v.code);
  Get(j, "message", v.message);
}

void to_json(Json& j, const GoalScope& v) {
  // Starting from an object makes an empty scope come out as {} instead of null, which keeps it
  // distinct from a goal without a scope.
  j = Json::object();
  if (!v.read.empty()) j["read"] = v.read;
  if (!v.write.empty()) j["write"] = v.write;
  if (!v.create.empty()) j["create"] = v.create;
}

void from_json(const Json& j, GoalScope& v) {
  jsonutil::RequireObject(j, "GoalScope");
  Get(j, "read", v.read);
  Get(j, "write", v.write);
  Get(j, "create", v.create);
}

void to_json(Json& j, const GoalDrift& v) {
  // The resolution keys are added only once set, so an open entry has just its path and time.
  j = Json{{"path", v.path}, {"at", TimeText(v.at)}};
  if (!v.resolved.empty()) j["resolved"] = v.resolved;
  if (!base::IsZeroTime(v.resolved_at)) j["resolved_at"] = TimeText(v.resolved_at);
}

void from_json(const Json& j, GoalDrift& v) {
  jsonutil::RequireObject(j, "GoalDrift");
  Get(j, "path", v.path);
  GetTime(j, "at", v.at);
  Get(j, "resolved", v.resolved);
  GetTime(j, "resolved_at", v.resolved_at);
}

void to_json(Json& j, const Goal& v) {
  // Counters and times are written even when zero, while blocker, scope and drift appear only when
  // present.
  j = Json{{"id", v.id}, {"revision", v.revision}, {"objective", v.objective}, {"phase", v.phase}};
  if (v.blocked_reason) j["blocked_reason"] = *v.blocked_reason;
  if (v.scope) j["scope"] = *v.scope;
  if (!v.drift.empty()) j["drift"] = v.drift;
  j["max_goal_rounds"] = v.max_goal_rounds;
  j["rounds_started"] = v.rounds_started;
  j["created_at"] = TimeText(v.created_at);
  j["updated_at"] = TimeText(v.updated_at);
}

// Takes the fields as they come: the phase rules, the drift limit and the pattern checks of
// MutateGoal are not applied again here.
void from_json(const Json& j, Goal& v) {
  jsonutil::RequireObject(j, "Goal");
  Get(j, "id", v.id);
  Get(j, "revision", v.revision);
  Get(j, "objective", v.objective);
  Get(j, "phase", v.phase);
  Get(j, "blocked_reason", v.blocked_reason);
  Get(j, "scope", v.scope);
  Get(j, "drift", v.drift);
  Get(j, "max_goal_rounds", v.max_goal_rounds);
  Get(j, "rounds_started", v.rounds_started);
  GetTime(j, "created_at", v.created_at);
  GetTime(j, "updated_at", v.updated_at);
}

// The operation is written in any case; the goal and the cleared fields follow only if set, so a
// clear can be told without a goal.
void to_json(Json& j, const GoalChange& v) {
  j = Json{{"operation", v.operation}};
  if (v.goal) j["goal"] = *v.goal;
  if (!v.cleared_id.Empty()) j["cleared_id"] = v.cleared_id;
  if (!base::IsZeroTime(v.cleared_at)) j["cleared_at"] = TimeText(v.cleared_at);
}

void from_json(const Json& j, GoalChange& v) {
  jsonutil::RequireObject(j, "GoalChange");
  Get(j, "operation", v.operation);
  Get(j, "goal", v.goal);
  Get(j, "cleared_id", v.cleared_id);
  GetTime(j, "cleared_at", v.cleared_at);
}

void to_json(Json& j, const GoalRequest& v) {
  j = Json::object();
  // The id travels as "goal_id", unlike the "id" of a goal itself; the reader below must use the
  // same key.
  if (!v.id.Empty()) j["goal_id"] = v.id;
  if (v.revision != 0) j["revision"] = v.revision;
  if (!v.objective.empty()) j["objective"] = v.objective;
  // Zero means not given, in line with MutateGoal, where it takes the default on create and leaves
  // the cap alone on edit.
  if (v.max_goal_rounds != 0) j["max_goal_rounds"] = v.max_goal_rounds;
  if (!v.code.empty()) j["code"] = v.code;
  if (!v.reason.empty()) j["reason"] = v.reason;
}

void from_json(const Json& j, GoalRequest& v) {
  jsonutil::RequireObject(j, "GoalRequest");
  Get(j, "goal_id", v.id);
  Get(j, "revision", v.revision);
  Get(j, "objective", v.objective);
  Get(j, "max_goal_rounds", v.max_goal_rounds);
  Get(j, "code", v.code);
  Get(j, "reason", v.reason);
}

}  // namespace oru::foundation::standard
