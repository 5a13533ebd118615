// What a cycle's tool calls actually did: effects of successful calls, build and test runs that
// passed, and failures reduced to fingerprints that stay equal when the same error recurs with
// other paths, addresses or numbers; how that evidence is merged into the task state; and the
// contract check on stored task states.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "foundation/invariant/registry.h"
#include "foundation/standard/message.h"
#include "foundation/standard/task_state.h"
#include "foundation/standard/tool.h"

namespace oru::foundation::task {

// Most records the evidence keeps, newest last.
inline constexpr size_t kMaxEffects = 64;
inline constexpr size_t kMaxValidations = 32;
inline constexpr size_t kMaxFingerprints = 32;
// Byte limits of recorded texts; cuts never split a UTF-8 character.
inline constexpr size_t kMaxSummaryBytes = 240;
inline constexpr size_t kMaxCommandBytes = 512;

// Metadata key in which shell tools report the exit status of the command they ran.
inline constexpr std::string_view kExitCodeMetadataKey = "exit_code";

inline constexpr std::string_view kTaskStateUpdatedEvent = "task_state_updated";

struct ToolResultsAnalysis {
  std::vector<standard::TaskEffect> effects;
  std::vector<standard::ValidationEvidence> validations;
  std::vector<standard::ErrorFingerprint> fingerprints;
};

// Pairs results with calls by position. A failed call yields only a fingerprint; a successful
// one an effect when its tool changes something, a process effect for a meaningful process
// transition, and validation evidence when it is a shell command naming a build or test runner
// that exited with status 0.
ToolResultsAnalysis AnalyzeToolResults(
    uint64_t cycle_no, const std::vector<standard::ToolCallContent>& calls,
    const std::vector<standard::ToolResult>& results,
    const std::map<std::string, standard::ToolDefinition>& definitions);

// Folds one cycle's update into the state's evidence; a null state is left alone.
void MergeEvidenceUpdate(standard::TaskState* state, const standard::TaskEvidenceUpdate& update);

// The fingerprint of a failure: tool, class, normalised summary, resource and operation hashed
// together; the record keeps the texts as given (the summary normalised), count 1.
standard::ErrorFingerprint Fingerprint(std::string_view tool, std::string_view error_class,
                                       std::string_view summary, std::string_view resource,
                                       std::string_view operation);

// Registers the task-state contract check as "agent.task"/"task_state_contract".
base::Result<void> RegisterInvariants(invariant::Registry* registry);

}  // namespace oru::foundation::task
